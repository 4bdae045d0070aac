// Fuzzes a whole request in process: the input is split into the values of
// CONTENT_LENGTH, CONTENT_TYPE, REMOTE_ADDR and HTTP_REFERER and the body
// (separated by newlines); the page must be the CGI header and one of the
// three pages (the I/O-error page for a body without a length), with the
// Return link to a web page or home, and the record must begin with its three
// header lines. Runs in a scratch directory of its own (on /dev/shm when it
// can); fuzz/run closes its standard error, where the program's lines about
// the missing post-processor go.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "request/driver.h"

namespace {

std::string Slurp(const char *path) {
  std::string content;
  if (FILE *f = fopen(path, "rb")) {
    char buffer[8192];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) content.append(buffer, n);
    fclose(f);
  }
  return content;
}

std::string Escaped(const std::string &text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

bool StartsWith(const std::string &text, const std::string &prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The Return link's target: a web page's address, or the site's home.
std::string ReturnTarget(const char *referer) {
  std::string lower = referer != nullptr ? referer : "";
  for (char &c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return StartsWith(lower, "http:") || StartsWith(lower, "https:") ? std::string(referer) : "/";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char dir[] = "/dev/shm/formspool-fuzz-XXXXXX";
  char fallback[] = "/tmp/formspool-fuzz-XXXXXX";
  const char *made = mkdtemp(dir);
  if (made == nullptr) made = mkdtemp(fallback);
  if (made == nullptr || chdir(made) != 0 || mkdir("spool", 0777) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  std::string fields[4];
  size_t at = 0;
  for (std::string &field : fields) {
    size_t end = input.find('\n', at);
    if (end == std::string::npos) end = input.size();
    field = input.substr(at, end - at);
    at = end < input.size() ? end + 1 : end;
  }
  const std::string body = input.substr(at);
  const char *names[] = {"CONTENT_LENGTH", "CONTENT_TYPE", "REMOTE_ADDR", "HTTP_REFERER"};
  for (int i = 0; i < 4; ++i) {
    // A field that holds a NUL is left out of the environment altogether.
    if (fields[i].find('\0') != std::string::npos) {
      unsetenv(names[i]);
    } else {
      setenv(names[i], fields[i].c_str(), 1);
    }
  }
  unlink("spool/CGI0.HFO");
  FILE *in = fopen("body", "wb");
  fwrite(body.data(), 1, body.size(), in);
  fclose(in);
  if (!freopen("body", "rb", stdin) || !freopen("page", "wb", stdout)) abort();
  memset(InputBuffer, 0, sizeof InputBuffer);

  const std::string target = ReturnTarget(getenv("HTTP_REFERER"));
  const bool typed = getenv("CONTENT_TYPE") != nullptr;
  const bool length_given = getenv("CONTENT_LENGTH") != nullptr;
  const char *address = getenv("REMOTE_ADDR");
  const std::string client = address ? address : "";

  static char program[] = "formspool";
  static char *argv[] = {program, nullptr};
  if (RunRequest(1, argv) != 0) abort();
  fflush(stdout);

  const std::string page = Slurp("page");
  const std::string record = Slurp("spool/CGI0.HFO");
  const std::string link = "<h3><A href=\"" + Escaped(target) + "\">Return</a></h3></BODY>\n";
  const std::string header = "Content-type: text/html\n\n";
  if (!StartsWith(page, header)) abort();
  const std::string rest = page.substr(header.size());
  const bool accepted =
      rest == "<HEAD><TITLE>Submitted OK</TITLE></HEAD>\n<BODY><h2>Your information has been "
              "accepted.  Thank You!</h2>\n" + link;
  const bool io_error =
      rest == "<HEAD><TITLE>Server file I/O error</TITLE></HEAD>\n<BODY><h2>Your information "
              "could not be accepted\ndue to a file I/O error at the server.</h2>\n" + link;
  // A body without a length is never read, so never accepted.
  if (typed ? !(io_error || (accepted && length_given)) : !rest.empty()) abort();
  if (!StartsWith(record, "URL=" + client + "\nDate=")) abort();
  return 0;
}

// Fuzzes what formspool-fcgi reads from the web server: the input is the byte
// stream of one FastCGI connection, sent on a Unix socket that a worker's
// request loop serves (the watch hand-off: nothing is started). What comes
// back must be well-formed records, each request's output must begin with the
// CGI header, and the worker must close the connection and every file it
// opened for it. Runs in a scratch directory of its own (on /dev/shm when it can).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include <fcgiapp.h>

#include "fcgi/handoff.h"
#include "fcgi/worker.h"

namespace {

// Inputs beyond this are passed over: the connection is written before it is
// served, and must fit the socket's buffer.
constexpr size_t kMostInput = 100000;
constexpr int kSocketBuffer = 1 << 20;
constexpr size_t kHeaderSize = 8;
constexpr unsigned char kStdout = 6;
constexpr unsigned char kStderr = 7;
constexpr unsigned char kEndRequest = 3;
constexpr unsigned char kGetValuesResult = 10;
constexpr unsigned char kUnknownType = 11;

int listen_fd = -1;
char scratch[] = "/dev/shm/formspool-fuzz-XXXXXX";
char scratch_fallback[] = "/tmp/formspool-fuzz-XXXXXX";
const char *scratch_dir = nullptr;
struct sockaddr_un address;

// True when a descriptor is left open that a request opened: a connection
// (any socket but the listening one) or a file of the scratch directory.
// libFuzzer's own files are no concern here.
bool RequestLeftADescriptor() {
  bool left = false;
  if (DIR *fds = opendir("/proc/self/fd")) {
    while (struct dirent *entry = readdir(fds)) {
      int fd = std::atoi(entry->d_name);
      if (entry->d_name[0] == '.' || fd == listen_fd || fd == dirfd(fds)) {
        continue;
      }
      char target[4096] = {};
      std::string link = std::string("/proc/self/fd/") + entry->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) <= 0) {
        continue;
      }
      left = left || std::strncmp(target, "socket:", 7) == 0 ||
             std::strstr(target, scratch_dir) != nullptr;
    }
    closedir(fds);
  }
  return left;
}

void EmptySpool() {
  if (DIR *spool = opendir("spool")) {
    while (struct dirent *entry = readdir(spool)) {
      if (entry->d_name[0] != '.') {
        unlinkat(dirfd(spool), entry->d_name, 0);
      }
    }
    closedir(spool);
  }
}

// True when somewhere in the bytes two lengths in the name-value encoding
// (one byte below 128, or four with the top bit set) follow each other and
// overflow an int once added: libfcgi (2.4.2) then asks malloc for a negative
// size and aborts on its own assertion, in a request's parameters and in a
// management record alike. That kills the worker, which the master replaces
// (the fault suite shows it); here it would end the fuzzing. The bytes are
// scanned whole, wherever they stand: safe, if it passes over a few inputs
// that libfcgi would not have read so.
bool DeclaresOverflowingPair(const uint8_t *data, size_t size) {
  auto length_at = [&](size_t at, uint64_t *n, size_t *width) {
    if (at >= size) return false;
    if ((data[at] & 0x80) == 0) {
      *n = data[at];
      *width = 1;
      return true;
    }
    if (at + 4 > size) return false;
    *n = (uint64_t{data[at] & 0x7fu} << 24) | (uint64_t{data[at + 1]} << 16) |
         (uint64_t{data[at + 2]} << 8) | data[at + 3];
    *width = 4;
    return true;
  };
  for (size_t at = 0; at < size; ++at) {
    uint64_t name = 0;
    uint64_t value = 0;
    size_t width = 0;
    size_t ignored = 0;
    if (length_at(at, &name, &width) && length_at(at + width, &value, &ignored) &&
        name + value + 2 > static_cast<uint64_t>(INT_MAX)) {
      return true;
    }
  }
  return false;
}

void Check(const std::string &reply) {
  std::map<unsigned, std::string> out;
  size_t at = 0;
  while (at < reply.size()) {
    if (reply.size() - at < kHeaderSize) {
      abort();  // a record cut short
    }
    const auto *h = reinterpret_cast<const unsigned char *>(reply.data() + at);
    size_t length = (size_t{h[4]} << 8) | h[5];
    if (h[0] != 1 || at + kHeaderSize + length + h[6] > reply.size()) {
      abort();
    }
    unsigned char type = h[1];
    if (type != kStdout && type != kStderr && type != kEndRequest && type != kGetValuesResult &&
        type != kUnknownType) {
      abort();
    }
    if (type == kStdout) {
      out[(unsigned{h[2]} << 8) | h[3]].append(reply, at + kHeaderSize, length);
    }
    at += kHeaderSize + length + h[6];
  }
  static const std::string kCgiHeader = "Content-type: text/html\n\n";
  for (const auto &[id, text] : out) {
    if (!text.empty() && text.compare(0, kCgiHeader.size(), kCgiHeader) != 0) {
      abort();
    }
  }
}

}  // namespace

// The scratch directory goes with the fuzzer, unless a finding ends it.
static void RemoveScratch() {
  EmptySpool();
  unlink("fcgi.sock");
  rmdir("spool");
  rmdir(scratch_dir);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  scratch_dir = mkdtemp(scratch);
  if (scratch_dir == nullptr) scratch_dir = mkdtemp(scratch_fallback);
  if (scratch_dir == nullptr || chdir(scratch_dir) != 0 || mkdir("spool", 0777) != 0) abort();
  atexit(RemoveScratch);
  signal(SIGPIPE, SIG_IGN);
  SetHandOff(kHandOffWatch);
  // As the responder's master does before it starts its workers.
  if (FCGX_Init() != 0) abort();
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "fcgi.sock");
  listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd == -1 ||
      bind(listen_fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
      listen(listen_fd, 16) != 0) {
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMostInput || DeclaresOverflowingPair(data, size)) {
    return 0;
  }
  int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setsockopt(client, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  if (client == -1 ||
      connect(client, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
    abort();
  }
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(client, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) abort();
    sent += static_cast<size_t>(n);
  }
  shutdown(client, SHUT_WR);
  // The reply is read while it is written: a long one would fill the socket.
  std::string reply;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = recv(client, buffer, sizeof buffer, 0)) > 0;) {
      reply.append(buffer, static_cast<size_t>(n));
    }
  });
  ServeQueued(listen_fd);
  reader.join();
  close(client);
  Check(reply);
  EmptySpool();
  if (RequestLeftADescriptor()) abort();
  return 0;
}

// formspool behind real web servers, reached with curl: lighttpd with mod_cgi,
// Apache httpd with mod_cgid and nginx with fcgiwrap. Each test starts its
// server on 127.0.0.1 with a free port, a directory of its own and a
// configuration built around the snippet in conf/ that the README shows.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support.h"

namespace fs = std::filesystem;

namespace {

const std::string kForm = "application/x-www-form-urlencoded";

bool OnPath(const std::string &tool) {
  int status = 0;
  Capture({"sh", "-c", "command -v " + tool}, &status);
  return status == 0;
}

// Missing tools skip a test on a developer's machine and fail it in CI.
#define REQUIRE_TOOLS(...)                                                       \
  do {                                                                           \
    for (const std::string tool : {__VA_ARGS__}) {                               \
      if (!OnPath(tool)) {                                                       \
        if (std::getenv("CI") != nullptr) FAIL() << tool << " is not installed"; \
        GTEST_SKIP() << tool << " is not installed";                             \
      }                                                                          \
    }                                                                            \
  } while (0)

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length);
  close(fd);
  return ntohs(addr.sin_port);
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::string Replace(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The snippet from conf/ with this test's paths in it.
std::string Snippet(const std::string &name, const std::string &cgi_dir, const std::string &dir) {
  std::string text = ReadFile(std::string(FORMSPOOL_SOURCE_DIR) + "/conf/" + name);
  text = Replace(text, "@FORMSPOOL@", cgi_dir + "/formspool");
  text = Replace(text, "@FORMSPOOL_DIR@", cgi_dir);
  return Replace(text, "@FCGIWRAP_SOCKET@", dir + "/fcgiwrap.sock");
}

// One web server with formspool at /cgi-bin/formspool, run from dir.
class WebServer {
 public:
  WebServer(std::string kind, const std::string &dir) : kind_(std::move(kind)), dir_(dir) {}
  ~WebServer() { Stop(); }

  std::string cgi_dir() const { return dir_ + "/cgi-bin"; }
  std::string url(const std::string &path = "/cgi-bin/formspool") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  bool Start() {
    port_ = FreePort();
    fs::create_directories(cgi_dir() + "/spool");
    fs::create_directories(dir_ + "/htdocs");
    fs::copy_file(std::string(FORMSPOOL_SOURCE_DIR) + "/demo/index.html",
                  dir_ + "/htdocs/index.html");
    fs::copy_file(FORMSPOOL_TEST_BUILD, cgi_dir() + "/formspool");
    WriteFile(cgi_dir() + "/postprocessor", kRecordingStub);
    // Apache started as root runs its CGI programs as www-data.
    chmod(dir_.c_str(), 0755);
    chmod(cgi_dir().c_str(), 0777);
    chmod((cgi_dir() + "/spool").c_str(), 0777);
    chmod((cgi_dir() + "/postprocessor").c_str(), 0755);
    const bool root = geteuid() == 0;
    const std::string conf = dir_ + "/" + kind_ + ".conf";
    const std::string port = std::to_string(port_);

    if (kind_ == "lighttpd") {
      WriteFile(conf, "server.document-root = \"" + dir_ + "/htdocs\"\n"
                      "server.bind = \"127.0.0.1\"\n"
                      "server.port = " + port + "\n"
                      "server.errorlog = \"" + dir_ + "/error.log\"\n"
                      "server.modules = (\"mod_alias\")\n"
                      "index-file.names = (\"index.html\")\n"
                      "mimetype.assign = (\".html\" => \"text/html; charset=utf-8\")\n" +
                      Snippet("lighttpd.conf", cgi_dir(), dir_));
      Spawn({"lighttpd", "-D", "-f", conf});
    } else if (kind_ == "apache") {
      const std::string modules = "/usr/lib/apache2/modules/";
      WriteFile(conf, "ServerRoot \"" + dir_ + "\"\n"
                      "ServerName 127.0.0.1\n"
                      "Listen 127.0.0.1:" + port + "\n"
                      "PidFile " + dir_ + "/apache.pid\n"
                      "ErrorLog " + dir_ + "/error.log\n"
                      "DefaultRuntimeDir " + dir_ + "\n"
                      "Mutex file:" + dir_ + " default\n"
                      "LoadModule mpm_event_module " + modules + "mod_mpm_event.so\n"
                      "LoadModule authz_core_module " + modules + "mod_authz_core.so\n"
                      "LoadModule alias_module " + modules + "mod_alias.so\n"
                      "LoadModule cgid_module " + modules + "mod_cgid.so\n" +
                      (root ? "User www-data\nGroup www-data\n" : "") +
                      "ScriptSock " + dir_ + "/cgid.sock\n"
                      "DocumentRoot " + dir_ + "/htdocs\n"
                      "<Directory />\n    Require all denied\n</Directory>\n"
                      "<Directory " + dir_ + "/htdocs>\n    Require all granted\n</Directory>\n" +
                      Snippet("apache.conf", cgi_dir(), dir_));
      Spawn({"apache2", "-f", conf, "-D", "FOREGROUND"});
    } else {
      fs::create_directories(dir_ + "/nginx-tmp");
      WriteFile(conf, std::string(root ? "user root;\n" : "") +
                      "daemon off;\n"
                      "worker_processes 2;\n"
                      "pid " + dir_ + "/nginx.pid;\n"
                      "error_log " + dir_ + "/error.log;\n"
                      "events {}\n"
                      "http {\n"
                      "access_log off;\n"
                      "client_body_temp_path " + dir_ + "/nginx-tmp/body;\n"
                      "fastcgi_temp_path " + dir_ + "/nginx-tmp/fastcgi;\n"
                      "proxy_temp_path " + dir_ + "/nginx-tmp/proxy;\n"
                      "uwsgi_temp_path " + dir_ + "/nginx-tmp/uwsgi;\n"
                      "scgi_temp_path " + dir_ + "/nginx-tmp/scgi;\n"
                      "server {\n"
                      "listen 127.0.0.1:" + port + ";\n"
                      "root " + dir_ + "/htdocs;\n" +
                      Snippet("nginx.conf", cgi_dir(), dir_) + "}\n}\n");
      Spawn({"fcgiwrap", "-c", "8", "-s", "unix:" + dir_ + "/fcgiwrap.sock"});
      if (!WaitFor([&] { return Exists(dir_ + "/fcgiwrap.sock"); })) {
        return false;
      }
      Spawn({"nginx", "-p", dir_, "-e", dir_ + "/error.log", "-c", conf});
    }
    return WaitFor([&] { return Accepts(port_); });
  }

  void Stop() {
    for (pid_t pid : pids_) {
      kill(-pid, SIGTERM);
    }
    for (pid_t pid : pids_) {
      bool gone = WaitFor([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 10);
      if (!gone) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    pids_.clear();
  }

  std::string ErrorLog() const { return ReadFile(dir_ + "/error.log"); }

 private:
  void Spawn(const std::vector<std::string> &argv) {
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      std::string log = dir_ + "/" + argv[0] + ".out";
      if (!freopen(log.c_str(), "w", stdout) || !freopen(log.c_str(), "a", stderr)) {
        _exit(126);
      }
      std::vector<char *> args = CStrings(argv);
      execvp(args[0], args.data());
      _exit(127);
    }
    setpgid(pid, pid);
    pids_.push_back(pid);
  }

  std::string kind_;
  std::string dir_;
  int port_ = 0;
  std::vector<pid_t> pids_;
};

struct Response {
  int status = 0;        // HTTP status; 0 when curl failed
  std::string body;
};

Response Curl(const std::string &url, const std::vector<std::string> &options, const ScratchDir &dir) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "-o", dir / "response",
                                   "-w", "%{http_code}"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(url);
  int exit_status = 0;
  std::string code = Capture(argv, &exit_status);
  Response response;
  response.status = exit_status == 0 ? std::atoi(code.c_str()) : 0;
  response.body = ReadFile(dir / "response");
  unlink((dir / "response").c_str());
  return response;
}

const std::string kRefererSent = "http://forms.test/contact?x=1&y=<b>\"q\"";
const std::string kRefererShown = "http://forms.test/contact?x=1&amp;y=&lt;b&gt;&quot;q&quot;";

class Server : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string &kind = GetParam();
    if (kind == "lighttpd") {
      REQUIRE_TOOLS("lighttpd", "curl");
    } else if (kind == "apache") {
      REQUIRE_TOOLS("apache2", "curl");
    } else {
      REQUIRE_TOOLS("nginx", "fcgiwrap", "curl");
    }
    server = std::make_unique<WebServer>(kind, dir.path);
    ASSERT_TRUE(server->Start()) << server->ErrorLog();
  }
  void TearDown() override {
    if (HasFailure() && server) {
      std::cerr << "server log:\n" << server->ErrorLog();
    }
  }

  std::string Spool(const std::string &name) const { return server->cgi_dir() + "/spool/" + name; }
  std::string PostArgs() const {
    WaitFor([&] { return Exists(server->cgi_dir() + "/post.args"); });
    return ReadFile(server->cgi_dir() + "/post.args");
  }

  Response Request(const std::vector<std::string> &options) {
    before = time(nullptr);
    Response response = Curl(server->url(), options, dir);
    after = time(nullptr);
    return response;
  }

  // The record in the named file, with its clock lines from the last request.
  void ExpectRecord(const std::string &name, const std::string &rest) const {
    std::string record = ReadFile(Spool(name));
    if (record != HeaderLines("127.0.0.1", after, false) + rest) {
      EXPECT_EQ(record, HeaderLines("127.0.0.1", before, false) + rest) << name;
    }
  }

  ScratchDir dir;
  std::unique_ptr<WebServer> server;
  time_t before = 0;
  time_t after = 0;
};

std::string StripHeader(const std::string &page) {
  return page.compare(0, kHeader.size(), kHeader) == 0 ? page.substr(kHeader.size()) : page;
}

TEST_P(Server, AFormPostIsRecordedAndAccepted) {
  Response r = Request({"--data", "name=Ann+Lee&msg=Hi%21", "-e", kRefererSent});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, StripHeader(SuccessPage(kRefererShown)));
  ExpectRecord("CGI0.HFO", "name=Ann Lee\nmsg=Hi!\n");
  EXPECT_EQ(PostArgs(), "argc=1\narg=spool/CGI0.HFO\n");
  // The server's own variables reach the post-processor, the visitor's not.
  std::string env = ReadFile(server->cgi_dir() + "/post.env");
  EXPECT_EQ(env.find("HTTP_"), std::string::npos) << env;
  EXPECT_NE(env.find("REMOTE_ADDR=127.0.0.1\n"), std::string::npos) << env;
}

TEST_P(Server, OtherBodiesAreRecordedRaw) {
  struct Case {
    std::vector<std::string> options;
    std::string rest;
  } cases[] = {
      {{"-H", "Content-Type: " + kForm + "; charset=UTF-8", "--data", "a=1&b=%41"},
       "Input = a=1&b=%41\n"},
      {{"-H", "Content-Type: text/plain", "--data-binary", "line one\nline two\n"},
       "Input = line one\nline two\n\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rest);
    Response r = Request(c.options);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, StripHeader(SuccessPage("")));
    ExpectRecord("CGI0.HFO", c.rest);
    unlink(Spool("CGI0.HFO").c_str());
  }
}

TEST_P(Server, AMultipartPostIsRecordedRaw) {
  Response r = Request({"-F", "name=Ann Lee", "-F", "msg=Hi!"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, StripHeader(SuccessPage("")));
  std::string record = ReadFile(Spool("CGI0.HFO"));
  std::smatch boundary;
  ASSERT_TRUE(std::regex_search(record, boundary, std::regex("Input = (--[-0-9A-Za-z]+)\r\n")))
      << record;
  const std::string b = boundary[1];
  ExpectRecord("CGI0.HFO", "Input = " + b +
                               "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nAnn Lee\r\n" +
                               b + "\r\nContent-Disposition: form-data; name=\"msg\"\r\n\r\nHi!\r\n" +
                               b + "--\r\n\n");
}

TEST_P(Server, AGetWithoutBodyGetsTheHeaderAlone) {
  Response r = Request({});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  ExpectRecord("CGI0.HFO", "");
  usleep(300 * 1000);
  EXPECT_FALSE(Exists(server->cgi_dir() + "/post.args"));
}

TEST_P(Server, LargeBodiesAreAnsweredAndCutAt4095Bytes) {
  for (size_t size : {5000, 200 * 1024}) {
    SCOPED_TRACE(size);
    std::string body = "big=" + std::string(size - 4, 'x');
    WriteFile(dir / "body", body);
    Response r = Request({"-H", "Content-Type: text/plain", "--data-binary", "@" + (dir / "body")});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, StripHeader(SuccessPage("")));
    ExpectRecord("CGI0.HFO", "Input = " + body.substr(0, 4095) + "\n");
    unlink(Spool("CGI0.HFO").c_str());
  }
}

TEST_P(Server, AMissingSpoolDirectoryGivesTheOpenFailurePage) {
  fs::remove_all(server->cgi_dir() + "/spool");
  WriteFile(dir / "body", std::string(200 * 1024, 'y'));
  Response r = Request({"--data-binary", "@" + (dir / "body")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, StripHeader(OpenFailurePage("spool/CGI0.HFO")));
}

TEST_P(Server, ASlowPostProcessorDoesNotHoldTheResponse) {
  WriteFile(server->cgi_dir() + "/hold", "");
  Response r = Request({"--data", "a=1"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, StripHeader(SuccessPage("")));
  // The answer is complete while the post-processor still runs.
  EXPECT_EQ(PostArgs(), "argc=1\narg=spool/CGI0.HFO\n");
  EXPECT_FALSE(Exists(server->cgi_dir() + "/post.finished"));
  WriteFile(server->cgi_dir() + "/release", "");
  EXPECT_TRUE(WaitFor([&] { return Exists(server->cgi_dir() + "/post.finished"); }));
}

TEST_P(Server, SimultaneousRequestsEachEndInTheirOwnFile) {
  constexpr int kRequests = 200;
  std::vector<std::string> argv = {"curl", "-sS", "--no-progress-meter", "--max-time", "120",
                                   "-Z", "--parallel-max", "64"};
  for (int i = 0; i < kRequests; ++i) {
    if (i > 0) {
      argv.push_back("--next");
    }
    std::vector<std::string> one = {"-o", "/dev/null", "-w", "%{http_code}\\n",
                                    "--data", "n=" + std::to_string(i), server->url()};
    argv.insert(argv.end(), one.begin(), one.end());
  }
  int status = 0;
  std::string codes = Capture(argv, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), '\n'), kRequests);
  EXPECT_EQ(codes.find_first_not_of("200\n"), std::string::npos) << codes;
  std::set<int> seen;
  for (int n = 0; n < kRequests; ++n) {
    std::string record = ReadFile(Spool("CGI" + std::to_string(n) + ".HFO"));
    std::smatch field;
    ASSERT_TRUE(std::regex_match(record, field,
                                 std::regex("URL=127\\.0\\.0\\.1\nDate=\\d\\d/\\d\\d/\\d\\d\n"
                                            "Time=\\d\\d:\\d\\d:\\d\\d\nn=(\\d+)\n")))
        << n << ": " << record;
    seen.insert(std::stoi(field[1]));
  }
  EXPECT_EQ(seen.size(), size_t{kRequests});
  EXPECT_EQ(ListDir(server->cgi_dir() + "/spool").size(), size_t{kRequests});
}

INSTANTIATE_TEST_SUITE_P(, Server, ::testing::Values("lighttpd", "apache", "nginx"),
                         [](const auto &test) { return test.param; });

TEST(Readme, ShowsEachServerSnippet) {
  std::string readme = ReadFile(std::string(FORMSPOOL_SOURCE_DIR) + "/README.md");
  for (const char *name : {"lighttpd.conf", "apache.conf", "nginx.conf"}) {
    std::string snippet = ReadFile(std::string(FORMSPOOL_SOURCE_DIR) + "/conf/" + name);
    snippet = Replace(snippet, "@FORMSPOOL@", "/usr/local/libexec/formspool/formspool");
    snippet = Replace(snippet, "@FORMSPOOL_DIR@", "/usr/local/libexec/formspool");
    snippet = Replace(snippet, "@FCGIWRAP_SOCKET@", "/run/fcgiwrap.socket");
    EXPECT_NE(readme.find(snippet), std::string::npos) << name << ":\n" << snippet;
  }
}

}  // namespace

namespace {

TEST(Browser, TheDemoFormRoundTripsThroughChromium) {
  REQUIRE_TOOLS("lighttpd", "node", "chromium");
  const std::string script = std::string(FORMSPOOL_SOURCE_DIR) + "/tests/browser/form.mjs";
  if (!Exists(std::string(FORMSPOOL_SOURCE_DIR) + "/tests/browser/node_modules/playwright-core")) {
    if (std::getenv("CI") != nullptr) FAIL() << "playwright-core is not installed";
    GTEST_SKIP() << "playwright-core is not installed (npm install in tests/browser)";
  }
  ScratchDir dir;
  WebServer server("lighttpd", dir.path);
  ASSERT_TRUE(server.Start()) << server.ErrorLog();
  int status = 0;
  std::string out = Capture({"node", script, server.url(""), server.cgi_dir() + "/spool/CGI0.HFO"},
                            &status);
  EXPECT_EQ(status, 0) << out;
}

}  // namespace

namespace {

// 2,000 submissions from 64 parallel clients through lighttpd.
class Load : public ::testing::TestWithParam<int> {
 protected:
  static constexpr int kRequests = 2000;
  ScratchDir dir;
};

TEST_P(Load, EverySubmissionIsKeptWholeAndOnce) {
  REQUIRE_TOOLS("lighttpd", "curl");
  const int prefill = GetParam();
  WebServer server("lighttpd", dir.path);
  ASSERT_TRUE(server.Start()) << server.ErrorLog();
  const std::string spool = server.cgi_dir() + "/spool";
  for (int n = 0; n < prefill; ++n) {
    WriteFile(spool + "/CGI" + std::to_string(n) + ".HFO", "");
  }
  fs::create_directories(dir / "pages");
  std::vector<std::string> argv = {"curl", "-sS", "--no-progress-meter", "--max-time", "300",
                                   "-Z", "--parallel-max", "64"};
  for (int i = 0; i < kRequests; ++i) {
    if (i > 0) {
      argv.push_back("--next");
    }
    std::vector<std::string> one = {"-o", dir / ("pages/" + std::to_string(i)), "--data",
                                    "n=" + std::to_string(i), server.url()};
    argv.insert(argv.end(), one.begin(), one.end());
  }
  int status = 0;
  Capture(argv, &status);
  EXPECT_EQ(status, 0);
  const std::string accepted = SuccessPage("").substr(kHeader.size());
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(ReadFile(dir / ("pages/" + std::to_string(i))), accepted) << i;
  }

  // Every record: its three header lines and its one field, whole.
  const std::regex record("URL=127\\.0\\.0\\.1\nDate=\\d\\d/\\d\\d/\\d\\d\nTime=\\d\\d:\\d\\d:\\d\\d\nn=(\\d+)\n");
  std::vector<int> seen(kRequests, 0);
  int files = 0;
  for (const std::string &name : ListDir(spool)) {
    std::string content = ReadFile(spool + "/" + name);
    if (content.empty()) {
      continue;  // prefilled
    }
    ++files;
    size_t records = 0;
    for (auto it = std::sregex_iterator(content.begin(), content.end(), record);
         it != std::sregex_iterator(); ++it) {
      ++seen[static_cast<size_t>(std::stoi((*it)[1]))];
      ++records;
    }
    // Nothing but whole records in the file.
    std::string rest = std::regex_replace(content, record, "");
    ASSERT_EQ(rest, "") << name;
    if (name != "CGI9999.HFO") {
      ASSERT_EQ(records, 1u) << name;
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kRequests);
  EXPECT_EQ(files, prefill == 0 ? kRequests : 10000 - prefill);
}

INSTANTIATE_TEST_SUITE_P(, Load, ::testing::Values(0, 9990),
                         [](const auto &test) { return "Prefilled" + std::to_string(test.param); });

}  // namespace

// formspool-fcgi behind real web servers, reached with curl: nginx with
// fastcgi_pass, lighttpd with mod_fastcgi and Apache httpd with
// mod_proxy_fcgi, each configured with its snippet from conf/ and started on
// 127.0.0.1 with a free port, talking to the responder over a Unix socket.
// Every case's page and record must be the bytes the CGI build gives for the
// same request.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pages.h"
#include "support.h"
#include "web_server.h"

namespace fs = std::filesystem;

namespace {

// Bounds each wait below, so that a server or responder that never comes up fails its test instead
// of hanging it.
constexpr double kDeadline = 60.0;
const std::string kForm = "application/x-www-form-urlencoded";
const std::string kClient = "127.0.0.1";
// The ampersand, angle brackets and quotes need escaping in HTML, so a difference between the
// builds in how they write the referer into a page would show.
const std::string kReferer = "http://forms.test/contact?x=1&y=<b>\"q\"";

// Two runs of one request may fall in different seconds, so both clock lines become fixed text
// before records are compared. The pattern needs the two lines together with two-digit fields; a
// record of any other shape passes through unchanged and still fails the comparison.
std::string WithoutClock(const std::string &record) {
  static const std::regex clock("\nDate=[0-9]{2}/[0-9]{2}/[0-9]{2}\nTime=[0-9]{2}:[0-9]{2}:[0-9]{2}\n");
  return std::regex_replace(record, clock, "\nDate=MM/DD/YY\nTime=HH:MM:SS\n");
}

class FcgiServer : public ::testing::TestWithParam<std::string> {
 protected:
  // The order matters: the directories must exist before the responder runs in one of them, and
  // its socket before the web server is started. A failed ASSERT here ends the set-up, and
  // GoogleTest then skips the test body.
  void SetUp() override {
    const std::string &kind = GetParam();
    // The parameter is also the prefix of the snippet's file name in conf/, which for Apache
    // differs from the name of the program.
    const std::string server = kind == "apache" ? "apache2" : kind;
    REQUIRE_TOOLS(server, std::string("curl"));
    root = geteuid() == 0;
    // Apache started as root serves as www-data, which must reach the socket.
    chmod(dir.path.c_str(), 0755);
    fs::create_directories(Responder() + "/spool");
    fs::create_directories(dir / "htdocs");
    fs::create_directories(cgi_dir / "spool");
    StartResponder();
    ASSERT_TRUE(WaitFor([&] { return Exists(Socket()); }, kDeadline)) << ReadFile(dir / "fcgi.log");
    StartServer(kind);
    ASSERT_TRUE(WaitFor([&] { return Accepts(port); }, kDeadline)) << ReadFile(dir / "error.log");
  }
  // Runs before the fixture's members are destroyed, so the logs can still be read from the
  // scratch directory.
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "server log:\n" << ReadFile(dir / "error.log") << "\nresponder log:\n"
                << ReadFile(dir / "fcgi.log");
    }
  }

  std::string Responder() const { return dir / "responder"; }
  std::string Socket() const { return dir / "fcgi.sock"; }
  std::string Url(const std::string &path = "/cgi-bin/formspool") const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  void StartResponder() {
    std::vector<std::string> argv = {FORMSPOOL_FCGI_TEST_BUILD, "--workers", "4", "--listen",
                                     Socket(), "--handoff", "watch"};
    // Connecting to a Unix socket takes write permission on it. Under root the socket is given to
    // the group Apache serves as; otherwise the servers and the responder run as the same user and
    // no group is needed.
    if (root) {
      argv.push_back("--socket-group");
      argv.push_back("www-data");
    }
    // The working directory decides where records go, because the test build's spool/ is relative
    // to it.
    processes.Spawn(argv, Responder(), dir / "fcgi.log");
  }

  void StartServer(const std::string &kind) {
    port = FreePort();
    std::string snippet = ReadFile(std::string(FORMSPOOL_SOURCE_DIR) + "/conf/" + kind + "-fcgi.conf");
    // The snippet is used as shipped except for this placeholder, which becomes the socket of this
    // test's own responder.
    snippet = Replace(snippet, "@FORMSPOOL_FCGI_SOCKET@", Socket());
    const std::string conf = dir / (kind + ".conf");
    if (kind == "lighttpd") {
      WriteFile(conf, LighttpdBase(dir / "htdocs", port, dir / "error.log") + snippet);
      // -D keeps lighttpd in the foreground, as -D FOREGROUND does for Apache below, so the
      // process spawned here stays the server itself.
      processes.Spawn({"lighttpd", "-D", "-f", conf}, dir.path, dir / "server.out");
    } else if (kind == "apache") {
      // In these expressions / binds tighter than +, so the htdocs path is built before the text
      // around it is joined. The root directory is denied so that a URL is not answered with some
      // file unless the snippet opens access to it.
      WriteFile(conf, ApacheConfig(dir.path, port, {"alias", "proxy", "proxy_fcgi"},
                                   "DocumentRoot " + dir / "htdocs" + "\n"
                                   "<Directory />\n    Require all denied\n</Directory>\n" +
                                       snippet));
      processes.Spawn({"apache2", "-f", conf, "-D", "FOREGROUND"}, dir.path, dir / "server.out");
    } else {
      WriteFile(conf, NginxConfig(dir.path, port, "root " + dir / "htdocs" + ";\n" + snippet));
      // -e covers what nginx reports before it has read its configuration, so a mistake in the
      // snippet also ends up in the error.log that a failing test prints.
      processes.Spawn({"nginx", "-p", dir.path, "-e", dir / "error.log", "-c", conf}, dir.path,
                      dir / "server.out");
    }
  }

  Response Get(const std::string &url, const std::vector<std::string> &options) {
    return Curl(url, options, dir);
  }

  // What the CGI build answers and records for the request, run directly.
  std::string CgiPage(const std::vector<std::string> &env, const std::string &body) {
    // Emptied first so that Record() afterwards finds only what this run wrote.
    for (const std::string &name : ListDir(cgi_dir / "spool")) {
      unlink((cgi_dir / ("spool/" + name)).c_str());
    }
    CgiRun run;
    run.program = FORMSPOOL_TEST_BUILD;
    run.cwd = cgi_dir.path;
    run.env = env;
    run.env.push_back("TZ=UTC0");
    run.env.push_back("GATEWAY_INTERFACE=CGI/1.1");
    run.body = body;
    return RunCgi(run).out;
  }
  // Anything but exactly one file gives a count instead of contents, such as "<2 files>", which
  // makes a mismatch readable. If neither build leaves a file, both sides read "<0 files>" and
  // compare equal.
  std::string Record(const std::string &spool_dir) {
    std::vector<std::string> names = ListDir(spool_dir);
    return names.size() == 1 ? ReadFile(spool_dir + "/" + names[0]) : "<" + std::to_string(names.size()) + " files>";
  }

  ScratchDir dir;
  ScratchDir cgi_dir;
  // Declared after the scratch directories and therefore destroyed before them, while the paths
  // the processes use still exist.
  ProcessGroups processes;
  bool root = false;
  int port = 0;
};

// One request described twice: as curl sends it, and as the CGI build receives it through
// variables and standard input. The two descriptions must be changed together, or the comparison
// is between different requests.
struct Case {
  std::string what;
  std::vector<std::string> curl;  // curl's options
  std::vector<std::string> cgi;   // the CGI variables a server sets for it
  std::string body;
};

TEST_P(FcgiServer, EachCaseGivesTheCgisPageAndRecord) {
  const std::string large = "a=" + std::string(10000, 'x');
  WriteFile(dir / "large.txt", large);
  // Byte 0 is left out, so the body has 255 bytes and is announced with CONTENT_LENGTH=255.
  const std::string every_byte = [] {
    std::string bytes;
    for (int c = 1; c < 256; ++c) {
      bytes.push_back(static_cast<char>(c));
    }
    return bytes;
  }();
  WriteFile(dir / "bytes.txt", every_byte);
  // Derives the length from the body as a server would: "name=Ann+Lee&msg=Hi%21" gives
  // CONTENT_LENGTH=22.
  auto posted = [](const std::string &type, const std::string &body) {
    return std::vector<std::string>{"REMOTE_ADDR=" + kClient, "CONTENT_TYPE=" + type,
                                    "CONTENT_LENGTH=" + std::to_string(body.size()),
                                    "HTTP_REFERER=" + kReferer};
  };
  // The boundary is fixed by hand because curl's own form option would pick a random one, and the
  // CGI build must be given the very same bytes. In the body each delimiter is "--" followed by
  // this boundary, and the last one ends in "--" too.
  const std::string multipart_type = "multipart/form-data; boundary=------------------------b";
  const std::string multipart =
      "--------------------------b\r\nContent-Disposition: form-data; name=\"f\"; "
      "filename=\"multipart.txt\"\r\nContent-Type: text/plain\r\n\r\nhello\r\nworld\r\n\r\n"
      "--------------------------b--\r\n";
  // Without a Content-Type option curl labels posted data as a URL-encoded form, which is why
  // those cases pair with kForm. --data-binary keeps line ends that curl's plain -d would strip
  // from a file, and a case with no data is sent as a GET.
  std::vector<Case> cases = {
      {"a form", {"-e", kReferer, "--data-binary", "name=Ann+Lee&msg=Hi%21"},
       posted(kForm, "name=Ann+Lee&msg=Hi%21"), "name=Ann+Lee&msg=Hi%21"},
      {"a form with a charset",
       {"-e", kReferer, "-H", "Content-Type: " + kForm + ";charset=UTF-8", "--data-binary", "a=%C3%A9"},
       posted(kForm + ";charset=UTF-8", "a=%C3%A9"), "a=%C3%A9"},
      {"plain text", {"-e", kReferer, "-H", "Content-Type: text/plain", "--data-binary", "one\ntwo\n"},
       posted("text/plain", "one\ntwo\n"), "one\ntwo\n"},
      {"multipart",
       {"-e", kReferer, "-H", "Content-Type: " + multipart_type, "--data-binary", "@" + dir / "mp.txt"},
       posted(multipart_type, multipart), multipart},
      {"a body beyond the limit", {"-e", kReferer, "--data-binary", "@" + dir / "large.txt"},
       posted(kForm, large), large},
      {"every byte value",
       {"-e", kReferer, "-H", "Content-Type: text/plain", "--data-binary", "@" + dir / "bytes.txt"},
       posted("text/plain", every_byte), every_byte},
      {"an empty form", {"-e", kReferer, "--data-binary", ""}, posted(kForm, ""), ""},
      {"no referer", {"--data-binary", "a=1"},
       {"REMOTE_ADDR=" + kClient, "CONTENT_TYPE=" + kForm, "CONTENT_LENGTH=3"}, "a=1"},
      {"a GET", {"-e", kReferer}, {"REMOTE_ADDR=" + kClient, "HTTP_REFERER=" + kReferer}, ""},
  };
  // The list above holds only this file's name; the file has to exist before the loop runs curl.
  WriteFile(dir / "mp.txt", multipart);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string &name : ListDir(Responder() + "/spool")) {
      unlink((Responder() + "/spool/" + name).c_str());
    }
    Response response = Get(Url(), c.curl);
    std::string cgi = CgiPage(c.cgi, c.body);
    // A prefix test, and fatal, because the substr() below relies on the header being there. The
    // web server consumes that header and sends its own, so only what follows it can equal the
    // body curl received.
    ASSERT_EQ(cgi.rfind(kHeader, 0), 0u);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, cgi.substr(kHeader.size()));
    EXPECT_EQ(WithoutClock(Record(Responder() + "/spool")), WithoutClock(Record(cgi_dir / "spool")));
  }
}

TEST_P(FcgiServer, OnlyItsOwnUrlReachesTheResponder) {
  for (const std::string path : {"/cgi-bin/formspool-post", "/cgi-bin/formspool/x",
                                 "/cgi-bin/formspoolx", "/cgi-bin/"}) {
    SCOPED_TRACE(path);
    Response response = Get(Url(path), {"--data-binary", "a=1"});
    // Servers may refuse a URL with different codes, so any status but 200 will do.
    EXPECT_NE(response.status, 200);
    EXPECT_EQ(response.body.find("Submitted OK"), std::string::npos);
  }
  // An error status alone could hide a request that was passed on; the empty spool shows that no
  // submission was recorded.
  EXPECT_EQ(ListDir(Responder() + "/spool"), std::vector<std::string>{});
}

// A hundred clients meet the four workers of StartResponder(), so most requests have to wait their
// turn.
TEST_P(FcgiServer, ManyVisitorsAtOnceEachGetAFileOfTheirOwn) {
  constexpr int kClients = 100;
  // Sized before any thread starts: each thread writes only its own element, so no lock is needed,
  // and the results are read after all have been joined.
  std::vector<int> statuses(kClients, -1);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      int exit_status = -1;
      std::string code = Capture({"curl", "-sS", "--max-time", "60", "-o", "/dev/null", "-w",
                                  "%{http_code}", "--data-binary", "n=" + std::to_string(i), Url()},
                                 &exit_status);
      // A curl that fails counts as 0, which can never pass for the expected 200.
      statuses[static_cast<size_t>(i)] = exit_status == 0 ? std::atoi(code.c_str()) : 0;
    });
  }
  for (std::thread &client : clients) {
    client.join();
  }
  EXPECT_EQ(statuses, std::vector<int>(kClients, 200));
  std::vector<std::string> names = ListDir(Responder() + "/spool");
  ASSERT_EQ(names.size(), static_cast<size_t>(kClients));
  std::vector<std::string> bodies;
  for (const std::string &name : names) {
    std::string record = ReadFile(Responder() + "/spool/" + name);
    // sizeof counts the literal's closing NUL, 14 in all, which here stands for the newline after
    // the clock. From "Time=HH:MM:SS\nn=7\n" this leaves "n=7\n".
    bodies.push_back(record.substr(record.rfind("Time=") + sizeof "Time=HH:MM:SS"));
  }
  // File order says nothing about which client wrote what, so both lists are sorted as text, with
  // "n=10" before "n=2" in each. Equality then means that every body was stored exactly once.
  std::sort(bodies.begin(), bodies.end());
  std::vector<std::string> expected;
  for (int i = 0; i < kClients; ++i) {
    expected.push_back("n=" + std::to_string(i) + "\n");
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(bodies, expected);
}

// What the README shows an owner is what conf/ ships, with the socket unit's
// path filled in.
TEST(FcgiSnippets, TheReadmeShowsThemAsShipped) {
  std::string readme = ReadFile(std::string(FORMSPOOL_SOURCE_DIR) + "/README.md");
  for (const char *name : {"nginx-fcgi.conf", "lighttpd-fcgi.conf", "apache-fcgi.conf"}) {
    std::string snippet = ReadFile(std::string(FORMSPOOL_SOURCE_DIR) + "/conf/" + name);
    snippet = Replace(snippet, "@FORMSPOOL_FCGI_SOCKET@", "/run/formspool/fcgi.sock");
    // The fences are part of the search, so the README must show the whole snippet alone in a
    // block whose opening fence names no language.
    EXPECT_NE(readme.find("```\n" + snippet + "```\n"), std::string::npos) << name;
  }
}

// The processes whose working directory is `dir`.
std::vector<pid_t> RunningIn(const std::string &dir) {
  std::vector<pid_t> pids;
  for (const std::string &entry : ListDir("/proc")) {
    if (entry.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // A process may end during the scan, or its directory may be unreadable; with an error code
    // such an entry is skipped instead of throwing.
    std::error_code error;
    fs::path cwd = fs::read_symlink("/proc/" + entry + "/cwd", error);
    // The link in /proc holds the resolved path, so `dir` matches only if it contains no symbolic
    // links itself.
    if (!error && cwd == dir) {
      pids.push_back(std::atoi(entry.c_str()));
    }
  }
  return pids;
}

// lighttpd can start the responder itself (bin-path): the responder gets the
// listening socket as its standard input, answers as it does on its own
// socket, and goes when lighttpd stops it.
TEST(FcgiSpawned, LighttpdStartsItWithItsSocketAndStopsIt) {
  REQUIRE_TOOLS(std::string("lighttpd"), std::string("curl"));
  ScratchDir dir;
  const std::string responder = dir / "responder";
  fs::create_directories(responder + "/spool");
  fs::create_directories(dir / "htdocs");
  // The test build's spool is relative to where it runs.
  const std::string script = dir / "run-responder";
  // exec puts the responder in the shell's place. Otherwise the shell would remain as a further
  // process in this directory, upsetting the count below, and a signal from lighttpd would reach
  // it and not the master.
  WriteFile(script, "#!/bin/sh\ncd '" + responder + "' && exec '" FORMSPOOL_FCGI_TEST_BUILD
                    "' --workers 2 --handoff watch\n");
  chmod(script.c_str(), 0755);
  int port = FreePort();
  const std::string conf = dir / "lighttpd.conf";
  // One process is asked for so that the count of a single master and its workers holds.
  // check-local is off because htdocs has no file for this URL, and lighttpd would otherwise
  // answer that it is not found.
  WriteFile(conf, LighttpdBase(dir / "htdocs", port, dir / "error.log") +
                      "server.modules += (\"mod_fastcgi\")\n"
                      "fastcgi.server = (\"/cgi-bin/formspool\" => ((\n"
                      "    \"socket\" => \"" + dir / "spawned.sock" + "\",\n"
                      "    \"bin-path\" => \"" + script + "\",\n"
                      "    \"max-procs\" => 1,\n"
                      "    \"check-local\" => \"disable\",\n"
                      ")))\n");
  pid_t server = fork();
  if (server == 0) {
    // A process group of its own lets the guard below kill lighttpd together with the children
    // that stay in its group.
    setpgid(0, 0);
    if (chdir(dir.path.c_str()) == -1 || !freopen((dir / "server.out").c_str(), "a", stderr)) {
      _exit(126);
    }
    execlp("lighttpd", "lighttpd", "-D", "-f", conf.c_str(), static_cast<char *>(nullptr));
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // program.
    _exit(127);
  }
  // Cleans up when an ASSERT leaves the test early. The check matters: with pid at -1, -pid would
  // be 1 and the signal would go to the init process.
  struct Stop {
    pid_t pid;
    ~Stop() {
      if (pid > 0) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } stop_at_the_end{server};
  ASSERT_TRUE(WaitFor([&] { return Accepts(port); }, kDeadline)) << ReadFile(dir / "error.log");
  Response response = Curl("http://127.0.0.1:" + std::to_string(port) + "/cgi-bin/formspool",
                           {"--data-binary", "n=spawned", "-e", "http://forms.test/"}, dir);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, SuccessBody("http://forms.test/")) << ReadFile(dir / "error.log");
  std::vector<std::string> names = ListDir(responder + "/spool");
  ASSERT_EQ(names.size(), 1u);
  std::string record = ReadFile(responder + "/spool/" + names[0]);
  EXPECT_EQ(record.substr(record.rfind("Time=") + sizeof "Time=HH:MM:SS"), "n=spawned\n");
  // The master and its two workers.
  EXPECT_EQ(RunningIn(responder).size(), 3u);

  // Sent to lighttpd alone, not to its group, so the responder's end is lighttpd's doing.
  kill(server, SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return waitpid(server, nullptr, WNOHANG) == server; }, kDeadline));
  // A reaped pid may be given to another process, so the guard must no longer signal it.
  stop_at_the_end.pid = -1;
  EXPECT_TRUE(WaitFor([&] { return RunningIn(responder).empty(); }, kDeadline))
      << RunningIn(responder).size() << " still running";
}

// Each value selects a snippet in conf/ and becomes part of the test's name, where GoogleTest
// allows only letters, digits and underscores. A new kind also needs its own branch in
// StartServer(), whose last branch starts nginx for anything it does not recognise.
INSTANTIATE_TEST_SUITE_P(Servers, FcgiServer, ::testing::Values("nginx", "lighttpd", "apache"),
                         [](const auto &param_info) { return param_info.param; });

}  // namespace

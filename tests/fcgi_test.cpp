// formspool-fcgi, the FastCGI responder, run as its service runs it: listening
// on a Unix socket in a directory of the test's own (with spool/ and a stub
// post-processor), spoken to in FastCGI records by the test itself. The same
// requests go to the CGI build, and the page, the record and what the
// post-processor was given must be the same bytes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fcgi_client.h"
#include "store_rows.h"
#include "pages.h"
#include "support.h"

namespace {

constexpr double kDeadline = 60.0;
const std::string kForm = "application/x-www-form-urlencoded";
const std::string kReferer = "http://example.test/form.html";
// What the server passes besides the request's own variables, to both builds.
const std::vector<std::string> kServerEnv = {"PATH=/usr/bin:/bin", "TZ=UTC0",
                                             "GATEWAY_INTERFACE=CGI/1.1",
                                             "SERVER_PROTOCOL=HTTP/1.1"};

std::vector<std::string> Env(std::vector<std::string> request) {
  request.insert(request.begin(), kServerEnv.begin(), kServerEnv.end());
  return request;
}

// The record with its clock lines, which two runs a moment apart need not
// share, replaced by their shape.
std::string WithoutClock(const std::string &record) {
  static const std::regex clock("\nDate=[0-9]{2}/[0-9]{2}/[0-9]{2}\nTime=[0-9]{2}:[0-9]{2}:[0-9]{2}\n");
  return std::regex_replace(record, clock, "\nDate=MM/DD/YY\nTime=HH:MM:SS\n");
}

// Processes whose parent is `parent`.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) {
    return children;
  }
  while (struct dirent *entry = readdir(proc)) {
    char *end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) {
      continue;
    }
    std::string stat = ReadFile("/proc/" + std::string(entry->d_name) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) {
      continue;
    }
    // After the name: state, then the parent's pid.
    long ppid = std::strtol(stat.c_str() + paren + 4, nullptr, 10);
    if (ppid == parent) {
      children.push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(proc);
  return children;
}

std::string Replace(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Processes running a program named `comm` (the post-processor stub) whose
// working directory is `dir`.
int CountRunning(const std::string &comm, const std::string &dir) {
  int count = 0;
  DIR *proc = opendir("/proc");
  while (proc != nullptr) {
    struct dirent *entry = readdir(proc);
    if (entry == nullptr) {
      break;
    }
    std::string base = "/proc/" + std::string(entry->d_name);
    if (ReadFile(base + "/comm") != comm + "\n") {
      continue;
    }
    char cwd[4096];
    ssize_t n = readlink((base + "/cwd").c_str(), cwd, sizeof cwd - 1);
    if (n > 0 && std::string(cwd, static_cast<size_t>(n)) == dir) {
      ++count;
    }
  }
  if (proc != nullptr) {
    closedir(proc);
  }
  return count;
}

long StatusNumber(pid_t pid, const std::string &key) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find(key + ":");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + key.size() + 1, nullptr, 10);
}

// What a process has open: each descriptor and what it names.
std::vector<std::string> OpenDescriptors(pid_t pid) {
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::vector<std::string> open;
  for (const std::string &fd : ListDir(fds)) {
    char target[4096] = {};
    ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
    open.push_back(fd + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
  }
  return open;
}

// What a worker has open once it has let go of its last connection: libfcgi
// shuts a connection down, then waits for the client's close before its own.
std::vector<std::string> IdleDescriptors(pid_t worker) {
  std::vector<std::string> open;
  WaitFor([&] {
    open = OpenDescriptors(worker);
    return std::count_if(open.begin(), open.end(), [](const std::string &fd) {
             return fd.find("socket:") != std::string::npos;
           }) == 1;
  }, kDeadline);
  return open;
}

// The processes among `pids` that hold a file of `dir` open.
std::vector<pid_t> HoldingFileIn(const std::vector<pid_t> &pids, const std::string &dir) {
  std::vector<pid_t> holding;
  for (pid_t pid : pids) {
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string &fd : ListDir(fds)) {
      char target[4096];
      ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(dir + "/", 0) == 0) {
        holding.push_back(pid);
        break;
      }
    }
  }
  return holding;
}

// One formspool-fcgi process, killed at the end of the test if still running.
class Responder {
 public:
  Responder(const std::string &cwd, std::vector<std::string> args) : cwd_(cwd), args_(std::move(args)) {}
  ~Responder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      // Workers stop when their master dies; give them the time to.
    }
  }
  Responder(const Responder &) = delete;
  Responder &operator=(const Responder &) = delete;

  std::string Socket() const { return cwd_ + "/fcgi.sock"; }

  // Starts it with --listen on Socket() (unless `stdin_fd` is given: then
  // that is its standard input) and waits until it answers connections.
  void Start(int stdin_fd = -1) {
    std::vector<std::string> argv = {FORMSPOOL_FCGI_TEST_BUILD};
    if (stdin_fd == -1) {
      argv.push_back("--listen");
      argv.push_back(Socket());
    }
    argv.insert(argv.end(), args_.begin(), args_.end());
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(cwd_.c_str()) == -1 || !freopen(".fcgi.err", "a", stderr) ||
          !freopen("/dev/null", "w", stdout)) {
        _exit(126);
      }
      if (stdin_fd != -1) {
        dup2(stdin_fd, 0);
      } else if (!freopen("/dev/null", "r", stdin)) {
        _exit(126);
      }
      std::vector<char *> a = CStrings(argv);
      const char *env[] = {"PATH=/usr/bin:/bin", "TZ=UTC0", nullptr};
      execve(a[0], a.data(), const_cast<char **>(env));
      _exit(127);
    }
  }
  // Waits until every worker runs and the socket takes connections.
  bool Ready(size_t workers) {
    return WaitFor([&] {
      if (Workers().size() != workers) {
        return false;
      }
      int fd = FcgiConnect(Socket());
      if (fd != -1) {
        close(fd);
      }
      return fd != -1 || stdin_mode_;
    }, kDeadline);
  }
  void StdinMode() { stdin_mode_ = true; }
  std::vector<pid_t> Workers() const { return pid_ > 0 ? ChildrenOf(pid_) : std::vector<pid_t>{}; }
  pid_t Pid() const { return pid_; }
  // Sends `sig` to the master and waits for its exit; its status, or -1.
  int StopWith(int sig) {
    kill(pid_, sig);
    return Exited();
  }
  int Exited() {
    int status = 0;
    if (!WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, kDeadline)) {
      return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Err() const { return ReadFile(cwd_ + "/.fcgi.err"); }

 private:
  std::string cwd_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  bool stdin_mode_ = false;
};

class Fcgi : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const ScratchDir *d : {&dir, &cgi_dir}) {
      mkdir((*d / "spool").c_str(), 0750);
      WriteFile(*d / "postprocessor", kRecordingStub);
      chmod((*d / "postprocessor").c_str(), 0755);
    }
  }
  std::string Spool(const std::string &name) const { return dir / ("spool/" + name); }
  // Everything a request leaves in a directory, so that the next one starts
  // where the first did.
  static void Clear(const ScratchDir &d) {
    for (const std::string &name : ListDir(d / "spool")) {
      unlink((d / ("spool/" + name)).c_str());
    }
    for (const std::string &name : ListDir(d.path)) {
      if (name.rfind("post.", 0) == 0) {
        unlink((d / name).c_str());
      }
    }
  }
  FcgiReply Send(const Responder &responder, const std::vector<std::string> &env,
                 const std::string &body) {
    return FcgiExchange(responder.Socket(), Env(env), body);
  }
  // Posts n=<value> and expects the accepted page.
  void Submit(const Responder &responder, const std::string &value) {
    std::string body = "n=" + value;
    FcgiReply reply = Send(responder, {"REQUEST_METHOD=POST", "REMOTE_ADDR=192.0.2.7",
                                       "HTTP_REFERER=" + kReferer, "CONTENT_TYPE=" + kForm,
                                       "CONTENT_LENGTH=" + std::to_string(body.size())},
                           body);
    EXPECT_TRUE(reply.ended) << value;
    EXPECT_EQ(reply.out, SuccessPage(kReferer)) << value;
  }
  // The CGI's page for the same request, from a spool of its own.
  std::string CgiPage(const std::vector<std::string> &env, const std::string &body) {
    Clear(cgi_dir);
    CgiRun run;
    run.program = FORMSPOOL_TEST_BUILD;
    run.cwd = cgi_dir.path;
    run.env = Env(env);
    run.body = body;
    return RunCgi(run).out;
  }

  ScratchDir dir;      // the responder's
  ScratchDir cgi_dir;  // the CGI's, for the same requests
};

// The post-processor's environment, with the record it names (device and
// inode of the file, which two files never share) checked against the one
// spool file there and then written as its name.
std::string EnvNamingItsRecord(const ScratchDir &d) {
  std::string env = ReadFile(d / "post.env");
  std::vector<std::string> names = ListDir(d / "spool");
  struct stat st;
  if (names.size() != 1 || stat((d / ("spool/" + names[0])).c_str(), &st) != 0) {
    return env;
  }
  std::string named = "FORMSPOOL_RECORD=" + std::to_string(st.st_dev) + ":" +
                      std::to_string(st.st_ino) + ":";
  return Replace(env, named, "FORMSPOOL_RECORD=" + names[0] + ":");
}

struct Case {
  std::string what;
  std::vector<std::string> env;  // the request's own variables
  std::string body;
  bool handed_on;  // a post-processor is started on the record
};

std::string EveryByte() {
  std::string bytes;
  for (int c = 1; c < 256; ++c) {
    bytes.push_back(static_cast<char>(c));
  }
  return bytes;
}

std::vector<Case> Cases() {
  const std::string multipart =
      "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b--\r\n";
  const std::string long_body = "a=" + std::string(5000, 'x');
  const std::string long_referer = "http://example.test/" + std::string(100000, 'r');
  std::vector<std::string> many_headers = {"CONTENT_TYPE=" + kForm, "CONTENT_LENGTH=3",
                                           "HTTP_PROXY=http://attacker.test/",
                                           "HTTP_REFERER=" + kReferer};
  for (int i = 0; i < 200; ++i) {
    many_headers.push_back("HTTP_X_" + std::to_string(i) + "=" + std::to_string(i));
  }
  auto post = [](const std::string &type, const std::string &body) {
    return std::vector<std::string>{"REQUEST_METHOD=POST", "REMOTE_ADDR=192.0.2.7",
                                    "HTTP_REFERER=" + kReferer, "CONTENT_TYPE=" + type,
                                    "CONTENT_LENGTH=" + std::to_string(body.size())};
  };
  return {
      {"a form", post(kForm, "name=Ann+Lee&msg=Hi%21"), "name=Ann+Lee&msg=Hi%21", true},
      {"a form with a charset", post(kForm + ";charset=UTF-8", "a=%C3%A9"), "a=%C3%A9", true},
      {"plain text over lines", post("text/plain", "line one\nline two\n"),
       "line one\nline two\n", true},
      {"multipart", post("multipart/form-data; boundary=b", multipart), multipart, true},
      {"a GET", {"REQUEST_METHOD=GET", "REMOTE_ADDR=192.0.2.7", "QUERY_STRING=a=1"}, "", false},
      {"an empty form", post(kForm, ""), "", true},
      {"a body beyond the limit", post(kForm, long_body), long_body, true},
      {"a body shorter than announced",
       {"REMOTE_ADDR=192.0.2.7", "CONTENT_TYPE=" + kForm, "CONTENT_LENGTH=100",
        "HTTP_REFERER=" + kReferer},
       "a=1&b=2", true},
      {"a form without a length", {"REMOTE_ADDR=192.0.2.7", "CONTENT_TYPE=" + kForm}, "a=1", true},
      {"a negative length",
       {"REMOTE_ADDR=192.0.2.7", "CONTENT_TYPE=" + kForm, "CONTENT_LENGTH=-5"}, "a=1", true},
      {"a length with junk after it",
       {"REMOTE_ADDR=192.0.2.7", "CONTENT_TYPE=" + kForm, "CONTENT_LENGTH=3abc"}, "a=1xyz", true},
      {"a referer to escape",
       {"CONTENT_TYPE=" + kForm, "CONTENT_LENGTH=3",
        "HTTP_REFERER=http://example.test/?a=1&b=\"<x>\""},
       "a=1", true},
      {"no address and no referer", {"CONTENT_TYPE=" + kForm, "CONTENT_LENGTH=3"}, "a=1", true},
      {"a referer that is no web page",
       {"CONTENT_TYPE=" + kForm, "CONTENT_LENGTH=3", "HTTP_REFERER=javascript:alert(1)"}, "a=1",
       true},
      {"a referer of 100,000 bytes", post(kForm, "a=1"), "a=1", true},
      {"every byte value", post("text/plain", EveryByte()), EveryByte(), true},
      {"broken percent signs", post(kForm, "%%%41%4&%zz=%0a%0D&=&&x"), "%%%41%4&%zz=%0a%0D&=&&x",
       true},
      {"many header variables, HTTP_PROXY among them", many_headers, "a=1", true},
  };
}

TEST_F(Fcgi, AnswersAndRecordsEveryRequestInTheCgisBytes) {
  Responder responder(dir.path, {"--workers", "2"});
  responder.Start();
  ASSERT_TRUE(responder.Ready(2)) << responder.Err();
  for (Case c : Cases()) {
    SCOPED_TRACE(c.what);
    if (c.what == "a referer of 100,000 bytes") {
      c.env[2] = "HTTP_REFERER=http://example.test/" + std::string(100000, 'r');
    }
    Clear(dir);
    Clear(cgi_dir);
    CgiRun run;
    run.program = FORMSPOOL_TEST_BUILD;
    run.cwd = cgi_dir.path;
    run.env = Env(c.env);
    run.body = c.body;
    CgiResult cgi = RunCgi(run);
    FcgiReply fcgi = Send(responder, c.env, c.body);
    ASSERT_TRUE(fcgi.ended);
    EXPECT_EQ(fcgi.protocol_status, 0);
    EXPECT_EQ(fcgi.out, cgi.out);
    EXPECT_EQ(ListDir(dir / "spool"), ListDir(cgi_dir / "spool"));
    for (const std::string &name : ListDir(cgi_dir / "spool")) {
      EXPECT_EQ(WithoutClock(ReadFile(Spool(name))),
                WithoutClock(ReadFile(cgi_dir / ("spool/" + name))))
          << name;
    }
    if (!c.handed_on) {
      continue;
    }
    // What the post-processor was given: its arguments, its environment (the
    // same variables, no HTTP_* among them), its descriptors, its session
    // and its signals.
    ASSERT_TRUE(WaitFor([&] { return Exists(dir / "post.args") && Exists(cgi_dir / "post.args"); },
                        kDeadline));
    for (const char *file : {"post.args", "post.fds", "post.session", "post.signals"}) {
      EXPECT_EQ(ReadFile(dir / file), ReadFile(cgi_dir / file)) << file;
    }
    EXPECT_EQ(EnvNamingItsRecord(dir), EnvNamingItsRecord(cgi_dir));
    EXPECT_EQ(ReadFile(dir / "post.env").find("HTTP_"), std::string::npos);
  }
  EXPECT_EQ(responder.StopWith(SIGTERM), 0);
  EXPECT_EQ(responder.Err().find("(pid "), std::string::npos) << responder.Err();
}

TEST_F(Fcgi, AMissingSpoolGivesTheCgisPageAndComplaint) {
  rmdir((dir / "spool").c_str());
  rmdir((cgi_dir / "spool").c_str());
  Responder responder(dir.path, {"--workers", "1"});
  responder.Start();
  ASSERT_TRUE(responder.Ready(1)) << responder.Err();
  std::vector<std::string> env = {"CONTENT_TYPE=" + kForm, "CONTENT_LENGTH=3"};
  CgiRun run;
  run.program = FORMSPOOL_TEST_BUILD;
  run.cwd = cgi_dir.path;
  run.env = Env(env);
  run.body = "a=1";
  CgiResult cgi = RunCgi(run);
  FcgiReply fcgi = Send(responder, env, "a=1");
  EXPECT_EQ(fcgi.out, cgi.out);
  EXPECT_EQ(fcgi.out, OpenFailurePage("spool/CGI0.HFO"));
  // The line an operator reads: in the web server's error log (the request's
  // error stream), as the CGI's standard error is, and in the responder's log.
  EXPECT_EQ(fcgi.err, cgi.err);
  EXPECT_EQ(fcgi.err, "formspool: spool/CGI0.HFO: No such file or directory\n");
  EXPECT_TRUE(WaitFor([&] { return responder.Err().find(fcgi.err) != std::string::npos; },
                      kDeadline))
      << responder.Err();
}

TEST_F(Fcgi, EachRequestStartsFromTheSameState) {
  // One worker, so that every request meets what the one before it left.
  Responder responder(dir.path, {"--workers", "1"});
  responder.Start();
  ASSERT_TRUE(responder.Ready(1)) << responder.Err();
  // A long body fills the body buffer; a short one after it must not pick
  // up its tail, nor the first request's variables.
  std::string long_body = "a=" + std::string(4000, 'x') + "&b=2";
  FcgiReply first = Send(responder,
                         {"CONTENT_TYPE=" + kForm, "REMOTE_ADDR=192.0.2.1",
                          "HTTP_REFERER=" + kReferer,
                          "CONTENT_LENGTH=" + std::to_string(long_body.size())},
                         long_body);
  ASSERT_EQ(first.out, SuccessPage(kReferer));
  FcgiReply second = Send(responder, {"CONTENT_TYPE=" + kForm, "CONTENT_LENGTH=3"}, "c=3");
  EXPECT_EQ(second.out, CgiPage({"CONTENT_TYPE=" + kForm, "CONTENT_LENGTH=3"}, "c=3"));
  std::vector<std::string> names = ListDir(dir / "spool");
  ASSERT_EQ(names, (std::vector<std::string>{"CGI0.HFO", "CGI1.HFO"}));
  std::string record = WithoutClock(ReadFile(Spool("CGI1.HFO")));
  EXPECT_EQ(record, "URL=\nDate=MM/DD/YY\nTime=HH:MM:SS\nc=3\n");
  // The page of the second has no referer: the first one's is gone.
  EXPECT_EQ(second.out.find(kReferer), std::string::npos);
  // A time zone sent as a parameter changes nothing: the responder's own
  // (UTC here) is the one the record's clock lines are in.
  time_t before = time(nullptr);
  FcgiReply zoned = FcgiExchange(responder.Socket(),
                                 {"TZ=UTC-12", "CONTENT_TYPE=" + kForm, "CONTENT_LENGTH=3"}, "d=4");
  time_t after = time(nullptr);
  ASSERT_TRUE(zoned.ended);
  std::string third = ReadFile(Spool("CGI2.HFO"));
  EXPECT_TRUE(third == HeaderLines("", before) + "d=4\n" || third == HeaderLines("", after) + "d=4\n")
      << third;
}

TEST_F(Fcgi, WorkersThatDieAreReplacedAndLogged) {
  Responder responder(dir.path, {"--workers", "3"});
  responder.Start();
  ASSERT_TRUE(responder.Ready(3)) << responder.Err();
  std::vector<pid_t> before = responder.Workers();
  kill(before[0], SIGKILL);
  // SIGQUIT rather than SIGSEGV, which AddressSanitizer takes for its own.
  kill(before[1], SIGQUIT);
  ASSERT_TRUE(WaitFor([&] {
    std::vector<pid_t> now = responder.Workers();
    return now.size() == 3 && std::count(now.begin(), now.end(), before[0]) == 0 &&
           std::count(now.begin(), now.end(), before[1]) == 0;
  }, kDeadline)) << responder.Err();
  std::string err = responder.Err();
  EXPECT_NE(err.find("(pid " + std::to_string(before[0]) + ") was killed by signal 9"),
            std::string::npos) << err;
  EXPECT_NE(err.find("(pid " + std::to_string(before[1]) + ") was killed by signal 3"),
            std::string::npos) << err;
  Submit(responder, "after");
  EXPECT_EQ(responder.StopWith(SIGTERM), 0);
}

// How often a process has been switched out, each time it slept or was
// put aside: an idle worker that nothing wakes keeps its count.
long Switches(pid_t pid) {
  return StatusNumber(pid, "voluntary_ctxt_switches") +
         StatusNumber(pid, "nonvoluntary_ctxt_switches");
}

// A connection wakes one idle worker, not all of them: the others would only
// find nothing left to accept, at a cost above the request's own.
TEST_F(Fcgi, AConnectionWakesOneIdleWorker) {
  constexpr size_t kWorkers = 8;
  constexpr int kRequests = 20;
  Responder responder(dir.path, {"--workers", std::to_string(kWorkers), "--handoff", "watch"});
  responder.Start();
  ASSERT_TRUE(responder.Ready(kWorkers)) << responder.Err();
  std::vector<pid_t> workers = responder.Workers();
  int woken = 0;
  for (int i = 0; i < kRequests; ++i) {
    for (pid_t worker : workers) {
      IdleDescriptors(worker);  // each has let go of its last connection
    }
    std::vector<long> before;
    for (pid_t worker : workers) {
      before.push_back(Switches(worker));
    }
    Submit(responder, "one-" + std::to_string(i));
    for (pid_t worker : workers) {
      IdleDescriptors(worker);
    }
    for (size_t w = 0; w < workers.size(); ++w) {
      woken += Switches(workers[w]) != before[w];
    }
  }
  // Each request wakes the worker that serves it; once in a while another
  // may wake for it too, never all of them.
  EXPECT_GE(woken, kRequests);
  EXPECT_LE(woken, 2 * kRequests) << "of " << kWorkers << " workers, " << kRequests
                                  << " requests woke " << woken;
  EXPECT_EQ(ListDir(dir / "spool").size(), static_cast<size_t>(kRequests));
  EXPECT_EQ(responder.StopWith(SIGTERM), 0);
}

TEST_F(Fcgi, AWorkerKilledMidRequestCostsOnlyThatRequest) {
  Responder responder(dir.path, {"--workers", "2"});
  responder.Start();
  ASSERT_TRUE(responder.Ready(2)) << responder.Err();
  // A request whose body has not come yet: its worker has its spool file open.
  int slow = FcgiConnect(responder.Socket());
  ASSERT_NE(slow, -1);
  std::string head = FcgiBeginRequest(1) +
                     FcgiStream(kFcgiParams, 1,
                                FcgiPairs(Env({"CONTENT_TYPE=" + kForm, "CONTENT_LENGTH=10",
                                               "REMOTE_ADDR=192.0.2.9"}))) +
                     FcgiRecord(kFcgiStdin, 1, "a=1");
  ASSERT_TRUE(SendAll(slow, head));
  std::vector<pid_t> victim;
  ASSERT_TRUE(WaitFor([&] {
    victim = HoldingFileIn(responder.Workers(), dir / "spool");
    return victim.size() == 1;
  }, kDeadline));
  kill(victim[0], SIGKILL);
  FcgiReply cut = FcgiRead(slow);
  close(slow);
  EXPECT_FALSE(cut.ended);
  EXPECT_TRUE(cut.closed);
  EXPECT_EQ(cut.out, "");
  // The others go on, and the killed one is replaced.
  Submit(responder, "meanwhile");
  ASSERT_TRUE(WaitFor([&] { return responder.Workers().size() == 2; }, kDeadline));
  EXPECT_NE(responder.Err().find("was killed by signal 9"), std::string::npos);
  // Its record holds nothing the delivery stage could take for a submission:
  // the file is empty or has no more than its header lines.
  std::string record = ReadFile(Spool("CGI0.HFO"));
  EXPECT_TRUE(record.empty() || record.find("a=1") == std::string::npos) << record;
  EXPECT_EQ(WithoutClock(ReadFile(Spool("CGI1.HFO"))),
            "URL=192.0.2.7\nDate=MM/DD/YY\nTime=HH:MM:SS\nn=meanwhile\n");
  EXPECT_EQ(responder.StopWith(SIGTERM), 0);
}

TEST_F(Fcgi, SigtermLetsTheRequestsInHandFinish) {
  Responder responder(dir.path, {"--workers", "2"});
  responder.Start();
  ASSERT_TRUE(responder.Ready(2)) << responder.Err();
  int slow = FcgiConnect(responder.Socket());
  ASSERT_NE(slow, -1);
  ASSERT_TRUE(SendAll(slow, FcgiBeginRequest(1) +
                                FcgiStream(kFcgiParams, 1,
                                           FcgiPairs(Env({"CONTENT_TYPE=" + kForm,
                                                          "CONTENT_LENGTH=7",
                                                          "HTTP_REFERER=" + kReferer}))) +
                                FcgiRecord(kFcgiStdin, 1, "a=1")));
  ASSERT_TRUE(WaitFor([&] { return HoldingFileIn(responder.Workers(), dir / "spool").size() == 1; },
                      kDeadline));
  kill(responder.Pid(), SIGTERM);
  // The idle worker goes; the busy one waits for its body.
  ASSERT_TRUE(WaitFor([&] { return responder.Workers().size() == 1; }, kDeadline))
      << responder.Err();
  ASSERT_TRUE(SendAll(slow, FcgiRecord(kFcgiStdin, 1, "&b=2") + FcgiRecord(kFcgiStdin, 1, "")));
  FcgiReply reply = FcgiRead(slow);
  close(slow);
  EXPECT_TRUE(reply.ended);
  EXPECT_EQ(reply.out, SuccessPage(kReferer));
  EXPECT_EQ(WithoutClock(ReadFile(Spool("CGI0.HFO"))),
            "URL=\nDate=MM/DD/YY\nTime=HH:MM:SS\na=1\nb=2\n");
  EXPECT_EQ(responder.Exited(), 0);
  EXPECT_FALSE(Exists(responder.Socket()));
  EXPECT_NE(responder.Err().find("stopped"), std::string::npos);
}

// Where a process's standard error goes now.
std::string StandardErrorOf(pid_t pid) {
  char target[4096] = {};
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/fd/2").c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

TEST_F(Fcgi, SighupOpensTheLogAnewInTheMasterAndEveryWorker) {
  Responder responder(dir.path, {"--workers", "2", "--log", dir / "fcgi.log"});
  responder.Start();
  ASSERT_TRUE(responder.Ready(2)) << responder.Err();
  ASSERT_NE(ReadFile(dir / "fcgi.log").find("serving"), std::string::npos);
  ASSERT_EQ(rename((dir / "fcgi.log").c_str(), (dir / "fcgi.log.1").c_str()), 0);
  kill(responder.Pid(), SIGHUP);
  std::vector<pid_t> all = responder.Workers();
  all.push_back(responder.Pid());
  ASSERT_TRUE(WaitFor([&] {
    for (pid_t pid : all) {
      if (StandardErrorOf(pid) != dir / "fcgi.log") {
        return false;
      }
    }
    return true;
  }, kDeadline));
  // A worker's line (the request's complaint) and the master's (a worker
  // killed) both reach the new file, with the time first.
  rmdir((dir / "spool").c_str());
  FcgiReply reply = Send(responder, {"CONTENT_TYPE=" + kForm, "CONTENT_LENGTH=3"}, "a=1");
  ASSERT_EQ(reply.out, OpenFailurePage("spool/CGI0.HFO"));
  kill(responder.Workers()[0], SIGKILL);
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(dir / "fcgi.log").find("was killed by signal 9") != std::string::npos;
  }, kDeadline));
  std::string log = ReadFile(dir / "fcgi.log");
  EXPECT_TRUE(std::regex_search(
      log, std::regex("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z formspool: spool/CGI0.HFO: No such "
                      "file or directory\n")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z "
                                                "formspool-fcgi\\[[0-9]+\\]: worker")))
      << log;
  std::string old_log = ReadFile(dir / "fcgi.log.1");
  EXPECT_EQ(old_log.find("killed"), std::string::npos);
  EXPECT_EQ(old_log.find("No such file"), std::string::npos);
  EXPECT_EQ(responder.StopWith(SIGTERM), 0);
}

TEST_F(Fcgi, ItsSocketIsForTheServersGroupAndNeverTakesAFilesPlace) {
  {
    Responder responder(dir.path, {"--workers", "1"});
    responder.Start();
    ASSERT_TRUE(responder.Ready(1)) << responder.Err();
    struct stat st;
    ASSERT_EQ(lstat(responder.Socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    // Another responder on the same path is refused while this one listens.
    Responder second(dir.path, {"--workers", "1"});
    second.Start();
    EXPECT_EQ(second.Exited(), 69);
    EXPECT_NE(second.Err().find("another process listens on it"), std::string::npos);
    // A master killed outright leaves its socket behind.
    kill(responder.Pid(), SIGKILL);
    responder.Exited();
  }
  ASSERT_TRUE(Exists(dir / "fcgi.sock"));
  ASSERT_TRUE(WaitFor([&] { return CountRunning("formspool-fcgi-", dir.path) == 0; }, kDeadline));
  // The next one takes that stale socket over.
  Responder again(dir.path, {"--workers", "1"});
  again.Start();
  ASSERT_TRUE(again.Ready(1)) << again.Err();
  Submit(again, "again");
  EXPECT_EQ(again.StopWith(SIGTERM), 0);
  // A file in the socket's place is left alone.
  WriteFile(dir / "fcgi.sock", "not a socket");
  Responder refused(dir.path, {"--workers", "1"});
  refused.Start();
  EXPECT_EQ(refused.Exited(), 69);
  EXPECT_EQ(ReadFile(dir / "fcgi.sock"), "not a socket");
}

TEST_F(Fcgi, ListensOnTheSocketPassedAsStandardInput) {
  std::string path = dir / "passed.sock";
  int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(listening, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listening, 16), 0);
  Responder responder(dir.path, {"--workers", "2"});
  responder.StdinMode();
  responder.Start(listening);
  close(listening);
  ASSERT_TRUE(responder.Ready(2)) << responder.Err();
  FcgiReply reply = FcgiExchange(path, Env({"CONTENT_TYPE=" + kForm, "CONTENT_LENGTH=3",
                                            "HTTP_REFERER=" + kReferer}),
                                 "a=1");
  EXPECT_EQ(reply.out, SuccessPage(kReferer));
  EXPECT_EQ(responder.StopWith(SIGTERM), 0);
  // Standard input that is no listening socket is refused with a reason.
  int null = open("/dev/null", O_RDONLY);
  Responder wrong(dir.path, {});
  wrong.Start(null);
  close(null);
  EXPECT_EQ(wrong.Exited(), 69);
  EXPECT_NE(wrong.Err().find("standard input is not a listening socket"), std::string::npos);
}

TEST_F(Fcgi, TheHandOffSettingStartsThePostProcessorOrNot) {
  // A held stub stays running: any started one is still there to be seen
  // once its request has been answered.
  WriteFile(dir / "hold", "");
  struct Mode {
    const char *setting;
    int started;
  } modes[] = {{"spawn", 3}, {"watch", 0}};
  for (const Mode &mode : modes) {
    SCOPED_TRACE(mode.setting);
    Responder responder(dir.path, {"--workers", "2", "--handoff", mode.setting});
    responder.Start();
    ASSERT_TRUE(responder.Ready(2)) << responder.Err();
    for (int i = 0; i < 3; ++i) {
      Submit(responder, std::string(mode.setting) + std::to_string(i));
    }
    // posix_spawn returns once the program runs, before the answer is sent.
    if (mode.started > 0) {
      EXPECT_TRUE(WaitFor([&] { return CountRunning("postprocessor", dir.path) == mode.started; },
                          kDeadline));
    } else {
      EXPECT_EQ(CountRunning("postprocessor", dir.path), 0);
    }
    EXPECT_EQ(responder.StopWith(SIGTERM), 0);
    WriteFile(dir / "release", "");
    ASSERT_TRUE(WaitFor([&] { return CountRunning("postprocessor", dir.path) == 0; }, kDeadline));
    unlink((dir / "release").c_str());
  }
}

// Starts formspool-post watch in `dir` and waits until it watches; its
// standard error goes to .watch.err there. The pid, or -1.
pid_t StartDaemon(const std::string &dir) {
  unlink((dir + "/.watch.err").c_str());
  pid_t daemon = fork();
  if (daemon == 0) {
    if (chdir(dir.c_str()) == -1 || !freopen(".watch.err", "w", stderr)) {
      _exit(126);
    }
    execl(FORMSPOOL_POST_TEST_BUILD, FORMSPOOL_POST_TEST_BUILD, "watch",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  bool watching = WaitFor([&] {
    return ReadFile(dir + "/.watch.err").find("watching") != std::string::npos;
  }, kDeadline);
  return watching ? daemon : -1;
}

TEST_F(Fcgi, WithTheDaemonEveryRecordIsStoredOnceAndNothingIsStarted) {
  WriteFile(dir / "hold", "");
  WriteFile(dir / "formspool.conf", "[watch]\nsweep_seconds = 3600\n");
  Responder responder(dir.path, {"--workers", "4", "--handoff", "watch"});
  responder.Start();
  ASSERT_TRUE(responder.Ready(4)) << responder.Err();
  pid_t daemon = StartDaemon(dir.path);
  ASSERT_GT(daemon, 0);
  constexpr int kRequests = 400;
  std::vector<std::string> values;
  for (int i = 0; i < kRequests; ++i) {
    values.push_back("w" + std::to_string(i));
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (size_t at = next++; at < values.size(); at = next++) {
        Submit(responder, values[at]);
      }
    });
  }
  for (std::thread &client : clients) {
    client.join();
  }
  std::string db = dir / "spool/formspool.db";
  EXPECT_TRUE(WaitFor([&] { return StoredCount(db) >= kRequests; }, kDeadline))
      << ReadFile(dir / ".watch.err");
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
  ExpectEachStoredOnce(db, "n", values);
  EXPECT_EQ(CountRunning("postprocessor", dir.path), 0);
  EXPECT_EQ(responder.StopWith(SIGTERM), 0);
}

// The daemon marks what the responder hands it as a run started for the
// record would: a body cut at the limit, and a body sent without a length
// (whose visitor was shown the I/O-error page). Delivered without the
// hand-off, the cut one would be "ok" and the other in bad/.
TEST_F(Fcgi, WithTheDaemonCutAndFailedSubmissionsAreMarkedFromTheHandOff) {
  WriteFile(dir / "formspool.conf", "[watch]\nsweep_seconds = 3600\n");
  Responder responder(dir.path, {"--workers", "2", "--handoff", "watch"});
  responder.Start();
  ASSERT_TRUE(responder.Ready(2)) << responder.Err();
  pid_t daemon = StartDaemon(dir.path);
  ASSERT_GT(daemon, 0);
  const std::string cut = "n=cut&m=" + std::string(FORMSPOOL_BODY_LIMIT, 'x');
  struct Marked {
    std::string value, body;
    bool with_length;
    std::string page, status;
  } cases[] = {
      {"whole", "n=whole", true, SuccessPage(kReferer), "ok"},
      {"cut", cut, true, SuccessPage(kReferer), "truncated"},
      {"unmeasured", "n=unmeasured", false, IOErrorPage(kReferer), "failed"},
  };
  for (const Marked &c : cases) {
    std::vector<std::string> env = {"REQUEST_METHOD=POST", "REMOTE_ADDR=192.0.2.7",
                                    "HTTP_REFERER=" + kReferer, "CONTENT_TYPE=" + kForm};
    if (c.with_length) {
      env.push_back("CONTENT_LENGTH=" + std::to_string(c.body.size()));
    }
    EXPECT_EQ(Send(responder, env, c.body).out, c.page) << c.value;
  }
  std::string db = dir / "spool/formspool.db";
  EXPECT_TRUE(WaitFor([&] { return StoredCount(db) >= 3; }, kDeadline))
      << ReadFile(dir / ".watch.err");
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
  Rows rows = QueryStore(db, "SELECT status FROM submissions ORDER BY id");
  ASSERT_EQ(rows.size(), 3u) << ReadFile(dir / ".watch.err");
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][0], cases[i].status) << cases[i].value;
  }
  EXPECT_EQ(responder.StopWith(SIGTERM), 0);
  EXPECT_EQ(responder.Err().find("delivery daemon"), std::string::npos) << responder.Err();
}

// A worker's connection to a daemon that has been restarted since is dead:
// the next hand-off goes to the daemon that runs now.
TEST_F(Fcgi, AfterTheDaemonRestartsTheNextHandOffReachesIt) {
  WriteFile(dir / "formspool.conf", "[watch]\nsweep_seconds = 3600\n");
  Responder responder(dir.path, {"--workers", "1", "--handoff", "watch"});
  responder.Start();
  ASSERT_TRUE(responder.Ready(1)) << responder.Err();
  std::string db = dir / "spool/formspool.db";
  auto post_cut = [&](int run) {
    const std::string cut = "n=cut" + std::to_string(run) + "&m=" +
                            std::string(FORMSPOOL_BODY_LIMIT, 'x');
    FcgiReply reply = Send(responder, {"REQUEST_METHOD=POST", "REMOTE_ADDR=192.0.2.7",
                                       "HTTP_REFERER=" + kReferer, "CONTENT_TYPE=" + kForm,
                                       "CONTENT_LENGTH=" + std::to_string(cut.size())},
                           cut);
    EXPECT_EQ(reply.out, SuccessPage(kReferer));
  };
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("daemon run " + std::to_string(run));
    pid_t daemon = StartDaemon(dir.path);
    ASSERT_GT(daemon, 0);
    post_cut(run);
    EXPECT_TRUE(WaitFor([&] { return StoredCount(db) == run; }, kDeadline))
        << ReadFile(dir / ".watch.err");
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
  }
  Rows rows = QueryStore(db, "SELECT status FROM submissions ORDER BY id");
  EXPECT_EQ(rows, (Rows{{"truncated"}, {"truncated"}})) << responder.Err();
  EXPECT_EQ(responder.StopWith(SIGTERM), 0);
}

TEST_F(Fcgi, FaultsOfTheClientCostOnlyTheirOwnRequest) {
  // One worker: whatever a fault did to it, the next request meets.
  Responder responder(dir.path, {"--workers", "1"});
  responder.Start();
  ASSERT_TRUE(responder.Ready(1)) << responder.Err();
  pid_t worker = responder.Workers()[0];
  std::string params = FcgiStream(kFcgiParams, 1,
                                  FcgiPairs(Env({"CONTENT_TYPE=" + kForm, "CONTENT_LENGTH=100"})));
  std::string huge_value(1 << 20, 'v');
  std::vector<std::string> many;
  for (int i = 0; i < 6000; ++i) {
    many.push_back("HTTP_X" + std::to_string(i) + "=1");
  }
  many.push_back("CONTENT_TYPE=" + kForm);
  many.push_back("CONTENT_LENGTH=3");
  struct Fault {
    std::string what;
    std::string bytes;
    bool answered;  // the request gets a page (else the connection just ends)
  } faults[] = {
      {"the client leaves mid-body", FcgiBeginRequest(1) + params + FcgiRecord(kFcgiStdin, 1, "a=1"),
       false},
      {"the client leaves mid-parameters",
       FcgiBeginRequest(1) + FcgiRecord(kFcgiParams, 1, FcgiPairs({"CONTENT_TY"})), false},
      {"the client leaves after the header of a record", FcgiBeginRequest(1) + std::string("\x01\x04\x00\x01", 4),
       false},
      {"a parameter of 1 MiB",
       FcgiRequest(1, Env({"CONTENT_TYPE=" + kForm, "CONTENT_LENGTH=3", "HTTP_REFERER=http://x/" + huge_value}),
                   "a=1"),
       true},
      {"6,000 parameters", FcgiRequest(1, Env(many), "a=1"), true},
      {"no begin-request record", FcgiStream(kFcgiParams, 1, "") + FcgiStream(kFcgiStdin, 1, ""),
       false},
      {"another protocol version", std::string("\x02\x01\x00\x01\x00\x08\x00\x00", 8) +
                                       std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8),
       false},
      {"garbage", std::string(200, '\xff'), false},
      {"lengths that overflow", FcgiBeginRequest(1) +
                                    FcgiRecord(kFcgiParams, 1, std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8)) +
                                    FcgiRecord(kFcgiParams, 1, ""),
       false},
      {"the authorizer role", FcgiBeginRequest(1, kFcgiAuthorizer) + params, false},
      {"an abort after the parameters",
       FcgiBeginRequest(1) + params + FcgiRecord(kFcgiAbortRequest, 1, ""), false},
      {"records of another request between", FcgiBeginRequest(1) +
                                                 FcgiRecord(kFcgiStdin, 7, "zz") + params +
                                                 FcgiStream(kFcgiStdin, 1, "a=1"),
       true},
      {"a management record first", FcgiRecord(kFcgiGetValues, 0, FcgiPairs({"FCGI_MAX_CONNS="})) +
                                        FcgiRequest(1, Env({"CONTENT_TYPE=" + kForm, "CONTENT_LENGTH=3"}), "a=1"),
       true},
  };
  for (const Fault &fault : faults) {
    SCOPED_TRACE(fault.what);
    int fd = FcgiConnect(responder.Socket());
    ASSERT_NE(fd, -1);
    SendAll(fd, fault.bytes);
    shutdown(fd, SHUT_WR);
    FcgiReply reply = FcgiRead(fd);
    close(fd);
    if (fault.answered) {
      EXPECT_TRUE(reply.ended);
      EXPECT_EQ(reply.out.rfind(kHeader, 0), 0u) << reply.out.substr(0, 200);
    }
    Submit(responder, "after");
    EXPECT_EQ(responder.Workers(), std::vector<pid_t>{worker}) << responder.Err();
  }
  EXPECT_EQ(responder.Err().find("(pid "), std::string::npos) << responder.Err();
  EXPECT_EQ(responder.StopWith(SIGTERM), 0);
}

// A directory in memory when the system has one: a hundred thousand records
// synced to a disk would make the test a benchmark of the disk.
struct MemoryDir {
  MemoryDir() {
    struct statfs fs;
    char pattern[] = "/dev/shm/formspool-test-XXXXXX";
    if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && mkdtemp(pattern) != nullptr) {
      path = pattern;
      mkdir((path + "/spool").c_str(), 0750);
    } else {
      path = fallback.path;
    }
  }
  ~MemoryDir() {
    if (path != fallback.path) {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  }
  ScratchDir fallback;
  std::string path;
};

// libfcgi 2.4.2 adds a pair's two lengths in an int and, when they overflow,
// aborts the worker on its own assertion about the allocation. Whatever the
// library does, it costs that connection and at most its worker: the master
// replaces a worker that died, says so, and the next request is answered.
TEST_F(Fcgi, ALengthThatOverflowsCostsAtMostItsWorker) {
  Responder responder(dir.path, {"--workers", "1"});
  responder.Start();
  ASSERT_TRUE(responder.Ready(1)) << responder.Err();
  pid_t worker = responder.Workers()[0];
  std::string lengths = std::string("\x0c\x21", 2) + "CONTENT_TYPE" + kForm +
                        std::string("\x8e\x8e\x8e\x8e\xf4\xf4\xf4\xf4", 8) + "x";
  int fd = FcgiConnect(responder.Socket());
  ASSERT_NE(fd, -1);
  SendAll(fd, FcgiBeginRequest(1) + FcgiRecord(kFcgiParams, 1, lengths) +
                  FcgiRecord(kFcgiParams, 1, ""));
  shutdown(fd, SHUT_WR);
  FcgiReply reply = FcgiRead(fd);
  close(fd);
  EXPECT_FALSE(reply.ended);
  ASSERT_TRUE(WaitFor([&] { return responder.Workers().size() == 1; }, kDeadline));
  if (responder.Workers()[0] != worker) {
    EXPECT_NE(responder.Err().find("(pid " + std::to_string(worker) + ")"), std::string::npos)
        << responder.Err();
  }
  Submit(responder, "after");
  EXPECT_EQ(responder.StopWith(SIGTERM), 0);
}

TEST_F(Fcgi, AHundredThousandRequestsLeaveMemoryAndDescriptorsFlat) {
  constexpr int kRequests = 100000;
  constexpr int kWarmUp = 1000;
  constexpr int kClearEvery = 500;
  // Less than a byte per request: a leak of any size per request shows.
  constexpr long kMostGrowthKiB = 96;
  MemoryDir here;
  mkdir((here.path + "/spool").c_str(), 0750);
  Responder responder(here.path, {"--workers", "1", "--handoff", "watch"});
  responder.Start();
  ASSERT_TRUE(responder.Ready(1)) << responder.Err();
  pid_t worker = responder.Workers()[0];
  std::string body = "n=1&m=hello+world";
  std::string request =
      FcgiRequest(1, Env({"CONTENT_TYPE=" + kForm, "REMOTE_ADDR=192.0.2.7",
                          "HTTP_REFERER=" + kReferer,
                          "CONTENT_LENGTH=" + std::to_string(body.size())}),
                  body);
  long rss_after_warm_up = 0;
  std::vector<std::string> fds_after_warm_up;
  for (int i = 1; i <= kRequests; ++i) {
    int fd = FcgiConnect(responder.Socket());
    ASSERT_NE(fd, -1);
    ASSERT_TRUE(SendAll(fd, request));
    FcgiReply reply = FcgiRead(fd);
    close(fd);
    ASSERT_EQ(reply.out, SuccessPage(kReferer)) << "request " << i;
    if (i % kClearEvery == 0) {
      for (const std::string &name : ListDir(here.path + "/spool")) {
        unlink((here.path + "/spool/" + name).c_str());
      }
    }
    if (i == kWarmUp) {
      rss_after_warm_up = StatusNumber(worker, "VmRSS");
      fds_after_warm_up = IdleDescriptors(worker);
    }
  }
  EXPECT_EQ(responder.Workers(), std::vector<pid_t>{worker});
  long growth = StatusNumber(worker, "VmRSS") - rss_after_warm_up;
  RecordProperty("rss_after_warm_up_kib", std::to_string(rss_after_warm_up));
  RecordProperty("rss_growth_kib", std::to_string(growth));
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in quarantine: resident memory says
  // nothing there.
  (void)growth;
  (void)kMostGrowthKiB;
#else
  EXPECT_LE(growth, kMostGrowthKiB);
#endif
  EXPECT_EQ(IdleDescriptors(worker), fds_after_warm_up);
  EXPECT_EQ(responder.StopWith(SIGTERM), 0);
}

TEST_F(Fcgi, PostProcessorsItStartsLeaveNoZombies) {
  constexpr int kRequests = 300;
  Responder responder(dir.path, {"--workers", "1", "--handoff", "spawn"});
  responder.Start();
  ASSERT_TRUE(responder.Ready(1)) << responder.Err();
  pid_t worker = responder.Workers()[0];
  for (int i = 0; i < kRequests; ++i) {
    Submit(responder, std::to_string(i));
    if (i % 50 == 49) {
      Clear(dir);
    }
  }
  // Every post-processor ends, and none is left behind as a zombie.
  EXPECT_TRUE(WaitFor([&] { return ChildrenOf(worker).empty(); }, kDeadline));
  for (pid_t child : ChildrenOf(worker)) {
    ADD_FAILURE() << "child " << child << " in state " << StateOf(child);
  }
  EXPECT_EQ(responder.StopWith(SIGTERM), 0);
}

TEST_F(Fcgi, HelpVersionAndWrongCommandLines) {
  int status = -1;
  std::string help = Capture({FORMSPOOL_FCGI_TEST_BUILD, "--help"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(help.find("--handoff spawn"), std::string::npos);
  std::string version = Capture({FORMSPOOL_FCGI_TEST_BUILD, "--version"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(version.rfind("formspool-fcgi ", 0), 0u);
  for (std::vector<std::string> wrong : std::vector<std::vector<std::string>>{
           {"--workers", "0"}, {"--workers", "65"}, {"--workers", "x"}, {"--handoff", "mail"},
           {"--socket-group", "www-data"}, {"--listen"}, {"stray"}}) {
    wrong.insert(wrong.begin(), FORMSPOOL_FCGI_TEST_BUILD);
    Capture(wrong, &status);
    EXPECT_EQ(status, 64) << wrong[1];
  }
}

}  // namespace

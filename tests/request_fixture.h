// The fixture of the suites that run the built program as a web server runs
// it: a chosen environment, the body on a pipe, a working directory of its own
// with spool/ and a stub post-processor, and the exact bytes of the page and
// the record checked. Built for the native program, and with FORMSPOOL_WINE
// for formspool.exe under Wine, where text mode turns each newline written
// into CR LF.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pages.h"
#include "support.h"

inline const std::string kForm = "application/x-www-form-urlencoded";
inline const std::string kReferer = "http://example.test/form.html";
inline const std::string kClient = "192.0.2.7";
// The value of a variable that the environment is to leave out.
inline const std::string kAbsent = "<absent>";

#ifdef FORMSPOOL_WINE
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// What the program writes for text with "\n" line ends: on Windows the
// runtime's text mode writes each newline as CR LF.
inline std::string Nl(const std::string &text) {
  if (!kWindows) {
    return text;
  }
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += '\r';
    }
    out += c;
  }
  return out;
}

// The spool file's name as the program writes it, and the stub's record of
// being started on it.
inline std::string Name(const std::string &file) {
  return std::string("spool") + (kWindows ? "\\" : "/") + file;
}
inline std::string Args(const std::string &file) { return "argc=1\narg=" + Name(file) + "\n"; }
inline std::string Success(const std::string &href = kReferer) { return Nl(SuccessPage(href)); }
inline std::string IOError(const std::string &href = kReferer) { return Nl(IOErrorPage(href)); }
inline std::string OpenFailure(const std::string &file) {
  return Nl(OpenFailurePage(Name(file)));
}
// The operator's line on standard error.
inline std::string Complaint(const std::string &path, const std::string &reason) {
  return Nl("formspool: " + path + ": " + reason + "\n");
}

class Request : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir((dir / "spool").c_str(), 0777);
#ifdef FORMSPOOL_WINE
    WriteFile(dir / "postprocessor.exe", ReadFile(FORMSPOOL_WIN_STUB));
#else
    WriteFile(dir / "postprocessor", kRecordingStub);
    chmod((dir / "postprocessor").c_str(), 0755);
#endif
  }

  std::string Spool(const std::string &file) const { return dir / ("spool/" + file); }
  void Touch(int number, const std::string &content = "") const {
    WriteFile(Spool("CGI" + std::to_string(number) + ".HFO"), content);
  }

  // Fills the spool up to CGI9998.HFO, so that a record goes to CGI9999.HFO.
  void FillSpool() const {
    for (int n = 0; n < 9999; ++n) {
      Touch(n);
    }
  }

  // The environment of a POST from kClient with kReferer, with `vars` set or,
  // given as kAbsent, left out.
  std::vector<std::string> Env(const std::map<std::string, std::string> &vars) const {
    std::map<std::string, std::string> all = {{"PATH", "/usr/bin:/bin"},
                                              {"TZ", "UTC0"},
                                              {"GATEWAY_INTERFACE", "CGI/1.1"},
                                              {"REQUEST_METHOD", "POST"},
                                              {"REMOTE_ADDR", kClient},
                                              {"HTTP_REFERER", kReferer}};
#ifdef FORMSPOOL_WINE
    all["WINEPREFIX"] = FORMSPOOL_WINEPREFIX;
    all["WINEDEBUG"] = "-all";
    // Wine names the host's files in the host's character set: UTF-8, so that
    // names beyond ASCII reach the Windows side as they are.
    all["LANG"] = "C.UTF-8";
    all["HOME"] = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "/";
#endif
    for (const auto &[name, value] : vars) {
      all[name] = value;
    }
    std::vector<std::string> env;
    for (const auto &[name, value] : all) {
      if (value != kAbsent) {
        env.push_back(name + "=" + value);
      }
    }
    return env;
  }

  CgiRun Make(const std::map<std::string, std::string> &vars, const std::string &body,
              const std::string &program = FORMSPOOL_TEST_BUILD) const {
    CgiRun run;
    run.program = program;
#ifdef FORMSPOOL_WINE
    run.launcher = {FORMSPOOL_WINE};
#endif
    run.cwd = dir.path;
    run.env = Env(vars);
    run.body = body;
    return run;
  }

  // A POST of `type` with CONTENT_LENGTH set to the body's length.
  CgiRun MakePost(const std::string &type, const std::string &body,
                  std::map<std::string, std::string> vars = {}) const {
    vars.emplace("CONTENT_TYPE", type);
    vars.emplace("CONTENT_LENGTH", std::to_string(body.size()));
    return Make(vars, body);
  }

  CgiResult Post(const std::string &type, const std::string &body,
                 std::map<std::string, std::string> vars = {}) {
    return Timed(MakePost(type, body, std::move(vars)));
  }

  CgiResult Timed(const CgiRun &run) {
    before = time(nullptr);
    CgiResult result = RunCgi(run);
    after = time(nullptr);
    return result;
  }

  // Expects `actual` to be what `expected` gives for a moment of the last run.
  // A second either side is allowed: the Windows runtime rounds the clock.
  void ExpectStamped(const std::string &actual,
                     const std::function<std::string(time_t)> &expected) const {
    for (time_t when = before - 1; when <= after + 1; ++when) {
      if (actual == expected(when)) {
        return;
      }
    }
    EXPECT_EQ(actual, expected(after));
  }

  // The file holds what it held before the run (`earlier`), then the record of
  // the last run: its header lines and `rest`.
  void ExpectRecord(const std::string &file, const std::string &client, const std::string &rest,
                    const std::string &earlier = "") const {
    ExpectStamped(ReadFile(Spool(file)), [&](time_t when) {
      return earlier + Nl(HeaderLines(client, when) + rest);
    });
  }

  // The run was answered "accepted", its record in `file` is kClient's header
  // lines and `rest`, and the post-processor was started on it and told so.
  void ExpectAccepted(const CgiResult &result, const std::string &file, const std::string &rest,
                      const std::string &earlier = "") const {
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, Success());
    EXPECT_EQ(result.err, "");
    ExpectRecord(file, kClient, rest, earlier);
    EXPECT_EQ(PostArgs(), Args(file));
    EXPECT_EQ(PostEnv()["FORMSPOOL_ANSWER"], "accepted");
  }

  std::string PostArgs() const {
    WaitFor([&] { return Exists(dir / "post.args"); });
    return ReadFile(dir / "post.args");
  }

  // The post-processor's environment, once it has been started.
  std::map<std::string, std::string> PostEnv() const {
    PostArgs();
    return ReadSettings(dir / "post.env");
  }

  // The post-processor runs only after the program has started it, which is
  // before the program exits; a short wait catches a stray start.
  bool PostProcessorStarted() const {
    usleep(300 * 1000);
    return Exists(dir / "post.args") || Exists(dir / "post.tmp");
  }

#ifdef FORMSPOOL_WINE
  // Runs the Windows probe in the test's prefix on the given arguments (paths
  // as the test sees them are reached through Wine's drive Z:); returns its
  // exit status, its output in *out.
  static int Probe(const std::vector<std::string> &args, std::string *out = nullptr) {
    std::vector<std::string> argv = {"/usr/bin/env", "WINEPREFIX=" FORMSPOOL_WINEPREFIX,
                                     "WINEDEBUG=-all", "LANG=C.UTF-8", FORMSPOOL_WINE,
                                     FORMSPOOL_WIN_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = -1;
    std::string output = Capture(argv, &status);
    if (out != nullptr) {
      *out = output;
    }
    return status;
  }
#endif

  // Whether another process holds the lock on the spool file, as a reader
  // of the spool would try it: flock on POSIX, LockFileEx on Windows.
  static bool IsLocked(const std::string &path) {
#ifdef FORMSPOOL_WINE
    return Probe({"lock", "Z:" + path}) == 1;
#else
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
      return false;
    }
    bool busy = flock(fd, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK;
    close(fd);
    return busy;
#endif
  }

  // Clears what the post-processor of the last run left.
  void ForgetHandOff() const {
    for (const char *file : {"post.args", "post.env", "post.tmp", "post.fds", "post.session",
                             "post.signals"}) {
      unlink((dir / file).c_str());
    }
  }

  // Clears what the last run left in an empty spool, for the next row of a
  // table.
  void Forget() const {
    ForgetHandOff();
    unlink(Spool("CGI0.HFO").c_str());
  }

  ScratchDir dir;
  time_t before = 0;
  time_t after = 0;
};

// Every name but the last, CGI9999.HFO, is taken.
class FullSpool : public Request {
 protected:
  void SetUp() override {
    Request::SetUp();
    FillSpool();
  }
};

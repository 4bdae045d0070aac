// The built program run as a web server runs it: a chosen environment, the body
// on a pipe, a working directory of its own with spool/ and a stub
// post-processor, and the exact bytes of the page and the record checked.
// Built twice: for the native program, and with FORMSPOOL_WINE for
// formspool.exe under Wine, where text mode turns each newline written into
// CR LF and the cases that test POSIX mechanisms do not apply.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

const std::string kForm = "application/x-www-form-urlencoded";
const std::string kReferer = "http://example.test/form.html";

#ifdef FORMSPOOL_WINE
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// What the program writes for text with "\n" line ends: on Windows the
// runtime's text mode writes each newline as CR LF.
std::string Nl(const std::string &text) {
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
std::string Name(const std::string &file) { return std::string("spool") + (kWindows ? "\\" : "/") + file; }
std::string Args(const std::string &file) { return "argc=1\narg=" + Name(file) + "\n"; }
std::string Success(const std::string &href) { return Nl(SuccessPage(href)); }
std::string IOError(const std::string &href) { return Nl(IOErrorPage(href)); }
std::string OpenFailure(const std::string &file) { return Nl(OpenFailurePage(Name(file))); }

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

  std::vector<std::string> Env(const std::map<std::string, std::string> &vars) const {
    std::map<std::string, std::string> all = {{"PATH", "/usr/bin:/bin"},
                                              {"TZ", "UTC0"},
                                              {"GATEWAY_INTERFACE", "CGI/1.1"},
                                              {"REQUEST_METHOD", "POST"},
                                              {"REMOTE_ADDR", "192.0.2.7"},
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
      if (value != "<absent>") {
        env.push_back(name + "=" + value);
      }
    }
    return env;
  }

  CgiRun Make(const std::map<std::string, std::string> &vars, const std::string &body) const {
    CgiRun run;
    run.program = FORMSPOOL_TEST_BUILD;
#ifdef FORMSPOOL_WINE
    run.launcher = {FORMSPOOL_WINE};
#endif
    run.cwd = dir.path;
    run.env = Env(vars);
    run.body = body;
    return run;
  }

  // A form or raw POST with CONTENT_LENGTH set to the body's length.
  CgiResult Post(const std::string &type, const std::string &body,
                 std::map<std::string, std::string> vars = {}) {
    vars.emplace("CONTENT_TYPE", type);
    vars.emplace("CONTENT_LENGTH", std::to_string(body.size()));
    return Timed(Make(vars, body));
  }

  CgiResult Timed(const CgiRun &run) {
    before = time(nullptr);
    CgiResult result = RunCgi(run);
    after = time(nullptr);
    return result;
  }

  // The record's header lines from a clock reading during the last run.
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

  // `earlier` is what the file held before the run.
  void ExpectRecord(const std::string &name, const std::string &client, const std::string &rest,
                    const std::string &earlier = "") const {
    ExpectStamped(ReadFile(dir / ("spool/" + name)), [&](time_t when) {
      return earlier + Nl(HeaderLines(client, when) + rest);
    });
  }

  std::string PostArgs() const {
    WaitFor([&] { return Exists(dir / "post.args"); });
    return ReadFile(dir / "post.args");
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

  ScratchDir dir;
  time_t before = 0;
  time_t after = 0;
};

TEST_F(Request, FormPostIsRecordedAnsweredAndHandedOn) {
  CgiResult result = Post(kForm, "name=Ann+Lee&msg=Hi%21");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, Success(kReferer));
  EXPECT_EQ(ListDir(dir / "spool"), std::vector<std::string>{"CGI0.HFO"});
  ExpectRecord("CGI0.HFO", "192.0.2.7", "name=Ann Lee\nmsg=Hi!\n");
  EXPECT_EQ(PostArgs(), Args("CGI0.HFO"));
}

TEST_F(Request, WithoutContentTypeOnlyTheHeaderIsRecordedAndNothingStarted) {
  CgiResult result = Timed(Make({{"REQUEST_METHOD", "GET"}}, ""));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, Nl(kHeader));
  ExpectRecord("CGI0.HFO", "192.0.2.7", "");
  EXPECT_FALSE(PostProcessorStarted());
}

TEST_F(Request, MissingSpoolDirectoryGivesTheOpenFailurePage) {
  rmdir((dir / "spool").c_str());
  CgiResult result = Post(kForm, "a=1");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, OpenFailure("CGI0.HFO"));
  EXPECT_FALSE(Exists(dir / "spool"));
  EXPECT_FALSE(PostProcessorStarted());
}

TEST_F(Request, ContentLengthDecidesHowMuchIsRead) {
  const std::string big(5000, 'x');
  struct Case {
    const char *length;  // "<absent>" for no CONTENT_LENGTH
    std::string body;
    std::string recorded;
  } cases[] = {
      {"<absent>", "hello", ""},
      {"-1", "hello", ""},
      {"abc", "hello", ""},
      {"", "hello", ""},
      {"12abc", "hello world!!!", "hello world!"},
      {"  +5", "hello world", "hello"},
      {"100", "short", "short"},  // more announced than sent
      {"5000", big, std::string(4095, 'x')},
      {"4095", big.substr(0, 4095), std::string(4095, 'x')},
      {"99999999999999999999", "overflowing length", "overflowing length"},
      {"-99999999999999999999", "overflowing length", ""},
      {"-4294967295", "negative beyond 32 bits", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    CgiResult result =
        Timed(Make({{"CONTENT_TYPE", "text/plain"}, {"CONTENT_LENGTH", c.length}}, c.body));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, Success(kReferer));
    ExpectRecord("CGI0.HFO", "192.0.2.7", "Input = " + c.recorded + "\n");
    unlink((dir / "spool/CGI0.HFO").c_str());
  }
}

TEST_F(Request, OnlyTheExactFormTypeIsDecodedIntoFields) {
  const std::string body = "a=1+2&b=%41";
  struct Case {
    std::string type;
    std::string rest;
  } cases[] = {
      {kForm, "a=1 2\nb=A\n"},
      {kForm + "; charset=UTF-8", "Input = a=1+2&b=%41\n"},
      {"Application/X-WWW-Form-Urlencoded", "Input = a=1+2&b=%41\n"},
      {" " + kForm, "Input = a=1+2&b=%41\n"},
      {"text/plain", "Input = a=1+2&b=%41\n"},
      {"", "Input = a=1+2&b=%41\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    CgiResult result = Post(c.type, body);
    EXPECT_EQ(result.out, Success(kReferer));
    ExpectRecord("CGI0.HFO", "192.0.2.7", c.rest);
    unlink((dir / "spool/CGI0.HFO").c_str());
  }
}

TEST_F(Request, BodyShapesAreRecordedAsTheyCome) {
  struct Case {
    std::string type;
    std::string body;
    std::string rest;
    std::string windows_rest = "";  // when Windows differs: its text mode reads CR LF as LF
  } cases[] = {
      {kForm, "&&a=1&&b=2&", "a=1\nb=2\n"},
      {kForm, "", ""},
      {kForm, "&&&", ""},
      {kForm, "flag&a=", "flag=\na=\n"},
      {kForm, "a=x%0Ay&b%0A=z", "a=x y\nb\n=z\n"},
      {"text/plain", std::string("before\0after", 12), "Input = before\n"},
      {"text/plain", "line one\nline two\r\nline three", "Input = line one\nline two\r\nline three\n",
       "Input = line one\nline two\nline three\n"},
      {"text/plain", "\xff\xfe bytes", "Input = \xff\xfe bytes\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    CgiResult result = Post(c.type, c.body);
    EXPECT_EQ(result.out, Success(kReferer));
    ExpectRecord("CGI0.HFO", "192.0.2.7",
                 kWindows && !c.windows_rest.empty() ? c.windows_rest : c.rest);
    unlink((dir / "spool/CGI0.HFO").c_str());
  }
}

TEST_F(Request, TheFirstFreeNumberIsTaken) {
  for (int n : {0, 1, 2, 3, 4, 6}) {
    WriteFile(dir / ("spool/CGI" + std::to_string(n) + ".HFO"), "old\n");
  }
  Post(kForm, "a=1");
  ExpectRecord("CGI5.HFO", "192.0.2.7", "a=1\n");
  EXPECT_EQ(ReadFile(dir / "spool/CGI6.HFO"), "old\n");
  EXPECT_EQ(PostArgs(), Args("CGI5.HFO"));
}

class FullSpool : public Request {
 protected:
  void SetUp() override {
    Request::SetUp();
    for (int n = 0; n < 9999; ++n) {
      WriteFile(dir / ("spool/CGI" + std::to_string(n) + ".HFO"), "");
    }
  }
};

TEST_F(FullSpool, WhenEveryNameExistsTheLastOneIsAppendedTo) {
  WriteFile(dir / "spool/CGI9999.HFO", "earlier record\n");
  CgiResult result = Post(kForm, "a=1");
  EXPECT_EQ(result.out, Success(kReferer));
  ExpectRecord("CGI9999.HFO", "192.0.2.7", "a=1\n", "earlier record\n");
  EXPECT_EQ(PostArgs(), Args("CGI9999.HFO"));
}

TEST_F(FullSpool, TheLastNameIsNeverWrittenThroughALink) {
  // Made from outside: Wine shows a POSIX symbolic link as the file it leads
  // to, as a system may show a link; the program must see through that too.
  WriteFile(dir / "victim", "precious\n");
  for (const char *target : {"../victim", "../missing"}) {
    SCOPED_TRACE(target);
    unlink((dir / "spool/CGI9999.HFO").c_str());
    ASSERT_EQ(symlink(target, (dir / "spool/CGI9999.HFO").c_str()), 0);
    CgiResult result = Post(kForm, "a=1");
    EXPECT_EQ(result.out, OpenFailure("CGI9999.HFO"));
    EXPECT_EQ(ReadFile(dir / "victim"), "precious\n");
    EXPECT_FALSE(Exists(dir / "missing"));
    EXPECT_FALSE(PostProcessorStarted());
  }
}

TEST_F(FullSpool, ConcurrentAppendersNeverInterleave) {
  constexpr int kRuns = 24;
  std::vector<std::thread> runs;
  std::atomic<int> accepted{0};
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([&, i] {
      // Bodies large enough that a split write would show.
      std::string body = "run" + std::to_string(i) + "=" + std::string(4000, char('a' + i % 26));
      CgiRun run = Make({{"CONTENT_TYPE", kForm},
                         {"CONTENT_LENGTH", std::to_string(body.size())},
                         {"REMOTE_ADDR", "198.51.100." + std::to_string(i)}},
                        body);
      if (RunCgi(run).out == Success(kReferer)) {
        ++accepted;
      }
    });
  }
  for (auto &t : runs) {
    t.join();
  }
  EXPECT_EQ(accepted, kRuns);
  std::string all = ReadFile(dir / "spool/CGI9999.HFO");
  if (kWindows) {
    std::string unix;
    for (size_t i = 0; i < all.size(); ++i) {
      if (!(all[i] == '\r' && i + 1 < all.size() && all[i + 1] == '\n')) {
        unix += all[i];
      }
    }
    ASSERT_EQ(all, Nl(unix));
    all = unix;
  }
  // Each record is its URL line, two clock lines and its one field line.
  size_t at = 0;
  std::vector<bool> seen(kRuns);
  for (int r = 0; r < kRuns; ++r) {
    const std::string url = "URL=198.51.100.";
    ASSERT_EQ(all.compare(at, url.size(), url), 0) << at;
    size_t eol = all.find('\n', at);
    int i = std::stoi(all.substr(at + url.size(), eol - at - url.size()));
    ASSERT_TRUE(i >= 0 && i < kRuns && !seen[static_cast<size_t>(i)]);
    seen[static_cast<size_t>(i)] = true;
    at = all.find('\n', all.find('\n', eol + 1) + 1) + 1;
    std::string field = "run" + std::to_string(i) + "=" + std::string(4000, char('a' + i % 26)) + "\n";
    ASSERT_EQ(all.compare(at, field.size(), field), 0) << "record of run " << i;
    at += field.size();
  }
  EXPECT_EQ(at, all.size());
}

TEST_F(Request, SimultaneousRequestsEachGetAFileOfTheirOwn) {
  constexpr int kRuns = 40;
  std::vector<std::thread> runs;
  std::vector<std::string> pages(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([&, i] {
      std::string body = "n=" + std::to_string(i);
      pages[static_cast<size_t>(i)] =
          RunCgi(Make({{"CONTENT_TYPE", kForm}, {"CONTENT_LENGTH", std::to_string(body.size())}},
                      body))
              .out;
    });
  }
  for (auto &t : runs) {
    t.join();
  }
  std::vector<bool> seen(kRuns);
  for (int n = 0; n < kRuns; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(pages[static_cast<size_t>(n)], Success(kReferer));
    std::string record = ReadFile(dir / ("spool/CGI" + std::to_string(n) + ".HFO"));
    size_t field = record.rfind("\nn=");
    ASSERT_NE(field, std::string::npos) << record;
    ASSERT_EQ(std::count(record.begin(), record.end(), '\n'), 4) << record;
    int i = std::stoi(record.substr(field + 3));
    ASSERT_FALSE(seen[static_cast<size_t>(i)]);
    seen[static_cast<size_t>(i)] = true;
  }
  EXPECT_EQ(ListDir(dir / "spool").size(), size_t{kRuns});
}

TEST_F(Request, AFailedWriteGivesTheIOErrorPageAndStillHandsOn) {
  CgiRun run = Make({{"CONTENT_TYPE", "text/plain"}, {"CONTENT_LENGTH", "2000"}},
                    std::string(2000, 'z'));
  run.file_size_limit = 100;
  CgiResult result = Timed(run);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, IOError(kReferer));
  EXPECT_EQ(ReadFile(dir / "spool/CGI0.HFO").size(), 100u);
  EXPECT_EQ(PostArgs(), Args("CGI0.HFO"));
}

TEST_F(Request, DateAndTimeAreLocal) {
  // Three hours east of UTC, whatever the machine's own zone is.
  CgiResult result = Post(kForm, "a=1", {{"TZ", "XST-3"}});
  EXPECT_EQ(result.out, Success(kReferer));
  ExpectStamped(ReadFile(dir / "spool/CGI0.HFO"), [](time_t when) {
    return Nl(HeaderLines("192.0.2.7", when + 3 * 3600) + "a=1\n");
  });
}

TEST_F(Request, AbsentAddressAndRefererAreWrittenEmpty) {
  CgiResult result =
      Post(kForm, "a=1", {{"REMOTE_ADDR", "<absent>"}, {"HTTP_REFERER", "<absent>"}});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, Success(""));
  ExpectRecord("CGI0.HFO", "", "a=1\n");
}

TEST_F(Request, TheRefererReachesThePageOnlyEscaped) {
  CgiResult result =
      Post(kForm, "a=1", {{"HTTP_REFERER", "http://x.test/?a=1&b=\"><script>'x'</script>"}});
  EXPECT_EQ(result.out,
            Success("http://x.test/?a=1&amp;b=&quot;&gt;&lt;script&gt;'x'&lt;/script&gt;"));
}

TEST_F(Request, ABodyBeyondTheLimitIsReadToItsEndButNotRecorded) {
  std::string body(200 * 1024, 'q');
  for (const std::string type : {"text/plain", "<absent>"}) {
    SCOPED_TRACE(type);
    CgiResult result = Post(type, body);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.body_written, body.size());
    unlink((dir / "spool/CGI0.HFO").c_str());
  }
  rmdir((dir / "spool").c_str());
  CgiResult failed = Post(kForm, body);
  EXPECT_EQ(failed.out, OpenFailure("CGI0.HFO"));
  EXPECT_EQ(failed.body_written, body.size());
}

TEST_F(Request, ABodyLeftOpenAfterItsLengthIsNotWaitedFor) {
  CgiRun run = Make({{"CONTENT_TYPE", kForm}, {"CONTENT_LENGTH", "3"}}, "a=1&b=2");
  run.keep_stdin_open = true;
  CgiResult result = Timed(run);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, Success(kReferer));
  ExpectRecord("CGI0.HFO", "192.0.2.7", "a=1\n");
}

// The body as the program records it: as it came on POSIX; on Windows as the
// runtime's text mode delivers it from a pipe that closes after the announced
// body (CR LF read as LF, a lone CR kept, Ctrl-Z ending the text).
std::string AsRead(const std::string &body) {
  const std::string cut = body.substr(0, body.find('\x1a'));
  if (!kWindows) {
    return body.substr(0, 4095);
  }
  std::string text;
  for (size_t i = 0; i < cut.size() && text.size() < 4095; ++i) {
    if (cut[i] == '\r' && i + 1 < cut.size() && cut[i + 1] == '\n') {
      ++i;
    }
    text += cut[i];
  }
  return text;
}

TEST_F(Request, ABodyWithLineBreaksIsNotWaitedForWhenThePipeStaysOpen) {
  // As IIS does: the pipe stays open after the announced body.
  const std::string multipart =
      "--b7MA4YWxk\r\nContent-Disposition: form-data; name=\"msg\"\r\n\r\nHi,\r\nthere\r\n"
      "--b7MA4YWxk\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n\x01\r\r\n\xff\r\n--b7MA4YWxk--\r\n";
  std::string crlf_pairs;
  for (int i = 0; i < 5000; ++i) {
    crlf_pairs += "\r\n";
  }
  const std::string x4094(4094, 'x');
  struct Case {
    const char *what;
    std::string type;
    std::string body;
  } cases[] = {
      {"multipart", "multipart/form-data; boundary=b7MA4YWxk", multipart},
      {"textarea", "text/plain", "line one\r\nline two\r\n"},
      {"CR last", "text/plain", "ends in CR\r"},
      {"CR LF at the limit", "text/plain", x4094 + "\r\nmore"},
      {"5,000 CR LF pairs", "text/plain", crlf_pairs},
      {"Ctrl-Z, then 200 KiB", "text/plain", "up to \x1a here\r\n" + std::string(200 * 1024, 'k')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CgiRun run = Make({{"CONTENT_TYPE", c.type}, {"CONTENT_LENGTH", std::to_string(c.body.size())}},
                      c.body);
    run.keep_stdin_open = true;
    run.deadline_seconds = 30;
    CgiResult result = Timed(run);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, Success(kReferer));
    // All of the body was read, also what follows a Ctrl-Z.
    EXPECT_EQ(result.body_written, c.body.size());
    ExpectRecord("CGI0.HFO", "192.0.2.7", "Input = " + AsRead(c.body) + "\n");
    EXPECT_TRUE(WaitFor([&] { return Exists(dir / "post.args"); }));
    unlink((dir / "spool/CGI0.HFO").c_str());
    unlink((dir / "post.args").c_str());
  }
}

TEST_F(Request, ASpoolFileIsLockedFromItsCreateToItsClose) {
  // A post-processor run over the whole folder must be able to tell a record
  // that is still being written: here the body has not come yet.
  CgiRun run = Make({{"CONTENT_TYPE", kForm}, {"CONTENT_LENGTH", "3"}}, "a=1");
  bool locked_while_waiting = false;
  run.before_body = [&](int) {
    locked_while_waiting = WaitFor([&] { return IsLocked(dir / "spool/CGI0.HFO"); });
  };
  CgiResult result = Timed(run);
  EXPECT_TRUE(locked_while_waiting);
  EXPECT_EQ(result.out, Success(kReferer));
  ExpectRecord("CGI0.HFO", "192.0.2.7", "a=1\n");
  EXPECT_FALSE(IsLocked(dir / "spool/CGI0.HFO"));
}

TEST_F(Request, ASlowPostProcessorDoesNotHoldTheResponse) {
  WriteFile(dir / "hold", "");
  CgiResult result = Post(kForm, "a=1");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, Success(kReferer));
  // The program is done and its output closed while the post-processor waits.
  EXPECT_EQ(PostArgs(), Args("CGI0.HFO"));
  EXPECT_FALSE(Exists(dir / "post.finished"));
  WriteFile(dir / "release", "");
  EXPECT_TRUE(WaitFor([&] { return Exists(dir / "post.finished"); }));
}

TEST_F(Request, AMissingPostProcessorChangesNothing) {
  unlink((dir / (kWindows ? "postprocessor.exe" : "postprocessor")).c_str());
  CgiResult result = Post(kForm, "a=1");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, Success(kReferer));
  ExpectRecord("CGI0.HFO", "192.0.2.7", "a=1\n");
}

TEST_F(Request, AVisitorWhoLeftCostsNeitherRecordNorPostProcessing) {
  CgiRun gone = Make({{"CONTENT_TYPE", kForm}, {"CONTENT_LENGTH", "3"}}, "a=1");
  gone.close_stdout = true;
  CgiResult result = Timed(gone);
  EXPECT_EQ(result.exit_status, 0);
  ExpectRecord("CGI0.HFO", "192.0.2.7", "a=1\n");
  EXPECT_EQ(PostArgs(), Args("CGI0.HFO"));
}

TEST_F(Request, ThePostProcessorGetsNoClientVariables) {
  CgiResult result = Post(kForm, "a=1", {{"HTTP_PROXY", "http://evil.test:1"},
                                         {"HTTP_USER_AGENT", "probe"},
                                         {"SERVER_NAME", "example.test"}});
  EXPECT_EQ(result.out, Success(kReferer));
  EXPECT_EQ(PostArgs(), Args("CGI0.HFO"));
  std::string env = ReadFile(dir / "post.env");
  EXPECT_EQ(env.find("HTTP_"), std::string::npos) << env;
  EXPECT_NE(env.find("\nSERVER_NAME=example.test\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nREMOTE_ADDR=192.0.2.7\n"), std::string::npos) << env;
}

// An independent reading of the decoding rules, for inputs too large to
// write out by hand.
std::string ReferenceDecode(const std::string &text) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) && (c & 0x80) == 0; };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
    } else if (i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2])) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
  }
  return out.substr(0, out.find('\0'));
}

std::string ReferenceFields(const std::string &body) {
  std::string lines;
  std::string text = body.substr(0, body.find('\0'));
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = std::min(text.find('&', at), text.size());
    std::string item = text.substr(at, end - at);
    at = end + 1;
    if (item.empty()) {
      continue;
    }
    size_t equals = item.find('=');
    std::string name = ReferenceDecode(item.substr(0, equals));
    std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
    std::replace(value.begin(), value.end(), '+', ' ');
    value = ReferenceDecode(value);
    std::replace(value.begin(), value.end(), '\n', ' ');
    lines += name + "=" + value + "\n";
  }
  return lines;
}

TEST_F(Request, HostileFormBodiesAreRecordedByTheRules) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) {
    char hex[8];
    snprintf(hex, sizeof hex, "%02X", b);
    every_byte += std::string(b ? "&" : "") + "n%" + hex + "x=v%" + hex + "y";
  }
  const std::vector<std::string> bodies = {
      every_byte.substr(0, 4095),
      std::string(4095, '&'),
      std::string(4095, '='),
      "a=%%%%41&b=%4%41&c=%GG&d=%&e=%%&f=%0&g=%0%&h=%%0A&%=%&%%=1&i=%41%",
      "=&==&=%3D=&%26=%26",
  };
  for (const std::string &body : bodies) {
    SCOPED_TRACE(body.substr(0, 60));
    CgiResult result = Post(kForm, body);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, Success(kReferer));
    ExpectRecord("CGI0.HFO", "192.0.2.7", ReferenceFields(body));
    unlink((dir / "spool/CGI0.HFO").c_str());
  }
  // The reference agrees with the rules where they are written down.
  EXPECT_EQ(ReferenceFields(std::string(4095, '=')), std::string(4095, '=') + "\n");
  EXPECT_EQ(ReferenceFields("a=%%%%41&b=%4%41"), "a=A\nb=4A\n");
}

#ifndef FORMSPOOL_WINE
// What only POSIX systems have: links, signals, sessions, descriptors.

TEST_F(Request, ANameTakenAfterTheProbeSendsTheProbeOn) {
  // A dangling link looks free to the existence test but is taken for the
  // exclusive create, as a file created by a concurrent request would be.
  ASSERT_EQ(symlink("../victim", (dir / "spool/CGI0.HFO").c_str()), 0);
  CgiResult result = Post(kForm, "a=1");
  EXPECT_EQ(result.out, Success(kReferer));
  ExpectRecord("CGI1.HFO", "192.0.2.7", "a=1\n");
  EXPECT_FALSE(Exists(dir / "victim"));
  EXPECT_EQ(PostArgs(), Args("CGI1.HFO"));
}

TEST_F(Request, TheServersSigtermDoesNotStopTheRun) {
  // The server's SIGTERM arrives while the program waits for the body.
  CgiRun terminated = Make({{"CONTENT_TYPE", kForm}, {"CONTENT_LENGTH", "3"}}, "b=2");
  terminated.before_body = [&](int pid) {
    ASSERT_TRUE(WaitFor([&] { return Exists(dir / "spool/CGI0.HFO"); }));
    kill(pid, SIGTERM);
  };
  CgiResult result = Timed(terminated);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, Success(kReferer));
  ExpectRecord("CGI0.HFO", "192.0.2.7", "b=2\n");
  EXPECT_EQ(PostArgs(), Args("CGI0.HFO"));
}

TEST_F(Request, ThePostProcessorStartsDetached) {
  CgiResult result = Post(kForm, "a=1");
  EXPECT_EQ(result.out, Success(kReferer));
  EXPECT_EQ(PostArgs(), Args("CGI0.HFO"));
  EXPECT_EQ(ReadFile(dir / "post.fds"), "/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_EQ(ReadFile(dir / "post.session"), "leader\n");
  // Nothing blocked, nothing ignored, apart from the C library's two internal
  // signals (32 and 33), which no program can see or set.
  std::string signals = ReadFile(dir / "post.signals");
  ASSERT_EQ(signals.size(), 50u) << signals;
  EXPECT_EQ(signals.substr(0, 24), "SigBlk:\t0000000000000000");
  EXPECT_EQ(std::stoull(signals.substr(33, 16), nullptr, 16) & ~(3ull << 31), 0u) << signals;
}

TEST_F(Request, AClosedStandardOutputNeverBecomesTheSpoolFile) {
  // A server that starts the program with descriptor 1 closed: the spool file
  // must not take its place and receive the page.
  std::string script = std::string("exec 1>&- \"") + FORMSPOOL_TEST_BUILD + "\"";
  std::vector<std::string> env = Env({{"CONTENT_TYPE", kForm}, {"CONTENT_LENGTH", "0"}});
  before = time(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    if (chdir(dir.path.c_str()) != 0 || dup2(null_fd, 0) == -1) {
      _exit(126);
    }
    std::vector<char *> envp = CStrings(env);
    const std::vector<std::string> command = {"/bin/sh", "-c", script};
    std::vector<char *> argv = CStrings(command);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  after = time(nullptr);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ExpectRecord("CGI0.HFO", "192.0.2.7", "");
}

TEST_F(Request, RawBytesOfEveryValueAreRecordedByTheRules) {
  std::string raw = "v=";
  for (int b = 1; b < 256; ++b) {
    if (b != '&') {
      raw += static_cast<char>(b);
    }
  }
  for (const std::string &type : {kForm, std::string("text/plain")}) {
    SCOPED_TRACE(type);
    CgiResult result = Post(type, raw);
    EXPECT_EQ(result.out, Success(kReferer));
    ExpectRecord("CGI0.HFO", "192.0.2.7",
                 type == kForm ? ReferenceFields(raw) : "Input = " + raw + "\n");
    unlink((dir / "spool/CGI0.HFO").c_str());
  }
}

TEST_F(Request, ALinkToAnotherFileAtAFreeNameIsPassedOver) {
  WriteFile(dir / "victim", "precious\n");
  ASSERT_EQ(symlink("../victim", (dir / "spool/CGI0.HFO").c_str()), 0);
  CgiResult result = Post(kForm, "a=1");
  EXPECT_EQ(result.out, Success(kReferer));
  ExpectRecord("CGI1.HFO", "192.0.2.7", "a=1\n");
  EXPECT_EQ(ReadFile(dir / "victim"), "precious\n");
}

TEST_F(Request, ASpoolThatCannotBeWrittenGivesTheOpenFailurePage) {
  // As another user than the spool's owner: root passes every permission.
  chmod(dir.path.c_str(), 0755);
  // Enough records that the name comes from the directory listing.
  for (int n = 0; n < 20; ++n) {
    WriteFile(dir / ("spool/CGI" + std::to_string(n) + ".HFO"), "");
  }
  struct Case {
    mode_t mode;
    const char *named;  // the path the page names
  } cases[] = {
      {0555, "CGI20.HFO"},  // searchable, not writable
      {0444, "CGI0.HFO"},   // listable only: testing CGI0.HFO already fails
      {0000, "CGI0.HFO"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    chmod((dir / "spool").c_str(), c.mode);
    CgiRun run = Make({{"CONTENT_TYPE", kForm}, {"CONTENT_LENGTH", "3"}}, "a=1");
    run.as_nobody = true;
    CgiResult result = Timed(run);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, OpenFailure(c.named));
  }
  chmod((dir / "spool").c_str(), 0777);
  EXPECT_EQ(ListDir(dir / "spool").size(), 20u);
  EXPECT_FALSE(PostProcessorStarted());
}

TEST_F(Request, AFullFilesystemGivesTheIOErrorPage) {
  if (geteuid() != 0 ||
      system(("mount -t tmpfs -o size=8k tmpfs " + (dir / "spool") + " 2>/dev/null").c_str()) != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "cannot mount a small tmpfs";
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  // Fill it up with a file that is not a spool file.
  int fd = open((dir / "spool/filler").c_str(), O_WRONLY | O_CREAT, 0644);
  char block[1024] = {};
  while (write(fd, block, sizeof block) > 0) {
  }
  close(fd);
  CgiResult result = Post("text/plain", std::string(3000, 'z'));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, IOError(kReferer));
  EXPECT_EQ(PostArgs(), Args("CGI0.HFO"));
  EXPECT_EQ(system(("umount " + (dir / "spool")).c_str()), 0);
}

TEST_F(Request, APostProcessorThatCannotRunChangesNothing) {
  chmod((dir / "postprocessor").c_str(), 0644);
  CgiResult result = Post(kForm, "a=1");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, Success(kReferer));
  ExpectRecord("CGI0.HFO", "192.0.2.7", "a=1\n");
}

TEST_F(Request, ThePostProcessorOutlivesTheRequestsProcessGroup) {
  WriteFile(dir / "hold", "");
  CgiRun run = Make({{"CONTENT_TYPE", kForm}, {"CONTENT_LENGTH", "3"}}, "a=1");
  run.own_process_group = true;
  int group = 0;
  run.before_body = [&](int pid) { group = pid; };
  CgiResult result = Timed(run);
  EXPECT_EQ(result.out, Success(kReferer));
  // What a server does to a finished request's group.
  kill(-group, SIGKILL);
  EXPECT_EQ(PostArgs(), Args("CGI0.HFO"));
  WriteFile(dir / "release", "");
  EXPECT_TRUE(WaitFor([&] { return Exists(dir / "post.finished"); }));
}

TEST_F(Request, MemcheckFindsNothing) {
  if (!Exists("/usr/bin/valgrind")) {
    if (std::getenv("CI") != nullptr) FAIL() << "valgrind is not installed";
    GTEST_SKIP() << "valgrind is not installed";
  }
  struct Case {
    std::string type;
    std::string body;
    std::string rest;
  } cases[] = {
      {kForm, "name=Ann+Lee&msg=Hi%21&&x", "name=Ann Lee\nmsg=Hi!\nx=\n"},
      {kForm, "v=%e9t%C3%A9&w=%4&=", "v=\xe9t\xc3\xa9\nw=4\n=\n"},
      {"text/plain", std::string(5000, 'r'), "Input = " + std::string(4095, 'r') + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    CgiRun run = Make({{"CONTENT_TYPE", c.type}, {"CONTENT_LENGTH", std::to_string(c.body.size())}},
                      c.body);
    run.launcher = {"/usr/bin/valgrind", "--quiet", "--error-exitcode=99", "--leak-check=no"};
    CgiResult result = Timed(run);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, Success(kReferer));
    ExpectRecord("CGI0.HFO", "192.0.2.7", c.rest);
    unlink((dir / "spool/CGI0.HFO").c_str());
  }
}

#endif

#ifdef FORMSPOOL_WINE
// The program as shipped for Windows: spool files in c:\temp, the
// post-processor c:\vq\murvex\murvex.exe, inside the test's Wine prefix.
TEST_F(Request, TheWindowsBuildRecordsInCTempAndStartsMurvex) {
  const std::string drive_c = std::string(FORMSPOOL_WINEPREFIX) + "/drive_c";
  std::filesystem::remove_all(drive_c + "/temp");
  std::filesystem::create_directories(drive_c + "/temp");
  std::filesystem::create_directories(drive_c + "/vq/murvex");
  WriteFile(drive_c + "/vq/murvex/murvex.exe", ReadFile(FORMSPOOL_WIN_STUB));
  WriteFile(drive_c + "/temp/CGI0.HFO", "earlier\r\n");

  CgiRun run = Make({{"CONTENT_TYPE", kForm}, {"CONTENT_LENGTH", "22"}}, "name=Ann+Lee&msg=Hi%21");
  run.program = FORMSPOOL_REAL_BUILD;
  CgiResult result = Timed(run);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, Success(kReferer));
  ExpectStamped(ReadFile(drive_c + "/temp/CGI1.HFO"), [](time_t when) {
    return Nl(HeaderLines("192.0.2.7", when) + "name=Ann Lee\nmsg=Hi!\n");
  });
  // The post-processor runs in the program's working directory.
  EXPECT_EQ(PostArgs(), "argc=1\narg=c:\\temp\\CGI1.HFO\n");
  std::filesystem::remove_all(drive_c + "/temp");
}

TEST_F(FullSpool, ALastNameWithASecondHardLinkIsRefused) {
  // The other name may be anywhere on the volume, outside the spool folder.
  WriteFile(dir / "victim", "precious\n");
  ASSERT_EQ(link((dir / "victim").c_str(), (dir / "spool/CGI9999.HFO").c_str()), 0);
  CgiResult result = Post(kForm, "a=1");
  EXPECT_EQ(result.out, OpenFailure("CGI9999.HFO"));
  EXPECT_EQ(ReadFile(dir / "victim"), "precious\n");
  EXPECT_FALSE(PostProcessorStarted());
}

// A build whose settings hold a blank and letters beyond ASCII, written in
// UTF-8: spool folder "form spool\données", post-processor
// ".\post processor é.exe".
TEST_F(Request, SettingsBeyondAsciiNameTheFoldersTheySay) {
  const std::string spool = dir / "form spool/donn\xc3\xa9" "es";
  std::filesystem::create_directories(spool);
  WriteFile(dir / "post processor \xc3\xa9.exe", ReadFile(FORMSPOOL_WIN_STUB));
  // Enough records that the name comes from reading the folder, some of
  // them named in lower case, as Windows lets them be.
  for (int n = 0; n < 20; ++n) {
    WriteFile(spool + "/" + (n % 7 == 3 ? "cgi" : "CGI") + std::to_string(n) + ".HFO", "");
  }
  CgiRun run = Make({{"CONTENT_TYPE", kForm}, {"CONTENT_LENGTH", "3"}}, "a=1");
  run.program = FORMSPOOL_WIDE_BUILD;
  CgiResult result = Timed(run);
  EXPECT_EQ(result.out, Success(kReferer));
  ExpectStamped(ReadFile(spool + "/CGI20.HFO"),
                [](time_t when) { return Nl(HeaderLines("192.0.2.7", when) + "a=1\n"); });
  // One argument, the blank inside it.
  EXPECT_EQ(PostArgs(), "argc=1\narg=form spool\\donn\xc3\xa9" "es\\CGI20.HFO\n");

  std::filesystem::remove_all(dir / "form spool");
  CgiResult failed = Timed(run);
  EXPECT_EQ(failed.out, Nl(OpenFailurePage("form spool\\donn\xc3\xa9" "es\\CGI0.HFO")));
}

TEST_F(Request, TheFolderIsListedWholeWithNamesAsWindowsComparesThem) {
  const std::string folder = dir / "donn\xc3\xa9" "es";
  std::filesystem::create_directories(folder);
  // Enough names that the listing comes in several fetches.
  std::vector<std::string> expected = {".", ".."};
  for (int n = 0; n < 3000; ++n) {
    WriteFile(folder + "/CGI" + std::to_string(n) + ".HFO", "");
    expected.push_back("CGI" + std::to_string(n) + ".HFO");
  }
  for (const char *name : {"cgi3000.hfo", "Cgi3001.Hfo", "r\xc3\xa9sum\xc3\xa9.txt"}) {
    WriteFile(folder + "/" + name, "");
  }
  expected.insert(expected.end(), {"CGI3000.HFO", "CGI3001.HFO", "R\xc3\xa9SUM\xc3\xa9.TXT"});
  std::sort(expected.begin(), expected.end());

  std::string out;
  ASSERT_EQ(Probe({"list", "Z:" + folder}, &out), 0);
  std::vector<std::string> listed;
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    listed.push_back(out.substr(at, end - at));
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(Probe({"list", "Z:" + dir / "missing"}), 2);
}
#endif

}  // namespace

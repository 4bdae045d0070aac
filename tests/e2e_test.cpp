// The end-to-end suite: the built program run as a web server runs it, its page,
// its record and its hand-off checked byte for byte. Built twice: for the
// native program, and with FORMSPOOL_WINE for formspool.exe under Wine, where
// the cases that test POSIX mechanisms do not apply.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "request_fixture.h"
#include "support.h"

namespace {

constexpr size_t kLimit = FORMSPOOL_BODY_LIMIT;

// "<device>:<inode>:<offset>" of a spool file, as the hand-off names a record.
std::string PlaceOf(const std::string &path, size_t offset) {
  struct stat st {};
  stat(path.c_str(), &st);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(offset);
}

TEST_F(Request, FormPostIsRecordedAnsweredAndHandedOn) {
  CgiResult result = Post(kForm, "name=Ann+Lee&msg=Hi%21");
  ExpectAccepted(result, "CGI0.HFO", "name=Ann Lee\nmsg=Hi!\n");
  EXPECT_EQ(ListDir(dir / "spool"), std::vector<std::string>{"CGI0.HFO"});
  std::map<std::string, std::string> env = PostEnv();
  EXPECT_EQ(env["FORMSPOOL_BODY_BYTES"], "22");
  EXPECT_EQ(env["CONTENT_LENGTH"], "22");
  if (!kWindows) {
    EXPECT_EQ(env["FORMSPOOL_RECORD"], PlaceOf(Spool("CGI0.HFO"), 0));
  }
}

TEST_F(Request, WithoutContentTypeOnlyTheHeaderIsRecordedAndNothingStarted) {
  CgiResult result = Timed(Make({{"REQUEST_METHOD", "GET"}}, ""));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, Nl(kHeader));
  ExpectRecord("CGI0.HFO", kClient, "");
  EXPECT_FALSE(PostProcessorStarted());
}

TEST_F(Request, MissingSpoolDirectoryGivesTheOpenFailurePageAndALine) {
  rmdir((dir / "spool").c_str());
  CgiResult result = Post(kForm, "a=1");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, OpenFailure("CGI0.HFO"));
  EXPECT_EQ(result.err, Complaint(Name("CGI0.HFO"), "No such file or directory"));
  EXPECT_FALSE(Exists(dir / "spool"));
  EXPECT_FALSE(PostProcessorStarted());
}

TEST_F(Request, ContentLengthDecidesHowMuchIsRead) {
  const std::string big(kLimit + 905, 'x');
  struct Case {
    std::string length;
    std::string body;
    std::string recorded;
    bool accepted = true;
  } cases[] = {
      // A body without a length is never read: it is not accepted.
      {kAbsent, "hello", "", false},
      {"-1", "hello", ""},
      {"abc", "hello", ""},
      {"", "hello", ""},
      {"12abc", "hello world!!!", "hello world!"},
      {"  +5", "hello world", "hello"},
      {"100", "short", "short"},  // more announced than sent
      {std::to_string(big.size()), big, std::string(kLimit, 'x')},
      {std::to_string(kLimit), big.substr(0, kLimit), std::string(kLimit, 'x')},
      {"99999999999999999999", "overflowing length", "overflowing length"},
      {"-99999999999999999999", "overflowing length", ""},
      {"-4294967295", "negative beyond 32 bits", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    CgiResult result =
        Timed(Make({{"CONTENT_TYPE", "text/plain"}, {"CONTENT_LENGTH", c.length}}, c.body));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, c.accepted ? Success() : IOError());
    ExpectRecord("CGI0.HFO", kClient, "Input = " + c.recorded + "\n");
    std::map<std::string, std::string> env = PostEnv();
    EXPECT_EQ(env["FORMSPOOL_ANSWER"], c.accepted ? "accepted" : "io-error");
    EXPECT_EQ(env["FORMSPOOL_BODY_BYTES"], std::to_string(c.recorded.size()));
    Forget();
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
    EXPECT_EQ(result.out, Success());
    ExpectRecord("CGI0.HFO", kClient, c.rest);
    Forget();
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
    EXPECT_EQ(result.out, Success());
    ExpectRecord("CGI0.HFO", kClient,
                 kWindows && !c.windows_rest.empty() ? c.windows_rest : c.rest);
    Forget();
  }
}

TEST_F(Request, TheFirstFreeNumberIsTaken) {
  for (int n : {0, 1, 2, 3, 4, 6}) {
    Touch(n, "old\n");
  }
  ExpectAccepted(Post(kForm, "a=1"), "CGI5.HFO", "a=1\n");
  EXPECT_EQ(ReadFile(Spool("CGI6.HFO")), "old\n");
}

TEST_F(FullSpool, WhenEveryNameExistsTheLastOneIsAppendedTo) {
  const std::string earlier = "earlier record\n";
  WriteFile(Spool("CGI9999.HFO"), earlier);
  ExpectAccepted(Post(kForm, "a=1"), "CGI9999.HFO", "a=1\n", earlier);
  // The hand-off names where this request's record starts: after the other.
  std::string place = PostEnv()["FORMSPOOL_RECORD"];
  if (kWindows) {
    EXPECT_EQ(place.substr(place.rfind(':')), ":" + std::to_string(earlier.size()));
  } else {
    EXPECT_EQ(place, PlaceOf(Spool("CGI9999.HFO"), earlier.size()));
  }
}

TEST_F(FullSpool, TheLastNameIsNeverWrittenThroughALink) {
  // Made from outside: Wine shows a POSIX symbolic link as the file it leads
  // to, as a system may show a link; the program must see through that too.
  WriteFile(dir / "victim", "precious\n");
  for (const char *target : {"../victim", "../missing"}) {
    SCOPED_TRACE(target);
    unlink(Spool("CGI9999.HFO").c_str());
    ASSERT_EQ(symlink(target, Spool("CGI9999.HFO").c_str()), 0);
    CgiResult result = Post(kForm, "a=1");
    EXPECT_EQ(result.out, OpenFailure("CGI9999.HFO"));
    EXPECT_EQ(result.err, Complaint(Name("CGI9999.HFO"), "not a plain file"));
    EXPECT_EQ(ReadFile(dir / "victim"), "precious\n");
    EXPECT_FALSE(Exists(dir / "missing"));
    EXPECT_FALSE(PostProcessorStarted());
  }
}

TEST_F(FullSpool, ConcurrentAppendersNeverInterleave) {
  constexpr int kRuns = 24;
  // Bodies large enough that a split write would show.
  auto field = [](int i) { return "run" + std::to_string(i) + "=" + std::string(4000, char('a' + i % 26)); };
  std::vector<std::thread> runs;
  std::atomic<int> accepted{0};
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([&, i] {
      CgiRun run = MakePost(kForm, field(i), {{"REMOTE_ADDR", "198.51.100." + std::to_string(i)}});
      if (RunCgi(run).out == Success()) {
        ++accepted;
      }
    });
  }
  for (auto &t : runs) {
    t.join();
  }
  EXPECT_EQ(accepted, kRuns);
  std::string all = ReadFile(Spool("CGI9999.HFO"));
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
  // Each record is its header lines and its one field line, whole.
  std::vector<bool> seen(kRuns);
  std::vector<Record> records = SplitRecords(all);
  ASSERT_EQ(records.size(), size_t{kRuns});
  for (const Record &record : records) {
    ASSERT_TRUE(record.headed);
    const std::string prefix = "198.51.100.";
    ASSERT_EQ(record.address.compare(0, prefix.size(), prefix), 0) << record.address;
    int i = std::stoi(record.address.substr(prefix.size()));
    ASSERT_TRUE(i >= 0 && i < kRuns && !seen[static_cast<size_t>(i)]);
    seen[static_cast<size_t>(i)] = true;
    EXPECT_EQ(record.rest, field(i) + "\n") << "record of run " << i;
  }
}

TEST_F(Request, SimultaneousRequestsEachGetAFileOfTheirOwn) {
  constexpr int kRuns = 40;
  std::vector<std::thread> runs;
  std::vector<std::string> pages(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([&, i] {
      pages[static_cast<size_t>(i)] = RunCgi(MakePost(kForm, "n=" + std::to_string(i))).out;
    });
  }
  for (auto &t : runs) {
    t.join();
  }
  std::vector<bool> seen(kRuns);
  for (int n = 0; n < kRuns; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(pages[static_cast<size_t>(n)], Success());
    std::string content = ReadFile(Spool("CGI" + std::to_string(n) + ".HFO"));
    if (kWindows) {
      content.erase(std::remove(content.begin(), content.end(), '\r'), content.end());
    }
    std::vector<Record> records = SplitRecords(content);
    ASSERT_EQ(records.size(), 1u) << content;
    ASSERT_TRUE(records[0].headed) << content;
    std::smatch field;
    ASSERT_TRUE(std::regex_match(records[0].rest, field, std::regex("n=(\\d+)\n"))) << content;
    int i = std::stoi(field[1]);
    ASSERT_TRUE(i >= 0 && i < kRuns && !seen[static_cast<size_t>(i)]);
    seen[static_cast<size_t>(i)] = true;
  }
  EXPECT_EQ(ListDir(dir / "spool").size(), size_t{kRuns});
}

TEST_F(Request, AFailedWriteGivesTheIOErrorPageALineAndStillHandsOn) {
  CgiRun run = MakePost("text/plain", std::string(2000, 'z'));
  run.file_size_limit = 100;
  CgiResult result = Timed(run);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, IOError());
  EXPECT_EQ(ReadFile(Spool("CGI0.HFO")).size(), 100u);
  // The post-processor, under the same file size limit, is started; what it
  // is told is checked where no limit cuts its notes (the fault suite).
  EXPECT_EQ(PostArgs(), Args("CGI0.HFO"));
  const std::string line = "formspool: " + Name("CGI0.HFO") + ": ";
  EXPECT_EQ(result.err.compare(0, line.size(), line), 0) << result.err;
  if (!kWindows) {
    EXPECT_EQ(result.err, Complaint(Name("CGI0.HFO"), "File too large"));
  }
}

TEST_F(Request, DateAndTimeAreLocal) {
  // Three hours east of UTC, whatever the machine's own zone is.
  CgiResult result = Post(kForm, "a=1", {{"TZ", "XST-3"}});
  EXPECT_EQ(result.out, Success());
  ExpectStamped(ReadFile(Spool("CGI0.HFO")), [](time_t when) {
    return Nl(HeaderLines(kClient, when + 3 * 3600) + "a=1\n");
  });
}

TEST_F(Request, AnAbsentAddressIsRecordedEmpty) {
  CgiResult result = Post(kForm, "a=1", {{"REMOTE_ADDR", kAbsent}});
  EXPECT_EQ(result.out, Success());
  ExpectRecord("CGI0.HFO", "", "a=1\n");
}

TEST_F(Request, TheReturnLinkLeadsBackToAWebPageOrHome) {
  struct Case {
    std::string referer;
    std::string href;
  } cases[] = {
      {kReferer, kReferer},
      {"https://x.test/form", "https://x.test/form"},
      {"HTTP://X.TEST/", "HTTP://X.TEST/"},
      {"http://x.test/?a=1&b=\"><script>'x'</script>",
       "http://x.test/?a=1&amp;b=&quot;&gt;&lt;script&gt;'x'&lt;/script&gt;"},
      // No web page to return to: an empty link would request the program again.
      {kAbsent, "/"},
      {"", "/"},
      {"javascript:alert(1)", "/"},
      {"data:text/html,<p>", "/"},
      {"ftp://x.test/", "/"},
      {"/form.html", "/"},
      {" http://x.test/", "/"},
      {"httpx://x.test/", "/"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.referer);
    CgiResult result = Post(kForm, "a=1", {{"HTTP_REFERER", c.referer}});
    EXPECT_EQ(result.out, Success(c.href));
    CgiResult failed = Post(kForm, "a=1", {{"HTTP_REFERER", c.referer}, {"CONTENT_LENGTH", kAbsent}});
    EXPECT_EQ(failed.out, IOError(c.href));
    Forget();
    unlink(Spool("CGI1.HFO").c_str());
  }
}

TEST_F(Request, ABodyBeyondTheLimitIsReadToItsEndButNotRecorded) {
  std::string body(200 * 1024, 'q');
  for (const std::string type : {"text/plain", kAbsent.c_str()}) {
    SCOPED_TRACE(type);
    CgiResult result = Post(type, body);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.body_written, body.size());
    if (type != kAbsent) {
      // The post-processor can tell the record was cut.
      std::map<std::string, std::string> env = PostEnv();
      EXPECT_EQ(env["FORMSPOOL_BODY_BYTES"], std::to_string(kLimit));
      EXPECT_EQ(env["CONTENT_LENGTH"], std::to_string(body.size()));
    }
    Forget();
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
  EXPECT_EQ(result.out, Success());
  ExpectRecord("CGI0.HFO", kClient, "a=1\n");
}

// The body as the program records it: as it came on POSIX; on Windows as the
// runtime's text mode delivers it from a pipe that closes after the announced
// body (CR LF read as LF, a lone CR kept, Ctrl-Z ending the text).
std::string AsRead(const std::string &body) {
  const std::string cut = body.substr(0, body.find('\x1a'));
  if (!kWindows) {
    return body.substr(0, kLimit);
  }
  std::string text;
  for (size_t i = 0; i < cut.size() && text.size() < kLimit; ++i) {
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
  const std::string short_of_limit(kLimit - 1, 'x');
  struct Case {
    const char *what;
    std::string type;
    std::string body;
  } cases[] = {
      {"multipart", "multipart/form-data; boundary=b7MA4YWxk", multipart},
      {"textarea", "text/plain", "line one\r\nline two\r\n"},
      {"CR last", "text/plain", "ends in CR\r"},
      {"CR LF at the limit", "text/plain", short_of_limit + "\r\nmore"},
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
    EXPECT_EQ(result.out, Success());
    // All of the body was read, also what follows a Ctrl-Z.
    EXPECT_EQ(result.body_written, c.body.size());
    ExpectRecord("CGI0.HFO", kClient, "Input = " + AsRead(c.body) + "\n");
    EXPECT_EQ(PostArgs(), Args("CGI0.HFO"));
    Forget();
  }
}

TEST_F(Request, ASpoolFileIsLockedFromItsCreateToItsClose) {
  // A post-processor run over the whole folder must be able to tell a record
  // that is still being written: here the body has not come yet.
  CgiRun run = Make({{"CONTENT_TYPE", kForm}, {"CONTENT_LENGTH", "3"}}, "a=1");
  bool locked_while_waiting = false;
  run.before_body = [&](int) {
    locked_while_waiting = WaitFor([&] { return IsLocked(Spool("CGI0.HFO")); });
  };
  CgiResult result = Timed(run);
  EXPECT_TRUE(locked_while_waiting);
  ExpectAccepted(result, "CGI0.HFO", "a=1\n");
  EXPECT_FALSE(IsLocked(Spool("CGI0.HFO")));
}

TEST_F(Request, ASlowPostProcessorDoesNotHoldTheResponse) {
  WriteFile(dir / "hold", "");
  CgiResult result = Post(kForm, "a=1");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, Success());
  // The program is done and its output closed while the post-processor waits.
  EXPECT_EQ(PostArgs(), Args("CGI0.HFO"));
  EXPECT_FALSE(Exists(dir / "post.finished"));
  WriteFile(dir / "release", "");
  EXPECT_TRUE(WaitFor([&] { return Exists(dir / "post.finished"); }));
}

TEST_F(Request, AMissingPostProcessorChangesNothingButALine) {
  const std::string file = kWindows ? "postprocessor.exe" : "postprocessor";
  const std::string program = std::string(kWindows ? ".\\" : "./") + file;
  unlink((dir / file).c_str());
  CgiResult result = Post(kForm, "a=1");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, Success());
  ExpectRecord("CGI0.HFO", kClient, "a=1\n");
  EXPECT_EQ(result.err, Complaint(program, "No such file or directory"));
}

TEST_F(Request, AVisitorWhoLeftCostsNeitherRecordNorPostProcessing) {
  CgiRun gone = MakePost(kForm, "a=1");
  gone.close_stdout = true;
  CgiResult result = Timed(gone);
  EXPECT_EQ(result.exit_status, 0);
  ExpectRecord("CGI0.HFO", kClient, "a=1\n");
  EXPECT_EQ(PostArgs(), Args("CGI0.HFO"));
}

TEST_F(Request, ThePostProcessorGetsNoClientVariablesAndOneOfEachHandOff) {
  CgiResult result = Post(kForm, "a=1", {{"HTTP_PROXY", "http://evil.test:1"},
                                         {"HTTP_USER_AGENT", "probe"},
                                         {"SERVER_NAME", "example.test"},
                                         {"FORMSPOOL_ANSWER", "set by the server"}});
  EXPECT_EQ(result.out, Success());
  EXPECT_EQ(PostArgs(), Args("CGI0.HFO"));
  std::string env = ReadFile(dir / "post.env");
  if (kWindows) {
    env.erase(std::remove(env.begin(), env.end(), '\r'), env.end());
  }
  EXPECT_EQ(env.find("HTTP_"), std::string::npos) << env;
  EXPECT_NE(env.find("\nSERVER_NAME=example.test\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nREMOTE_ADDR=192.0.2.7\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nFORMSPOOL_ANSWER=accepted\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("FORMSPOOL_ANSWER"), env.rfind("FORMSPOOL_ANSWER")) << env;
}

TEST_F(Request, RunByHandItAnswersHelpAndVersionAndNothingElse) {
  struct Case {
    std::string gateway;  // GATEWAY_INTERFACE
    std::vector<std::string> args;
    std::string out;      // "" for a normal run
  } cases[] = {
      {kAbsent, {"--help"}, "Usage: formspool\n"},
      {kAbsent, {"--version"}, std::string("formspool ") + FORMSPOOL_VERSION + "\n"},
      // Run by a server, arguments are the query's words (Apache): ignored.
      {"CGI/1.1", {"--help"}, ""},
      {"CGI/1.1", {"--version"}, ""},
      {kAbsent, {"--help", "--version"}, ""},
      {kAbsent, {"-h"}, ""},
      {kAbsent, {}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.gateway + ::testing::PrintToString(c.args));
    CgiRun run = MakePost(kForm, "a=1", {{"GATEWAY_INTERFACE", c.gateway}});
    run.args = c.args;
    CgiResult result = Timed(run);
    EXPECT_EQ(result.exit_status, 0);
    if (c.out.empty()) {
      ExpectAccepted(result, "CGI0.HFO", "a=1\n");
    } else {
      EXPECT_EQ(result.out.compare(0, Nl(c.out).size(), Nl(c.out)), 0) << result.out;
      EXPECT_EQ(ListDir(dir / "spool"), std::vector<std::string>{});
      EXPECT_FALSE(PostProcessorStarted());
    }
    Forget();
  }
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
      every_byte.substr(0, kLimit),
      std::string(kLimit, '&'),
      std::string(kLimit, '='),
      // The record grows most from a body of one-byte items without "=".
      [] {
        std::string items;
        while (items.size() + 2 <= kLimit) items += "a&";
        return items + "a";
      }(),
      "a=%%%%41&b=%4%41&c=%GG&d=%&e=%%&f=%0&g=%0%&h=%%0A&%=%&%%=1&i=%41%",
      "=&==&=%3D=&%26=%26",
  };
  for (const std::string &body : bodies) {
    SCOPED_TRACE(body.substr(0, 60));
    CgiResult result = Post(kForm, body);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, Success());
    ExpectRecord("CGI0.HFO", kClient, ReferenceFields(body));
    Forget();
  }
  // The reference agrees with the rules where they are written down.
  EXPECT_EQ(ReferenceFields(std::string(4095, '=')), std::string(4095, '=') + "\n");
  EXPECT_EQ(ReferenceFields("a=%%%%41&b=%4%41"), "a=A\nb=4A\n");
}

#ifndef FORMSPOOL_WINE
// What only POSIX systems have: modes, signals, sessions, descriptors.

TEST_F(Request, ThePostProcessorStartsDetached) {
  ExpectAccepted(Post(kForm, "a=1"), "CGI0.HFO", "a=1\n");
  EXPECT_EQ(ReadFile(dir / "post.fds"), "/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_EQ(ReadFile(dir / "post.session"), "leader\n");
  // Nothing blocked, nothing ignored, apart from the C library's two internal
  // signals (32 and 33), which no program can see or set.
  std::map<std::string, std::string> signals = ReadSettings(dir / "post.signals", ':');
  ASSERT_EQ(signals.size(), 2u) << ReadFile(dir / "post.signals");
  EXPECT_EQ(std::stoull(signals["SigBlk"], nullptr, 16), 0u);
  const unsigned long long internal = 3ull << 31;
  EXPECT_EQ(std::stoull(signals["SigIgn"], nullptr, 16) & ~internal, 0u);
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
    EXPECT_EQ(result.out, Success());
    ExpectRecord("CGI0.HFO", kClient,
                 type == kForm ? ReferenceFields(raw) : "Input = " + raw + "\n");
    Forget();
  }
}

mode_t ModeOf(const std::string &path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(Request, RecordsAreForTheOwnerAndGroupWhateverTheUmask) {
  for (mode_t umask : {0000, 0022, 0077, 0777}) {
    SCOPED_TRACE(umask);
    CgiRun run = MakePost(kForm, "a=1");
    run.umask = umask;
    CgiResult result = Timed(run);
    EXPECT_EQ(result.out, Success());
    EXPECT_EQ(ModeOf(Spool("CGI0.HFO")), 0640u);
    Forget();
  }
}

TEST_F(FullSpool, ALastNameMadeAfreshIsForTheOwnerAndGroupToo) {
  CgiRun run = MakePost(kForm, "a=1");
  run.umask = 0;
  ExpectAccepted(Timed(run), "CGI9999.HFO", "a=1\n");
  EXPECT_EQ(ModeOf(Spool("CGI9999.HFO")), 0640u);
}

TEST_F(Request, ALargerBuiltInLimitKeepsLongNonLatinText) {
  // About 175,000 Cyrillic letters fit the largest limit; the default one
  // holds some 700.
  std::string message;
  std::string encoded;
  for (int i = 0; i < 100000; ++i) {
    message += "\xd0\xb6";  // Cyrillic zhe
    encoded += "%D0%B6";
  }
  const std::string body = "msg=" + encoded + "&after=kept";
  CgiRun run = MakePost(kForm, body);
  run.program = FORMSPOOL_LARGE_BUILD;
  ExpectAccepted(Timed(run), "CGI0.HFO", "msg=" + message + "\nafter=kept\n");
  EXPECT_EQ(PostEnv()["FORMSPOOL_BODY_BYTES"], std::to_string(body.size()));
  Forget();

  // Beyond it, the record is cut and the post-processor can tell.
  const std::string raw(FORMSPOOL_LARGE_LIMIT + 10, 'r');
  run = MakePost("text/plain", raw);
  run.program = FORMSPOOL_LARGE_BUILD;
  ExpectAccepted(Timed(run), "CGI0.HFO", "Input = " + raw.substr(0, FORMSPOOL_LARGE_LIMIT) + "\n");
  EXPECT_EQ(PostEnv()["FORMSPOOL_BODY_BYTES"], std::to_string(FORMSPOOL_LARGE_LIMIT));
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

  CgiRun run = MakePost(kForm, "name=Ann+Lee&msg=Hi%21");
  run.program = FORMSPOOL_REAL_BUILD;
  CgiResult result = Timed(run);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, Success());
  ExpectStamped(ReadFile(drive_c + "/temp/CGI1.HFO"), [](time_t when) {
    return Nl(HeaderLines(kClient, when) + "name=Ann Lee\nmsg=Hi!\n");
  });
  // The post-processor runs in the program's working directory.
  EXPECT_EQ(PostArgs(), "argc=1\narg=c:\\temp\\CGI1.HFO\n");
  std::filesystem::remove_all(drive_c + "/temp");
}

TEST_F(FullSpool, ALastNameWithASecondHardLinkIsRefused) {
  // The other name may be anywhere on the volume, outside the spool folder.
  WriteFile(dir / "victim", "precious\n");
  ASSERT_EQ(link((dir / "victim").c_str(), Spool("CGI9999.HFO").c_str()), 0);
  CgiResult result = Post(kForm, "a=1");
  EXPECT_EQ(result.out, OpenFailure("CGI9999.HFO"));
  EXPECT_EQ(result.err, Complaint(Name("CGI9999.HFO"), "has more than one link"));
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
  CgiRun run = MakePost(kForm, "a=1");
  run.program = FORMSPOOL_WIDE_BUILD;
  CgiResult result = Timed(run);
  EXPECT_EQ(result.out, Success());
  ExpectStamped(ReadFile(spool + "/CGI20.HFO"),
                [](time_t when) { return Nl(HeaderLines(kClient, when) + "a=1\n"); });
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

// The server suite: formspool behind lighttpd with mod_cgi, Apache httpd with
// mod_cgid and nginx with fcgiwrap, each configured with its snippet from
// conf/ and reached with curl; and the README showing each snippet.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "pages.h"
#include "support.h"
#include "web_server.h"

namespace fs = std::filesystem;

namespace {

// The most bytes of a body that a record keeps; the large-body test builds both its first size and
// its expected cut from it.
constexpr size_t kLimit = FORMSPOOL_BODY_LIMIT;
// Where the Return link leads when curl sends no referer.
const std::string kHome = "/";
// Holds each of & < > and ", so a success page that left one of them unescaped would differ from
// kRefererShown.
const std::string kRefererSent = "http://forms.test/contact?x=1&y=<b>\"q\"";
const std::string kRefererShown = "http://forms.test/contact?x=1&amp;y=&lt;b&gt;&quot;q&quot;";

// Each test runs once per server kind, against a server started for that test alone. Requests go
// through Request, which notes the time around them, and the results are read from the server's
// CGI directory: records from spool/, and what the post-processor saw from the post.* files.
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
    // The server works inside the scratch directory, so each test starts with a spool of its own
    // and the first record is CGI0.HFO.
    server = std::make_unique<WebServer>(kind, dir.path);
    ASSERT_TRUE(server->Start()) << server->ErrorLog();
  }
  void TearDown() override {
    // server is still null when SetUp ends before creating it, and then there is no log to print.
    if (HasFailure() && server) {
      std::cerr << "server log:\n" << server->ErrorLog();
    }
  }

  std::string Spool(const std::string &name) const { return server->cgi_dir() + "/spool/" + name; }
  // The post-processor may still be starting when the response arrives, so this waits for
  // post.args. kRecordingStub moves that file into place after writing its other reports, so once
  // it exists post.env is complete too.
  std::string PostArgs() const {
    WaitFor([&] { return Exists(server->cgi_dir() + "/post.args"); });
    return ReadFile(server->cgi_dir() + "/post.args");
  }
  // PostArgs is called only for its wait; its result is dropped.
  std::map<std::string, std::string> PostEnv() const {
    PostArgs();
    return ReadSettings(server->cgi_dir() + "/post.env");
  }

  // The clock is read on both sides of the request, because the record's own time lies somewhere
  // between the two and ExpectRecord must reproduce it.
  Response Request(const std::vector<std::string> &options, const std::string &path = "") {
    before = time(nullptr);
    Response response = Curl(server->url() + path, options, dir);
    after = time(nullptr);
    return response;
  }

  // The record in the named file, with its clock lines from the last request.
  void ExpectRecord(const std::string &name, const std::string &rest) const {
    // The record's clock has whole seconds. If the request began at 12:00:00 and ended at
    // 12:00:01, either stamp passes: the later is tried first, and only a mismatch falls back to
    // the earlier, with the failure reported from there. A stamp strictly between the two would
    // match neither.
    std::string record = ReadFile(Spool(name));
    if (record != HeaderLines("127.0.0.1", after, false) + rest) {
      EXPECT_EQ(record, HeaderLines("127.0.0.1", before, false) + rest) << name;
    }
  }

  // Declared before server, so it is destroyed after it: the directory is still there while the
  // server object is torn down.
  ScratchDir dir;
  std::unique_ptr<WebServer> server;
  time_t before = 0;
  time_t after = 0;
};

TEST_P(Server, AFormPostIsRecordedAndAccepted) {
  Response r = Request({"--data", "name=Ann+Lee&msg=Hi%21", "-e", kRefererSent});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, SuccessBody(kRefererShown));
  ExpectRecord("CGI0.HFO", "name=Ann Lee\nmsg=Hi!\n");
  // This must come before post.env is read below, since that read has no wait of its own.
  EXPECT_EQ(PostArgs(), "argc=1\narg=spool/CGI0.HFO\n");
  // The server's own variables reach the post-processor, the visitor's not.
  std::string env = ReadFile(server->cgi_dir() + "/post.env");
  EXPECT_EQ(env.find("HTTP_"), std::string::npos) << env;
  EXPECT_NE(env.find("REMOTE_ADDR=127.0.0.1\n"), std::string::npos) << env;
  EXPECT_NE(env.find("FORMSPOOL_ANSWER=accepted\n"), std::string::npos) << env;
  // Counts the body as sent, not as decoded: "name=Ann+Lee" is 12 bytes, "&" 1 and "msg=Hi%21" 9,
  // which makes 22.
  EXPECT_NE(env.find("FORMSPOOL_BODY_BYTES=22\n"), std::string::npos) << env;
}

// A charset parameter on the form type is enough to leave the body undecoded: %41 stays %41
// instead of becoming A. The text body ends in a newline of its own and the record adds another,
// hence the two at its end.
TEST_P(Server, OtherBodiesAreRecordedRaw) {
  struct Case {
    std::vector<std::string> options;
    std::string rest;
  } cases[] = {
      {{"-H", "Content-Type: application/x-www-form-urlencoded; charset=UTF-8", "--data",
        "a=1&b=%41"},
       "Input = a=1&b=%41\n"},
      {{"-H", "Content-Type: text/plain", "--data-binary", "line one\nline two\n"},
       "Input = line one\nline two\n\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rest);
    Response r = Request(c.options);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, SuccessBody(kHome));
    ExpectRecord("CGI0.HFO", c.rest);
    // Frees number 0 again; otherwise the next case would be recorded in CGI1.HFO.
    unlink(Spool("CGI0.HFO").c_str());
  }
}

TEST_P(Server, AMultipartPostIsRecordedRaw) {
  Response r = Request({"-F", "name=Ann Lee", "-F", "msg=Hi!"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, SuccessBody(kHome));
  std::string record = ReadFile(Spool("CGI0.HFO"));
  std::smatch boundary;
  // curl makes up a new boundary for each request, so the test takes it from the record and then
  // builds the whole expected body around it.
  ASSERT_TRUE(std::regex_search(record, boundary, std::regex("Input = (--[-0-9A-Za-z]+)\r\n")))
      << record;
  // The capture includes the two dashes that open a delimiter, so b serves as it is between the
  // parts and needs only "--" after it at the end.
  const std::string b = boundary[1];
  ExpectRecord("CGI0.HFO", "Input = " + b +
                               "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nAnn Lee\r\n" +
                               b + "\r\nContent-Disposition: form-data; name=\"msg\"\r\n\r\nHi!\r\n" +
                               b + "--\r\n\n");
}

TEST_P(Server, AChunkedBodyIsAcceptedOnlyWhereTheServerSaysItsLength) {
  // lighttpd and nginx read the whole body and pass its length; Apache passes
  // it on as it comes, without CONTENT_LENGTH, and the program reads nothing.
  Response r = Request({"-H", "Transfer-Encoding: chunked", "--data", "a=1"});
  EXPECT_EQ(r.status, 200);
  const bool length_passed = GetParam() != "apache";
  EXPECT_EQ(r.body, length_passed ? SuccessBody(kHome) : IOErrorBody(kHome));
  // Without a length the record is still made, but holds its header lines alone.
  ExpectRecord("CGI0.HFO", length_passed ? "a=1\n" : "");
  // The post-processor is run for the failed request too, and learns of the failure from this
  // variable.
  EXPECT_EQ(PostEnv()["FORMSPOOL_ANSWER"], length_passed ? "accepted" : "io-error");
}

TEST_P(Server, AGetWithoutBodyGetsTheHeaderAloneWhateverItsQuery) {
  // Apache passes a query without "=" to the program as its arguments.
  for (const std::string query : {"", "?--help", "?--version"}) {
    SCOPED_TRACE(query);
    Response r = Request({}, query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    ExpectRecord("CGI0.HFO", "");
    unlink(Spool("CGI0.HFO").c_str());
  }
  // Absence cannot be waited for, so the test gives a wrongly started post-processor a fixed 300
  // ms to leave its file.
  usleep(300 * 1000);
  EXPECT_FALSE(Exists(server->cgi_dir() + "/post.args"));
}

TEST_P(Server, LargeBodiesAreAnsweredAndCutAtTheLimit) {
  // One size lies just past the limit; the other, 204800 bytes, is more than a Linux pipe holds by
  // default (64 KiB).
  for (size_t size : {kLimit + 905, size_t{200 * 1024}}) {
    SCOPED_TRACE(size);
    std::string body = "big=" + std::string(size - 4, 'x');
    // Passed as a file because Linux refuses a single argument as long as the larger body.
    WriteFile(dir / "body", body);
    Response r = Request({"-H", "Content-Type: text/plain", "--data-binary", "@" + (dir / "body")});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, SuccessBody(kHome));
    ExpectRecord("CGI0.HFO", "Input = " + body.substr(0, kLimit) + "\n");
    unlink(Spool("CGI0.HFO").c_str());
  }
}

TEST_P(Server, AMissingSpoolDirectoryGivesTheOpenFailurePageAndALogLine) {
  fs::remove_all(server->cgi_dir() + "/spool");
  WriteFile(dir / "body", std::string(200 * 1024, 'y'));
  Response r = Request({"--data-binary", "@" + (dir / "body")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, OpenFailureBody("spool/CGI0.HFO"));
  // The server puts the program's standard error in its error log.
  const std::string line = "formspool: spool/CGI0.HFO: No such file or directory";
  // The log is polled, since the line may reach it after the response has reached curl.
  EXPECT_TRUE(WaitFor([&] { return server->ErrorLog().find(line) != std::string::npos; }))
      << server->ErrorLog();
}

TEST_P(Server, OnlyTheProgramIsReachableUnderItsAlias) {
  // Beside the program lie the post-processor (here a file that says what
  // it is), the stub and the spool: none of them may be served or run.
  for (const std::string path : {"/cgi-bin/formspool-post", "/cgi-bin/formspoolx",
                                 "/cgi-bin/formspool/", "/cgi-bin/formspool/formspool-post",
                                 "/cgi-bin/formspool/postprocessor", "/cgi-bin/postprocessor",
                                 "/cgi-bin/spool/", "/cgi-bin/"}) {
    SCOPED_TRACE(path);
    Response r = Curl(server->url(path), {}, dir);
    // The status alone would not show a leak inside an error page, so the body is also searched
    // for the text of the files that lie there.
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.body.find(kUnservedMarker), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("#!/bin/sh"), std::string::npos) << r.body;
  }
  // A run of the program claims a spool file, so an empty spool shows that none of these paths
  // started it. This has to be checked before the request below, which makes a record.
  EXPECT_EQ(ListDir(server->cgi_dir() + "/spool"), std::vector<std::string>{});
  // Shows that the refusals above did not come from a server that answers nothing.
  EXPECT_EQ(Curl(server->url(), {}, dir).status, 200);
}

TEST_P(Server, ASlowPostProcessorDoesNotHoldTheResponse) {
  // The stub looks for "hold" after reporting its arguments, then waits for "release", for 600
  // turns of 0.1 s at most.
  WriteFile(server->cgi_dir() + "/hold", "");
  Response r = Request({"--data", "a=1"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, SuccessBody(kHome));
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
    // --next starts a new request with its own options; without it curl would join all the --data
    // values into one body. That is also why -o and -w are repeated for each.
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
  // Looks for any character but 2, 0 and newline, so a 404 is caught at its first digit.
  EXPECT_EQ(codes.find_first_not_of("200\n"), std::string::npos) << codes;
  std::set<std::string> seen;
  for (int n = 0; n < kRequests; ++n) {
    std::vector<Record> records = SplitRecords(ReadFile(Spool("CGI" + std::to_string(n) + ".HFO")));
    // Two requests that claimed the same name would show here as two records in one file, or as a
    // missing file further on.
    ASSERT_EQ(records.size(), 1u) << n;
    ASSERT_TRUE(records[0].headed) << n;
    EXPECT_EQ(records[0].address, "127.0.0.1");
    ASSERT_TRUE(std::regex_match(records[0].rest, std::regex("n=\\d+\n"))) << records[0].rest;
    seen.insert(records[0].rest);
  }
  // Every body was different, so 200 distinct records mean that none was lost or stored twice.
  EXPECT_EQ(seen.size(), size_t{kRequests});
  // The loop read only CGI0 to CGI199; this rules out files under other names.
  EXPECT_EQ(ListDir(server->cgi_dir() + "/spool").size(), size_t{kRequests});
}

INSTANTIATE_TEST_SUITE_P(, Server, ::testing::Values("lighttpd", "apache", "nginx"),
                         [](const auto &test) { return test.param; });

// The match is byte for byte, with the paths given here filled in, so a change to a file in conf/
// must be repeated in the README.
TEST(Readme, ShowsEachServerSnippet) {
  std::string readme = ReadFile(std::string(FORMSPOOL_SOURCE_DIR) + "/README.md");
  for (const char *name : {"lighttpd.conf", "apache.conf", "nginx.conf"}) {
    std::string snippet =
        Snippet(name, "/usr/local/libexec/formspool", "/run/fcgiwrap.socket");
    EXPECT_NE(readme.find(snippet), std::string::npos) << name << ":\n" << snippet;
  }
}

}  // namespace

// The load suite: 2,000 submissions from 64 parallel clients through lighttpd,
// also with the spool nearly full, so that the last names and the appends to
// CGI9999.HFO are taken under concurrency.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pages.h"
#include "support.h"
#include "web_server.h"

namespace fs = std::filesystem;

namespace {

// Posts n=0 to n=count-1 with curl, `parallel` at a time, each page into
// dir/pages/<n>; returns curl's exit status.
int PostNumbered(const WebServer &server, const ScratchDir &dir, int count, int parallel) {
  // curl's -o does not create missing directories, so the page directory has to exist before any
  // transfer starts.
  fs::create_directories(dir / "pages");
  std::vector<std::string> argv = {"curl", "-sS", "--no-progress-meter", "--max-time", "300",
                                   "-Z", "--parallel-max", std::to_string(parallel)};
  for (int i = 0; i < count; ++i) {
    // --next ends one request's options. Without it curl would join the --data values with "&"
    // into a single body, n=0&n=1 and so on, instead of posting each number by itself.
    if (i > 0) {
      argv.push_back("--next");
    }
    std::vector<std::string> one = {"-o", dir / ("pages/" + std::to_string(i)), "--data",
                                    "n=" + std::to_string(i), server.url()};
    argv.insert(argv.end(), one.begin(), one.end());
  }
  int status = 0;
  Capture(argv, &status);
  return status;
}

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
  // A prefill of 9990 takes CGI0.HFO to CGI9989.HFO and leaves ten names up to CGI9999.HFO. The
  // files are empty so that the count below can tell them from written records.
  for (int n = 0; n < prefill; ++n) {
    WriteFile(spool + "/CGI" + std::to_string(n) + ".HFO", "");
  }
  EXPECT_EQ(PostNumbered(server, dir, kRequests, 64), 0);
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(ReadFile(dir / ("pages/" + std::to_string(i))), SuccessBody("/")) << i;
  }

  // Every record: its three header lines and its one field, whole.
  const std::regex field("n=(\\d+)\n");
  // Indexed by the submitted number: a lost submission leaves 0 and a duplicated one gives 2 or
  // more, so only an entry of exactly 1 is right.
  std::vector<int> seen(kRequests, 0);
  int files = 0;
  for (const std::string &name : ListDir(spool)) {
    std::string content = ReadFile(spool + "/" + name);
    if (content.empty()) {
      continue;  // prefilled
    }
    ++files;
    std::vector<Record> records = SplitRecords(content);
    for (const Record &record : records) {
      ASSERT_TRUE(record.headed) << name;
      ASSERT_EQ(record.address, "127.0.0.1") << name;
      std::smatch number;
      // regex_match has to cover all of the rest, so a cut-off line, a second field or text mixed
      // in from another writer fails here.
      ASSERT_TRUE(std::regex_match(record.rest, number, field)) << name << ": " << record.rest;
      ++seen[static_cast<size_t>(std::stoi(number[1]))];
    }
    // Only the last name may collect several records; a second record under any other name means
    // two requests shared it.
    if (name != "CGI9999.HFO") {
      ASSERT_EQ(records.size(), 1u) << name;
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kRequests);
  // With no prefill each request gets its own file, 2000 in all. With 9990 there are 10 files:
  // nine hold one record each and CGI9999.HFO holds the other 1991.
  EXPECT_EQ(files, prefill == 0 ? kRequests : 10000 - prefill);
}

INSTANTIATE_TEST_SUITE_P(, Load, ::testing::Values(0, 9990),
                         [](const auto &test) { return "Prefilled" + std::to_string(test.param); });

// The whole road under load: 200 submissions through lighttpd, each handed to
// the delivery stage as it is written, while sweeps run over the same spool.
TEST(LoadDelivered, EverySubmissionIsStoredOnceWhileSweepsRace) {
  REQUIRE_TOOLS("lighttpd", "curl");
  constexpr int kSubmissions = 200;
  ScratchDir dir;
  WebServer server("lighttpd", dir.path);
  ASSERT_TRUE(server.Start()) << server.ErrorLog();
  const std::string cgi = server.cgi_dir();
  const std::string post = cgi + "/postprocessor";
  // Unlinking first makes the write create a new file, so if the name is a link its target is not
  // overwritten.
  unlink(post.c_str());
  WriteFile(post, ReadFile(FORMSPOOL_POST_TEST_BUILD));
  chmod(post.c_str(), 0755);

  std::atomic<bool> sending{true};
  std::thread sweeps([&] {
    while (sending) {
      int status = 0;
      Capture({"sh", "-c", "cd '" + cgi + "' && ./postprocessor sweep 2>/dev/null"}, &status);
    }
  });
  int status = PostNumbered(server, dir, kSubmissions, 32);
  // The flag must be cleared before the join, or the sweep loop would never end. No ASSERT stands
  // between the thread's start and the join, because returning early would destroy a joinable
  // thread and terminate the program.
  sending = false;
  sweeps.join();
  EXPECT_EQ(status, 0);
  for (int i = 0; i < kSubmissions; ++i) {
    ASSERT_EQ(ReadFile(dir / ("pages/" + std::to_string(i))), SuccessBody("/")) << i;
  }
  // The per-request deliveries run detached: wait until the spool is empty.
  auto waiting = [&] {
    size_t left = ListDir(cgi + "/spool/new").size();
    for (const std::string &name : ListDir(cgi + "/spool")) {
      // Counts only names that begin with "CGI", so subdirectories such as new and done do not
      // keep the total above zero.
      left += name.rfind("CGI", 0) == 0 ? 1 : 0;
    }
    return left;
  };
  EXPECT_TRUE(WaitFor([&] { return waiting() == 0; }, 120)) << waiting() << " not delivered";

  std::string exported = Capture(
      {"sh", "-c", "cd '" + cgi + "' && ./postprocessor export --format json"}, &status);
  EXPECT_EQ(status, 0);
  // Accepts only a row with status ok, a single field n and a null raw; the captured digits are
  // the submitted number.
  const std::regex line(R"re(\{"id":\d+,"received":"[^"]+","remote_addr":"127\.0\.0\.1",)re"
                        R"re("status":"ok","fields":\[\["n","(\d+)"\]\],"raw":null\})re");
  std::vector<int> seen(kSubmissions, 0);
  size_t rows = 0;
  for (size_t at = 0; at < exported.size(); ++rows) {
    size_t end = exported.find('\n', at);
    std::string one = exported.substr(at, end - at);
    at = end + 1;
    std::smatch number;
    ASSERT_TRUE(std::regex_match(one, number, line)) << one;
    ++seen[static_cast<size_t>(std::stoi(number[1]))];
  }
  // Together with the count of ones, this shows that 200 rows carry 200 different numbers, with
  // none missing or repeated.
  EXPECT_EQ(rows, static_cast<size_t>(kSubmissions));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kSubmissions);
  EXPECT_EQ(ListDir(cgi + "/spool/done").size(), static_cast<size_t>(kSubmissions));
}

}  // namespace

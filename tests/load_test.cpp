// The load suite: 2,000 submissions from 64 parallel clients through lighttpd,
// also with the spool nearly full, so that the last names and the appends to
// CGI9999.HFO are taken under concurrency.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "pages.h"
#include "support.h"
#include "web_server.h"

namespace fs = std::filesystem;

namespace {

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
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(ReadFile(dir / ("pages/" + std::to_string(i))), SuccessBody("/")) << i;
  }

  // Every record: its three header lines and its one field, whole.
  const std::regex field("n=(\\d+)\n");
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
      ASSERT_TRUE(std::regex_match(record.rest, number, field)) << name << ": " << record.rest;
      ++seen[static_cast<size_t>(std::stoi(number[1]))];
    }
    if (name != "CGI9999.HFO") {
      ASSERT_EQ(records.size(), 1u) << name;
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kRequests);
  EXPECT_EQ(files, prefill == 0 ? kRequests : 10000 - prefill);
}

INSTANTIATE_TEST_SUITE_P(, Load, ::testing::Values(0, 9990),
                         [](const auto &test) { return "Prefilled" + std::to_string(test.param); });

}  // namespace

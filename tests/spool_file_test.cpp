// Choosing and claiming spool file names, and the record's commit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "records/spool_file.h"
#include "support.h"

namespace {

// The library under test names files in "spool" below the working directory.
class SpoolDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(getcwd(home, sizeof home), home);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    mkdir("spool", 0777);
  }
  void TearDown() override { ASSERT_EQ(chdir(home), 0); }
  void Touch(int n) { WriteFile("spool/CGI" + std::to_string(n) + ".HFO", ""); }

  ScratchDir dir;
  char home[4096];
  char FileName[kFileNameSize];
};

TEST_F(SpoolDir, ChooseFileNameTakesTheFirstNumberWithoutAFile) {
  EXPECT_EQ(ChooseFileName(FileName), 0);
  EXPECT_STREQ(FileName, "spool/CGI0.HFO");
  for (int n : {0, 1, 2, 3, 4, 6}) {
    Touch(n);
  }
  EXPECT_EQ(ChooseFileName(FileName), 5);
  EXPECT_STREQ(FileName, "spool/CGI5.HFO");
  EXPECT_EQ(ChooseFileName(FileName, 6), 7);
  EXPECT_STREQ(FileName, "spool/CGI7.HFO");
  // Not the file "CGI05.HFO": numbers have no leading zeros.
  EXPECT_FALSE(Exists("spool/CGI5.HFO"));
}

TEST_F(SpoolDir, ReadingTheDirectoryChoosesWhatTestingEachNameChooses) {
  // Each state: how many names from CGI0.HFO on are taken, then other files.
  // Only CGI<n>.HFO names, as the program writes them, count as taken; past
  // the first few taken names the choice comes from the directory listing.
  struct State {
    int taken_from_zero;
    std::vector<std::string> others;
  } states[] = {
      {0, {}},
      {3, {"CGI4.HFO"}},
      {40, {}},
      {40, {"CGI41.HFO", "CGI42.HFO"}},
      {40, {"CGI040.HFO", "CGI0040.HFO", "cgi40.hfo", "CGI40.HFO.tmp", "CGI40.hfo", "CGI+40.HFO"}},
      {40, {"CGI10040.HFO", "CGI99999.HFO", "CGI40.HFOX", "XCGI40.HFO", "CGI41.HFO"}},
      {17, {"CGI18.HFO", "CGI20.HFO"}},
  };
  for (const State &state : states) {
    std::filesystem::remove_all("spool");
    mkdir("spool", 0777);
    for (int n = 0; n < state.taken_from_zero; ++n) {
      Touch(n);
    }
    for (const auto &name : state.others) {
      WriteFile("spool/" + name, "");
    }
    // What testing each name in turn, with the existence test, picks.
    int by_probe = 0;
    while (by_probe < kLastSpoolNumber &&
           access(("spool/CGI" + std::to_string(by_probe) + ".HFO").c_str(), F_OK) == 0) {
      ++by_probe;
    }
    EXPECT_EQ(ChooseFileName(FileName), by_probe)
        << state.taken_from_zero << ::testing::PrintToString(state.others);
    EXPECT_EQ(std::string(FileName), "spool/CGI" + std::to_string(by_probe) + ".HFO");
  }
}

TEST_F(SpoolDir, ALinkAtAFreeNumberEndsOnTheSameFileEitherWay) {
  // Testing the name finds a dangling link free and the exclusive create then
  // moves on; the listing passes over it at once. At 0 it is tested, at 40
  // it is listed.
  for (int taken : {0, 40}) {
    std::filesystem::remove_all("spool");
    mkdir("spool", 0777);
    for (int n = 0; n < taken; ++n) {
      Touch(n);
    }
    std::string link = "spool/CGI" + std::to_string(taken) + ".HFO";
    ASSERT_EQ(symlink("nowhere", link.c_str()), 0);
    FILE *f = OpenSpoolFile(FileName);
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(std::string(FileName), "spool/CGI" + std::to_string(taken + 1) + ".HFO");
    EXPECT_FALSE(Exists("nowhere"));
  }
}

TEST_F(SpoolDir, ChooseFileNameEndsOnTheLastName) {
  for (int n = 0; n < 9999; ++n) {
    Touch(n);
  }
  EXPECT_EQ(ChooseFileName(FileName), kLastSpoolNumber);
  EXPECT_STREQ(FileName, "spool/CGI9999.HFO");
  Touch(9999);
  EXPECT_EQ(ChooseFileName(FileName), kLastSpoolNumber);
  EXPECT_STREQ(FileName, "spool/CGI9999.HFO");
}

TEST_F(SpoolDir, OpenSpoolFileClaimsANewFileAndCommitReportsSuccess) {
  Touch(0);
  FILE *f = OpenSpoolFile(FileName);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(FileName, "spool/CGI1.HFO");
  StoreInput(f, "body");
  EXPECT_TRUE(CommitSpoolFile(f));
  fclose(f);
  EXPECT_EQ(ReadFile("spool/CGI1.HFO"), "Input = body\n");
}

TEST_F(SpoolDir, OpenSpoolFileNamesThePathItTriedWhenItFails) {
  rmdir("spool");
  EXPECT_EQ(OpenSpoolFile(FileName), nullptr);
  EXPECT_STREQ(FileName, "spool/CGI0.HFO");
}

TEST(CommitSpoolFile, ReportsAWriteThatFailedBeforeIt) {
  FILE *f = fopen("/dev/full", "a");
  ASSERT_NE(f, nullptr);
  setvbuf(f, nullptr, _IONBF, 0);
  StoreInput(f, "lost");
  EXPECT_FALSE(CommitSpoolFile(f));
  fclose(f);
}

TEST(CommitSpoolFile, ReportsAFlushThatFails) {
  FILE *f = fopen("/dev/full", "a");
  ASSERT_NE(f, nullptr);
  StoreInput(f, "still buffered");
  EXPECT_FALSE(ferror(f));
  EXPECT_FALSE(CommitSpoolFile(f));
  fclose(f);
}

}  // namespace

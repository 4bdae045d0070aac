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
  // Each state: the files present. Only CGI<n>.HFO names, as the program
  // writes them, count as taken.
  const std::vector<std::vector<std::string>> states = {
      {},
      {"CGI0.HFO", "CGI1.HFO", "CGI3.HFO"},
      {"CGI00.HFO", "CGI01.HFO", "cgi0.hfo", "CGI0.HFO.tmp", "CGI0.hfo", "CGI+0.HFO"},
      {"CGI0.HFO", "CGI10000.HFO", "CGI99999.HFO", "CGI1.HFOX", "XCGI1.HFO"},
      {"CGI0.HFO", "CGI1.HFO", "CGI2.HFO", "CGI4.HFO"},
  };
  for (const auto &state : states) {
    std::filesystem::remove_all("spool");
    mkdir("spool", 0777);
    for (const auto &name : state) {
      WriteFile("spool/" + name, "");
    }
    char probed[kFileNameSize];
    int by_probe = ChooseFileName(probed, 0, true);
    int by_listing = ChooseFileName(FileName, 0);
    EXPECT_EQ(by_listing, by_probe) << ::testing::PrintToString(state);
    EXPECT_STREQ(FileName, probed);
  }
}

TEST_F(SpoolDir, ALinkListedAtAFreeNumberEndsOnTheSameFile) {
  // Testing the name finds a dangling link free, and the exclusive create then
  // moves on; the listing skips it at once.
  ASSERT_EQ(symlink("nowhere", "spool/CGI0.HFO"), 0);
  FILE *f = OpenSpoolFile(FileName);
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_STREQ(FileName, "spool/CGI1.HFO");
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

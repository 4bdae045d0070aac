// Choosing and claiming spool file names, and the record's commit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "records/form_decode.h"
#include "records/spool_file.h"
#include "settings.h"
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
  // A choice with a listing of its own, as a new request makes it.
  int Choose(int first = 0) {
    SpoolListing fresh{};
    return ChooseFileName(FileName, &fresh, first);
  }
  off_t SizeOf(const char *path) {
    struct stat st {};
    stat(path, &st);
    return st.st_size;
  }

  ScratchDir dir;
  char home[4096];
  char FileName[kFileNameSize];
};

TEST_F(SpoolDir, ChooseFileNameTakesTheFirstNumberWithoutAFile) {
  EXPECT_EQ(Choose(), 0);
  EXPECT_STREQ(FileName, "spool/CGI0.HFO");
  for (int n : {0, 1, 2, 3, 4, 6}) {
    Touch(n);
  }
  EXPECT_EQ(Choose(), 5);
  EXPECT_STREQ(FileName, "spool/CGI5.HFO");
  EXPECT_EQ(Choose(6), 7);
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
    EXPECT_EQ(Choose(), by_probe) << state.taken_from_zero
                                  << ::testing::PrintToString(state.others);
    EXPECT_EQ(std::string(FileName), "spool/CGI" + std::to_string(by_probe) + ".HFO");
  }
}

TEST_F(SpoolDir, TheListingIsTheCallersAndReadOnceForIt) {
  for (int n = 0; n < 40; ++n) {
    Touch(n);
  }
  SpoolListing listing{};
  EXPECT_EQ(ChooseFileName(FileName, &listing, 0), 40);
  EXPECT_EQ(listing.state, SpoolListing::kRead);
  // Names taken since: the caller's listing does not know them, so going on
  // from 41 offers 41, which the exclusive create would then refuse; a new
  // listing reads the directory again.
  Touch(40);
  Touch(41);
  EXPECT_EQ(ChooseFileName(FileName, &listing, 41), 41);
  EXPECT_EQ(Choose(41), 42);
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
    SpoolRecord record;
    ASSERT_TRUE(OpenSpoolFile(&record, FileName));
    CloseSpoolFile(&record);
    EXPECT_EQ(std::string(FileName), "spool/CGI" + std::to_string(taken + 1) + ".HFO");
    EXPECT_FALSE(Exists("nowhere"));
  }
}

TEST_F(SpoolDir, ChooseFileNameEndsOnTheLastName) {
  for (int n = 0; n < 9999; ++n) {
    Touch(n);
  }
  EXPECT_EQ(Choose(), kLastSpoolNumber);
  EXPECT_STREQ(FileName, "spool/CGI9999.HFO");
  Touch(9999);
  EXPECT_EQ(Choose(), kLastSpoolNumber);
  EXPECT_STREQ(FileName, "spool/CGI9999.HFO");
}

TEST_F(SpoolDir, OpenSpoolFileClaimsANewFileAndCommitPutsItOnDisk) {
  Touch(0);
  SpoolRecord record;
  ASSERT_TRUE(OpenSpoolFile(&record, FileName));
  EXPECT_STREQ(FileName, "spool/CGI1.HFO");
  EXPECT_FALSE(record.shared);
  EXPECT_TRUE(record.created);
  EXPECT_TRUE(record.placed);
  EXPECT_EQ(record.place.offset, 0u);
  StoreInput(record.f, "body");
  EXPECT_TRUE(CommitSpoolFile(&record, FileName));
  CloseSpoolFile(&record);
  EXPECT_EQ(ReadFile("spool/CGI1.HFO"), "Input = body\n");
}

TEST_F(SpoolDir, NothingReachesTheSharedFileBeforeItsCommit) {
  for (int n = 0; n < 9999; ++n) {
    Touch(n);
  }
  const std::string earlier = "URL=earlier\n";
  WriteFile("spool/CGI9999.HFO", earlier);
  // The longest record the program can make: a body of one-byte items
  // without "=", each of which becomes a line "a=".
  std::string body;
  while (body.size() + 2 <= FORMSPOOL_BODY_LIMIT) {
    body += "a&";
  }
  body += "a";
  SpoolRecord record;
  ASSERT_TRUE(OpenSpoolFile(&record, FileName));
  EXPECT_TRUE(record.shared);
  EXPECT_FALSE(record.created);
  EXPECT_FALSE(record.placed);
  StoreHeader(record.f, std::string(kLongestVariable, '1').c_str());
  std::string expected;
  for (char *item = std::strtok(body.data(), "&"); item != nullptr;
       item = std::strtok(nullptr, "&")) {
    StoreField(record.f, item);
    expected += "a=\n";
  }
  EXPECT_EQ(SizeOf("spool/CGI9999.HFO"), static_cast<off_t>(earlier.size()));
  ASSERT_TRUE(CommitSpoolFile(&record, FileName));
  EXPECT_TRUE(record.placed);
  EXPECT_EQ(record.place.offset, earlier.size());
  CloseSpoolFile(&record);
  std::string content = ReadFile("spool/CGI9999.HFO");
  ASSERT_GT(content.size(), expected.size());
  EXPECT_EQ(content.substr(content.size() - expected.size()), expected);
}

TEST_F(SpoolDir, ARecordForASharedFileClaimedMeanwhileGoesToTheFileThatHasTheName) {
  // Between the open and the commit a post-processor moves CGI9999.HFO away:
  // the record must follow the name, into a file made afresh or into the one
  // another request has put there since.
  struct Case {
    const char *since;        // what the name holds at the commit: null for nothing
    bool created;             // so this request made the file, and syncs the directory
  } cases[] = {{nullptr, true}, {"URL=other\n", false}};
  for (int n = 0; n < 9999; ++n) {
    Touch(n);
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.since == nullptr ? "nothing" : c.since);
    WriteFile("spool/CGI9999.HFO", "URL=earlier\n");
    SpoolRecord record;
    ASSERT_TRUE(OpenSpoolFile(&record, FileName));
    ASSERT_TRUE(record.shared);
    StoreInput(record.f, "body");
    ASSERT_EQ(rename("spool/CGI9999.HFO", "claimed"), 0);
    const std::string since = c.since == nullptr ? "" : c.since;
    if (c.since != nullptr) {
      WriteFile("spool/CGI9999.HFO", since);
    }
    ASSERT_TRUE(CommitSpoolFile(&record, FileName));
    EXPECT_EQ(record.created, c.created);
    EXPECT_EQ(record.place.offset, since.size());
    struct stat named {};
    stat("spool/CGI9999.HFO", &named);
    EXPECT_EQ(record.place.inode, named.st_ino);
    CloseSpoolFile(&record);
    EXPECT_EQ(ReadFile("claimed"), "URL=earlier\n");
    EXPECT_EQ(ReadFile("spool/CGI9999.HFO"), since + "Input = body\n");
  }
}

TEST_F(SpoolDir, OpenSpoolFileNamesThePathItTriedWhenItFails) {
  rmdir("spool");
  SpoolRecord record;
  EXPECT_FALSE(OpenSpoolFile(&record, FileName));
  EXPECT_STREQ(FileName, "spool/CGI0.HFO");
  EXPECT_EQ(record.error, ENOENT);
}

// A record on a stream that cannot be written, as a full disk is.
SpoolRecord OnFullDevice(bool buffered) {
  SpoolRecord record{};
  record.f = fopen("/dev/full", "a");
  if (!buffered) {
    setvbuf(record.f, nullptr, _IONBF, 0);
  }
  return record;
}

TEST(CommitSpoolFile, ReportsAWriteThatFailedBeforeIt) {
  SpoolRecord record = OnFullDevice(false);
  ASSERT_NE(record.f, nullptr);
  StoreInput(record.f, "lost");
  EXPECT_FALSE(CommitSpoolFile(&record, "/dev/full"));
  EXPECT_STREQ(record.failed_path, "/dev/full");
  EXPECT_NE(record.error, 0);
  CloseSpoolFile(&record);
}

TEST(CommitSpoolFile, ReportsAFlushThatFails) {
  SpoolRecord record = OnFullDevice(true);
  ASSERT_NE(record.f, nullptr);
  StoreInput(record.f, "still buffered");
  EXPECT_FALSE(ferror(record.f));
  EXPECT_FALSE(CommitSpoolFile(&record, "/dev/full"));
  EXPECT_EQ(record.error, ENOSPC);
  CloseSpoolFile(&record);
}

}  // namespace

// The stand-in post-processor: records to done/, other files to bad/, nothing
// lost when a move fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

// Runs the post-processor as a child process on files in scratch directories and judges it by its
// exit status and by where the files end up. Each test writes its files first and calls RunPost,
// which waits for the child to finish, so the checks that follow see the final state of the
// folders. The fixture gives each test a directory of its own.
const std::string kRecord = "URL=192.0.2.7\nDate=12/21/26\nTime=08:15:00\nname=Ann Lee\n";

// Returns the child's exit status, or -1 when a signal ended it, so a crash can't pass for one of
// the expected codes.
int RunPost(const std::string &arg) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(FORMSPOOL_POST, FORMSPOOL_POST, arg.c_str(), static_cast<char *>(nullptr));
    // Reached only when execl fails. _exit ends the child at once, so it neither carries on with
    // the tests nor flushes stdio buffers copied from the parent.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The one file in dir/folder, or "" when there is not exactly one.
std::string OnlyFileIn(const std::string &folder) {
  std::vector<std::string> names = ListDir(folder);
  return names.size() == 1 ? folder + "/" + names[0] : "";
}

class PostProcessor : public ::testing::Test {
 protected:
  std::string Spool(const std::string &name) const { return dir / name; }
  ScratchDir dir;
};

TEST_F(PostProcessor, SortsFilesByWhetherTheyHoldARecord) {
  struct Case {
    std::string content;
    const char *folder;
  } cases[] = {
      {kRecord, "done"},
      {"URL=\nDate=01/02/03\nTime=04:05:06\n", "done"},
      {kRecord + "URL=198.51.100.1\nDate=12/21/26\nTime=08:15:01\nInput = x\n", "done"},
      {"hello\n", "bad"},
      {"URL=1\nDate=12/21/26\n", "bad"},
      {"URL=1\nDate=1/21/26\nTime=08:15:00\n", "bad"},
      {"URL=1\nTime=08:15:00\nDate=12/21/26\n", "bad"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content);
    // A new directory for each row, because OnlyFileIn gives "" as soon as a folder holds a second
    // file, and several rows end in the same folder.
    ScratchDir spool;
    std::string path = spool / "CGI3.HFO";
    WriteFile(path, c.content);
    EXPECT_EQ(RunPost(path), 0);
    EXPECT_FALSE(Exists(path));
    std::string moved = OnlyFileIn(spool / c.folder);
    ASSERT_NE(moved, "");
    EXPECT_NE(moved.find("-CGI3.HFO-"), std::string::npos) << moved;
    EXPECT_EQ(ReadFile(moved), c.content);
  }
}

TEST_F(PostProcessor, NeverReplacesAnEarlierRecordOfTheSameNumber) {
  for (int i = 0; i < 3; ++i) {
    // The same name is used three times, and the digit added after the record (0, 1, 2) tells the
    // contents apart, so a replaced file would show as a missing digit.
    WriteFile(Spool("CGI0.HFO"), kRecord + std::to_string(i) + "\n");
    EXPECT_EQ(RunPost(Spool("CGI0.HFO")), 0);
  }
  std::vector<std::string> done = ListDir(dir / "done");
  ASSERT_EQ(done.size(), 3u);
  std::string all;
  for (const auto &name : done) {
    all += ReadFile(dir / ("done/" + name));
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(all.find(kRecord + std::to_string(i) + "\n"), std::string::npos);
  }
}

TEST_F(PostProcessor, KeepsTheFileWhereItIsWhenTheMoveFails) {
  WriteFile(Spool("CGI0.HFO"), kRecord);
  // A plain file under the name done keeps a folder of that name from existing, which makes the
  // move fail.
  WriteFile(dir / "done", "not a folder\n");
  EXPECT_EQ(RunPost(Spool("CGI0.HFO")), 1);
  EXPECT_EQ(ReadFile(Spool("CGI0.HFO")), kRecord);
  EXPECT_EQ(ReadFile(dir / "done"), "not a folder\n");
}

TEST_F(PostProcessor, AMissingFileIsNoFailure) {
  EXPECT_EQ(RunPost(Spool("CGI0.HFO")), 0);
  EXPECT_EQ(RunPost("onlyaname"), 0);
}

TEST_F(PostProcessor, ADirectoryRunTakesEverySpoolFileNotInUse) {
  WriteFile(Spool("CGI0.HFO"), kRecord);
  WriteFile(Spool("CGI17.HFO"), "junk\n");
  WriteFile(Spool("CGI2.HFO"), "");             // just created by a request
  WriteFile(Spool("CGI3.HFO"), kRecord);        // still being written
  WriteFile(Spool("notes.txt"), "keep me\n");  // not a spool file
  WriteFile(Spool("CGI4.HFO.tmp"), kRecord);
  // The child inherits this descriptor, but a flock lock belongs to the open file description, so
  // a fresh open of the file in the child still finds it locked.
  int busy = open(Spool("CGI3.HFO").c_str(), O_RDONLY);
  ASSERT_EQ(flock(busy, LOCK_EX), 0);
  EXPECT_EQ(RunPost(dir.path), 0);
  close(busy);

  EXPECT_EQ(ReadFile(OnlyFileIn(dir / "done")), kRecord);
  EXPECT_EQ(ReadFile(OnlyFileIn(dir / "bad")), "junk\n");
  // The whole listing is compared, so a stray extra file fails too. The expected order puts
  // capitals before small letters.
  EXPECT_EQ(ListDir(dir.path), (std::vector<std::string>{"CGI2.HFO", "CGI3.HFO", "CGI4.HFO.tmp",
                                                         "bad", "done", "notes.txt"}));
}

TEST_F(PostProcessor, RefusesAWrongCommandLine) {
  // Forks here because RunPost would always pass an argument, even if an empty one.
  pid_t pid = fork();
  if (pid == 0) {
    execl(FORMSPOOL_POST, FORMSPOOL_POST, static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace

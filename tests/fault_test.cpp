// The fault and hostile-input suite: the built program under failing system
// calls (through its test build with a failing platform layer), slow and
// vanishing visitors, hostile spools, full and unwritable disks, signals, and
// a few runs under valgrind. POSIX only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "request_fixture.h"
#include "support.h"

namespace {

const std::string kPostProcessor = "./postprocessor";

class Faults : public Request {
 protected:
  // A form POST through the test build whose platform layer fails `call`.
  CgiResult PostFailing(const std::string &call, std::map<std::string, std::string> vars = {}) {
    vars["FORMSPOOL_FAIL"] = call;
    CgiRun run = MakePost(kForm, "a=1", vars);
    run.program = FORMSPOOL_FAULT_BUILD;
    return Timed(run);
  }
};

TEST_F(Faults, EachFailingCallGivesItsPageRecordHandOffAndLine) {
  enum SpoolState { kEmpty, kFull, kFullWithoutLast };
  enum Page { kAccepted, kIOErrorPage, kOpenFailurePage };
  enum Kept { kNoFile, kEmptyFile, kRecord };
  const std::string earlier = "earlier record\n";
  struct Case {
    const char *call;
    SpoolState spool;
    Page page;
    Kept kept;                 // in CGI0.HFO, or after `earlier` in CGI9999.HFO
    const char *handed_on;     // the answer the post-processor was told, or null: not started
    std::string complaint;     // the line on standard error
  } cases[] = {
      // In this order: the spool is filled once, before the first full row.
      {"create", kEmpty, kOpenFailurePage, kNoFile, nullptr,
       Complaint("spool/CGI0.HFO", "No space left on device")},
      {"lock", kEmpty, kOpenFailurePage, kEmptyFile, nullptr,
       Complaint("spool/CGI0.HFO", "No locks available")},
      {"fsync", kEmpty, kIOErrorPage, kRecord, "io-error",
       Complaint("spool/CGI0.HFO", "Input/output error")},
      {"open", kEmpty, kIOErrorPage, kRecord, "io-error", Complaint("spool", "Permission denied")},
      {"dirsync", kEmpty, kIOErrorPage, kRecord, "io-error",
       Complaint("spool", "Input/output error")},
      {"spawn", kEmpty, kAccepted, kRecord, nullptr,
       Complaint(kPostProcessor, "Resource temporarily unavailable")},
      {"unlock", kEmpty, kAccepted, kRecord, "accepted", ""},
      {"open", kFull, kOpenFailurePage, kNoFile, nullptr,
       Complaint("spool/CGI9999.HFO", "Permission denied")},
      {"lock", kFull, kIOErrorPage, kNoFile, "io-error",
       Complaint("spool/CGI9999.HFO", "No locks available")},
      {"fsync", kFull, kIOErrorPage, kRecord, "io-error",
       Complaint("spool/CGI9999.HFO", "Input/output error")},
      // The name existed already: no directory sync is needed, or made.
      {"dirsync", kFull, kAccepted, kRecord, "accepted", ""},
      {"spawn", kFull, kAccepted, kRecord, nullptr,
       Complaint(kPostProcessor, "Resource temporarily unavailable")},
      {"create", kFullWithoutLast, kOpenFailurePage, kNoFile, nullptr,
       Complaint("spool/CGI9999.HFO", "No space left on device")},
      {"dirsync", kFullWithoutLast, kIOErrorPage, kRecord, "io-error",
       Complaint("spool", "Input/output error")},
  };
  bool filled = false;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.call) + " in spool state " + std::to_string(c.spool));
    ForgetHandOff();
    if (c.spool != kEmpty && !filled) {
      FillSpool();
      filled = true;
    }
    ASSERT_EQ(filled, c.spool != kEmpty) << "rows out of order";
    const std::string file = c.spool == kEmpty ? "CGI0.HFO" : "CGI9999.HFO";
    const std::string before_run = c.spool == kFull ? earlier : "";
    unlink(Spool(file).c_str());
    if (c.spool == kFull) {
      WriteFile(Spool(file), earlier);
    }

    CgiResult result = PostFailing(c.call);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, c.page == kAccepted      ? Success()
                          : c.page == kIOErrorPage ? IOError()
                                                   : OpenFailure(file));
    EXPECT_EQ(result.err, c.complaint);
    switch (c.kept) {
      case kNoFile:
        if (c.spool == kFull) {
          EXPECT_EQ(ReadFile(Spool(file)), earlier);
        } else {
          EXPECT_FALSE(Exists(Spool(file)));
        }
        break;
      case kEmptyFile:
        EXPECT_EQ(ReadFile(Spool(file)), "");
        break;
      case kRecord:
        ExpectRecord(file, kClient, "a=1\n", before_run);
        break;
    }
    if (c.handed_on == nullptr) {
      EXPECT_FALSE(PostProcessorStarted());
      continue;
    }
    EXPECT_EQ(PostArgs(), Args(file));
    std::map<std::string, std::string> env = PostEnv();
    EXPECT_EQ(env["FORMSPOOL_ANSWER"], c.handed_on);
    EXPECT_EQ(env["FORMSPOOL_BODY_BYTES"], "3");
    // A record that never reached the shared file has no place to name.
    EXPECT_EQ(env.count("FORMSPOOL_RECORD"), c.kept == kRecord ? 1u : 0u);
  }
}

TEST_F(Faults, TheNameIsOnDiskBeforeThePageIsWritten) {
  // The calls, traced among the bytes of the page: the file is synced, then
  // the directory that holds its new name, and only then the page follows.
  struct Case {
    const char *spool;  // what the spool holds
    std::string before_page;
    std::string after_page;
  } cases[] = {
      {"nothing",
       "[create spool/CGI0.HFO][lock][fsync][open spool][dirsync]",
       "[unlock][spawn ./postprocessor]"},
      {"a link at CGI0.HFO",
       "[create spool/CGI0.HFO][create spool/CGI1.HFO][lock][fsync][open spool][dirsync]",
       "[unlock][spawn ./postprocessor]"},
      {"every name",
       "[open spool/CGI9999.HFO][lock][fsync][unlock]", "[spawn ./postprocessor]"},
      {"every name but the last",
       "[open spool/CGI9999.HFO][create spool/CGI9999.HFO][lock][fsync][open spool][dirsync]"
       "[unlock]",
       "[spawn ./postprocessor]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.spool);
    const std::string spool = c.spool;
    if (spool == "a link at CGI0.HFO") {
      ASSERT_EQ(symlink("nowhere", Spool("CGI0.HFO").c_str()), 0);
    } else if (spool == "every name") {
      FillSpool();
      Touch(9999);
    } else if (spool == "every name but the last") {
      unlink(Spool("CGI9999.HFO").c_str());
    }
    CgiRun run = MakePost(kForm, "a=1", {{"FORMSPOOL_TRACE", "1"}});
    run.program = FORMSPOOL_FAULT_BUILD;
    CgiResult result = Timed(run);
    EXPECT_EQ(result.out, kHeader + c.before_page + SuccessBody(kReferer) + c.after_page);
    ForgetHandOff();
    if (spool != "every name") {
      unlink(Spool("CGI0.HFO").c_str());
      unlink(Spool("CGI1.HFO").c_str());
    }
  }
}

// The names of the files that process `pid` has open.
std::vector<std::string> OpenFiles(int pid) {
  std::vector<std::string> files;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ignored;
  for (const auto &entry : std::filesystem::directory_iterator(fds, ignored)) {
    files.push_back(std::filesystem::read_symlink(entry.path(), ignored).string());
  }
  return files;
}

TEST_F(FullSpool, ASlowVisitorHoldsNobodyElseUp) {
  // The first visitor's body trickles in on a pipe that stays open.
  int body[2];
  ASSERT_EQ(pipe2(body, O_CLOEXEC), 0);
  CgiRun slow = Make({{"CONTENT_TYPE", kForm}, {"CONTENT_LENGTH", "6"}, {"REMOTE_ADDR", "198.51.100.1"}}, "");
  slow.stdin_fd = body[0];
  std::atomic<int> slow_pid{0};
  slow.before_body = [&](int pid) { slow_pid = pid; };
  CgiResult slow_result;
  std::thread first([&] { slow_result = RunCgi(slow); });
  ASSERT_EQ(write(body[1], "slo", 3), 3);
  // It has the shared file open and has taken the part of its body that came.
  const std::string shared = std::filesystem::canonical(Spool("")).string() + "/CGI9999.HFO";
  EXPECT_TRUE(WaitFor([&] {
    if (slow_pid == 0) return false;
    std::vector<std::string> files = OpenFiles(slow_pid);
    int unread = -1;
    return std::find(files.begin(), files.end(), shared) != files.end() &&
           ioctl(body[1], FIONREAD, &unread) == 0 && unread == 0;
  }));

  // Meanwhile another visitor is answered.
  std::atomic<bool> answered{false};
  CgiResult quick_result;
  std::thread second([&] {
    quick_result = RunCgi(MakePost(kForm, "quick=1", {{"REMOTE_ADDR", "198.51.100.2"}}));
    answered = true;
  });
  EXPECT_TRUE(WaitFor([&] { return answered.load(); })) << "the slow visitor held the lock";

  ASSERT_EQ(write(body[1], "w=1", 3), 3);
  close(body[1]);
  first.join();
  second.join();
  close(body[0]);
  EXPECT_EQ(quick_result.out, Success());
  EXPECT_EQ(slow_result.out, Success());
  std::vector<Record> records = SplitRecords(ReadFile(Spool("CGI9999.HFO")));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].address, "198.51.100.2");
  EXPECT_EQ(records[0].rest, "quick=1\n");
  EXPECT_EQ(records[1].address, "198.51.100.1");
  EXPECT_EQ(records[1].rest, "slow=1\n");
}

TEST_F(FullSpool, ALastNameThatIsNoPlainFileOfOurOwnIsRefused) {
  WriteFile(dir / "victim", "precious\n");
  const std::string last = Spool("CGI9999.HFO");
  struct Case {
    const char *what;
    std::function<void()> plant;
    std::string reason;
  } cases[] = {
      {"a symbolic link", [&] { EXPECT_EQ(symlink("../victim", last.c_str()), 0); },
       "not a plain file"},
      {"a FIFO that nobody reads", [&] { EXPECT_EQ(mkfifo(last.c_str(), 0666), 0); },
       "not a plain file"},
      {"a directory", [&] { EXPECT_EQ(mkdir(last.c_str(), 0777), 0); }, "not a plain file"},
      {"a hard link", [&] { EXPECT_EQ(link((dir / "victim").c_str(), last.c_str()), 0); },
       "has more than one link"},
      {"another user's file",
       [&] {
         WriteFile(last, "");
         EXPECT_EQ(chown(last.c_str(), 65534, 65534), 0);
       },
       "owned by another user"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(last);
    if (std::string(c.what) == "another user's file" && geteuid() != 0) {
      continue;  // only root can give a file away
    }
    c.plant();
    CgiResult result = Post(kForm, "a=1");
    EXPECT_EQ(result.out, OpenFailure("CGI9999.HFO"));
    EXPECT_EQ(result.err, Complaint(Name("CGI9999.HFO"), c.reason));
    EXPECT_EQ(ReadFile(dir / "victim"), "precious\n");
    EXPECT_FALSE(PostProcessorStarted());
  }
  // Nor does a FIFO that someone reads receive the record.
  std::filesystem::remove_all(last);
  ASSERT_EQ(mkfifo(last.c_str(), 0666), 0);
  int reader = open(last.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_NE(reader, -1);
  CgiResult result = Post(kForm, "a=1");
  EXPECT_EQ(result.out, OpenFailure("CGI9999.HFO"));
  EXPECT_EQ(result.err, Complaint(Name("CGI9999.HFO"), "not a plain file"));
  char byte;
  EXPECT_EQ(read(reader, &byte, 1), 0);
  close(reader);
}

TEST_F(Request, ALinkAtAFreeNameIsPassedOverNeverWrittenThrough) {
  // A dangling link looks free to the existence test but is taken for the
  // exclusive create, as a file created by a concurrent request would be.
  for (bool victim_exists : {false, true}) {
    SCOPED_TRACE(victim_exists);
    if (victim_exists) {
      WriteFile(dir / "victim", "precious\n");
    }
    ASSERT_EQ(symlink("../victim", Spool("CGI0.HFO").c_str()), 0);
    ExpectAccepted(Post(kForm, "a=1"), "CGI1.HFO", "a=1\n");
    EXPECT_EQ(Exists(dir / "victim"), victim_exists);
    if (victim_exists) {
      EXPECT_EQ(ReadFile(dir / "victim"), "precious\n");
    }
    Forget();
    unlink(Spool("CGI1.HFO").c_str());
  }
}

TEST_F(Request, TheServersSigtermDoesNotStopTheRun) {
  // The server's SIGTERM arrives while the program waits for the body.
  CgiRun terminated = MakePost(kForm, "b=2");
  terminated.before_body = [&](int pid) {
    ASSERT_TRUE(WaitFor([&] { return Exists(Spool("CGI0.HFO")); }));
    kill(pid, SIGTERM);
  };
  ExpectAccepted(Timed(terminated), "CGI0.HFO", "b=2\n");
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
  ExpectRecord("CGI0.HFO", kClient, "");
}

TEST_F(Request, ASpoolThatCannotBeWrittenGivesTheOpenFailurePage) {
  // As another user than the spool's owner: root passes every permission.
  // The program is copied to the scratch directory, which that user can reach
  // wherever the build tree is.
  chmod(dir.path.c_str(), 0755);
  const std::string program = CopyProgram(FORMSPOOL_TEST_BUILD, dir);
  // Enough records that the name comes from the directory listing.
  for (int n = 0; n < 20; ++n) {
    Touch(n);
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
    CgiRun run = MakePost(kForm, "a=1");
    run.program = program;
    run.as_nobody = true;
    CgiResult result = Timed(run);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, OpenFailure(c.named));
    if (geteuid() == 0) {
      EXPECT_EQ(result.err, Complaint(Name(c.named), "Permission denied"));
    }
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
  int fd = open(Spool("filler").c_str(), O_WRONLY | O_CREAT, 0644);
  char block[1024] = {};
  while (write(fd, block, sizeof block) > 0) {
  }
  close(fd);
  CgiResult result = Post("text/plain", std::string(3000, 'z'));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, IOError());
  EXPECT_EQ(result.err, Complaint(Name("CGI0.HFO"), "No space left on device"));
  EXPECT_EQ(PostArgs(), Args("CGI0.HFO"));
  EXPECT_EQ(PostEnv()["FORMSPOOL_ANSWER"], "io-error");
  EXPECT_EQ(system(("umount " + (dir / "spool")).c_str()), 0);
}

TEST_F(Request, APostProcessorThatCannotRunChangesNothingButALine) {
  chmod((dir / "postprocessor").c_str(), 0644);
  CgiResult result = Post(kForm, "a=1");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, Success());
  ExpectRecord("CGI0.HFO", kClient, "a=1\n");
  EXPECT_EQ(result.err, Complaint(kPostProcessor, "Permission denied"));
}

TEST_F(Request, ThePostProcessorOutlivesTheRequestsProcessGroup) {
  WriteFile(dir / "hold", "");
  CgiRun run = MakePost(kForm, "a=1");
  run.own_process_group = true;
  int group = 0;
  run.before_body = [&](int pid) { group = pid; };
  CgiResult result = Timed(run);
  EXPECT_EQ(result.out, Success());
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
  const size_t limit = FORMSPOOL_BODY_LIMIT;
  struct Case {
    std::string type;
    std::string body;
    std::string rest;
  } cases[] = {
      {kForm, "name=Ann+Lee&msg=Hi%21&&x", "name=Ann Lee\nmsg=Hi!\nx=\n"},
      {kForm, "v=%e9t%C3%A9&w=%4&=", "v=\xe9t\xc3\xa9\nw=4\n=\n"},
      {"text/plain", std::string(limit + 905, 'r'), "Input = " + std::string(limit, 'r') + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    CgiRun run = MakePost(c.type, c.body);
    run.launcher = {"/usr/bin/valgrind", "--quiet", "--error-exitcode=99", "--leak-check=no"};
    ExpectAccepted(Timed(run), "CGI0.HFO", c.rest);
    Forget();
  }
}

}  // namespace

// The watch daemon (formspool-post watch) run as its service runs it, in a
// directory of the test's own with spool/ and formspool.conf, fed by the
// capture program itself (which then starts no post-processor: there is none
// in the directory). What it stored is read back from the SQLite file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store_rows.h"
#include "pages.h"
#include "support.h"

namespace {

// Longer than any test runs: a record found before it is over came by an event.
constexpr int kNoSweep = 3600;
constexpr double kDeadline = 120.0;
constexpr char kReferer[] = "http://example.org/form.html";

// One formspool-post watch process; killed at the end of the test if still running.
class Daemon {
 public:
  explicit Daemon(const std::string &cwd) : cwd_(cwd) {}
  ~Daemon() {
    if (pid_ > 0) {
      Kill();
    }
  }
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;

  // Starts it and waits until it watches: whatever is written after that
  // reaches it by an event. `open_files`, when given, is its limit on open
  // descriptors; `wait` false returns at once.
  void Start(rlim_t open_files = 0, bool wait = true) {
    size_t seen = Err().size();
    pid_ = fork();
    if (pid_ == 0) {
      struct rlimit limit = {open_files, open_files};
      if (chdir(cwd_.c_str()) == -1 || !freopen(".watch.err", "a", stderr) ||
          !freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout) ||
          (open_files != 0 && setrlimit(RLIMIT_NOFILE, &limit) == -1)) {
        _exit(126);
      }
      const char *env[] = {"PATH=/usr/bin:/bin", "TZ=UTC0", nullptr};
      execle(FORMSPOOL_POST_TEST_BUILD, FORMSPOOL_POST_TEST_BUILD, "watch",
             static_cast<char *>(nullptr), env);
      _exit(127);
    }
    if (wait) {
      ASSERT_TRUE(WaitFor([&] { return Err().find("watching", seen) != std::string::npos; },
                          kDeadline))
          << Err();
    }
  }
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Sends `sig` and waits for the exit; the exit status, or -1.
  int StopWith(int sig) {
    kill(pid_, sig);
    int status = 0;
    bool exited = WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, kDeadline);
    if (!exited) {
      return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Waits for an exit the daemon chose itself.
  int Exited() {
    int status = 0;
    if (!WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, kDeadline)) {
      return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t Pid() const { return pid_; }
  std::string Err() const { return ReadFile(cwd_ + "/.watch.err"); }

 private:
  std::string cwd_;
  pid_t pid_ = -1;
};

class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(Spool("").c_str(), 0750);
    Configure(kNoSweep);
  }
  void Configure(int sweep_seconds, const std::string &more = "") {
    WriteFile(dir / "formspool.conf",
              "[watch]\nsweep_seconds = " + std::to_string(sweep_seconds) + "\n" + more);
  }
  std::string Spool(const std::string &name) const { return dir / ("spool/" + name); }
  std::string Db() const { return Spool("formspool.db"); }
  long Stored() const { return StoredCount(Db()); }

  // Posts the form n=<value> through the capture program, as a server runs it.
  void Submit(const std::string &value) const {
    CgiRun run;
    run.program = FORMSPOOL_TEST_BUILD;
    run.cwd = dir.path;
    run.body = "n=" + value;
    run.env = {"PATH=/usr/bin:/bin",
               "TZ=UTC0",
               "GATEWAY_INTERFACE=CGI/1.1",
               "REQUEST_METHOD=POST",
               "REMOTE_ADDR=192.0.2.7",
               std::string("HTTP_REFERER=") + kReferer,
               "CONTENT_TYPE=application/x-www-form-urlencoded",
               "CONTENT_LENGTH=" + std::to_string(run.body.size())};
    CgiResult result = RunCgi(run);
    EXPECT_EQ(result.out, SuccessPage(kReferer)) << value;
  }
  // Posts each value, from `clients` threads at once.
  void SubmitAll(const std::vector<std::string> &values, int clients = 16) const {
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&] {
        for (size_t at = next++; at < values.size(); at = next++) {
          Submit(values[at]);
        }
      });
    }
    for (std::thread &thread : threads) {
      thread.join();
    }
  }
  // Nothing left behind: no record in the spool, nothing claimed in new/,
  // and one archive per stored submission.
  void ExpectAllDelivered(size_t count) {
    for (const std::string &name : ListDir(Spool(""))) {
      EXPECT_NE(name.rfind("CGI", 0), 0u) << name << " left in the spool";
    }
    EXPECT_EQ(ListDir(Spool("new")), std::vector<std::string>{});
    EXPECT_EQ(ListDir(Spool("done")).size(), count);
  }

  ScratchDir dir;
};

std::vector<std::string> Values(const std::string &prefix, int count) {
  std::vector<std::string> values;
  for (int i = 0; i < count; ++i) {
    values.push_back(prefix + std::to_string(i));
  }
  return values;
}

TEST_F(Watch, RecordsWrittenWhileItWasStoppedAreStoredWhenItStarts) {
  std::vector<std::string> values = Values("before-", 50);
  SubmitAll(values);
  Daemon daemon(dir.path);
  daemon.Start();
  ASSERT_TRUE(WaitFor([&] { return Stored() >= 50; }, kDeadline)) << daemon.Err();
  EXPECT_EQ(daemon.StopWith(SIGTERM), 0);
  ExpectEachStoredOnce(Db(), "n", values);
  ExpectAllDelivered(values.size());
}

TEST_F(Watch, RecordsWrittenWhileItRunsAreEachStoredOnce) {
  Daemon daemon(dir.path);
  daemon.Start();
  std::vector<std::string> values = Values("while-", 20);
  for (size_t i = 0; i < values.size(); ++i) {
    Submit(values[i]);
    // One at a time: each comes by its own event, long before any sweep.
    ASSERT_TRUE(WaitFor([&] { return Stored() == static_cast<long>(i + 1); }, kDeadline))
        << daemon.Err();
  }
  EXPECT_EQ(daemon.StopWith(SIGTERM), 0);
  ExpectEachStoredOnce(Db(), "n", values);
  ExpectAllDelivered(values.size());
  Rows rows = QueryStore(Db(), "SELECT remote_addr, status FROM submissions");
  for (const auto &row : rows) {
    EXPECT_EQ(row, (std::vector<std::string>{"192.0.2.7", "ok"}));
  }
}

TEST_F(Watch, ABurstOfAThousandIsStoredOnce) {
  Daemon daemon(dir.path);
  daemon.Start();
  std::vector<std::string> values = Values("burst-", 1000);
  SubmitAll(values);
  ASSERT_TRUE(WaitFor([&] { return Stored() >= 1000; }, kDeadline)) << daemon.Err();
  EXPECT_EQ(daemon.StopWith(SIGTERM), 0);
  ExpectEachStoredOnce(Db(), "n", values);
  ExpectAllDelivered(values.size());
}

TEST_F(Watch, KilledMidBurstThenRestartedItLosesNothingAndStoresNothingTwice) {
  constexpr int kRounds = 4;
  constexpr int kBurst = 1000;
  std::mt19937 random(20261221);
  std::uniform_int_distribution<long> kill_after(1, kBurst - 100);
  std::vector<std::string> all;
  Daemon daemon(dir.path);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    long before = Stored();
    std::vector<std::string> values = Values("r" + std::to_string(round) + "-", kBurst);
    all.insert(all.end(), values.begin(), values.end());
    daemon.Start();
    std::thread burst([&] { SubmitAll(values); });
    // Killed when its progress, not a clock, says it is in the middle.
    long threshold = before + kill_after(random);
    WaitFor([&] { return Stored() >= threshold; }, kDeadline);
    daemon.Kill();
    burst.join();
    // What it left half done, and what came while it was dead, the next
    // run finds.
    daemon.Start();
    ASSERT_TRUE(WaitFor([&] { return Stored() >= static_cast<long>(all.size()); }, kDeadline))
        << daemon.Err();
    EXPECT_EQ(daemon.StopWith(SIGTERM), 0);
  }
  ExpectEachStoredOnce(Db(), "n", all);
  ExpectAllDelivered(all.size());
}

TEST_F(Watch, SigtermFinishesTheBatchInHandAndExits) {
  constexpr int kRecords = 1000;
  Daemon daemon(dir.path);
  daemon.Start();
  std::vector<std::string> values = Values("term-", kRecords);
  std::thread burst([&] { SubmitAll(values); });
  WaitFor([&] { return Stored() > 0; }, kDeadline);
  EXPECT_EQ(daemon.StopWith(SIGTERM), 0);
  burst.join();
  EXPECT_NE(daemon.Err().find("stopped on a signal"), std::string::npos) << daemon.Err();
  // Every batch it began it finished: each stored submission archived, each
  // other record still waiting under its spool name, nothing half claimed.
  long stored = Stored();
  EXPECT_EQ(ListDir(Spool("done")).size(), static_cast<size_t>(stored));
  EXPECT_EQ(ListDir(Spool("new")), std::vector<std::string>{});
  size_t waiting = 0;
  for (const std::string &name : ListDir(Spool(""))) {
    waiting += name.rfind("CGI", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(static_cast<size_t>(stored) + waiting, values.size());
  daemon.Start();
  ASSERT_TRUE(WaitFor([&] { return Stored() >= kRecords; }, kDeadline)) << daemon.Err();
  EXPECT_EQ(daemon.StopWith(SIGTERM), 0);
  ExpectEachStoredOnce(Db(), "n", values);
  ExpectAllDelivered(values.size());
}

TEST_F(Watch, ALockedRecordIsPassedOverThenTriedAgain) {
  Daemon daemon(dir.path);
  daemon.Start();
  // A finished record under another process's lock: moved in whole (an
  // event), while a reader that does not write holds it (no event when it
  // lets go).
  WriteFile(dir / "held.rec",
            "URL=192.0.2.7\nDate=12/21/26\nTime=08:15:00\nn=held\n");
  int holder = open((dir / "held.rec").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_NE(holder, -1);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  ASSERT_EQ(rename((dir / "held.rec").c_str(), Spool("CGI0.HFO").c_str()), 0);
  // A record written after it is stored after its event was read.
  Submit("after");
  ASSERT_TRUE(WaitFor([&] { return Stored() == 1; }, kDeadline)) << daemon.Err();
  EXPECT_TRUE(Exists(Spool("CGI0.HFO")));
  ExpectEachStoredOnce(Db(), "n", {"after"});
  close(holder);
  ASSERT_TRUE(WaitFor([&] { return Stored() == 2; }, kDeadline)) << daemon.Err();
  EXPECT_EQ(daemon.StopWith(SIGTERM), 0);
  ExpectEachStoredOnce(Db(), "n", {"after", "held"});
  ExpectAllDelivered(2);
}

TEST_F(Watch, AFullEventQueueDelaysARecordButLosesNothing) {
  long queue = std::stol(ReadFile("/proc/sys/fs/inotify/max_queued_events"));
  constexpr long kMostEvents = 1000000;
  if (queue > kMostEvents) {
    GTEST_SKIP() << "the event queue holds " << queue << " events; filling it takes too long";
  }
  Daemon daemon(dir.path);
  daemon.Start();
  ASSERT_EQ(kill(daemon.Pid(), SIGSTOP), 0);
  // Stopped, not only told to stop: an event it still read would leave
  // room in the queue for the record's.
  ASSERT_TRUE(WaitFor([&] { return StateOf(daemon.Pid()) == 'T'; }, kDeadline))
      << StateOf(daemon.Pid());
  // Closes of two files that are not records, in turn (the kernel merges an
  // event with the one before it when they are the same), fill the queue;
  // the record's own event is then lost.
  for (long i = 0; i <= queue; ++i) {
    int fd = open(Spool(i % 2 == 0 ? "fill-a" : "fill-b").c_str(),
                  O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_NE(fd, -1);
    close(fd);
  }
  Submit("lost-event");
  ASSERT_EQ(kill(daemon.Pid(), SIGCONT), 0);
  ASSERT_TRUE(WaitFor([&] { return Stored() == 1; }, kDeadline)) << daemon.Err();
  // The first sweep may have come after the stop and found the record before
  // the daemon read its queue.
  EXPECT_TRUE(WaitFor([&] { return daemon.Err().find("events were lost") != std::string::npos; },
                      kDeadline))
      << daemon.Err();
  EXPECT_EQ(daemon.StopWith(SIGTERM), 0);
  ExpectEachStoredOnce(Db(), "n", {"lost-event"});
}

// A hand-off (see formspool-fcgi's watch mode) is taken only from the
// spool's owner, who writes its records, or root: another local user who
// can reach the socket cannot mark a submission failed, which would keep its
// mail back.
TEST_F(Watch, AHandOffIsTakenOnlyFromTheSpoolsOwner) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "sending as another user needs root";
  }
  Daemon daemon(dir.path);
  daemon.Start();
  ASSERT_TRUE(WaitFor([&] { return Exists(Spool("handoff.sock")); }, kDeadline)) << daemon.Err();
  // Anybody may reach the socket: only who sends is left to tell them apart.
  chmod(dir.path.c_str(), 0755);
  chmod(Spool("").c_str(), 0755);
  chmod(Spool("handoff.sock").c_str(), 0777);
  struct Sender {
    std::string who;
    uid_t uid;
    std::string status;
  } senders[] = {{"root", 0, "failed"}, {"nobody", 65534, "ok"}};
  for (size_t i = 0; i < std::size(senders); ++i) {
    const Sender &sender = senders[i];
    std::string body = "n=" + sender.who;
    std::string record = "URL=192.0.2.7\nDate=12/21/26\nTime=08:15:00\n" + body + "\n";
    int fd = open(Spool("CGI" + std::to_string(i) + ".HFO").c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(write(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    std::string message = "FORMSPOOL_RECORD=" + std::to_string(st.st_dev) + ":" +
                          std::to_string(st.st_ino) + ":0\nFORMSPOOL_ANSWER=io-error\n"
                          "CONTENT_TYPE=application/x-www-form-urlencoded\nCONTENT_LENGTH=" +
                          std::to_string(body.size()) + "\n";
    pid_t child = fork();
    if (child == 0) {
      if (chdir(dir.path.c_str()) == -1 || (sender.uid != 0 && setuid(sender.uid) == -1)) {
        _exit(126);
      }
      int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      struct sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, "spool/handoff.sock");
      bool sent = connect(s, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0 &&
                  send(s, message.data(), message.size(), 0) ==
                      static_cast<ssize_t>(message.size());
      _exit(sent ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sender.who << " could not send";
    close(fd);  // the record's last close: the daemon learns of it now
    ASSERT_TRUE(WaitFor([&] { return Stored() == static_cast<long>(i + 1); }, kDeadline))
        << daemon.Err();
  }
  Rows rows = QueryStore(Db(), "SELECT fields, status FROM submissions ORDER BY id");
  ASSERT_EQ(rows.size(), std::size(senders));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][0], EncodedFields({{"n", senders[i].who}}));
    EXPECT_EQ(rows[i][1], senders[i].status) << senders[i].who;
  }
}

// A second daemon on the same spool would take records without their
// hand-offs, which reach the first: it refuses to run.
TEST_F(Watch, OneDaemonPerSpool) {
  Daemon first(dir.path);
  first.Start();
  struct stat st;
  ASSERT_EQ(stat(Spool("handoff.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  Daemon second(dir.path);
  second.Start(0, false);
  EXPECT_EQ(second.Exited(), 73);
  EXPECT_NE(first.Err().find("another formspool-post watch runs on it; stopping"),
            std::string::npos)
      << first.Err();
  Submit("still-watched");
  EXPECT_TRUE(WaitFor([&] { return Stored() == 1; }, kDeadline)) << first.Err();
  EXPECT_EQ(first.StopWith(SIGTERM), 0);
  EXPECT_FALSE(Exists(Spool("handoff.sock")));
}

// The connections of the hand-off socket take descriptors too: with many
// open and the lowest limit a system sets, a burst still fits beside them.
TEST_F(Watch, ManyHandOffConnectionsLeaveRoomForABurst) {
  constexpr rlim_t kOpenFiles = 1024;
  constexpr int kConnections = 200;
  constexpr int kRecords = 1500;
  Daemon daemon(dir.path);
  daemon.Start(kOpenFiles);
  // The spool's path may be too long for a socket address; its descriptor's is not.
  int spool = open(Spool("").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_NE(spool, -1);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/handoff.sock", spool);
  std::vector<int> connections;
  for (int i = 0; i < kConnections; ++i) {
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(s, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
    connections.push_back(s);
  }
  std::vector<std::string> values = Values("many-", kRecords);
  for (size_t i = 0; i < values.size(); ++i) {
    WriteFile(Spool("CGI" + std::to_string(i) + ".HFO"),
              "URL=192.0.2.7\nDate=12/21/26\nTime=08:15:00\nn=" + values[i] + "\n");
  }
  EXPECT_TRUE(WaitFor([&] { return Stored() >= kRecords; }, kDeadline)) << daemon.Err();
  for (int s : connections) {
    close(s);
  }
  close(spool);
  EXPECT_EQ(daemon.StopWith(SIGTERM), 0);
  EXPECT_EQ(daemon.Err().find("Too many open files"), std::string::npos) << daemon.Err();
  ExpectEachStoredOnce(Db(), "n", values);
}

TEST_F(Watch, ItSweepsAtItsIntervalForWhatNoEventTold) {
  Configure(1);
  Daemon daemon(dir.path);
  daemon.Start();
  // A hard link makes a record appear without a close or a move.
  WriteFile(dir / "linked.rec", "URL=192.0.2.7\nDate=12/21/26\nTime=08:15:00\nn=linked\n");
  ASSERT_EQ(link((dir / "linked.rec").c_str(), Spool("CGI7.HFO").c_str()), 0);
  unlink((dir / "linked.rec").c_str());
  ASSERT_TRUE(WaitFor([&] { return Stored() == 1; }, kDeadline)) << daemon.Err();
  EXPECT_EQ(daemon.StopWith(SIGTERM), 0);
  ExpectEachStoredOnce(Db(), "n", {"linked"});
}

TEST_F(Watch, SighupOpensTheLogFileAnew) {
  Configure(kNoSweep, "[log]\nfile = watch.log\n");
  Daemon daemon(dir.path);
  daemon.Start();
  ASSERT_EQ(rename((dir / "watch.log").c_str(), (dir / "watch.log.1").c_str()), 0);
  ASSERT_EQ(kill(daemon.Pid(), SIGHUP), 0);
  ASSERT_TRUE(WaitFor([&] { return Exists(dir / "watch.log"); }, kDeadline)) << daemon.Err();
  // A file that holds no record gives a line, in the new file.
  WriteFile(Spool("CGI3.HFO"), "not a record\n");
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(dir / "watch.log").find("CGI3.HFO: holds no submission") != std::string::npos;
  }, kDeadline)) << daemon.Err();
  EXPECT_EQ(ReadFile(dir / "watch.log.1").find("CGI3.HFO"), std::string::npos);
  EXPECT_EQ(daemon.StopWith(SIGTERM), 0);
}

TEST_F(Watch, ASpoolDirectoryMovedAwayStopsItWithALine) {
  Daemon daemon(dir.path);
  daemon.Start();
  ASSERT_EQ(rename(Spool("").c_str(), (dir / "elsewhere").c_str()), 0);
  EXPECT_EQ(daemon.Exited(), 73);
  EXPECT_NE(daemon.Err().find("removed or moved away"), std::string::npos) << daemon.Err();
}

}  // namespace

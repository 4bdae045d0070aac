// The delivery stage run as the capture program runs it (a spool file's path)
// and as a sweep does (the spool directory), in a directory of the test's own
// with spool/ and, where a test needs one, formspool.conf; what it stored is
// read from the SQLite file with SQLite itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exim.h"
#include "store_rows.h"
#include "support.h"

namespace {

// The capture program's body limit, which the stage assumes when it is not told.
constexpr long long kBodyLimit = FORMSPOOL_BODY_LIMIT;

// One well-formed record: the three header lines URL, Date and Time, then one name=value line per
// field. It is 63 bytes long, and TheRecordVariableMustNameThisFileAndRecord uses that size as the
// offset of the record placed after it. Many tests compare stored or moved files with it byte for
// byte.
const std::string kRecord = "URL=192.0.2.7\nDate=12/21/26\nTime=08:15:00\nname=Ann Lee\nmsg=Hi!\n";

// What one run left behind. A status of -1 means the program did not exit by itself, for example
// because a signal ended it, so it can't be mistaken for an exit code.
struct PostRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the stage in `cwd` with `args`, the environment PATH and TZ plus `env`.
PostRun RunPost(const std::string &cwd, const std::vector<std::string> &args,
                const std::vector<std::string> &env = {}) {
  // The path of the test build is also argv[0], and execve takes it from there, so the arguments
  // must follow it.
  std::vector<std::string> argv = {FORMSPOOL_POST_TEST_BUILD};
  argv.insert(argv.end(), args.begin(), args.end());
  // The child gets this list instead of the test's own environment, so a CONTENT_TYPE or similar
  // set around the test run can't reach the stage. TZ=UTC0 makes a record's local time equal UTC:
  // 12/21/26 08:15:00 becomes 1797840900 on any machine.
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "TZ=UTC0"};
  environment.insert(environment.end(), env.begin(), env.end());
  // Output goes to files rather than pipes, so the child can't block on a full pipe while the
  // parent sits in waitpid. Runs in the same directory share these two names; the test that starts
  // runs at the same time therefore looks at the status alone.
  std::string out_path = cwd + "/.post.out";
  std::string err_path = cwd + "/.post.err";
  pid_t pid = fork();
  if (pid == 0) {
    // Exit code 126 stands for a failed setup and 127 for a failed execve, neither of which a test
    // expects from the stage. _exit is used because exit would run the test program's own exit
    // handlers and flush its copied stdio buffers in the child.
    if (chdir(cwd.c_str()) == -1 || !freopen(out_path.c_str(), "w", stdout) ||
        !freopen(err_path.c_str(), "w", stderr)) {
      _exit(126);
    }
    std::vector<char *> a = CStrings(argv);
    std::vector<char *> e = CStrings(environment);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  PostRun run;
  // WEXITSTATUS has a meaning only after a normal exit, hence the check first.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Reading comes after waitpid, when the stage has ended and its output is complete.
  run.out = ReadFile(out_path);
  run.err = ReadFile(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return run;
}

// Sets access and modification time to the same whole second. The tests use it to choose the time
// a submission is stored as received, and to make a spool file look old to a sweep or a check.
void SetModified(const std::string &path, time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Gives each test a scratch directory with a spool/ of mode 0750, made in SetUp before the test
// body. The helpers build paths below it and run the stage with it as working directory, which is
// why tests can pass relative paths such as spool/CGI0.HFO and put formspool.conf beside spool/.
class Deliver : public ::testing::Test {
 protected:
  void SetUp() override { mkdir(Spool("").c_str(), 0750); }
  std::string Spool(const std::string &name) const { return dir / ("spool/" + name); }
  // The store's place when no configuration names another; tests that set [store] database query
  // their own path instead.
  std::string Db() const { return Spool("formspool.db"); }
  PostRun Post(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
    return RunPost(dir.path, args, env);
  }
  // The result is one row with one text column, so tests compare it with Rows{{"1"}} and not with
  // a number.
  Rows Count() { return QueryStore(Db(), "SELECT count(*) FROM submissions"); }
  ScratchDir dir;
};

// The plain case from start to end: one file in, one row and one archive out, and nothing left in
// the spool or in new/.
TEST_F(Deliver, StoresARecordAndArchivesIt) {
  WriteFile(Spool("CGI0.HFO"), kRecord);
  // This is 15 minutes before the 08:15:00 written in the record. The difference lets the received
  // column show which of the two was used: it must be the file's modification time.
  const time_t written = 1797840000;  // 2026-12-21T08:00:00Z
  SetModified(Spool("CGI0.HFO"), written);
  PostRun run = Post({"spool/CGI0.HFO"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(Exists(Spool("CGI0.HFO")));
  EXPECT_EQ(ListDir(Spool("new")), std::vector<std::string>{});

  std::vector<std::string> done = ListDir(Spool("done"));
  ASSERT_EQ(done.size(), 1u);
  // The archive keeps the spool name between dashes, with more text on both sides, so files that
  // reuse the name CGI0.HFO can stand side by side in done/.
  EXPECT_NE(done[0].find("-CGI0.HFO-"), std::string::npos);
  EXPECT_EQ(ReadFile(Spool("done/" + done[0])), kRecord);

  Rows rows = QueryStore(Db(),
                    "SELECT remote_addr, local_date, local_time, received, status, fields, raw, "
                    "record, archive, content_type, mail FROM submissions");
  // The assertion guards the index below: with no row, rows[0] would read past the end.
  ASSERT_EQ(rows.size(), 1u);
  // raw and content_type are NULL since the record has field lines and no Input line, and no
  // CONTENT_TYPE was passed. mail is none since no configuration names a recipient. archive is
  // relative to the spool directory.
  EXPECT_EQ(rows[0], (std::vector<std::string>{
                         "192.0.2.7", "12/21/26", "08:15:00", std::to_string(written), "ok",
                         EncodedFields({{"name", "Ann Lee"}, {"msg", "Hi!"}}), "NULL", kRecord,
                         "done/" + done[0], "NULL", "none"}));
  // Submissions hold visitors' data, so neither the store nor the folders may give other users any
  // permission.
  struct stat st;
  ASSERT_EQ(stat(Db().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  for (const char *folder : {"new", "done", "bad"}) {
    ASSERT_EQ(stat(Spool(folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u) << folder;
  }
}

TEST_F(Deliver, SortsWhatIsNoSubmissionIntoBad) {
  // Exit code 0 goes with done/ and 65 with bad/. The second case shows that an empty URL value
  // and an Input line still make a submission. The fourth lacks the Time line, and the fifth has a
  // month of one digit where two are required.
  struct Case {
    std::string content;
    int status;
    const char *folder;
  } cases[] = {
      {kRecord, 0, "done"},
      {"URL=\nDate=01/02/03\nTime=04:05:06\nInput = x\n", 0, "done"},
      {"hello\n", 65, "bad"},
      {"URL=1\nDate=12/21/26\n", 65, "bad"},
      {"URL=1\nDate=1/21/26\nTime=08:15:00\nx=1\n", 65, "bad"},
      // A request without a body: no submission, although a record.
      {"URL=1\nDate=12/21/26\nTime=08:15:00\n", 65, "bad"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content);
    // A spool for each case keeps the listing below at exactly one file, whichever folder the file
    // went to.
    ScratchDir here;
    mkdir((here / "spool").c_str(), 0750);
    WriteFile(here / "spool/CGI3.HFO", c.content);
    PostRun run = RunPost(here.path, {"spool/CGI3.HFO"});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_FALSE(Exists(here / "spool/CGI3.HFO"));
    std::vector<std::string> moved = ListDir(here / (std::string("spool/") + c.folder));
    ASSERT_EQ(moved.size(), 1u);
    // Rejected content is moved unchanged, so nothing a visitor sent is lost when it can't be read
    // as a submission.
    EXPECT_EQ(ReadFile(here / (std::string("spool/") + c.folder + "/" + moved[0])), c.content);
    if (c.status != 0) {
      EXPECT_NE(run.err.find("holds no submission; moved to bad/"), std::string::npos) << run.err;
    }
  }
}

TEST_F(Deliver, RefusesWhatIsNotASpoolFileOfItsSpool) {
  ScratchDir elsewhere;
  WriteFile(elsewhere / "CGI0.HFO", kRecord);
  WriteFile(Spool("CGI05.HFO"), kRecord);
  WriteFile(Spool("notes.txt"), kRecord);
  // 77 answers a path that is no spool file of this spool: another directory, a number with a
  // leading zero, a foreign name. 66 answers a directory that does not exist. A proper name whose
  // file is gone is a success, because runs that race for one file must not report an error.
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {elsewhere / "CGI0.HFO", 77},
      {"spool/CGI05.HFO", 77},
      {"spool/notes.txt", 77},
      {"spool/../spool/CGI05.HFO", 77},
      {elsewhere / "missing/CGI0.HFO", 66},
      // Inside the spool but gone: another run delivered it.
      {"spool/CGI7.HFO", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    PostRun run = Post({c.path});
    EXPECT_EQ(run.status, c.status) << run.err;
  }
  // A refusal must leave the files where and as they were.
  EXPECT_EQ(ReadFile(elsewhere / "CGI0.HFO"), kRecord);
  EXPECT_EQ(ReadFile(Spool("CGI05.HFO")), kRecord);
  // The store may or may not exist after refusals, but it must hold no row. The && order matters:
  // the count is queried only once the file is known to exist, and its first cell is read only
  // when there is a row.
  EXPECT_FALSE(Exists(Db()) && !Count().empty() && Count()[0][0] != "0");
  // 64 is the answer to a wrong command line: surplus words, no argument at all, or an unknown
  // command.
  EXPECT_EQ(Post({"list", "extra", "words", "/"}).status, 64);
  EXPECT_EQ(Post({}).status, 64);
  EXPECT_EQ(Post({"frobnicate"}).status, 64);
}

TEST_F(Deliver, ASweepTakesEverySpoolFileThatNoRequestHolds) {
  // An hour is long enough for the stage to take an empty or bodiless file as abandoned. CGI2.HFO
  // below is just as empty as CGI4.HFO, and only its age keeps it in place.
  const time_t old = time(nullptr) - 3600;
  WriteFile(Spool("CGI0.HFO"), kRecord);
  WriteFile(Spool("CGI17.HFO"), "junk\n");
  WriteFile(Spool("CGI2.HFO"), "");  // just created by a request
  WriteFile(Spool("CGI3.HFO"), kRecord);  // still being written: locked
  WriteFile(Spool("CGI4.HFO"), "");  // left empty by a request killed long ago
  SetModified(Spool("CGI4.HFO"), old);
  WriteFile(Spool("CGI5.HFO"), "URL=1\nDate=12/21/26\nTime=08:15:00\n");  // a GET, long ago
  SetModified(Spool("CGI5.HFO"), old);
  WriteFile(Spool("notes.txt"), "keep me\n");
  WriteFile(Spool("CGI4.HFO.tmp"), kRecord);
  WriteFile(Spool("CGI06.HFO"), kRecord);
  // flock ties the lock to this open file description. The stage inherits the descriptor through
  // fork, but a file it opens itself gets a description of its own, so the lock still stands in
  // its way. The descriptor must stay open until the run has ended.
  int busy = open(Spool("CGI3.HFO").c_str(), O_RDONLY);
  ASSERT_EQ(flock(busy, LOCK_EX), 0);
  PostRun run = Post({"spool/"});
  close(busy);
  // One rejected file is enough for 65, although CGI0.HFO was delivered. The three files in bad/
  // are CGI17 (junk), CGI4 (empty and old) and CGI5 (headers only and old).
  EXPECT_EQ(run.status, 65) << run.err;
  EXPECT_EQ(Count(), (Rows{{"1"}}));
  EXPECT_EQ(ListDir(Spool("done")).size(), 1u);
  EXPECT_EQ(ListDir(Spool("bad")).size(), 3u);
  // The whole listing is compared, so it also shows what a sweep must not touch: the fresh empty
  // file, the locked one, the .tmp file, the number with a leading zero and the foreign file. The
  // -shm and -wal files belong to SQLite's write-ahead log.
  EXPECT_EQ(ListDir(Spool("")),
            (std::vector<std::string>{"CGI06.HFO", "CGI2.HFO", "CGI3.HFO", "CGI4.HFO.tmp", "bad",
                                      "done", "formspool.db", "formspool.db-shm",
                                      "formspool.db-wal", "new", "notes.txt"}));
  // Once the request lets go, the next sweep takes its record.
  EXPECT_EQ(Post({"sweep"}).status, 0);
  // The second row is CGI3.HFO, whose lock went with close(busy).
  EXPECT_EQ(Count(), (Rows{{"2"}}));
}

TEST_F(Deliver, ReportsWhatStandsAtASpoolNameButIsNoFile) {
  // Opening a FIFO for reading normally blocks until a writer comes, so a stage that simply opened
  // each name would hang here instead of failing.
  ASSERT_EQ(mkfifo(Spool("CGI1.HFO").c_str(), 0640), 0);
  ASSERT_EQ(mkdir(Spool("CGI2.HFO").c_str(), 0750), 0);
  // The target is readable by all, so a stage that followed the link would get content and try to
  // deliver it.
  ASSERT_EQ(symlink("/etc/passwd", Spool("CGI3.HFO").c_str()), 0);
  WriteFile(Spool("CGI4.HFO"), kRecord);
  PostRun run = Post({"spool/"});
  // 73 reports that something could not be delivered, even though CGI4.HFO was.
  EXPECT_EQ(run.status, 73);
  EXPECT_NE(run.err.find("spool/CGI1.HFO: not delivered: it is a FIFO"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("spool/CGI2.HFO: not delivered: it is a directory"), std::string::npos);
  EXPECT_NE(run.err.find("spool/CGI3.HFO: not delivered: it is a symbolic link"),
            std::string::npos);
  // Each is left as it was, and the record beside them is delivered.
  EXPECT_EQ(Count(), (Rows{{"1"}}));
  struct stat st;
  // lstat looks at the link itself; stat would follow it and describe the target.
  EXPECT_EQ(lstat(Spool("CGI3.HFO").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // Folders of its own that are links are refused, not followed.
  ScratchDir other;
  // The first run made done/ with one archive in it. Moving it away and linking to it gives a
  // folder that works but is not the spool's own. rename needs both scratch directories on the
  // same file system.
  ASSERT_EQ(rename(Spool("done").c_str(), (other / "done").c_str()), 0);
  ASSERT_EQ(symlink((other / "done").c_str(), Spool("done").c_str()), 0);
  WriteFile(Spool("CGI5.HFO"), kRecord);
  run = Post({"spool/CGI5.HFO"});
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(ReadFile(Spool("CGI5.HFO")), kRecord);
  // Still the one archive of CGI4.HFO: nothing was written through the link. Together with the
  // check above, the new record exists only in the spool.
  EXPECT_EQ(ListDir(other / "done").size(), 1u);
}

TEST_F(Deliver, TheLastNameGivesOneSubmissionPerRecordAndOneArchivePerRecord) {
  std::string content;
  for (int i = 0; i < 5; ++i) {
    content += "URL=192.0.2." + std::to_string(i) + "\nDate=12/21/26\nTime=08:15:0" +
               std::to_string(i) + "\nn=" + std::to_string(i) + "\n";
  }
  WriteFile(Spool("CGI9999.HFO"), content);
  PostRun run = Post({"spool/CGI9999.HFO"});
  EXPECT_EQ(run.status, 0) << run.err;
  Rows rows = QueryStore(Db(), "SELECT remote_addr, fields, archive, received FROM submissions ORDER BY id");
  ASSERT_EQ(rows.size(), 5u);
  // The archives are joined in row order and compared with the original file below. This shows
  // that cutting the file into records neither loses nor repeats a byte, at the borders included.
  std::string archived;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rows[i][0], "192.0.2." + std::to_string(i));
    EXPECT_EQ(rows[i][1], EncodedFields({{"n", std::to_string(i)}}));
    archived += ReadFile(Spool(rows[i][2]));
  }
  // Earlier records have their own local time; the last has the file's.
  EXPECT_EQ(rows[0][3], "1797840900");  // 2026-12-21T08:15:00Z
  EXPECT_EQ(archived, content);
  EXPECT_EQ(ListDir(Spool("done")).size(), 5u);
}

TEST_F(Deliver, UsesWhatTheCaptureProgramTold) {
  const std::string header = "URL=192.0.2.7\nDate=12/21/26\nTime=08:15:00\n";
  // env plays the capture program's part, and the other strings are the columns expected in the
  // store. In the first case the form body of 12 bytes is decoded into fields and also kept in
  // raw, because it was recorded as an Input line.
  struct Case {
    const char *what;
    std::string content;
    std::vector<std::string> env;
    // For a raw body the announced length is compared with the recorded bytes: 7 announced and abc
    // stored gives truncated. For a form written as field lines only the limit counts: kBodyLimit
    // + 1 is truncated, while kBodyLimit is ok although the record holds just a=1.
    std::string status;
    std::string fields;
    std::string raw;
    // In the last case FORMSPOOL_RECORD names another device, inode and offset. The type, length
    // and answer that came with it are then ignored together: the row is ok and its content type
    // NULL.
    std::string content_type;
  } cases[] = {
      {"a form with a charset parameter is decoded", header + "Input = a=1&b=x+y%21\n",
       {"CONTENT_TYPE=application/x-www-form-urlencoded;charset=UTF-8", "CONTENT_LENGTH=12"},
       "ok", EncodedFields({{"a", "1"}, {"b", "x y!"}}), "a=1&b=x+y%21",
       "application/x-www-form-urlencoded;charset=UTF-8"},
      {"a body longer than recorded is truncated", header + "Input = abc\n",
       {"CONTENT_TYPE=text/plain", "CONTENT_LENGTH=9000", "FORMSPOOL_BODY_BYTES=3"},
       "truncated", "", "abc", "text/plain"},
      {"a raw body cut at a NUL is truncated", header + "Input = abc\n",
       {"CONTENT_TYPE=text/plain", "CONTENT_LENGTH=7"}, "truncated", "", "abc", "text/plain"},
      {"a form longer than the built-in limit is truncated", header + "a=1\n",
       {"CONTENT_TYPE=application/x-www-form-urlencoded",
        "CONTENT_LENGTH=" + std::to_string(kBodyLimit + 1)},
       "truncated", EncodedFields({{"a", "1"}}), "NULL", "application/x-www-form-urlencoded"},
      {"a form announced at the built-in limit is not cut", header + "a=1\n",
       {"CONTENT_TYPE=application/x-www-form-urlencoded",
        "CONTENT_LENGTH=" + std::to_string(kBodyLimit)},
       "ok", EncodedFields({{"a", "1"}}), "NULL", "application/x-www-form-urlencoded"},
      {"the visitor was told it failed", header + "a=1\n",
       {"CONTENT_TYPE=application/x-www-form-urlencoded", "CONTENT_LENGTH=3",
        "FORMSPOOL_ANSWER=io-error", "FORMSPOOL_BODY_BYTES=3"},
       "failed", EncodedFields({{"a", "1"}}), "NULL", "application/x-www-form-urlencoded"},
      {"an empty form is a submission when the type came", header,
       {"CONTENT_TYPE=application/x-www-form-urlencoded", "CONTENT_LENGTH=0"}, "ok", "", "NULL",
       "application/x-www-form-urlencoded"},
      {"the form type exactly is read as fields, even a first field named 'Input '",
       header + "Input = x\n", {"CONTENT_TYPE=application/x-www-form-urlencoded",
                                "CONTENT_LENGTH=13"},
       "ok", EncodedFields({{"Input ", " x"}}), "NULL", "application/x-www-form-urlencoded"},
      {"told about another file: nothing applied", header + "Input = abc\n",
       {"CONTENT_TYPE=text/plain", "CONTENT_LENGTH=9000", "FORMSPOOL_RECORD=1:2:0",
        "FORMSPOOL_ANSWER=io-error"},
       "ok", "", "abc", "NULL"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir here;
    mkdir((here / "spool").c_str(), 0750);
    WriteFile(here / "spool/CGI0.HFO", c.content);
    PostRun run = RunPost(here.path, {"spool/CGI0.HFO"}, c.env);
    // Truncated and failed submissions are stored like the rest, so the run itself succeeds; only
    // the status column tells them apart.
    EXPECT_EQ(run.status, 0) << run.err;
    Rows rows = QueryStore(here / "spool/formspool.db",
                      "SELECT status, fields, raw, content_type FROM submissions");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{c.status, c.fields, c.raw, c.content_type}));
  }
}

TEST_F(Deliver, TheRecordVariableMustNameThisFileAndRecord) {
  std::string content = kRecord + "URL=192.0.2.8\nDate=12/21/26\nTime=08:15:01\nInput = abc\n";
  WriteFile(Spool("CGI9999.HFO"), content);
  // Device and inode must be read before the run, which moves the file out of the spool.
  struct stat st;
  ASSERT_EQ(stat(Spool("CGI9999.HFO").c_str(), &st), 0);
  // The identifier is device:inode:offset. The offset is where the second record starts, 63 bytes
  // into the file, so what the environment says applies to that record and not to the first.
  std::string id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                   std::to_string(kRecord.size());
  PostRun run = Post({"spool/CGI9999.HFO"}, {"CONTENT_TYPE=text/plain", "CONTENT_LENGTH=50",
                                             "FORMSPOOL_RECORD=" + id});
  EXPECT_EQ(run.status, 0) << run.err;
  // The second record has 3 body bytes of the 50 announced and becomes truncated with its type;
  // the first keeps ok and no type. Were the variables applied to the whole file, both rows would
  // carry text/plain.
  EXPECT_EQ(QueryStore(Db(), "SELECT status, content_type FROM submissions ORDER BY id"),
            (Rows{{"ok", "NULL"}, {"truncated", "text/plain"}}));
}

TEST_F(Deliver, SpamAndResubmissionsAreKeptButMarked) {
  WriteFile(dir / "formspool.conf", "[spam]\nhoneypot = website\n");
  const std::string header = "URL=192.0.2.7\nDate=12/21/26\nTime=08:15:00\n";
  const time_t now = time(nullptr);
  // The runs follow each other at once, so the time between submissions exists only in the
  // modification times. The second comes 601 seconds after the first, one past the ten minutes,
  // and is ok. The third comes 99 seconds after the second and is a duplicate. A filled website
  // field makes spam.
  struct Step {
    std::string body;
    time_t when;
    std::string status;
  } steps[] = {
      {"name=Ann\nwebsite=\n", now - 900, "ok"},
      {"name=Ann\nwebsite=\n", now - 299, "ok"},        // more than ten minutes later
      {"name=Ann\nwebsite=\n", now - 200, "duplicate"},  // Send pressed again
      {"name=Bob\nwebsite=\n", now - 100, "ok"},
      {"name=Ann\nwebsite=http://spam.test\n", now - 50, "spam"},
  };
  for (const Step &step : steps) {
    WriteFile(Spool("CGI0.HFO"), header + step.body);
    SetModified(Spool("CGI0.HFO"), step.when);
    // Spam and duplicates are stored with status 0 too; the expected count of five rows below
    // depends on it.
    ASSERT_EQ(Post({"spool/CGI0.HFO"}).status, 0);
  }
  Rows rows = QueryStore(Db(), "SELECT status FROM submissions ORDER BY id");
  ASSERT_EQ(rows.size(), 5u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][0], steps[i].status) << i;
  }
  // The same body from another address is no duplicate.
  WriteFile(Spool("CGI0.HFO"), "URL=192.0.2.9\nDate=12/21/26\nTime=08:15:00\nname=Ann\nwebsite=\n");
  ASSERT_EQ(Post({"spool/CGI0.HFO"}).status, 0);
  EXPECT_EQ(QueryStore(Db(), "SELECT status FROM submissions ORDER BY id DESC LIMIT 1"), (Rows{{"ok"}}));
}

TEST_F(Deliver, ABadConfigurationNamesItsLineAndLeavesTheSpool) {
  // In turn: an unknown setting in [mail], a misspelt one in [store], a recipient that starts with
  // a dash and could pass for a command option, and a line without an equals sign.
  for (const std::string &conf :
       {std::string("[store]\ndatabase = x.db\n[mail]\nto = owner@example.org\nform = x\n"),
        std::string("[store]\n\ndatabse = x.db\n"), std::string("[mail]\n\nto = -oQ/tmp/x\n"),
        std::string("[mail]\nsubject = a\nnot a setting line\n")}) {
    SCOPED_TRACE(conf);
    WriteFile(dir / "formspool.conf", conf);
    WriteFile(Spool("CGI0.HFO"), kRecord);
    PostRun run = Post({"spool/CGI0.HFO"});
    EXPECT_EQ(run.status, 78);
    EXPECT_NE(run.err.find("formspool.conf:"), std::string::npos) << run.err;
    EXPECT_EQ(ReadFile(Spool("CGI0.HFO")), kRecord);
    // new/ has not been made, so the configuration is checked before a file is claimed. A mistake
    // in it costs no record, and a corrected one finds the spool as it was.
    EXPECT_FALSE(Exists(Spool("new")));
  }
  WriteFile(dir / "formspool.conf", "[store]\n\ndatabse = x.db\n");
  EXPECT_NE(Post({"spool/CGI0.HFO"}).err.find("formspool.conf:3: unknown setting [store] databse"),
            std::string::npos);
  EXPECT_EQ(Post({"--config", "missing.conf", "spool/CGI0.HFO"}).status, 78);
}

TEST_F(Deliver, AStoreThatCannotBeWrittenLeavesTheRecordForALaterRun) {
  WriteFile(dir / "formspool.conf", "[store]\ndatabase = db/formspool.db\n");
  mkdir((dir / "db").c_str(), 0750);
  // SQLite recognises its files by their header, so this text gives an error on use instead of an
  // empty store.
  WriteFile(dir / "db/formspool.db", "this is no database, it is some text that was put here\n");
  WriteFile(Spool("CGI0.HFO"), kRecord);
  PostRun run = Post({"spool/CGI0.HFO"});
  EXPECT_EQ(run.status, 74) << run.err;
  EXPECT_NE(run.err.find("db/formspool.db"), std::string::npos) << run.err;
  // Claimed, not lost: it waits in new/.
  EXPECT_EQ(ListDir(Spool("new")).size() + (Exists(Spool("CGI0.HFO")) ? 1 : 0), 1u);
  unlink((dir / "db/formspool.db").c_str());
  // With the unusable file gone, the sweep makes a new store and must also take what an earlier
  // run left in new/.
  EXPECT_EQ(Post({"sweep"}).status, 0);
  EXPECT_EQ(QueryStore(dir / "db/formspool.db", "SELECT record FROM submissions"), (Rows{{kRecord}}));
  EXPECT_EQ(ListDir(Spool("new")), std::vector<std::string>{});
}

TEST_F(Deliver, PurgeAndDeleteRemoveRowsAndArchivesTogether) {
  const time_t now = time(nullptr);
  // The field i makes the four bodies differ, so none is marked as a duplicate and each row can be
  // recognised after the purge.
  for (int i = 0; i < 4; ++i) {
    WriteFile(Spool("CGI0.HFO"), kRecord + "i=" + std::to_string(i) + "\n");
    SetModified(Spool("CGI0.HFO"), now - (3 - i) * 10 * 86400);  // 30, 20, 10, 0 days ago
    ASSERT_EQ(Post({"spool/CGI0.HFO"}).status, 0);
  }
  ASSERT_EQ(ListDir(Spool("done")).size(), 4u);
  // Of the ages 30, 20, 10 and 0 days, the first two are above 15, so i=0 and i=1 go and i=2 and
  // i=3 stay. Age is counted from the received time, which came from the file.
  EXPECT_EQ(Post({"purge", "--older-than", "15"}).status, 0);
  EXPECT_EQ(QueryStore(Db(), "SELECT fields FROM submissions ORDER BY id"),
            (Rows{{EncodedFields({{"name", "Ann Lee"}, {"msg", "Hi!"}, {"i", "2"}})},
                  {EncodedFields({{"name", "Ann Lee"}, {"msg", "Hi!"}, {"i", "3"}})}}));
  EXPECT_EQ(ListDir(Spool("done")).size(), 2u);
  // The lowest id left belongs to i=2, so deleting it must leave the archive of i=3 and no other.
  std::string id = QueryStore(Db(), "SELECT id FROM submissions ORDER BY id LIMIT 1")[0][0];
  EXPECT_EQ(Post({"delete", id}).status, 0);
  EXPECT_EQ(Count(), (Rows{{"1"}}));
  std::vector<std::string> left = ListDir(Spool("done"));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(ReadFile(Spool("done/" + left[0])).find("i=3\n"), std::string::npos);
  // The same id again is well formed but names no row, which gives 66. An id that is no number, or
  // an option without its value, is a wrong command line and gives 64.
  EXPECT_EQ(Post({"delete", id}).status, 66);
  EXPECT_EQ(Post({"delete", "x"}).status, 64);
  EXPECT_EQ(Post({"purge", "--older-than"}).status, 64);
}

TEST_F(Deliver, WithoutArchivesTheDeliveredFileIsRemoved) {
  WriteFile(dir / "formspool.conf", "[spool]\nkeep_archive = no\n");
  WriteFile(Spool("CGI0.HFO"), kRecord);
  EXPECT_EQ(Post({"spool/CGI0.HFO"}).status, 0);
  // The record column still holds the full text, so turning archives off loses no content. The
  // archive column is then empty text, not NULL.
  EXPECT_EQ(QueryStore(Db(), "SELECT record, archive FROM submissions"), (Rows{{kRecord, ""}}));
  EXPECT_EQ(ListDir(Spool("done")), std::vector<std::string>{});
  EXPECT_EQ(ListDir(Spool("new")), std::vector<std::string>{});
}

// A backlog of distinct records, each with its number in a field.
void WriteBacklog(const std::string &spool, int count) {
  for (int i = 0; i < count; ++i) {
    // The callers ask for 600 and 400 records, so each gets a file of its own, CGI0.HFO to
    // CGI599.HFO for the larger. Numbers from 9999 up would share the last name.
    std::string name = i < 9999 ? "CGI" + std::to_string(i) + ".HFO" : "CGI9999.HFO";
    WriteFile(spool + "/" + name,
              "URL=192.0.2.1\nDate=12/21/26\nTime=08:15:00\nn=" + std::to_string(i) + "\n");
  }
}

// Every record of the backlog is stored exactly once.
void ExpectEachOnce(const std::string &db, int count) {
  Rows rows = QueryStore(db, "SELECT fields FROM submissions");
  // A multiset keeps repeats, which a set would hide. The total and the count of one for each
  // number together rule out lost, doubled and foreign rows.
  std::multiset<std::string> seen;
  for (const auto &row : rows) {
    seen.insert(row[0]);
  }
  EXPECT_EQ(rows.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(seen.count(EncodedFields({{"n", std::to_string(i)}})), 1u) << "record " << i;
  }
}

TEST_F(Deliver, KilledAtAnyPointThenRunAgainEveryRecordIsStoredOnce) {
  constexpr int kRecords = 600;
  // The kills fall anywhere in a sweep: spread them over as long as one
  // takes on this machine.
  auto started = std::chrono::steady_clock::now();
  {
    ScratchDir probe;
    mkdir((probe / "spool").c_str(), 0750);
    WriteBacklog(probe / "spool", kRecords);
    // The clock starts again here, so the time to write 600 files is not counted as part of the
    // sweep.
    started = std::chrono::steady_clock::now();
    ASSERT_EQ(RunPost(probe.path, {"sweep"}).status, 0);
  }
  auto sweep = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  WriteBacklog(Spool(""), kRecords);
  // The seed is fixed, but the range below comes from a measurement, so the delays still differ
  // between machines and runs.
  std::mt19937 random(20261221);
  // The range reaches a quarter beyond a full sweep: for a sweep of 400 ms, delays run from 0 to
  // 500 ms. Kills thus fall before the stage has begun, in the middle of its work and after it has
  // finished.
  std::uniform_int_distribution<long> delay_us(0, sweep.count() * 5 / 4);
  for (int round = 0; round < 25; ++round) {
    // RunPost waits for the stage to end, so the fork is done here, where the pid is at hand for
    // the kill.
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.path.c_str()) == -1 || !freopen("/dev/null", "w", stderr)) {
        _exit(126);
      }
      execl(FORMSPOOL_POST_TEST_BUILD, FORMSPOOL_POST_TEST_BUILD, "sweep",
            static_cast<char *>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    // A stage that has already finished stays a zombie until waitpid, so its pid can't belong to
    // another process yet. SIGKILL can't be caught, so the stage gets no chance to tidy up.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // The one run that is not interrupted must complete whatever state the 25 kills left, in the
  // spool as well as in new/.
  PostRun clean = Post({"sweep"});
  EXPECT_EQ(clean.status, 0) << clean.err;
  ExpectEachOnce(Db(), kRecords);
  EXPECT_EQ(ListDir(Spool("new")), std::vector<std::string>{});
  EXPECT_EQ(ListDir(Spool("done")).size(), static_cast<size_t>(kRecords));
  for (const std::string &name : ListDir(Spool(""))) {
    // rfind with position 0 tests only whether the name begins with CGI.
    EXPECT_EQ(name.rfind("CGI", 0), std::string::npos) << name << " left in the spool";
  }
}

TEST_F(Deliver, RunsThatRaceNeverDeliverAFileTwice) {
  constexpr int kRecords = 400;
  WriteBacklog(Spool(""), kRecords);
  std::vector<std::thread> runs;
  // The full size, 12 sweeps and 20 single runs, is set before a thread starts. Each thread writes
  // its own element, so no lock is needed and the vector never moves.
  std::vector<int> statuses(12 + kRecords / 20);
  for (int i = 0; i < 12; ++i) {
    runs.emplace_back([&, i] { statuses[i] = Post({"sweep"}).status; });
  }
  // And runs for single files, as the capture program starts them.
  for (int i = 0; i < kRecords / 20; ++i) {
    // i is captured by value because the loop changes it while the threads run. The 20 files are
    // CGI0, CGI20 and so on to CGI380, spread over what the sweeps are taking at the same time.
    runs.emplace_back([&, i] {
      statuses[12 + i] = Post({"spool/CGI" + std::to_string(i * 20) + ".HFO"}).status;
    });
  }
  for (std::thread &run : runs) {
    run.join();
  }
  for (int status : statuses) {
    // A run that finds its file already taken has nothing to report, so the losers of a race also
    // end with 0.
    EXPECT_EQ(status, 0);
  }
  ExpectEachOnce(Db(), kRecords);
}

TEST_F(Deliver, CheckSaysWhatIsWrong) {
  // chmod sets exactly this mode, whereas the mode given to mkdir in SetUp is reduced by the
  // umask.
  chmod(Spool("").c_str(), 0750);
  WriteFile(Spool("CGI0.HFO"), kRecord);
  ASSERT_EQ(Post({"spool/CGI0.HFO"}).status, 0);
  PostRun good = Post({"check"});
  EXPECT_EQ(good.status, 0) << good.out;
  EXPECT_NE(good.out.find("ok: 1 submission(s) stored"), std::string::npos) << good.out;

  // Three problems are set up before the next check: a file an hour old where five minutes are the
  // limit, a spool open to others, and a sendmail path that leads nowhere. One run must report
  // them all and not stop at the first.
  WriteFile(Spool("CGI1.HFO"), kRecord);
  SetModified(Spool("CGI1.HFO"), time(nullptr) - 3600);
  chmod(Spool("").c_str(), 0755);
  WriteFile(dir / "formspool.conf", "[mail]\nto = owner@example.org\nsendmail = /nonexistent/sendmail\n");
  PostRun bad = Post({"check"});
  EXPECT_EQ(bad.status, 1);
  for (const char *problem : {"problem: spool: other users can reach the spool directory",
                              "problem: /nonexistent/sendmail: the sendmail command cannot be run",
                              "problem: 1 spool file(s) older than 5 minutes wait"}) {
    EXPECT_NE(bad.out.find(problem), std::string::npos) << problem << "\n" << bad.out;
  }
}

// A sendmail stand-in: appends each message it takes to sent.txt.
const char kSendmailStub[] = R"sh(#!/bin/sh
case "$STUB_OUTCOME" in
  ok) cat >> "$(dirname "$0")/sent.txt"; echo "---" >> "$(dirname "$0")/sent.txt"; exit 0;;
  tempfail) cat > /dev/null; echo "try again later" >&2; exit 75;;
  unavailable) cat > /dev/null; echo "no such user" >&2; exit 69;;
  hang) exec sleep 60;;
esac
)sh";

TEST_F(Deliver, AMailThatFailsIsRetriedAFewTimesThenMarkedFailedNeverDropped) {
  struct Case {
    const char *outcome;  // what the stand-in does, or "missing" for no program
    std::string mail;     // the mail state after the first run and two sweeps
    std::string attempts;
    int first_status;
    const char *logged;   // in the first run's log line
  } cases[] = {
      {"ok", "sent", "1", 0, ""},
      {"tempfail", "failed", "3", 69, "exited with status 75"},
      {"unavailable", "failed", "3", 69, "exited with status 69"},
      {"missing", "failed", "3", 69, "sendmail"},
      {"hang", "failed", "3", 69, "did not finish within 1 second"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.outcome);
    ScratchDir here;
    mkdir((here / "spool").c_str(), 0750);
    std::string stub = here / "sendmail";
    // For the missing case the configuration below names a file that was never written.
    if (std::string(c.outcome) != "missing") {
      WriteFile(stub, kSendmailStub);
      chmod(stub.c_str(), 0755);
    }
    WriteFile(here / "formspool.conf", "[mail]\nto = owner@example.org\nsendmail = " + stub +
                                           "\ntimeout = 1\nattempts = 3\n");
    WriteFile(here / "spool/CGI0.HFO", kRecord);
    std::vector<std::string> env = {std::string("STUB_OUTCOME=") + c.outcome};
    PostRun first = RunPost(here.path, {"spool/CGI0.HFO"}, env);
    EXPECT_EQ(first.status, c.first_status) << first.err;
    // For the ok case logged is empty, and an empty string is found in any text, so this line
    // checks only the failures.
    EXPECT_NE(first.err.find(c.logged), std::string::npos) << first.err;
    // Stored before any mail was tried, whatever the mail did.
    std::string db = here / "spool/formspool.db";
    EXPECT_EQ(QueryStore(db, "SELECT record FROM submissions"), (Rows{{kRecord}}));
    // With attempts = 3, the first run and two sweeps use up the attempts. The third sweep must
    // change nothing, so a count of 4 here would show that the limit is not kept.
    for (int sweep = 0; sweep < 3; ++sweep) {
      RunPost(here.path, {"sweep"}, env);
    }
    EXPECT_EQ(QueryStore(db, "SELECT mail, mail_attempts FROM submissions"),
              (Rows{{c.mail, c.attempts}}));
    if (c.mail == "sent") {
      // Handed over once, although later runs came.
      std::string sent = ReadFile(here / "sent.txt");
      // Equal first and last positions mean the separator is there no more than once. If it were
      // absent both would be npos, which the next line catches by looking for the text.
      EXPECT_EQ(sent.find("---"), sent.rfind("---"));
      EXPECT_NE(sent.find("name: Ann Lee"), std::string::npos) << sent;
    } else {
      PostRun check = RunPost(here.path, {"check"}, env);
      EXPECT_NE(check.out.find("problem: 1 mail(s) failed for good"), std::string::npos)
          << check.out;
    }
  }
}

TEST_F(Deliver, SpamDuplicatesAndFailuresAreNotMailed) {
  WriteFile(dir / "sendmail", kSendmailStub);
  chmod((dir / "sendmail").c_str(), 0755);
  WriteFile(dir / "formspool.conf", "[mail]\nto = owner@example.org\nsendmail = " +
                                        (dir / "sendmail") + "\n[spam]\nhoneypot = website\n");
  const std::string header = "URL=192.0.2.7\nDate=12/21/26\nTime=08:15:00\n";
  // All steps use the same address and are delivered one after another, so the second name=Ann
  // falls within the duplicate window. The truncated form is mailed: its content arrived in part,
  // while for the failed one the visitor was told that it did not work.
  struct Step {
    std::string body;
    std::vector<std::string> env;
    std::string status, mail;
  } steps[] = {
      {"name=Ann\n", {}, "ok", "sent"},
      {"name=Ann\n", {}, "duplicate", "none"},
      {"name=Bot\nwebsite=x\n", {}, "spam", "none"},
      {"name=Cy\n",
       {"CONTENT_TYPE=application/x-www-form-urlencoded", "CONTENT_LENGTH=7",
        "FORMSPOOL_ANSWER=io-error"},
       "failed", "none"},
      {"name=Di\n",
       {"CONTENT_TYPE=application/x-www-form-urlencoded",
        "CONTENT_LENGTH=" + std::to_string(kBodyLimit + 1)},
       "truncated", "sent"},
  };
  for (const Step &step : steps) {
    WriteFile(Spool("CGI0.HFO"), header + step.body);
    std::vector<std::string> env = step.env;
    env.push_back("STUB_OUTCOME=ok");
    ASSERT_EQ(Post({"spool/CGI0.HFO"}, env).status, 0);
    // The highest id is the row just stored, so each step is checked on its own.
    EXPECT_EQ(QueryStore(Db(), "SELECT status, mail FROM submissions ORDER BY id DESC LIMIT 1"),
              (Rows{{step.status, step.mail}}));
  }
  std::string sent = ReadFile(dir / "sent.txt");
  EXPECT_NE(sent.find("name: Ann"), std::string::npos);
  EXPECT_NE(sent.find("name: Di"), std::string::npos);
  EXPECT_EQ(sent.find("Bot"), std::string::npos);
  EXPECT_EQ(sent.find("name: Cy"), std::string::npos);
}

// The allowed header fields of a notification, and the ones exim adds.
bool AllowedHeader(const std::string &name) {
  // Header names are compared without regard to case, so this list is in lower case and both the
  // name and exim's own entries are lowered before the comparison. The cast to unsigned char is
  // needed because tolower is undefined for negative values.
  static const std::set<std::string> allowed = {
      "from", "to", "subject", "date", "message-id", "mime-version", "content-type",
      "content-transfer-encoding", "auto-submitted", "reply-to"};
  std::string lower;
  for (char c : name) {
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  for (const std::string &added : kEximAddedHeaders) {
    std::string a;
    for (char c : added) {
      a.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (a == lower) {
      return true;
    }
  }
  return allowed.count(lower) == 1;
}

TEST_F(Deliver, MailsThroughARealMailSystemWithOnlyItsOwnHeaders) {
  std::string why;
  // Without a mail system to start, the test is skipped on a developer's machine but fails under
  // CI, where a skip would go unnoticed.
  auto exim = EximMailbox::Start(&why);
  if (!exim) {
    if (std::getenv("CI") != nullptr) {
      FAIL() << why;
    }
    GTEST_SKIP() << why;
  }
  std::string sendmail;
  for (const std::string &word : exim->sendmail()) {
    sendmail += (sendmail.empty() ? "" : " ") + word;
  }
  // The subject literal is split after \xBC because a hex escape takes in all hex digits that
  // follow, and the b and e of ber are such digits. The two bytes are a UTF-8 letter, which makes
  // the header need encoding.
  WriteFile(dir / "formspool.conf",
            "[mail]\nto = owner@example.org\nfrom = forms@example.org\nsendmail = " + sendmail +
                "\nreply_to_field = email\nsubject = Kontakt \xC3\xBC" "ber das Formular\n");
  const std::string header = "URL=192.0.2.7\nDate=12/21/26\nTime=08:15:00\n";
  // Only a value that is a single plain address may become Reply-To. A carriage return in it, or
  // two addresses with a comma, means no Reply-To at all. In the last case the line name has no
  // equals sign, so it belongs to the field name that goes on in the next line. Such names appear
  // in the text, not as headers.
  struct Case {
    std::string body;       // the record's field lines, as the capture program wrote them
    std::string reply_to;   // "" for none
    std::string shown;      // a line the mail's text holds
  } cases[] = {
      {"email=ann@example.org\nmsg=Hello\n", "ann@example.org", "msg: Hello"},
      // Decoded from email=ann%40example.org%0D%0ABcc%3A+eve%40example.net
      {"email=ann@example.org\r Bcc: eve@example.net\n", "", "email: ann@example.org"},
      {"Bcc: eve@example.net=x\nemail=a@b.example, c@d.example\n", "", "Bcc: eve@example.net: x"},
      {"name\nBcc: eve@example.net=x\n", "", "Bcc: eve@example.net: x"},
  };
  for (const Case &c : cases) {
    WriteFile(Spool("CGI0.HFO"), header + c.body);
    PostRun run = Post({"spool/CGI0.HFO"});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  std::vector<MailMessage> messages = exim->Messages();
  // Messages are matched to cases by position, so the count must be right before cases[i] is used.
  ASSERT_EQ(messages.size(), std::size(cases));
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(cases[i].body);
    const MailMessage &m = messages[i];
    for (const MailHeader &h : m.headers) {
      EXPECT_TRUE(AllowedHeader(h.name)) << h.name;
    }
    EXPECT_EQ(m.Count("Bcc"), 0u);
    EXPECT_EQ(m.envelope_from, "forms@example.org");
    ASSERT_NE(m.Find("To"), nullptr);
    EXPECT_EQ(m.Find("To")->value, "owner@example.org");
    ASSERT_NE(m.Find("Subject"), nullptr);
    // The header carries the subject in encoded form, so it is decoded before it is compared with
    // the configured text.
    EXPECT_EQ(DecodeEncodedWords(m.Find("Subject")->value), "Kontakt \xC3\xBC" "ber das Formular");
    if (cases[i].reply_to.empty()) {
      EXPECT_EQ(m.Find("Reply-To"), nullptr);
    } else {
      ASSERT_NE(m.Find("Reply-To"), nullptr);
      EXPECT_EQ(m.Find("Reply-To")->value, cases[i].reply_to);
    }
    ASSERT_TRUE(m.text.has_value());
    EXPECT_NE(m.text->find(cases[i].shown), std::string::npos) << *m.text;
  }
  EXPECT_EQ(QueryStore(Db(), "SELECT count(*) FROM submissions WHERE mail = 'sent'"), (Rows{{"4"}}));
}

// Records as the capture program leaves them, to what an export gives.
TEST_F(Deliver, ExportsGiveWhatTheRecordsHeld) {
  const std::string h = "URL=192.0.2.7\nDate=12/21/26\nTime=08:15:00\n";
  // Some expected lines need tracing. A line without an equals sign starts a name that holds a
  // newline, giving a\nb. The byte \xff is not valid UTF-8 and comes out as the replacement
  // character EF BF BD. Of the three records in CGI9999.HFO, the middle one has no body, so two
  // lines are exported.
  struct Case {
    const char *what;
    std::string file;
    std::string content;
    std::vector<std::string> env;
    std::vector<std::string> json;  // one line per submission, without the id and time
  } cases[] = {
      {"a form, a checkbox twice", "CGI0.HFO", h + "name=Ann Lee\nc=a\nc=b\n", {},
       {R"("remote_addr":"192.0.2.7","status":"ok","fields":[["name","Ann Lee"],["c","a"],["c","b"]],"raw":null})"}},
      {"a raw JSON body", "CGI0.HFO", h + "Input = {\"a\": [1,\n2]}\n",
       {"CONTENT_TYPE=application/json", "CONTENT_LENGTH=13"},
       {R"("remote_addr":"192.0.2.7","status":"ok","fields":[],"raw":"{\"a\": [1,\n2]}"})"}},
      {"a form with a charset", "CGI0.HFO", h + "Input = q=caf%C3%A9&x=1+2\n",
       {"CONTENT_TYPE=application/x-www-form-urlencoded; charset=UTF-8", "CONTENT_LENGTH=17"},
       {R"("remote_addr":"192.0.2.7","status":"ok","fields":[["q","café"],["x","1 2"]],"raw":"q=caf%C3%A9&x=1+2"})"}},
      {"a name that held a newline, a value with a CR and invalid UTF-8", "CGI0.HFO",
       h + "a\nb=x\r\xff\n", {},
       {"\"remote_addr\":\"192.0.2.7\",\"status\":\"ok\",\"fields\":[[\"a\\nb\",\"x\\r\xEF\xBF\xBD\"]],"
        "\"raw\":null}"}},
      {"the last name with three records, one of them a GET", "CGI9999.HFO",
       h + "n=1\nURL=2001:db8::1\nDate=12/21/26\nTime=08:15:01\n" + h + "Input = x\n", {},
       {R"("remote_addr":"192.0.2.7","status":"ok","fields":[["n","1"]],"raw":null})",
        R"("remote_addr":"192.0.2.7","status":"ok","fields":[],"raw":"x"})"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir here;
    mkdir((here / "spool").c_str(), 0750);
    WriteFile(here / ("spool/" + c.file), c.content);
    // The run with a bodiless record between two good ones also has to end with 0, unlike a file
    // that holds nothing else.
    ASSERT_EQ(RunPost(here.path, {"spool/" + c.file}, c.env).status, 0);
    PostRun run = RunPost(here.path, {"export", "--format", "json"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines;
    for (size_t at = 0; at < run.out.size();) {
      size_t end = run.out.find('\n', at);
      std::string line = run.out.substr(at, end - at);
      // {"id":N,"received":"...",  then the rest, compared exactly.
      size_t rest = line.find("\"remote_addr\"");
      ASSERT_NE(rest, std::string::npos) << line;
      EXPECT_EQ(line.substr(0, 6), "{\"id\":");
      lines.push_back(line.substr(rest));
      at = end + 1;
    }
    // Comparing the whole list checks the number of submissions and their order along with the
    // content.
    EXPECT_EQ(lines, c.json);
  }
}

TEST_F(Deliver, CsvExportsOneColumnPerNameAndDefusesFormulas) {
  const std::string h = "URL=192.0.2.7\nDate=12/21/26\nTime=08:15:00\n";
  // A field line is split at its first equals sign, so note==HYPERLINK("x") is the field note with
  // the value =HYPERLINK("x"). A spreadsheet would run that as a formula; the export puts an
  // apostrophe before it.
  WriteFile(Spool("CGI0.HFO"), h + "name=Ann\nnote==HYPERLINK(\"x\")\n");
  SetModified(Spool("CGI0.HFO"), 1797840900);
  ASSERT_EQ(Post({"spool/CGI0.HFO"}).status, 0);
  WriteFile(Spool("CGI0.HFO"), h + "email=b@example.org\nname=Bo, \"the\" 2nd\nc=1\nc=2\n");
  SetModified(Spool("CGI0.HFO"), 1797840960);
  ASSERT_EQ(Post({"spool/CGI0.HFO"}).status, 0);
  PostRun run = Post({"export", "--format", "csv"});
  EXPECT_EQ(run.status, 0);
  // The columns name, note, email and c come in the order the names first appear across the rows.
  // A field the row lacks is an empty cell, so Ann's line ends with two commas. The two c values
  // share one quoted cell with a newline between them, and quotes inside a cell are doubled.
  EXPECT_EQ(run.out,
            "\xEF\xBB\xBFid,received,remote_addr,status,name,note,email,c\r\n"
            "1,2026-12-21T08:15:00Z,192.0.2.7,ok,Ann,\"'=HYPERLINK(\"\"x\"\")\",,\r\n"
            "2,2026-12-21T08:16:00Z,192.0.2.7,ok,\"Bo, \"\"the\"\" 2nd\",,b@example.org,\"1\n2\"\r\n");
}

TEST_F(Deliver, ReadingCommandsSelectAndNeverCreate) {
  // Nothing stored yet: nothing is made either.
  PostRun empty = Post({"list"});
  EXPECT_EQ(empty.status, 0);
  // Reading commands must work before the first delivery without making a store or folders.
  EXPECT_FALSE(Exists(Db()));
  EXPECT_FALSE(Exists(Spool("new")));
  WriteFile(dir / "formspool.conf", "[spam]\nhoneypot = website\n");
  const std::string h = "URL=192.0.2.7\nDate=12/21/26\nTime=08:15:00\n";
  const time_t day = 86400;
  const time_t start = 1797811200;  // 2026-12-21T00:00:00Z
  // The times sit on the borders of the date filters: second falls on the first moment of December
  // 21 and third on the first moment of December 22, while first is two days earlier. bought has
  // the honeypot field filled and so becomes spam.
  struct Row {
    std::string body;
    time_t when;
  } rows[] = {
      {"msg=first\n", start - 2 * day},
      {"msg=second \x1b[2J\n", start},
      {"msg=bought\nwebsite=x\n", start + 100},
      {"msg=third\n", start + day},
  };
  for (const Row &row : rows) {
    WriteFile(Spool("CGI0.HFO"), h + row.body);
    SetModified(Spool("CGI0.HFO"), row.when);
    ASSERT_EQ(Post({"spool/CGI0.HFO"}).status, 0);
  }
  // Returns which of the four words the output holds, in the fixed order of the loop and not in
  // the order of the output. list shows a field as msg=first and JSON as "first", hence the two
  // searches.
  auto ids = [&](const std::vector<std::string> &args) {
    PostRun run = Post(args);
    EXPECT_EQ(run.status, 0) << run.err;
    std::string found;
    for (const std::string word : {"first", "second", "bought", "third"}) {
      if (run.out.find("msg=" + word) != std::string::npos ||
          run.out.find("\"" + word) != std::string::npos) {
        found += word + " ";
      }
    }
    return found;
  };
  // Spam is left out unless it is asked for by status, so bought is missing here and in the date
  // queries.
  EXPECT_EQ(ids({"list"}), "first second third ");
  EXPECT_EQ(ids({"list", "--status", "spam"}), "bought ");
  EXPECT_EQ(ids({"list", "--since", "2026-12-21"}), "second third ");
  // The day given to --until is included, and so is the first moment of the day given to --since:
  // second matches both with 2026-12-21, and third is past the end.
  EXPECT_EQ(ids({"list", "--until", "2026-12-21"}), "first second ");
  EXPECT_EQ(ids({"list", "--search", "thi"}), "third ");
  EXPECT_EQ(ids({"export", "--format", "json", "--since", "2026-12-22"}), "third ");
  EXPECT_EQ(ids({"export", "--format", "json", "--since", "2026-12-20", "--until", "2026-12-21"}),
            "second ");
  // The terminal never gets the escape sequence a visitor sent.
  PostRun list = Post({"list"});
  EXPECT_EQ(list.out.find('\x1b'), std::string::npos);
  // The escape character is shown as the text \x1b, so the reader can still see what was sent.
  EXPECT_NE(list.out.find("\\x1b[2J"), std::string::npos) << list.out;
  PostRun show = Post({"show", "2"});
  EXPECT_EQ(show.out.find('\x1b'), std::string::npos);
  EXPECT_NE(show.out.find("msg: second \\x1b[2J"), std::string::npos) << show.out;
  // A well-formed id without a row gives 66, while the id 0 in the list below is a wrong command
  // line.
  EXPECT_EQ(Post({"show", "99"}).status, 66);
  // Each of these is a usage error: a date that is no date, an unknown status, a missing or
  // unknown format, a filter that export does not take, an option without its value, and an id
  // that is missing or zero.
  for (const std::vector<std::string> &bad :
       {std::vector<std::string>{"list", "--since", "yesterday"}, {"list", "--status", "new"},
        {"export"}, {"export", "--format", "xml"}, {"export", "--format", "csv", "--search", "x"},
        {"list", "--since"}, {"show"}, {"show", "0"}}) {
    EXPECT_EQ(Post(bad).status, 64) << bad[0] << " " << (bad.size() > 1 ? bad[1] : "");
  }
}

TEST_F(Deliver, RunByRootItWorksAsTheSpoolsOwner) {
  // Giving files to another user needs root, so the test can't be set up without it.
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  // A spool of nobody's, as the web server's user owns its spool.
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  ASSERT_EQ(chown(Spool("").c_str(), 65534, 65534), 0);
  WriteFile(Spool("CGI0.HFO"), kRecord);
  ASSERT_EQ(chown(Spool("CGI0.HFO").c_str(), 65534, 65534), 0);
  PostRun run = Post({"spool/CGI0.HFO"});
  EXPECT_EQ(run.status, 0) << run.err;
  for (const std::string &made : {Db(), Spool("done"), Spool("new"), Spool("bad")}) {
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
    // Were any of these left to root, a later run started by the web server's user might not be
    // able to write to it.
    EXPECT_EQ(st.st_uid, 65534u) << made;
  }
}

TEST_F(Deliver, EveryFailureLeavesOneLineInTheLog) {
  WriteFile(dir / "formspool.conf", "[log]\nfile = delivery.log\n");
  WriteFile(Spool("CGI0.HFO"), "not a record\n");
  ASSERT_EQ(mkfifo(Spool("CGI1.HFO").c_str(), 0640), 0);
  WriteFile(Spool("CGI2.HFO"), "URL=1\nDate=12/21/26\nTime=08:15:00\nx=\x1b[2J\n");
  // The sweep meets two problems, a rejected file, which alone gives 65, and a FIFO. The status is
  // the one for the FIFO.
  EXPECT_EQ(Post({"spool/"}).status, 73);
  std::string log = ReadFile(dir / "delivery.log");
  std::vector<std::string> lines;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    lines.push_back(log.substr(at, end - at));
    at = end + 1;
  }
  // The third file is delivered, so it must leave no line; two failures give two lines.
  ASSERT_EQ(lines.size(), 2u) << log;
  // Each line: a UTC time, the program and its pid, then what happened.
  std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ formspool-post\[\d+\]: spool/.*)");
  for (const std::string &l : lines) {
    // regex_match needs the whole line to fit, so text before the time or a broken line would
    // fail.
    EXPECT_TRUE(std::regex_match(l, line)) << l;
  }
  EXPECT_NE(log.find("spool/CGI0.HFO: holds no submission; moved to bad/"), std::string::npos);
  EXPECT_NE(log.find("spool/CGI1.HFO: not delivered: it is a FIFO"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((dir / "delivery.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The whole road, as a web server runs it: the capture program answers,
// hands the file on, and the delivery stage (its post-processor) stores it.
TEST_F(Deliver, ASubmissionTakesTheWholeRoadIntoTheStore) {
  // The delivery stage is copied to where the capture program looks for its post-processor.
  // WriteFile writes only the content, so the execute permission has to be added.
  WriteFile(dir / "postprocessor", ReadFile(FORMSPOOL_POST_TEST_BUILD));
  chmod((dir / "postprocessor").c_str(), 0755);
  const std::string body = "name=Ann+Lee&msg=Hi%21&c=1&c=2";
  CgiRun run;
  run.program = FORMSPOOL_TEST_BUILD;
  run.cwd = dir.path;
  run.env = {"PATH=/usr/bin:/bin",
             "TZ=UTC0",
             "GATEWAY_INTERFACE=CGI/1.1",
             "REQUEST_METHOD=POST",
             "REMOTE_ADDR=192.0.2.7",
             "CONTENT_TYPE=application/x-www-form-urlencoded",
             "CONTENT_LENGTH=" + std::to_string(body.size()),
             "HTTP_REFERER=http://example.test/form.html"};
  run.body = body;
  CgiResult result = RunCgi(run);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_NE(result.out.find("accepted"), std::string::npos) << result.out;
  // The delivery runs detached: wait for it.
  ASSERT_TRUE(WaitFor([&] { return Exists(Db()) && ListDir(Spool("done")).size() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return Count() == Rows{{"1"}}; }));
  EXPECT_EQ(QueryStore(Db(), "SELECT remote_addr, status, fields, content_type FROM submissions"),
            (Rows{{"192.0.2.7", "ok", EncodedFields({{"name", "Ann Lee"}, {"msg", "Hi!"}, {"c", "1"},
                                                {"c", "2"}}),
                   "application/x-www-form-urlencoded"}}));
  EXPECT_EQ(ListDir(Spool("new")), std::vector<std::string>{});
}

TEST_F(Deliver, HelpAndVersionOnEveryForm) {
  // The last form names a configuration file that does not exist and still gets the help with
  // status 0, so --help is handled before the configuration is read.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--help"}, {"list", "--help"}, {"--config", "x", "--help"}}) {
    PostRun run = Post(args);
    EXPECT_EQ(run.status, 0);
    // Searching backwards from position 0 can match only at the start, so the result 0 means the
    // output begins with the usage line.
    EXPECT_EQ(run.out.rfind("usage: formspool-post", 0), 0u);
    EXPECT_NE(run.out.find("  78  the configuration file is not usable"), std::string::npos);
  }
  PostRun version = Post({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("formspool-post ", 0), 0u);
}

}  // namespace

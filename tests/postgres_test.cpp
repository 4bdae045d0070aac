// The delivery stage against a real PostgreSQL server that the suite starts
// itself (initdb and pg_ctl, as the postgres user when the tests run as
// root), with its data, its socket and its log in a folder of its own and a
// free port on loopback: two web hosts delivering into one database at once,
// the server stopped in the middle of a sweep, a server that does not answer,
// passwords kept out of every message; and the same table of records and
// what is stored of them, and the same owner's commands, run against SQLite
// and PostgreSQL alike.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "deliver/store.h"
#include "support.h"

namespace {

// ---------------------------------------------------------------------------
// Running the stage.

struct PostRun {
  // Stays apart from the exit statuses, which run from 0 to 255; FinishPost also reports -1 for a
  // run that a signal ended.
  int status = -1;
  std::string out;
  std::string err;
};

// Starts the stage in `cwd` with `args`, the environment PATH and TZ plus
// `env`, its output into files of that folder; Finish waits for it.
pid_t StartPost(const std::string &cwd, const std::vector<std::string> &args,
                const std::vector<std::string> &env = {}) {
  // FORMSPOOL_POST_TEST_BUILD is the path of the program under test, set by the build. It goes
  // first because execve below takes a[0] as the file to run.
  std::vector<std::string> argv = {FORMSPOOL_POST_TEST_BUILD};
  argv.insert(argv.end(), args.begin(), args.end());
  // The child gets this list and nothing of the tests' own environment, so a PGHOST or
  // PGCONNECT_TIMEOUT set in the developer's shell cannot change a result. TZ=UTC0 makes local
  // days equal UTC days, which the dates given to --since and --until rest on.
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "TZ=UTC0"};
  environment.insert(environment.end(), env.begin(), env.end());
  pid_t pid = fork();
  if (pid == 0) {
    // The child's pid makes the names unique among runs that share a folder at the same time. The
    // parent gets the same number from fork, which is how FinishPost finds the files again.
    std::string out = cwd + "/.post-" + std::to_string(getpid()) + ".out";
    std::string err = cwd + "/.post-" + std::to_string(getpid()) + ".err";
    // Arguments such as spool/CGI0.HFO are relative to the host's folder, hence the chdir. The two
    // files are opened after it, so `cwd` must be an absolute path.
    if (chdir(cwd.c_str()) == -1 || !freopen(out.c_str(), "w", stdout) ||
        !freopen(err.c_str(), "w", stderr)) {
      // _exit rather than exit: the child is a copy of the test process and must not run its exit
      // handlers or flush output buffers it inherited.
      _exit(126);
    }
    std::vector<char *> a = CStrings(argv);
    std::vector<char *> e = CStrings(environment);
    execve(a[0], a.data(), e.data());
    // Reached only when execve fails. Without it the child would go on as a second copy of the
    // test program.
    _exit(127);
  }
  return pid;
}

// Needs the same `cwd` that StartPost got, and a pid nobody has waited for yet. The output files
// are read only after waitpid, when the run can write no more, and then removed so that the folder
// holds just what the stage left.
PostRun FinishPost(const std::string &cwd, pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  PostRun run;
  // An exit with 75 gives 75; a run killed by a signal has no exit status and gives -1, which none
  // of the tests accepts.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::string out = cwd + "/.post-" + std::to_string(pid) + ".out";
  std::string err = cwd + "/.post-" + std::to_string(pid) + ".err";
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  unlink(out.c_str());
  unlink(err.c_str());
  return run;
}

// Returns once the run has ended, so what it did to the spool and the store can be looked at
// straight away. For runs at the same time, call it from several threads or use StartPost.
PostRun RunPost(const std::string &cwd, const std::vector<std::string> &args,
                const std::vector<std::string> &env = {}) {
  return FinishPost(cwd, StartPost(cwd, args, env));
}

// A sendmail stand-in: each message it takes into a file of its own in mail/
// beside it, so that messages handed over at once never mix.
const char kSendmailStub[] = R"sh(#!/bin/sh
m=$(mktemp "$(dirname "$0")/mail/message.XXXXXX") || exit 75
cat > "$m"
)sh";

// One web host: its own spool/, configuration, log and mail stand-in,
// storing into `database` ("" for the SQLite default) under its own name.
struct Host {
  // With `mail` false the configuration has no [mail] section. `more` is added as it stands at the
  // very end, so it can open a section of its own, such as [spam] with a honeypot.
  Host(const std::string &host_name, const std::string &database, bool mail = true,
       const std::string &more = "")
      : name(host_name) {
    mkdir((dir / "spool").c_str(), 0750);
    mkdir((dir / "mail").c_str(), 0750);
    WriteFile(dir / "sendmail", kSendmailStub);
    chmod((dir / "sendmail").c_str(), 0755);
    // Each host needs its own name here, as all of them run on one machine. The store keeps it in
    // the host column, and ExpectEachStoredOnce compares that column with the start of field n.
    std::string conf = "[store]\nhost = " + name + "\n";
    // Without a database line the store is the SQLite file formspool.db in this host's spool,
    // which is where BothStores::Stored opens it.
    if (!database.empty()) {
      conf += "database = " + database + "\n";
    }
    if (mail) {
      conf += "[mail]\nto = owner@example.org\nsendmail = " + (dir / "sendmail") + "\n";
    }
    conf += "[log]\nfile = " + Log() + "\n" + more;
    WriteFile(dir / "formspool.conf", conf);
  }
  // An empty name gives the spool folder itself, with a slash at the end; ExpectSpoolEmpty lists
  // it that way.
  std::string Spool(const std::string &name_in_spool) const {
    return dir / ("spool/" + name_in_spool);
  }
  std::string Log() const { return dir / "formspool.log"; }
  // No argument names the configuration: the run starts in the folder that holds formspool.conf.
  // `env` is added to the fixed PATH and TZ.
  PostRun Post(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
    return RunPost(dir.path, args, env);
  }
  // The values of field n in the mails handed over, each as often as mailed.
  std::multiset<std::string> Mailed() const {
    // The newline in front ties the match to the start of a line: "\nn: web1-live-3" gives
    // web1-live-3, while a line that merely ends in "n: x" gives nothing. The values must keep to
    // letters, digits and dashes, or they would be cut short.
    static const std::regex line("\nn: ([A-Za-z0-9-]+)");
    std::multiset<std::string> mailed;
    for (const std::string &file : ListDir(dir / "mail")) {
      std::string message = ReadFile(dir / ("mail/" + file));
      // A multiset keeps repeats, so a mail handed over twice shows as a count of 2 instead of
      // vanishing.
      for (std::sregex_iterator it(message.begin(), message.end(), line), end; it != end; ++it) {
        mailed.insert((*it)[1]);
      }
    }
    return mailed;
  }

  ScratchDir dir;
  std::string name;
};

// Three header lines and one form field. Address, date and time are the same by default, so `n`
// alone tells two records apart; equal ones may be stored as duplicates, as the twins test shows.
std::string Record(const std::string &n, const std::string &address = "192.0.2.1") {
  return "URL=" + address + "\nDate=12/21/26\nTime=08:15:00\nn=" + n + "\n";
}

// A backlog of distinct records at the first spool names; field n is
// "<host>-<i>".
std::vector<std::string> WriteBacklog(const Host &host, int count) {
  // Fills CGI0.HFO up to CGI<count-1>.HFO and returns the values of n for ExpectEachStoredOnce.
  // The files are written in place, so no sweep of this host may be running yet; WriteLive is for
  // that.
  std::vector<std::string> ns;
  for (int i = 0; i < count; ++i) {
    ns.push_back(host.name + "-" + std::to_string(i));
    WriteFile(host.Spool("CGI" + std::to_string(i) + ".HFO"), Record(ns.back()));
  }
  return ns;
}

// Writes a record whole under a spool name at once, as the capture program's
// lock makes it appear to a sweep.
void WriteLive(const Host &host, int number, const std::string &content) {
  std::string name = "CGI" + std::to_string(number) + ".HFO";
  WriteFile(host.Spool(".writing-" + name), content);
  // A rename within one folder is atomic, so a sweep sees either no such name or the complete
  // record. Until then the file bears a name that does not begin with CGI.
  rename(host.Spool(".writing-" + name).c_str(), host.Spool(name).c_str());
}

// Counts line ends, not lines: a last line without "\n" is left out, so "a\nb" gives 1.
size_t Lines(const std::string &text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// ---------------------------------------------------------------------------
// The server.

using Rows = std::vector<std::vector<std::string>>;

// The rows of a query with its text parameters, every column as its bytes
// (cast numbers to text in the query); "NULL" for null. Failures are test
// failures.
Rows PgQuery(const std::string &conninfo, const std::string &sql,
             const std::vector<std::string> &params = {}) {
  // Each call opens and closes a connection of its own, so it works across a stop and restart of
  // the server. Problems are reported with ADD_FAILURE because FAIL returns without a value and
  // cannot stand in a function that returns rows.
  Rows rows;
  PGconn *conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    ADD_FAILURE() << PQerrorMessage(conn);
    // libpq wants PQfinish even for a connection that failed, as the object exists all the same.
    PQfinish(conn);
    return rows;
  }
  // These pointers lead into `params` and hold only while it lives. Being C strings, they end at
  // the first zero byte, so a parameter cannot carry one.
  std::vector<const char *> values;
  for (const std::string &p : params) {
    values.push_back(p.c_str());
  }
  // The last argument, 1, asks for binary results: text and bytea arrive as their plain bytes, a
  // boolean as the single byte 1 or 0, and a bigint as eight bytes. That is why the queries cast
  // numbers to text. No parameter types are given, so the server works them out.
  PGresult *result = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                  values.data(), nullptr, nullptr, 1);
  ExecStatusType status = PQresultStatus(result);
  // CREATE DATABASE and INSERT end with PGRES_COMMAND_OK and have no rows, so the loops below do
  // nothing. A failed statement has none either: the caller gets an empty result besides the
  // recorded failure.
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(result);
  }
  for (int r = 0; r < PQntuples(result); ++r) {
    std::vector<std::string> row;
    for (int c = 0; c < PQnfields(result); ++c) {
      // The length comes from libpq and not from a terminator, so a stored value with a zero byte
      // in it arrives whole.
      row.push_back(PQgetisnull(result, r, c) != 0
                        ? "NULL"
                        : std::string(PQgetvalue(result, r, c),
                                      static_cast<size_t>(PQgetlength(result, r, c))));
    }
    rows.push_back(row);
  }
  PQclear(result);
  PQfinish(conn);
  return rows;
}

// Binding to port 0 lets the kernel pick an unused port, which getsockname then reads back. The
// socket is closed before returning, so another process may take the port first; PgServer::Start
// therefore tries more than once. Gives -1 if the port cannot be had.
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr *>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(s);
  return port;
}

constexpr char kSuperuser[] = "formspool";
// An unusual string, so that finding it in some output can only mean that the password leaked. The
// password test also looks for its first three characters alone, to notice a shortened copy.
constexpr char kPassword[] = "Qx7-unmistakable-Pw";

// One PostgreSQL cluster below a scratch folder. Start creates it with initdb, picks the port and
// calls Resume, which is the first start as well as every later one. Stop and Resume may
// alternate; folder and port stay the same, so connection strings handed out earlier work again
// after a restart. Objects come from Start alone, as the constructor is private.
class PgServer {
 public:
  // A new cluster, started; null with *why when that cannot be done here.
  static std::unique_ptr<PgServer> Start(std::string *why) {
    // The folder of the server programs is fixed at build time and may be empty. Both that and a
    // folder without a runnable initdb count as "not available here", which the tests answer with
    // a skip, or with a failure under CI.
    std::string bindir = FORMSPOOL_PG_BINDIR;
    if (bindir.empty() || access((bindir + "/initdb").c_str(), X_OK) != 0) {
      *why = "no PostgreSQL server programs (Debian: postgresql)";
      return nullptr;
    }
    // Written with new because make_unique cannot reach the private constructor. On the error
    // returns below the object is destroyed with running_ still false, so no pg_ctl is run for a
    // server that never started.
    std::unique_ptr<PgServer> server(new PgServer(bindir));
    if (getuid() == 0) {
      // initdb refuses root: the cluster belongs to the postgres user.
      struct passwd *owner = getpwnam("postgres");
      if (owner == nullptr) {
        *why = "running as root, and there is no postgres user to run the server";
        return nullptr;
      }
      // Search permission for others, without read: the postgres user can pass through to pg/ by
      // its name but cannot list the scratch folder.
      chmod(server->dir_.path.c_str(), 0711);
      // AsOwner puts these words before each server command, as in "runuser -u postgres --
      // .../initdb". For a user other than root the list stays empty and the command runs
      // directly.
      server->as_owner_ = {"runuser", "-u", "postgres", "--"};
      mkdir(server->Here().c_str(), 0700);
      // initdb creates data/ in this folder, and the server puts its socket and log there, so the
      // postgres user has to own it.
      if (chown(server->Here().c_str(), owner->pw_uid, owner->pw_gid) != 0) {
        *why = "cannot give the server's folder to postgres";
        return nullptr;
      }
    } else {
      mkdir(server->Here().c_str(), 0700);
    }
    // The password reaches initdb through a file, as it is neither asked for at a terminal nor put
    // on the command line.
    std::string pwfile = server->Here() + "/superuser-password";
    WriteFile(pwfile, std::string(kPassword) + "\n");
    // Root created this file just now, after the folder had changed hands, so it needs a chown of
    // its own before initdb can read it as postgres.
    if (getuid() == 0) {
      struct passwd *owner = getpwnam("postgres");
      if (chown(pwfile.c_str(), owner->pw_uid, owner->pw_gid) != 0) {
        *why = "cannot give the password file to postgres";
        return nullptr;
      }
    }
    int status = 0;
    // The two ways in differ on purpose. The socket is trusted, so the strings from Conninfo need
    // no password; TCP demands it, which lets the password test tell a right one from a wrong one.
    // --no-sync skips flushing a cluster that is thrown away afterwards.
    std::string out = Capture(server->AsOwner({bindir + "/initdb", "--no-sync", "-D",
                                               server->Data(), "-U", kSuperuser, "-E", "UTF8",
                                               "--locale=C", "--auth-local=trust",
                                               "--auth-host=scram-sha-256", "--pwfile=" + pwfile}),
                              &status);
    // Removed before the status is looked at, so the password file goes whether initdb worked or
    // not.
    unlink(pwfile.c_str());
    if (status != 0) {
      *why = "initdb failed: " + out;
      return nullptr;
    }
    // Another process can take the port between FreePort and the server's own bind. Each attempt
    // picks a new one, and after five the server's log goes into the reason.
    for (int attempt = 0; attempt < 5; ++attempt) {
      server->port_ = FreePort();
      if (server->Resume()) {
        return server;
      }
    }
    *why = "the server would not start: " + ReadFile(server->Here() + "/server.log");
    return nullptr;
  }

  // The members are destroyed after this body, so the data folder in dir_ is still there when
  // pg_ctl needs it.
  ~PgServer() {
    if (running_) {
      Stop();
    }
  }

  // Stops the server at once, as a crash would: no checkpoint, every
  // connection cut.
  void Stop() {
    // With -w, pg_ctl returns only when the server has shut down. Its status is not used: the test
    // that stops a sweep has already sent the postmaster a signal, so it may be gone by now, and
    // running_ has to become false either way.
    int status = 0;
    Capture(AsOwner({bindir_ + "/pg_ctl", "-D", Data(), "-m", "immediate", "-w", "stop"}),
            &status);
    running_ = false;
  }

  // Starts it again, on the same port.
  bool Resume() {
    // True means that the server accepts connections, since -w waits for that, for up to 120
    // seconds. After an immediate stop this includes crash recovery. A false result leaves
    // running_ false, which lets Start try the next port.
    int status = 0;
    // The options are one string that pg_ctl hands on to the server, so the path from Here() must
    // hold no blanks. fsync=off still survives a crash of the server alone, as the written pages
    // remain with the kernel. max_connections leaves room for the two-host test, which starts 86
    // runs at once.
    Capture(AsOwner({bindir_ + "/pg_ctl", "-D", Data(), "-l", Here() + "/server.log", "-w",
                     "-t", "120", "-o",
                     "-p " + std::to_string(port_) + " -k " + Here() +
                         " -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=300",
                     "start"}),
            &status);
    running_ = status == 0;
    return running_;
  }

  // The postmaster's process, from its pid file.
  pid_t Postmaster() const {
    // PostgreSQL writes the postmaster's process ID on the first line, and atol stops at the line
    // end. Ask while the server runs, before Stop.
    std::string pid = ReadFile(Data() + "/postmaster.pid");
    return static_cast<pid_t>(std::atol(pid.c_str()));
  }

  // A new database of the superuser's; its connection string, by the socket.
  std::string NewDatabase() {
    // store1, store2 and so on: with a database of its own a test can compare exact row counts,
    // whatever ran before it. CREATE DATABASE goes through the "postgres" database that initdb
    // makes, and the name is pasted in because SQL takes no parameter for it.
    std::string name = "store" + std::to_string(++databases_);
    PgQuery(Conninfo("postgres"), "CREATE DATABASE " + name);
    return Conninfo(name);
  }
  std::string Conninfo(const std::string &dbname) const {
    // A host that begins with a slash is a socket folder to libpq, which leads to the trusted way
    // in. dbname must stay last: the password test takes what follows the last '=' as the database
    // name.
    return "host=" + Here() + " port=" + std::to_string(port_) + " user=" + kSuperuser +
           " dbname=" + dbname;
  }
  int port() const { return port_; }

 private:
  explicit PgServer(std::string bindir) : bindir_(std::move(bindir)) {}
  // A folder below the scratch folder, so that it alone can be handed to the postgres user while
  // the scratch folder keeps its owner.
  std::string Here() const { return dir_ / "pg"; }
  std::string Data() const { return Here() + "/data"; }
  std::vector<std::string> AsOwner(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), as_owner_.begin(), as_owner_.end());
    return argv;
  }

  ScratchDir dir_;
  std::string bindir_;
  std::vector<std::string> as_owner_;
  int port_ = -1;
  int databases_ = 0;
  bool running_ = false;
};

// The suite's one server, started by the first test that needs it and
// stopped when the tests end.
PgServer *Server(std::string *why) {
  // Both statics are set up once, on the first call, so a failed start is not tried again: later
  // tests get the same null and the same reason. `reason` is declared first because Start writes
  // into it. The static keeps ownership; callers must not delete the pointer.
  static std::string reason;
  static std::unique_ptr<PgServer> server = PgServer::Start(&reason);
  *why = reason;
  return server.get();
}

// A macro because FAIL and GTEST_SKIP return from the function they stand in, which has to be the
// test itself. It also declares `server` for the lines after it. With CI set in the environment a
// missing server is a failure, so that these tests cannot drop out there unnoticed.
#define NEED_SERVER()                          \
  std::string why_no_server;                   \
  PgServer *server = Server(&why_no_server);   \
  if (server == nullptr) {                     \
    if (std::getenv("CI") != nullptr) {        \
      FAIL() << why_no_server;                 \
    }                                          \
    GTEST_SKIP() << why_no_server;             \
  }

// Each of `ns` stored exactly once, by its own host, and nothing else.
void ExpectEachStoredOnce(const std::string &db, const std::vector<std::string> &ns) {
  // Size and counts are needed together. With `ns` holding a and b, a store with a twice has the
  // right size but counts of 2 and 0; a store with a, b and c has the right counts but the wrong
  // size. The values in `ns` must be distinct.
  std::multiset<std::string> stored;
  for (const auto &row : PgQuery(db, "SELECT host, fields FROM submissions")) {
    Fields fields = DecodeFields(row[1]);
    // Guards the fields[0] below. An ASSERT leaves only this helper, not the calling test, and
    // needs the helper to return void.
    ASSERT_EQ(fields.size(), 1u);
    // rfind with position 0 asks whether the value begins with the host's name. The dash belongs
    // to the prefix, so web1 does not pass for the owner of a value that starts with web10-.
    EXPECT_EQ(fields[0].second.rfind(row[0] + "-", 0), 0u) << fields[0].second << " by " << row[0];
    stored.insert(fields[0].second);
  }
  EXPECT_EQ(stored.size(), ns.size());
  for (const std::string &n : ns) {
    EXPECT_EQ(stored.count(n), 1u) << n;
  }
}

// Records can wait in two places: under their spool names, or in new/ once a run has taken them
// up. Both are checked. Other names in the spool, such as done/, are meant to be there and are
// passed over.
void ExpectSpoolEmpty(const Host &host) {
  EXPECT_EQ(ListDir(host.Spool("new")), std::vector<std::string>{});
  for (const std::string &name : ListDir(host.Spool(""))) {
    EXPECT_EQ(name.rfind("CGI", 0), std::string::npos) << name << " left in " << host.name;
  }
}

// ---------------------------------------------------------------------------
// Several hosts, one store.

class Postgres : public ::testing::Test {};

TEST_F(Postgres, TwoHostsDeliverBacklogsAndLiveRunsEachRecordOnceEachMailOnce) {
  NEED_SERVER();
  const std::string db = server->NewDatabase();
  // Live records get the numbers from kBacklog on, CGI700.HFO to CGI739.HFO, so they never
  // overwrite a file of the backlog.
  constexpr int kBacklog = 700;
  constexpr int kLive = 40;
  constexpr int kSweeps = 3;
  Host web1("web1", db), web2("web2", db);
  std::map<std::string, std::vector<std::string>> ns;
  std::vector<std::thread> runs;
  // 2 * (3 + 40) = 86 slots, made before the first thread starts: the vector must not grow while
  // threads write into it. The atomic counter gives each run a slot of its own; which one does not
  // matter, since all are checked alike.
  std::vector<PostRun> results(2 * (kSweeps + kLive));
  std::atomic<size_t> next{0};
  for (Host *host : {&web1, &web2}) {
    ns[host->name] = WriteBacklog(*host, kBacklog);
    for (int i = 0; i < kSweeps; ++i) {
      // Three sweeps of one host compete for the same files, besides the two hosts competing in
      // the database. `host` is captured by value because the loop variable changes while the
      // threads run.
      runs.emplace_back([&, host] { results[next++] = host->Post({"sweep"}); });
    }
    // Submissions that arrive while the sweeps run, each with its own run
    // for its file, as the capture program starts one.
    for (int j = 0; j < kLive; ++j) {
      std::string n = host->name + "-live-" + std::to_string(j);
      ns[host->name].push_back(n);
      // A sweep may take the record before its own run gets to it. That run must still end with 0,
      // which the loop over `results` checks.
      runs.emplace_back([&, host, j, n] {
        WriteLive(*host, kBacklog + j, Record(n));
        results[next++] = host->Post({"spool/CGI" + std::to_string(kBacklog + j) + ".HFO"});
      });
    }
  }
  for (std::thread &run : runs) {
    run.join();
  }
  for (const PostRun &run : results) {
    EXPECT_EQ(run.status, 0) << run.err;
  }
  std::vector<std::string> all = ns["web1"];
  all.insert(all.end(), ns["web2"].begin(), ns["web2"].end());
  ExpectEachStoredOnce(db, all);
  // Each mail handed over once, by the host that stored its submission.
  for (Host *host : {&web1, &web2}) {
    SCOPED_TRACE(host->name);
    ExpectSpoolEmpty(*host);
    std::multiset<std::string> mailed = host->Mailed();
    // Comparing whole multisets finds a missing mail, a repeated one, and one that the other host
    // sent in this host's place.
    EXPECT_EQ(mailed, std::multiset<std::string>(ns[host->name].begin(), ns[host->name].end()));
  }
  // A single group means that every row is alike: mail sent, at the first attempt. The count is 2
  // * (700 + 40) = 1480.
  EXPECT_EQ(PgQuery(db, "SELECT mail, mail_attempts::text, count(*)::text FROM submissions "
                        "GROUP BY 1, 2"),
            (Rows{{"sent", "1", std::to_string(all.size())}}));
}

TEST_F(Postgres, TwinsStoredAtOnceByTwoHostsAreMailedOnce) {
  NEED_SERVER();
  const std::string db = server->NewDatabase();
  Host web1("web1", db), web2("web2", db);
  constexpr int kRounds = 12;
  const time_t now = time(nullptr);
  for (int round = 0; round < kRounds; ++round) {
    // A visitor presses Send twice; the balancer hands the requests to two
    // hosts, and either may store its copy first.
    std::string content = "URL=198.51.100.9\nDate=12/21/26\nTime=08:15:00\nmsg=round " +
                          std::to_string(round) + "\nn=twin-" + std::to_string(round) + "\n";
    WriteFile(web1.Spool("CGI0.HFO"), content);
    WriteFile(web2.Spool("CGI0.HFO"), content);
    // The two copies get file times one second apart: in round 0 these are now-60 and now-59, in
    // round 11 now-49 and now-48. On even rounds web1 has the earlier one, on odd rounds web2, so
    // the outcome cannot hang on which host holds the older copy.
    struct timespec first[2] = {{now - 60 + round, 0}, {now - 60 + round, 0}};
    struct timespec second[2] = {{now - 59 + round, 0}, {now - 59 + round, 0}};
    utimensat(AT_FDCWD, web1.Spool("CGI0.HFO").c_str(), round % 2 == 0 ? first : second, 0);
    utimensat(AT_FDCWD, web2.Spool("CGI0.HFO").c_str(), round % 2 == 0 ? second : first, 0);
    PostRun a, b;
    std::thread one([&] { a = web1.Post({"spool/CGI0.HFO"}); });
    std::thread two([&] { b = web2.Post({"spool/CGI0.HFO"}); });
    one.join();
    two.join();
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
  }
  Rows statuses = PgQuery(db, "SELECT status, count(*)::text FROM submissions GROUP BY 1 ORDER BY 1");
  // Twelve of each over twelve rounds: 24 copies in all, none lost. ORDER BY puts "duplicate"
  // before "ok".
  EXPECT_EQ(statuses, (Rows{{"duplicate", std::to_string(kRounds)}, {"ok", std::to_string(kRounds)}}));
  std::multiset<std::string> mailed = web1.Mailed();
  // Either host may have stored its copy as the original, so the mails of both are put together
  // before counting.
  for (const std::string &n : web2.Mailed()) {
    mailed.insert(n);
  }
  for (int round = 0; round < kRounds; ++round) {
    // Exactly one: 0 would mean that each host left the mail to the other, 2 that both sent it.
    EXPECT_EQ(mailed.count("twin-" + std::to_string(round)), 1u) << round;
  }
}

TEST_F(Postgres, ANewDatabaseGetsItsSchemaOnceFromHostsStartingAtOnce) {
  NEED_SERVER();
  const std::string db = server->NewDatabase();
  std::vector<std::unique_ptr<Host>> hosts;
  for (int i = 0; i < 8; ++i) {
    // Nothing has touched the database yet, so all eight runs may find it without tables at the
    // same moment.
    hosts.push_back(std::make_unique<Host>("web" + std::to_string(i), db, false));
    WriteFile(hosts.back()->Spool("CGI0.HFO"), Record(hosts.back()->name + "-0"));
  }
  std::vector<PostRun> results(hosts.size());
  std::vector<std::thread> runs;
  for (size_t i = 0; i < hosts.size(); ++i) {
    runs.emplace_back([&, i] { results[i] = hosts[i]->Post({"spool/CGI0.HFO"}); });
  }
  for (std::thread &run : runs) {
    run.join();
  }
  for (const PostRun &run : results) {
    EXPECT_EQ(run.status, 0) << run.err;
  }
  // One row with version 1: if two hosts had both recorded the schema, there would be a second row
  // here.
  EXPECT_EQ(PgQuery(db, "SELECT version::text FROM formspool_schema"), (Rows{{"1"}}));
  EXPECT_EQ(PgQuery(db, "SELECT count(*)::text FROM submissions"), (Rows{{"8"}}));

  // A store that a newer formspool has taken up is left alone.
  PgQuery(db, "INSERT INTO formspool_schema VALUES (99, 0)");
  WriteFile(hosts[0]->Spool("CGI1.HFO"), Record("web0-1"));
  PostRun newer = hosts[0]->Post({"spool/CGI1.HFO"});
  // 74, the same status as for a connection string that cannot be read, and not the 75 of a server
  // that is away. The record must stay under its spool name, unchanged.
  EXPECT_EQ(newer.status, 74);
  EXPECT_NE(newer.err.find("written by a newer formspool (schema 99)"), std::string::npos)
      << newer.err;
  EXPECT_EQ(ReadFile(hosts[0]->Spool("CGI1.HFO")), Record("web0-1"));
}

TEST_F(Postgres, TheServerStoppedInTheMiddleOfASweepLosesNothingAndStoresNothingTwice) {
  NEED_SERVER();
  const std::string db = server->NewDatabase();
  // Enough for several batches: the message expected below shows 1000 submissions in one batch, so
  // about seven are still to come when the first one is seen.
  constexpr int kBacklog = 8000;
  Host web1("web1", db, false);
  // The schema first, so that the rows can be counted from the start.
  WriteFile(web1.Spool("CGI0.HFO"), Record("web1-first"));
  ASSERT_EQ(web1.Post({"spool/CGI0.HFO"}).status, 0);
  std::vector<std::string> ns = WriteBacklog(web1, kBacklog);
  ns.push_back("web1-first");
  // Started without waiting, so that the server can be stopped while it runs. FinishPost collects
  // it further down.
  pid_t sweep = StartPost(web1.dir.path, {"sweep"});
  // Once a first batch is stored, and while the sweep goes on, the server
  // goes away as in a crash.
  bool exited = false;
  int status = 0;
  ASSERT_TRUE(WaitFor([&] {
    // WNOHANG only looks. If the sweep has ended, this call has already collected it and
    // FinishPost could not wait for it again, so `exited` makes the test stop at the ASSERT_FALSE.
    if (waitpid(sweep, &status, WNOHANG) == sweep) {
      exited = true;
      return true;
    }
    // web1-first is already one row, so more than one means that a batch of the sweep has been
    // committed. The boolean arrives in binary, as the one byte 1.
    return PgQuery(db, "SELECT count(*) > 1 FROM submissions") == Rows{{std::string(1, '\1')}};
  }, 120));
  ASSERT_FALSE(exited) << "the sweep ended before the server could be stopped";
  // SIGQUIT is the postmaster's immediate shutdown. Sent directly, it arrives without pg_ctl
  // having to start first, while the sweep is still busy; Stop then waits for the end.
  kill(server->Postmaster(), SIGQUIT);
  server->Stop();
  PostRun away = FinishPost(web1.dir.path, sweep);
  EXPECT_EQ(away.status, 75) << away.err;
  EXPECT_NE(away.err.find("cannot store 1000 submission(s)"), std::string::npos) << away.err;

  // A request's run while it is away: its record stays at its spool name,
  // and one line says why.
  WriteLive(web1, kBacklog, Record("web1-live"));
  ns.push_back("web1-live");
  // Kept so that the substr below leaves only what this one run adds to the log.
  std::string log_before = ReadFile(web1.Log());
  PostRun live = web1.Post({"spool/CGI" + std::to_string(kBacklog) + ".HFO"});
  EXPECT_EQ(live.status, 75);
  EXPECT_EQ(Lines(live.err), 1u) << live.err;
  EXPECT_NE(live.err.find("cannot connect"), std::string::npos) << live.err;
  EXPECT_EQ(Lines(ReadFile(web1.Log()).substr(log_before.size())), 1u);
  // The connection failed before the record was taken up, so it is still under its spool name and
  // not in new/.
  EXPECT_EQ(ReadFile(web1.Spool("CGI" + std::to_string(kBacklog) + ".HFO")), Record("web1-live"));

  // Resume keeps the port, so the database line in web1's configuration is still right.
  ASSERT_TRUE(server->Resume());
  PostRun again = web1.Post({"sweep"});
  EXPECT_EQ(again.status, 0) << again.err;
  // 8000 of the backlog, web1-first and web1-live: 8002 rows. Batches committed before the stop
  // must not be stored again, and the one cut off must not be missing.
  ExpectEachStoredOnce(db, ns);
  ExpectSpoolEmpty(web1);
  EXPECT_EQ(ListDir(web1.Spool("done")).size(), ns.size());
}

TEST_F(Postgres, AServerThatDoesNotAnswerIsGivenUpOnAndTheRecordWaits) {
  NEED_SERVER();
  // Takes connections (the kernel does) and never says a word.
  int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  // Nothing calls accept. The kernel completes the handshake for a listening socket by itself, so
  // the client gets its connection and then waits for an answer that never comes.
  ASSERT_EQ(listen(silent, 16), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr *>(&address), &size), 0);
  const std::string silent_server =
      "host=127.0.0.1 port=" + std::to_string(ntohs(address.sin_port)) + " user=formspool";
  ScratchDir services;
  // A service file takes one setting to a line, so the blanks of the connection string become line
  // ends.
  WriteFile(services / "pg_service.conf",
            "[mute]\n" + std::regex_replace(silent_server, std::regex(" "), "\n") +
                "\ndbname=x\nconnect_timeout=2\n");
  // Wherever the timeout comes from, and without one (the default).
  struct Case {
    // Three sources of a 2-second limit (the connection string, a service file, an environment
    // variable) and then none of them, where 10 seconds must apply. `said` is the part of the
    // message that names the limit.
    std::string database;
    std::vector<std::string> env;
    const char *said;
  } cases[] = {
      {silent_server + " dbname=x connect_timeout=2", {}, "no answer within 2 s"},
      {"service=mute", {"PGSERVICEFILE=" + (services / "pg_service.conf")},
       "no answer within 2 s"},
      {silent_server + " dbname=x", {"PGCONNECT_TIMEOUT=2"}, "no answer within 2 s"},
      {silent_server + " dbname=x", {}, "no answer within 10 s"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.database);
    Host mute("web1", c.database, false);
    WriteFile(mute.Spool("CGI0.HFO"), Record("web1-0"));
    PostRun run = mute.Post({"spool/CGI0.HFO"}, c.env);
    EXPECT_EQ(run.status, 75);
    EXPECT_EQ(Lines(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find(std::string(c.said) + " (connect_timeout)"), std::string::npos)
        << run.err;
    EXPECT_EQ(ReadFile(mute.Spool("CGI0.HFO")), Record("web1-0"));
  }
  close(silent);

  // A statement that waits too long, behind a lock here, is cancelled by the
  // session's statement timeout; the record waits in new/ and a later run
  // stores it once.
  const std::string db = server->NewDatabase();
  // The timeout, 1000 milliseconds, is set through the connection string and so holds for this
  // host's sessions only; the connection that takes the lock is not affected.
  Host slow("web1", db + " options='-c statement_timeout=1000'", false);
  WriteFile(slow.Spool("CGI0.HFO"), Record("web1-0"));
  // This delivery creates the tables; without it there would be nothing to lock.
  ASSERT_EQ(slow.Post({"spool/CGI0.HFO"}).status, 0);
  PGconn *holder = PQconnectdb(db.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  // ACCESS EXCLUSIVE conflicts with every other table lock, even that of a plain SELECT. The
  // transaction stays open, and the lock with it, until the ROLLBACK below.
  PQclear(PQexec(holder, "BEGIN; LOCK TABLE submissions IN ACCESS EXCLUSIVE MODE"));
  WriteFile(slow.Spool("CGI1.HFO"), Record("web1-1"));
  PostRun blocked = slow.Post({"spool/CGI1.HFO"});
  EXPECT_EQ(blocked.status, 75);
  EXPECT_NE(blocked.err.find("statement timeout"), std::string::npos) << blocked.err;
  // Here the connection worked and the record was already taken up, so it waits in new/ and not
  // under its spool name as in the cases above.
  EXPECT_EQ(ListDir(slow.Spool("new")).size(), 1u);
  // The lock must go before the sweep, which would otherwise run into the same timeout.
  PQclear(PQexec(holder, "ROLLBACK"));
  PQfinish(holder);
  EXPECT_EQ(slow.Post({"sweep"}).status, 0);
  ExpectEachStoredOnce(db, {"web1-0", "web1-1"});
}

TEST_F(Postgres, APasswordNeverReachesAMessageTheLogOrCheck) {
  NEED_SERVER();
  const std::string db = server->NewDatabase();
  const std::string dbname = db.substr(db.rfind('=') + 1);
  // Over TCP, since the socket asks for no password and even the wrong one would get in.
  const std::string tcp = "host=127.0.0.1 port=" + std::to_string(server->port()) +
                          " user=" + kSuperuser + " dbname=" + dbname;
  const std::string uri_base = std::string("postgresql://") + kSuperuser + ":" + kPassword +
                               "@127.0.0.1:";
  struct Case {
    // Stands in the trace in place of the connection string, which holds the password.
    const char *what;
    std::string database;
    int status;
  } cases[] = {
      {"the right password", tcp + " password=" + kPassword, 0},
      {"a wrong password", tcp + " password=" + kPassword + "x", 75},
      {"a URI to a port where no server listens",
       uri_base + std::to_string(FreePort()) + "/" + dbname, 75},
      // libpq quotes the value it refuses.
      {"a URI with a bad value", uri_base + std::to_string(server->port()) + "/" + dbname +
                                     "?sslmode=" + kPassword, 75},
      {"a connection string that cannot be read", tcp + " password=" + kPassword + " x", 74},
      {"a URI that cannot be read", uri_base + "%zz/" + dbname, 74},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Host host("web1", c.database, false);
    WriteFile(host.Spool("CGI0.HFO"), Record("web1-0"));
    std::string said;
    // Only the delivery's status is compared with the case. The owner's commands after it are run
    // for what they print, and their statuses are left open.
    PostRun delivery = host.Post({"spool/CGI0.HFO"});
    EXPECT_EQ(delivery.status, c.status) << delivery.err;
    said += delivery.out + delivery.err;
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"check"}, {"sweep"}, {"purge", "--older-than", "1"},
          {"delete", "1"}, {"resend", "1"}}) {
      PostRun run = host.Post(command);
      said += run.out + run.err;
    }
    said += ReadFile(host.Log());
    // Makes sure that there was some output to search; with none, the two checks below would pass
    // without proving anything.
    EXPECT_FALSE(said.empty());
    EXPECT_EQ(said.find(kPassword), std::string::npos) << said;
    EXPECT_EQ(said.find("Qx7"), std::string::npos) << said;
  }

  // The safe forms: a password file, and a service with its password file.
  ScratchDir secrets;
  std::string passfile = secrets / "pgpass";
  // The fields are host, port, database, user and password; the * matches any database.
  WriteFile(passfile, "127.0.0.1:" + std::to_string(server->port()) + ":*:" + kSuperuser + ":" +
                          kPassword + "\n");
  // libpq ignores a password file that group or others may read.
  chmod(passfile.c_str(), 0600);
  std::string services = secrets / "pg_service.conf";
  WriteFile(services, "[formspool]\nhost=127.0.0.1\nport=" + std::to_string(server->port()) +
                          "\nuser=" + kSuperuser + "\ndbname=" + dbname + "\npassfile=" +
                          passfile + "\n");
  // The password is in neither string, so the database line of formspool.conf holds none. The
  // second host also needs the environment, for its delivery and for check alike, to find the
  // service file.
  for (const auto &[database, env] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{
           {tcp + " passfile=" + passfile, {}},
           {"service=formspool", {"PGSERVICEFILE=" + services}}}) {
    SCOPED_TRACE(database);
    Host host("web1", database, false);
    WriteFile(host.Spool("CGI0.HFO"), Record("web1-0"));
    PostRun delivery = host.Post({"spool/CGI0.HFO"}, env);
    EXPECT_EQ(delivery.status, 0) << delivery.err;
    PostRun check = host.Post({"check"}, env);
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("submission(s) stored in PostgreSQL"), std::string::npos)
        << check.out;
    EXPECT_EQ((check.out + check.err).find(kPassword), std::string::npos);
  }
}

TEST_F(Postgres, ListShowAndExportSayTheSameFromEitherStore) {
  NEED_SERVER();
  // The same records, with the same times, into a SQLite file and into the
  // shared database.
  Host lite("web1", "", false, "[spam]\nhoneypot = website\n");
  Host shared("web1", server->NewDatabase(), false, "[spam]\nhoneypot = website\n");
  const std::string h = "URL=192.0.2.7\nDate=12/21/26\nTime=08:15:00\n";
  const time_t start = 1797811200;  // 2026-12-21T00:00:00Z
  // Hides the function Record inside this test. `when` becomes the file's modification time, and
  // the records lie around the bounds of the date range asked for below: two days before it,
  // exactly at its start, and exactly at its end.
  struct Record {
    std::string body;
    time_t when;
    std::vector<std::string> env;
  } records[] = {
      {"msg=first\nname=Ann, \"A\"\n", start - 2 * 86400, {}},
      {"msg=second \x1b[2J\nnote==SUM(A1)\n", start, {}},
      {"msg=bought\nwebsite=x\n", start + 100, {}},
      {"Input = q=caf%C3%A9&x=1+2\n", start + 200,
       {"CONTENT_TYPE=application/x-www-form-urlencoded; charset=UTF-8", "CONTENT_LENGTH=17"}},
      {"a\nb=x\r\xff\n", start + 300, {}},
      {"msg=third\n", start + 86400, {}},
  };
  for (Host *host : {&lite, &shared}) {
    // Both stores get the records in the same order, so that the ids, which show and export print,
    // are equal too.
    for (const Record &record : records) {
      WriteFile(host->Spool("CGI0.HFO"), h + record.body);
      struct timespec times[2] = {{record.when, 0}, {record.when, 0}};
      utimensat(AT_FDCWD, host->Spool("CGI0.HFO").c_str(), times, 0);
      ASSERT_EQ(host->Post({"spool/CGI0.HFO"}, record.env).status, 0);
    }
  }
  std::vector<std::vector<std::string>> commands = {
      {"list"},
      {"list", "--status", "spam"},
      {"list", "--since", "2026-12-21", "--until", "2026-12-22"},
      {"list", "--search", "thi"},
      {"export", "--format", "csv"},
      {"export", "--format", "json"},
      {"export", "--format", "json", "--status", "spam"},
  };
  // Runs to one past the last record: ids 1 to 6 exist, and 7 compares what the two stores say
  // about an id they do not have.
  for (size_t id = 1; id <= std::size(records) + 1; ++id) {
    commands.push_back({"show", std::to_string(id)});
  }
  for (const std::vector<std::string> &command : commands) {
    std::string line;
    for (const std::string &word : command) {
      line += word + " ";
    }
    SCOPED_TRACE(line);
    PostRun from_file = lite.Post(command);
    PostRun from_server = shared.Post(command);
    EXPECT_EQ(from_server.status, from_file.status) << from_server.err;
    // The two hosts' files have inodes of their own, which keys and archive
    // names hold.
    static const std::regex inode("(web1/|\\.HFO-)[0-9]+");
    // "web1/131" becomes "web1/INODE" and "CGI0.HFO-131" becomes "CGI0.HFO-INODE"; everything else
    // must agree byte for byte.
    EXPECT_EQ(std::regex_replace(from_server.out, inode, "$1INODE"),
              std::regex_replace(from_file.out, inode, "$1INODE"));
  }
  // And they said something: the commands work, not merely agree.
  EXPECT_NE(lite.Post({"list"}).out.find("msg=third"), std::string::npos);
  // The record has "note==SUM(A1)", which splits at the first '=' and leaves a value that a
  // spreadsheet would run as a formula. The CSV puts an apostrophe before it.
  EXPECT_NE(shared.Post({"export", "--format", "csv"}).out.find("'=SUM(A1)"), std::string::npos);
  EXPECT_EQ(shared.Post({"show", "7"}).status, 66);
}

// ---------------------------------------------------------------------------
// The same behaviour from either store.

struct StoreKind {
  const char *name;
  bool postgres;
};

// GoogleTest finds this by the argument's type and prints the name where it would otherwise show
// the bytes of the struct.
void PrintTo(const StoreKind &kind, std::ostream *out) { *out << kind.name; }

// Each TEST_P of this fixture runs once for each kind, which GetParam gives. NEED_STORE has to
// come before NewStore in a test, as it is what skips the PostgreSQL run when there is no server.
class BothStores : public ::testing::TestWithParam<StoreKind> {
 protected:
  // A new, empty store of this kind: "" for SQLite's default file in each
  // host's spool, or a new database of the suite's server.
  std::string NewStore() {
    if (!GetParam().postgres) {
      return "";
    }
    std::string why;
    PgServer *server = Server(&why);
    // Without a server this gives "", which elsewhere means SQLite; a test that left out
    // NEED_STORE would quietly try the wrong store.
    return server != nullptr ? server->NewDatabase() : "";
  }
  bool Available(std::string *why) {
    // For SQLite the second half is not evaluated, so those runs neither need nor start a server.
    return !GetParam().postgres || Server(why) != nullptr;
  }
  // Every submission of the store that `host` delivers into, by id.
  static std::vector<Submission> Stored(const Host &host, const std::string &database) {
    // Opens the store in the test process through the stage's own library, which gives whole
    // Submission objects to compare instead of printed text.
    std::unique_ptr<Store> store =
        OpenStore(database.empty() ? host.Spool("formspool.db") : database);
    std::vector<Submission> all;
    Selection every;
    // Brings in the spam, duplicate, failed and truncated submissions that the tests expect to
    // find as well.
    every.every_status = true;
    store->Scan(every, [&](const Submission &s) { all.push_back(s); });
    std::sort(all.begin(), all.end(),
              [](const Submission &a, const Submission &b) { return a.id < b.id; });
    return all;
  }
};

#define NEED_STORE()                      \
  std::string why_no_store;               \
  if (!Available(&why_no_store)) {        \
    if (std::getenv("CI") != nullptr) {   \
      FAIL() << why_no_store;             \
    }                                     \
    GTEST_SKIP() << why_no_store;         \
  }

// What one stored submission should look like. The members with defaults come last, so a case
// names them only where they differ; no mail is expected for failed, spam and duplicate
// submissions.
struct Kept {
  std::string status;
  Fields fields;
  // Empty when the record has no "Input = " line. A stored raw body does not rule out fields: a
  // form body with a charset parameter is kept raw and also decoded.
  std::optional<std::string> raw;
  std::optional<std::string> content_type;
  std::string remote_addr = "192.0.2.7";
  std::string mail = "sent";
};

TEST_P(BothStores, StoresWhatEachRecordHolds) {
  NEED_STORE();
  const std::string header = "URL=192.0.2.7\nDate=12/21/26\nTime=08:15:00\n";
  const std::string form = "CONTENT_TYPE=application/x-www-form-urlencoded";
  struct File {
    std::string name;
    std::string content;
    // The request's variables that the run gets. They can decide the status: "a=1" with
    // CONTENT_LENGTH=5000 is truncated, and with FORMSPOOL_ANSWER=io-error it is failed.
    std::vector<std::string> env;
  };
  struct Case {
    const char *what;
    std::vector<File> files;  // delivered one after the other
    std::vector<Kept> stored;
  } cases[] = {
      {"a form", {{"CGI0.HFO", header + "name=Ann Lee\nmsg=Hi!\n", {}}},
       {{"ok", {{"name", "Ann Lee"}, {"msg", "Hi!"}}, std::nullopt, std::nullopt}}},
      {"repeated names, and a name that held a newline",
       {{"CGI0.HFO", header + "pick=a\npick=b\nfirst\nsecond=x\n", {}}},
       {{"ok", {{"pick", "a"}, {"pick", "b"}, {"first\nsecond", "x"}}, std::nullopt,
         std::nullopt}}},
      {"a raw body",
       {{"CGI0.HFO", header + "Input = hello there\n",
         {"CONTENT_TYPE=text/plain", "CONTENT_LENGTH=11"}}},
       {{"ok", {}, "hello there", "text/plain"}}},
      {"a form with a charset parameter",
       {{"CGI0.HFO", header + "Input = a=1&b=x+y%21\n",
         {form + ";charset=UTF-8", "CONTENT_LENGTH=12"}}},
       {{"ok", {{"a", "1"}, {"b", "x y!"}}, "a=1&b=x+y%21",
         "application/x-www-form-urlencoded;charset=UTF-8"}}},
      {"bytes that are not UTF-8, in the body, the type and the address",
       {{"CGI0.HFO", "URL=192.0.2.\xff\nDate=12/21/26\nTime=08:15:00\nInput = caf\xe9 \xff\xfe\n",
         {"CONTENT_TYPE=text/plain;x=\xe9", "CONTENT_LENGTH=7"}}},
       {{"ok", {}, "caf\xe9 \xff\xfe", "text/plain;x=\xe9", "192.0.2.\xff"}}},
      {"no address", {{"CGI0.HFO", "URL=\nDate=12/21/26\nTime=08:15:00\nx=1\n", {}}},
       {{"ok", {{"x", "1"}}, std::nullopt, std::nullopt, ""}}},
      {"longer than the record holds",
       {{"CGI0.HFO", header + "a=1\n", {form, "CONTENT_LENGTH=5000"}}},
       {{"truncated", {{"a", "1"}}, std::nullopt, "application/x-www-form-urlencoded"}}},
      {"the visitor was told it failed",
       {{"CGI0.HFO", header + "a=1\n",
         {form, "CONTENT_LENGTH=3", "FORMSPOOL_ANSWER=io-error", "FORMSPOOL_BODY_BYTES=3"}}},
       {{"failed", {{"a", "1"}}, std::nullopt, "application/x-www-form-urlencoded", "192.0.2.7",
         "none"}}},
      {"the honeypot filled in", {{"CGI0.HFO", header + "name=Bot\nwebsite=x\n", {}}},
       {{"spam", {{"name", "Bot"}, {"website", "x"}}, std::nullopt, std::nullopt, "192.0.2.7",
         "none"}}},
      {"Send pressed twice, then a different message",
       {{"CGI0.HFO", header + "name=Ann\n", {}},
        {"CGI0.HFO", header + "name=Ann\n", {}},
        {"CGI0.HFO", header + "name=Ann!\n", {}}},
       {{"ok", {{"name", "Ann"}}, std::nullopt, std::nullopt},
        {"duplicate", {{"name", "Ann"}}, std::nullopt, std::nullopt, "192.0.2.7", "none"},
        {"ok", {{"name", "Ann!"}}, std::nullopt, std::nullopt}}},
      {"the last spool name, with records of both kinds",
       {{"CGI9999.HFO",
         "URL=192.0.2.7\nDate=12/21/26\nTime=08:15:00\nn=1\n"
         "URL=192.0.2.8\nDate=12/21/26\nTime=08:15:01\nInput = raw\n"
         "URL=192.0.2.9\nDate=12/21/26\nTime=08:15:02\nn=3\n",
         {}}},
       {{"ok", {{"n", "1"}}, std::nullopt, std::nullopt, "192.0.2.7"},
        {"ok", {}, "raw", std::nullopt, "192.0.2.8"},
        {"ok", {{"n", "3"}}, std::nullopt, std::nullopt, "192.0.2.9"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new store for each case: a row left by an earlier one would upset the count and could turn
    // an equal record into a duplicate.
    const std::string database = NewStore();
    Host host("web1", database, true, "[spam]\nhoneypot = website\n");
    for (const File &file : c.files) {
      // The same spool name can be used again within a case, because each file is delivered, and
      // so moved away, before the next is written.
      WriteFile(host.Spool(file.name), file.content);
      PostRun run = host.Post({"spool/" + file.name}, file.env);
      ASSERT_EQ(run.status, 0) << run.err;
    }
    std::vector<Submission> stored = Stored(host, database);
    // ASSERT, because the loop uses the same index for both lists.
    ASSERT_EQ(stored.size(), c.stored.size());
    std::string records;
    for (size_t i = 0; i < stored.size(); ++i) {
      SCOPED_TRACE(i);
      const Submission &s = stored[i];
      const Kept &expected = c.stored[i];
      EXPECT_EQ(StatusName(s.status), expected.status);
      EXPECT_EQ(s.fields, expected.fields);
      EXPECT_EQ(s.raw, expected.raw);
      EXPECT_EQ(s.content_type, expected.content_type);
      EXPECT_EQ(s.remote_addr, expected.remote_addr);
      EXPECT_EQ(MailStateName(s.mail), expected.mail);
      EXPECT_EQ(s.host, "web1");
      EXPECT_EQ(s.key.rfind("web1/", 0), 0u) << s.key;
      EXPECT_EQ(s.local_date, "12/21/26");
      // `archive` is a path relative to the spool, and the file there holds exactly the bytes kept
      // in the store.
      EXPECT_EQ(ReadFile(host.Spool(s.archive)), s.record);
      records += s.record;
    }
    std::string delivered;
    for (const File &file : c.files) {
      delivered += file.content;
    }
    // Put together in the order of their ids, the stored records give back the delivered files: no
    // byte lost, doubled or moved where a file was split into several records.
    EXPECT_EQ(records, delivered);
  }
}

TEST_P(BothStores, TheOwnersCommandsWorkTheSame) {
  NEED_STORE();
  const std::string database = NewStore();
  Host host("web1", database, true);
  const time_t now = time(nullptr);
  for (int i = 0; i < 4; ++i) {
    WriteFile(host.Spool("CGI0.HFO"), Record("web1-" + std::to_string(i)));
    // i = 0, 1, 2, 3 gives ages of 30, 20, 10 and 0 days, so a purge at 15 days takes the first
    // two and leaves web1-2 and web1-3.
    struct timespec times[2] = {{now - (3 - i) * 10 * 86400, 0}, {now - (3 - i) * 10 * 86400, 0}};
    utimensat(AT_FDCWD, host.Spool("CGI0.HFO").c_str(), times, 0);
    ASSERT_EQ(host.Post({"spool/CGI0.HFO"}).status, 0);
  }
  PostRun check = host.Post({"check"});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("ok: 4 submission(s) stored in " +
                           StoreName(database.empty() ? "spool/formspool.db" : database)),
            std::string::npos)
      << check.out;

  EXPECT_EQ(host.Post({"purge", "--older-than", "15"}).status, 0);
  std::vector<Submission> left = Stored(host, database);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].fields, (Fields{{"n", "web1-2"}}));
  // The archive files have to go with their rows, here as after the delete below; otherwise done/
  // would still hold what the owner removed.
  EXPECT_EQ(ListDir(host.Spool("done")).size(), 2u);

  EXPECT_EQ(host.Post({"delete", std::to_string(left[0].id)}).status, 0);
  // The same id again: it is gone now, and the command says so with 66, as show does for an
  // unknown id.
  EXPECT_EQ(host.Post({"delete", std::to_string(left[0].id)}).status, 66);
  left = Stored(host, database);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].fields, (Fields{{"n", "web1-3"}}));
  EXPECT_EQ(ListDir(host.Spool("done")).size(), 1u);

  EXPECT_EQ(host.Post({"resend", std::to_string(left[0].id)}).status, 0);
  std::multiset<std::string> mailed = host.Mailed();
  // One mail from the delivery and one from resend. The attempt counter checked below stays at 1,
  // so resend does not add to it.
  EXPECT_EQ(mailed.count("web1-3"), 2u);
  EXPECT_EQ(Stored(host, database)[0].mail_attempts, 1);
}

TEST_P(BothStores, ASelectionPagesAndSearchesTheSame) {
  NEED_STORE();
  const std::string database = NewStore();
  Host host("web1", database, false);
  constexpr int kRecords = 2500;  // more than a page of the PostgreSQL store
  // All received in one second: the order, and the pages, rest on the ids.
  const struct timespec written[2] = {{1797840000, 0}, {1797840000, 0}};
  for (int i = 0; i < kRecords; ++i) {
    std::string name = host.Spool("CGI" + std::to_string(i) + ".HFO");
    // Every seventh record, from i = 0 to i = 2499, carries the word that the search below looks
    // for: 358 of them.
    WriteFile(name, Record(i % 7 == 0 ? "web1-seven-" + std::to_string(i)
                                      : "web1-" + std::to_string(i)));
    utimensat(AT_FDCWD, name.c_str(), written, 0);
  }
  ASSERT_EQ(host.Post({"sweep"}).status, 0);
  std::unique_ptr<Store> store =
      OpenStore(database.empty() ? host.Spool("formspool.db") : database);
  auto ids = [&](const Selection &selection) {
    std::vector<int64_t> seen;
    store->Scan(selection, [&](const Submission &s) { seen.push_back(s.id); });
    return seen;
  };
  Selection all;
  std::vector<int64_t> every = ids(all);
  ASSERT_EQ(every.size(), static_cast<size_t>(kRecords));
  EXPECT_TRUE(std::is_sorted(every.begin(), every.end()));
  EXPECT_EQ(store->Count(all), kRecords);

  Selection newest;
  // 2500 ids, newest first, without the first 10: the page starts at index 2489, which is size -
  // 11, and its 1200th entry is index 1290, size - 1210.
  newest.newest_first = true;
  newest.limit = 1200;
  newest.offset = 10;
  std::vector<int64_t> page = ids(newest);
  ASSERT_EQ(page.size(), 1200u);
  EXPECT_EQ(page.front(), every[every.size() - 11]);
  EXPECT_EQ(page.back(), every[every.size() - 1210]);

  Selection search;
  search.text = "seven";
  search.offset = 3;
  search.limit = 5;
  // Count pays no heed to limit and offset: it gives all 358 matches, (2500 + 6) / 7 rounded down,
  // though the scan returns only 5.
  EXPECT_EQ(store->Count(search), (kRecords + 6) / 7);
  std::vector<int64_t> found = ids(search);
  ASSERT_EQ(found.size(), 5u);
  for (int64_t id : found) {
    EXPECT_NE(store->Get(id)->fields[0].second.find("seven"), std::string::npos);
  }
  EXPECT_EQ(store->Counts().submissions, kRecords);
}

// Records as the capture program leaves them, to what an export gives.
TEST_P(BothStores, ExportsGiveWhatTheRecordsHeld) {
  NEED_STORE();
  const std::string h = "URL=192.0.2.7\nDate=12/21/26\nTime=08:15:00\n";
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
      {"an address that is not UTF-8", "CGI0.HFO",
       "URL=192.0.2.\xfe\nDate=12/21/26\nTime=08:15:00\nx=1\n", {},
       {"\"remote_addr\":\"192.0.2.\xEF\xBF\xBD\",\"status\":\"ok\",\"fields\":[[\"x\",\"1\"]],"
        "\"raw\":null}"}},
      {"the last name with three records, one of them a GET", "CGI9999.HFO",
       h + "n=1\nURL=2001:db8::1\nDate=12/21/26\nTime=08:15:01\n" + h + "Input = x\n", {},
       {R"("remote_addr":"192.0.2.7","status":"ok","fields":[["n","1"]],"raw":null})",
        R"("remote_addr":"192.0.2.7","status":"ok","fields":[],"raw":"x"})"}},
  };
  // The last case has three records but expects two lines: the GET, with nothing after its three
  // header lines, gives no submission.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Host host("web1", NewStore(), false);
    WriteFile(host.Spool(c.file), c.content);
    ASSERT_EQ(host.Post({"spool/" + c.file}, c.env).status, 0);
    PostRun run = host.Post({"export", "--format", "json"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines;
    // Takes one line of the export on each pass; `at` moves to just after the line end.
    for (size_t at = 0; at < run.out.size();) {
      size_t end = run.out.find('\n', at);
      std::string line = run.out.substr(at, end - at);
      // {"id":N,"received":"...",  then the rest, compared exactly.
      size_t rest = line.find("\"remote_addr\"");
      ASSERT_NE(rest, std::string::npos) << line;
      EXPECT_EQ(line.substr(0, 6), "{\"id\":");
      // The id and the time received are cut off, as the time comes from when the test wrote the
      // file. The rest must match to the byte, with each invalid byte replaced by U+FFFD, which is
      // EF BF BD in UTF-8.
      lines.push_back(line.substr(rest));
      at = end + 1;
    }
    EXPECT_EQ(lines, c.json);
  }
}

INSTANTIATE_TEST_SUITE_P(Postgres, BothStores,
                         ::testing::Values(StoreKind{"sqlite", false}, StoreKind{"postgres", true}),
                         [](const ::testing::TestParamInfo<StoreKind> &kind) {
                           // Becomes the end of the test's name, as in
                           // Postgres/BothStores.StoresWhatEachRecordHolds/sqlite, so it must be
                           // unique and made of characters that GoogleTest allows in names.
                           return std::string(kind.param.name);
                         });

}  // namespace

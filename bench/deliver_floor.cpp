// The floors for the delivery stage's benchmarks: the same rows into the same
// SQLite store with the same settings, and nothing else (no claim, no
// archive, no mail). Also fills a store for the export benchmark.
//
//   bench-deliver-floor one DB FILE     one spool file, one transaction
//   bench-deliver-floor sweep DB DIR    every file in DIR, one transaction
//   bench-deliver-floor fill DB N       N made-up submissions, for exports
#include <dirent.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "records/spool_read.h"

namespace {

// Stores submissions in one SQLite transaction, with one prepared statement reused for each row.
// Bytes from a spool file, or text composed by fill, pass through ReadSpoolFile, and Inserter
// binds each resulting SpoolRecord. Nothing here creates the submissions table, so the store must
// have it beforehand. A failed statement or insert exits before COMMIT, which leaves none of the
// run's rows in the store.
sqlite3 *Open(const char *path) {
  sqlite3 *db = nullptr;
  if (sqlite3_open(path, &db) != SQLITE_OK) {
    std::fprintf(stderr, "floor: %s: %s\n", path, sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_busy_timeout(db, 30000);
  // Closing the last connection would otherwise checkpoint the WAL into the database file, and the
  // run would pay for that copying as well.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // In WAL mode, FULL syncs the log at each commit, so the rows of a run share one commit's sync.
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL", nullptr, nullptr,
               nullptr);
  return db;
}

void Exec(sqlite3 *db, const char *sql) {
  char *message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "floor: %s\n", message);
    std::exit(1);
  }
}

// Each name and each value ends in a zero byte: name=Ann and msg=Hi become name\0Ann\0msg\0Hi\0,
// 16 bytes. An empty value still leaves its terminator, so names and values keep alternating.
std::string Encode(const std::vector<std::pair<std::string, std::string>> &fields) {
  std::string out;
  for (const auto &[name, value] : fields) {
    out.append(name).push_back('\0');
    out.append(value).push_back('\0');
  }
  return out;
}

// Owns the prepared statement, so it must be destroyed before its connection is closed. A row
// whose key is already stored is skipped by ON CONFLICT, and the step still ends in SQLITE_DONE.
struct Inserter {
  explicit Inserter(sqlite3 *db) {
    sqlite3_prepare_v2(db,
                       "INSERT INTO submissions (key, host, received, local_date, local_time, "
                       "remote_addr, content_type, status, fields, raw, digest, record, archive, mail) "
                       "VALUES (?, 'floor', ?, ?, ?, ?, NULL, 'ok', ?, ?, 0, ?, '', 'none') "
                       "ON CONFLICT (key) DO NOTHING",
                       -1, &stmt, nullptr);
  }
  ~Inserter() { sqlite3_finalize(stmt); }
  void Put(const std::string &key, const SpoolRecord &record, long received) {
    std::string fields = Encode(record.fields);
    // A statement that has been stepped takes no new bindings until it is reset; on the first call
    // the reset does nothing.
    sqlite3_reset(stmt);
    sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, received);
    // The length is fixed at 8, the width of 12/21/26 and 08:15:00, so date and time must each
    // hold at least that many bytes.
    sqlite3_bind_text(stmt, 3, record.date.data(), 8, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 4, record.time.data(), 8, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 5, record.address.data(), static_cast<int>(record.address.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_blob(stmt, 6, fields.data(), static_cast<int>(fields.size()), SQLITE_TRANSIENT);
    // The raw column is filled just for records that carry an undecoded input; for others it is
    // NULL, which differs from an empty blob.
    if (record.is_input) {
      sqlite3_bind_blob(stmt, 7, record.input.data(), static_cast<int>(record.input.size()),
                        SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(stmt, 7);
    }
    sqlite3_bind_blob(stmt, 8, record.bytes.data(), static_cast<int>(record.bytes.size()),
                      SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_DONE) {
      std::fprintf(stderr, "floor: insert failed\n");
      std::exit(1);
    }
  }
  sqlite3_stmt *stmt = nullptr;
};

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

long counter = 0;

// Stores each record of one file. A file that ReadSpoolFile does not accept adds no rows and does
// not stop the run.
void PutFile(Inserter &inserter, const std::string &path) {
  auto records = ReadSpoolFile(Slurp(path), true);
  if (!records) {
    return;
  }
  for (const SpoolRecord &record : *records) {
    // The counter keeps keys apart within a run; the random part, seeded from the clock, lets a
    // later run over the same path insert rows instead of meeting its old keys.
    inserter.Put(path + "/" + std::to_string(++counter) + "/" + std::to_string(std::rand()),
                 record, static_cast<long>(time(nullptr)));
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench-deliver-floor one|sweep|fill DB ARG\n");
    return 2;
  }
  std::srand(static_cast<unsigned>(time(nullptr)));
  std::string mode = argv[1];
  sqlite3 *db = Open(argv[2]);
  {
    // The enclosing block ends before sqlite3_close, which refuses to close a connection that
    // still has an unfinalized statement.
    Inserter inserter(db);
    // IMMEDIATE takes the write lock here, waiting up to the 30 seconds of the busy timeout, and
    // not at the first insert.
    Exec(db, "BEGIN IMMEDIATE");
    if (mode == "one") {
      PutFile(inserter, argv[3]);
    } else if (mode == "sweep") {
      DIR *dir = opendir(argv[3]);
      // A directory that cannot be opened gives a null entry at once, so the loop is skipped and
      // an empty transaction is committed.
      while (struct dirent *entry = dir != nullptr ? readdir(dir) : nullptr) {
        if (std::strncmp(entry->d_name, "CGI", 3) == 0) {
          PutFile(inserter, std::string(argv[3]) + "/" + entry->d_name);
        }
      }
      if (dir != nullptr) {
        closedir(dir);
      }
    } else {
      long n = std::atol(argv[3]);
      // Receipt times are one second apart and end just before now: with N = 1000 they run from
      // now - 1000 to now - 1.
      long start = static_cast<long>(time(nullptr)) - n;
      for (long i = 0; i < n; ++i) {
        std::string content = "URL=192.0.2." + std::to_string(i % 250) +
                              "\nDate=12/21/26\nTime=08:15:00\nname=Visitor " +
                              std::to_string(i) + "\nemail=v" + std::to_string(i) +
                              "@example.org\nmessage=Hello, this is message number " +
                              std::to_string(i) + ", with a comma and \"quotes\".\n";
        auto records = ReadSpoolFile(content, false);
        // These keys are the same in each run, so filling a store with 100 after 60 adds only rows
        // 60 to 99. The text above must stay parseable, since its first record is used directly.
        inserter.Put("fill/" + std::to_string(i), records->front(), start + i);
      }
    }
    Exec(db, "COMMIT");
  }
  sqlite3_close(db);
  return 0;
}

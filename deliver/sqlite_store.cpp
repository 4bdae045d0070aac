// The SQLite store. Every statement is prepared with its values bound:
// nothing that came with a submission ever becomes SQL text.
#include "deliver/sqlite_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

#include "deliver/schema.h"

namespace {

// Writers queue behind one another for this long before a run gives up and
// leaves its records for the next one.
constexpr int kBusyMilliseconds = 30000;
// The pause between two attempts in UseWal: at 10 ms each, kBusyMilliseconds allows about 3000 of
// them.
constexpr int kWalRetryMilliseconds = 10;

// Extended result codes keep the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and
// 517 & 0xff is 5, SQLITE_BUSY. The answer becomes the `temporary` flag of a StoreError, which
// tells a lock that will pass from a lasting failure.
bool IsBusy(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Owns one prepared statement and turns SQLite's result codes into StoreError. It borrows the
// connection, which has to outlive it. It cannot be copied, since two destructors would then
// finalize the same statement. Parameters count from 1, result columns from 0.
class Statement {
 public:
  Statement(sqlite3 *db, const std::string &sql) : db_(db) {
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) {
      throw StoreError(std::string("cannot prepare a statement: ") + sqlite3_errmsg(db),
                       IsBusy(rc));
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;

  Statement &Bind(int index, int64_t value) {
    Check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }
  Statement &Bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's string may
    // change or go away before the step.
    Check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Statement &BindBlob(int index, std::string_view bytes) {
    Check(sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  // No value binds NULL, while an empty string binds a blob of length zero, so raw input that is
  // absent and raw input that is empty stay distinct in the table.
  Statement &BindBlob(int index, const std::optional<std::string> &bytes) {
    if (!bytes) {
      Check(sqlite3_bind_null(stmt_, index));
      return *this;
    }
    return BindBlob(index, std::string_view(*bytes));
  }
  Statement &BindMaybe(int index, const std::optional<std::string> &text) {
    if (!text) {
      Check(sqlite3_bind_null(stmt_, index));
      return *this;
    }
    return Bind(index, std::string_view(*text));
  }

  // The position of a named parameter; 0 when the statement has none of it.
  int Index(const char *name) const { return sqlite3_bind_parameter_index(stmt_, name); }

  // True while there is a row.
  bool Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
      return true;
    }
    if (rc == SQLITE_DONE) {
      return false;
    }
    throw StoreError(sqlite3_errmsg(db_), IsBusy(rc));
  }
  // For statements whose rows do not matter: stepping on to SQLITE_DONE is what completes them.
  void Run() {
    while (Step()) {
    }
  }
  // A statement has to be reset before it takes new values. Clearing the bindings as well means
  // that a parameter left unbound next time is NULL, not the value of the previous submission. The
  // result of sqlite3_reset only repeats an error that Step has already thrown.
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::string Bytes(int column) const {
    // The pointer is fetched before the size, since fetching it may convert the value and change
    // its length.
    const void *data = sqlite3_column_blob(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return data == nullptr ? std::string() : std::string(static_cast<const char *>(data),
                                                         static_cast<size_t>(size));
  }
  std::optional<std::string> MaybeBytes(int column) const {
    // A null pointer from sqlite3_column_blob cannot decide this, because a blob of length zero
    // gives one too; the column's type can.
    if (IsNull(column)) {
      return std::nullopt;
    }
    return Bytes(column);
  }
  // The column's bytes, valid until the next step.
  std::string_view View(int column) const {
    const void *data = sqlite3_column_blob(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return data == nullptr ? std::string_view()
                           : std::string_view(static_cast<const char *>(data),
                                              static_cast<size_t>(size));
  }
  // Into `out`, keeping its storage: a scan of many rows reuses one Submission.
  void Into(int column, std::string *out) const {
    std::string_view bytes = View(column);
    out->assign(bytes.data(), bytes.size());
  }
  void Into(int column, std::optional<std::string> *out) const {
    if (IsNull(column)) {
      out->reset();
      return;
    }
    // A string that is already there is kept and overwritten, so its storage is reused from row to
    // row.
    if (!*out) {
      out->emplace();
    }
    Into(column, &**out);
  }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) {
      throw StoreError(sqlite3_errmsg(db_), IsBusy(rc));
    }
  }
  sqlite3 *db_;
  sqlite3_stmt *stmt_ = nullptr;
};

// The positions 0 to 15 are the order of SubmissionColumns: a column added or moved there has to
// be added or moved here too.
void FromRow(const Statement &row, Submission *s) {
  s->id = row.Int(0);
  row.Into(1, &s->key);
  row.Into(2, &s->host);
  s->received = row.Int(3);
  row.Into(4, &s->local_date);
  row.Into(5, &s->local_time);
  row.Into(6, &s->remote_addr);
  row.Into(7, &s->content_type);
  // A stored word that ParseStatus does not recognise reads as kOk, and an unknown mail state
  // further down as kNone, so such a row can still be listed.
  s->status = ParseStatus(row.View(8)).value_or(Status::kOk);
  DecodeFieldsInto(row.View(9), &s->fields);
  row.Into(10, &s->raw);
  row.Into(11, &s->record);
  row.Into(12, &s->archive);
  s->mail = ParseMailState(row.View(13)).value_or(MailState::kNone);
  s->mail_attempts = static_cast<int>(row.Int(14));
  row.Into(15, &s->mail_error);
}

Submission FromRow(const Statement &row) {
  Submission s;
  FromRow(row, &s);
  return s;
}

// One connection for the life of the object, used by one thread at a time. Work that takes several
// statements runs inside a Transaction; a single UPDATE is atomic by itself. Statements are locals
// of the methods, so none is left open when the destructor closes the connection.
class SqliteStore : public Store {
 public:
  explicit SqliteStore(const std::string &path) : path_(path) {
    // SQLITE_OPEN_NOFOLLOW refuses a path that is a symbolic link.
    int rc = sqlite3_open_v2(path.c_str(), &db_,
                             // One connection, one thread: SQLite's own mutexes
                             // would only cost time on every call.
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW |
                                 SQLITE_OPEN_NOMUTEX,
                             nullptr);
    // A failed open usually still yields a handle, which holds the message and has to be closed;
    // it is null when there was no memory for one. The message is therefore copied before the
    // close.
    if (rc != SQLITE_OK) {
      std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      db_ = nullptr;
      throw StoreError(path + ": " + why, IsBusy(rc));
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyMilliseconds);
    // Most runs deliver one submission and exit. A checkpoint as each closes
    // would cost it three more syncs, and the next run's restart of the WAL
    // two: leave the WAL in place, and let SQLite checkpoint every thousand
    // pages instead, as it does by itself.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    try {
      UseWal();
      Exec("PRAGMA synchronous = FULL");
      Migrate();
    } catch (const StoreError &) {
      // No destructor runs for a constructor that throws.
      sqlite3_close(db_);
      throw;
    }
  }
  ~SqliteStore() override { sqlite3_close(db_); }

  // Stores the batch in one transaction and fills in each submission's id, status and mail state.
  // A throw midway rolls back the whole batch, whatever ids the submissions already carry.
  // Delivering the same batch again is harmless: the unique key lets each submission in once.
  void Put(std::vector<Submission> &batch, int64_t duplicate_seconds) override {
    // Declared before the statements, so destroyed after them: when something throws, they are
    // finalized first and the rollback follows.
    Transaction transaction(this);
    Statement existing(db_, "SELECT id, status, mail FROM submissions WHERE key = ?");
    // The digest narrows the search, and comparing fields and raw settles it, since different
    // contents can share a digest. "raw IS ?" also matches NULL with NULL, which "=" would not.
    // Duplicates count as twins, so a series can outlast the window: with 600 seconds, submissions
    // at 0, 500 and 1000 make the third a duplicate of the second.
    Statement twin(db_,
                   "SELECT 1 FROM submissions WHERE remote_addr = ? AND digest = ? AND "
                   "received > ? AND received < ? AND "
                   "status IN ('ok', 'duplicate', 'truncated') AND fields = ? AND raw IS ? "
                   "LIMIT 1");
    Statement insert(db_,
                     "INSERT INTO submissions (key, host, received, local_date, local_time, "
                     "remote_addr, content_type, status, fields, raw, digest, record, archive, "
                     "mail) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                     "ON CONFLICT (key) DO NOTHING");
    for (Submission &s : batch) {
      std::string fields = EncodeFields(s.fields);
      int64_t digest = ContentDigest(s);
      // The window is open at both ends and reaches both ways, so submissions may be stored out of
      // order: at 1000 with 60 seconds it covers 941 to 1059. Rows inserted earlier in this batch
      // are found too. Zero seconds turns the search off.
      if (s.status == Status::kOk && duplicate_seconds > 0) {
        twin.Reset();
        twin.Bind(1, s.remote_addr)
            .Bind(2, digest)
            .Bind(3, s.received - duplicate_seconds)
            .Bind(4, s.received + duplicate_seconds)
            .BindBlob(5, std::string_view(fields))
            .BindBlob(6, s.raw);
        if (twin.Step()) {
          // A duplicate is still stored, but without mail to send.
          s.status = Status::kDuplicate;
          s.mail = MailState::kNone;
        }
      }
      insert.Reset();
      // The numbers follow the column list of the INSERT. Fields, raw and record go in as blobs,
      // which keep any byte as it came; columns not listed take the schema's defaults.
      insert.Bind(1, s.key)
          .Bind(2, s.host)
          .Bind(3, s.received)
          .Bind(4, s.local_date)
          .Bind(5, s.local_time)
          .Bind(6, s.remote_addr)
          .BindMaybe(7, s.content_type)
          .Bind(8, std::string_view(StatusName(s.status)))
          .BindBlob(9, std::string_view(fields))
          .BindBlob(10, s.raw)
          .Bind(11, digest)
          .BindBlob(12, std::string_view(s.record))
          .Bind(13, s.archive)
          .Bind(14, std::string_view(MailStateName(s.mail)));
      insert.Run();
      // A key that is already stored changes no row. The last rowid has to be read only after a
      // real insert, as it would otherwise be that of an earlier one.
      if (sqlite3_changes(db_) == 1) {
        s.id = sqlite3_last_insert_rowid(db_);
        continue;
      }
      // Stored before: a delivery done again after a crash.
      existing.Reset();
      existing.Bind(1, s.key);
      if (existing.Step()) {
        s.id = existing.Int(0);
        // The stored row wins over what was decided above. A submission delivered again can find
        // its own row as its twin and be marked kDuplicate; here it gets back the status and mail
        // state it was stored with.
        s.status = ParseStatus(existing.Bytes(1)).value_or(s.status);
        s.mail = ParseMailState(existing.Bytes(2)).value_or(s.mail);
      }
    }
    transaction.Commit();
  }

  std::optional<Submission> Get(int64_t id) override {
    Statement get(db_, "SELECT " + SubmissionColumns(SqlDialect::kSqlite) +
                           " FROM submissions WHERE id = ?");
    get.Bind(1, id);
    if (!get.Step()) {
      return std::nullopt;
    }
    return FromRow(get);
  }

  // Calls `visit` once for each match, in order. The Submission it passes is reused for the next
  // row, so a visitor that wants to keep one has to copy it.
  void Scan(const Selection &selection,
            const std::function<void(const Submission &)> &visit) override {
    Statement scan(db_, "SELECT " +
                            SubmissionColumns(SqlDialect::kSqlite, !selection.without_record) +
                            " FROM submissions" +
                            Where(selection) + OrderAndLimit(selection));
    BindSelection(scan, selection);
    // With a text search the SQL only narrows the rows down; the page of
    // matches is counted here.
    int64_t skip = selection.text.empty() ? 0 : selection.offset;
    // -1 stands for no limit. With a text, limit 10 and offset 20, the loop drops 20 matches and
    // visits 10. Without a text the SQL has already cut the page, so nothing is skipped or counted
    // here.
    int64_t left = selection.text.empty() || selection.limit == 0 ? -1 : selection.limit;
    Submission s;
    // `left` is tested first, so no further row is read once the page is full.
    while (left != 0 && scan.Step()) {
      FromRow(scan, &s);
      // The SQL searches the encoded fields, where a field's name can match as well; Mentions
      // looks at the values and the raw input alone.
      if (!selection.text.empty() && !Mentions(s, selection.text)) {
        continue;
      }
      if (skip > 0) {
        --skip;
        continue;
      }
      visit(s);
      if (left > 0) {
        --left;
      }
    }
  }

  int64_t Count(const Selection &selection) override {
    // With a text, the matches have to be read and tested one by one, so they go through Scan.
    // Limit and offset are cleared to count all matches and not one page.
    if (!selection.text.empty()) {
      int64_t n = 0;
      Selection all = selection;
      all.limit = 0;
      all.offset = 0;
      Scan(all, [&](const Submission &) { ++n; });
      return n;
    }
    Statement count(db_, "SELECT count(*) FROM submissions" + Where(selection));
    BindSelection(count, selection);
    count.Step();
    return count.Int(0);
  }

  // Lists the host's pending mail that no run holds at `now`, oldest id first. It reserves
  // nothing: another run may get the same ids, and ClaimMail decides between them.
  std::vector<int64_t> MailDue(const std::string &host, int64_t now) override {
    Statement due(db_,
                  "SELECT id FROM submissions WHERE mail = 'pending' AND host = ? AND "
                  "(mail_claimed_until IS NULL OR mail_claimed_until < ?) ORDER BY id");
    due.Bind(1, host).Bind(2, now);
    std::vector<int64_t> ids;
    while (due.Step()) {
      ids.push_back(due.Int(0));
    }
    return ids;
  }

  // Test and claim are one UPDATE, so of two runs that try together one changes the row and the
  // other changes none. At 1000 with a lease of 300 the claim holds through 1300, and at 1301
  // another run can take over from one that died. The attempt is counted here, before the sending,
  // so one that crashes counts too.
  bool ClaimMail(int64_t id, int64_t now, int64_t lease) override {
    Statement claim(db_,
                    "UPDATE submissions SET mail_claimed_until = ?, "
                    "mail_attempts = mail_attempts + 1 WHERE id = ? AND mail = 'pending' AND "
                    "(mail_claimed_until IS NULL OR mail_claimed_until < ?)");
    claim.Bind(1, now + lease).Bind(2, id).Bind(3, now);
    claim.Run();
    return sqlite3_changes(db_) == 1;
  }

  // Ends the claim along with recording the outcome, so a state of 'pending' makes the mail due
  // again at once. The count of attempts stays.
  void RecordMail(int64_t id, MailState state, const std::string &error) override {
    Statement record(db_,
                     "UPDATE submissions SET mail = ?, mail_error = ?, "
                     "mail_claimed_until = NULL WHERE id = ?");
    record.Bind(1, std::string_view(MailStateName(state))).Bind(2, error).Bind(3, id);
    record.Run();
  }

  // Makes the mail due again from any state, with the attempts, the error and any claim wiped.
  // False means that there is no such id.
  bool ResendMail(int64_t id) override {
    Statement resend(db_,
                     "UPDATE submissions SET mail = 'pending', mail_attempts = 0, "
                     "mail_error = '', mail_claimed_until = NULL WHERE id = ?");
    resend.Bind(1, id);
    resend.Run();
    return sqlite3_changes(db_) == 1;
  }

  bool SetStatus(int64_t id, Status status) override {
    Statement set(db_, "UPDATE submissions SET status = ? WHERE id = ?");
    set.Bind(1, std::string_view(StatusName(status))).Bind(2, id);
    set.Run();
    // SQLite counts the rows that matched, even when the value was the same before, so false means
    // an unknown id.
    return sqlite3_changes(db_) == 1;
  }

  // Reads and removes under one write lock, so what is returned is exactly what was deleted. An
  // unknown id gives no value and is not an error.
  std::optional<Submission> Delete(int64_t id) override {
    Transaction transaction(this);
    std::optional<Submission> gone = Get(id);
    if (gone) {
      Statement remove(db_, "DELETE FROM submissions WHERE id = ?");
      remove.Bind(1, id);
      remove.Run();
    }
    transaction.Commit();
    return gone;
  }

  // Removes what was received strictly before `before` and returns the archive names of those
  // rows, leaving the files themselves to the caller. The names are read first, because the DELETE
  // takes them away; the shared transaction keeps both statements on the same set of rows.
  std::vector<std::string> Purge(int64_t before) override {
    Transaction transaction(this);
    std::vector<std::string> archives;
    Statement old(db_, "SELECT archive FROM submissions WHERE received < ? AND archive <> ''");
    old.Bind(1, before);
    while (old.Step()) {
      archives.push_back(old.Bytes(0));
    }
    Statement remove(db_, "DELETE FROM submissions WHERE received < ?");
    remove.Bind(1, before);
    remove.Run();
    transaction.Commit();
    return archives;
  }

  Backlog Counts() override {
    // One pass yields all three numbers, so they describe the same moment. Spam is counted too.
    Statement counts(db_,
                     "SELECT count(*), count(*) FILTER (WHERE mail = 'pending'), "
                     "count(*) FILTER (WHERE mail = 'failed') FROM submissions");
    counts.Step();
    return {counts.Int(0), counts.Int(1), counts.Int(2)};
  }

  std::vector<std::string> Check() override {
    std::vector<std::string> problems;
    // quick_check answers with the single row "ok" or with one row for each problem.
    Statement check(db_, "PRAGMA quick_check");
    while (check.Step()) {
      std::string line = check.Bytes(0);
      if (line != "ok") {
        problems.push_back(path_ + ": " + line);
      }
    }
    struct stat st;
    // Mode 0644 is reported, 0640 is not. A file that cannot be examined adds no problem here.
    if (stat(path_.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0) {
      problems.push_back(path_ + ": readable by every user; make it 0640 or tighter");
    }
    return problems;
  }

 private:
  // BEGIN IMMEDIATE: a writer takes the write lock at once, so two runs never
  // both read, then collide on the upgrade.
  class Transaction {
   public:
    // When the lock cannot be had within the busy timeout, Exec throws here and the destructor
    // does not run, so there is no rollback of a transaction that never began.
    explicit Transaction(SqliteStore *store) : store_(store) { store_->Exec("BEGIN IMMEDIATE"); }
    ~Transaction() {
      if (!done_) {
        // Calls SQLite directly, because Exec could throw from a destructor. The result is
        // ignored: after some errors SQLite has already rolled back by itself.
        sqlite3_exec(store_->db_, "ROLLBACK", nullptr, nullptr, nullptr);
      }
    }
    void Commit() {
      store_->Exec("COMMIT");
      // Reached only when COMMIT succeeded; a COMMIT that fails leaves the rollback to the
      // destructor.
      done_ = true;
    }

   private:
    SqliteStore *store_;
    bool done_ = false;
  };

  void Exec(const char *sql) {
    char *message = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
      // SQLite allocated the message, so it is copied before sqlite3_free releases it.
      std::string why = message != nullptr ? message : sqlite3_errstr(rc);
      sqlite3_free(message);
      throw StoreError(path_ + ": " + why, IsBusy(rc));
    }
  }

  // The switch to WAL, which a new database needs once, takes the file for
  // itself, and SQLite refuses it at once, without waiting, while another
  // connection reads: so wait here, as long as for any other lock.
  void UseWal() {
    for (int waited = 0;; waited += kWalRetryMilliseconds) {
      try {
        Exec("PRAGMA journal_mode = WAL");
        return;
      } catch (const StoreError &e) {
        // A lasting error is passed on at once; a lock is passed on only after the full wait.
        if (!e.temporary || waited >= kBusyMilliseconds) {
          throw;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kWalRetryMilliseconds));
    }
  }

  int64_t SchemaVersion() {
    Statement version(db_, "PRAGMA user_version");
    // A new file holds version 0, so Migrate runs each step from 1.
    version.Step();
    return version.Int(0);
  }

  void Migrate() {
    // Read first: a store that is up to date costs no write, and no sync.
    if (SchemaVersion() == kSchemaVersion) {
      return;
    }
    Transaction transaction(this);
    // Read again now that the write lock is held: another run may have upgraded the store in
    // between, and then the loop below has nothing to do.
    int64_t current = SchemaVersion();
    if (current > kSchemaVersion) {
      throw StoreError(path_ + ": written by a newer formspool (schema " +
                           std::to_string(current) + ")",
                       false);
    }
    // From version 0 to 1 this runs step 1 alone. A step that fails throws, and the store stays at
    // the version it had.
    for (int64_t step = current + 1; step <= kSchemaVersion; ++step) {
      Exec(SchemaStep(static_cast<int>(step), SqlDialect::kSqlite).c_str());
    }
    Exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    transaction.Commit();
  }

  static std::string Where(const Selection &selection) {
    // The condition that is true for all rows lets each further one start with AND.
    std::string where = " WHERE 1";
    if (selection.since) {
      where += " AND received >= :since";
    }
    if (selection.until) {
      where += " AND received < :until";
    }
    // Spam is left out unless it is asked for, by its status or by every_status.
    if (selection.status) {
      where += " AND status = :status";
    } else if (!selection.every_status) {
      where += " AND status <> 'spam'";
    }
    // For a row without raw input the second instr is NULL, and the first alone decides.
    if (!selection.text.empty()) {
      where += " AND (instr(fields, :text) > 0 OR instr(raw, :text) > 0)";
    }
    return where;
  }

  static std::string OrderAndLimit(const Selection &selection) {
    // The id breaks ties between equal times, so that rows keep their places from one page to the
    // next.
    std::string order = selection.newest_first ? " ORDER BY received DESC, id DESC"
                                               : " ORDER BY received, id";
    // With a text the limit stays out of the SQL, which would count rows that Mentions then
    // rejects.
    if (selection.limit > 0 && selection.text.empty()) {
      order += " LIMIT :limit OFFSET :offset";
    }
    return order;
  }

  // Named parameters, so that one WHERE text serves every combination.
  static void BindSelection(Statement &statement, const Selection &selection) {
    // These tests repeat those in Where and have to change with them: a parameter left unbound is
    // NULL, and a comparison with NULL matches no row.
    if (selection.since) {
      statement.Bind(statement.Index(":since"), *selection.since);
    }
    if (selection.until) {
      statement.Bind(statement.Index(":until"), *selection.until);
    }
    if (selection.status) {
      statement.Bind(statement.Index(":status"), std::string_view(StatusName(*selection.status)));
    }
    if (!selection.text.empty()) {
      // Bound as a blob because instr compares bytes only when both of its arguments are blobs.
      statement.BindBlob(statement.Index(":text"), std::string_view(selection.text));
    }
    if (selection.limit > 0 && selection.text.empty()) {
      statement.Bind(statement.Index(":limit"), selection.limit);
      statement.Bind(statement.Index(":offset"), selection.offset);
    }
  }

  std::string path_;
  sqlite3 *db_ = nullptr;
};

}  // namespace

std::unique_ptr<Store> OpenSqliteStore(const std::string &path) {
  return std::make_unique<SqliteStore>(path);
}

// The PostgreSQL store. libpq is opened with dlopen and called through a
// table of its functions. Every statement that carries a value is sent with
// its values as parameters in binary form, so nothing that came with a
// submission ever becomes SQL text, and nothing needs escaping.
#include "deliver/postgres_store.h"

#include <dlfcn.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "deliver/schema.h"

namespace {

// The library's soname, the same since PostgreSQL 8.
constexpr const char kLibpq[] = "libpq.so.5";

// The functions of libpq that the store calls; the header gives their types.
#define FORMSPOOL_LIBPQ_FUNCTIONS(X)                                                          \
  X(PQconninfoParse) X(PQconninfoFree) X(PQfreemem) X(PQconnectStartParams) X(PQconnectPoll)  \
  X(PQconninfo) X(PQstatus)                                                                   \
  X(PQerrorMessage) X(PQfinish) X(PQsetNoticeProcessor) X(PQsetnonblocking) X(PQsendQuery)    \
  X(PQsendQueryParams) X(PQflush) X(PQconsumeInput) X(PQisBusy) X(PQgetResult) X(PQsocket)    \
  X(PQresultStatus) X(PQresultErrorMessage) X(PQresultErrorField) X(PQclear) X(PQntuples)     \
  X(PQgetisnull) X(PQgetvalue) X(PQgetlength) X(PQcmdTuples) X(PQsslInUse)                    \
  X(PQconnectionNeedsPassword) X(PQhost)

struct Libpq {
#define FORMSPOOL_DECLARE(name) decltype(&::name) name = nullptr;
  FORMSPOOL_LIBPQ_FUNCTIONS(FORMSPOOL_DECLARE)
#undef FORMSPOOL_DECLARE
};

template <typename Function>
void Resolve(void *library, const char *name, Function *function) {
  void *symbol = dlsym(library, name);
  if (symbol == nullptr) {
    throw StoreError(std::string(kLibpq) + " has no " + name + ": too old a libpq", false);
  }
  // POSIX guarantees that a function's address survives the trip through void *.
  static_assert(sizeof symbol == sizeof *function);
  std::memcpy(function, &symbol, sizeof symbol);
}

Libpq Load() {
  void *library = dlopen(kLibpq, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char *why = dlerror();
    throw StoreError(std::string("cannot load the PostgreSQL client library (install libpq5): ") +
                         (why != nullptr ? why : kLibpq),
                     false);
  }
  Libpq pq;
#define FORMSPOOL_RESOLVE(name) Resolve(library, #name, &pq.name);
  FORMSPOOL_LIBPQ_FUNCTIONS(FORMSPOOL_RESOLVE)
#undef FORMSPOOL_RESOLVE
  return pq;  // the library stays loaded for the rest of the run
}

// libpq, loaded on first use. Throws StoreError when it cannot be.
const Libpq &Pq() {
  static const Libpq pq = Load();
  return pq;
}

struct ResultFree {
  void operator()(PGresult *result) const { Pq().PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// Type numbers of the built-in types, fixed in every PostgreSQL.
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
constexpr Oid kByteaArrayOid = 1001;
constexpr Oid kInt4ArrayOid = 1007;
constexpr Oid kTextArrayOid = 1009;
constexpr Oid kInt8ArrayOid = 1016;
constexpr int kBinary = 1;

// Advisory locks of formspool: the first key says whose they are ('fs'),
// the second what they guard.
constexpr int32_t kLockSpace = 0x6673;
constexpr int32_t kMigrationLock = -1;
// Submissions from one address take one of this many locks while a run looks
// for their twins and stores them, so that two hosts storing twins at once
// see each other's: few enough to stay far below the server's lock table.
constexpr uint64_t kTwinLockBuckets = 64;

// A run waits this much longer than the session's statement timeout for an
// answer, so that a server that stops answering at all does not hold it.
constexpr int kAnswerMarginMilliseconds = 5000;
// Rows fetched per statement by Scan, so that an export of any size takes
// bounded memory.
constexpr int64_t kScanPage = 1000;
// Passwords shorter than this are not looked for in messages: they would
// match ordinary words. libpq does not put passwords in its messages.
constexpr size_t kRedactFrom = 4;

void PutBigEndian(std::string &out, uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

uint64_t GetBigEndian(const char *data, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value = (value << 8) | static_cast<unsigned char>(data[i]);
  }
  return value;
}

std::string Int8Bytes(int64_t value) {
  std::string out;
  PutBigEndian(out, static_cast<uint64_t>(value), 8);
  return out;
}

std::string Int4Bytes(int32_t value) {
  std::string out;
  PutBigEndian(out, static_cast<uint32_t>(value), 4);
  return out;
}

// One-dimensional arrays in PostgreSQL's binary form: dimensions, whether
// any element is null, the element type, then each element's length (-1 for
// null) and bytes.
std::string ArrayBytes(Oid element_type, const std::vector<std::optional<std::string>> &elements) {
  std::string out;
  bool nulls = std::any_of(elements.begin(), elements.end(),
                           [](const std::optional<std::string> &e) { return !e; });
  PutBigEndian(out, elements.empty() ? 0 : 1, 4);
  PutBigEndian(out, nulls ? 1 : 0, 4);
  PutBigEndian(out, element_type, 4);
  if (elements.empty()) {
    return out;
  }
  PutBigEndian(out, elements.size(), 4);
  PutBigEndian(out, 1, 4);  // the first index
  for (const auto &element : elements) {
    if (!element) {
      PutBigEndian(out, static_cast<uint32_t>(-1), 4);
      continue;
    }
    PutBigEndian(out, element->size(), 4);
    out += *element;
  }
  return out;
}

// The values of one statement, each with its type, all in binary form.
class Params {
 public:
  Params &Int(int64_t value) { return Add(kInt8Oid, Int8Bytes(value)); }
  Params &Int4(int32_t value) { return Add(kInt4Oid, Int4Bytes(value)); }
  Params &Text(std::string_view value) { return Add(kTextOid, std::string(value)); }
  Params &Bytes(std::string_view value) { return Add(kByteaOid, std::string(value)); }
  Params &Bytes(const std::optional<std::string> &value) { return Add(kByteaOid, value); }
  Params &Array(Oid array_type, Oid element_type,
                const std::vector<std::optional<std::string>> &elements) {
    return Add(array_type, ArrayBytes(element_type, elements));
  }
  // "$n" of the value added last.
  std::string Last() const { return "$" + std::to_string(types_.size()); }

  int Count() const { return static_cast<int>(types_.size()); }
  const Oid *Types() const { return types_.data(); }
  // Pointers into this object: valid while it lives unchanged.
  std::vector<const char *> Values() const {
    std::vector<const char *> values;
    for (size_t i = 0; i < values_.size(); ++i) {
      values.push_back(nulls_[i] ? nullptr : values_[i].data());
    }
    return values;
  }
  std::vector<int> Lengths() const {
    std::vector<int> lengths;
    for (const std::string &value : values_) {
      lengths.push_back(static_cast<int>(value.size()));
    }
    return lengths;
  }

 private:
  Params &Add(Oid type, std::optional<std::string> value) {
    types_.push_back(type);
    nulls_.push_back(!value);
    values_.push_back(value ? std::move(*value) : std::string());
    return *this;
  }
  std::vector<Oid> types_;
  std::vector<std::string> values_;
  std::vector<bool> nulls_;
};

// Reading a result in binary form.
int64_t Int(const PGresult *result, int row, int column) {
  const Libpq &pq = Pq();
  const char *data = pq.PQgetvalue(result, row, column);
  int length = pq.PQgetlength(result, row, column);
  uint64_t bits = GetBigEndian(data, length);
  // Sign-extend the narrower integer types.
  if (length > 0 && length < 8 && (static_cast<unsigned char>(data[0]) & 0x80) != 0) {
    bits |= ~uint64_t{0} << (length * 8);
  }
  return static_cast<int64_t>(bits);
}

std::string Bytes(const PGresult *result, int row, int column) {
  const Libpq &pq = Pq();
  return std::string(pq.PQgetvalue(result, row, column),
                     static_cast<size_t>(pq.PQgetlength(result, row, column)));
}

std::optional<std::string> MaybeBytes(const PGresult *result, int row, int column) {
  if (Pq().PQgetisnull(result, row, column) != 0) {
    return std::nullopt;
  }
  return Bytes(result, row, column);
}

bool Bool(const PGresult *result, int row, int column) {
  return Pq().PQgetlength(result, row, column) == 1 && Pq().PQgetvalue(result, row, column)[0] != 0;
}

Submission FromRow(const PGresult *result, int row) {
  Submission s;
  s.id = Int(result, row, 0);
  s.key = Bytes(result, row, 1);
  s.host = Bytes(result, row, 2);
  s.received = Int(result, row, 3);
  s.local_date = Bytes(result, row, 4);
  s.local_time = Bytes(result, row, 5);
  s.remote_addr = Bytes(result, row, 6);
  s.content_type = MaybeBytes(result, row, 7);
  s.status = ParseStatus(Bytes(result, row, 8)).value_or(Status::kOk);
  s.fields = DecodeFields(Bytes(result, row, 9));
  s.raw = MaybeBytes(result, row, 10);
  s.record = Bytes(result, row, 11);
  s.archive = Bytes(result, row, 12);
  s.mail = ParseMailState(Bytes(result, row, 13)).value_or(MailState::kNone);
  s.mail_attempts = static_cast<int>(Int(result, row, 14));
  s.mail_error = Bytes(result, row, 15);
  return s;
}

// Errors worth trying again later (by SQLSTATE): the connection, a conflict
// with another transaction, the server short of resources or shutting down,
// a lock or statement timeout.
bool IsTemporary(const char *sqlstate) {
  if (sqlstate == nullptr) {
    return false;
  }
  std::string_view code = sqlstate;
  for (std::string_view prefix : {"08", "40", "53", "55P03", "57P0", "57014", "25P03"}) {
    if (code.substr(0, prefix.size()) == prefix) {
      return true;
    }
  }
  return false;
}

// The parts of a connection string that are set, keyword to value; nullopt
// when it cannot be parsed. libpq's own complaint is dropped: it quotes the
// string, and so may quote a password.
std::optional<std::map<std::string, std::string>> ParseConninfo(const std::string &conninfo) {
  const Libpq &pq = Pq();
  char *complaint = nullptr;
  PQconninfoOption *options = pq.PQconninfoParse(conninfo.c_str(), &complaint);
  if (complaint != nullptr) {
    pq.PQfreemem(complaint);
  }
  if (options == nullptr) {
    return std::nullopt;
  }
  std::map<std::string, std::string> set;
  for (PQconninfoOption *option = options; option->keyword != nullptr; ++option) {
    if (option->val != nullptr) {
      set[option->keyword] = option->val;
    }
  }
  pq.PQconninfoFree(options);
  return set;
}

std::string NameFrom(const std::map<std::string, std::string> &options) {
  std::string name = "PostgreSQL";
  for (const char *keyword : {"service", "host", "hostaddr", "port", "dbname"}) {
    auto option = options.find(keyword);
    if (option != options.end() && !option->second.empty()) {
      name += std::string(" ") + keyword + "=" + option->second;
    }
  }
  return name;
}

// A message for one log line: libpq's lines joined (a line it starts with a
// tab goes on the one before), and the password, should it ever be quoted,
// blotted out.
std::string OneLine(std::string text, const std::string &password) {
  if (password.size() >= kRedactFrom) {
    for (size_t at = text.find(password); at != std::string::npos;
         at = text.find(password, at)) {
      text.replace(at, password.size(), "********");
    }
  }
  std::string line;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string_view part = std::string_view(text).substr(at, end == std::string::npos
                                                                  ? std::string::npos
                                                                  : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    bool goes_on = !part.empty() && part[0] == '\t';
    while (!part.empty() && (part.front() == '\t' || part.front() == ' ')) {
      part.remove_prefix(1);
    }
    while (!part.empty() && (part.back() == '\r' || part.back() == ' ')) {
      part.remove_suffix(1);
    }
    if (part.empty()) {
      continue;
    }
    if (!line.empty()) {
      bool ended = std::strchr(".:;?!", line.back()) != nullptr;
      line += goes_on && (ended || !std::isupper(static_cast<unsigned char>(part[0]))) ? " "
                                                                                       : "; ";
    }
    line += part;
  }
  return line;
}

bool IsLoopback(const std::string &host) {
  return host.empty() || host[0] == '/' || host[0] == '@' || host == "localhost" ||
         host.rfind("127.", 0) == 0 || host == "::1";
}

void IgnoreNotice(void *, const char *) {}

// One connection to the server, with every wait bounded: a statement whose
// answer does not come in time, or a connection that breaks, ends the
// connection, and every later statement of the run fails at once.
class Connection {
 public:
  // Connects without blocking, against a deadline of its own: libpq honours
  // connect_timeout only when it blocks, and it reads the environment of the
  // C library it was loaded with, which in a static formspool-post is not
  // the program's own, so no default could be passed that way. (A host name
  // is still resolved before the deadline runs.)
  Connection(const std::string &conninfo, std::string name, std::string password)
      : name_(std::move(name)), password_(std::move(password)) {
    const Libpq &pq = Pq();
    const char *keywords[] = {"fallback_application_name", "dbname", nullptr};
    const char *values[] = {"formspool-post", conninfo.c_str(), nullptr};
    conn_ = pq.PQconnectStartParams(keywords, values, 1);
    if (conn_ == nullptr) {
      throw StoreError(name_ + ": cannot connect: out of memory", true);
    }
    int seconds = ConnectSeconds();
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (pq.PQstatus(conn_) != CONNECTION_BAD && state != PGRES_POLLING_OK &&
           state != PGRES_POLLING_FAILED) {
      if (!Ready(state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) {
        Refuse("no answer within " + std::to_string(seconds) + " s (connect_timeout)", true);
      }
      state = pq.PQconnectPoll(conn_);
    }
    if (pq.PQstatus(conn_) != CONNECTION_OK) {
      // Without a password to give, no later run does better: that is for
      // the owner to set up. Anything else (the server down, refusing, slow,
      // a login refused) may pass.
      Refuse(pq.PQerrorMessage(conn_), pq.PQconnectionNeedsPassword(conn_) == 0);
    }
    pq.PQsetNoticeProcessor(conn_, IgnoreNotice, nullptr);
    if (pq.PQsetnonblocking(conn_, 1) != 0) {
      Fail(pq.PQerrorMessage(conn_), true);
    }
  }
  ~Connection() {
    if (conn_ != nullptr) {
      Pq().PQfinish(conn_);
    }
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  const std::string &Name() const { return name_; }
  PGconn *Raw() const { return conn_; }
  void AnswerWithin(std::chrono::milliseconds wait) { answer_within_ = wait; }

  // One statement with its values; the result in binary form.
  Result Run(const std::string &sql, const Params &params = Params()) {
    Alive();
    std::vector<const char *> values = params.Values();
    std::vector<int> lengths = params.Lengths();
    std::vector<int> formats(values.size(), kBinary);
    if (Pq().PQsendQueryParams(conn_, sql.c_str(), params.Count(), params.Types(),
                               values.data(), lengths.data(), formats.data(), kBinary) == 0) {
      Fail(Pq().PQerrorMessage(conn_), true);
    }
    return Collect();
  }

  // Statements of constant text, several allowed; the last one's result, in
  // text form.
  Result RunScript(const std::string &sql) {
    Alive();
    if (Pq().PQsendQuery(conn_, sql.c_str()) == 0) {
      Fail(Pq().PQerrorMessage(conn_), true);
    }
    return Collect();
  }

  // Rolls back what a failed transaction began, when the connection still
  // stands; never throws.
  void Abandon() noexcept {
    if (conn_ == nullptr) {
      return;
    }
    try {
      RunScript("ROLLBACK");
    } catch (...) {
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  void Alive() const {
    if (conn_ == nullptr) {
      throw StoreError(name_ + ": " + lost_, true);
    }
  }

  [[noreturn]] void Fail(const std::string &why, bool temporary) {
    std::string line = OneLine(why, password_);
    if (temporary) {
      // Whatever state it is in, this connection is not to be trusted again.
      lost_ = "no longer connected, since: " + line;
      Pq().PQfinish(conn_);
      conn_ = nullptr;
    }
    throw StoreError(name_ + ": " + line, temporary);
  }

  // The connection's connect_timeout as libpq settled it (from the string,
  // its service or the environment), or the default.
  int ConnectSeconds() const {
    // libpq takes anything less than 2 seconds for 2.
    constexpr int kLeast = 2;
    int seconds = kPostgresConnectSeconds;
    PQconninfoOption *options = Pq().PQconninfo(conn_);
    for (PQconninfoOption *option = options; option != nullptr && option->keyword != nullptr;
         ++option) {
      if (std::strcmp(option->keyword, "connect_timeout") == 0 && option->val != nullptr &&
          std::atoi(option->val) > 0) {
        seconds = std::max(kLeast, std::atoi(option->val));
      }
    }
    if (options != nullptr) {
      Pq().PQconninfoFree(options);
    }
    return seconds;
  }

  [[noreturn]] void Refuse(const std::string &why, bool temporary) {
    std::string line = OneLine(why, password_);
    Pq().PQfinish(conn_);
    conn_ = nullptr;
    throw StoreError(name_ + ": cannot connect: " + line, temporary);
  }

  // Whether the socket is ready for `events` before the deadline.
  bool Ready(short events, Clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return false;
      }
      struct pollfd socket = {Pq().PQsocket(conn_), events, 0};
      int ready = poll(&socket, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
      if (ready > 0) {
        return true;
      }
      if (ready < 0 && errno != EINTR) {
        Fail(std::string("poll: ") + std::strerror(errno), true);
      }
    }
  }

  void Wait(short events, Clock::time_point deadline) {
    if (!Ready(events, deadline)) {
      Fail("no answer within " + std::to_string(answer_within_.count() / 1000) + " s", true);
    }
  }

  Result Collect() {
    const Libpq &pq = Pq();
    Clock::time_point deadline = Clock::now() + answer_within_;
    // Non-blocking: a large statement goes out while the answer comes in.
    for (;;) {
      int flushed = pq.PQflush(conn_);
      if (flushed == 0) {
        break;
      }
      if (flushed < 0) {
        Fail(pq.PQerrorMessage(conn_), true);
      }
      Wait(POLLIN | POLLOUT, deadline);
      if (pq.PQconsumeInput(conn_) == 0) {
        Fail(pq.PQerrorMessage(conn_), true);
      }
    }
    Result last, error;
    for (;;) {
      while (pq.PQisBusy(conn_) != 0) {
        Wait(POLLIN, deadline);
        if (pq.PQconsumeInput(conn_) == 0) {
          Fail(pq.PQerrorMessage(conn_), true);
        }
      }
      Result result(pq.PQgetResult(conn_));
      if (!result) {
        break;
      }
      ExecStatusType status = pq.PQresultStatus(result.get());
      if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        last = std::move(result);
      } else if (!error) {
        error = std::move(result);
      }
    }
    if (error) {
      const char *sqlstate = pq.PQresultErrorField(error.get(), PG_DIAG_SQLSTATE);
      bool broken = pq.PQstatus(conn_) != CONNECTION_OK;
      std::string why = pq.PQresultErrorMessage(error.get());
      if (broken) {
        Fail(why, true);
      }
      throw StoreError(name_ + ": " + OneLine(why, password_), IsTemporary(sqlstate));
    }
    return last;
  }

  PGconn *conn_ = nullptr;
  std::string name_;
  std::string password_;
  std::string lost_;
  std::chrono::milliseconds answer_within_{kPostgresStatementSeconds * 1000 +
                                           kAnswerMarginMilliseconds};
};

class Transaction {
 public:
  explicit Transaction(Connection &connection) : connection_(connection) {
    connection_.RunScript("BEGIN");
  }
  ~Transaction() {
    if (!done_) {
      connection_.Abandon();
    }
  }
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;
  void Commit() {
    done_ = true;
    connection_.RunScript("COMMIT");
  }

 private:
  Connection &connection_;
  bool done_ = false;
};

// Stores a batch: one statement takes every row, finds the twins among the
// rows stored before and the batch's own earlier rows (a join, not a scan
// per row), and leaves out keys that are stored already.
constexpr const char kInsert[] = R"sql(
WITH batch AS (
  SELECT * FROM unnest($1::text[], $2::text[], $3::bigint[], $4::text[], $5::text[],
                       $6::bytea[], $7::bytea[], $8::text[], $9::bytea[], $10::bytea[],
                       $11::bigint[], $12::bytea[], $13::text[], $14::text[])
    WITH ORDINALITY AS b (key, host, received, local_date, local_time, remote_addr,
                          content_type, status, fields, raw, digest, record, archive, mail, ord)
), twins_in_batch AS (
  SELECT b.ord FROM batch b JOIN batch e
    ON e.remote_addr = b.remote_addr AND e.digest = b.digest
  WHERE e.ord < b.ord AND e.received > b.received - $15 AND e.received < b.received + $15
    AND e.status IN ('ok', 'truncated') AND e.fields = b.fields
    AND e.raw IS NOT DISTINCT FROM b.raw
), twins_stored AS (
  SELECT b.ord FROM batch b JOIN submissions t
    ON t.remote_addr = b.remote_addr AND t.digest = b.digest
  WHERE b.status = 'ok' AND t.received > b.received - $15 AND t.received < b.received + $15
    AND t.status IN ('ok', 'duplicate', 'truncated') AND t.fields = b.fields
    AND t.raw IS NOT DISTINCT FROM b.raw
), judged AS (
  SELECT b.*, b.status = 'ok' AND $15 > 0 AND (
      b.ord IN (SELECT ord FROM twins_in_batch) OR b.ord IN (SELECT ord FROM twins_stored)) AS twin
  FROM batch b
)
INSERT INTO submissions (key, host, received, local_date, local_time, remote_addr,
                         content_type, status, fields, raw, digest, record, archive, mail)
SELECT key, host, received, local_date, local_time, remote_addr, content_type,
       CASE WHEN twin THEN 'duplicate' ELSE status END, fields, raw, digest, record, archive,
       CASE WHEN twin THEN 'none' ELSE mail END
FROM judged ORDER BY ord
ON CONFLICT (key) DO NOTHING
RETURNING key, id, status, mail
)sql";

using Column = std::vector<std::optional<std::string>>;

class PostgresStore : public Store {
 public:
  PostgresStore(const std::string &conninfo, const std::map<std::string, std::string> &options)
      : options_(options),
        connection_(conninfo, NameFrom(options), Value("password")) {
    Start();
  }

  void Put(std::vector<Submission> &batch, int64_t duplicate_seconds) override {
    if (batch.empty()) {
      return;
    }
    Column key, host, received, date, time, addr, type, status, fields, raw, digest, record,
        archive, mail;
    std::set<int32_t> buckets;
    for (const Submission &s : batch) {
      key.push_back(s.key);
      host.push_back(s.host);
      received.push_back(Int8Bytes(s.received));
      date.push_back(s.local_date);
      time.push_back(s.local_time);
      addr.push_back(s.remote_addr);
      type.push_back(s.content_type);
      status.push_back(std::string(StatusName(s.status)));
      fields.push_back(EncodeFields(s.fields));
      raw.push_back(s.raw);
      digest.push_back(Int8Bytes(ContentDigest(s)));
      record.push_back(s.record);
      archive.push_back(s.archive);
      mail.push_back(std::string(MailStateName(s.mail)));
      if (s.status == Status::kOk || s.status == Status::kTruncated) {
        buckets.insert(static_cast<int32_t>(Fnv1a(s.remote_addr) % kTwinLockBuckets));
      }
    }
    Params insert;
    insert.Array(kTextArrayOid, kTextOid, key)
        .Array(kTextArrayOid, kTextOid, host)
        .Array(kInt8ArrayOid, kInt8Oid, received)
        .Array(kTextArrayOid, kTextOid, date)
        .Array(kTextArrayOid, kTextOid, time)
        .Array(kByteaArrayOid, kByteaOid, addr)
        .Array(kByteaArrayOid, kByteaOid, type)
        .Array(kTextArrayOid, kTextOid, status)
        .Array(kByteaArrayOid, kByteaOid, fields)
        .Array(kByteaArrayOid, kByteaOid, raw)
        .Array(kInt8ArrayOid, kInt8Oid, digest)
        .Array(kByteaArrayOid, kByteaOid, record)
        .Array(kTextArrayOid, kTextOid, archive)
        .Array(kTextArrayOid, kTextOid, mail)
        .Int(duplicate_seconds);

    std::unordered_map<std::string, std::vector<size_t>> by_key;
    for (size_t i = 0; i < batch.size(); ++i) {
      by_key[batch[i].key].push_back(i);
    }
    auto take = [&](const PGresult *rows) {
      for (int row = 0; row < Pq().PQntuples(rows); ++row) {
        auto found = by_key.find(Bytes(rows, row, 0));
        if (found == by_key.end()) {
          continue;
        }
        for (size_t i : found->second) {
          Submission &s = batch[i];
          s.id = Int(rows, row, 1);
          s.status = ParseStatus(Bytes(rows, row, 2)).value_or(s.status);
          s.mail = ParseMailState(Bytes(rows, row, 3)).value_or(s.mail);
        }
        by_key.erase(found);
      }
    };

    Transaction transaction(connection_);
    if (duplicate_seconds > 0 && !buckets.empty()) {
      // In ascending order, as every run takes them: two runs never wait for
      // each other crosswise.
      Column locks;
      for (int32_t bucket : buckets) {
        locks.push_back(Int4Bytes(bucket));
      }
      connection_.Run("SELECT pg_advisory_xact_lock($1, b) FROM unnest($2::int4[]) AS u (b)",
                      Params().Int4(kLockSpace).Array(kInt4ArrayOid, kInt4Oid, locks));
    }
    take(connection_.Run(kInsert, insert).get());
    if (!by_key.empty()) {
      // Stored before: a delivery done again after a crash.
      Column stored;
      for (const auto &entry : by_key) {
        stored.push_back(entry.first);
      }
      take(connection_
               .Run("SELECT key, id, status, mail FROM submissions WHERE key = ANY ($1::text[])",
                    Params().Array(kTextArrayOid, kTextOid, stored))
               .get());
    }
    transaction.Commit();
  }

  std::optional<Submission> Get(int64_t id) override {
    Result row = connection_.Run(
        "SELECT " + SubmissionColumns(SqlDialect::kPostgres) + " FROM submissions WHERE id = $1",
        Params().Int(id));
    if (Pq().PQntuples(row.get()) == 0) {
      return std::nullopt;
    }
    return FromRow(row.get(), 0);
  }

  // Page by page, each page starting after the last row of the one before,
  // so that memory stays bounded and `visit` may use the store itself.
  void Scan(const Selection &selection,
            const std::function<void(const Submission &)> &visit) override {
    const bool search = !selection.text.empty();
    int64_t skip = search ? selection.offset : 0;
    int64_t left = selection.limit > 0 ? selection.limit : -1;
    std::optional<std::pair<int64_t, int64_t>> after;  // received and id of the last row read
    while (left != 0) {
      Params params;
      std::string sql = "SELECT " +
                        SubmissionColumns(SqlDialect::kPostgres, !selection.without_record) +
                        " FROM submissions" + Where(selection, params);
      if (after) {
        params.Int(after->first);
        std::string received = params.Last();
        params.Int(after->second);
        sql += " AND (received, id) " + std::string(selection.newest_first ? "<" : ">") + " (" +
               received + ", " + params.Last() + ")";
      }
      sql += selection.newest_first ? " ORDER BY received DESC, id DESC" : " ORDER BY received, id";
      int64_t page = !search && left > 0 ? std::min(kScanPage, left) : kScanPage;
      params.Int(page);
      sql += " LIMIT " + params.Last();
      if (!after && !search && selection.offset > 0) {
        params.Int(selection.offset);
        sql += " OFFSET " + params.Last();
      }
      Result rows = connection_.Run(sql, params);
      int count = Pq().PQntuples(rows.get());
      for (int row = 0; row < count && left != 0; ++row) {
        Submission s = FromRow(rows.get(), row);
        after = std::make_pair(s.received, s.id);
        if (search && !Mentions(s, selection.text)) {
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
      if (count < page) {
        break;
      }
    }
  }

  int64_t Count(const Selection &selection) override {
    if (!selection.text.empty()) {
      int64_t n = 0;
      Selection all = selection;
      all.limit = 0;
      all.offset = 0;
      Scan(all, [&](const Submission &) { ++n; });
      return n;
    }
    Params params;
    std::string sql = "SELECT count(*) FROM submissions" + Where(selection, params);
    return Int(connection_.Run(sql, params).get(), 0, 0);
  }

  std::vector<int64_t> MailDue(const std::string &host, int64_t now) override {
    Result due = connection_.Run(
        "SELECT id FROM submissions WHERE mail = 'pending' AND host = $1 AND "
        "(mail_claimed_until IS NULL OR mail_claimed_until < $2) ORDER BY id",
        Params().Text(host).Int(now));
    std::vector<int64_t> ids;
    for (int row = 0; row < Pq().PQntuples(due.get()); ++row) {
      ids.push_back(Int(due.get(), row, 0));
    }
    return ids;
  }

  // One UPDATE with the claim's condition in its WHERE: of two runs that
  // claim at once, the second waits for the first to commit, then finds the
  // row claimed and changes nothing.
  bool ClaimMail(int64_t id, int64_t now, int64_t lease) override {
    return Changed(connection_.Run(
        "UPDATE submissions SET mail_claimed_until = $1, mail_attempts = mail_attempts + 1 "
        "WHERE id = $2 AND mail = 'pending' AND "
        "(mail_claimed_until IS NULL OR mail_claimed_until < $3)",
        Params().Int(now + lease).Int(id).Int(now)));
  }

  void RecordMail(int64_t id, MailState state, const std::string &error) override {
    connection_.Run(
        "UPDATE submissions SET mail = $1, mail_error = $2, mail_claimed_until = NULL "
        "WHERE id = $3",
        Params().Text(MailStateName(state)).Bytes(std::string_view(error)).Int(id));
  }

  bool ResendMail(int64_t id) override {
    return Changed(connection_.Run(
        "UPDATE submissions SET mail = 'pending', mail_attempts = 0, mail_error = '', "
        "mail_claimed_until = NULL WHERE id = $1",
        Params().Int(id)));
  }

  bool SetStatus(int64_t id, Status status) override {
    return Changed(connection_.Run("UPDATE submissions SET status = $1 WHERE id = $2",
                                   Params().Text(StatusName(status)).Int(id)));
  }

  std::optional<Submission> Delete(int64_t id) override {
    Result gone = connection_.Run(
        "DELETE FROM submissions WHERE id = $1 RETURNING " + SubmissionColumns(SqlDialect::kPostgres),
        Params().Int(id));
    if (Pq().PQntuples(gone.get()) == 0) {
      return std::nullopt;
    }
    return FromRow(gone.get(), 0);
  }

  std::vector<std::string> Purge(int64_t before) override {
    Result gone = connection_.Run(
        "DELETE FROM submissions WHERE received < $1 RETURNING archive", Params().Int(before));
    std::vector<std::string> archives;
    for (int row = 0; row < Pq().PQntuples(gone.get()); ++row) {
      std::string archive = Bytes(gone.get(), row, 0);
      if (!archive.empty()) {
        archives.push_back(archive);
      }
    }
    return archives;
  }

  Backlog Counts() override {
    Result counts = connection_.Run(
        "SELECT count(*), count(*) FILTER (WHERE mail = 'pending'), "
        "count(*) FILTER (WHERE mail = 'failed') FROM submissions");
    return {Int(counts.get(), 0, 0), Int(counts.get(), 0, 1), Int(counts.get(), 0, 2)};
  }

  std::vector<std::string> Check() override {
    std::vector<std::string> problems;
    const std::string &name = connection_.Name();
    Result rights = connection_.Run(
        "SELECT has_table_privilege('submissions', 'SELECT, INSERT, UPDATE, DELETE')");
    if (!Bool(rights.get(), 0, 0)) {
      problems.push_back(name + ": this user may not read, add, change and remove submissions");
    }
    if (options_.count("password") != 0) {
      problems.push_back(name +
                         ": the connection string holds a password; keep it in a passfile "
                         "(mode 0600) or a service file instead");
    }
    const char *host = Pq().PQhost(connection_.Raw());
    if (Pq().PQsslInUse(connection_.Raw()) == 0 && !IsLoopback(host != nullptr ? host : "")) {
      problems.push_back(name + ": the connection is not encrypted; set sslmode=verify-full");
    }
    return problems;
  }

 private:
  std::string Value(const char *keyword) const {
    auto option = options_.find(keyword);
    return option == options_.end() ? "" : option->second;
  }

  static bool Changed(const Result &result) {
    return std::strcmp(Pq().PQcmdTuples(result.get()), "1") == 0;
  }

  // The session's statement timeout, the default one unless it has its own,
  // and the schema, created or upgraded when it is not this build's.
  void Start() {
    Result settings = connection_.RunScript(
        "SELECT set_config('statement_timeout', '" + std::to_string(kPostgresStatementSeconds) +
        "s', false) WHERE current_setting('statement_timeout') = '0'; "
        "SELECT setting, to_regclass('formspool_schema') IS NOT NULL FROM pg_settings "
        "WHERE name = 'statement_timeout'");
    if (settings && Pq().PQntuples(settings.get()) == 1) {
      long long timeout = std::atoll(Pq().PQgetvalue(settings.get(), 0, 0));
      if (timeout > 0) {
        connection_.AnswerWithin(std::chrono::milliseconds(timeout + kAnswerMarginMilliseconds));
      }
    }
    bool versioned = settings && Pq().PQntuples(settings.get()) == 1 &&
                     std::strcmp(Pq().PQgetvalue(settings.get(), 0, 1), "t") == 0;
    // Read first: a store that is up to date costs no lock and no write.
    if (versioned && Version() == kSchemaVersion) {
      return;
    }
    Migrate();
  }

  int64_t Version() {
    int64_t version = Int(
        connection_.Run("SELECT coalesce(max(version), 0)::bigint FROM formspool_schema").get(),
        0, 0);
    if (version > kSchemaVersion) {
      throw StoreError(connection_.Name() + ": written by a newer formspool (schema " +
                           std::to_string(version) + ")",
                       false);
    }
    return version;
  }

  // Under a lock of its own, so that two hosts that start at once on a new
  // database do not both create the schema: the second waits, then finds it.
  void Migrate() {
    Transaction transaction(connection_);
    connection_.Run("SELECT pg_advisory_xact_lock($1, $2)",
                    Params().Int4(kLockSpace).Int4(kMigrationLock));
    connection_.RunScript(
        "CREATE TABLE IF NOT EXISTS formspool_schema ("
        "version integer PRIMARY KEY, applied bigint NOT NULL)");
    for (int64_t step = Version() + 1; step <= kSchemaVersion; ++step) {
      connection_.RunScript(SchemaStep(static_cast<int>(step), SqlDialect::kPostgres));
      connection_.Run("INSERT INTO formspool_schema (version, applied) VALUES ($1, $2)",
                      Params()
                          .Int4(static_cast<int32_t>(step))
                          .Int(static_cast<int64_t>(std::time(nullptr))));
    }
    transaction.Commit();
  }

  // The condition of a selection, its values added to `params`.
  static std::string Where(const Selection &selection, Params &params) {
    std::string where = " WHERE true";
    if (selection.since) {
      params.Int(*selection.since);
      where += " AND received >= " + params.Last();
    }
    if (selection.until) {
      params.Int(*selection.until);
      where += " AND received < " + params.Last();
    }
    if (selection.status) {
      params.Text(StatusName(*selection.status));
      where += " AND status = " + params.Last();
    } else if (!selection.every_status) {
      where += " AND status <> 'spam'";
    }
    if (!selection.text.empty()) {
      params.Bytes(std::string_view(selection.text));
      where += " AND (position(" + params.Last() + " IN fields) > 0 OR position(" +
               params.Last() + " IN raw) > 0)";
    }
    return where;
  }

  std::map<std::string, std::string> options_;
  Connection connection_;
};

}  // namespace

std::unique_ptr<Store> OpenPostgresStore(const std::string &conninfo) {
  std::optional<std::map<std::string, std::string>> options = ParseConninfo(conninfo);
  if (!options) {
    throw StoreError(
        "[store] database: not a PostgreSQL connection string or URI that libpq can read", false);
  }
  return std::make_unique<PostgresStore>(conninfo, *options);
}

std::string PostgresName(const std::string &conninfo) {
  try {
    std::optional<std::map<std::string, std::string>> options = ParseConninfo(conninfo);
    return options ? NameFrom(*options) : "PostgreSQL (a connection string that cannot be read)";
  } catch (const StoreError &) {
    return "PostgreSQL";
  }
}

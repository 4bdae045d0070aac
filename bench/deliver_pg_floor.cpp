// The floor for the delivery stage's PostgreSQL benchmarks: the same rows
// into the same table over the same kind of connection, and nothing else (no
// claim, no archive, no twins, no mail): every file of a folder read, then all
// of its rows in one multi-row INSERT in one transaction.
//
//   bench-deliver-pg-floor CONNINFO DIR
#include <dirent.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "records/spool_read.h"

namespace {

// Gathers the folder's records into parallel column vectors, packs each vector as a binary
// PostgreSQL array, and sends them as the parameters of one INSERT between BEGIN and COMMIT.
// Entries at the same index form one row, so a record must add an entry to each vector, null where
// it has no value. The order of params, types, the $ placeholders and the column aliases must
// agree. An early return after BEGIN ends the process uncommitted, and the server rolls the rows
// back.
constexpr Oid kTextArray = 1009, kByteaArray = 1001, kInt8Array = 1016;
constexpr Oid kText = 25, kBytea = 17, kInt8 = 20;

// Most significant byte first, the network order of PostgreSQL's binary formats: 1009 is written
// as 00 00 03 f1.
void Put32(std::string &out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

// A bigint travels as 8 bytes, high half first. Going through uint64_t keeps the two's complement
// bits, so -1 becomes eight ff bytes.
std::string Int8(int64_t value) {
  std::string out;
  Put32(out, static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32));
  Put32(out, static_cast<uint32_t>(value));
  return out;
}

// A one-dimensional array in binary form.
std::string Array(Oid element, const std::vector<std::optional<std::string>> &values) {
  // The header is five 32-bit words: dimensions, null flag, element type, element count and lower
  // bound. Each element follows with its own length, so a text array holding just ab takes 20 + 4
  // + 2 = 26 bytes.
  std::string out;
  Put32(out, 1);
  Put32(out, 1);  // may hold nulls
  Put32(out, element);
  Put32(out, static_cast<uint32_t>(values.size()));
  Put32(out, 1);
  for (const auto &value : values) {
    if (!value) {
      // A length of -1 marks a null and no bytes follow it; an empty string has length 0 and stays
      // distinct.
      Put32(out, 0xffffffffu);
      continue;
    }
    Put32(out, static_cast<uint32_t>(value->size()));
    out += *value;
  }
  return out;
}

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Zero bytes end both names and values, so a field msg with an empty value becomes msg\0\0, 5
// bytes.
std::string Encode(const std::vector<std::pair<std::string, std::string>> &fields) {
  std::string out;
  for (const auto &[name, value] : fields) {
    out.append(name).push_back('\0');
    out.append(value).push_back('\0');
  }
  return out;
}

// Suits commands that return no rows; a query with rows would report PGRES_TUPLES_OK and count as
// a failure here.
bool Run(PGconn *conn, const char *sql) {
  PGresult *result = PQexec(conn, sql);
  bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
  if (!ok) {
    // The message belongs to the result, so it is printed before PQclear frees it.
    std::fprintf(stderr, "floor: %s", PQresultErrorMessage(result));
  }
  PQclear(result);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench-deliver-pg-floor CONNINFO DIR\n");
    return 2;
  }
  std::vector<std::optional<std::string>> key, received, date, time_of_day, addr, fields, raw,
      record;
  long counter = 0;
  DIR *dir = opendir(argv[2]);
  while (struct dirent *entry = dir != nullptr ? readdir(dir) : nullptr) {
    if (std::strncmp(entry->d_name, "CGI", 3) != 0) {
      continue;
    }
    std::string path = std::string(argv[2]) + "/" + entry->d_name;
    // A file that does not parse is passed over before anything is pushed, which keeps the vectors
    // equally long.
    auto records = ReadSpoolFile(Slurp(path), true);
    if (!records) {
      continue;
    }
    for (const SpoolRecord &r : *records) {
      // Keys of this run's own: every run inserts its rows.
      key.push_back(path + "/" + std::to_string(getpid()) + "/" + std::to_string(time(nullptr)) +
                    "/" + std::to_string(++counter));
      received.push_back(Int8(static_cast<int64_t>(time(nullptr))));
      date.push_back(r.date);
      time_of_day.push_back(r.time);
      // Addresses go as bytea, so their bytes need not be valid in the database's text encoding.
      addr.push_back(r.address);
      fields.push_back(Encode(r.fields));
      raw.push_back(r.is_input ? std::optional<std::string>(r.input) : std::nullopt);
      record.push_back(r.bytes);
    }
  }
  if (dir != nullptr) {
    closedir(dir);
  }
  // The files are already read and decoded by now, so no transaction stays open during that work.
  PGconn *conn = PQconnectdb(argv[1]);
  if (PQstatus(conn) != CONNECTION_OK) {
    std::fprintf(stderr, "floor: %s", PQerrorMessage(conn));
    return 1;
  }
  const std::string params[] = {
      Array(kText, key),   Array(kInt8, received), Array(kText, date),  Array(kText, time_of_day),
      Array(kBytea, addr), Array(kBytea, fields),  Array(kBytea, raw), Array(kBytea, record)};
  const Oid types[] = {kTextArray, kInt8Array,  kTextArray,  kTextArray,
                       kByteaArray, kByteaArray, kByteaArray, kByteaArray};
  const char *values[8];
  int lengths[8], formats[8];
  for (int i = 0; i < 8; ++i) {
    // These pointers lead into params, which must live until PQexecParams returns. The lengths
    // matter because binary values contain zero bytes, and format 1 declares them binary.
    values[i] = params[i].data();
    lengths[i] = static_cast<int>(params[i].size());
    formats[i] = 1;
  }
  if (!Run(conn, "BEGIN")) {
    return 1;
  }
  // Given several arrays, unnest walks them in step and yields one row per index. The statement
  // therefore keeps its eight parameters however many records there are.
  PGresult *result = PQexecParams(
      conn,
      "INSERT INTO submissions (key, host, received, local_date, local_time, remote_addr, "
      "content_type, status, fields, raw, digest, record, archive, mail) "
      "SELECT key, 'floor', received, local_date, local_time, remote_addr, NULL, 'ok', fields, "
      "raw, 0, record, '', 'none' "
      "FROM unnest($1::text[], $2::bigint[], $3::text[], $4::text[], $5::bytea[], $6::bytea[], "
      "$7::bytea[], $8::bytea[]) AS b (key, received, local_date, local_time, remote_addr, "
      "fields, raw, record) "
      "ON CONFLICT (key) DO NOTHING",
      8, types, values, lengths, formats, 1);
  // This check must come before COMMIT: committing a failed transaction rolls it back yet still
  // reports PGRES_COMMAND_OK, which Run would take for success.
  if (PQresultStatus(result) != PGRES_COMMAND_OK) {
    std::fprintf(stderr, "floor: %s", PQresultErrorMessage(result));
    return 1;
  }
  PQclear(result);
  if (!Run(conn, "COMMIT")) {
    return 1;
  }
  PQfinish(conn);
  return 0;
}

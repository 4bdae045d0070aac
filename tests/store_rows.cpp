// Reading the store in tests.
#include "store_rows.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <map>

namespace {

// `strict`: the file must be there and the query must run, or the test fails.
Rows Query(const std::string &db_path, const std::string &sql, bool strict) {
  Rows rows;
  if (!strict && access(db_path.c_str(), F_OK) == -1) {
    return rows;
  }
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it must be closed; closing a
    // null one does nothing.
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << db_path;
    return rows;
  }
  // The stage may be writing: wait for its transaction rather than fail.
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    // A store that the stage is still creating has no table yet.
    if (strict) {
      // The message belongs to the connection, so it is read before the close.
      ADD_FAILURE() << sqlite3_errmsg(db);
    }
    sqlite3_close(db);
    return rows;
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
        row.push_back("NULL");
        continue;
      }
      // Taken as bytes with a length because the fields column contains NULs, at which a C string
      // would end. SQLite turns a number into its digits here, which is what StoredCount parses.
      const void *data = sqlite3_column_blob(stmt, i);
      row.emplace_back(static_cast<const char *>(data),
                       static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

}  // namespace

Rows QueryStore(const std::string &db_path, const std::string &sql) {
  return Query(db_path, sql, false);
}

Rows QueryStoreThatIsThere(const std::string &db_path, const std::string &sql) {
  return Query(db_path, sql, true);
}

long StoredCount(const std::string &db_path) {
  Rows rows = QueryStore(db_path, "SELECT count(*) FROM submissions");
  // No rows means no file or no table yet, since count(*) itself gives one row even for an empty
  // table.
  return rows.empty() ? 0 : std::stol(rows[0][0]);
}

std::string EncodedFields(const std::vector<std::pair<std::string, std::string>> &fields) {
  std::string out;
  for (const auto &[name, value] : fields) {
    // For example, {"n", "1"} becomes the four bytes n, NUL, 1, NUL.
    out += name + '\0' + value + '\0';
  }
  return out;
}

void ExpectEachStoredOnce(const std::string &db_path, const std::string &name,
                          const std::vector<std::string> &values) {
  // Maps each encoded form to the number of rows that hold it.
  std::map<std::string, int> seen;
  for (const auto &row : QueryStore(db_path, "SELECT fields FROM submissions")) {
    ++seen[row[0]];
  }
  size_t found = 0;
  for (const std::string &value : values) {
    auto it = seen.find(EncodedFields({{name, value}}));
    int times = it == seen.end() ? 0 : it->second;
    EXPECT_EQ(times, 1) << name << "=" << value << " stored " << times << " times";
    if (it != seen.end()) {
      found += static_cast<size_t>(it->second);
      // What is left in the map after the loop was never sent. Because of the erase, `values` must
      // not repeat a value: the second look would find nothing and fail.
      seen.erase(it);
    }
  }
  EXPECT_EQ(found, values.size());
  EXPECT_TRUE(seen.empty()) << seen.size() << " submission(s) stored that were never sent";
}

// Reading what the delivery stage stored, with SQLite itself, for the suites
// that run the stage as a program.
#pragma once

#include <string>
#include <utility>
#include <vector>

using Rows = std::vector<std::vector<std::string>>;

// The rows of a query on the database file, each column as text ("NULL" for
// null); no rows when the file does not exist yet.
Rows QueryStore(const std::string &db_path, const std::string &sql);

// The same, for a store that must be there: a file that cannot be opened or
// a query it cannot run fails the test.
Rows QueryStoreThatIsThere(const std::string &db_path, const std::string &sql);

// How many submissions the database holds (0 when it does not exist yet).
long StoredCount(const std::string &db_path);

// Fields as the store encodes them: each name and value followed by a NUL.
std::string EncodedFields(const std::vector<std::pair<std::string, std::string>> &fields);

// Fails the test unless the store holds exactly one submission for each of
// `values`, each a form of one field `name`, and nothing else.
void ExpectEachStoredOnce(const std::string &db_path, const std::string &name,
                          const std::vector<std::string> &values);

// The embedded store: one SQLite file (WAL, synchronous=FULL, STRICT tables,
// the schema's version in user_version).
#pragma once

#include <memory>
#include <string>

#include "deliver/store.h"

// Opens the database file at `path`, creating it (mode 0640 under the
// stage's umask) and its schema when missing. Throws StoreError.
std::unique_ptr<Store> OpenSqliteStore(const std::string &path);

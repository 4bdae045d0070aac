// Choosing the store that the configuration names.
#include "deliver/store.h"

#include "deliver/sqlite_store.h"
#if FORMSPOOL_POSTGRES
#include "deliver/postgres_store.h"
#endif

// Compares bytes, so case matters, and looks at the raw input and the fields' values, not at their
// names.
bool Mentions(const Submission &s, const std::string &text) {
  if (s.raw && s.raw->find(text) != std::string::npos) {
    return true;
  }
  for (const auto &field : s.fields) {
    if (field.second.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// "host=db dbname=forms" names PostgreSQL by its "="; "forms.sqlite" and "./a=b" are files.
bool NamesPostgres(const std::string &database) {
  if (database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0) {
    return true;
  }
  // A path is a file, even with an "=" in one of its names.
  if (database.empty() || database[0] == '/' || database[0] == '.') {
    return false;
  }
  return database.find('=') != std::string::npos;
}

std::string StoreName(const std::string &database) {
  if (!NamesPostgres(database)) {
    return database;
  }
#if FORMSPOOL_POSTGRES
  // The connection string may hold a password, so only the part that PostgresName picks out is
  // shown.
  return PostgresName(database);
#else
  return "a PostgreSQL database";
#endif
}

std::unique_ptr<Store> OpenStore(const std::string &database) {
  if (NamesPostgres(database)) {
#if FORMSPOOL_POSTGRES
    return OpenPostgresStore(database);
#else
    // Not temporary: trying again cannot help.
    throw StoreError("this formspool-post is built without PostgreSQL support", false);
#endif
  }
  return OpenSqliteStore(database);
}

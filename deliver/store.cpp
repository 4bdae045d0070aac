// Choosing the store that the configuration names.
#include "deliver/store.h"

#include "deliver/sqlite_store.h"

bool NamesPostgres(const std::string &database) {
  return database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0 ||
         database.find('=') != std::string::npos;
}

std::unique_ptr<Store> OpenStore(const std::string &database) {
  if (NamesPostgres(database)) {
    throw StoreError("this formspool-post is built without PostgreSQL support", false);
  }
  return OpenSqliteStore(database);
}

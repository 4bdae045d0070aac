// The shared store: a PostgreSQL database that the web hosts of one site
// deliver into, through libpq. libpq is loaded when a configuration names
// PostgreSQL and not before, so that a run that stores into SQLite never pays
// for it or for the libraries it needs.
#pragma once

#include <memory>
#include <string>

#include "deliver/store.h"

// How long a run waits for the server to take a connection, unless
// connect_timeout says otherwise (in the connection string, its service or
// PGCONNECT_TIMEOUT).
constexpr int kPostgresConnectSeconds = 10;
// How long one statement may take, unless the session has a statement
// timeout of its own (from the connection's options, the role or the
// database); a run waits for an answer a little longer than that.
constexpr int kPostgresStatementSeconds = 30;

// Connects to the server that `conninfo` names (a postgresql:// URI, or a
// libpq connection string) and creates or upgrades the schema. Throws
// StoreError: temporary when the server is unreachable, refuses, or does not
// answer in time; the message names the server only by StoreName.
std::unique_ptr<Store> OpenPostgresStore(const std::string &conninfo);

// The server's host, port and database name as the connection string gives
// them (or its service's name): no password, user or other setting.
std::string PostgresName(const std::string &conninfo);

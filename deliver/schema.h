// The store's schema, one for every kind of store: the same table, columns,
// keys, statuses and indexes, written once. Where the stores' SQL differs it
// is only in a few words, each named in schema.cpp with what it becomes in
// each dialect.
#pragma once

#include <string>

enum class SqlDialect { kSqlite, kPostgres };

// The version this build writes. Each store records the version it holds
// (SQLite in user_version, PostgreSQL in the table formspool_schema) and
// takes an older one up step by step.
constexpr int kSchemaVersion = 1;

// The statements that take a store from version - 1 to `version` (version 1
// creates the schema), in `dialect`; several statements, separated by ";".
std::string SchemaStep(int version, SqlDialect dialect);

// The columns a submission is read from, in the order both stores read
// them; without the record, an empty value stands in its place (a listing
// or an export never shows it, and need not read it).
std::string SubmissionColumns(SqlDialect dialect, bool with_record = true);

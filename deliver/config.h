// The delivery stage's configuration: one INI file, read with libinih. Every
// key has a default, and with no file at all the stage stores into a database
// in the spool directory and sends no mail.
#pragma once

#include <stdexcept>
#include <string>

#include "deliver/mail.h"

struct Config {
  std::string file;            // the file that was read; "" when there was none
  std::string spool_dir;       // built in: the only directory delivered from
  // [store]
  std::string database;        // a file path for SQLite, or a PostgreSQL connection
  std::string host;            // this host's name in submission keys
  // [spool]
  bool keep_archive = true;    // keep each delivered record in done/
  // [mail]
  MailSettings mail;           // mail is on when mail.to is not empty
  int mail_attempts = 5;       // then a mail is marked failed
  // [spam]
  std::string honeypot;        // a field that people leave empty and robots fill in
  int duplicate_seconds = 600;  // a resubmission within this time is a duplicate
  // [retention]
  int retention_days = 0;      // 0: keep submissions until purged by hand
  // [log]
  std::string log_file;        // "" : syslog
  // [admin]
  std::string admin_timezone;  // the owner's page's times; "" : TZ, else the system's
  // [watch]
  int watch_sweep_seconds = 60;  // the watch daemon sweeps this often, events or not
};

// A configuration file that cannot be used; what() names the file and line.
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads `path`; when `required` is false, a file that does not exist gives
// the defaults. Throws ConfigError for a file that cannot be read, a line
// that cannot be parsed, an unknown section or key, or a bad value.
Config LoadConfig(const std::string &path, bool required, const std::string &spool_dir);

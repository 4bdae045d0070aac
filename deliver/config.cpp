// Reading the configuration file.
#include "deliver/config.h"

#include <ini.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

namespace {

// Words separated by blanks: the sendmail command runs without a shell, so
// its words are never interpreted.
std::vector<std::string> Words(const std::string &text, char separator = ' ') {
  std::vector<std::string> words;
  std::string word;
  // The added separator ends the last word inside the loop: "a b" is read as "a b ", so "b" is
  // pushed too. Separators in a row give no empty words.
  for (char c : text + separator) {
    bool blank = c == separator || c == ' ' || c == '\t';
    if (!blank) {
      word.push_back(c);
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

int Number(const std::string &value, int low, int high) {
  // strtol leaves errno alone when it succeeds, so an old error would refuse a good number.
  errno = 0;
  char *end = nullptr;
  long n = std::strtol(value.c_str(), &end, 10);
  // The whole value must be used: "10s" stops at the "s" and is refused. An empty value would
  // otherwise read as 0, which some settings allow. The range is checked while n is still a long,
  // so the cast below cannot cut it.
  if (value.empty() || *end != '\0' || errno != 0 || n < low || n > high) {
    throw std::invalid_argument("expected a whole number from " + std::to_string(low) + " to " +
                                std::to_string(high));
  }
  return static_cast<int>(n);
}

// The match is exact, so "Yes" is refused rather than taken for either answer.
bool Boolean(const std::string &value) {
  if (value == "yes" || value == "true" || value == "on" || value == "1") {
    return true;
  }
  if (value == "no" || value == "false" || value == "off" || value == "0") {
    return false;
  }
  throw std::invalid_argument("expected yes or no");
}

// Header text from the configuration goes into mail headers: a line break in
// it would start a header of its own.
std::string HeaderText(const std::string &value) {
  if (value.find_first_of("\r\n") != std::string::npos) {
    throw std::invalid_argument("must be one line");
  }
  return value;
}

// An address for a mail header and the sendmail command line: no blanks, no
// line breaks, and no leading "-" that sendmail would take for an option.
std::string Address(const std::string &value) {
  if (value.empty() || value[0] == '-' ||
      value.find_first_of(" \t\r\n,<>\"()") != std::string::npos ||
      value.find('@') == std::string::npos) {
    throw std::invalid_argument("expected one plain address such as owner@example.org");
  }
  return value;
}

// A time zone for TZ: a name from the zone database (Europe/Berlin), which
// must exist there, since the C library takes an unknown name for UTC in
// silence; or a POSIX rule such as UTC0 or CET-1CEST,M3.5.0,M10.5.0/3.
std::string TimeZone(const std::string &value) {
  const char *zoneinfo = std::getenv("TZDIR");
  const std::string dir = zoneinfo != nullptr && *zoneinfo != '\0' ? zoneinfo : "/usr/share/zoneinfo";
  // No leading slash and no "..": the path tried below stays under the zone directory. A rule with
  // a comma fails here and is judged further down.
  const bool name_chars =
      !value.empty() && value[0] != '/' && value.find("..") == std::string::npos &&
      value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/_+-") ==
          std::string::npos;
  if (name_chars && access((dir + "/" + value).c_str(), R_OK) == 0) {
    return value;
  }
  // A rule: a zone abbreviation of three letters or more, then its offset.
  size_t letters = value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  // For CET-1CEST the letters end at 3, where "-" begins the offset. A misspelt Europe/Berlnn ends
  // at 6 on "/", and is refused instead of passing as a rule.
  if (letters != std::string::npos && letters >= 3 &&
      std::strchr("+-0123456789", value[letters]) != nullptr &&
      value.find_first_of(" \t\r\n") == std::string::npos) {
    return value;
  }
  throw std::invalid_argument("expected a time zone such as Europe/Berlin or UTC0");
}

using Setter = std::function<void(Config &, const std::string &)>;

// Keys are "section.name". A setter refuses a value by throwing std::invalid_argument, the one
// type that Handle turns into a message.
const std::map<std::string, Setter> &Setters() {
  static const std::map<std::string, Setter> setters = {
      {"store.database", [](Config &c, const std::string &v) { c.database = v; }},
      {"store.host",
       [](Config &c, const std::string &v) {
         // The host is the first part of a submission key, followed by a "/", so a slash inside it
         // would blur where it ends.
         if (v.empty() || v.find_first_of("/ \t\r\n") != std::string::npos) {
           throw std::invalid_argument("expected a host name without blanks or slashes");
         }
         c.host = v;
       }},
      {"spool.keep_archive", [](Config &c, const std::string &v) { c.keep_archive = Boolean(v); }},
      {"mail.to",
       [](Config &c, const std::string &v) {
         // A later "to" replaces the list instead of adding to it. An empty value leaves no
         // addresses, which turns mail off.
         c.mail.to.clear();
         for (const std::string &address : Words(v, ',')) {
           c.mail.to.push_back(Address(address));
         }
       }},
      {"mail.from", [](Config &c, const std::string &v) { c.mail.from = Address(v); }},
      {"mail.sendmail",
       [](Config &c, const std::string &v) {
         c.mail.sendmail = Words(v);
         // Words gives no empty words, so the first character exists once the list is known not to
         // be empty.
         if (c.mail.sendmail.empty() || c.mail.sendmail[0][0] != '/') {
           throw std::invalid_argument("expected the command's absolute path, then its options");
         }
       }},
      {"mail.subject", [](Config &c, const std::string &v) { c.mail.subject = HeaderText(v); }},
      {"mail.reply_to_field",
       [](Config &c, const std::string &v) { c.mail.reply_to_field = v; }},
      {"mail.timeout",
       [](Config &c, const std::string &v) { c.mail.timeout_seconds = Number(v, 1, 3600); }},
      {"mail.attempts", [](Config &c, const std::string &v) { c.mail_attempts = Number(v, 1, 100); }},
      {"spam.honeypot", [](Config &c, const std::string &v) { c.honeypot = v; }},
      {"spam.duplicate_seconds",
       [](Config &c, const std::string &v) { c.duplicate_seconds = Number(v, 0, 86400); }},
      {"retention.days",
       [](Config &c, const std::string &v) { c.retention_days = Number(v, 0, 100000); }},
      {"log.file", [](Config &c, const std::string &v) { c.log_file = v; }},
      {"admin.timezone", [](Config &c, const std::string &v) { c.admin_timezone = TimeZone(v); }},
      {"watch.sweep_seconds",
       [](Config &c, const std::string &v) { c.watch_sweep_seconds = Number(v, 1, 86400); }},
  };
  return setters;
}

struct Parse {
  Config config;
  std::string error;  // the first problem, without its line number
};

int Handle(void *user, const char *section, const char *name, const char *value) {
  Parse *parse = static_cast<Parse *>(user);
  // libinih by default reads on after a failure and returns the first failing line, so later
  // settings must not overwrite the first message.
  if (!parse->error.empty()) {
    return 1;
  }
  // A setting above the first section has an empty section name; its key begins with "." and is
  // refused as unknown.
  std::string key = std::string(section) + "." + name;
  auto setter = Setters().find(key);
  if (setter == Setters().end()) {
    parse->error = "unknown setting [" + std::string(section) + "] " + name;
    return 0;
  }
  try {
    setter->second(parse->config, value);
  } catch (const std::invalid_argument &e) {
    parse->error = "[" + std::string(section) + "] " + name + ": " + e.what();
    return 0;
  }
  return 1;
}

std::string HostName() {
  // The array starts zeroed and its last byte is never offered to gethostname, so a name cut short
  // still ends in a zero.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
    return "localhost";
  }
  return name;
}

}  // namespace

Config LoadConfig(const std::string &path, bool required, const std::string &spool_dir) {
  Parse parse;
  FILE *file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    // Only a missing file may mean defaults. One that exists but cannot be opened is an error even
    // when not required, so its settings are not silently ignored.
    if (errno == ENOENT && !required) {
      parse.config.file.clear();
    } else {
      throw ConfigError(path + ": " + std::strerror(errno));
    }
  } else {
    int line = ini_parse_file(file, Handle, &parse);
    std::fclose(file);
    if (line != 0) {
      std::string why = parse.error.empty() ? "cannot be parsed" : parse.error;
      throw ConfigError(path + ":" + std::to_string(line) + ": " + why);
    }
    parse.config.file = path;
  }
  Config &config = parse.config;
  config.spool_dir = spool_dir;
  // The defaults from here on depend on other settings, so they wait until the file is read. The
  // host comes first, since the mail settings below copy it.
  if (config.host.empty()) {
    config.host = HostName();
  }
  config.mail.host = config.host;
  if (config.database.empty()) {
    config.database = spool_dir + "/formspool.db";
  }
  // A sender is made up only when mail is on: host web1 gives formspool@web1.
  if (!config.mail.to.empty() && config.mail.from.empty()) {
    config.mail.from = "formspool@" + config.host;
  }
  return config;
}

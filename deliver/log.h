// The delivery stage's log: one line per event, to syslog (or the file the
// configuration names) and to standard error, which is /dev/null when the
// capture program starts the stage and the terminal when the owner runs it.
#pragma once

#include <string>
#include <utility>

class Log {
 public:
  // `program` starts each line and names the syslog entries;
  // `info_to_stderr` false keeps Info lines off standard error (a CGI
  // program's goes to the web server's error log, which is for errors).
  explicit Log(std::string program = "formspool-post", bool info_to_stderr = true)
      : program_(std::move(program)), info_to_stderr_(info_to_stderr) {}
  ~Log();
  Log(const Log &) = delete;
  Log &operator=(const Log &) = delete;

  // Sends later lines to `path` (appended) instead of syslog; "" for syslog.
  // A file that cannot be opened is reported, and syslog used instead. Called
  // again (a daemon's SIGHUP, once the file was rotated), it opens the file
  // anew and lets go of the one before; should that fail, the old one stays.
  void Open(const std::string &path);
  // One line "<program>: <text>"; control bytes in text are escaped so
  // that a line stays one line.
  void Error(const std::string &text);
  void Info(const std::string &text);

 private:
  void Write(int priority, const std::string &text);
  std::string program_;
  bool info_to_stderr_;
  int fd_ = -1;
  bool syslog_open_ = false;
};

// Writing the log.
#include "deliver/log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Turns each control byte into four visible characters, so a line feed becomes \x0a and cannot
// start a second log line. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
std::string OneLine(const std::string &text) {
  std::string line;
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative without this cast and pass the
    // test for control bytes.
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      line += escaped;
    } else {
      line.push_back(c);
    }
  }
  return line;
}

// Continues after short writes and interrupted calls; on any other failure the rest of the text is
// dropped silently.
void WriteAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

Log::~Log() {
  if (fd_ != -1) {
    close(fd_);
  }
  if (syslog_open_) {
    closelog();
  }
}

void Log::Open(const std::string &path) {
  if (path.empty()) {
    return;
  }
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd == -1) {
    // fd_ still holds the earlier descriptor here, so this message itself goes to the old file, or
    // to syslog if there was none.
    Error(path + ": cannot open the log file: " + std::strerror(errno) +
          (fd_ == -1 ? "; logging to syslog" : "; logging to the file opened before"));
    return;
  }
  if (fd_ != -1) {
    close(fd_);
  }
  fd_ = fd;
}

void Log::Error(const std::string &text) { Write(LOG_ERR, text); }
void Log::Info(const std::string &text) { Write(LOG_INFO, text); }

void Log::Write(int priority, const std::string &text) {
  std::string line = OneLine(text);
  if (priority != LOG_INFO || info_to_stderr_) {
    WriteAll(STDERR_FILENO, program_ + ": " + line + "\n");
  }
  if (fd_ != -1) {
    char stamp[32];
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    // Built as one string so that a line normally reaches the O_APPEND file in a single write.
    WriteAll(fd_, std::string(stamp) + " " + program_ + "[" + std::to_string(getpid()) + "]: " +
                      line + "\n");
    return;
  }
  if (!syslog_open_) {
    // openlog keeps the pointer: program_ lives as long as this Log.
    openlog(program_.c_str(), LOG_PID, LOG_MAIL);
    syslog_open_ = true;
  }
  // The text is passed as an argument because a percent sign in it would otherwise be read as a
  // format directive.
  syslog(priority, "%s", line.c_str());
}

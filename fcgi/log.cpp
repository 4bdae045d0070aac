// Writing the responder's log.
#include "fcgi/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

// Longer lines are cut: a log line names a path and a reason, no more.
constexpr size_t kLineSize = 1024;
constexpr size_t kStampSize = sizeof "2026-12-21T08:15:00Z ";

static char log_path[4096];
static bool log_is_file = false;

bool OpenLog(const char *path) {
  if (path == nullptr || path[0] == '\0') {
    return true;
  }
  if (std::strlen(path) >= sizeof log_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0640);
  if (fd == -1) {
    return false;
  }
  // dup2 clears close-on-exec: the log is standard error, which workers
  // inherit (the post-processor gets /dev/null in its place).
  if (fd != STDERR_FILENO) {
    if (dup2(fd, STDERR_FILENO) == -1) {
      close(fd);
      return false;
    }
    close(fd);
  }
  if (path != log_path) {
    std::snprintf(log_path, sizeof log_path, "%s", path);
  }
  log_is_file = true;
  return true;
}

static size_t Stamp(char *line) {
  if (!log_is_file) {
    return 0;
  }
  time_t now = time(nullptr);
  struct tm utc;
  if (gmtime_r(&now, &utc) == nullptr) {
    return 0;
  }
  return strftime(line, kStampSize, "%Y-%m-%dT%H:%M:%SZ ", &utc);
}

static void WriteOut(const char *line, size_t length) {
  while (length > 0) {
    ssize_t n = write(STDERR_FILENO, line, length);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    line += n;
    length -= static_cast<size_t>(n);
  }
}

void Say(const char *format, ...) {
  int saved = errno;
  char line[kLineSize];
  size_t at = Stamp(line);
  int prefix = std::snprintf(line + at, sizeof line - at, "formspool-fcgi[%ld]: ",
                             static_cast<long>(getpid()));
  if (prefix > 0) {
    at += static_cast<size_t>(prefix);
  }
  va_list args;
  va_start(args, format);
  int text = std::vsnprintf(line + at, sizeof line - at, format, args);
  va_end(args);
  if (text > 0) {
    at += static_cast<size_t>(text);
  }
  // Room for the newline, whatever vsnprintf cut.
  if (at > sizeof line - 2) {
    at = sizeof line - 2;
  }
  line[at++] = '\n';
  WriteOut(line, at);
  errno = saved;
}

void SayRaw(const char *text, size_t length) {
  char stamp[kStampSize];
  size_t at = Stamp(stamp);
  if (at == 0) {
    WriteOut(text, length);
    return;
  }
  // One write per line, so that a line and its stamp stay together.
  char line[kLineSize];
  while (length > 0) {
    const char *end = static_cast<const char *>(std::memchr(text, '\n', length));
    size_t piece = end != nullptr ? static_cast<size_t>(end - text) + 1 : length;
    size_t take = piece < sizeof line - at ? piece : sizeof line - at;
    std::memcpy(line, stamp, at);
    std::memcpy(line + at, text, take);
    WriteOut(line, at + take);
    text += piece;
    length -= piece;
  }
}

bool ReopenLog() { return !log_is_file || OpenLog(log_path); }

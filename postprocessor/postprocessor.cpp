// formspool-post: the stand-in post-processor. Given a spool file, it checks
// that the file holds a record and moves it, once it is on disk, into done/
// (or bad/ when it holds no record) beside it, under a name of its own, which
// frees the spool number. Given the spool directory, it does the same for
// every spool file there. When any step fails the file stays where it was.
//
// Exit status: 0 when every file was handled or skipped on purpose, 1 when a
// file could not be moved, 2 on a wrong command line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

constexpr size_t kPathSize = 4096;
constexpr size_t kHeadSize = 8192;

enum Outcome { kMoved, kSkipped, kFailed };

static bool JoinPath(char *out, const char *dir, const char *name) {
  int n = snprintf(out, kPathSize, "%s/%s", dir, name);
  return n >= 0 && static_cast<size_t>(n) < kPathSize;
}

// The directory part of path ("." when there is none) and the last component.
static bool SplitPath(const char *path, char *dir, const char **base) {
  const char *slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::strcpy(dir, ".");
    *base = path;
    return true;
  }
  size_t length = static_cast<size_t>(slash - path);
  if (length == 0) {
    length = 1;
  }
  if (length >= kPathSize) {
    return false;
  }
  std::memcpy(dir, path, length);
  dir[length] = '\0';
  *base = slash + 1;
  return true;
}

static bool IsSpoolName(const char *name) {
  if (std::strncmp(name, "CGI", 3) != 0) {
    return false;
  }
  const char *p = name + 3;
  const char *digits = p;
  while (*p >= '0' && *p <= '9') {
    ++p;
  }
  return p > digits && std::strcmp(p, ".HFO") == 0;
}

static bool Digits(const char *p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') {
      return false;
    }
  }
  return true;
}

// A record begins with the URL line, then Date=MM/DD/YY and Time=HH:MM:SS.
static bool HoldsRecord(const char *head, size_t length) {
  if (length < 4 || std::memcmp(head, "URL=", 4) != 0) {
    return false;
  }
  const char *line = static_cast<const char *>(std::memchr(head, '\n', length));
  if (line == nullptr) {
    return false;
  }
  ++line;
  size_t left = length - static_cast<size_t>(line - head);
  static const char kDate[] = "Date=00/00/00\nTime=00:00:00\n";
  if (left < sizeof kDate - 1) {
    return false;
  }
  for (size_t i = 0; i < sizeof kDate - 1; ++i) {
    bool digit_wanted = kDate[i] == '0';
    if (digit_wanted ? !Digits(line + i, 1) : line[i] != kDate[i]) {
      return false;
    }
  }
  return true;
}

static bool SyncDirectory(const char *dir) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) {
    return false;
  }
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// Links the file into target_dir under a name that no earlier move used, then
// removes the spool name. A hard link, unlike rename, never replaces a file.
static bool MoveInto(const char *path, const char *dir, const char *base, const char *folder) {
  char target_dir[kPathSize];
  if (!JoinPath(target_dir, dir, folder)) {
    return false;
  }
  if (mkdir(target_dir, 0777) == -1 && errno != EEXIST) {
    fprintf(stderr, "formspool-post: %s: %s\n", target_dir, strerror(errno));
    return false;
  }
  char stamp[32];
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);

  char target[kPathSize];
  for (int attempt = 0;; ++attempt) {
    int n = snprintf(target, sizeof target, "%s/%s-%s-%ld-%d", target_dir, stamp, base,
                     static_cast<long>(getpid()), attempt);
    if (n < 0 || static_cast<size_t>(n) >= sizeof target) {
      return false;
    }
    if (link(path, target) == 0) {
      break;
    }
    if (errno != EEXIST) {
      fprintf(stderr, "formspool-post: %s: %s\n", target, strerror(errno));
      return false;
    }
  }
  // The new name must be on disk before the old one goes.
  if (!SyncDirectory(target_dir)) {
    unlink(target);
    return false;
  }
  if (unlink(path) == -1) {
    fprintf(stderr, "formspool-post: %s: %s\n", path, strerror(errno));
    return false;
  }
  SyncDirectory(dir);
  return true;
}

// wait: block for the lock (a request that has just closed the file, or a
// writer appending to the last spool name, lets go soon); otherwise a file
// that is locked is still being written and is skipped.
static Outcome ProcessFile(const char *path, bool wait) {
  char dir[kPathSize];
  const char *base = nullptr;
  if (!SplitPath(path, dir, &base)) {
    return kFailed;
  }
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) {
    // Gone already: another run has handled it.
    return errno == ENOENT ? kSkipped : kFailed;
  }
  Outcome outcome = kFailed;
  struct stat opened;
  struct stat named;
  char head[kHeadSize];
  ssize_t length = 0;
  if (fstat(fd, &opened) == -1 || !S_ISREG(opened.st_mode)) {
    outcome = kSkipped;
  } else if (flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) == -1) {
    outcome = errno == EWOULDBLOCK ? kSkipped : kFailed;
  } else if (lstat(path, &named) == -1 || named.st_ino != opened.st_ino ||
             named.st_dev != opened.st_dev) {
    // Moved away while we waited for the lock.
    outcome = kSkipped;
  } else if ((length = pread(fd, head, sizeof head, 0)) < 0) {
    outcome = kFailed;
  } else if (length == 0) {
    // A request creates the file before it can lock it: leave an empty one.
    outcome = kSkipped;
  } else if (fsync(fd) == -1) {
    outcome = kFailed;
  } else {
    const char *folder = HoldsRecord(head, static_cast<size_t>(length)) ? "done" : "bad";
    outcome = MoveInto(path, dir, base, folder) ? kMoved : kFailed;
  }
  close(fd);
  return outcome;
}

// False when the directory cannot be read or any file in it failed to move.
static bool ProcessDirectory(const char *dir) {
  DIR *listing = opendir(dir);
  if (listing == nullptr) {
    return false;
  }
  bool ok = true;
  while (struct dirent *entry = readdir(listing)) {
    char path[kPathSize];
    if (IsSpoolName(entry->d_name) && JoinPath(path, dir, entry->d_name) &&
        ProcessFile(path, false) == kFailed) {
      ok = false;
    }
  }
  closedir(listing);
  return ok;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: formspool-post SPOOL-FILE | SPOOL-DIRECTORY\n");
    return 2;
  }
  struct stat target;
  if (stat(argv[1], &target) == 0 && S_ISDIR(target.st_mode)) {
    return ProcessDirectory(argv[1]) ? 0 : 1;
  }
  return ProcessFile(argv[1], true) == kFailed ? 1 : 0;
}

// The platform layer on POSIX systems.
#if !defined(_WIN32)

#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

void PrepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() takes the lowest free descriptor, which is this one.
      if (open("/dev/null", O_RDWR) == -1) {
        break;
      }
    }
  }
  // Between the open of the spool file and the start of the post-processor a
  // signal would leave an unprocessed, possibly partial, record behind. A
  // broken pipe only makes writes to standard output fail, which is harmless.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
}

bool FileExists(const char *path) { return access(path, F_OK) == 0; }

bool ListDirectory(const char *dir, void (*visit)(const char *name, void *context),
                   void *context) {
  DIR *listing = opendir(dir);
  if (listing == nullptr) {
    return false;
  }
  errno = 0;
  while (struct dirent *entry = readdir(listing)) {
    visit(entry->d_name, context);
  }
  bool complete = errno == 0;
  closedir(listing);
  return complete;
}

static FILE *LockedStream(int fd) {
  if (flock(fd, LOCK_EX) == -1) {
    close(fd);
    return nullptr;
  }
  FILE *f = fdopen(fd, "a");
  if (f == nullptr) {
    close(fd);
  }
  return f;
}

FILE *CreateSpoolStream(const char *path, bool *taken) {
  // O_EXCL fails on any existing name, a symbolic link included, so the file
  // is always one that this process made.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOCTTY,
                0666);
  *taken = fd == -1 && errno == EEXIST;
  if (fd == -1) {
    return nullptr;
  }
  // Held until close: a post-processor run over the whole directory then
  // waits for, or skips, a record that is still being written.
  return LockedStream(fd);
}

LockOutcome LockNamedFile(int fd, const char *path, bool wait) {
  if (flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) == -1) {
    return errno == EWOULDBLOCK ? kLockBusy : kLockFailed;
  }
  struct stat opened;
  struct stat named;
  if (fstat(fd, &opened) == -1) {
    return kLockFailed;
  }
  // While we waited for the lock, the file may have been moved away (claimed
  // by a post-processor) and the name taken again.
  if (lstat(path, &named) == -1 || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino) {
    return kLockMoved;
  }
  return kLockHeld;
}

FILE *AppendSpoolStream(const char *path) {
  for (;;) {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                  0666);
    if (fd == -1) {
      return nullptr;
    }
    struct stat opened;
    if (fstat(fd, &opened) == -1 || !S_ISREG(opened.st_mode)) {
      close(fd);
      return nullptr;
    }
    switch (LockNamedFile(fd, path, true)) {
      case kLockHeld: {
        FILE *f = fdopen(fd, "a");
        if (f == nullptr) {
          close(fd);
        }
        return f;
      }
      case kLockMoved:
        // A record appended to a file moved away would never be delivered:
        // take the file that has the name now.
        close(fd);
        continue;
      default:
        close(fd);
        return nullptr;
    }
  }
}

// The lock goes with the descriptor, after fclose has written the stream out.
void CloseSpoolStream(FILE *f) { fclose(f); }

bool SyncStream(FILE *f) { return fsync(fileno(f)) == 0; }

size_t ReadBody(char *text, size_t wanted, long, long *taken) {
  // Standard input is unbuffered, so this asks for exactly the bytes wanted:
  // nothing past the announced length leaves the server's pipe.
  size_t got = fread(text, 1, wanted, stdin);
  *taken = static_cast<long>(got);
  return got;
}

void FormatLocalNow(char *datebuf, char *timebuf) {
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) {
    std::memset(&local, 0, sizeof local);
  }
  strftime(datebuf, 9, "%m/%d/%y", &local);
  strftime(timebuf, 9, "%H:%M:%S", &local);
}

// Drops every HTTP_* variable from the environment in place: they come from
// the visitor's request headers (HTTP_PROXY among them) and must not steer the
// post-processor. The rest of the environment passes as it is.
static void DropClientVariables() {
  char **out = environ;
  for (char **in = environ; *in != nullptr; ++in) {
    if (std::strncmp(*in, "HTTP_", 5) != 0) {
      *out++ = *in;
    }
  }
  *out = nullptr;
}

void StartPostProcessor(const char *program, const char *FileName) {
  DropClientVariables();

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    return;
  }
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return;
  }
  // A child that kept our standard output would hold the browser's response
  // open for as long as it runs; one in our session would die with us when
  // the server kills the request's process group.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK);

  char *argv[] = {const_cast<char *>(program), const_cast<char *>(FileName), nullptr};
  pid_t pid;
  posix_spawn(&pid, program, &actions, &attr, argv, environ);

  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

#endif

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

#include "platform/posix_calls.h"

extern char **environ;

// Submissions are for the web server's user and, through the group, for the
// post-processor: never for everyone, whatever umask the server runs with.
constexpr mode_t kSpoolFileMode = 0640;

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

static bool PlaceOf(int fd, RecordPlace *place, int *error) {
  struct stat st;
  if (fstat(fd, &st) == -1) {
    *error = errno;
    return false;
  }
  place->device = st.st_dev;
  place->inode = st.st_ino;
  place->offset = static_cast<unsigned long long>(st.st_size);
  return true;
}

static FILE *StreamOn(int fd, int *error) {
  FILE *f = fdopen(fd, "a");
  if (f == nullptr) {
    *error = errno;
    close(fd);
  }
  return f;
}

// Returns the descriptor of a new file at `path`, or -1 with *error set.
static int CreateExclusive(const char *path, int *error) {
  // O_EXCL fails on any existing name, a symbolic link included, so the file
  // is always one that this process made.
  int fd = CallOpen(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOCTTY,
                    kSpoolFileMode);
  if (fd == -1) {
    *error = errno;
    return -1;
  }
  // The umask may have taken bits away from the mode.
  if (fchmod(fd, kSpoolFileMode) == -1) {
    *error = errno;
    close(fd);
    return -1;
  }
  return fd;
}

FILE *CreateSpoolStream(const char *path, RecordPlace *place, int *error) {
  int fd = CreateExclusive(path, error);
  if (fd == -1) {
    return nullptr;
  }
  if (CallFlock(fd, LOCK_EX) == -1) {
    *error = errno;
    close(fd);
    return nullptr;
  }
  if (!PlaceOf(fd, place, error)) {
    close(fd);
    return nullptr;
  }
  place->offset = 0;
  return StreamOn(fd, error);
}

// Returns a descriptor for appending to the shared spool file, which it
// creates when the name is free, or -1 with *error set.
static int OpenShared(const char *path, bool *created, int *error) {
  for (;;) {
    // O_NONBLOCK: a FIFO put at the name must not hold the request in open().
    int fd = CallOpen(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                      0);
    if (fd == -1 && errno == ENOENT) {
      fd = CreateExclusive(path, error);
      if (fd == -1 && *error == EEXIST) {
        continue;  // made by another request meanwhile
      }
      *created = *created || fd != -1;
      return fd;
    }
    if (fd == -1) {
      // A symbolic link (O_NOFOLLOW), a FIFO that nobody reads, a directory.
      *error = errno == ELOOP || errno == ENXIO || errno == EISDIR ? kNotPlainFile : errno;
      return -1;
    }
    struct stat st;
    if (fstat(fd, &st) == -1) {
      *error = errno;
    } else if (!S_ISREG(st.st_mode)) {
      *error = kNotPlainFile;
    } else if (st.st_uid != geteuid()) {
      // Another user's file would receive the submissions, and could be
      // read by that user.
      *error = kNotOwnFile;
    } else if (st.st_nlink != 1) {
      // A second name could be anywhere on the filesystem.
      *error = kLinkedFile;
    } else if (fcntl(fd, F_SETFL, O_APPEND) == -1) {  // blocking again, as any file
      *error = errno;
    } else {
      return fd;
    }
    close(fd);
    return -1;
  }
}

FILE *OpenSharedSpoolStream(const char *path, bool *created, int *error) {
  int fd = OpenShared(path, created, error);
  return fd == -1 ? nullptr : StreamOn(fd, error);
}

LockOutcome LockNamedFile(int fd, const char *path, bool wait) {
  if (CallFlock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) == -1) {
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

bool LockSharedSpoolStream(FILE *f, const char *path, bool *created, RecordPlace *place,
                           int *error) {
  for (;;) {
    switch (LockNamedFile(fileno(f), path, true)) {
      case kLockHeld:
        return PlaceOf(fileno(f), place, error);
      case kLockMoved: {
        // A record appended to a file moved away would never be delivered:
        // the stream goes on to the file that has the name now. Nothing of the
        // record has left the stream's buffer yet. Replacing the descriptor
        // closes the old file, and with it our lock on it.
        int fd = OpenShared(path, created, error);
        if (fd == -1) {
          return false;
        }
        bool moved = dup2(fd, fileno(f)) != -1 && fcntl(fileno(f), F_SETFD, FD_CLOEXEC) != -1;
        if (!moved) {
          *error = errno;
        }
        close(fd);
        if (!moved) {
          return false;
        }
        continue;
      }
      default:
        *error = errno;
        return false;
    }
  }
}

void UnlockSpoolStream(FILE *f) { CallFlock(fileno(f), LOCK_UN); }

void DiscardSpoolStream(FILE *f) {
  // The stream writes its buffer to whatever its descriptor stands for: make
  // that nothing. Should even that fail, closing the descriptor under the
  // stream makes its last write fail.
  int nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (nothing == -1 || dup2(nothing, fileno(f)) == -1) {
    close(fileno(f));
  }
  if (nothing != -1) {
    close(nothing);
  }
}

bool SyncStream(FILE *f, int *error) {
  if (CallFsync(fileno(f)) == -1) {
    *error = errno;
    return false;
  }
  return true;
}

bool SyncDirectory(const char *dir, int *error) {
  int fd = CallOpen(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd == -1) {
    *error = errno;
    return false;
  }
  // EINVAL: a filesystem that cannot sync a directory keeps names as well as
  // it can anyway; refusing every submission there would help nobody.
  bool synced = CallFsync(fd) == 0 || errno == EINVAL;
  if (!synced) {
    *error = errno;
  }
  close(fd);
  return synced;
}

size_t ReadBody(char *text, size_t wanted, long, long *taken) {
  // Standard input is unbuffered, so this asks for exactly the bytes wanted:
  // nothing past the announced length leaves the server's pipe.
  size_t got = fread(text, 1, wanted, stdin);
  *taken = static_cast<long>(got);
  return got;
}

void DiscardUnannouncedBody() {
  // An answer written over a body left unread is lost with the connection.
  static char discard[16384];
  while (fread(discard, 1, sizeof discard, stdin) > 0) {
  }
}

bool LocalTime(struct tm *local) {
  time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1) || localtime_r(&now, local) == nullptr) {
    std::memset(local, 0, sizeof *local);
    return false;
  }
  return true;
}

// The post-processor's environment: the server's variables and the hand-off.
// A server passes a few dozen; any beyond this many are not passed on.
constexpr size_t kChildVariables = 4096;
static char *child_environment[kChildVariables];

// True when `entry` ("NAME=value") sets a variable that a hand-off string sets.
static bool HandedOff(const char *entry, const char *const handoff[]) {
  for (; *handoff != nullptr; ++handoff) {
    size_t name_and_equals = std::strcspn(*handoff, "=") + 1;
    if (std::strncmp(entry, *handoff, name_and_equals) == 0) {
      return true;
    }
  }
  return false;
}

static void BuildChildEnvironment(const char *const handoff[]) {
  size_t added = 0;
  while (handoff[added] != nullptr) {
    ++added;
  }
  size_t n = 0;
  // The HTTP_* variables come from the visitor's request headers (HTTP_PROXY
  // among them) and must not steer the post-processor.
  for (char **in = environ; *in != nullptr && n + added + 1 < kChildVariables; ++in) {
    if (std::strncmp(*in, "HTTP_", 5) != 0 && !HandedOff(*in, handoff)) {
      child_environment[n++] = *in;
    }
  }
  for (size_t i = 0; i < added && n + 1 < kChildVariables; ++i) {
    child_environment[n++] = const_cast<char *>(handoff[i]);
  }
  child_environment[n] = nullptr;
}

bool StartPostProcessor(const char *program, const char *FileName, const char *const handoff[],
                        int *error) {
  BuildChildEnvironment(handoff);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  *error = posix_spawn_file_actions_init(&actions);
  if (*error != 0) {
    return false;
  }
  *error = posix_spawnattr_init(&attr);
  if (*error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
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
  // The C library reports a program that cannot be run (missing, not
  // executable) here, as the failure of the start.
  *error = CallSpawn(&pid, program, &actions, &attr, argv, child_environment);

  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return *error == 0;
}

#endif

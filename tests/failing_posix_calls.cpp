// A platform layer for a test build of the program, in place of
// platform/posix_calls.cpp: each call goes to the system, but for the one
// that FORMSPOOL_FAIL names, which fails as a full or dying disk, a lock
// manager that is not there or a process table that is full would:
//
//   FORMSPOOL_FAIL  the call                                  fails with
//   create          an exclusive create (O_EXCL)              ENOSPC
//   open            any other open (the last name, the spool) EACCES
//   lock            flock() to lock                           ENOLCK
//   unlock          flock() to unlock                         ENOLCK
//   fsync           fsync() of a file                         EIO
//   dirsync         fsync() of a directory                    EIO
//   spawn           posix_spawn()                             EAGAIN
//
// With FORMSPOOL_TRACE set, each call also writes "[call argument]" to the
// program's standard output, among the bytes of its page, so that a test can
// see the order of the calls and the page. Never linked into formspool.
#include "platform/posix_calls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool Fails(const char *call) {
  const char *chosen = getenv("FORMSPOOL_FAIL");
  return chosen != nullptr && std::strcmp(chosen, call) == 0;
}

void Trace(const char *call, const char *argument = nullptr) {
  if (getenv("FORMSPOOL_TRACE") == nullptr) {
    return;
  }
  if (argument != nullptr) {
    printf("[%s %s]", call, argument);
  } else {
    printf("[%s]", call);
  }
}

}  // namespace

int CallOpen(const char *path, int flags, mode_t mode) {
  const bool exclusive = (flags & O_EXCL) != 0;
  const char *call = exclusive ? "create" : "open";
  Trace(call, path);
  if (Fails(call)) {
    errno = exclusive ? ENOSPC : EACCES;
    return -1;
  }
  return open(path, flags, mode);
}

int CallFlock(int fd, int operation) {
  const char *call = (operation & LOCK_UN) != 0 ? "unlock" : "lock";
  Trace(call);
  if (Fails(call)) {
    errno = ENOLCK;
    return -1;
  }
  return flock(fd, operation);
}

int CallFsync(int fd) {
  struct stat st;
  const char *call = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? "dirsync" : "fsync";
  Trace(call);
  if (Fails(call)) {
    errno = EIO;
    return -1;
  }
  return fsync(fd);
}

int CallSpawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
              const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
  Trace("spawn", path);
  if (Fails("spawn")) {
    return EAGAIN;
  }
  return posix_spawn(pid, path, actions, attr, argv, envp);
}

// The POSIX system calls that can fail, passed straight to the system.
#if !defined(_WIN32)

#include "platform/posix_calls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int CallOpen(const char *path, int flags, mode_t mode) { return open(path, flags, mode); }

int CallFlock(int fd, int operation) { return flock(fd, operation); }

int CallFsync(int fd) { return fsync(fd); }

int CallSpawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
              const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
  return posix_spawn(pid, path, actions, attr, argv, envp);
}

#endif

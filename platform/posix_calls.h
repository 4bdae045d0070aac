// The POSIX system calls whose failure the program must survive and report,
// in one place. platform/posix_calls.cpp passes them straight to the system;
// a test build of the program links a layer in their place that fails a
// chosen one on demand (tests/failing_posix_calls.cpp). Only the POSIX layer
// includes this.
#pragma once

#include <spawn.h>
#include <sys/types.h>

// open(2), with a mode for O_CREAT.
int CallOpen(const char *path, int flags, mode_t mode);

// flock(2).
int CallFlock(int fd, int operation);

// fsync(2), on a file or a directory.
int CallFsync(int fd);

// posix_spawn(3): 0, or the error number.
int CallSpawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
              const posix_spawnattr_t *attr, char *const argv[], char *const envp[]);

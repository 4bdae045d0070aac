// The hand-off setting and the wrapper around the driver's posix_spawn.
#include "fcgi/handoff.h"

#include <spawn.h>

#include <cstring>

static HandOffMode hand_off = kHandOffSpawn;

void SetHandOff(HandOffMode mode) { hand_off = mode; }

HandOffMode HandOff() { return hand_off; }

bool ParseHandOff(const char *text, HandOffMode *mode) {
  if (std::strcmp(text, "spawn") == 0) {
    *mode = kHandOffSpawn;
    return true;
  }
  if (std::strcmp(text, "watch") == 0) {
    *mode = kHandOffWatch;
    return true;
  }
  return false;
}

extern "C" int __real_posix_spawn(pid_t *pid, const char *path,
                                  const posix_spawn_file_actions_t *actions,
                                  const posix_spawnattr_t *attr, char *const argv[],
                                  char *const envp[]);

// Every posix_spawn in the responder is the driver's start of the
// post-processor. In watch mode nothing is started: the record is closed and
// synced, and the daemon's inotify watch has seen its close already.
extern "C" int __wrap_posix_spawn(pid_t *pid, const char *path,
                                  const posix_spawn_file_actions_t *actions,
                                  const posix_spawnattr_t *attr, char *const argv[],
                                  char *const envp[]) {
  if (hand_off == kHandOffWatch) {
    return 0;
  }
  return __real_posix_spawn(pid, path, actions, attr, argv, envp);
}

// The hand-off setting, the wrappers around the driver's posix_spawn and
// fclose, and the messages to the delivery daemon.
#include "fcgi/handoff.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fcgi/log.h"
#include "records/record_format.h"
#include "settings.h"

static HandOffMode hand_off = kHandOffSpawn;
// In watch mode: a second descriptor of the record the driver has just
// closed, which keeps its file open until the hand-off is sent.
static int held_record = -1;
// The connection to the daemon's socket, made at the first hand-off and
// again after it failed.
static int daemon_socket = -1;
static bool daemon_failing = false;  // said once until a message goes through again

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

void EndHandOff() {
  if (held_record != -1) {
    close(held_record);
    held_record = -1;
  }
}

// The socket's address; a spool directory too long for one is reached
// through a descriptor of it.
static bool DaemonAddress(struct sockaddr_un *address, int *dir_fd) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  int n = std::snprintf(address->sun_path, sizeof address->sun_path, "%s/%s",
                        FORMSPOOL_SPOOL_DIR, kHandOffSocketName);
  if (n > 0 && static_cast<size_t>(n) < sizeof address->sun_path) {
    return true;
  }
  *dir_fd = open(FORMSPOOL_SPOOL_DIR, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (*dir_fd == -1) {
    return false;
  }
  std::snprintf(address->sun_path, sizeof address->sun_path, "/proc/self/fd/%d/%s", *dir_fd,
                kHandOffSocketName);
  return true;
}

// Connects daemon_socket; leaves it -1 when that fails.
static bool ConnectDaemon() {
  struct sockaddr_un address;
  int dir_fd = -1;
  bool ok = DaemonAddress(&address, &dir_fd);
  if (ok) {
    daemon_socket = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ok = daemon_socket != -1 &&
         connect(daemon_socket, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
  }
  int saved = errno;
  if (!ok && daemon_socket != -1) {
    close(daemon_socket);
    daemon_socket = -1;
  }
  if (dir_fd != -1) {
    close(dir_fd);
  }
  errno = saved;
  return ok;
}

// The capture program's own variables, then the server's two.
static const char *const kHandedOn[] = {kRecordVariable, kAnswerVariable, kBodyBytesVariable,
                                        "CONTENT_TYPE", "CONTENT_LENGTH"};

static const char *Lookup(char *const envp[], const char *name) {
  size_t length = std::strlen(name);
  for (char *const *v = envp; *v != nullptr; ++v) {
    if (std::strncmp(*v, name, length) == 0 && (*v)[length] == '=') {
      return *v;
    }
  }
  return nullptr;
}

// Sends the variables the post-processor would have got. Never waits: a
// daemon that is away or behind costs the record its hand-off, not the
// visitor a delay, and the record itself waits in the spool all the same.
static void SendHandOff(char *const envp[]) {
  char message[kLongestHandOff];
  size_t length = 0;
  bool names_record = false;
  // In this order, so that an outsize content type is the one left out.
  for (const char *name : kHandedOn) {
    const char *variable = Lookup(envp, name);
    size_t size = variable == nullptr ? 0 : std::strlen(variable);
    if (variable == nullptr || std::strchr(variable, '\n') != nullptr ||
        length + size + 1 > sizeof message) {
      continue;
    }
    names_record = names_record || name == kRecordVariable;
    std::memcpy(message + length, variable, size);
    message[length + size] = '\n';
    length += size + 1;
  }
  if (!names_record) {
    return;  // the record is in no file: there is nothing to tell about
  }
  // A connection to a daemon that has stopped since fails at its next send:
  // one more try reaches the daemon that runs now, if one does.
  bool sent = false;
  for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
    if (daemon_socket == -1 && !ConnectDaemon()) {
      break;
    }
    sent = send(daemon_socket, message, length, MSG_DONTWAIT | MSG_NOSIGNAL) ==
           static_cast<ssize_t>(length);
    if (!sent && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;  // the daemon is behind: this hand-off is dropped, not waited for
    }
    if (!sent) {
      int saved = errno;
      close(daemon_socket);
      daemon_socket = -1;
      errno = saved;
    }
  }
  if (!sent) {
    if (!daemon_failing) {
      Say("a record's hand-off did not reach the delivery daemon (formspool-post watch) at "
          "%s/%s: %s; records wait in the spool for it",
          FORMSPOOL_SPOOL_DIR, kHandOffSocketName, std::strerror(errno));
      daemon_failing = true;
    }
    return;
  }
  if (daemon_failing) {
    Say("the delivery daemon gets the hand-offs again");
    daemon_failing = false;
  }
}

extern "C" int __real_posix_spawn(pid_t *pid, const char *path,
                                  const posix_spawn_file_actions_t *actions,
                                  const posix_spawnattr_t *attr, char *const argv[],
                                  char *const envp[]);
extern "C" int __real_fclose(FILE *stream);

// Every posix_spawn in the responder is the driver's start of the
// post-processor. In watch mode nothing is started: its environment goes to
// the daemon, and then the record's file is let go.
extern "C" int __wrap_posix_spawn(pid_t *pid, const char *path,
                                  const posix_spawn_file_actions_t *actions,
                                  const posix_spawnattr_t *attr, char *const argv[],
                                  char *const envp[]) {
  if (hand_off == kHandOffWatch) {
    SendHandOff(envp);
    EndHandOff();
    return 0;
  }
  return __real_posix_spawn(pid, path, actions, attr, argv, envp);
}

// The driver closes the record's file before it hands the record on, and the
// daemon learns of a record from its file's last close. In watch mode a
// second descriptor keeps the file open across that close, so the record
// reaches the daemon after its hand-off. The page streams have no descriptor;
// the only file the driver writes and closes is its record.
extern "C" int __wrap_fclose(FILE *stream) {
  int fd = hand_off == kHandOffWatch ? fileno(stream) : -1;
  struct stat st;
  if (fd != -1 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY) {
    EndHandOff();
    held_record = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  }
  return __real_fclose(stream);
}

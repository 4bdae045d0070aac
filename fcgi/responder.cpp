// The master: command line, listening socket, workers, signals.
#include "fcgi/responder.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcgiapp.h>

#include "fcgi/handoff.h"
#include "fcgi/log.h"
#include "fcgi/worker.h"

constexpr int kMostWorkers = 64;
// Records are the web server's user's and, through the group, the delivery
// stage's; the socket is the web server's group's too.
constexpr mode_t kUmask = 027;
constexpr mode_t kSocketUmask = 0117;  // leaves 0660
constexpr mode_t kSocketMode = 0660;
// A worker that dies this soon after its start is started again only after
// a pause, so that one that cannot run (a broken spool) does not spin.
constexpr time_t kQuickDeathSeconds = 1;
constexpr time_t kRestartPauseSeconds = 1;

static const char kUsage[] =
    "Usage: formspool-fcgi [--workers N] [--listen PATH [--socket-group GROUP]]\n"
    "                      [--handoff spawn|watch] [--log FILE]\n"
    "       formspool-fcgi --help | --version\n"
    "\n"
    "A FastCGI responder for the form back end: each request is recorded in a\n"
    "numbered spool file and answered exactly as the CGI formspool does it.\n"
    "\n"
    "  --workers N        worker processes, 1 to 64 (default: the number of CPUs)\n"
    "  --listen PATH      make a Unix socket at PATH (mode 0660) and listen on it;\n"
    "                     without it, standard input must be a listening socket\n"
    "                     (systemd's StandardInput=socket, or the web server's spawn)\n"
    "  --socket-group G   give the socket to group G (the web server's)\n"
    "  --handoff spawn    start the post-processor on each record, as the CGI does\n"
    "                     (the default)\n"
    "  --handoff watch    start nothing: formspool-post watch delivers each record\n"
    "  --log FILE         log to FILE instead of standard error\n"
    "\n"
    "SIGTERM or SIGINT: the requests in hand are finished, then it exits.\n"
    "SIGHUP: the log file is opened anew.\n"
    "\n"
    "Exit status: 0 stopped on a signal; 64 wrong command line; 69 no listening\n"
    "socket; 73 the log file cannot be opened.\n";

struct Options {
  int workers;
  const char *listen_path;
  const char *socket_group;
  HandOffMode hand_off;
  const char *log_path;
};

struct Worker {
  pid_t pid;         // 0: not running
  time_t started;
  time_t restart_at;  // when a worker that died at once may be started again
};

static Worker workers[kMostWorkers];

static int CpuCount() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    return CPU_COUNT(&cpus);
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

static int Usage(const char *why) {
  std::fprintf(stderr, "formspool-fcgi: %s (formspool-fcgi --help tells more)\n", why);
  return kResponderUsage;
}

// Fills *options from the command line; returns -1 to go on, or the status
// to exit with.
static int ParseOptions(int argc, char **argv, Options *options) {
  options->workers = CpuCount();
  options->listen_path = nullptr;
  options->socket_group = nullptr;
  options->hand_off = kHandOffSpawn;
  options->log_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (std::strcmp(arg, "--help") == 0) {
      std::fputs(kUsage, stdout);
      return kResponderOk;
    }
    if (std::strcmp(arg, "--version") == 0) {
      std::printf("formspool-fcgi %s\n", FORMSPOOL_FCGI_VERSION);
      return kResponderOk;
    }
    if (i + 1 >= argc) {
      return Usage(std::strncmp(arg, "--", 2) == 0 ? "an option lacks its value"
                                                   : "unknown argument");
    }
    const char *value = argv[++i];
    if (std::strcmp(arg, "--workers") == 0) {
      char *end = nullptr;
      errno = 0;
      long n = std::strtol(value, &end, 10);
      if (*value == '\0' || *end != '\0' || errno != 0 || n < 1 || n > kMostWorkers) {
        return Usage("--workers takes a number from 1 to 64");
      }
      options->workers = static_cast<int>(n);
    } else if (std::strcmp(arg, "--listen") == 0) {
      options->listen_path = value;
    } else if (std::strcmp(arg, "--socket-group") == 0) {
      options->socket_group = value;
    } else if (std::strcmp(arg, "--handoff") == 0) {
      if (!ParseHandOff(value, &options->hand_off)) {
        return Usage("--handoff takes spawn or watch");
      }
    } else if (std::strcmp(arg, "--log") == 0) {
      options->log_path = value;
    } else {
      return Usage("unknown option");
    }
  }
  if (options->workers > kMostWorkers) {
    options->workers = kMostWorkers;
  }
  if (options->socket_group != nullptr && options->listen_path == nullptr) {
    return Usage("--socket-group goes with --listen");
  }
  return -1;
}

// True when something still listens on the socket at `path`; a socket that
// its responder left behind when it died refuses the connection.
static bool SomeoneListens(const struct sockaddr_un &address) {
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe == -1) {
    return true;
  }
  bool listening = connect(probe, reinterpret_cast<const struct sockaddr *>(&address),
                           sizeof address) == 0 ||
                   errno != ECONNREFUSED;
  close(probe);
  return listening;
}

static int ListenOn(const char *path, const char *group_name, struct stat *made) {
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) {
    Say("%s: too long for a socket's path", path);
    return -1;
  }
  std::memcpy(address.sun_path, path, std::strlen(path));
  gid_t group = static_cast<gid_t>(-1);
  if (group_name != nullptr) {
    struct group *entry = getgrnam(group_name);
    if (entry == nullptr) {
      Say("%s: no such group", group_name);
      return -1;
    }
    group = entry->gr_gid;
  }
  struct stat st;
  if (lstat(path, &st) == 0) {
    // Only a socket that nobody listens on is taken over: never a file, and
    // never another responder's socket.
    if (!S_ISSOCK(st.st_mode)) {
      Say("%s: exists and is not a socket; not replaced", path);
      return -1;
    }
    if (SomeoneListens(address)) {
      Say("%s: another process listens on it", path);
      return -1;
    }
    unlink(path);
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) {
    Say("cannot make a socket: %s", std::strerror(errno));
    return -1;
  }
  // The socket's mode comes from the umask at bind time: it is never open to
  // everyone, not even for a moment.
  mode_t old = umask(kSocketUmask);
  int bound = bind(fd, reinterpret_cast<const struct sockaddr *>(&address), sizeof address);
  umask(old);
  if (bound == -1 || chmod(path, kSocketMode) == -1 ||
      (group != static_cast<gid_t>(-1) && chown(path, static_cast<uid_t>(-1), group) == -1) ||
      listen(fd, SOMAXCONN) == -1 || lstat(path, made) == -1) {
    Say("%s: cannot listen: %s", path, std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// The socket passed as standard input, moved off descriptor 0, which then
// reads /dev/null like every other program's.
static int InheritedSocket() {
  int listening = 0;
  socklen_t size = sizeof listening;
  if (getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == -1 ||
      listening == 0) {
    Say("standard input is not a listening socket: start formspool-fcgi from its systemd "
        "socket unit or from the web server, or give it --listen PATH");
    return -1;
  }
  int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd == -1 || null == -1 || dup2(null, STDIN_FILENO) == -1) {
    Say("cannot take over the listening socket: %s", std::strerror(errno));
    return -1;
  }
  close(null);
  return fd;
}

static const char *HandOffName(HandOffMode mode) {
  return mode == kHandOffWatch ? "watch" : "spawn";
}

static void StartWorker(int slot, int listen_fd, const sigset_t *master_mask) {
  pid_t master = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, master_mask, nullptr);
    _exit(RunWorker(listen_fd, master));
  }
  if (pid == -1) {
    Say("cannot start worker %d: %s", slot + 1, std::strerror(errno));
    workers[slot].restart_at = time(nullptr) + kRestartPauseSeconds;
    return;
  }
  workers[slot].pid = pid;
  workers[slot].started = time(nullptr);
  workers[slot].restart_at = 0;
}

static void Describe(int status, char *text, size_t size) {
  if (WIFSIGNALED(status)) {
    std::snprintf(text, size, "was killed by signal %d (%s)", WTERMSIG(status),
                  strsignal(WTERMSIG(status)));
  } else {
    std::snprintf(text, size, "exited with status %d", WEXITSTATUS(status));
  }
}

// Reaps the workers that have ended; returns how many are still running.
static int Reap(int count, bool stopping) {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) {
      break;
    }
    for (int slot = 0; slot < count; ++slot) {
      if (workers[slot].pid != pid) {
        continue;
      }
      workers[slot].pid = 0;
      if (stopping && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        break;
      }
      char how[128];
      Describe(status, how, sizeof how);
      if (stopping) {
        Say("worker %d (pid %ld) %s", slot + 1, static_cast<long>(pid), how);
        break;
      }
      time_t now = time(nullptr);
      bool quick = now - workers[slot].started < kQuickDeathSeconds;
      workers[slot].restart_at = quick ? now + kRestartPauseSeconds : now;
      Say("worker %d (pid %ld) %s; starting another%s", slot + 1, static_cast<long>(pid), how,
          quick ? " in a moment" : "");
      break;
    }
  }
  int running = 0;
  for (int slot = 0; slot < count; ++slot) {
    running += workers[slot].pid != 0 ? 1 : 0;
  }
  return running;
}

static void SignalWorkers(int count, int sig) {
  for (int slot = 0; slot < count; ++slot) {
    if (workers[slot].pid != 0) {
      kill(workers[slot].pid, sig);
    }
  }
}

int RunResponder(int argc, char **argv) {
  Options options;
  int parsed = ParseOptions(argc, argv, &options);
  if (parsed >= 0) {
    return parsed;
  }
  umask(kUmask);
  if (!OpenLog(options.log_path)) {
    std::fprintf(stderr, "formspool-fcgi: %s: cannot open the log: %s\n", options.log_path,
                 std::strerror(errno));
    return kResponderLog;
  }
  SetHandOff(options.hand_off);

  // The signals the master waits for, taken only by sigtimedwait below;
  // blocked before any worker exists, so that none is missed.
  sigset_t master_mask;
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGHUP);
  sigprocmask(SIG_BLOCK, &wanted, &master_mask);
  signal(SIGPIPE, SIG_IGN);

  struct stat made = {};
  int listen_fd = options.listen_path != nullptr
                      ? ListenOn(options.listen_path, options.socket_group, &made)
                      : InheritedSocket();
  if (listen_fd == -1) {
    return kResponderNoSocket;
  }
  // Workers wait for a connection and then accept without blocking: the one that
  // loses the race for a connection goes back to waiting, where a stop
  // signal reaches it.
  fcntl(listen_fd, F_SETFL, fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  if (FCGX_Init() != 0) {
    Say("the FastCGI library cannot start");
    return kResponderNoSocket;
  }

  int count = options.workers;
  for (int slot = 0; slot < count; ++slot) {
    StartWorker(slot, listen_fd, &master_mask);
  }
  Say("serving %s with %d worker(s), hand-off %s",
      options.listen_path != nullptr ? options.listen_path : "the socket on standard input",
      count, HandOffName(options.hand_off));

  bool stopping = false;
  for (;;) {
    struct timespec tick = {1, 0};
    siginfo_t info;
    int sig = sigtimedwait(&wanted, &info, &tick);
    if (sig == SIGTERM || sig == SIGINT) {
      if (!stopping) {
        Say("stopping: the requests in hand are finished first");
        stopping = true;
        SignalWorkers(count, SIGUSR1);
      }
    } else if (sig == SIGHUP) {
      if (!ReopenLog()) {
        Say("%s: cannot open the log anew: %s", options.log_path, std::strerror(errno));
      }
      SignalWorkers(count, SIGHUP);
    }
    int running = Reap(count, stopping);
    if (stopping) {
      if (running == 0) {
        break;
      }
      continue;
    }
    time_t now = time(nullptr);
    for (int slot = 0; slot < count; ++slot) {
      if (workers[slot].pid == 0 && workers[slot].restart_at <= now) {
        StartWorker(slot, listen_fd, &master_mask);
      }
    }
  }
  // Our socket goes with us; one put there meanwhile by someone else stays.
  struct stat now_there;
  if (options.listen_path != nullptr && lstat(options.listen_path, &now_there) == 0 &&
      now_there.st_ino == made.st_ino && now_there.st_dev == made.st_dev) {
    unlink(options.listen_path);
  }
  Say("stopped");
  return kResponderOk;
}

// The worker's loop and the bridge from a FastCGI request to the driver.
#include "fcgi/worker.h"

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "fcgi/handoff.h"
#include "fcgi/log.h"
#include "request/driver.h"

extern char **environ;

// The most parameters a request passes to the driver; a server sends a few
// dozen. When a request brings more, the visitor's header variables (HTTP_*)
// are the ones left out, never the server's own.
constexpr size_t kRequestVariables = 4096;
static char *request_environment[kRequestVariables + 1];
static const char kRoleVariable[] = "FCGI_ROLE=RESPONDER";
static char program_name[] = "formspool-fcgi";
static char *request_argv[] = {program_name, nullptr};

static volatile sig_atomic_t stop_requested = 0;
static volatile sig_atomic_t reopen_requested = 0;

static void OnStop(int) { stop_requested = 1; }
static void OnReopen(int) { reopen_requested = 1; }

// The environment the driver reads: the request's parameters and nothing of
// the worker's own. A copy of the array, not libfcgi's own: the driver
// reorders the environment in place when it starts the post-processor, and
// libfcgi frees its parameters by walking that array.
static void UseParameters(char **params) {
  // libfcgi puts a variable of its own first, which no server sent.
  if (params != nullptr && *params != nullptr && std::strcmp(*params, kRoleVariable) == 0) {
    ++params;
  }
  size_t n = 0;
  for (int headers = 0; headers < 2; ++headers) {
    for (char **p = params; p != nullptr && *p != nullptr && n < kRequestVariables; ++p) {
      bool header = std::strncmp(*p, "HTTP_", 5) == 0;
      if (header == (headers == 1)) {
        request_environment[n++] = *p;
      }
    }
  }
  request_environment[n] = nullptr;
  environ = request_environment;
}

static ssize_t ReadBody(void *cookie, char *buffer, size_t size) {
  int want = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
  int got = FCGX_GetStr(buffer, want, static_cast<FCGX_Stream *>(cookie));
  return got < 0 ? -1 : got;
}

// Fewer bytes than asked for marks the stream as failed, as a write to a
// closed pipe does for the CGI: the page is lost, nothing else.
static ssize_t WriteStream(FCGX_Stream *stream, const char *buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    size_t left = size - done;
    int chunk = left > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
    int put = FCGX_PutStr(buffer + done, chunk, stream);
    if (put <= 0) {
      break;
    }
    done += static_cast<size_t>(put);
  }
  return static_cast<ssize_t>(done);
}

static ssize_t WritePage(void *cookie, const char *buffer, size_t size) {
  return WriteStream(static_cast<FCGX_Stream *>(cookie), buffer, size);
}

// The driver's complaints reach the web server's error log, as the CGI's do
// through its standard error, and the responder's own log too.
static ssize_t WriteComplaint(void *cookie, const char *buffer, size_t size) {
  SayRaw(buffer, size);
  return WriteStream(static_cast<FCGX_Stream *>(cookie), buffer, size);
}

static const cookie_io_functions_t kBodyFunctions = {ReadBody, nullptr, nullptr, nullptr};
static const cookie_io_functions_t kPageFunctions = {nullptr, WritePage, nullptr, nullptr};
static const cookie_io_functions_t kComplaintFunctions = {nullptr, WriteComplaint, nullptr,
                                                          nullptr};

void ServeRequest(FCGX_Request *request) {
  std::memset(InputBuffer, 0, sizeof InputBuffer);
  FILE *in = fopencookie(request->in, "r", kBodyFunctions);
  FILE *out = fopencookie(request->out, "w", kPageFunctions);
  FILE *err = fopencookie(request->err, "w", kComplaintFunctions);
  if (in == nullptr || out == nullptr || err == nullptr) {
    Say("cannot serve a request: %s", std::strerror(errno));
    FILE *opened[] = {in, out, err};
    for (FILE *f : opened) {
      if (f != nullptr) {
        fclose(f);
      }
    }
    return;
  }
  char **worker_environment = environ;
  FILE *worker_in = stdin;
  FILE *worker_out = stdout;
  FILE *worker_err = stderr;
  UseParameters(request->envp);
  stdin = in;
  stdout = out;
  stderr = err;

  // No arguments: a request's options never come from the command line.
  RunRequest(1, request_argv);
  EndHandOff();

  stdin = worker_in;
  stdout = worker_out;
  stderr = worker_err;
  environ = worker_environment;
  fclose(out);
  fclose(err);
  fclose(in);
}

// Accept failures that concern one connection, or none: another worker took
// it, or its client gave up before it was taken.
static bool PassingFailure(int code) {
  return code == -EAGAIN || code == -EWOULDBLOCK || code == -EINTR || code == -ECONNABORTED ||
         code == -EPROTO || code == -ECONNRESET;
}

// The driver's clock reads local time, whose zone the C library takes from
// TZ once, at its first use: read it now, from the responder's own
// environment, so that no request's parameters ever choose it.
static void FixTimeZone() { tzset(); }

void ServeQueued(int listen_fd) {
  FixTimeZone();
  FCGX_Request request;
  FCGX_InitRequest(&request, listen_fd, 0);
  while (FCGX_Accept_r(&request) >= 0) {
    ServeRequest(&request);
    FCGX_Finish_r(&request);
  }
  FCGX_Free(&request, 1);
}

int RunWorker(int listen_fd, int master_pid) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a stop or a reopen ends the wait below at once.
  action.sa_handler = OnStop;
  sigaction(SIGUSR1, &action, nullptr);
  action.sa_handler = OnReopen;
  sigaction(SIGHUP, &action, nullptr);
  action.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGPIPE, &action, nullptr);
  // The post-processors a worker starts are reaped by the kernel: a worker
  // lives on after them, and must not gather zombies.
  action.sa_flags = SA_NOCLDWAIT;
  sigaction(SIGCHLD, &action, nullptr);

  // The signals arrive only while the worker waits for a connection, never in
  // the middle of a request, whose reads and writes must not be cut short.
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGUSR1);
  sigaddset(&held, SIGHUP);
  sigset_t waiting;
  sigprocmask(SIG_SETMASK, &held, nullptr);
  sigemptyset(&waiting);

  // A master that dies, even by SIGKILL, stops its workers as SIGUSR1 does;
  // one that died before this line leaves us with another parent.
  prctl(PR_SET_PDEATHSIG, SIGUSR1);
  if (getppid() != master_pid) {
    return 0;
  }

  // Each new connection wakes one waiting worker, not all of them: with a
  // plain poll on the shared socket every idle worker would wake, and all but
  // one find nothing to accept, which cost more than the request itself.
  // Without the exclusive wait (an old kernel) they all wake, as with poll.
  int connections = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event wanted = {};
  wanted.events = EPOLLIN | EPOLLEXCLUSIVE;
  if (connections != -1 && epoll_ctl(connections, EPOLL_CTL_ADD, listen_fd, &wanted) == -1) {
    close(connections);
    connections = -1;
  }

  FixTimeZone();
  FCGX_Request request;
  FCGX_InitRequest(&request, listen_fd, 0);
  int status = 0;
  while (stop_requested == 0) {
    if (reopen_requested != 0) {
      reopen_requested = 0;
      ReopenLog();
    }
    // A kept connection (the server asked for FCGI_KEEP_CONN) brings the
    // next request; otherwise the next one comes by the listening socket.
    if (request.ipcFd < 0 && connections != -1) {
      struct epoll_event ready;
      if (epoll_pwait(connections, &ready, 1, -1, &waiting) <= 0) {
        continue;
      }
    } else {
      struct pollfd next = {request.ipcFd >= 0 ? request.ipcFd : listen_fd, POLLIN, 0};
      if (ppoll(&next, 1, nullptr, &waiting) <= 0) {
        continue;
      }
    }
    int accepted = FCGX_Accept_r(&request);
    if (accepted < 0) {
      if (PassingFailure(accepted)) {
        continue;
      }
      Say("cannot accept a connection: %s",
          accepted > -9998 ? std::strerror(-accepted) : "the FastCGI library failed");
      status = 1;
      break;
    }
    ServeRequest(&request);
    FCGX_Finish_r(&request);
  }
  FCGX_Free(&request, 1);
  if (connections != -1) {
    close(connections);
  }
  return status;
}

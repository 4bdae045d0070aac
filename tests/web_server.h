// Real web servers for the server, load and browser suites: lighttpd with
// mod_cgi, Apache httpd with mod_cgid and nginx with fcgiwrap, each started on
// 127.0.0.1 with a free port, a directory of its own and a configuration
// built around the snippet in conf/ that the README shows; and curl to reach
// them.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support.h"

// True when the tool is on PATH.
bool OnPath(const std::string &tool);

// Missing tools skip a test on a developer's machine and fail it in CI.
#define REQUIRE_TOOLS(...)                                                       \
  do {                                                                           \
    for (const std::string tool : {__VA_ARGS__}) {                               \
      if (!OnPath(tool)) {                                                       \
        if (std::getenv("CI") != nullptr) FAIL() << tool << " is not installed"; \
        GTEST_SKIP() << tool << " is not installed";                             \
      }                                                                          \
    }                                                                            \
  } while (0)

// text with every `from` replaced by `to`.
std::string Replace(std::string text, const std::string &from, const std::string &to);

// A file of conf/ with the placeholders of an installation filled in:
// @FORMSPOOL@ the program, @FORMSPOOL_DIR@ its folder, @FCGIWRAP_SOCKET@.
std::string Snippet(const std::string &name, const std::string &program_dir,
                    const std::string &fcgiwrap_socket);

// A free TCP port on the loopback address, and whether something accepts there.
int FreePort();
bool Accepts(int port);

// conf/lighttpd-base.conf for a server on `port` with this document root and
// error log.
std::string LighttpdBase(const std::string &document_root, int port, const std::string &error_log);

// A whole Apache httpd configuration run from `dir` (its pid file, error
// log, runtime files there) on `port`, loading these modules (mpm_event and
// authz_core first, as every one needs them) and serving as www-data when
// started as root; `body` follows.
std::string ApacheConfig(const std::string &dir, int port, const std::vector<std::string> &modules,
                         const std::string &body);

// A whole nginx configuration run from `dir` (pid file, error log and
// temporary folders there, made now) with one server on `port`, started as
// root when the test runs as root; `server` goes inside the server block.
std::string NginxConfig(const std::string &dir, int port, const std::string &server);

// Processes started each in a process group of its own (a server and what
// it forks), stopped together: SIGTERM to each group, SIGKILL to a group
// whose leader has not gone within 10 s.
class ProcessGroups {
 public:
  ProcessGroups() = default;
  ~ProcessGroups() { StopAll(); }
  ProcessGroups(const ProcessGroups &) = delete;
  ProcessGroups &operator=(const ProcessGroups &) = delete;

  // Starts argv (looked up on PATH) in `cwd` (this process's own when
  // empty), with standard input from /dev/null and standard output and error
  // appended to `log`.
  void Spawn(const std::vector<std::string> &argv, const std::string &cwd, const std::string &log);
  void StopAll();

 private:
  std::vector<pid_t> pids_;
};

// One web server ("lighttpd", "apache" or "nginx") with formspool, the test
// build, at /cgi-bin/formspool, run from dir. Beside the program, in
// cgi_dir(), are spool/, the recording stub as ./postprocessor and a file
// formspool-post that must never be served.
class WebServer {
 public:
  WebServer(std::string kind, const std::string &dir) : kind_(std::move(kind)), dir_(dir) {}
  ~WebServer() { Stop(); }

  std::string cgi_dir() const { return dir_ + "/cgi-bin"; }
  std::string url(const std::string &path = "/cgi-bin/formspool") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  bool Start();
  void Stop();
  // The error log, and what the server wrote on its standard error, which
  // systemd keeps in the journal: lighttpd passes its CGI programs' standard
  // error on to its own.
  std::string ErrorLog() const;

 private:
  void Spawn(const std::vector<std::string> &argv);

  std::string kind_;
  std::string dir_;
  int port_ = 0;
  ProcessGroups processes_;
};

// What the content of the file formspool-post beside the program begins with.
extern const char kUnservedMarker[];

struct Response {
  int status = 0;  // HTTP status; 0 when curl failed
  std::string headers;
  std::string body;
};

// One request with curl and these options; the response headers and body
// pass through files in dir.
Response Curl(const std::string &url, const std::vector<std::string> &options,
              const ScratchDir &dir);

// Web servers for the tests.
#include "web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

// Builds a configuration for lighttpd, Apache or nginx by filling placeholders in the files of
// conf/, runs that server on a loopback port and sends it requests with curl. WebServer::Start
// lays out the directory, writes the configuration, spawns the processes and polls the port until
// something answers. The processes are kept by ProcessGroups, which signals and reaps them on Stop
// or destruction. Their output goes to one file per program in the server's directory, and
// ErrorLog gathers those files again.
const char kUnservedMarker[] = "not for the web";

// `command -v` is built into the shell, hence sh -c; its exit status is the answer.
bool OnPath(const std::string &tool) {
  int status = 0;
  Capture({"sh", "-c", "command -v " + tool}, &status);
  return status == 0;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, so the kernel picks a free port, and getsockname reads back which
  // one.
  bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length);
  close(fd);
  return ntohs(addr.sin_port);
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::string Replace(std::string text, const std::string &from, const std::string &to) {
  // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
  // again: "aa" with "a" to "ab" becomes "aba", then "abab", and ends. `from` must not be empty,
  // as an empty string is found at every position.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string Snippet(const std::string &name, const std::string &program_dir,
                    const std::string &fcgiwrap_socket) {
  std::string text = ReadFile(std::string(FORMSPOOL_SOURCE_DIR) + "/conf/" + name);
  // The closing @ keeps this from matching the start of @FORMSPOOL_DIR@.
  text = Replace(text, "@FORMSPOOL@", program_dir + "/formspool");
  text = Replace(text, "@FORMSPOOL_DIR@", program_dir);
  return Replace(text, "@FCGIWRAP_SOCKET@", fcgiwrap_socket);
}

std::string LighttpdBase(const std::string &document_root, int port, const std::string &error_log) {
  std::string text = ReadFile(std::string(FORMSPOOL_SOURCE_DIR) + "/conf/lighttpd-base.conf");
  text = Replace(text, "@DOCUMENT_ROOT@", document_root);
  text = Replace(text, "@PORT@", std::to_string(port));
  return Replace(text, "@ERROR_LOG@", error_log);
}

std::string ApacheConfig(const std::string &dir, int port, const std::vector<std::string> &modules,
                         const std::string &body) {
  const std::string folder = "/usr/lib/apache2/modules/";
  std::string load;
  std::vector<std::string> all = {"mpm_event", "authz_core"};
  all.insert(all.end(), modules.begin(), modules.end());
  for (const std::string &module : all) {
    // "alias" gives: LoadModule alias_module /usr/lib/apache2/modules/mod_alias.so
    load += "LoadModule " + module + "_module " + folder + "mod_" + module + ".so\n";
  }
  return "ServerRoot \"" + dir + "\"\n"
         "ServerName 127.0.0.1\n"
         "Listen 127.0.0.1:" + std::to_string(port) + "\n"
         "PidFile " + dir + "/apache.pid\n"
         "ErrorLog " + dir + "/error.log\n"
         "DefaultRuntimeDir " + dir + "\n"
         "Mutex file:" + dir + " default\n" + load +
         (geteuid() == 0 ? "User www-data\nGroup www-data\n" : "") + body;
}

std::string NginxConfig(const std::string &dir, int port, const std::string &server) {
  // nginx makes the folders body, proxy and so on itself, but not their parent. "daemon off" below
  // keeps it the leader of the group that ProcessGroups signals.
  fs::create_directories(dir + "/nginx-tmp");
  return std::string(geteuid() == 0 ? "user root;\n" : "") +
         "daemon off;\n"
         "worker_processes 2;\n"
         "pid " + dir + "/nginx.pid;\n"
         "error_log " + dir + "/error.log;\n"
         "events {}\n"
         "http {\n"
         "access_log off;\n"
         "client_body_temp_path " + dir + "/nginx-tmp/body;\n"
         "fastcgi_temp_path " + dir + "/nginx-tmp/fastcgi;\n"
         "proxy_temp_path " + dir + "/nginx-tmp/proxy;\n"
         "uwsgi_temp_path " + dir + "/nginx-tmp/uwsgi;\n"
         "scgi_temp_path " + dir + "/nginx-tmp/scgi;\n"
         "server {\n"
         "listen 127.0.0.1:" + std::to_string(port) + ";\n" + server + "}\n}\n";
}

// Needs a fresh directory, since copy_file throws when its target exists. After a false return,
// whatever was spawned runs on until Stop or the destructor.
bool WebServer::Start() {
  port_ = FreePort();
  fs::create_directories(cgi_dir() + "/spool");
  fs::create_directories(dir_ + "/htdocs");
  fs::copy_file(std::string(FORMSPOOL_SOURCE_DIR) + "/demo/index.html",
                dir_ + "/htdocs/index.html");
  fs::copy_file(FORMSPOOL_TEST_BUILD, cgi_dir() + "/formspool");
  WriteFile(cgi_dir() + "/postprocessor", kRecordingStub);
  WriteFile(cgi_dir() + "/formspool-post", std::string(kUnservedMarker) + "\n");
  // Apache started as root runs its CGI programs as www-data.
  chmod(dir_.c_str(), 0755);
  chmod(cgi_dir().c_str(), 0777);
  chmod((cgi_dir() + "/spool").c_str(), 0777);
  chmod((cgi_dir() + "/postprocessor").c_str(), 0755);
  // With the execute bit set, the file's mode does not keep a server from running it; the
  // configuration has to.
  chmod((cgi_dir() + "/formspool-post").c_str(), 0755);
  const std::string conf = dir_ + "/" + kind_ + ".conf";
  const std::string socket = dir_ + "/fcgiwrap.sock";

  if (kind_ == "lighttpd") {
    WriteFile(conf, LighttpdBase(dir_ + "/htdocs", port_, dir_ + "/error.log") +
                        Snippet("lighttpd.conf", cgi_dir(), socket));
    Spawn({"lighttpd", "-D", "-f", conf});
  } else if (kind_ == "apache") {
    WriteFile(conf, ApacheConfig(dir_, port_, {"alias", "cgid"},
                                 "ScriptSock " + dir_ + "/cgid.sock\n"
                                 "DocumentRoot " + dir_ + "/htdocs\n"
                                 "<Directory />\n    Require all denied\n</Directory>\n"
                                 "<Directory " + dir_ + "/htdocs>\n    Require all granted\n"
                                 "</Directory>\n" +
                                     Snippet("apache.conf", cgi_dir(), socket)));
    Spawn({"apache2", "-f", conf, "-D", "FOREGROUND"});
  } else {
    // kind_ is not checked, so any other name ends up here too.
    WriteFile(conf, NginxConfig(dir_, port_,
                                "root " + dir_ + "/htdocs;\n" +
                                    Snippet("nginx.conf", cgi_dir(), socket)));
    // -f, as Debian's fcgiwrap.service runs it: the program's standard error
    // goes over FastCGI into nginx's error log.
    Spawn({"fcgiwrap", "-f", "-c", "8", "-s", "unix:" + socket});
    // nginx opens its port whether or not fcgiwrap is ready, so the check of the port at the end
    // would not notice a missing socket.
    if (!WaitFor([&] { return Exists(socket); })) {
      return false;
    }
    Spawn({"nginx", "-p", dir_, "-e", dir_ + "/error.log", "-c", conf});
  }
  return WaitFor([&] { return Accepts(port_); });
}

std::string WebServer::ErrorLog() const {
  std::string log = ReadFile(dir_ + "/error.log");
  // These are the argv[0] names that Spawn turns into file names; a program added to Start belongs
  // here too.
  for (const std::string program : {"lighttpd", "apache2", "nginx", "fcgiwrap"}) {
    log += ReadFile(dir_ + "/" + program + ".out");
  }
  return log;
}

void ProcessGroups::Spawn(const std::vector<std::string> &argv, const std::string &cwd,
                          const std::string &log) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    // chdir comes first, so a relative `log` is taken from `cwd`.
    if ((!cwd.empty() && chdir(cwd.c_str()) == -1) || !freopen(log.c_str(), "a", stdout) ||
        !freopen(log.c_str(), "a", stderr) || !freopen("/dev/null", "r", stdin)) {
      // _exit skips the exit handlers and stdio buffers copied from the parent.
      _exit(126);
    }
    std::vector<char *> args = CStrings(argv);
    execvp(args[0], args.data());
    _exit(127);
  }
  // Parent and child both set the group, so it exists whichever runs first and a prompt StopAll
  // finds it.
  setpgid(pid, pid);
  pids_.push_back(pid);
}

void ProcessGroups::StopAll() {
  // All groups are signalled before any is waited for, so they shut down side by side.
  for (pid_t pid : pids_) {
    kill(-pid, SIGTERM);
  }
  for (pid_t pid : pids_) {
    // waitpid gives 0 while the leader runs and its pid once it has ended, which also reaps it.
    bool gone = WaitFor([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 10);
    if (!gone) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Makes a second call do nothing: ~WebServer stops the processes, then ~ProcessGroups calls this
  // again.
  pids_.clear();
}

void WebServer::Stop() { processes_.StopAll(); }

void WebServer::Spawn(const std::vector<std::string> &argv) {
  processes_.Spawn(argv, "", dir_ + "/" + argv[0] + ".out");
}

Response Curl(const std::string &url, const std::vector<std::string> &options,
              const ScratchDir &dir) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "-o", dir / "response",
                                   "-D", dir / "headers", "-w", "%{http_code}"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(url);
  int exit_status = 0;
  std::string code = Capture(argv, &exit_status);
  Response response;
  // -o sends the body to a file, so standard output holds only the code. A 404 page still exits
  // with 0 and gives 404; a timeout gives 0.
  response.status = exit_status == 0 ? std::atoi(code.c_str()) : 0;
  response.headers = ReadFile(dir / "headers");
  response.body = ReadFile(dir / "response");
  // Removed so that a later request that fails cannot return this one's headers or body.
  unlink((dir / "response").c_str());
  unlink((dir / "headers").c_str());
  return response;
}

// Test helpers.
#include "support.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "formspool-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Tests make folders unwritable; give the rights back before removing.
  for (auto it = fs::recursive_directory_iterator(path, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path, ignored);
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string &dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto &entry : fs::directory_iterator(dir, ignored)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool WaitFor(const std::function<bool()> &ready, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return ready();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<char *> CStrings(const std::vector<std::string> &strings) {
  std::vector<char *> pointers;
  for (const auto &text : strings) {
    pointers.push_back(const_cast<char *>(text.c_str()));
  }
  pointers.push_back(nullptr);
  return pointers;
}

CgiResult RunCgi(const CgiRun &run) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) == -1 || pipe2(out, O_CLOEXEC) == -1) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> command = run.launcher;
  command.push_back(run.program);
  std::vector<char *> argv = CStrings(command);
  std::vector<char *> envp = CStrings(run.env);

  auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (run.close_stdout) {
      close(out[0]);
    }
    if (run.file_size_limit) {
      struct rlimit limit = {static_cast<rlim_t>(*run.file_size_limit),
                             static_cast<rlim_t>(*run.file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &limit);
      signal(SIGXFSZ, SIG_IGN);
    }
    if (run.own_process_group) {
      setpgid(0, 0);
    }
    if (chdir(run.cwd.c_str()) == -1) {
      _exit(126);
    }
    if (run.as_nobody && geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
                                            setuid(65534) != 0)) {
      _exit(125);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (run.close_stdout) {
    close(out[0]);
  }

  CgiResult result;
  // Kills the program at the deadline. It only ever signals a pid that has not
  // been reaped: the wait below leaves the child a zombie until the watchdog
  // has stood down.
  std::mutex watch;
  std::condition_variable exited;
  bool stood_down = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(watch);
    if (!exited.wait_for(lock, std::chrono::duration<double>(run.deadline_seconds),
                         [&] { return stood_down; })) {
      kill(pid, SIGKILL);
      result.timed_out = true;
    }
  });
  if (run.before_body) {
    run.before_body(pid);
  }
  std::thread writer([&] {
    signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < run.body.size()) {
      ssize_t n = write(in[1], run.body.data() + done, run.body.size() - done);
      if (n <= 0) {
        break;
      }
      done += static_cast<size_t>(n);
    }
    result.body_written = done;
    if (!run.keep_stdin_open) {
      close(in[1]);
    }
  });
  if (!run.close_stdout) {
    char buffer[65536];
    for (;;) {
      ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      result.out.append(buffer, static_cast<size_t>(n));
    }
    result.elapsed = std::chrono::steady_clock::now() - started;
    close(out[0]);
  }
  siginfo_t exit_info;
  while (waitid(P_PID, static_cast<id_t>(pid), &exit_info, WEXITED | WNOWAIT) == -1 &&
         errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(watch);
    stood_down = true;
  }
  exited.notify_one();
  watchdog.join();
  int status = 0;
  waitpid(pid, &status, 0);
  if (run.close_stdout) {
    result.elapsed = std::chrono::steady_clock::now() - started;
  }
  if (run.keep_stdin_open) {
    // Unblocks a writer still waiting on a program that took less than all.
    close(in[1]);
  }
  writer.join();
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::string HeaderLines(const std::string &client, time_t when, bool utc) {
  struct tm parts;
  if (utc) {
    gmtime_r(&when, &parts);
  } else {
    localtime_r(&when, &parts);
  }
  char date[16];
  char time[16];
  strftime(date, sizeof date, "%m/%d/%y", &parts);
  strftime(time, sizeof time, "%H:%M:%S", &parts);
  return "URL=" + client + "\nDate=" + date + "\nTime=" + time + "\n";
}

const std::string kHeader = "Content-type: text/html\n\n";

std::string SuccessPage(const std::string &href) {
  return kHeader +
         "<HEAD><TITLE>Submitted OK</TITLE></HEAD>\n"
         "<BODY><h2>Your information has been accepted.  Thank You!</h2>\n"
         "<h3><A href=\"" +
         href + "\">Return</a></h3></BODY>\n";
}

std::string IOErrorPage(const std::string &href) {
  return kHeader +
         "<HEAD><TITLE>Server file I/O error</TITLE></HEAD>\n"
         "<BODY><h2>Your information could not be accepted\n"
         "due to a file I/O error at the server.</h2>\n"
         "<h3><A href=\"" +
         href + "\">Return</a></h3></BODY>\n";
}

std::string OpenFailurePage(const std::string &name) {
  return kHeader +
         "<HEAD><TITLE>Error: cannot open file</TITLE></HEAD>\n"
         "<BODY><H1>Error: cannot open file</H1>\n"
         "The file " +
         name + " could not be opened.\n</BODY>\n";
}

const char kRecordingStub[] = R"sh(#!/bin/sh
# Read with builtins only: the shell changes its own mask while it forks.
while read -r line; do
  case $line in SigBlk*|SigIgn*) echo "$line";; esac
done < /proc/$$/status > post.signals
{ echo "argc=$#"; for a in "$@"; do echo "arg=$a"; done; } > post.tmp
env | grep -v '^PWD=' | sort > post.env
fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)
echo "$fds" > post.fds
if [ "$(cut -d' ' -f6 /proc/$$/stat)" = "$$" ]; then echo leader; else echo member; fi > post.session
mv post.tmp post.args
if [ -e hold ]; then
  i=0
  while [ ! -e release ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
  touch post.finished
fi
)sh";

std::string Capture(const std::vector<std::string> &argv, int *status) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) == -1) {
    *status = -1;
    return "";
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    std::vector<char *> args = CStrings(argv);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string result;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    result.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return result;
}

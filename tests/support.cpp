// Test helpers.
#include "support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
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
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  // mkdtemp replaces the six X in place, so afterwards the pattern is the path of the new
  // directory.
  std::string pattern = (fs::temp_directory_path() / "formspool-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path = pattern;
}

// Errors go into a code that is ignored, since an exception leaving a destructor would end the
// test program.
ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Tests make folders unwritable; give the rights back before removing.
  for (auto it = fs::recursive_directory_iterator(path, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // The iterator enters a folder only when it is advanced, so the rights are back in time. Links
    // are left out because changing their permissions would reach the target, perhaps outside the
    // scratch directory.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path, ignored);
}

// A file that is missing or cannot be opened reads as empty.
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

// lstat does not follow links, so a dangling link exists here.
bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Sorted, because a directory has no order of its own; a directory that cannot be read gives an
// empty list.
std::vector<std::string> ListDir(const std::string &dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto &entry : fs::directory_iterator(dir, ignored)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

char StateOf(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself contain ")", as in "12 (a) b) S 1", so the last one is
  // sought; the state letter stands two places after it. A process that is gone gives "?".
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

bool WaitFor(const std::function<bool()> &ready, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) {
      // Asks once more, in case the condition came true just before the deadline.
      return ready();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The pointers lead into the given strings, which must outlive the result and stay unchanged. The
// null at the end is what the exec calls need.
std::vector<char *> CStrings(const std::vector<std::string> &strings) {
  std::vector<char *> pointers;
  for (const auto &text : strings) {
    pointers.push_back(const_cast<char *>(text.c_str()));
  }
  pointers.push_back(nullptr);
  return pointers;
}

// Reads standard output to its end, and standard error while it does.
static void ReadOutput(int out, std::string *out_text, int err, std::string *err_text) {
  struct pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string *texts[2] = {out_text, err_text};
  char buffer[65536];
  // Both pipes are polled together, or a program that filled standard error would block while this
  // waited for its output. Only the end of standard output ends the loop; with `out` at -1 it does
  // not run at all, and standard error is left to ReadLeft.
  while (fds[0].fd >= 0) {
    if (poll(fds, 2, -1) == -1) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<size_t>(n));
      } else {
        // poll passes over negative descriptors, so a finished stream no longer wakes it.
        fds[i].fd = -1;
      }
    }
  }
}

// Takes what is left in a pipe without waiting for its end: a child of the
// program may hold it open (every Wine process keeps the Unix standard error
// for its debug output).
static void ReadLeft(int fd, std::string *text) {
  fcntl(fd, F_SETFL, O_NONBLOCK);
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      return;
    }
    text->append(buffer, static_cast<size_t>(n));
  }
}

// Runs the program with three parties at work in the parent: a writer thread feeds the body, this
// thread collects the output, and a watchdog thread kills the program at the deadline. The end
// goes in a fixed order: wait without reaping, stand the watchdog down, reap, take the rest of
// standard error, then join the writer.
CgiResult RunCgi(const CgiRun &run) {
  int in[2] = {-1, -1};
  int out[2];
  int err[2];
  // Close-on-exec keeps the pipe ends out of the program, except for the copies dup2 makes. A
  // program that inherited the write end of its own standard input would never see that input end.
  if ((run.stdin_fd < 0 && pipe2(in, O_CLOEXEC) == -1) || pipe2(out, O_CLOEXEC) == -1 ||
      pipe2(err, O_CLOEXEC) == -1) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> command = run.launcher;
  command.push_back(run.program);
  command.insert(command.end(), run.args.begin(), run.args.end());
  // Built before the fork, so the child only has to use them; `command` and run.env own the text.
  std::vector<char *> argv = CStrings(command);
  std::vector<char *> envp = CStrings(run.env);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(run.stdin_fd >= 0 ? run.stdin_fd : in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The parent closes its copy as well, so the pipe has no reader left and the program's writes
    // to standard output fail.
    if (run.close_stdout) {
      close(out[0]);
    }
    if (run.file_size_limit) {
      struct rlimit limit = {static_cast<rlim_t>(*run.file_size_limit),
                             static_cast<rlim_t>(*run.file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &limit);
      // Going past the limit would otherwise kill the program; with the signal ignored, which
      // lasts through exec, the write fails with EFBIG instead.
      signal(SIGXFSZ, SIG_IGN);
    }
    if (run.umask) {
      umask(*run.umask);
    }
    if (run.own_process_group) {
      setpgid(0, 0);
    }
    if (chdir(run.cwd.c_str()) == -1) {
      _exit(126);
    }
    // The order matters: after setuid the process would no longer have the right to change its
    // groups. The exit statuses 125, 126 and 127 tell a failure here, in chdir and in execve
    // apart.
    if (run.as_nobody && geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
                                            setuid(65534) != 0)) {
      _exit(125);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (run.stdin_fd < 0) {
    close(in[0]);
  }
  // While the parent held these write ends, its own reads would never come to an end.
  close(out[1]);
  close(err[1]);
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
    // wait_for returns the value of stood_down, so it is false only when the deadline passed
    // first.
    if (!exited.wait_for(lock, std::chrono::duration<double>(run.deadline_seconds),
                         [&] { return stood_down; })) {
      kill(pid, SIGKILL);
      result.timed_out = true;
    }
  });
  // Runs while the program exists but has been sent none of the body.
  if (run.before_body) {
    run.before_body(pid);
  }
  // A thread of its own, because a body larger than the pipe blocks the write until the program
  // reads, and the program may be waiting for its output to be read.
  std::thread writer([&] {
    if (run.stdin_fd >= 0) {
      return;
    }
    // A program that exits without reading everything then makes write fail with EPIPE instead of
    // killing the tests.
    signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < run.body.size()) {
      ssize_t n = write(in[1], run.body.data() + done, run.body.size() - done);
      if (n <= 0) {
        break;
      }
      done += static_cast<size_t>(n);
    }
    // Counts what the pipe took, which can be more than the program read.
    result.body_written = done;
    if (!run.keep_stdin_open) {
      close(in[1]);
    }
  });
  ReadOutput(run.close_stdout ? -1 : out[0], &result.out, err[0], &result.err);
  siginfo_t exit_info;
  while (waitid(P_PID, static_cast<id_t>(pid), &exit_info, WEXITED | WNOWAIT) == -1 &&
         errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(watch);
    // Set under the lock, so the change cannot fall between the watchdog's test and its sleep and
    // be missed.
    stood_down = true;
  }
  exited.notify_one();
  watchdog.join();
  int status = 0;
  waitpid(pid, &status, 0);
  // The program has exited, so all it wrote to standard error itself is already in the pipe.
  ReadLeft(err[0], &result.err);
  close(err[0]);
  if (!run.close_stdout) {
    close(out[0]);
  }
  if (run.stdin_fd < 0 && run.keep_stdin_open) {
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

// For example, time 0 in UTC gives Date=01/01/70 and Time=00:00:00.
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

// Alternates between two steps: a header at the current place opens a record, and the text up to
// the next header is added to that record's `rest`. Text before the first header becomes a record
// with `headed` false. A body that itself has three such lines is split there as well.
std::vector<Record> SplitRecords(const std::string &content) {
  static const std::regex header("URL=([^\n]*)\nDate=(\\d\\d/\\d\\d/\\d\\d)\n"
                                 "Time=(\\d\\d:\\d\\d:\\d\\d)\n");
  std::vector<Record> records;
  size_t at = 0;
  while (at < content.size()) {
    // The next header at a line start, from here on.
    std::smatch found;
    size_t next = std::string::npos;
    for (size_t line = at; line < content.size();) {
      // match_continuous ties the match to the line's start, so "x=URL=..." is not taken for a
      // header.
      if (std::regex_search(content.begin() + static_cast<long>(line), content.end(), found,
                            header, std::regex_constants::match_continuous)) {
        next = line;
        break;
      }
      size_t eol = content.find('\n', line);
      line = eol == std::string::npos ? content.size() : eol + 1;
    }
    if (next != at) {
      // Lines that belong to no record (or to the one before, see below).
      std::string stray = content.substr(at, next == std::string::npos ? std::string::npos : next - at);
      if (records.empty()) {
        records.push_back(Record{false, "", "", "", stray});
      } else {
        records.back().rest += stray;
      }
      if (next == std::string::npos) {
        break;
      }
      at = next;
      continue;
    }
    records.push_back(Record{true, found[1], found[2], found[3], ""});
    at += static_cast<size_t>(found.length(0));
  }
  return records;
}

// Splits at the first separator, so with "=" the line "A=b=c" gives A the value "b=c". Lines
// without one are skipped, and of repeated names the last counts.
std::map<std::string, std::string> ReadSettings(const std::string &path, char separator) {
  std::map<std::string, std::string> settings;
  std::istringstream lines(ReadFile(path));
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(separator);
    if (at != std::string::npos) {
      settings[line.substr(0, at)] = line.substr(at + 1);
    }
  }
  return settings;
}

// Writes its reports to the working directory and renames post.tmp to post.args after them, so a
// test that sees post.args can read the rest. PWD is left out as the shell sets it itself. Field 6
// of the stat line is the session, which equals the process's own id in a session leader.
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

// Standard error is not captured. The status is -1 if the pipe cannot be made or a signal ended
// the program, and 127 if it could not be started.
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
  // Comes after the reading: a child with more output than the pipe holds would otherwise never
  // exit.
  waitpid(pid, &wstatus, 0);
  *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return result;
}

// The copy keeps the program's file name, replaces an earlier copy and gets mode 0755 whatever the
// source had.
std::string CopyProgram(const std::string &program, const ScratchDir &dir) {
  std::string copy = dir / fs::path(program).filename().string();
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  chmod(copy.c_str(), 0755);
  return copy;
}

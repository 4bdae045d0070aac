// Helpers for the tests: scratch directories, files, and running a program
// the way a web server runs a CGI program.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// A directory of the test's own, removed with everything in it at the end.
struct ScratchDir {
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  std::string operator/(const std::string &name) const { return path + "/" + name; }
  std::string path;
};

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &content);
bool Exists(const std::string &path);
// Names in dir, sorted; empty when it does not exist.
std::vector<std::string> ListDir(const std::string &dir);

// Polls until ready() holds or the deadline passes; returns ready().
bool WaitFor(const std::function<bool()> &ready, double seconds = 20.0);

struct CgiRun {
  std::vector<std::string> launcher;  // run the program through this (wine)
  std::string program;
  std::string cwd;
  std::vector<std::string> env;  // the whole environment, NAME=value
  std::string body;              // written to standard input, then closed
  bool keep_stdin_open = false;  // hold standard input open until the exit
  bool close_stdout = false;     // the reader has gone before the program starts
  std::optional<long> file_size_limit;  // RLIMIT_FSIZE, with SIGXFSZ ignored
  bool as_nobody = false;         // when run as root, drop to uid and gid 65534
  bool own_process_group = false;
  // Called with the child's pid once it runs, before the body is written.
  std::function<void(int pid)> before_body;
  // A program still running this long after its start is killed, so that a
  // hang fails its test instead of holding the whole suite.
  double deadline_seconds = 120.0;
};

struct CgiResult {
  std::string out;       // all of standard output
  int exit_status = -1;  // -1 when killed by a signal
  int signal = 0;
  size_t body_written = 0;  // bytes of the body the program took
  std::chrono::duration<double> elapsed{};  // until standard output reached its end
  bool timed_out = false;  // killed at the deadline
};

CgiResult RunCgi(const CgiRun &run);

// The local date and time lines that the program writes, for a given moment.
std::string HeaderLines(const std::string &client, time_t when, bool utc = true);

// The CGI header and the three pages, exactly as the program writes them.
extern const std::string kHeader;
std::string SuccessPage(const std::string &href);
std::string IOErrorPage(const std::string &href);
std::string OpenFailurePage(const std::string &name);

// A post-processor for the tests that records how it was started, in files of
// its working directory: post.args (its arguments; written last), post.env,
// post.fds, post.session and post.signals. With a file "hold" present it then
// waits for "release" before it writes post.finished.
extern const char kRecordingStub[];

// The strings as a null-terminated array for exec; valid while they live.
std::vector<char *> CStrings(const std::vector<std::string> &strings);

// Runs argv to its end and returns its standard output; *status gets the exit
// status (-1 when it could not run or was killed).
std::string Capture(const std::vector<std::string> &argv, int *status);

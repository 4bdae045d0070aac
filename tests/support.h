// Helpers for the tests: scratch directories, files, running a program the
// way a web server runs a CGI program, and reading spool records back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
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

// The state letter of a process in /proc ('T' stopped, 'Z' a zombie), or '?'
// when there is none.
char StateOf(pid_t pid);

struct CgiRun {
  std::vector<std::string> launcher;  // run the program through this (wine)
  std::string program;
  std::vector<std::string> args;  // after the program's name
  std::string cwd;
  std::vector<std::string> env;  // the whole environment, NAME=value
  std::string body;              // written to standard input, then closed
  bool keep_stdin_open = false;  // hold standard input open until the exit
  // When set, standard input is this descriptor instead, and `body` is unused.
  int stdin_fd = -1;
  bool close_stdout = false;     // the reader has gone before the program starts
  std::optional<long> file_size_limit;  // RLIMIT_FSIZE, with SIGXFSZ ignored
  std::optional<mode_t> umask;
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
  std::string err;       // all of standard error
  int exit_status = -1;  // -1 when killed by a signal
  int signal = 0;
  size_t body_written = 0;  // bytes of the body the program took
  bool timed_out = false;  // killed at the deadline
};

CgiResult RunCgi(const CgiRun &run);

// The local date and time lines that the program writes, for a given moment.
std::string HeaderLines(const std::string &client, time_t when, bool utc = true);

// One record of a spool file.
struct Record {
  bool headed = false;  // it begins with the three header lines
  std::string address;  // the URL line's value
  std::string date;     // MM/DD/YY
  std::string time;     // HH:MM:SS
  std::string rest;     // every line after the header lines, with its newline
};

// A spool file's records, in order: each begins at a URL line followed by a
// Date and a Time line of the right shape. Anything before the first one is a
// record that is not `headed`.
std::vector<Record> SplitRecords(const std::string &content);

// A post-processor for the tests that records how it was started, in files of
// its working directory: post.args (its arguments; written last), post.env,
// post.fds, post.session and post.signals. With a file "hold" present it then
// waits for "release" before it writes post.finished.
extern const char kRecordingStub[];

// The lines "NAME=value" (or "Key:\tvalue") of a file such as post.env or
// post.signals, by name.
std::map<std::string, std::string> ReadSettings(const std::string &path, char separator = '=');

// The strings as a null-terminated array for exec; valid while they live.
std::vector<char *> CStrings(const std::vector<std::string> &strings);

// Runs argv to its end and returns its standard output; *status gets the exit
// status (-1 when it could not run or was killed).
std::string Capture(const std::vector<std::string> &argv, int *status);

// A copy of the executable at `program` in dir, for runs as another user: the
// build tree may sit where only its owner can reach it. Returns the copy's path.
std::string CopyProgram(const std::string &program, const ScratchDir &dir);

// cgibench: starts CGI programs many times, the way a web server does (an
// environment, the body on standard input, standard output read to its end),
// alternating between them, and reports the mean cost per request, its ratio
// to the first program's, and the peak resident memory.
//
// cgibench --runs N --spool DIR [--prefill K] [--type T] [--body FILE]
//          [--rss LAUNCHER] [--also-tidy FILE] LABEL=PROGRAM [ARG...] ...
// With --rss, a few more runs go through LAUNCHER (bench/rss.c), which reports
// the program's own peak resident memory.
// Each run starts with the spool directory holding CGI0.HFO to CGI<K-1>.HFO;
// --also-tidy removes a file that a program with another spool leaves.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string floor_prefix;

struct Program {
  std::string label;
  std::vector<std::string> argv;
  std::vector<double> micros;
  long max_rss_kib = 0;
  int bad = 0;
};

std::vector<std::string> Split(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  return words;
}

// One request; returns its wall time in microseconds. With a launcher, the
// program runs under it and its peak memory is read from the launcher's
// standard error.
double RunOnce(Program &program, const std::vector<std::string> &env, const std::string &body,
               std::string launcher = "") {
  int in[2];
  int out[2];
  int err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    perror("pipe");
    exit(1);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (!launcher.empty()) {
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  }
  std::vector<char *> argv;
  if (!launcher.empty()) {
    argv.push_back(launcher.data());
  }
  for (auto &arg : program.argv) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::vector<char *> envp;
  for (const auto &entry : env) {
    envp.push_back(const_cast<char *>(entry.c_str()));
  }
  envp.push_back(nullptr);

  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    perror(argv[0]);
    exit(1);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A program that reads no body (the bare floor) breaks the pipe: harmless.
  if (!body.empty() && write(in[1], body.data(), body.size()) < 0 && errno != EPIPE) {
    perror("write");
  }
  close(in[1]);
  std::string page;
  char buffer[8192];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
    page.append(buffer, static_cast<size_t>(n));
  }
  std::string report;
  for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) {
    report.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  auto end = std::chrono::steady_clock::now();
  close(out[0]);
  close(err[0]);
  posix_spawn_file_actions_destroy(&actions);
  // The floor names its file after its process; see tidy in main.
  unlink((floor_prefix + std::to_string(pid) + ".HFO").c_str());
  sync();

  if (!launcher.empty()) {
    program.max_rss_kib = std::max(program.max_rss_kib, std::atol(report.c_str()));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      page.find("has been accepted") == std::string::npos) {
    ++program.bad;
  }
  return std::chrono::duration<double, std::micro>(end - start).count();
}

void Usage() {
  fprintf(stderr,
          "usage: cgibench --runs N --spool DIR [--prefill K] [--type T] [--body FILE] "
          "LABEL=PROGRAM...\n");
  exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  int runs = 300;
  int prefill = 0;
  std::string spool;
  std::string type = "application/x-www-form-urlencoded";
  std::string body = "name=Ann+Lee&msg=Hi%21";
  std::string rss_launcher;
  std::string also_tidy;
  std::vector<Program> programs;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (arg == "--runs") {
      runs = std::atoi(value().c_str());
    } else if (arg == "--spool") {
      spool = value();
    } else if (arg == "--prefill") {
      prefill = std::atoi(value().c_str());
    } else if (arg == "--type") {
      type = value();
    } else if (arg == "--also-tidy") {
      also_tidy = value();
    } else if (arg == "--rss") {
      rss_launcher = value();
    } else if (arg == "--body") {
      std::ifstream file(value(), std::ios::binary);
      std::ostringstream content;
      content << file.rdbuf();
      body = content.str();
    } else if (arg.find('=') != std::string::npos) {
      Program program;
      program.label = arg.substr(0, arg.find('='));
      program.argv = Split(arg.substr(arg.find('=') + 1));
      programs.push_back(program);
    } else {
      Usage();
    }
  }
  if (spool.empty() || programs.empty()) Usage();
  // The bare floor reads no body.
  signal(SIGPIPE, SIG_IGN);

  for (int n = 0; n < prefill; ++n) {
    std::ofstream(spool + "/CGI" + std::to_string(n) + ".HFO");
  }
  const std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "GATEWAY_INTERFACE=CGI/1.1",
      "REQUEST_METHOD=POST",
      "CONTENT_TYPE=" + type,
      "CONTENT_LENGTH=" + std::to_string(body.size()),
      "REMOTE_ADDR=192.0.2.7",
      "HTTP_REFERER=http://example.test/form.html",
  };
  const std::string fresh = spool + "/CGI" + std::to_string(std::min(prefill, 9999)) + ".HFO";
  floor_prefix = spool + "/floor";
  // Removing the last run's file leaves metadata for the next run's sync to
  // write: put it on disk outside the timed part, so no run pays for another.
  auto tidy = [&] {
    unlink(fresh.c_str());
    if (!also_tidy.empty()) unlink(also_tidy.c_str());
    sync();
  };
  const int warmup = std::max(5, runs / 20);
  for (int round = 0; round < warmup + runs; ++round) {
    for (auto &program : programs) {
      tidy();
      double micros = RunOnce(program, env, body);
      if (round >= warmup) {
        program.micros.push_back(micros);
      }
    }
  }
  for (int round = 0; !rss_launcher.empty() && round < 5; ++round) {
    for (auto &program : programs) {
      tidy();
      RunOnce(program, env, body, rss_launcher);
    }
  }
  tidy();

  double base = 0;
  printf("%-12s %10s %10s %8s %9s %5s\n", "program", "mean_us", "median_us", "ratio", "rss_kib",
         "bad");
  for (auto &program : programs) {
    double mean = 0;
    for (double m : program.micros) mean += m;
    mean /= static_cast<double>(program.micros.size());
    std::vector<double> sorted = program.micros;
    std::sort(sorted.begin(), sorted.end());
    double median = sorted[sorted.size() / 2];
    if (base == 0) base = mean;
    printf("%-12s %10.1f %10.1f %8.2f %9ld %5d\n", program.label.c_str(), mean, median,
           mean / base, program.max_rss_kib, program.bad);
  }
  return 0;
}

// The mail notifier: composing the message (headers from the configuration,
// the submission in a quoted-printable body) and handing it to sendmail.
#include "deliver/mail.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace {

// ---------------------------------------------------------------------------
// Text

constexpr char32_t kReplacement = 0xFFFD;
constexpr unsigned char kDel = 0x7F;
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kLastPrintable = 0x7E;
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kLowerHexDigits[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence at text[at] (its value in *code), or
// 0 when the bytes there are not one: overlong forms, surrogates and values
// past U+10FFFF are not.
size_t DecodeUtf8(std::string_view text, size_t at, char32_t *code) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) {
    *code = lead;
    return 1;
  }
  size_t length;
  char32_t value;
  char32_t smallest;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1Fu, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0Fu, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07u, smallest = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) {
      return 0;
    }
    value = (value << 6) | (next & 0x3Fu);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  *code = value;
  return length;
}

void AppendUtf8(std::string *out, char32_t code) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// ASCII classes that no locale changes.
bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsControl(char32_t code) { return code < kFirstPrintable || code == kDel; }

// Characters that end a line or reorder a line's text in some reader, though
// they are not ASCII control bytes.
bool BreaksLines(char32_t code) {
  return (code >= 0x80 && code <= 0x9F) ||      // C1 controls, NEL among them
         code == 0x2028 || code == 0x2029 ||     // line and paragraph separators
         code == 0x061C || code == 0x200E || code == 0x200F ||  // bidirectional marks
         (code >= 0x202A && code <= 0x202E) ||  // bidirectional embeddings, overrides
         (code >= 0x2066 && code <= 0x2069) ||  // bidirectional isolates
         code == 0xFEFF;                         // byte-order mark, zero width
}

// Valid UTF-8 with each invalid byte as U+FFFD and each control byte as a
// space: text for a header that the configuration supplies.
std::string SanitiseLine(std::string_view text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    char32_t code;
    size_t length = DecodeUtf8(text, at, &code);
    if (length == 0) {
      AppendUtf8(&out, kReplacement);
      at += 1;
      continue;
    }
    if (IsControl(code) || BreaksLines(code)) {
      out.push_back(' ');
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) {
    return "";
  }
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

std::string TrimBlanks(std::string_view text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return "";
  }
  return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

// ---------------------------------------------------------------------------
// Headers

constexpr size_t kFoldWidth = 78;          // the line length RFC 5322 asks for
constexpr size_t kEncodedLineWidth = 76;   // for lines with encoded-words (RFC 2047)
constexpr size_t kMaxEncodedWord = 75;
constexpr std::string_view kWordStart = "=?UTF-8?B?";
constexpr std::string_view kWordEnd = "?=";
constexpr size_t kBase64Group = 4;         // characters for every three bytes
constexpr size_t kBase64GroupBytes = 3;

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t at = 0; at < bytes.size(); at += kBase64GroupBytes) {
    uint32_t group = 0;
    size_t have = std::min(kBase64GroupBytes, bytes.size() - at);
    for (size_t i = 0; i < kBase64GroupBytes; ++i) {
      group <<= 8;
      if (i < have) {
        group |= static_cast<unsigned char>(bytes[at + i]);
      }
    }
    for (size_t i = 0; i < kBase64Group; ++i) {
      out.push_back(i <= have ? kAlphabet[(group >> (18 - 6 * i)) & 0x3F] : '=');
    }
  }
  return out;
}

// Length of the character at text[at]; a stray byte counts as one.
size_t CharLength(std::string_view text, size_t at) {
  char32_t ignored;
  size_t length = DecodeUtf8(text, at, &ignored);
  return length == 0 ? 1 : length;
}

// Folds plain text before spaces so that lines stay within kFoldWidth; false
// when a word is too long for that.
bool FoldAtSpaces(std::string_view text, size_t prefix, std::string *out) {
  size_t column = prefix;
  size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    // A segment is a run of spaces and the word after it; a fold goes before it.
    size_t end = text.find_first_not_of(' ', start);
    end = end == std::string_view::npos ? text.size() : text.find(' ', end);
    end = end == std::string_view::npos ? text.size() : end;
    std::string_view segment = text.substr(start, end - start);
    if (!first && column + segment.size() > kFoldWidth) {
      out->push_back('\n');
      column = 0;
    }
    out->append(segment);
    column += segment.size();
    if (column > kFoldWidth) {
      return false;
    }
    first = false;
    start = end;
  }
  return true;
}

// Addresses joined by ", ", folded after a comma when a line would grow too long.
std::string AddressList(const std::vector<std::string> &addresses, size_t prefix) {
  std::string out;
  size_t column = prefix;
  for (const auto &address : addresses) {
    if (!out.empty()) {
      out += ",";
      column += 1;
      if (column + 1 + address.size() > kFoldWidth) {
        out += "\n";
        column = 0;
      }
      out += " ";
      column += 1;
    }
    out += address;
    column += address.size();
  }
  return out;
}

constexpr std::array<const char *, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                   "Thu", "Fri", "Sat"};
constexpr std::array<const char *, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr int kTmBaseYear = 1900;
constexpr size_t kDateSize = 64;

// RFC 5322 date-time in UTC; the names are English whatever the locale.
std::string MailDate(time_t when) {
  struct tm parts {};
  gmtime_r(&when, &parts);
  char text[kDateSize];
  int length = snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000",
                        kWeekdays[static_cast<size_t>(parts.tm_wday)], parts.tm_mday,
                        kMonths[static_cast<size_t>(parts.tm_mon)],
                        parts.tm_year + kTmBaseYear, parts.tm_hour, parts.tm_min,
                        parts.tm_sec);
  return length > 0 && static_cast<size_t>(length) < sizeof text ? text : "";
}

std::string UtcTime(int64_t when) {
  time_t moment = static_cast<time_t>(when);
  struct tm parts {};
  gmtime_r(&moment, &parts);
  char text[kDateSize];
  size_t length = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return std::string(text, length);
}

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;
constexpr int kHashDigits = 16;

// A name for the key that fits a Message-ID whatever bytes the key holds.
std::string KeyHash(std::string_view key) {
  uint64_t hash = kFnvOffset;
  for (char c : key) {
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;
  }
  std::string out(kHashDigits, '0');
  for (int i = kHashDigits - 1; i >= 0; --i, hash >>= 4) {
    out[static_cast<size_t>(i)] = kLowerHexDigits[hash & 0xF];
  }
  return out;
}

std::string HostForMessageId(const MailSettings &settings, const Submission &submission) {
  for (const std::string *candidate : {&settings.host, &submission.host}) {
    std::string host;
    for (char c : *candidate) {
      if (IsAsciiAlnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') {
        host.push_back(c);
      }
    }
    if (!host.empty()) {
      return host;
    }
  }
  return "localhost";
}

// The first value of the configured field, when it is one plain address.
std::optional<std::string> ReplyTo(const MailSettings &settings, const Submission &submission) {
  if (settings.reply_to_field.empty()) {
    return std::nullopt;
  }
  for (const auto &[name, value] : submission.fields) {
    if (name == settings.reply_to_field) {
      std::string address = TrimBlanks(value);
      if (IsPlainAddress(address)) {
        return address;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The body

constexpr const char *kTruncatedWarning =
    "Warning: this submission was cut short: the form sent more than was recorded.";

std::string Body(const Submission &submission) {
  std::string body;
  if (submission.status == Status::kTruncated) {
    body += kTruncatedWarning;
    body += "\n";
  }
  body += "Submission: " + std::to_string(submission.id) + "\n";
  body += "Received: " + UtcTime(submission.received);
  if (!submission.local_date.empty() || !submission.local_time.empty()) {
    body += " (recorded as " + ShowSafely(submission.local_date) + " " +
            ShowSafely(submission.local_time) + ", the server's local time)";
  }
  body += "\n";
  body += "Address: " +
          (submission.remote_addr.empty() ? "(none)" : ShowSafely(submission.remote_addr)) +
          "\n";
  if (submission.content_type) {
    body += "Content type: " + ShowSafely(*submission.content_type) + "\n";
  }
  body += std::string("Status: ") + StatusName(submission.status) + "\n";
  body += "\n";
  if (!submission.fields.empty()) {
    for (const auto &[name, value] : submission.fields) {
      body += ShowSafely(name) + ": " + ShowSafely(value) + "\n";
    }
  } else if (submission.raw) {
    // The raw input keeps its lines, each indented so that none passes for
    // one of the lines above.
    body += "Input, as it came:\n";
    std::string_view raw = *submission.raw;
    while (!raw.empty()) {
      size_t end = raw.find('\n');
      std::string_view line = raw.substr(0, end);
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
      body += "  " + ShowSafely(line) + "\n";
      raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 1);
    }
  } else {
    body += "(no fields)\n";
  }
  return body;
}

// ---------------------------------------------------------------------------
// Running sendmail

constexpr size_t kMaxOutput = 4096;     // the end of sendmail's output, for the error line
constexpr size_t kMaxComplaint = 200;   // bytes of it in the error line
constexpr int kReapIntervalMs = 50;     // when the kernel offers no pidfd to wait on
constexpr int kMaxDescriptorSweep = 65536;
constexpr size_t kReadChunk = 4096;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

bool MakePipe(Fd *read_end, Fd *write_end) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    return false;
  }
  *read_end = Fd(ends[0]);
  *write_end = Fd(ends[1]);
  return true;
}

// While it lives, a write to a pipe whose reader has gone fails with EPIPE
// instead of killing the program; a SIGPIPE raised meanwhile is taken back.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlocked() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      struct timespec no_wait {};
      sigtimedwait(&pipe_, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked &) = delete;
  SigpipeBlocked &operator=(const SigpipeBlocked &) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// The program's path as exec takes it: argv[0] itself when it names a path,
// else the first executable of that name in a directory of PATH (empty
// entries, which would mean the working directory, are passed over). Looked
// up before the fork, since the child may only make async-signal-safe calls.
std::optional<std::string> ResolveProgram(const std::string &name) {
  if (name.find('/') != std::string::npos) {
    return name;
  }
  const char *path = getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    size_t end = dirs.find(':');
    std::string dir(dirs.substr(0, end));
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    dirs = end == std::string_view::npos ? std::string_view() : dirs.substr(end + 1);
  }
  return std::nullopt;
}

struct RunOutcome {
  int start_errno = 0;   // the program could not be started (pipe, fork, exec)
  bool timed_out = false;
  bool wrote_all = false;
  int wait_status = 0;
  std::string output;    // standard output and error, at least the last kMaxOutput bytes
};

// Only async-signal-safe calls: the parent may have threads.
[[noreturn]] void RunChild(const std::string &path, const std::vector<char *> &argv,
                           int input, int output, int report, int max_fd) {
  setpgid(0, 0);
  // Out of the way of 0-2 first, so that no dup2 below overwrites another end.
  int moved_input = fcntl(input, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int moved_output = fcntl(output, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved_input < 0 || moved_output < 0 || dup2(moved_input, STDIN_FILENO) < 0 ||
      dup2(moved_output, STDOUT_FILENO) < 0 || dup2(moved_output, STDERR_FILENO) < 0) {
    int error = errno;
    (void)!write(report, &error, sizeof error);
    _exit(EX_OSERR);
  }
  // Nothing of ours but 0-2 may reach the program: whatever else is open
  // closes at exec, the report pipe among it.
  if (close_range(STDERR_FILENO + 1, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = STDERR_FILENO + 1; fd < max_fd; ++fd) {
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    sigaction(sig, &standard, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execv(path.c_str(), argv.data());
  int error = errno;
  (void)!write(report, &error, sizeof error);
  _exit(EX_OSERR);
}

int DescriptorLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxDescriptorSweep;
  }
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, kMaxDescriptorSweep));
}

// Runs argv with `input` on its standard input, without a shell, and waits
// for it until `timeout` has passed; then kills its process group.
RunOutcome Run(const std::vector<std::string> &command, const std::string &input,
               std::chrono::seconds timeout) {
  RunOutcome outcome;
  std::optional<std::string> path = ResolveProgram(command[0]);
  if (!path) {
    outcome.start_errno = ENOENT;
    return outcome;
  }
  std::vector<char *> argv;
  for (const auto &word : command) {
    argv.push_back(const_cast<char *>(word.c_str()));
  }
  argv.push_back(nullptr);
  int max_fd = DescriptorLimit();

  Fd input_read, input_write, output_read, output_write, report_read, report_write;
  if (!MakePipe(&input_read, &input_write) || !MakePipe(&output_read, &output_write) ||
      !MakePipe(&report_read, &report_write)) {
    outcome.start_errno = errno;
    return outcome;
  }
  SigpipeBlocked sigpipe_blocked;
  pid_t pid = fork();
  if (pid < 0) {
    outcome.start_errno = errno;
    return outcome;
  }
  if (pid == 0) {
    RunChild(*path, argv, input_read.get(), output_write.get(), report_write.get(), max_fd);
  }
  // Also here, so that a kill of the group cannot come before the child's own call.
  setpgid(pid, pid);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  input_read.Close();
  output_write.Close();
  report_write.Close();

  int exec_error = 0;
  ssize_t got;
  do {
    got = read(report_read.get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    waitpid(pid, &outcome.wait_status, 0);
    outcome.start_errno = exec_error;
    return outcome;
  }

  fcntl(input_write.get(), F_SETFL, O_NONBLOCK);
  fcntl(output_read.get(), F_SETFL, O_NONBLOCK);
  Fd exited_fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  size_t written = 0;
  if (input.empty()) {
    input_write.Close();
    outcome.wrote_all = true;
  }
  const auto drain = [&]() {
    char buffer[kReadChunk];
    for (;;) {
      ssize_t n = read(output_read.get(), buffer, sizeof buffer);
      if (n > 0) {
        outcome.output.append(buffer, static_cast<size_t>(n));
        if (outcome.output.size() > 2 * kMaxOutput) {
          outcome.output.erase(0, outcome.output.size() - kMaxOutput);
        }
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n == 0) {
        output_read.Close();
      }
      return;
    }
  };

  bool exited = false;
  while (!exited) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      break;
    }
    std::vector<pollfd> watched;
    if (input_write.valid()) {
      watched.push_back({input_write.get(), POLLOUT, 0});
    }
    if (output_read.valid()) {
      watched.push_back({output_read.get(), POLLIN, 0});
    }
    if (exited_fd.valid()) {
      watched.push_back({exited_fd.get(), POLLIN, 0});
    }
    int wait_ms = static_cast<int>(std::min<long long>(left.count(), INT32_MAX));
    if (!exited_fd.valid()) {
      wait_ms = std::min(wait_ms, kReapIntervalMs);
    }
    if (poll(watched.data(), watched.size(), wait_ms) < 0 && errno != EINTR) {
      outcome.start_errno = errno;
      outcome.timed_out = true;  // cannot watch it any more: end it as if it hung
      break;
    }
    if (input_write.valid()) {
      ssize_t n = write(input_write.get(), input.data() + written, input.size() - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
        if (written == input.size()) {
          outcome.wrote_all = true;
          input_write.Close();  // the end of the message
        }
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        input_write.Close();  // EPIPE: it stopped reading
      }
    }
    if (output_read.valid()) {
      drain();
    }
    pid_t reaped = waitpid(pid, &outcome.wait_status, WNOHANG);
    exited = reaped == pid;
  }
  if (outcome.timed_out) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, &outcome.wait_status, 0);
    return outcome;
  }
  // What it wrote before it exited; a descendant that keeps the pipe open is
  // not waited for.
  if (output_read.valid()) {
    drain();
  }
  return outcome;
}

const char *ExitMeaning(int status) {
  switch (status) {
    case EX_USAGE: return "usage error";
    case EX_DATAERR: return "data format error";
    case EX_NOINPUT: return "cannot open input";
    case EX_NOUSER: return "addressee unknown";
    case EX_NOHOST: return "host name unknown";
    case EX_UNAVAILABLE: return "service unavailable";
    case EX_SOFTWARE: return "internal software error";
    case EX_OSERR: return "system error";
    case EX_OSFILE: return "critical OS file missing";
    case EX_CANTCREAT: return "cannot create output file";
    case EX_IOERR: return "input/output error";
    case EX_TEMPFAIL: return "temporary failure";
    case EX_PROTOCOL: return "remote error in protocol";
    case EX_NOPERM: return "permission denied";
    case EX_CONFIG: return "configuration error";
    default: return nullptr;
  }
}

// The last line of what the program said, safe for a log line: mail
// programs put their warnings first and the reason they gave up last.
std::string Complaint(std::string_view output) {
  while (!output.empty()) {
    size_t start = output.rfind('\n', output.size() - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view raw = output.substr(start);
    output = output.substr(0, start == 0 ? 0 : start - 1);
    if (!raw.empty() && raw.back() == '\r') {
      raw.remove_suffix(1);
    }
    std::string line = TrimBlanks(raw);
    if (line.empty()) {
      continue;
    }
    line = ShowSafely(line);
    if (line.size() > kMaxComplaint) {
      size_t cut = kMaxComplaint;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
        --cut;
      }
      line = line.substr(0, cut) + "...";
    }
    return line;
  }
  return "";
}

std::string Describe(const std::string &program, const RunOutcome &outcome, int timeout) {
  std::string name = ShowSafely(program);
  std::string why;
  if (outcome.timed_out) {
    why = name + " did not finish within " + std::to_string(timeout) +
          (timeout == 1 ? " second" : " seconds") + " and was killed";
  } else if (outcome.start_errno != 0) {
    return "cannot run " + name + ": " + strerror(outcome.start_errno);
  } else if (WIFSIGNALED(outcome.wait_status)) {
    int sig = WTERMSIG(outcome.wait_status);
    why = name + " was killed by signal " + std::to_string(sig);
    if (const char *sig_name = strsignal(sig)) {
      why += std::string(" (") + sig_name + ")";
    }
  } else if (WIFEXITED(outcome.wait_status) && WEXITSTATUS(outcome.wait_status) != 0) {
    int status = WEXITSTATUS(outcome.wait_status);
    why = name + " exited with status " + std::to_string(status);
    if (const char *meaning = ExitMeaning(status)) {
      why += std::string(" (") + meaning + ")";
    }
  } else if (!outcome.wrote_all) {
    why = name + " exited before it read the whole message";
  } else {
    return "";
  }
  std::string complaint = Complaint(outcome.output);
  return complaint.empty() ? why : why + ": " + complaint;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string ShowSafely(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    char32_t code;
    size_t length = DecodeUtf8(bytes, at, &code);
    if (length == 0) {
      AppendUtf8(&out, kReplacement);
      at += 1;
      continue;
    }
    if (code == '\r') {
      out += "\\r";
    } else if (code == '\n') {
      out += "\\n";
    } else if (code == '\t') {
      out += "\\t";
    } else if (IsControl(code)) {
      out += "\\x";
      out.push_back(kLowerHexDigits[code >> 4]);
      out.push_back(kLowerHexDigits[code & 0xF]);
    } else if (BreaksLines(code)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) {
        out.push_back(kLowerHexDigits[(code >> shift) & 0xF]);
      }
    } else {
      out.append(bytes.substr(at, length));
    }
    at += length;
  }
  return out;
}

bool IsPlainAddress(std::string_view text) {
  size_t at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view local = text.substr(0, at);
  std::string_view domain = text.substr(at + 1);
  if (local.empty() || domain.empty() || local.front() == '-') {
    return false;
  }
  // Dot-atoms: no dot at either end, none next to another.
  const auto dotted = [](std::string_view part, auto allowed) {
    if (part.front() == '.' || part.back() == '.' ||
        part.find("..") != std::string_view::npos) {
      return false;
    }
    return std::all_of(part.begin(), part.end(), [&](char c) {
      return c == '.' || allowed(static_cast<unsigned char>(c));
    });
  };
  const auto atext = [](unsigned char c) {
    return IsAsciiAlnum(c) ||
           (c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
  };
  const auto domain_char = [](unsigned char c) { return IsAsciiAlnum(c) || c == '-'; };
  return dotted(local, atext) && dotted(domain, domain_char);
}

std::string EncodeHeaderText(std::string_view text, size_t prefix) {
  bool plain = text.find("=?") == std::string_view::npos &&
               std::all_of(text.begin(), text.end(), [](char c) {
                 auto byte = static_cast<unsigned char>(c);
                 return byte >= kFirstPrintable && byte <= kLastPrintable;
               });
  std::string out;
  if (plain && FoldAtSpaces(text, prefix, &out)) {
    return out;
  }
  out.clear();
  for (size_t at = 0; at < text.size();) {
    // Each word after the first starts a line of its own, after the fold's space.
    size_t column = at == 0 ? prefix : 1;
    size_t room = std::min(kMaxEncodedWord, kEncodedLineWidth - std::min(kEncodedLineWidth, column));
    size_t overhead = kWordStart.size() + kWordEnd.size();
    size_t max_bytes = room > overhead ? (room - overhead) / kBase64Group * kBase64GroupBytes : 0;
    size_t length = CharLength(text, at);  // at least one character per word
    while (at + length < text.size() &&
           length + CharLength(text, at + length) <= max_bytes) {
      length += CharLength(text, at + length);
    }
    std::string word =
        std::string(kWordStart) + Base64(text.substr(at, length)) + std::string(kWordEnd);
    if (at != 0) {
      out += "\n ";
    }
    out += word;
    at += length;
  }
  return out;
}

std::string QuotedPrintable(std::string_view bytes) {
  constexpr size_t kMaxLine = 76;
  constexpr std::string_view kMboxFrom = "From ";
  std::string out;
  size_t column = 0;
  for (size_t at = 0; at < bytes.size(); ++at) {
    auto c = static_cast<unsigned char>(bytes[at]);
    if (c == '\n') {
      out.push_back('\n');
      column = 0;
      continue;
    }
    bool ends_line = at + 1 == bytes.size() || bytes[at + 1] == '\n';
    const auto token = [&]() {
      bool encode = c == '=' || (c < kFirstPrintable && c != '\t') || c > kLastPrintable ||
                    ((c == ' ' || c == '\t') && ends_line) ||
                    (column == 0 && bytes.substr(at, kMboxFrom.size()) == kMboxFrom);
      if (!encode) {
        return std::string(1, static_cast<char>(c));
      }
      return std::string{'=', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
    };
    std::string piece = token();
    // A soft break ("=") needs a column of its own, except after a line's last byte.
    size_t limit = ends_line ? kMaxLine : kMaxLine - 1;
    if (column + piece.size() > limit) {
      out += "=\n";
      column = 0;
      piece = token();
    }
    out += piece;
    column += piece.size();
  }
  return out;
}

std::string CheckMailSettings(const MailSettings &settings) {
  if (settings.sendmail.empty() || settings.sendmail[0].empty()) {
    return "no sendmail command is configured";
  }
  if (settings.from.empty()) {
    return "no sender (from) is configured for mail";
  }
  if (!IsPlainAddress(settings.from)) {
    return "the mail sender \"" + ShowSafely(settings.from) + "\" is not a plain address";
  }
  if (settings.to.empty()) {
    return "no recipient (to) is configured for mail";
  }
  for (const auto &address : settings.to) {
    if (!IsPlainAddress(address)) {
      return "the mail recipient \"" + ShowSafely(address) + "\" is not a plain address";
    }
  }
  if (settings.timeout_seconds <= 0) {
    return "the mail timeout must be a positive number of seconds";
  }
  return "";
}

std::string ComposeMessage(const MailSettings &settings, const Submission &submission,
                           time_t now) {
  std::string headers;
  if (IsPlainAddress(settings.from)) {
    headers += "From: " + settings.from + "\n";
  }
  std::vector<std::string> to;
  std::copy_if(settings.to.begin(), settings.to.end(), std::back_inserter(to), IsPlainAddress);
  if (!to.empty()) {
    constexpr std::string_view kTo = "To: ";
    headers += std::string(kTo) + AddressList(to, kTo.size()) + "\n";
  }
  constexpr std::string_view kSubject = "Subject: ";
  std::string subject = SanitiseLine(settings.subject);
  if (subject.empty()) {
    subject = kDefaultSubject;
  }
  headers += std::string(kSubject) + EncodeHeaderText(subject, kSubject.size()) + "\n";
  headers += "Date: " + MailDate(now) + "\n";
  headers += "Message-ID: <" + std::to_string(submission.id) + "." + KeyHash(submission.key) +
             ".formspool@" + HostForMessageId(settings, submission) + ">\n";
  headers += "MIME-Version: 1.0\n";
  headers += "Content-Type: text/plain; charset=UTF-8\n";
  headers += "Content-Transfer-Encoding: quoted-printable\n";
  headers += "Auto-Submitted: auto-generated\n";
  if (auto reply_to = ReplyTo(settings, submission)) {
    headers += "Reply-To: " + *reply_to + "\n";
  }
  return headers + "\n" + QuotedPrintable(Body(submission));
}

MailNotifier::MailNotifier(MailSettings settings) : settings_(std::move(settings)) {}

NotifyResult MailNotifier::Notify(const Submission &submission) {
  NotifyResult result;
  std::string wrong = CheckMailSettings(settings_);
  if (!wrong.empty()) {
    result.error = wrong;
    return result;
  }
  std::vector<std::string> command = settings_.sendmail;
  // -i: a line holding one dot is text, not the end; -f: the envelope sender.
  command.insert(command.end(), {"-i", "-f", settings_.from, "--"});
  command.insert(command.end(), settings_.to.begin(), settings_.to.end());

  RunOutcome outcome = Run(command, ComposeMessage(settings_, submission, time(nullptr)),
                           std::chrono::seconds(settings_.timeout_seconds));
  result.error = Describe(settings_.sendmail[0], outcome, settings_.timeout_seconds);
  result.handed_over = result.error.empty();
  return result;
}

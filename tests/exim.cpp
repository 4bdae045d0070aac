// The exim harness: a private configuration, the command that runs it, and
// the mbox reader with its strict decoders.
#include "exim.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

extern char **environ;

namespace {

// Used only when the tests run as root; any other user keeps their own ids, as Start decides.
constexpr unsigned kNobody = 65534;  // uid and gid of nobody and nogroup on Debian
// Counts the characters of a line without its newline, a trailing soft-break "=" included.
constexpr size_t kMaxQuotedPrintableLine = 76;
// Counts the whole word, from its "=?" through its closing "?=".
constexpr size_t kMaxEncodedWord = 75;

// Compares without regard to ASCII case. Equal sizes are checked first, so b[i] stays in range,
// and the casts matter because tolower is undefined for negative char values.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Returns -1 for a character that is not a hex digit; callers must test both digits before
// combining them.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The views point into text, which must outlive them. A final newline adds no empty last line, so
// "a" and "a\n" both give one line; a caller that needs the difference must look at the end of the
// text itself. A '\r' stays in its line.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

// Searches PATH in order, then the extra directories, and returns the first executable candidate
// as directory plus name, or "" when there is none.
std::string FindProgram(const std::string &name, const std::vector<std::string> &also) {
  std::vector<std::string> dirs;
  if (const char *path = getenv("PATH")) {
    std::stringstream parts(path);
    for (std::string dir; std::getline(parts, dir, ':');) {
      dirs.push_back(dir);
    }
  }
  dirs.insert(dirs.end(), also.begin(), also.end());
  for (const auto &dir : dirs) {
    std::string candidate = dir + "/" + name;
    // An empty PATH entry would turn into "/name" at the root, so it is skipped.
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// Runs argv with standard input from /dev/null; its exit status (-1 when it
// did not run or died), all its output in *output.
int RunProgram(const std::vector<std::string> &argv, std::string *output) {
  int ends[2];
  // Close-on-exec keeps both original pipe ends out of the child; the copies made by adddup2 lose
  // that flag and survive as its stdout and stderr.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
  std::vector<char *> args;
  for (const auto &word : argv) {
    args.push_back(const_cast<char *>(word.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawn does no PATH search, so argv[0] must be a path, such as FindProgram returns. It
  // reports failure by its return value.
  int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copy of the write end, or the read loop below would never see end of
  // file.
  close(ends[1]);
  if (failed != 0) {
    close(ends[0]);
    return -1;
  }
  char buffer[4096];
  // The pipe is drained before waitpid: a child that filled it would block on writing while the
  // parent waited for its exit.
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) {
    output->append(buffer, static_cast<size_t>(n));
  }
  close(ends[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

// Everything is local and unprivileged: one router takes every address to
// one file; the sender given with -f is kept and no Sender: is added, as for
// a trusted caller; no TLS, no daemon, no queue runner.
std::string Configuration(const std::string &dir, unsigned uid, unsigned gid) {
  // The paths must agree with what Start creates and reads: spool and log are made there, and mbox
  // is the file ReadMailbox opens. The two _add options of the transport produce the Envelope-to
  // and Return-path headers listed in kEximAddedHeaders.
  return "# The formspool tests' exim: every message into one mbox file.\n"
         "exim_user = " + std::to_string(uid) + "\n"
         "exim_group = " + std::to_string(gid) + "\n"
         "primary_hostname = formspool.test\n"
         "qualify_domain = formspool.test\n"
         "spool_directory = " + dir + "/spool\n"
         "log_file_path = " + dir + "/log/%slog\n"
         "pid_file_path = " + dir + "/exim.pid\n"
         "keep_environment =\n"
         "untrusted_set_sender = *\n"
         "local_from_check = false\n"
         "tls_advertise_hosts =\n"
         "\n"
         "begin routers\n"
         "everything:\n"
         "  driver = accept\n"
         "  transport = mailbox\n"
         "\n"
         "begin transports\n"
         "mailbox:\n"
         "  driver = appendfile\n"
         "  file = " + dir + "/mbox\n"
         "  envelope_to_add\n"
         "  return_path_add\n"
         "  mode = 0600\n";
}

}  // namespace

// Takes one message, with or without its mbox "From " line, and fills the envelope sender, the
// headers, the raw body and the decoded text in that order. An unknown transfer encoding, or
// content its decoder refuses, leaves no decoded text, while body still holds the raw form.
MailMessage ParseMessage(std::string_view text) {
  MailMessage message;
  std::vector<std::string_view> lines = Lines(text);
  size_t at = 0;
  if (at < lines.size() && lines[at].substr(0, 5) == "From ") {
    std::string_view rest = lines[at].substr(5);
    message.envelope_from = std::string(rest.substr(0, rest.find(' ')));
    ++at;
  }
  for (; at < lines.size() && !lines[at].empty(); ++at) {
    std::string_view line = lines[at];
    // A folded line joins the header before it. The value loses the newline but keeps the leading
    // blank, so "Subject: a" followed by " b" gives "a b"; raw keeps both lines intact.
    if ((line[0] == ' ' || line[0] == '\t') && !message.headers.empty()) {
      message.headers.back().value += std::string(line);
      message.headers.back().raw += std::string(line) + "\n";
      continue;
    }
    MailHeader header;
    size_t colon = line.find(':');
    // Without a colon, find gives npos, so the whole line becomes the name and the value stays
    // empty.
    header.name = std::string(line.substr(0, colon));
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      size_t first = value.find_first_not_of(" \t");
      header.value = first == std::string_view::npos ? "" : std::string(value.substr(first));
    }
    header.raw = std::string(line) + "\n";
    message.headers.push_back(std::move(header));
  }
  // The body: everything after the empty line that ends the headers.
  size_t offset = 0;
  // Index at is the empty line, so <= counts it too, and each line adds 1 for its newline. For "A:
  // b\n\nhi" the offset is 5 + 1 = 6 and the body is "hi". A text lacking its last newline can
  // push the offset one past the end, hence the comparison below.
  for (size_t i = 0; i <= at && i < lines.size(); ++i) {
    offset += lines[i].size() + 1;
  }
  message.body = offset < text.size() ? std::string(text.substr(offset)) : "";

  const MailHeader *encoding = message.Find("Content-Transfer-Encoding");
  // A missing header means 7bit, the MIME default. The value is compared whole, ignoring case.
  std::string name = encoding ? encoding->value : "7bit";
  for (auto &c : name) {
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  if (name == "quoted-printable") {
    message.text = DecodeQuotedPrintable(message.body);
  } else if (name == "base64") {
    message.text = DecodeBase64(message.body);
  } else if (name == "7bit" || name == "8bit" || name == "binary") {
    message.text = message.body;
  }
  return message;
}

// The first two come from the transport's options in Configuration, the last from exim itself.
const std::vector<std::string> kEximAddedHeaders = {"Return-path", "Envelope-to", "Received"};

// Returns the first match or null. The pointer leads into headers, so it is valid only while the
// message lives and that vector is unchanged.
const MailHeader *MailMessage::Find(std::string_view name) const {
  for (const auto &header : headers) {
    if (SameName(header.name, name)) {
      return &header;
    }
  }
  return nullptr;
}

// Shows duplicates, which Find hides by stopping at the first match.
size_t MailMessage::Count(std::string_view name) const {
  size_t count = 0;
  for (const auto &header : headers) {
    count += SameName(header.name, name) ? 1 : 0;
  }
  return count;
}

// Works in two passes: find where messages start, then cut from each start to the next. Text
// before the first start is ignored, and an empty mailbox gives no messages.
std::vector<MailMessage> ParseMbox(std::string_view mbox) {
  // A message starts at a "From " line at the top of the file or after an
  // empty line, and ends with the empty line that exim puts after each.
  std::vector<size_t> starts;
  for (size_t at = 0; at < mbox.size();) {
    // The test for at >= 2 keeps at - 2 from wrapping round. A body line of this form would also
    // match, so the split relies on the writer escaping such lines; nothing here undoes that
    // escaping.
    if (mbox.substr(at, 5) == "From " && (at == 0 || (at >= 2 && mbox.substr(at - 2, 2) == "\n\n"))) {
      starts.push_back(at);
    }
    size_t end = mbox.find('\n', at);
    at = end == std::string_view::npos ? mbox.size() : end + 1;
  }
  std::vector<MailMessage> messages;
  for (size_t i = 0; i < starts.size(); ++i) {
    size_t end = i + 1 < starts.size() ? starts[i + 1] : mbox.size();
    std::string_view text = mbox.substr(starts[i], end - starts[i]);
    if (text.size() >= 2 && text.substr(text.size() - 2) == "\n\n") {
      // Only the separator's newline goes: "hi\n\n" becomes "hi\n", keeping the body's own line
      // end.
      text.remove_suffix(1);
    }
    messages.push_back(ParseMessage(text));
  }
  return messages;
}

// Strict: one overlong line, bad escape or disallowed byte makes the whole result nullopt instead
// of a partial text.
std::optional<std::string> DecodeQuotedPrintable(std::string_view encoded) {
  std::string out;
  std::vector<std::string_view> lines = Lines(encoded);
  // Lines drops this distinction, and it decides whether the last line gets its newline back.
  bool ends_with_break = !encoded.empty() && encoded.back() == '\n';
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = lines[n];
    // Measured before trailing blanks are removed, so they count towards the limit.
    if (line.size() > kMaxQuotedPrintableLine) {
      return std::nullopt;
    }
    // Blanks at the end of a line were added on the way: not part of the text.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    // Tested after the blanks are gone, so "abc= " still ends in a soft break.
    bool soft = !line.empty() && line.back() == '=';
    if (soft) {
      line.remove_suffix(1);
    }
    for (size_t i = 0; i < line.size(); ++i) {
      auto c = static_cast<unsigned char>(line[i]);
      if (c == '=') {
        // Two digits must follow: in "a=4" the "=" is at 1 and 1 + 2 reaches the size 3, so it is
        // refused.
        if (i + 2 >= line.size()) {
          return std::nullopt;
        }
        int high = HexValue(line[i + 1]);
        int low = HexValue(line[i + 2]);
        if (high < 0 || low < 0) {
          return std::nullopt;
        }
        // "=C3" gives 12 * 16 + 3 = 195, one byte; UTF-8 sequences are assembled byte by byte.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
      } else if ((c >= 0x20 && c <= 0x7E) || c == '\t') {
        out.push_back(static_cast<char>(c));
      } else {
        return std::nullopt;
      }
    }
    // A soft break joins lines, so "a=\nb\n" decodes to "ab\n".
    if (!soft && (n + 1 < lines.size() || ends_with_break)) {
      out.push_back('\n');
    }
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view encoded) {
  // A character's position in this string is its 6-bit value.
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  size_t padding = 0;
  for (char c : encoded) {
    if (c == '\n' || c == '\r') {
      continue;
    }
    if (c == '=') {
      ++padding;
      continue;
    }
    size_t value = kAlphabet.find(c);
    // Data after a "=" is refused, as is anything outside the alphabet other than line breaks.
    if (value == std::string::npos || padding > 0) {
      return std::nullopt;
    }
    // count is the number of bits not yet written. For "TWE=", 19 and 22 make 12 bits, which write
    // 77 ('M') and leave 4; then 4 makes 10, which write 97 ('a') and leave 2. Older bits may
    // shift out at the top, since the mask takes only the byte needed.
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  // Output and padding must fill groups of three: "TWE=" gives 2 + 1 and passes, "TWE" gives 2 + 0
  // and is refused.
  if (padding > 2 || (out.size() + padding) % 3 != 0) {
    return std::nullopt;
  }
  return out;
}

// Copies plain text and replaces each encoded word with its decoded bytes. A complete word that
// breaks a rule fails the whole value, whereas an unfinished one is kept literally.
std::optional<std::string> DecodeEncodedWords(std::string_view value) {
  std::string out;
  bool after_word = false;
  size_t at = 0;
  while (at < value.size()) {
    size_t start = value.find("=?", at);
    std::string_view plain = value.substr(at, start == std::string_view::npos ? value.npos
                                                                             : start - at);
    // Blanks between two adjacent encoded words are not part of the text, so "=?UTF-8?Q?a?=
    // =?UTF-8?Q?b?=" gives "ab". Blanks before the first word are kept.
    bool blanks_only = plain.find_first_not_of(" \t") == std::string_view::npos;
    if (start == std::string_view::npos) {
      out += std::string(plain);
      break;
    }
    // =?charset?encoding?text?=
    size_t charset_end = value.find('?', start + 2);
    size_t encoding_end =
        charset_end == std::string_view::npos ? charset_end : value.find('?', charset_end + 1);
    // The search starts past the "?" that ends the encoding; otherwise, in "=?UTF-8?Q?=41?=", that
    // "?" and the "=" of "=41" would pass for the end. A missing delimiter carries npos through to
    // the single check below.
    size_t text_end = encoding_end == std::string_view::npos ? encoding_end
                                                             : value.find("?=", encoding_end + 1);
    if (text_end == std::string_view::npos) {
      out += std::string(value.substr(at));
      break;
    }
    if (!(after_word && blanks_only)) {
      out += std::string(plain);
    }
    std::string charset(value.substr(start + 2, charset_end - start - 2));
    std::string encoding(value.substr(charset_end + 1, encoding_end - charset_end - 1));
    std::string_view text = value.substr(encoding_end + 1, text_end - encoding_end - 1);
    if (text_end + 2 - start > kMaxEncodedWord ||
        !(SameName(charset, "UTF-8") || SameName(charset, "US-ASCII"))) {
      return std::nullopt;
    }
    std::optional<std::string> decoded;
    if (SameName(encoding, "B")) {
      decoded = DecodeBase64(text);
    } else if (SameName(encoding, "Q")) {
      std::string q;
      for (size_t i = 0; i < text.size(); ++i) {
        // In Q encoding an underscore stands for a space; a real underscore arrives as "=5F".
        if (text[i] == '_') {
          q.push_back(' ');
        } else if (text[i] == '=' && i + 2 < text.size()) {
          int high = HexValue(text[i + 1]);
          int low = HexValue(text[i + 2]);
          if (high < 0 || low < 0) {
            return std::nullopt;
          }
          q.push_back(static_cast<char>(high * 16 + low));
          i += 2;
        } else if (text[i] == '=') {
          return std::nullopt;
        } else {
          q.push_back(text[i]);
        }
      }
      decoded = q;
    }
    // Also reached when the encoding is neither B nor Q, because decoded was never set.
    if (!decoded) {
      return std::nullopt;
    }
    out += *decoded;
    after_word = true;
    at = text_end + 2;
  }
  return out;
}

// Looks for exim4 everywhere before trying exim. The sbin directories are added because an
// ordinary user's PATH may lack them.
std::string FindExim() {
  for (const char *name : {"exim4", "exim"}) {
    std::string found = FindProgram(name, {"/usr/sbin", "/usr/local/sbin"});
    if (!found.empty()) {
      return found;
    }
  }
  return "";
}

// Prepares a private directory and configuration, then has exim check them. On failure it returns
// null with the reason in *why, which must not be null. The caller owns the result, and destroying
// it deletes the directory.
std::unique_ptr<EximMailbox> EximMailbox::Start(std::string *why, Caller caller) {
  std::string exim = FindExim();
  if (exim.empty()) {
    *why = "exim is not installed (exim4-daemon-light)";
    return nullptr;
  }
  bool root = geteuid() == 0;
  unsigned uid = root ? kNobody : geteuid();
  unsigned gid = root ? kNobody : getegid();
  std::vector<std::string> drop;
  if (root) {
    std::string setpriv = FindProgram("setpriv", {"/usr/bin", "/bin"});
    if (setpriv.empty()) {
      *why = "setpriv is not installed (util-linux)";
      return nullptr;
    }
    // Clearing the groups stops root's supplementary groups from carrying over, and "--" keeps
    // setpriv from reading exim's options as its own.
    drop = {setpriv, "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
            "--clear-groups", "--"};
  }

  std::unique_ptr<EximMailbox> mailbox(new EximMailbox);
  std::string pattern = (fs::temp_directory_path() / "formspool-exim-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so from here on pattern is the real directory name.
  if (mkdtemp(pattern.data()) == nullptr) {
    *why = "cannot make a directory for exim";
    return nullptr;
  }
  // Set at once, so that each later failure return also removes the directory through the
  // destructor.
  mailbox->dir_ = pattern;
  mailbox->mailbox_ = pattern + "/mbox";
  std::string config = pattern + "/exim.conf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // exim reads it.
  std::ofstream(config) << Configuration(pattern, uid, gid);
  bool owned = true;
  for (const std::string &path : {pattern + "/spool", pattern + "/log"}) {
    owned = owned && mkdir(path.c_str(), 0700) == 0;
  }
  // Exim, running as the mail user, must reach all of it; only the root
  // tests' files need handing over.
  if (root) {
    // The top directory has to change hands too: mkdtemp gives it mode 0700, and exim creates the
    // mbox in it.
    for (const std::string &path :
         {pattern, pattern + "/spool", pattern + "/log", config}) {
      owned = owned && chown(path.c_str(), uid, gid) == 0;
    }
  }
  if (!owned) {
    *why = "cannot prepare exim's directory " + pattern;
    return nullptr;
  }
  // With -odi exim delivers before the command returns, so the mailbox can be read straight
  // afterwards. It must stay last, because the probe below cuts off the final element.
  std::vector<std::string> command = {exim, "-C", config, "-odi"};
  mailbox->sendmail_ = command;
  if (caller == Caller::kThisProcess) {
    // drop is empty unless running as root, in which case the command switches user itself. For
    // another caller the bare command stays.
    mailbox->sendmail_.insert(mailbox->sendmail_.begin(), drop.begin(), drop.end());
  }

  // Exim checks the configuration with -bV; the check runs as the mail user.
  std::vector<std::string> probe = drop;
  probe.insert(probe.end(), command.begin(), command.end() - 1);
  probe.push_back("-bV");
  std::string output;
  if (RunProgram(probe, &output) != 0) {
    *why = "exim refuses its configuration: " + output;
    return nullptr;
  }
  return mailbox;
}

EximMailbox::~EximMailbox() {
  std::error_code ignored;
  // The error_code overload does not throw on a failed removal, which matters in a destructor.
  fs::remove_all(dir_, ignored);
}

// Before the first delivery there is no file; the result is then an empty string, which ParseMbox
// turns into no messages.
std::string EximMailbox::ReadMailbox() const {
  std::ifstream in(mailbox_, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Reads the file afresh on each call. The messages hold their own strings, so they outlive the
// temporary text.
std::vector<MailMessage> EximMailbox::Messages() const { return ParseMbox(ReadMailbox()); }

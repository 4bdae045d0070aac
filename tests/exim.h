// A real mail system for the tests: Debian's exim, run once per message with
// a private configuration (`exim -C FILE -odi`) that delivers every
// recipient's copy into one mbox file, and a reader that parses that file
// back into messages with their headers and decoded bodies.
//
// Exim runs unprivileged: a caller other than root makes it give up its
// privileges for -C, and it then runs as that caller, with its spool, its
// mailbox and its configuration in a directory the harness owns. When the
// tests run as root, that directory belongs to uid and gid 65534 (nobody)
// and exim runs as nobody: either behind setpriv, which the sendmail command
// then starts with, or because its caller already is nobody. In that mode
// exim writes its log lines to its standard error, not to a file.
//
// Independent of GoogleTest: the end-to-end tests of the delivery stage use
// it as well as the notifier's own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct MailHeader {
  std::string name;   // as written
  std::string value;  // unfolded, without the blanks after the colon
  std::string raw;    // the lines as delivered, folds and the last LF included
};

struct MailMessage {
  std::string envelope_from;        // the sender on the mbox "From " line
  std::vector<MailHeader> headers;  // in order: the ones exim adds come first
  std::string body;                 // as delivered, still encoded
  // The body decoded by its Content-Transfer-Encoding; nullopt when it does
  // not follow that encoding's rules (for quoted-printable: lines of at most
  // 76 columns, well-formed =XX, no bytes outside printable ASCII and tab).
  std::optional<std::string> text;

  // The first header of that name (names compare without case), or null.
  const MailHeader *Find(std::string_view name) const;
  size_t Count(std::string_view name) const;
};

// The header fields that exim adds to every message on its way to the mailbox.
extern const std::vector<std::string> kEximAddedHeaders;

// One message: an optional mbox "From " line, the headers, an empty line and
// the body.
MailMessage ParseMessage(std::string_view text);

// The messages of an mbox file as exim writes it: each opens with a "From "
// line and ends with an empty line. Body lines that began "From " are left as
// exim escaped them (">From ").
std::vector<MailMessage> ParseMbox(std::string_view mbox);

// Strict decoders, nullopt on anything malformed.
std::optional<std::string> DecodeQuotedPrintable(std::string_view encoded);
std::optional<std::string> DecodeBase64(std::string_view encoded);
// A header value with its RFC 2047 encoded-words (UTF-8 or US-ASCII, B or Q)
// decoded, and the blanks between adjacent encoded-words dropped; nullopt
// when an encoded-word is malformed or longer than 75 characters.
std::optional<std::string> DecodeEncodedWords(std::string_view value);

// The installed exim binary, or "" when there is none.
std::string FindExim();

class EximMailbox {
 public:
  // Who will run the sendmail command: a process with the test's own
  // credentials, or one that already runs as uid 65534 (as a test that drops
  // a program to nobody starts it). The same unless the tests run as root.
  enum class Caller { kThisProcess, kNobody };

  // Writes the configuration into a new directory of its own and checks that
  // exim accepts it; null, with *why, when exim is missing or refuses.
  static std::unique_ptr<EximMailbox> Start(std::string *why,
                                            Caller caller = Caller::kThisProcess);
  ~EximMailbox();  // removes the directory, mailbox and all
  EximMailbox(const EximMailbox &) = delete;
  EximMailbox &operator=(const EximMailbox &) = delete;

  // The sendmail command to configure: [setpriv ...] exim -C FILE -odi. Each
  // run delivers before it exits, so a message is in the mailbox once the
  // command has exited 0. Every address goes to the one mailbox.
  const std::vector<std::string> &sendmail() const { return sendmail_; }
  const std::string &mailbox() const { return mailbox_; }
  const std::string &dir() const { return dir_; }

  // The mailbox's bytes ("" before the first delivery), and its messages.
  std::string ReadMailbox() const;
  std::vector<MailMessage> Messages() const;

 private:
  EximMailbox() = default;
  std::string dir_;
  std::string mailbox_;
  std::vector<std::string> sendmail_;
};

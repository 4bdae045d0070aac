// The mail notifier: one message per submission, handed to the local mail
// system through the sendmail(8) interface.
//
// Nothing the visitor sent reaches a header or the command line. The headers
// come from the configuration alone, with one exception: Reply-To, taken from
// the first value of the configured field only when that value (blanks at its
// ends aside) is exactly one plain address.
// Every field name and value goes into the body, quoted-printable encoded,
// with control bytes shown as visible escapes, so none can start a header or
// a line of its own.
//
// The configuration is held to the same rule, because a CR or LF in it would
// be a header of its own too:
//   - `from` and each `to` must be plain addresses (IsPlainAddress):
//     CheckMailSettings rejects anything else, Notify then refuses to run
//     sendmail, and ComposeMessage leaves such an address out;
//   - `subject` is sanitised: control bytes (CR and LF among them) become
//     spaces, invalid UTF-8 becomes U+FFFD, and a subject left empty is the
//     default one; it is then encoded and folded as a header must be;
//   - `host` keeps only letters, digits, '.' and '-' ("localhost" when that
//     leaves nothing);
//   - `sendmail` is an argv, run without a shell: its words are never split
//     or interpreted; a first word without '/' is looked up in PATH's
//     directories only, never in the working directory.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "deliver/notifier.h"
#include "deliver/submission.h"

inline constexpr const char *kDefaultSendmail = "/usr/sbin/sendmail";
inline constexpr const char *kDefaultSubject = "Form submission";
inline constexpr int kDefaultMailTimeoutSeconds = 60;

struct MailSettings {
  std::vector<std::string> to;                            // plain addresses, at least one
  std::string from;                                       // a plain address: From and -f
  std::vector<std::string> sendmail{kDefaultSendmail};    // argv, program first
  std::string subject = kDefaultSubject;
  std::string reply_to_field;                             // a field name, or "" for none
  int timeout_seconds = kDefaultMailTimeoutSeconds;       // then the attempt is killed
  std::string host;                                       // right side of Message-ID
};

// Empty when the settings can send mail; otherwise one line saying what is
// wrong with them (for the log, `check` and the configuration's reader).
std::string CheckMailSettings(const MailSettings &settings);

// Runs `sendmail... -i -f FROM -- TO...` for each submission, without a shell,
// in a process group of its own, with the message on its standard input and
// no other descriptor of ours; its output is kept for the error line. Handed
// over only when the program read the whole message and exited 0; a missing
// program, another exit status, a signal or running past the timeout (the
// group is then killed) is an attempt that failed, with one line saying why.
class MailNotifier : public Notifier {
 public:
  explicit MailNotifier(MailSettings settings);
  NotifyResult Notify(const Submission &submission) override;

 private:
  MailSettings settings_;
};

// The whole message, LF line ends (as sendmail -i takes it): the headers from
// the settings, a Date for `now`, a Message-ID that is the same for every
// attempt on one submission, and a quoted-printable UTF-8 body: a warning
// first when the submission was cut short, then its number, when and from
// where it came and its status, then one "name: value" line per field in
// record order, or the raw input when there are no fields.
std::string ComposeMessage(const MailSettings &settings, const Submission &submission,
                           time_t now);

// True when `text` is one bare address: printable ASCII without spaces,
// exactly one '@' between a dot-atom local part and a domain of letters,
// digits, '-' and '.', none of the specials (<>,;:"()[]\) and no leading '-'
// (so it cannot pass for an option either).
bool IsPlainAddress(std::string_view text);

// The header value for `text` (valid UTF-8 without control bytes, as the
// sanitising gives it) after a field name taking `prefix` columns ("Subject: "
// is 9): printable ASCII as it stands, folded at spaces; anything else as
// RFC 2047 UTF-8 "B" encoded-words of whole characters, each line at most 76
// columns. Folds are LF followed by a space.
std::string EncodeHeaderText(std::string_view text, size_t prefix);

// Quoted-printable (RFC 2045) for arbitrary bytes: each LF is a line break,
// every other byte outside printable ASCII is =XX, as are '=', a space or tab
// that ends a line and the 'F' of a line starting "From " (which mbox files
// would alter); lines are softly broken to at most 76 columns.
std::string QuotedPrintable(std::string_view bytes);

// The bytes as text that a mail body or a terminal shows safely and on one
// line: valid UTF-8 as it stands, each invalid byte as U+FFFD, CR, LF and TAB
// as \r, \n and \t, other control bytes and DEL as \xNN, and the characters
// that break or reorder lines (C1 controls, U+2028, U+2029, bidirectional
// controls, U+FEFF) as \uNNNN. For reading, not for decoding back: the store
// keeps the exact bytes.
std::string ShowSafely(std::string_view bytes);

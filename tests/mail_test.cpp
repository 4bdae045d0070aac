// The mail notifier: its encoders, the message it composes, what each outcome
// of the sendmail command makes of an attempt, and delivery through a real
// exim into a mailbox that the tests read back.
#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "deliver/mail.h"
#include "exim.h"
#include "records/form_decode.h"
#include "support.h"

namespace {

using namespace std::string_literals;

constexpr time_t kReceived = 1315069530;  // 2011-09-03 17:05:30 UTC
// Seventy seconds after kReceived, so the Date header (17:06:40) can't be mistaken for the
// Received line in the body (17:05:30).
constexpr time_t kNow = 1315069600;
// Columns without the line end: the length checks measure from the start of a line up to its
// newline.
constexpr size_t kMaxHeaderLine = 78;
// U+FFFD in UTF-8. ShowSafely puts one in for each byte it rejects, so a bad three-byte sequence
// shows as three of them.
const std::string kReplacement = "\xEF\xBF\xBD";

// The headers a message may have: the notifier's own, and what exim adds.
const std::set<std::string> kOurHeaders = {
    "From", "To", "Subject", "Date", "Message-ID", "MIME-Version", "Content-Type",
    "Content-Transfer-Encoding", "Auto-Submitted", "Reply-To"};

// A minimal setup that passes CheckMailSettings. The sendmail command, timeout and subject keep
// their defaults, and tests rely on that: the whole-message test expects the default subject "Form
// submission".
MailSettings Settings() {
  MailSettings settings;
  settings.to = {"owner@example.org"};
  settings.from = "forms@example.org";
  settings.host = "mail.example.org";
  return settings;
}

// The expected texts below are written out from these values. The 16 hex digits in the expected
// Message-IDs change with `key` but not with `id`, fields, raw input or status, so a new key here
// means new digits in three tests. `status` and `raw` stay at their defaults, which the body shows
// as "Status: ok" and no raw input.
Submission Sample() {
  Submission submission;
  submission.id = 42;
  submission.key = "web1/CGI5.HFO/20110903T170530Z-1234-1/0";
  submission.host = "web1";
  submission.received = kReceived;
  submission.local_date = "09/03/11";
  submission.local_time = "17:05:30";
  submission.remote_addr = "192.0.2.7";
  submission.content_type = "application/x-www-form-urlencoded";
  submission.fields = {{"name", "Ann Lee"}, {"msg", "Grüße = hi"}};
  return submission;
}

// The lines of the body that come before the fields, for Sample().
std::string SampleHead(const std::string &status = "ok") {
  // Except for the status, this repeats Sample()'s values as literals, so the two must change
  // together. It is the body after decoding: the long Received line stands here in one piece,
  // though it travels with a soft break.
  return "Submission: 42\n"
         "Received: 2011-09-03 17:05:30 UTC (recorded as 09/03/11 17:05:30, the server's "
         "local time)\n"
         "Address: 192.0.2.7\n"
         "Content type: application/x-www-form-urlencoded\n"
         "Status: " + status + "\n"
         "\n";
}

// A form value as the capture program records it: decoded by its own decoder.
std::string Decoded(const std::string &item) {
  std::vector<char> buffer(item.begin(), item.end());
  buffer.push_back('\0');
  return DecodeField(buffer.data());
}

// Keeps message order and repeats, so comparing the result with a list checks the order of the
// headers as well as their presence.
std::vector<std::string> Names(const MailMessage &message) {
  std::vector<std::string> names;
  for (const auto &header : message.headers) {
    names.push_back(header.name);
  }
  return names;
}

// Every header is one of `allowed` and appears once; no line is longer than
// mail allows or holds a CR.
void ExpectHeadersWithin(const MailMessage &message, const std::set<std::string> &allowed) {
  for (const auto &header : message.headers) {
    // The match is exact, including case. This bounds what may be there but doesn't notice a
    // header that is missing, so callers check presence themselves.
    EXPECT_EQ(allowed.count(header.name), 1u) << "unexpected header: " << header.raw;
    EXPECT_EQ(message.Count(header.name), 1u) << header.name;
    EXPECT_EQ(header.raw.find('\r'), std::string::npos) << header.raw;
    size_t start = 0;
    // `raw` holds the header with its folds, and its last line ends in a newline too, so stopping
    // when no further newline is found still measures the last line.
    for (size_t end; (end = header.raw.find('\n', start)) != std::string::npos; start = end + 1) {
      EXPECT_LE(end - start, kMaxHeaderLine) << header.raw;
    }
  }
}

// --- helpers -----------------------------------------------------------------

TEST(MailHelpers, PlainAddresses) {
  struct Case {
    std::string text;
    bool plain;
  };
  // The accepted form is narrow: one @, a non-empty part on either side, no empty piece between
  // dots, no quotes, comments, address literals, spaces or non-ASCII. An underscore passes before
  // the @ but not after it. The row starting with -oQ would look like an option on a command line.
  // The last row needs the `s` suffix: without it the string would end at the NUL and be a plain
  // address.
  const Case cases[] = {
      {"ann@example.org", true},
      {"a.b+tag@sub.example.co", true},
      {"o'neil@example.ie", true},
      {"root@localhost", true},
      {"x_y-z@a-b.example", true},
      {"", false},
      {"ann", false},
      {"ann@", false},
      {"@example.org", false},
      {"a@b@example.org", false},
      {"ann @example.org", false},
      {"ann@example.org ", false},
      {"<ann@example.org>", false},
      {"Ann <ann@example.org>", false},
      {"ann@example.org, eve@example.net", false},
      {"ann@example.org\r\nBcc: eve@example.net", false},
      {"ann@example.org\n", false},
      {"ann@example.org\r", false},
      {"ann@example.org\tx", false},
      {"-oQ/tmp@example.org", false},
      {"a..b@example.org", false},
      {".ann@example.org", false},
      {"ann.@example.org", false},
      {"ann@example..org", false},
      {"ann@.example.org", false},
      {"ann@example.org.", false},
      {"\"ann\"@example.org", false},
      {"ann@[192.0.2.7]", false},
      {"ann(x)@example.org", false},
      {"a;b@example.org", false},
      {"a:b@example.org", false},
      {"a\\b@example.org", false},
      {"ann@exa_mple.org", false},
      {"änn@example.org", false},
      {"ann@exämple.org", false},
      {"ann\x01@example.org", false},
      {"ann\x7f@example.org", false},
      {"ann@example.org\0x"s, false},
  };
  for (const auto &c : cases) {
    // Shown through ShowSafely so that a failing row with control bytes stays readable in the test
    // log.
    EXPECT_EQ(IsPlainAddress(c.text), c.plain) << ShowSafely(c.text);
  }
}

TEST(MailHelpers, QuotedPrintable) {
  struct Case {
    std::string bytes;
    std::string encoded;
  };
  const std::string a75(75, 'a');
  const std::string a76(76, 'a');
  // A line may have 76 columns, including the = of a soft break. After 74 letters an escape would
  // end at column 77, so it moves whole to the next line. Spaces and tabs are escaped just at a
  // line's end, and LF stays a line break while CR becomes =0D. "From " at the start of an output
  // line gets its F escaped, since mbox files use it to separate messages. "\x9F" and "e" are
  // separate literals because a hex escape would swallow the e.
  const Case cases[] = {
      {"", ""},
      {"plain text\n", "plain text\n"},
      {"a=b\n", "a=3Db\n"},
      {"trailing \n", "trailing=20\n"},
      {"tab\t", "tab=09"},
      {"inner space and\ttab\n", "inner space and\ttab\n"},
      {"Gr\xC3\xBC\xC3\x9F" "e\n", "Gr=C3=BC=C3=9Fe\n"},
      {"cr\r\n", "cr=0D\n"},
      {"\x00\x1b\x7f\xff"s, "=00=1B=7F=FF"},
      {"From here\n", "=46rom here\n"},
      {"x\nFrom y", "x\n=46rom y"},
      {"Fromage\n", "Fromage\n"},
      {" From x\n", " From x\n"},
      {"\n\n", "\n\n"},
      {a76 + "\n", a76 + "\n"},                         // fits exactly
      {a76 + "a\n", a75 + "=\naa\n"},                    // one over: a soft break
      {std::string(74, 'a') + "=", std::string(74, 'a') + "=\n=3D"},  // =XX is not split
      {a75 + "From x", a75 + "=\n=46rom x"},            // after a soft break too
      {std::string(74, 'a') + " \n", std::string(74, 'a') + "=\n=20\n"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(QuotedPrintable(c.bytes), c.encoded) << ShowSafely(c.bytes);
    // The reverse direction shows that the encoding loses nothing, so the expected text can't
    // merely be a plausible one.
    EXPECT_EQ(DecodeQuotedPrintable(c.encoded), c.bytes) << ShowSafely(c.bytes);
  }
}

TEST(MailHelpers, QuotedPrintableRoundTripsEveryByte) {
  // All 256 byte values three times over, 768 bytes, so the encoder also meets the step from 0xFF
  // back to NUL.
  std::string every;
  for (int repeat = 0; repeat < 3; ++repeat) {
    for (int byte = 0; byte < 256; ++byte) {
      every.push_back(static_cast<char>(byte));
    }
  }
  // Each input strains one rule over many lines. In the run of = signs, 25 escapes take 75 columns
  // and the soft break's own = fills the 76th. The last input has "From " at the very start, after
  // a newline and at the very end.
  const std::string inputs[] = {every, std::string(1000, ' '), std::string(500, '='),
                                std::string(300, '\n'), "From \nFrom \n" + every + "From "};
  for (const auto &input : inputs) {
    std::string encoded = QuotedPrintable(input);
    // The strict decoder refuses lines over 76 columns and stray bytes.
    EXPECT_EQ(DecodeQuotedPrintable(encoded), input);
    // The search needs a newline in front, so it covers output lines after the first. The table in
    // the test above covers "From " at the very start.
    EXPECT_EQ(encoded.find("\nFrom "), std::string::npos);
  }
}

TEST(MailHelpers, HeaderText) {
  struct Case {
    std::string text;
    // Columns already taken on the first line by the header's name, colon and space: 9 for
    // "Subject: ".
    size_t prefix;
    std::string value;
  };
  std::string words;
  std::string folded_first;
  std::string folded_rest;
  // Fourteen words take 14 * 4 + 13 = 69 columns, which with the prefix of 9 makes exactly 78. The
  // fifteenth starts the second line and brings its own leading space, so the fold goes before an
  // existing space and adds none.
  for (int i = 0; i < 20; ++i) {
    words += (i ? " " : "") + "abcd"s;
    (i < 14 ? folded_first : folded_rest) += (i ? " " : "") + "abcd"s;
  }
  // Thirty two-byte characters, 60 bytes. The first line has room for 39 bytes, an odd number, so
  // it has to stop at 38 to keep a character whole.
  std::string e_acute;
  for (int i = 0; i < 30; ++i) {
    e_acute += "\xC3\xA9";
  }
  // The byte limits follow from 76 columns. The encoded-word's frame takes 12, and base64 turns 3
  // bytes into 4 columns: 9 + 12 + 52 = 73 for 39 bytes, where 42 bytes would need 77. A
  // continuation line has one space in place of the prefix: 1 + 12 + 60 = 73 for 45 bytes.
  const Case cases[] = {
      {"Form submission", 9, "Form submission"},
      {"", 9, ""},
      {words, 9, folded_first + "\n" + folded_rest},  // 78 columns, then a fold
      {"Anfrage \xC3\xBC" "ber das Formular", 9, "=?UTF-8?B?QW5mcmFnZSDDvGJlciBkYXMgRm9ybXVsYXI=?="},
      // Text that would read as an encoded-word is encoded itself.
      {"a =?x?=", 9, "=?UTF-8?B?YSA9P3g/PQ==?="},
      // 39 bytes fit the first line after "Subject: ", 45 each further one.
      {"Nachricht \xC3\xBC" "ber das Kontaktformular \xE2\x80\x93 bitte bald beantworten, danke "
       "sch\xC3\xB6n!",
       9,
       "=?UTF-8?B?TmFjaHJpY2h0IMO8YmVyIGRhcyBLb250YWt0Zm9ybXVsYXIg4oCT?=\n"
       " =?UTF-8?B?IGJpdHRlIGJhbGQgYmVhbnR3b3J0ZW4sIGRhbmtlIHNjaMO2biE=?="},
      // A character is never split between two words: 19 (38 bytes), then 11.
      {e_acute, 9,
       "=?UTF-8?B?w6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6k=?=\n"
       " =?UTF-8?B?w6nDqcOpw6nDqcOpw6nDqcOpw6nDqQ==?="},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(EncodeHeaderText(c.text, c.prefix), c.value) << c.text;
  }
}

TEST(MailHelpers, HeaderTextDecodesBackWithinLineLimits) {
  // The third text is plain ASCII that just fits: "Subject: " (9), "Kontakt: " (9) and 60 dashes
  // come to 78 columns, so only " end" has to move to the next line.
  const std::string texts[] = {
      std::string(100, 'x'),  // a word too long to fold is encoded instead
      "\xE2\x9C\x93 \xF0\x9F\x98\x80 " + std::string(200, 'y') + " \xE4\xB8\xAD\xE6\x96\x87",
      "Kontakt: " + std::string(60, '-') + " end",
  };
  for (const auto &text : texts) {
    std::string value = EncodeHeaderText(text, 9);
    std::string header = "Subject: " + value;
    size_t start = 0;
    // The value doesn't end in a newline, so the last line is measured up to the end of the
    // string. `start` then becomes size() + 1, which ends the loop.
    for (size_t end; start <= header.size(); start = end + 1) {
      end = header.find('\n', start);
      end = end == std::string::npos ? header.size() : end;
      // Lines with encoded-words have 76 columns, others the usual 78.
      bool encoded = header.substr(start, end - start).find("=?") != std::string::npos;
      EXPECT_LE(end - start, encoded ? 76u : kMaxHeaderLine) << header;
    }
    // Unfolding takes out the newlines and leaves the spaces after them. In plain text that space
    // belongs to the content; between two encoded-words the decoder has to drop it, or the text
    // would gain a space at each fold.
    std::string unfolded = value;
    unfolded.erase(std::remove(unfolded.begin(), unfolded.end(), '\n'), unfolded.end());
    EXPECT_EQ(DecodeEncodedWords(unfolded), text);
  }
}

TEST(MailHelpers, ShowSafely) {
  struct Case {
    std::string bytes;
    std::string shown;
  };
  // Control characters and invisible or direction-changing code points become visible escapes,
  // while valid UTF-8 passes as it is. For a terminal sequence it is enough to escape the ESC
  // byte: "[31m" remains as harmless text. A backslash isn't doubled, so the output can't be
  // turned back into the original bytes; it is for people to read.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\rb", "a\\rb"},
      {"a\nBcc: x@y", "a\\nBcc: x@y"},
      {"a\r\nb", "a\\r\\nb"},
      {"\t", "\\t"},
      {"\x01\x1b[31m\x7f", "\\x01\\x1b[31m\\x7f"},
      {"back\\slash", "back\\slash"},
      {"\xFF", kReplacement},
      {"\xC3", kReplacement},                              // cut short
      {"\xC3x", kReplacement + "x"},
      {"\xC0\xAF", kReplacement + kReplacement},           // overlong
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},  // a surrogate
      {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
      {"\xC2\x85", "\\u0085"},                             // NEL
      {"a\xE2\x80\xA8" "b", "a\\u2028b"},
      {"\xE2\x80\xAE" "evil", "\\u202eevil"},
      {"\xE2\x81\xA6", "\\u2066"},
      {"\xEF\xBB\xBF", "\\ufeff"},
      {"\xEF\xBF\xBD", kReplacement},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ShowSafely(c.bytes), c.shown) << c.shown;
  }
}

TEST(MailHelpers, SettingsAreCheckedBeforeUse) {
  struct Case {
    // Applied to a fresh copy of Settings(), so a row holds one deviation and its error can't come
    // from another row.
    std::function<void(MailSettings &)> change;
    std::string error;
  };
  // An empty error means the settings are usable, so the first row also shows that the defaults
  // Settings() leaves alone pass. Addresses are quoted in escaped form, which keeps an error on
  // one line even when the address holds CR LF.
  const Case cases[] = {
      {[](MailSettings &) {}, ""},
      {[](MailSettings &s) { s.to.push_back("second@example.org"); }, ""},
      {[](MailSettings &s) { s.to.clear(); }, "no recipient (to) is configured for mail"},
      {[](MailSettings &s) { s.to.push_back("x@example.org\r\nBcc: eve@example.net"); },
       "the mail recipient \"x@example.org\\r\\nBcc: eve@example.net\" is not a plain address"},
      {[](MailSettings &s) { s.from = ""; }, "no sender (from) is configured for mail"},
      {[](MailSettings &s) { s.from = "Forms <forms@example.org>"; },
       "the mail sender \"Forms <forms@example.org>\" is not a plain address"},
      {[](MailSettings &s) { s.sendmail.clear(); }, "no sendmail command is configured"},
      {[](MailSettings &s) { s.timeout_seconds = 0; },
       "the mail timeout must be a positive number of seconds"},
      // Sanitised, not refused: it is only shown.
      {[](MailSettings &s) { s.subject = "Hi\r\nBcc: eve@example.net"; }, ""},
  };
  for (const auto &c : cases) {
    MailSettings settings = Settings();
    c.change(settings);
    EXPECT_EQ(CheckMailSettings(settings), c.error);
  }
}

// --- the message ---------------------------------------------------------------

TEST(ComposeMessage, WholeMessage) {
  // Compared byte for byte, so this pins header order, plain LF line ends and the encoding. The
  // Received line breaks after "serve" because that is column 75 and the = takes the 76th. Date
  // comes from the time passed in, Received from the submission. There is no Reply-To because no
  // reply field is configured.
  EXPECT_EQ(ComposeMessage(Settings(), Sample(), kNow),
            "From: forms@example.org\n"
            "To: owner@example.org\n"
            "Subject: Form submission\n"
            "Date: Sat, 03 Sep 2011 17:06:40 +0000\n"
            "Message-ID: <42.7e63fd1723a406d5.formspool@mail.example.org>\n"
            "MIME-Version: 1.0\n"
            "Content-Type: text/plain; charset=UTF-8\n"
            "Content-Transfer-Encoding: quoted-printable\n"
            "Auto-Submitted: auto-generated\n"
            "\n"
            "Submission: 42\n"
            "Received: 2011-09-03 17:05:30 UTC (recorded as 09/03/11 17:05:30, the serve=\n"
            "r's local time)\n"
            "Address: 192.0.2.7\n"
            "Content type: application/x-www-form-urlencoded\n"
            "Status: ok\n"
            "\n"
            "name: Ann Lee\n"
            "msg: Gr=C3=BC=C3=9Fe =3D hi\n");
}

TEST(ComposeMessage, MessageIdIsTheSameForEveryAttempt) {
  // `now` stands for the time of an attempt: it moves the Date header but must leave the ID alone.
  const auto message_id = [](const Submission &submission, time_t now) {
    MailMessage message = ParseMessage(ComposeMessage(Settings(), submission, now));
    return message.Find("Message-ID")->value;
  };
  Submission other = Sample();
  // The id stays 42, so the comparison below shows that the key counts as well: two submissions
  // with the same number but different keys get different IDs.
  other.key += "x";
  // An hour between attempts must not matter, so that a message sent twice can be recognised as
  // one.
  EXPECT_EQ(message_id(Sample(), kNow), message_id(Sample(), kNow + 3600));
  EXPECT_NE(message_id(Sample(), kNow), message_id(other, kNow));
}

TEST(ComposeMessage, Bodies) {
  struct Case {
    const char *what;
    // Gets the settings too, because a Reply-To depends on both the configured field name and the
    // submitted value.
    std::function<void(Submission &, MailSettings &)> change;
    std::string body;
    std::string reply_to;  // "" for none
  };
  const std::string fields = "name: Ann Lee\nmsg: Grüße = hi\n";
  // The bodies here are decoded text, as ParseMessage returns it, so no row shows quoted-printable
  // escapes or soft breaks.
  const Case cases[] = {
      {"as recorded", [](Submission &, MailSettings &) {}, SampleHead() + fields, ""},
      {"cut short",
       [](Submission &s, MailSettings &) { s.status = Status::kTruncated; },
       "Warning: this submission was cut short: the form sent more than was recorded.\n" +
           SampleHead("truncated") + fields,
       ""},
      {"values that try to be lines or headers",
       [](Submission &s, MailSettings &) {
         // Field names come from the form just like values, so a newline in a name has to be
         // escaped as well. The result is one body line per field, whatever its name or value
         // holds.
         s.fields = {{"Bcc: eve@example.net", "x"},
                     {"name\nBcc", "Ann\r\nBcc: eve@example.net"},
                     {"msg", "\x1b[2J\xFF\xE2\x80\xA8" "end"}};
       },
       SampleHead() +
           "Bcc: eve@example.net: x\n"
           "name\\nBcc: Ann\\r\\nBcc: eve@example.net\n"
           "msg: \\x1b[2J" + kReplacement + "\\u2028end\n",
       ""},
      {"repeated names in record order",
       [](Submission &s, MailSettings &) {
         // Repeated names are neither merged nor sorted. An empty value still gets its line, whose
         // trailing space survives the trip because it is sent encoded.
         s.fields = {{"topping", "ham"}, {"size", "L"}, {"topping", "egg"}, {"empty", ""}};
       },
       SampleHead() + "topping: ham\nsize: L\ntopping: egg\nempty: \n", ""},
      {"raw input, its lines kept and indented",
       [](Submission &s, MailSettings &) {
         s.fields.clear();
         s.content_type = "text/plain";
         // CR LF and a bare LF both end a line, while a CR inside a line is shown as \r. The last
         // line gets a newline although the input has none.
         s.raw = "first line\r\nURL=198.51.100.1\n\x1b[31mred\rx";
       },
       "Submission: 42\n"
       "Received: 2011-09-03 17:05:30 UTC (recorded as 09/03/11 17:05:30, the server's "
       "local time)\n"
       "Address: 192.0.2.7\n"
       "Content type: text/plain\n"
       "Status: ok\n"
       "\n"
       "Input, as it came:\n"
       "  first line\n"
       "  URL=198.51.100.1\n"
       "  \\x1b[31mred\\rx\n",
       ""},
      {"nothing at all, from no address",
       [](Submission &s, MailSettings &) {
         // With neither fields nor raw input the body says so. The two missing details differ: an
         // empty address prints "(none)", while an unset content type drops its line.
         s.fields.clear();
         s.remote_addr.clear();
         s.content_type.reset();
       },
       "Submission: 42\n"
       "Received: 2011-09-03 17:05:30 UTC (recorded as 09/03/11 17:05:30, the server's "
       "local time)\n"
       "Address: (none)\n"
       "Status: ok\n"
       "\n"
       "(no fields)\n",
       ""},
      {"a plain address in the reply field",
       [](Submission &s, MailSettings &m) {
         m.reply_to_field = "email";
         // Spaces around the address are trimmed for the Reply-To header alone. The body keeps the
         // value as sent, hence two spaces after "email:", one of them from the value.
         s.fields = {{"email", " ann@example.org "}};
       },
       SampleHead() + "email:  ann@example.org \n", "ann@example.org"},
      {"the reply field's first value counts",
       [](Submission &s, MailSettings &m) {
         m.reply_to_field = "email";
         // The second value would be acceptable, but there is no falling back to it: the first
         // isn't a plain address, so the message has no Reply-To.
         s.fields = {{"email", "Ann <ann@example.org>"}, {"email", "ann@example.org"}};
       },
       SampleHead() + "email: Ann <ann@example.org>\nemail: ann@example.org\n", ""},
      {"a decoded CR LF in the reply field",
       [](Submission &s, MailSettings &m) {
         m.reply_to_field = "email";
         // The decoder leaves a CR and a space where CR LF was. That isn't a plain address, so no
         // header is made from it, not even from the part before the CR.
         s.fields = {{"email", Decoded("email=ann%40example.org%0D%0ABcc%3A+eve%40example.net")}};
       },
       SampleHead() + "email: ann@example.org\\r Bcc: eve@example.net\n", ""},
      {"two addresses in the reply field",
       [](Submission &s, MailSettings &m) {
         m.reply_to_field = "email";
         // A list is refused whole, not cut down to its first address.
         s.fields = {{"email", "ann@example.org,eve@example.net"}};
       },
       SampleHead() + "email: ann@example.org,eve@example.net\n", ""},
      {"no reply field configured",
       [](Submission &s, MailSettings &) { s.fields = {{"email", "ann@example.org"}}; },
       SampleHead() + "email: ann@example.org\n", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Submission submission = Sample();
    MailSettings settings = Settings();
    c.change(submission, settings);
    MailMessage message = ParseMessage(ComposeMessage(settings, submission, kNow));
    ExpectHeadersWithin(message, kOurHeaders);
    EXPECT_EQ(message.text, c.body);
    const MailHeader *reply_to = message.Find("Reply-To");
    // Find returns null when there is no such header; that is turned into "" to match the table.
    EXPECT_EQ(reply_to ? reply_to->value : "", c.reply_to);
    // ExpectHeadersWithin has shown that a header which is there appears once, so a sum of 3 means
    // that From, To and Subject are all present.
    EXPECT_EQ(message.Count("From") + message.Count("To") + message.Count("Subject"), 3u);
  }
}

TEST(ComposeMessage, ConfigurationCannotAddHeaders) {
  // ComposeMessage is called directly here, without the settings check that Notify makes first, so
  // it has to hold up against bad settings on its own.
  MailSettings settings = Settings();
  settings.from = "forms@example.org\r\nBcc: eve@example.net";
  settings.to = {"owner@example.org", "x@example.org\nBcc: eve@example.net", "b@example.org"};
  // CR and LF each turn into a space, which gives the two spaces expected after "Hi".
  settings.subject = "Hi\r\nBcc: eve@example.net\x01";
  // This ends up inside the angle brackets of the Message-ID, so the characters that could close
  // them or start a new line are dropped: >, CR, LF, colon, space and @ are gone from the expected
  // value.
  settings.host = "example.org>\r\nBcc: eve@example.net";
  MailMessage message = ParseMessage(ComposeMessage(settings, Sample(), kNow));
  ExpectHeadersWithin(message, kOurHeaders);
  // From is absent because its address is refused outright instead of being repaired. A bad
  // recipient likewise drops out while its neighbours stay.
  EXPECT_EQ(Names(message),
            (std::vector<std::string>{"To", "Subject", "Date", "Message-ID", "MIME-Version",
                                      "Content-Type", "Content-Transfer-Encoding",
                                      "Auto-Submitted"}));
  EXPECT_EQ(message.Find("To")->value, "owner@example.org, b@example.org");
  EXPECT_EQ(message.Find("Subject")->value, "Hi  Bcc: eve@example.net");
  EXPECT_EQ(message.Find("Message-ID")->value,
            "<42.7e63fd1723a406d5.formspool@example.orgBcceveexample.net>");
}

TEST(ComposeMessage, ManyRecipientsFold) {
  MailSettings settings = Settings();
  settings.to.clear();
  for (int i = 0; i < 8; ++i) {
    settings.to.push_back("recipient" + std::to_string(i) + "@example.org");
  }
  MailMessage message = ParseMessage(ComposeMessage(settings, Sample(), kNow));
  ExpectHeadersWithin(message, kOurHeaders);
  // Folds come after a comma, between addresses. At 22 columns an address, "To: " and three of
  // them with separators take 75, and a fourth would pass 78. Later lines start with one space and
  // take 72. `raw` is compared because it keeps the folds.
  EXPECT_EQ(message.Find("To")->raw,
            "To: recipient0@example.org, recipient1@example.org, recipient2@example.org,\n"
            " recipient3@example.org, recipient4@example.org, recipient5@example.org,\n"
            " recipient6@example.org, recipient7@example.org\n");
}

// --- running sendmail ----------------------------------------------------------

// A sendmail stand-in: a shell script that notes its arguments and input in
// its own directory, then does what the case asks.
struct Stub {
  explicit Stub(const ScratchDir &dir, const std::string &script) : path(dir / "sendmail") {
    // The script finds its directory through $0, so nothing has to be passed in and a case's own
    // commands can use $dir. The args file is written on each run before those commands, so its
    // absence proves that the stub never ran.
    WriteFile(path, "#!/bin/sh\n"
                    "dir=$(dirname \"$0\")\n"
                    "printf '%s\\n' \"$@\" > \"$dir/args\"\n" +
                        script);
    // A new file lacks the execute bit, without which the script can't be started as a program.
    chmod(path.c_str(), 0755);
  }
  std::string path;
};

bool Gone(pid_t pid) {
  // A process that is gone, or a zombie that nobody here will reap.
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may itself hold spaces or parentheses, so the search is for
  // the last one; the state letter stands two characters on. In "123 (sleep) Z 1" the parenthesis
  // is at 10 and the Z at 12.
  size_t paren = stat.rfind(')');
  // An empty text means that /proc has no entry left for the process.
  return stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z");
}

TEST(MailNotifier, Outcomes) {
  struct Case {
    const char *what;
    std::string script;    // the stub's commands
    mode_t mode;           // of the stub; 0: no stub at all
    int timeout_seconds;
    bool handed_over;
    std::string error;     // PROGRAM stands for the command's first word
    // The default lets most rows leave this out.
    std::string program = "";  // that word, when not the stub's path
  };
  constexpr mode_t kRunnable = 0755;
  // Several scripts read all their input first, so the exit status alone decides the outcome. The
  // reason given is the last line of standard error that isn't blank: of "warning: first", the
  // relay complaint and an empty line, the second is reported. It is trimmed and escaped, and
  // without any such line the error ends after the status.
  const Case cases[] = {
      {"accepted", "cat > /dev/null\nexit 0\n", kRunnable, 60, true, ""},
      {"temporary failure",
       "cat > /dev/null\necho 'warning: first' >&2\necho 'sendmail: cannot reach the relay' >&2\n"
       "echo >&2\nexit 75\n",
       kRunnable, 60, false,
       "PROGRAM exited with status 75 (temporary failure): sendmail: cannot reach the relay"},
      {"unavailable", "cat > /dev/null\nexit 69\n", kRunnable, 60, false,
       "PROGRAM exited with status 69 (service unavailable)"},
      {"another status, its complaint made safe",
       "printf '  \\033[31mbad\\r\\n\\n' >&2\nexit 3\n", kRunnable, 60, false,
       "PROGRAM exited with status 3: \\x1b[31mbad"},
      {"killed", "kill -TERM $$\n", kRunnable, 60, false,
       "PROGRAM was killed by signal 15 (Terminated)"},
      {"missing", "", 0, 60, false, "cannot run PROGRAM: No such file or directory"},
      // A bare name is looked up on PATH, never in the working directory.
      {"a bare name in no directory of PATH", "", 0, 60, false,
       "cannot run PROGRAM: No such file or directory", "formspool-no-such-sendmail"},
      {"not executable", "exit 0\n", 0644, 60, false, "cannot run PROGRAM: Permission denied"},
      {"hangs past the timeout", "sleep 600\n", kRunnable, 1, false,
       "PROGRAM did not finish within 1 second and was killed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    // Must name the same file that Stub writes, since the chmod below and the expected error both
    // use it.
    std::string program = c.program.empty() ? dir / "sendmail" : c.program;
    if (c.mode != 0) {
      Stub stub(dir, c.script);
      // Stub has already set 0755, so the row's own mode has to come after it. With 0644 no
      // execute bit is left, and then even root can't run the file.
      chmod(program.c_str(), c.mode);
    }
    MailSettings settings = Settings();
    settings.sendmail = {program};
    settings.timeout_seconds = c.timeout_seconds;
    NotifyResult result = MailNotifier(settings).Notify(Sample());
    EXPECT_EQ(result.handed_over, c.handed_over);
    std::string error = c.error;
    // The path differs from run to run, so the table holds a placeholder that is filled in here.
    // An empty error has none and stays empty.
    if (size_t at = error.find("PROGRAM"); at != std::string::npos) {
      error.replace(at, std::strlen("PROGRAM"), program);
    }
    EXPECT_EQ(result.error, error);
  }
}

TEST(MailNotifier, RunsTheCommandWithTheMessageAndNothingElse) {
  ScratchDir dir;
  // A descriptor the stub must not see: open, and not close-on-exec.
  constexpr int kLeakCandidate = 123;
  int open_fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(open_fd, 0);
  // A descriptor made by dup2 isn't close-on-exec, even if its source was. The child would
  // therefore inherit it across exec unless the notifier closes it. The source descriptor is then
  // closed to leave just this one to look for.
  ASSERT_EQ(dup2(open_fd, kLeakCandidate), kLeakCandidate);
  close(open_fd);
  // $$ is the shell's own process, so the listing shows what the stub was given and not what ls
  // has open. The group file holds the process group, perhaps padded with spaces, then the process
  // id.
  Stub stub(dir,
            "cat > \"$dir/in\"\n"
            "ls /proc/$$/fd > \"$dir/fds\"\n"
            "echo \"$(ps -o pgid= -p $$) $$\" > \"$dir/group\"\n"
            "exit 0\n");
  MailSettings settings = Settings();
  settings.sendmail = {stub.path, "-oem"};
  settings.to = {"owner@example.org", "second@example.org"};
  // Notify stamps the message with its own clock. Noting the time before and after gives a range
  // of seconds, one of which must reproduce the input exactly.
  time_t before = time(nullptr);
  NotifyResult result = MailNotifier(settings).Notify(Sample());
  time_t after = time(nullptr);
  close(kLeakCandidate);
  EXPECT_TRUE(result.handed_over);
  EXPECT_EQ(result.error, "");
  // The configured words come first, then the notifier's own arguments: the sender after -f and,
  // after -- so that no address can be read as an option, one argument per recipient.
  EXPECT_EQ(ReadFile(dir / "args"),
            "-oem\n-i\n-f\nforms@example.org\n--\nowner@example.org\nsecond@example.org\n");
  std::string input = ReadFile(dir / "in");
  bool same = false;
  for (time_t now = before; now <= after; ++now) {
    same = same || input == ComposeMessage(settings, Sample(), now);
  }
  EXPECT_TRUE(same) << input;
  // With newlines on both sides the search matches a whole line, so 123 isn't found inside a
  // longer number; the one added in front covers the first line.
  std::string fds = "\n" + ReadFile(dir / "fds");
  EXPECT_EQ(fds.find("\n" + std::to_string(kLeakCandidate) + "\n"), std::string::npos) << fds;
  // Its own process group, led by itself.
  std::string group = ReadFile(dir / "group");
  // Skips the padding that ps puts before the number. With "4321 4321" and a newline, both
  // substrings come out as "4321"; the - 2 below leaves out the last space and the newline.
  std::string pgid = group.substr(group.find_first_not_of(' '));
  pgid = pgid.substr(0, pgid.find(' '));
  EXPECT_EQ(pgid, group.substr(group.rfind(' ') + 1, group.size() - group.rfind(' ') - 2));
}

TEST(MailNotifier, KillsTheWholeGroupOnTimeout) {
  ScratchDir dir;
  // The helper runs in the background but in the stub's process group, and `wait` keeps the stub
  // alive until the timeout. Killing the stub alone would leave the helper sleeping for ten
  // minutes.
  Stub stub(dir, "sleep 600 &\necho $! > \"$dir/helper\"\nwait\n");
  MailSettings settings = Settings();
  settings.sendmail = {stub.path};
  settings.timeout_seconds = 1;
  NotifyResult result = MailNotifier(settings).Notify(Sample());
  EXPECT_FALSE(result.handed_over);
  std::string helper = ReadFile(dir / "helper");
  // Stops here if the stub never got as far as writing the id, since std::stol throws on empty
  // text.
  ASSERT_FALSE(helper.empty());
  pid_t pid = static_cast<pid_t>(std::stol(helper));
  // Polls because the helper may take a moment to disappear after the signal, and may stay a
  // zombie if nobody reaps it.
  EXPECT_TRUE(WaitFor([&] { return Gone(pid); })) << "the helper outlived the timeout";
}

TEST(MailNotifier, DoesNotWaitForWhatOutlivesTheCommand) {
  // A background delivery that keeps the output pipe open: the exit counts.
  ScratchDir dir;
  // The sleeping helper inherits the stub's standard error, so a notifier that read until end of
  // file would be stuck for 600 seconds after the stub had exited with 0.
  Stub stub(dir, "cat > /dev/null\nsleep 600 &\necho $! > \"$dir/helper\"\nexit 0\n");
  MailSettings settings = Settings();
  settings.sendmail = {stub.path};
  NotifyResult result = MailNotifier(settings).Notify(Sample());
  EXPECT_TRUE(result.handed_over) << result.error;
  pid_t pid = static_cast<pid_t>(std::stol(ReadFile(dir / "helper")));
  // The notifier rightly left this process running, so the test has to end it.
  kill(pid, SIGKILL);
}

TEST(MailNotifier, AProgramThatStopsReadingHasNotTakenTheMessage) {
  ScratchDir dir;
  // Closes standard input unread, then reports success. The exit status of 0 must not be enough to
  // count the message as taken.
  Stub stub(dir, "exec 0<&-\nexit 0\n");
  MailSettings settings = Settings();
  settings.sendmail = {stub.path};
  Submission big = Sample();
  // One MiB. A short message could sit in the pipe's buffer, and its writer would not notice that
  // nobody read it; this one must still have bytes left to write when the reader goes away.
  big.fields = {{"msg", std::string(1 << 20, 'x')}};  // far more than a pipe holds
  NotifyResult result = MailNotifier(settings).Notify(big);
  EXPECT_FALSE(result.handed_over);
  EXPECT_EQ(result.error, stub.path + " exited before it read the whole message");
}

TEST(MailNotifier, RefusesBadSettingsWithoutRunningAnything) {
  ScratchDir dir;
  Stub stub(dir, "exit 0\n");
  MailSettings settings = Settings();
  settings.sendmail = {stub.path};
  settings.from = "forms@example.org\nBcc: eve@example.net";
  NotifyResult result = MailNotifier(settings).Notify(Sample());
  EXPECT_FALSE(result.handed_over);
  EXPECT_EQ(result.error,
            "the mail sender \"forms@example.org\\nBcc: eve@example.net\" is not a plain address");
  // The stub writes this file as soon as it starts, so the settings were refused before any
  // process ran.
  EXPECT_FALSE(Exists(dir / "args"));
}

// --- a real MTA ----------------------------------------------------------------

// Missing tools skip a test on a developer's machine and fail it in CI.
#define START_EXIM(exim)                                        \
  std::string exim_why;                                         \
  auto exim = EximMailbox::Start(&exim_why);                    \
  if (!exim) {                                                  \
    if (std::getenv("CI") != nullptr) FAIL() << exim_why;       \
    GTEST_SKIP() << exim_why;                                   \
  }

TEST(MailThroughExim, HostileSubmissionsArriveAsText) {
  // A macro, because FAIL and GTEST_SKIP return from the function they stand in, which has to be
  // the test itself. Past this line `exim` is not null.
  START_EXIM(exim);
  MailSettings settings = Settings();
  settings.to = {"owner@example.org", "second@example.org"};
  // Non-ASCII and too long for one line, so the Subject has to come through exim both encoded and
  // folded.
  settings.subject =
      "Nachricht \xC3\xBC" "ber das Kontaktformular \xE2\x80\x93 bitte bald beantworten";
  settings.reply_to_field = "email";
  settings.sendmail = exim->sendmail();

  struct Case {
    const char *what;
    Fields fields;
    std::optional<std::string> raw;
    Status status;
    std::string body;      // after the lines that Sample() makes
    std::string reply_to;  // "" for none
  };
  // Long enough to be sent over many soft-broken lines, yet it must come back as a single one.
  const std::string long_value(3000, 'x');
  // In the raw row, the two-space indent keeps "From me" from starting a line and the dot from
  // standing alone on one; these would otherwise matter to mbox files and to SMTP. Its final CR LF
  // ends the last line and adds no empty one.
  const Case cases[] = {
      {"names and values built to inject",
       {{"Bcc: eve@example.net", "x"},
        {"name", "Ann\r\nBcc: eve@example.net"},
        {"email", Decoded("email=ann%40example.org%0D%0ABcc%3A+eve%40example.net")},
        {"subject\nBcc", "From the start"},
        {"msg", "."}},
       std::nullopt, Status::kOk,
       "Bcc: eve@example.net: x\n"
       "name: Ann\\r\\nBcc: eve@example.net\n"
       "email: ann@example.org\\r Bcc: eve@example.net\n"
       "subject\\nBcc: From the start\n"
       "msg: .\n",
       ""},
      {"a plain reply address",
       {{"email", "ann@example.org"}, {"msg", "Gr\xC3\xBC\xC3\x9F" "e"}}, std::nullopt,
       Status::kOk, "email: ann@example.org\nmsg: Gr\xC3\xBC\xC3\x9F" "e\n", "ann@example.org"},
      {"a raw body with mbox and SMTP hazards",
       {}, "From me\n.\nBcc: eve@example.net\r\n", Status::kOk,
       "Input, as it came:\n  From me\n  .\n  Bcc: eve@example.net\n", ""},
      {"a long value, cut short",
       {{"msg", long_value}}, std::nullopt, Status::kTruncated, "msg: " + long_value + "\n",
       ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Submission submission = Sample();
    // Ids run from 1 in table order, which lets the checks below tie a delivered message to its
    // case through the Message-ID.
    submission.id = static_cast<int64_t>(i + 1);
    submission.fields = cases[i].fields;
    submission.raw = cases[i].raw;
    submission.status = cases[i].status;
    NotifyResult result = MailNotifier(settings).Notify(submission);
    // Stops at the first failure, because the later checks find a message's case by its position
    // in the mailbox.
    ASSERT_TRUE(result.handed_over) << cases[i].what << ": " << result.error;
  }

  std::vector<MailMessage> messages = exim->Messages();
  // Two recipients get a copy each, so the four cases make eight messages.
  ASSERT_EQ(messages.size(), 2 * std::size(cases)) << exim->ReadMailbox();
  std::set<std::string> allowed = kOurHeaders;
  allowed.insert(kEximAddedHeaders.begin(), kEximAddedHeaders.end());
  for (size_t m = 0; m < messages.size(); ++m) {
    // The copies of a case lie side by side in recipient order. Message 5, for instance, belongs
    // to case 2 (the raw body) with id 3, and is the copy for settings.to[1].
    const Case &c = cases[m / 2];
    const MailMessage &message = messages[m];
    SCOPED_TRACE(c.what);
    ExpectHeadersWithin(message, allowed);
    for (const auto &header : message.headers) {
      // The injected address may appear in the body but in no header, whatever that header is
      // called.
      EXPECT_EQ(header.raw.find("eve@"), std::string::npos) << header.raw;
    }
    // ExpectHeadersWithin doesn't notice a missing header. Asserting presence here also makes it
    // valid to dereference the results of Find below.
    for (const char *name : {"From", "To", "Subject", "Date", "Message-ID", "MIME-Version",
                             "Content-Type", "Content-Transfer-Encoding", "Auto-Submitted",
                             "Envelope-to"}) {
      ASSERT_NE(message.Find(name), nullptr) << name;
    }
    // The envelope sender comes from the -f argument, not from the From header, so it is checked
    // separately.
    EXPECT_EQ(message.envelope_from, "forms@example.org");
    EXPECT_EQ(message.Find("Envelope-to")->value, settings.to[m % 2]);
    EXPECT_EQ(message.Find("From")->value, "forms@example.org");
    EXPECT_EQ(message.Find("To")->value, "owner@example.org, second@example.org");
    EXPECT_EQ(DecodeEncodedWords(message.Find("Subject")->value), settings.subject);
    EXPECT_EQ(message.Find("Message-ID")->value,
              "<" + std::to_string(m / 2 + 1) + ".7e63fd1723a406d5.formspool@mail.example.org>");
    const MailHeader *reply_to = message.Find("Reply-To");
    EXPECT_EQ(reply_to ? reply_to->value : "", c.reply_to);
    std::string head = SampleHead(StatusName(c.status));
    // The first "42" in the head is the submission number on its first line; it gives way to the
    // id this case was sent with.
    head.replace(head.find("42"), 2, std::to_string(m / 2 + 1));
    if (c.status == Status::kTruncated) {
      head = "Warning: this submission was cut short: the form sent more than was "
             "recorded.\n" + head;
    }
    EXPECT_EQ(message.text, head + c.body);
  }
}

TEST(MailThroughExim, ACallerThatAlreadyRunsAsNobody) {
  // As the delivery stage runs when a test starts it as nobody.
  std::string why;
  // Written out instead of using START_EXIM, which starts exim without a choice of caller.
  auto exim = EximMailbox::Start(&why, EximMailbox::Caller::kNobody);
  if (!exim) {
    if (std::getenv("CI") != nullptr) FAIL() << why;
    GTEST_SKIP() << why;
  }
  MailSettings settings = Settings();
  settings.sendmail = exim->sendmail();
  EXPECT_EQ(settings.sendmail[0], FindExim());
  // Giving up root can't be undone, so it happens in a child and the test process keeps its rights
  // to read the mailbox afterwards.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The order matters: once the user id is changed, the process may no longer change its groups.
    // When the tests don't run as root there is nothing to give up, and the child goes on as the
    // current user.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
                           setuid(65534) != 0)) {
      _exit(2);
    }
    // _exit skips the exit handlers and buffered output copied from the parent. Status 1 means
    // that the message wasn't handed over, 2 that the identity couldn't be changed.
    _exit(MailNotifier(settings).Notify(Sample()).handed_over ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<MailMessage> messages = exim->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, SampleHead() + "name: Ann Lee\nmsg: Grüße = hi\n");
}

TEST(MailThroughExim, ARefusalIsAnAttemptThatFailed) {
  START_EXIM(exim);
  // Exim cannot take the message into a spool it may not write.
  std::string spool = exim->dir() + "/spool";
  ASSERT_EQ(chmod(spool.c_str(), 0), 0);
  MailSettings settings = Settings();
  settings.sendmail = exim->sendmail();
  NotifyResult result = MailNotifier(settings).Notify(Sample());
  // Restored before the checks, so the directory is usable again whatever they find.
  chmod(spool.c_str(), 0700);
  EXPECT_FALSE(result.handed_over);
  // Its reason is the last line it wrote.
  EXPECT_EQ(result.error.rfind(settings.sendmail[0] + " exited with status ", 0), 0u)
      << result.error;
  EXPECT_NE(result.error.find("spool"), std::string::npos) << result.error;
  EXPECT_EQ(result.error.substr(result.error.size() - std::strlen("Permission denied")),
            "Permission denied");
  // A failed attempt must not have delivered anything, or a later retry would produce a second
  // copy.
  EXPECT_EQ(exim->ReadMailbox(), "");
}

}  // namespace

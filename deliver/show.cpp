// The `list` and `show` renderings.
#include "deliver/show.h"

#include <langinfo.h>
#include <locale.h>

#include <cstring>
#include <ctime>
#include <string_view>

namespace {

// The widths in this group are minimums in screen characters: a shorter value is padded, a longer
// one is printed whole and only shifts what follows. With the 19 characters of a local time, the
// summary starts after 6+2+19+2+15+2+9+2+7+2 = 66 characters.
constexpr size_t kIdWidth = 6;
constexpr size_t kAddressWidth = 15;  // an IPv4 address; longer ones push the rest along
constexpr size_t kStatusWidth = 9;    // "duplicate"
constexpr size_t kMailWidth = 7;      // "pending"
constexpr size_t kColumnGap = 2;

// The abbreviated fields of a list line.
constexpr size_t kSummaryWidth = 60;
// One field takes at most 16 + 1 + 24 = 41 characters, so the first one fits within kSummaryWidth.
constexpr size_t kSummaryNameWidth = 16;
constexpr size_t kSummaryValueWidth = 24;
constexpr char kSummarySeparator[] = ", ";
constexpr char kCut[] = "...";
constexpr char kNoFields[] = "(no fields)";
constexpr char kRawMark[] = "Input = ";

// The longest label, "content type", has 12 characters, which leaves two blanks before its value.
constexpr size_t kLabelWidth = 14;
constexpr char kIndent[] = "  ";

constexpr char kUtf8Codeset[] = "UTF-8";
constexpr char kLocalFormat[] = "%Y-%m-%d %H:%M:%S";
constexpr char kLocalZoneFormat[] = "%Y-%m-%d %H:%M:%S %z";
constexpr size_t kTimeBufferSize = 64;

// Characters on screen of a rendering: every byte but UTF-8 continuation
// bytes (a rendering holds only escapes and valid UTF-8).
size_t Width(std::string_view rendered) {
  // Continuation bytes have the form 10xxxxxx. "é" is C3 A9: C3 masked gives C0 and counts, A9
  // masked gives 80 and does not, so the width is 1.
  constexpr unsigned char kContinuationMask = 0xC0;
  constexpr unsigned char kContinuation = 0x80;
  size_t width = 0;
  for (char c : rendered) {
    width += (static_cast<unsigned char>(c) & kContinuationMask) != kContinuation ? 1 : 0;
  }
  return width;
}

// Pads by Width, not by size(), so that a character of several bytes still lines up. `right` puts
// the blanks in front, which aligns numbers at their last digit.
void AppendPadded(std::string &out, std::string_view rendered, size_t width, bool right = false) {
  const size_t have = Width(rendered);
  // The comparison comes first because the subtraction is unsigned: a value wider than its column
  // would otherwise ask for a huge padding.
  const std::string padding(have < width ? width - have : 0, ' ');
  if (right) {
    out += padding;
  }
  out += rendered;
  if (!right) {
    out += padding;
  }
}

// text rendered in at most max_width characters, "..." included when cut.
std::string Abbreviated(std::string_view text, TerminalCharset charset, size_t max_width) {
  std::string out;
  if (!AppendTerminalSafe(out, text, charset, max_width)) {
    // The failed attempt may have left a part in `out`. The second one leaves room for the mark:
    // sizeof counts the closing NUL, so 4 - 1 = 3, and a value limited to 24 characters keeps at
    // most 21 of its own.
    out.clear();
    AppendTerminalSafe(out, text, charset, max_width - (sizeof kCut - 1));
    out += kCut;
  }
  return out;
}

// Raw input takes precedence over the fields: after the 8 characters of kRawMark it has 52 left.
// Otherwise fields are added in their order until the next would pass kSummaryWidth.
std::string Summary(const Submission &submission, TerminalCharset charset) {
  if (submission.raw) {
    return kRawMark + Abbreviated(*submission.raw, charset, kSummaryWidth - (sizeof kRawMark - 1));
  }
  if (submission.fields.empty()) {
    return kNoFields;
  }
  std::string summary;
  size_t shown = 0;
  for (const auto &field : submission.fields) {
    const std::string item = Abbreviated(field.first, charset, kSummaryNameWidth) + "=" +
                             Abbreviated(field.second, charset, kSummaryValueWidth);
    const size_t separator = shown == 0 ? 0 : sizeof kSummarySeparator - 1;
    // Two items of 28 characters fit (28 + 2 + 28 = 58); a third of 10 would make 70 and is
    // replaced by the count of those left out. That count is not measured itself, so a line can
    // run a little past the limit. The first item is exempt from the test.
    if (shown > 0 && Width(summary) + separator + Width(item) > kSummaryWidth) {
      summary += kSummarySeparator;
      summary += "(+" + std::to_string(submission.fields.size() - shown) + " more)";
      break;
    }
    if (shown > 0) {
      summary += kSummarySeparator;
    }
    summary += item;
    ++shown;
  }
  return summary;
}

std::string Bytes(size_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

void AppendGap(std::string &out) { out.append(kColumnGap, ' '); }

// Expects `rendered` to be escaped already; it goes out as it is.
void WriteLabelled(std::FILE *out, std::string_view label, std::string_view rendered) {
  std::string line;
  if (rendered.empty()) {
    line = label;  // no trailing blanks for an empty value
  } else {
    AppendPadded(line, label, kLabelWidth);
    line += rendered;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), out);
}

// Each line of text (split at LF, which is shown by the split alone) indented
// on a line of its own.
void WriteIndentedLines(std::FILE *out, std::string_view text, TerminalCharset charset) {
  // A final LF opens no further line: "a\nb\n" gives two lines, and so does "a\nb". An empty line
  // in the middle prints as the indent alone, and an empty text prints nothing.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string line = kIndent;
    AppendTerminalSafe(line, text.substr(pos, end - pos), charset);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
    pos = end + 1;
  }
}

}  // namespace

TerminalCharset TerminalCharsetFromLocale() {
  locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  // The environment names a locale that this system does not have: ASCII is what any terminal can
  // show.
  if (user == static_cast<locale_t>(0)) {
    return TerminalCharset::kAscii;
  }
  // The codeset's name belongs to the locale object, so it is compared before freelocale.
  const bool utf8 = std::strcmp(nl_langinfo_l(CODESET, user), kUtf8Codeset) == 0;
  freelocale(user);
  return utf8 ? TerminalCharset::kUtf8 : TerminalCharset::kAscii;
}

std::string FormatLocal(int64_t seconds, bool with_zone) {
  const auto when = static_cast<time_t>(seconds);
  struct tm local {};
  char buffer[kTimeBufferSize];
  // Three things can fail: the seconds do not fit time_t, the local time cannot be computed, or
  // the text does not fit the buffer. Each falls back to UTC, so a time is still printed.
  if (static_cast<int64_t>(when) != seconds || localtime_r(&when, &local) == nullptr ||
      std::strftime(buffer, sizeof buffer, with_zone ? kLocalZoneFormat : kLocalFormat, &local) ==
          0) {
    return FormatUtc(seconds);
  }
  return buffer;
}

std::string ListLine(const Submission &submission, TerminalCharset charset) {
  std::string line;
  AppendPadded(line, std::to_string(submission.id), kIdWidth, true);
  AppendGap(line);
  line += FormatLocal(submission.received);
  AppendGap(line);
  std::string address;
  // Escaped before it is padded, so that the width counts what the screen shows. An empty address
  // becomes "-", which keeps the column visibly filled.
  AppendTerminalSafe(address, submission.remote_addr, charset);
  AppendPadded(line, address.empty() ? "-" : address, kAddressWidth);
  AppendGap(line);
  AppendPadded(line, StatusName(submission.status), kStatusWidth);
  AppendGap(line);
  AppendPadded(line, MailStateName(submission.mail), kMailWidth);
  AppendGap(line);
  line += Summary(submission, charset);
  return line;
}

void WriteList(std::FILE *out, const SubmissionSource &source, TerminalCharset charset) {
  std::string heading;
  AppendPadded(heading, "ID", kIdWidth, true);
  AppendGap(heading);
  // The width comes from a rendered time, so the heading follows when kLocalFormat changes.
  AppendPadded(heading, "RECEIVED", FormatLocal(0).size());
  AppendGap(heading);
  AppendPadded(heading, "ADDRESS", kAddressWidth);
  AppendGap(heading);
  AppendPadded(heading, "STATUS", kStatusWidth);
  AppendGap(heading);
  AppendPadded(heading, "MAIL", kMailWidth);
  AppendGap(heading);
  heading += "FIELDS\n";
  std::fwrite(heading.data(), 1, heading.size(), out);
  // Each line is written as its submission arrives, so a long list is not gathered in memory.
  source([&](const Submission &submission) {
    const std::string line = ListLine(submission, charset) + "\n";
    std::fwrite(line.data(), 1, line.size(), out);
  });
}

void WriteShow(std::FILE *out, const Submission &submission, TerminalCharset charset) {
  auto safe = [charset](std::string_view text) { return TerminalSafe(text, charset); };
  WriteLabelled(out, "id", std::to_string(submission.id));
  WriteLabelled(out, "received",
                FormatLocal(submission.received, true) + " (" + FormatUtc(submission.received) +
                    ")");
  std::string recorded = safe(submission.local_date);
  // The blank goes in just when both parts are there; with both empty the label stands alone.
  if (!recorded.empty() && !submission.local_time.empty()) {
    recorded += ' ';
  }
  recorded += safe(submission.local_time);
  WriteLabelled(out, "recorded", recorded);
  WriteLabelled(out, "address", safe(submission.remote_addr));
  WriteLabelled(out, "status", StatusName(submission.status));
  std::string mail = MailStateName(submission.mail);
  if (submission.mail_attempts > 0) {
    mail += ", " + std::to_string(submission.mail_attempts) +
            (submission.mail_attempts == 1 ? " attempt" : " attempts");
  }
  WriteLabelled(out, "mail", mail);
  if (!submission.mail_error.empty()) {
    WriteLabelled(out, "mail error", safe(submission.mail_error));
  }
  // A missing content type prints "unknown", while one stored as empty leaves the label alone.
  WriteLabelled(out, "content type",
                submission.content_type ? safe(*submission.content_type) : "unknown");
  WriteLabelled(out, "host", safe(submission.host));
  WriteLabelled(out, "key", safe(submission.key));
  if (!submission.archive.empty()) {
    WriteLabelled(out, "archive", safe(submission.archive));
  }

  WriteLabelled(out, "fields", std::to_string(submission.fields.size()));
  for (const auto &field : submission.fields) {
    std::string line = kIndent;
    AppendTerminalSafe(line, field.first, charset);
    line += ": ";
    AppendTerminalSafe(line, field.second, charset);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
  }
  // Raw input that is present but empty still prints its label with "0 bytes".
  if (submission.raw) {
    WriteLabelled(out, "raw input", Bytes(submission.raw->size()));
    WriteIndentedLines(out, *submission.raw, charset);
  }
  WriteLabelled(out, "record", Bytes(submission.record.size()));
  WriteIndentedLines(out, submission.record, charset);
}

// Escaping for CSV cells, JSON strings and terminals, over one UTF-8 decoder.
#include "deliver/escape.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr unsigned kHexBits = 4;
constexpr unsigned kHexMask = 0xF;

constexpr unsigned char kFirstNonAscii = 0x80;
constexpr unsigned char kDelete = 0x7F;
constexpr unsigned char kSpace = 0x20;  // the first byte that is not a C0 control
constexpr char32_t kFirstC1 = 0x80;
constexpr char32_t kLastC1 = 0x9F;
constexpr char32_t kLineSeparator = 0x2028;
constexpr char32_t kParagraphSeparator = 0x2029;

// Lead bytes and the bounds of the byte after them (RFC 3629, section 4):
// tighter after E0 (no overlong forms), ED (no surrogates), F0 (no overlong
// forms) and F4 (nothing above U+10FFFF).
constexpr unsigned char kContinuationLow = 0x80;
constexpr unsigned char kContinuationHigh = 0xBF;
constexpr unsigned kContinuationBits = 6;
constexpr unsigned char kContinuationPayload = 0x3F;
struct LeadRange {
  unsigned char first, last;  // lead bytes in this range
  size_t continuations;       // bytes that follow the lead
  unsigned char payload;      // the lead's bits that belong to the code point
};
constexpr std::array<LeadRange, 3> kLeads = {{
    {0xC2, 0xDF, 1, 0x1F},
    {0xE0, 0xEF, 2, 0x0F},
    {0xF0, 0xF4, 3, 0x07},
}};
struct SecondByteBounds {
  unsigned char lead, low, high;
};
constexpr std::array<SecondByteBounds, 4> kSecondByteBounds = {{
    {0xE0, 0xA0, 0xBF},
    {0xED, 0x80, 0x9F},
    {0xF0, 0x90, 0xBF},
    {0xF4, 0x80, 0x8F},
}};

// One step of decoding: a well-formed sequence with its code point, or an
// ill-formed part of `length` bytes (at least one) that one U+FFFD replaces.
struct Utf8Step {
  size_t length;
  bool valid;
  char32_t code_point;
};

Utf8Step NextUtf8(std::string_view text, size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < kFirstNonAscii) {
    return {1, true, lead};
  }
  const LeadRange *range = nullptr;
  for (const LeadRange &candidate : kLeads) {
    if (lead >= candidate.first && lead <= candidate.last) {
      range = &candidate;
    }
  }
  if (range == nullptr) {
    return {1, false, 0};
  }
  unsigned char low = kContinuationLow;
  unsigned char high = kContinuationHigh;
  for (const SecondByteBounds &bounds : kSecondByteBounds) {
    if (bounds.lead == lead) {
      low = bounds.low;
      high = bounds.high;
    }
  }
  char32_t code_point = lead & range->payload;
  // The ill-formed part ends before the first byte that cannot continue the
  // sequence, so that byte is decoded afresh.
  for (size_t i = 1; i <= range->continuations; ++i) {
    if (pos + i >= text.size()) {
      return {i, false, 0};
    }
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    if (byte < low || byte > high) {
      return {i, false, 0};
    }
    low = kContinuationLow;
    high = kContinuationHigh;
    code_point = (code_point << kContinuationBits) | (byte & kContinuationPayload);
  }
  return {range->continuations + 1, true, code_point};
}

// Classes of bytes, as one lookup per byte finds them (a scan for a set of
// bytes per byte of text is what slows an export down).
constexpr size_t kByteValues = 1 << CHAR_BIT;
using ByteClasses = std::array<unsigned char, kByteValues>;

constexpr unsigned char kJsonAttention = 1;  // escaped, or the start of a non-ASCII character
constexpr unsigned char kCsvQuoting = 1;     // the cell needs quotes
constexpr unsigned char kCsvNonAscii = 2;    // the cell needs a UTF-8 check
constexpr unsigned char kCsvNeutralise = 4;  // as a cell's first byte: a formula, or the mark

constexpr ByteClasses JsonClasses() {
  ByteClasses classes{};
  for (size_t byte = 0; byte < classes.size(); ++byte) {
    if (byte < kSpace || byte >= kDelete || byte == '"' || byte == '\\') {
      classes[byte] = kJsonAttention;
    }
  }
  return classes;
}
constexpr ByteClasses kJsonClasses = JsonClasses();

// The apostrophe that marks a cell neutralised against formulas; the bytes
// that start one ("=", "+", "-", "@", tab, CR, LF) are marked in CsvClasses.
constexpr char kCsvNeutraliser = '\'';

constexpr ByteClasses CsvClasses() {
  ByteClasses classes{};
  for (size_t byte = kFirstNonAscii; byte < classes.size(); ++byte) {
    classes[byte] = kCsvNonAscii;
  }
  classes['"'] = classes[','] = kCsvQuoting;
  classes['\r'] = classes['\n'] = kCsvQuoting | kCsvNeutralise;
  classes['='] = classes['+'] = classes['-'] = classes['@'] = classes['\t'] = kCsvNeutralise;
  classes[static_cast<unsigned char>(kCsvNeutraliser)] = kCsvNeutralise;
  return classes;
}
constexpr ByteClasses kCsvClasses = CsvClasses();

// Eight bytes at a time: the tests below look at a whole word of text at once
// (the classic "has a zero byte" test), for the long runs of plain ASCII
// that most values are.
constexpr size_t kWordBytes = sizeof(uint64_t);
constexpr uint64_t kLowBits = 0x0101010101010101;   // 0x01 in every byte
constexpr uint64_t kHighBits = 0x8080808080808080;  // 0x80 in every byte

uint64_t LoadWord(const char *bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Non-zero when some byte of word is zero.
constexpr uint64_t HasZeroByte(uint64_t word) { return (word - kLowBits) & ~word & kHighBits; }

// Non-zero when some byte of word is `byte`.
constexpr uint64_t HasByte(uint64_t word, unsigned char byte) {
  return HasZeroByte(word ^ (kLowBits * byte));
}

// Where the run of ASCII bytes from pos ends.
size_t AsciiRunEnd(std::string_view text, size_t pos) {
  while (pos + kWordBytes <= text.size() && (LoadWord(text.data() + pos) & kHighBits) == 0) {
    pos += kWordBytes;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < kFirstNonAscii) {
    ++pos;
  }
  return pos;
}

void AppendHexByte(std::string &out, unsigned char byte) {
  out += kHexDigits[byte >> kHexBits];
  out += kHexDigits[byte & kHexMask];
}

// Hex digits of code_point, at least `digits` of them.
void AppendHexCodePoint(std::string &out, char32_t code_point, unsigned digits) {
  unsigned needed = 1;
  while (needed < digits || (code_point >> (needed * kHexBits)) != 0) {
    ++needed;
  }
  for (unsigned i = needed; i-- > 0;) {
    out += kHexDigits[(code_point >> (i * kHexBits)) & kHexMask];
  }
}

constexpr unsigned kJsonEscapeDigits = 4;

bool IsJsonEscapedCodePoint(char32_t code_point) {
  return code_point < kSpace || code_point == kDelete ||
         (code_point >= kFirstC1 && code_point <= kLastC1) ||
         code_point == kLineSeparator || code_point == kParagraphSeparator;
}

// Characters that change the order in which a terminal shows the text after
// them, or end a line where a viewer does not expect one.
constexpr std::array<std::pair<char32_t, char32_t>, 5> kInvisibleControls = {{
    {0x061C, 0x061C},                  // Arabic letter mark
    {0x200E, 0x200F},                  // left-to-right and right-to-left marks
    {kLineSeparator, 0x202E},          // separators, embeddings and overrides
    {0x2066, 0x2069},                  // isolates
    {kFirstC1, kLastC1},               // C1 controls (CSI among them)
}};

bool IsTerminalEscapedCodePoint(char32_t code_point) {
  for (const auto &range : kInvisibleControls) {
    if (code_point >= range.first && code_point <= range.second) {
      return true;
    }
  }
  return false;
}

constexpr char kCsvQuote = '"';

}  // namespace

bool IsValidUtf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    pos = AsciiRunEnd(text, pos);
    if (pos == text.size()) {
      break;
    }
    const Utf8Step step = NextUtf8(text, pos);
    if (!step.valid) {
      return false;
    }
    pos += step.length;
  }
  return true;
}

void AppendRepairedUtf8(std::string &out, std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t run_end = AsciiRunEnd(text, pos);
    out.append(text, pos, run_end - pos);
    pos = run_end;
    if (pos == text.size()) {
      break;
    }
    const Utf8Step step = NextUtf8(text, pos);
    if (step.valid) {
      out.append(text, pos, step.length);
    } else {
      out += kReplacement;
    }
    pos += step.length;
  }
}

std::string RepairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendRepairedUtf8(out, text);
  return out;
}

void AppendCsvCell(std::string &out, std::string_view value) {
  unsigned char seen = 0;
  size_t pos = 0;
  for (; pos + kWordBytes <= value.size(); pos += kWordBytes) {
    const uint64_t word = LoadWord(value.data() + pos);
    if ((word & kHighBits) != 0) {
      seen |= kCsvNonAscii;
    }
    if ((HasByte(word, '"') | HasByte(word, ',') | HasByte(word, '\r') | HasByte(word, '\n')) !=
        0) {
      seen |= kCsvQuoting;
    }
  }
  for (; pos < value.size(); ++pos) {
    seen |= kCsvClasses[static_cast<unsigned char>(value[pos])];
  }
  // Ill-formed values are rare: only they pay for a copy.
  std::string repaired;
  if ((seen & kCsvNonAscii) != 0 && !IsValidUtf8(value)) {
    repaired = RepairUtf8(value);
    value = repaired;
  }
  const bool quoted = (seen & kCsvQuoting) != 0;
  if (quoted) {
    out += kCsvQuote;
  }
  if (!value.empty() &&
      (kCsvClasses[static_cast<unsigned char>(value.front())] & kCsvNeutralise) != 0) {
    out += kCsvNeutraliser;
  }
  if (!quoted) {
    out.append(value);
    return;
  }
  size_t from = 0;
  for (size_t quote = value.find(kCsvQuote); quote != std::string_view::npos;
       quote = value.find(kCsvQuote, from)) {
    out.append(value, from, quote + 1 - from);
    out += kCsvQuote;
    from = quote + 1;
  }
  out.append(value, from);
  out += kCsvQuote;
}

std::string CsvCell(std::string_view value) {
  std::string out;
  AppendCsvCell(out, value);
  return out;
}

void AppendJsonString(std::string &out, std::string_view value) {
  out += '"';
  size_t pos = 0;
  while (pos < value.size()) {
    size_t run_end = pos;
    while (run_end < value.size() &&
           kJsonClasses[static_cast<unsigned char>(value[run_end])] != kJsonAttention) {
      ++run_end;
    }
    out.append(value, pos, run_end - pos);
    pos = run_end;
    if (pos == value.size()) {
      break;
    }
    const Utf8Step step = NextUtf8(value, pos);
    if (!step.valid) {
      out += kReplacement;
    } else if (step.code_point == '"' || step.code_point == '\\') {
      out += '\\';
      out += static_cast<char>(step.code_point);
    } else if (step.code_point == '\n') {
      out += "\\n";
    } else if (step.code_point == '\r') {
      out += "\\r";
    } else if (step.code_point == '\t') {
      out += "\\t";
    } else if (IsJsonEscapedCodePoint(step.code_point)) {
      out += "\\u";
      AppendHexCodePoint(out, step.code_point, kJsonEscapeDigits);
    } else {
      out.append(value, pos, step.length);
    }
    pos += step.length;
  }
  out += '"';
}

std::string JsonString(std::string_view value) {
  std::string out;
  AppendJsonString(out, value);
  return out;
}

bool AppendTerminalSafe(std::string &out, std::string_view text, TerminalCharset charset,
                        size_t max_width) {
  constexpr unsigned kTerminalEscapeDigits = 4;
  size_t width = 0;
  size_t pos = 0;
  std::string piece;  // one character's rendering, appended only when it fits
  while (pos < text.size()) {
    const Utf8Step step = NextUtf8(text, pos);
    piece.clear();
    size_t piece_width = 0;  // set when the character is shown as itself
    if (!step.valid) {
      for (size_t i = 0; i < step.length; ++i) {
        piece += "\\x";
        AppendHexByte(piece, static_cast<unsigned char>(text[pos + i]));
      }
    } else if (step.code_point == '\\') {
      piece = "\\\\";
    } else if (step.code_point == '\r') {
      piece = "\\r";
    } else if (step.code_point == '\n') {
      piece = "\\n";
    } else if (step.code_point == '\t') {
      piece = "\\t";
    } else if (step.code_point < kSpace || step.code_point == kDelete) {
      piece = "\\x";
      AppendHexByte(piece, static_cast<unsigned char>(step.code_point));
    } else if (step.code_point >= kFirstNonAscii &&
               (charset == TerminalCharset::kAscii ||
                IsTerminalEscapedCodePoint(step.code_point))) {
      piece = "\\u{";
      AppendHexCodePoint(piece, step.code_point, kTerminalEscapeDigits);
      piece += '}';
    } else {
      piece.assign(text, pos, step.length);
      piece_width = 1;
    }
    if (piece_width == 0) {
      piece_width = piece.size();
    }
    if (piece_width > max_width - width) {
      return false;
    }
    out += piece;
    width += piece_width;
    pos += step.length;
  }
  return true;
}

std::string TerminalSafe(std::string_view text, TerminalCharset charset) {
  std::string out;
  AppendTerminalSafe(out, text, charset);
  return out;
}

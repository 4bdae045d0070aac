// Escaping for HTML text, HTML attributes and URLs.
#include "admin/html.h"

#include <array>
#include <climits>

#include "deliver/escape.h"

namespace {

// Makes bytes fit for one place in a page or a URL. The HTML functions share AppendEscaped, which
// repairs the UTF-8 and then looks each byte up in a table; text and attributes differ only in
// that table. The URL functions work on the raw bytes without repair, and UrlPath applies the
// component encoding between slashes. No state is kept between calls, and the tables are
// constants.
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr char kEllipsis[] = "\xE2\x80\xA6";     // U+2026
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr unsigned kHexBits = 4;
constexpr unsigned kHexMask = 0xF;

constexpr unsigned char kSpace = 0x20;
constexpr unsigned char kDelete = 0x7F;
// C1 controls (U+0080 to U+009F) are C2 80 to C2 9F in UTF-8.
constexpr unsigned char kC1Lead = 0xC2;
// The second byte of a C1 control after kC1Lead lies in this range.
constexpr unsigned char kC1First = 0x80;
constexpr unsigned char kC1Last = 0x9F;
constexpr unsigned char kContinuationMask = 0xC0;
constexpr unsigned char kContinuation = 0x80;

// What each ASCII byte becomes; empty for "itself". Bytes from 0x80 up are
// checked for C1 controls only.
using Replacements = std::array<std::string_view, 1 << CHAR_BIT>;

// An entry left empty means that the byte is copied unchanged, so no byte can be mapped to
// nothing.
constexpr Replacements TextReplacements() {
  Replacements r{};
  // Fills all the C0 controls first; the lines after the loop then take tab, LF and CR back out,
  // so they must stay below it.
  for (size_t byte = 0; byte < kSpace; ++byte) {
    r[byte] = kReplacement;
  }
  r['\t'] = "\t";
  r['\n'] = "\n";
  r['\r'] = "\r";
  r[kDelete] = kReplacement;
  r['&'] = "&amp;";
  r['<'] = "&lt;";
  r['>'] = "&gt;";
  r['"'] = "&quot;";
  r['\''] = "&#39;";
  return r;
}
constexpr Replacements kText = TextReplacements();

constexpr Replacements AttributeReplacements() {
  // Starts from the text table, so a change there reaches attributes as well.
  Replacements r = TextReplacements();
  r['\t'] = "&#9;";
  r['\n'] = "&#10;";
  r['\r'] = "&#13;";
  return r;
}
constexpr Replacements kAttribute = AttributeReplacements();

void AppendEscaped(std::string &out, std::string_view text, const Replacements &table) {
  // The repair comes first so that the loop meets whole characters, and a lead byte has its
  // continuation after it.
  const std::string repaired = RepairUtf8(text);
  const size_t size = repaired.size();
  for (size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(repaired[i]);
    if (byte == kC1Lead && i + 1 < size) {
      const auto next = static_cast<unsigned char>(repaired[i + 1]);
      if (next >= kC1First && next <= kC1Last) {
        out += kReplacement;
        ++i;
        continue;
      }
    }
    const std::string_view replacement = table[byte];
    if (replacement.empty()) {
      out.push_back(repaired[i]);
    } else {
      out += replacement;
    }
  }
}

bool Unreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

}  // namespace

void AppendHtmlText(std::string &out, std::string_view text) { AppendEscaped(out, text, kText); }

std::string HtmlText(std::string_view text) {
  std::string out;
  AppendHtmlText(out, text);
  return out;
}

void AppendHtmlAttribute(std::string &out, std::string_view text) {
  AppendEscaped(out, text, kAttribute);
}

std::string HtmlAttribute(std::string_view text) {
  std::string out;
  AppendHtmlAttribute(out, text);
  return out;
}

void AppendUrlComponent(std::string &out, std::string_view bytes) {
  // Works byte by byte, so a character of several bytes becomes several escapes: C3 A9 gives
  // "%C3%A9".
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (Unreserved(byte)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHexDigits[byte >> kHexBits]);
      out.push_back(kHexDigits[byte & kHexMask]);
    }
  }
}

std::string UrlComponent(std::string_view bytes) {
  std::string out;
  AppendUrlComponent(out, bytes);
  return out;
}

std::string UrlPath(std::string_view path) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    // Without a further slash npos takes the rest of the path. Empty segments are kept: "/a b//c"
    // gives "/a%20b//c".
    AppendUrlComponent(out, path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) {
      return out;
    }
    out.push_back('/');
    start = slash + 1;
  }
}

std::string Abbreviate(std::string_view text, size_t max_chars) {
  const std::string repaired = RepairUtf8(text);
  // Where each character starts: every byte that is not a continuation.
  size_t chars = 0;
  size_t cut = repaired.size();
  // Leaves one place for the ellipsis: with max_chars 4, "abcdef" is cut before its fourth
  // character and gives "abc…".
  const size_t keep = max_chars > 0 ? max_chars - 1 : 0;
  for (size_t i = 0; i < repaired.size(); ++i) {
    if ((static_cast<unsigned char>(repaired[i]) & kContinuationMask) != kContinuation) {
      // `chars` still counts the characters before this one, so `i` is the byte where the first
      // dropped character starts.
      if (chars == keep) {
        cut = i;
      }
      ++chars;
    }
  }
  // Only now is the full count known; a text that fits is returned whole and the cut found above
  // goes unused.
  if (chars <= max_chars) {
    return repaired;
  }
  return repaired.substr(0, cut) + kEllipsis;
}

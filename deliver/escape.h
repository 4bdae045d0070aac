// Escaping of stored bytes for each place they are written to: a CSV cell, a
// JSON string, a terminal. What a visitor sent is bytes, not text: none of
// these functions assumes valid UTF-8, and none of them fails.
//
// The Append forms add to the end of out (so that a writer can build a whole
// line in one buffer it reuses); the others return a new string.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

// True when text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// text with each ill-formed part replaced by U+FFFD: one replacement for each
// maximal part of a sequence that could have been the start of a well-formed
// one, and one for every other stray byte (the practice that Unicode
// recommends, and that Python's "replace" and web browsers follow). Valid
// UTF-8 comes back unchanged.
void AppendRepairedUtf8(std::string &out, std::string_view text);
std::string RepairUtf8(std::string_view text);

// One CSV cell (RFC 4180): UTF-8 repaired, then wrapped in double quotes with
// each quote doubled when it holds a quote, a comma, a CR or an LF. A cell
// that a spreadsheet would take for a formula (starting with "=", "+", "-",
// "@", a tab, a CR or an LF) gets a leading apostrophe, and so does one that
// already starts with an apostrophe: removing one leading apostrophe from
// any cell that starts with one gives back the value exactly.
void AppendCsvCell(std::string &out, std::string_view value);
std::string CsvCell(std::string_view value);

// A JSON string literal, quotes included: UTF-8 repaired; '"', '\' and
// every control character (C0, DEL, C1) escaped, and U+2028 and U+2029 too
// (JavaScript takes them for line ends), so that the literal is plain
// printable text wherever it is shown.
void AppendJsonString(std::string &out, std::string_view value);
std::string JsonString(std::string_view value);

// What the terminal is known to display beyond ASCII.
enum class TerminalCharset {
  kUtf8,   // valid UTF-8 that is neither a control nor a direction override is shown as is
  kAscii,  // every byte above 127 is escaped (an 8-bit terminal takes some for controls)
};

// Text that a terminal shows without acting on any of it: no byte of it can
// move the cursor, end the line, switch the terminal's mode or reorder what
// follows. "\" becomes "\\"; CR, LF and tab become "\r", "\n", "\t"; every
// other control byte (ESC, DEL, ...) and every byte of ill-formed UTF-8
// becomes "\xHH"; C1 controls, direction overrides and line separators (and,
// for an ASCII terminal, every other character beyond ASCII) become
// "\u{HHHH}". The rendering is unambiguous: the original bytes can be read
// back from it.
//
// At most max_width characters are appended (each escape counts as its
// length, each other character as one), never part of an escape or of a
// UTF-8 sequence; returns false when the text did not fit whole.
bool AppendTerminalSafe(std::string &out, std::string_view text, TerminalCharset charset,
                        size_t max_width = std::numeric_limits<size_t>::max());
std::string TerminalSafe(std::string_view text, TerminalCharset charset = TerminalCharset::kUtf8);

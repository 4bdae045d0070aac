// Stored submissions for a person at a terminal: `formspool-post list` and
// `show ID`. Every text that came from a visitor, a server or a mail system
// passes through AppendTerminalSafe, so that nothing stored can move the
// cursor or change the terminal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "deliver/escape.h"
#include "deliver/export.h"
#include "deliver/submission.h"

// What the user's locale (LC_ALL, LC_CTYPE, LANG) says the terminal shows:
// kUtf8 for a UTF-8 codeset, kAscii for any other. Leaves the program's own
// locale as it is.
TerminalCharset TerminalCharsetFromLocale();

// seconds since the epoch in the local time zone (TZ): "2026-12-21 09:15:00";
// with_zone adds the offset from UTC: "2026-12-21 09:15:00 +0100".
std::string FormatLocal(int64_t seconds, bool with_zone = false);

// One line, without its newline: the id, the local time received, the
// address, the status, the mail state, and the first fields (or the raw
// input) abbreviated to fit about one screen line.
std::string ListLine(const Submission &submission, TerminalCharset charset);

// A heading line, then one ListLine per submission.
void WriteList(std::FILE *out, const SubmissionSource &source, TerminalCharset charset);

// All that is stored about one submission, a line per item: the times, the
// address, the status, the mail state, every field in record order as
// "name: value" (one line each), the raw input and the record's bytes (each
// of their lines indented on a line of its own, under a line with their
// size). An empty value leaves its label alone on the line.
void WriteShow(std::FILE *out, const Submission &submission, TerminalCharset charset);

// The exports of stored submissions: JSON Lines and CSV, written to a stream
// (standard output, for `formspool-post export`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "deliver/submission.h"

// Visits the selected submissions in order. A writer may call it more than
// once (CSV may, to learn its columns first); each call visits the same
// submissions in the same order.
using SubmissionSource = std::function<void(const std::function<void(const Submission &)> &)>;

// seconds since the epoch as ISO 8601 in UTC: "2026-12-21T08:15:00Z".
std::string FormatUtc(int64_t seconds);

// One JSON object per submission and line, with exactly the keys "id",
// "received" (as FormatUtc writes it), "remote_addr", "status", "fields" (an
// array of [name, value] pairs in the record's order, repeated names kept)
// and "raw" (the raw input, or null). Strings are escaped as JsonString does:
// valid UTF-8, ill-formed bytes replaced, no control character unescaped.
//
// Writes through out's buffer; the caller checks ferror() and fflush().
void WriteJsonLines(std::FILE *out, const SubmissionSource &source);

// RFC 4180 CSV (records end in CRLF), starting with a UTF-8 byte-order mark so
// that spreadsheets read it as UTF-8. Columns: "id", "received",
// "remote_addr", "status", one per field name in the order the names first
// appear across the export, then "raw" when any submission has raw input.
// Every cell is written as CsvCell does (repaired, quoted when needed,
// neutralised against formulas).
//
// - A name that comes several times in one submission (checkboxes) gives one
//   cell with its values joined by LF, in record order. Values never hold an
//   LF, so splitting the cell at LF gives them back.
// - Names that differ only in ill-formed bytes share a column, since their
//   headers would read the same.
// - A field name that equals a fixed column's header gets "field." in front
//   of it (repeatedly, until no header is the same as another), so that
//   readers that look cells up by header find each column.
// - A submission without a field, and one with an empty value for it, both
//   give an empty cell; JSON Lines tells them apart.
//
// Calls source once: the rows wait until the columns are known, in memory up
// to memory_bytes of them, beyond that in an unlinked temporary file. Only
// when that file cannot be had or written does it call source twice more (a
// source that changes between those calls loses the fields it had not shown
// the first time).
//
// Writes through out's buffer; the caller checks ferror() and fflush(), and
// the result: false when the rows could not be read back from the temporary
// file, so that the output stops short.
constexpr size_t kCsvMemoryBytes = 64 * 1024 * 1024;  // some 400,000 submissions
bool WriteCsv(std::FILE *out, const SubmissionSource &source,
              size_t memory_bytes = kCsvMemoryBytes);

// The spool file reader: the bytes of a spool file back into the records the
// capture program wrote. Used by the delivery stage only; the capture program
// links the writer side of records/ and nothing of this.
//
// How the reader settles what the record format leaves open:
// - A file under any name but the last holds exactly one record: its lines
//   after the three header lines are its body, whatever they look like. Only
//   the last spool name gathers several records; there a new record begins at
//   a line "URL=<address>" that is followed by a well-formed Date and Time line
//   and whose address holds only the characters of an IP address. A raw body
//   that holds such three lines itself is read as two records there.
// - A body whose first line begins "Input = " is a raw input line; its text
//   runs to the end of the record, less the record's final newline.
// - Every field line holds an "=", since the writer writes one after every
//   name. A line without "=" is therefore the first part of a name that held
//   a newline, and is joined with the next line. A name is read up to its
//   first "=": a name that held a decoded "=" loses the part after it to the
//   value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct SpoolRecord {
  size_t offset = 0;     // where the record starts in the file
  std::string bytes;     // the record as it stands in the file
  size_t body_offset = 0;  // where its body starts in bytes
  std::string address;   // the URL line's value: the client's address
  std::string date;      // MM/DD/YY, local
  std::string time;      // HH:MM:SS, local
  bool has_body = false;  // any line after the header (a GET has none)
  bool is_input = false;  // the body is a raw input line
  std::string input;      // its text, when is_input
  std::vector<std::pair<std::string, std::string>> fields;  // the field lines, in order
  bool complete = true;  // the record ends with a newline, as every written one does
};

// The records in the content of one spool file. `many`: the file is the last
// spool name, which may hold several. Null when the content does not begin
// with a record header.
std::optional<std::vector<SpoolRecord>> ReadSpoolFile(std::string_view content, bool many);

// Reads field lines ("name=value\n" each) as the reader above does.
std::vector<std::pair<std::string, std::string>> ReadFieldLines(std::string_view lines,
                                                                bool *complete);

// Splits a form-encoded body at "&" (empty items skipped) and decodes each item
// with DecodeField, the capture program's own decoder: the fields its writer
// would have written. The body ends at its first NUL, as a recorded one does.
std::vector<std::pair<std::string, std::string>> DecodeFormBody(std::string_view body);

// Whether a content type is application/x-www-form-urlencoded, with or without
// parameters, in any case.
bool IsFormType(std::string_view content_type);

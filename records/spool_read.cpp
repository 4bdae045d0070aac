// The spool file reader.
#include "records/spool_read.h"

#include <cstring>

#include "records/form_decode.h"
#include "records/record_format.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "DD/DD/DD" or "DD:DD:DD".
bool HasShape(std::string_view text, char separator) {
  // The length is settled first, so the fixed positions below exist. Indexes 2 and 5 must hold the
  // separator and the other six a digit. Values are not checked for range: "99/99/99" has the
  // shape too.
  if (text.size() != 8) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    bool ok = i % 3 == 2 ? text[i] == separator : IsDigit(text[i]);
    if (!ok) {
      return false;
    }
  }
  return true;
}

// The characters of IPv4 and IPv6 addresses, with an IPv6 zone after "%".
bool LooksLikeAddress(std::string_view text) {
  // An empty address passes, because the loop then has nothing to reject. That matters for a
  // record made without REMOTE_ADDR, whose first line is just "URL=".
  for (char c : text) {
    bool ok = IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
              c == ':' || c == '%' || c == '-' || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// The line that starts at `at` (without its newline), where the next one
// starts (content.size() when there is none), and whether a newline ended it.
std::string_view LineAt(std::string_view content, size_t at, size_t *next,
                        bool *ended = nullptr) {
  // `at` may equal content.size(), which gives an empty line that is not ended; anything larger
  // makes substr throw.
  size_t end = content.find('\n', at);
  if (ended != nullptr) {
    *ended = end != std::string_view::npos;
  }
  if (end == std::string_view::npos) {
    *next = content.size();
    return content.substr(at);
  }
  *next = end + 1;
  return content.substr(at, end - at);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

struct Header {
  std::string_view address, date, time;
  size_t body;  // where the body starts
};

// The three header lines at `at`, each ended by a newline. `strict`: the
// address must look like one, as it must where it starts a further record.
std::optional<Header> HeaderAt(std::string_view content, size_t at, bool strict) {
  std::string_view lines[3];
  size_t next = at;
  for (std::string_view &line : lines) {
    bool ended = false;
    line = LineAt(content, next, &next, &ended);
    // A header cut off inside its third line is no header, so the values returned are whole lines.
    if (!ended) {
      return std::nullopt;
    }
  }
  if (!StartsWith(lines[0], kAddressKey) || !StartsWith(lines[1], kDateKey) ||
      !StartsWith(lines[2], kTimeKey)) {
    return std::nullopt;
  }
  Header header;
  // sizeof counts the key's terminating NUL, hence the less one. The views still point into
  // `content`, which must outlive the Header.
  header.address = lines[0].substr(sizeof kAddressKey - 1);
  header.date = lines[1].substr(sizeof kDateKey - 1);
  header.time = lines[2].substr(sizeof kTimeKey - 1);
  header.body = next;
  if ((strict && !LooksLikeAddress(header.address)) || !HasShape(header.date, '/') ||
      !HasShape(header.time, ':')) {
    return std::nullopt;
  }
  return header;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ReadFieldLines(std::string_view lines,
                                                                bool *complete) {
  std::vector<std::pair<std::string, std::string>> fields;
  *complete = lines.empty() || lines.back() == '\n';
  std::string pending;  // the part of a name before its newline(s)
  bool pending_started = false;
  size_t at = 0;
  while (at < lines.size()) {
    size_t next = 0;
    std::string_view line = LineAt(lines, at, &next);
    at = next;
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      // The newline that LineAt removed belongs to the name, so it is put back. The lines "a" and
      // "b=1" give the name "a\nb" with the value "1".
      pending.append(line);
      pending.push_back('\n');
      pending_started = true;
      continue;
    }
    std::string name = std::move(pending);
    name.append(line.substr(0, equals));
    fields.emplace_back(std::move(name), std::string(line.substr(equals + 1)));
    // A moved-from string has an unspecified value, so it is emptied before the next name can
    // collect in it.
    pending.clear();
    pending_started = false;
  }
  // The last newline in `pending` was added by the loop and is not part of the name, so it comes
  // off. The field is kept with an empty value, and the record counts as incomplete even if the
  // text ended in a newline.
  if (pending_started) {
    // A name never followed by its "=": the record was cut short.
    pending.pop_back();
    fields.emplace_back(std::move(pending), std::string());
    *complete = false;
  }
  return fields;
}

std::optional<std::vector<SpoolRecord>> ReadSpoolFile(std::string_view content, bool many) {
  // The start of the file is read leniently: whatever stands after "URL=" there is the address.
  std::optional<Header> header = HeaderAt(content, 0, false);
  if (!header) {
    return std::nullopt;
  }
  std::vector<SpoolRecord> records;
  size_t start = 0;
  while (header) {
    // The body runs to the next record's header, or to the end.
    std::optional<Header> following;
    size_t end = content.size();
    if (many) {
      // The scan begins at the body's first line, so a record without a body is ended at once by a
      // header that follows it. When no further header is found, `following` stays empty and the
      // outer loop ends with this record.
      for (size_t at = header->body; at < content.size();) {
        size_t next = 0;
        LineAt(content, at, &next);
        following = HeaderAt(content, at, true);
        if (following) {
          end = at;
          break;
        }
        at = next;
      }
    }
    SpoolRecord record;
    record.offset = start;
    record.bytes = std::string(content.substr(start, end - start));
    record.address = std::string(header->address);
    record.date = std::string(header->date);
    record.time = std::string(header->time);
    record.body_offset = header->body - start;
    std::string_view body = content.substr(header->body, end - header->body);
    record.has_body = !body.empty();
    // With no body, the record ends at the newline of its Time line, so it is complete.
    record.complete = body.empty() || body.back() == '\n';
    if (StartsWith(body, kInputKey)) {
      record.is_input = true;
      std::string_view text = body.substr(sizeof kInputKey - 1);
      // The text has at least one character here, since the key does not end in a newline but the
      // body does. An incomplete record has no final newline to drop, so its text stays as it is.
      if (record.complete) {
        text.remove_suffix(1);
      }
      record.input = std::string(text);
    } else {
      record.fields = ReadFieldLines(body, &record.complete);
    }
    records.push_back(std::move(record));
    // The next record starts exactly where this one ended, so the records' bytes joined together
    // give the whole content again.
    start = end;
    header = following;
  }
  return records;
}

std::vector<std::pair<std::string, std::string>> DecodeFormBody(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string text(body.substr(0, body.find('\0')));
  // The same items the capture program's strtok on "&" gives.
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('&', at);
    if (end == std::string::npos) {
      end = text.size();
    }
    if (end > at) {
      // Each item is decoded in a copy of its own, because DecodeField is handed a writable
      // buffer. The name is read from that buffer only after the call, up to its first NUL.
      std::string item = text.substr(at, end - at);
      const char *value = DecodeField(item.data());
      fields.emplace_back(std::string(item.c_str()), std::string(value));
    }
    at = end + 1;
  }
  return fields;
}

bool IsFormType(std::string_view content_type) {
  static constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  std::string_view type = content_type.substr(0, content_type.find(';'));
  // Blanks before the ";" go too, so "application/x-www-form-urlencoded ; charset=UTF-8" matches.
  // Blanks in front of the type are not removed.
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) {
    type.remove_suffix(1);
  }
  if (type.size() != kForm.size()) {
    return false;
  }
  for (size_t i = 0; i < type.size(); ++i) {
    char c = type[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != kForm[i]) {
      return false;
    }
  }
  return true;
}

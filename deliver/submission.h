// A submission as the delivery stage keeps it: what one record held, where it
// came from, and what has become of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The fields of a form, in the order of the record; a name may come more than
// once (checkboxes). Names and values are bytes as recorded: not necessarily
// UTF-8, never holding NUL; a name may hold a newline, a value never does.
using Fields = std::vector<std::pair<std::string, std::string>>;

enum class Status {
  kOk,         // delivered as sent
  kSpam,       // the honeypot field was filled in: kept, not mailed or exported by default
  kDuplicate,  // the same as one from the same address shortly before: kept, not mailed
  kTruncated,  // the body was longer than the record holds, or the record is cut short
  kFailed,     // the visitor was told that the submission could not be accepted
};

enum class MailState {
  kNone,     // no mail is due (mail is off, or the status does not call for one)
  kPending,  // due, not yet handed over; retried by later runs
  kSent,     // handed over to the mail system
  kFailed,   // given up after the last attempt
};

// "ok", "spam", "duplicate", "truncated", "failed".
const char *StatusName(Status status);
std::optional<Status> ParseStatus(std::string_view name);
// "none", "pending", "sent", "failed".
const char *MailStateName(MailState state);
std::optional<MailState> ParseMailState(std::string_view name);

struct Submission {
  int64_t id = 0;               // the store's number for it; 0 before it is stored
  std::string key;              // unique across hosts and runs: host, claimed file, record
  std::string host;             // the host whose spool it came from
  int64_t received = 0;         // when the record was written: UTC, seconds since the epoch
  std::string local_date;       // MM/DD/YY and HH:MM:SS as recorded (the server's local time)
  std::string local_time;
  std::string remote_addr;      // the client's address as recorded; may be empty
  std::optional<std::string> content_type;  // as the server announced it; unknown in a sweep
  Status status = Status::kOk;
  Fields fields;                // empty for a raw body that is not form-encoded
  std::optional<std::string> raw;  // the raw input line's text, for bodies recorded raw
  std::string record;           // the record's bytes as they stood in the spool file
  std::string archive;          // its archived copy, relative to the spool directory, or ""
  MailState mail = MailState::kNone;
  int mail_attempts = 0;
  std::string mail_error;       // why the last attempt failed
};

// Fields as one byte string for a store: each name and each value followed by
// a NUL, which neither can hold. Decoding stops at a pair cut short.
std::string EncodeFields(const Fields &fields);
Fields DecodeFields(std::string_view encoded);
// The same into `fields`, reusing its storage.
void DecodeFieldsInto(std::string_view encoded, Fields *fields);

// A 64-bit FNV-1a hash of bytes: stable across builds and hosts, for keys
// and for finding resubmissions quickly (never for anything secret).
uint64_t Fnv1a(std::string_view bytes, uint64_t hash = 14695981039346656037ull);

// The hash of what a visitor sent: the fields and the raw input.
int64_t ContentDigest(const Submission &submission);

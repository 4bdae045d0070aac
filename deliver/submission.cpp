// Names of statuses, as the store, the exports and the command line spell them.
#include "deliver/submission.h"

#include <array>

namespace {

// Both tables are read in both directions, value to name and name to value, so each spelling must
// stay unique within its table.
constexpr std::array<std::pair<Status, const char *>, 5> kStatusNames = {{
    {Status::kOk, "ok"},
    {Status::kSpam, "spam"},
    {Status::kDuplicate, "duplicate"},
    {Status::kTruncated, "truncated"},
    {Status::kFailed, "failed"},
}};

constexpr std::array<std::pair<MailState, const char *>, 4> kMailStateNames = {{
    {MailState::kNone, "none"},
    {MailState::kPending, "pending"},
    {MailState::kSent, "sent"},
    {MailState::kFailed, "failed"},
}};

template <typename T, size_t N>
const char *NameOf(const std::array<std::pair<T, const char *>, N> &names, T value) {
  for (const auto &entry : names) {
    if (entry.first == value) {
      return entry.second;
    }
  }
  // Reached only by a value missing from the table; the parsers do not accept "?" back.
  return "?";
}

template <typename T, size_t N>
std::optional<T> ValueOf(const std::array<std::pair<T, const char *>, N> &names,
                         std::string_view name) {
  for (const auto &entry : names) {
    if (name == entry.second) {
      return entry.first;
    }
  }
  return std::nullopt;
}

}  // namespace

const char *StatusName(Status status) { return NameOf(kStatusNames, status); }
std::optional<Status> ParseStatus(std::string_view name) { return ValueOf(kStatusNames, name); }
const char *MailStateName(MailState state) { return NameOf(kMailStateNames, state); }
std::optional<MailState> ParseMailState(std::string_view name) {
  return ValueOf(kMailStateNames, name);
}

// Fields {a, 1} and {b, empty} become the seven bytes a NUL 1 NUL b NUL NUL; no fields give an
// empty string.
std::string EncodeFields(const Fields &fields) {
  std::string encoded;
  for (const auto &[name, value] : fields) {
    encoded.append(name).push_back('\0');
    encoded.append(value).push_back('\0');
  }
  return encoded;
}

// Overwrites the pairs already in `fields` from the front and appends only when they run out, so
// their strings' buffers can be reused.
void DecodeFieldsInto(std::string_view encoded, Fields *fields) {
  size_t count = 0;
  size_t at = 0;
  for (;;) {
    size_t name_end = encoded.find('\0', at);
    if (name_end == std::string_view::npos) {
      break;
    }
    size_t value_end = encoded.find('\0', name_end + 1);
    // A name whose value has no closing NUL is dropped whole.
    if (value_end == std::string_view::npos) {
      break;
    }
    if (count == fields->size()) {
      fields->emplace_back();
    }
    auto &[name, value] = (*fields)[count++];
    name.assign(encoded.substr(at, name_end - at));
    value.assign(encoded.substr(name_end + 1, value_end - name_end - 1));
    // For a NUL 1 NUL, name_end is 1 and value_end 3, so the next pair starts at 4.
    at = value_end + 1;
  }
  // Drops pairs left over from a longer earlier decode.
  fields->resize(count);
}

Fields DecodeFields(std::string_view encoded) {
  Fields fields;
  DecodeFieldsInto(encoded, &fields);
  return fields;
}

uint64_t Fnv1a(std::string_view bytes, uint64_t hash) {
  for (char c : bytes) {
    // Without the cast, bytes above 127 would sign-extend where char is signed, and hashes would
    // differ between platforms. The product wraps modulo 2^64.
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return hash;
}

// The second call continues from the first one's hash, as if the pieces were one string. Field
// order counts, and status, address and time do not.
int64_t ContentDigest(const Submission &submission) {
  uint64_t hash = Fnv1a(EncodeFields(submission.fields));
  // A raw input of "" and none at all must differ.
  hash = Fnv1a(submission.raw ? "\1" + *submission.raw : std::string("\0", 1), hash);
  // Keeps all 64 bits, so a digest may be negative.
  return static_cast<int64_t>(hash);
}

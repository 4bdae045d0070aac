// Reading the request from the CGI environment; writing the answer's header.
#include "admin/cgi.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Turns the CGI environment and the request's body into a Request, and writes the header that
// starts an answer. ReadRequest fills the plain fields from environment variables, decodes the
// query with DecodeForm, and reads a body only when CONTENT_LENGTH announces one. The body is
// consumed before it is judged, and its outcome is kept as a BodyState, so the caller must look at
// that state before it relies on the form. WriteHeader must run before any of the answer's content
// is written.
constexpr char kFormType[] = "application/x-www-form-urlencoded";
constexpr size_t kDrainChunk = 16 * 1024;
constexpr int kHexBase = 16;
constexpr int kDecimalDigits = 10;

// An unset variable and an empty one look the same to the callers.
std::string Env(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Returns -1 for anything but a hexadecimal digit; 'b' and 'B' both give 1 + 10 = 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + kDecimalDigits;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + kDecimalDigits;
  }
  return -1;
}

// Decodes in one pass and never looks at its own output again: "a%2Bb+c" gives "a+b c", and
// "%2541" gives "%41", not "A".
std::string DecodePart(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '+') {
      out.push_back(' ');
      continue;
    }
    // Both digits are looked at before either is taken: "%4" at the end
    // stays as it is, and nothing past the end is read.
    if (c == '%') {
      const int high = i + 1 < part.size() ? HexValue(part[i + 1]) : -1;
      const int low = i + 2 < part.size() ? HexValue(part[i + 2]) : -1;
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * kHexBase + low));
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

// The media type of a Content-Type value: before any parameter, without
// blanks, in lower case.
std::string MediaType(const std::string &content_type) {
  // "Application/X-WWW-Form-Urlencoded; charset=UTF-8" comes out equal to kFormType.
  std::string type;
  for (char c : content_type) {
    if (c == ';') {
      break;
    }
    if (c != ' ' && c != '\t') {
      type.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return type;
}

// Reads up to length bytes of in; keeps at most keep of them.
std::string ReadBody(std::FILE *in, int64_t length, size_t keep, bool *whole) {
  std::string body;
  char chunk[kDrainChunk];
  int64_t left = length;
  while (left > 0) {
    const size_t want = left < static_cast<int64_t>(sizeof chunk) ? static_cast<size_t>(left)
                                                                   : sizeof chunk;
    const size_t got = std::fread(chunk, 1, want, in);
    // End of input and a read error both return 0; `left` then stays above 0, and the body counts
    // as cut short.
    if (got == 0) {
      break;
    }
    // Bytes past `keep` are still read but dropped, so an oversized body costs one chunk of memory
    // and not its whole length.
    if (body.size() < keep) {
      body.append(chunk, std::min(got, keep - body.size()));
    }
    left -= static_cast<int64_t>(got);
  }
  *whole = left == 0;
  return body;
}

}  // namespace

Params DecodeForm(std::string_view encoded) {
  Params params;
  size_t start = 0;
  // The comparison lets `start` equal the size, where find and substr are still valid: "a=1&"
  // yields an empty last item, which is skipped, and then `start` is 5 and the loop ends.
  while (start <= encoded.size()) {
    size_t end = encoded.find('&', start);
    if (end == std::string_view::npos) {
      end = encoded.size();
    }
    const std::string_view item = encoded.substr(start, end - start);
    if (!item.empty()) {
      const size_t equals = item.find('=');
      if (equals == std::string_view::npos) {
        params.emplace_back(DecodePart(item), "");
      } else {
        // Split at the first "=" and decoded afterwards, so "a=b=c" has the value "b=c" and an
        // encoded "%3D" never splits a name.
        params.emplace_back(DecodePart(item.substr(0, equals)), DecodePart(item.substr(equals + 1)));
      }
    }
    start = end + 1;
  }
  return params;
}

std::optional<std::string> FirstParam(const Params &params, std::string_view name) {
  for (const auto &[key, value] : params) {
    if (key == name) {
      return value;
    }
  }
  return std::nullopt;
}

Request ReadRequest(std::FILE *in) {
  Request request;
  request.method = Env("REQUEST_METHOD");
  request.script_name = Env("SCRIPT_NAME");
  request.path_info = Env("PATH_INFO");
  request.remote_user = Env("REMOTE_USER");
  request.fetch_site = Env("HTTP_SEC_FETCH_SITE");
  request.query = DecodeForm(Env("QUERY_STRING"));

  const std::string length_text = Env("CONTENT_LENGTH");
  errno = 0;
  char *end = nullptr;
  const long long length = std::strtoll(length_text.c_str(), &end, kDecimalDigits);
  // An empty text needs its own test, because strtoll leaves `end` at its terminator, as after a
  // valid number. errno catches a length out of range. In all these cases nothing is read and the
  // body stays kNone.
  if (length_text.empty() || *end != '\0' || errno != 0 || length <= 0) {
    return request;
  }
  const bool form = MediaType(Env("CONTENT_TYPE")) == kFormType;
  const bool fits = length <= kMaxFormBody;
  bool whole = false;
  const std::string body =
      ReadBody(in, length, form && fits ? static_cast<size_t>(length) : 0, &whole);
  // The order decides which fault is named: a large body of another type is a wrong type, and an
  // oversized one that also ends early is too large.
  if (!form) {
    request.body = BodyState::kWrongType;
  } else if (!fits) {
    request.body = BodyState::kTooLarge;
  } else if (!whole) {
    request.body = BodyState::kShort;
  } else {
    request.body = BodyState::kForm;
    request.form = DecodeForm(body);
  }
  return request;
}

// A status without a case here goes out as "Unknown", so a new one needs its line.
const char *ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

void WriteHeader(std::FILE *out, int status, std::string_view content_type,
                 const Headers &extra) {
  std::string header = "Status: " + std::to_string(status) + " " + ReasonPhrase(status) + "\n";
  header += "Content-Type: ";
  header += content_type;
  header += "\n";
  // The page runs no script at all, takes its one stylesheet from itself, is
  // never framed, and posts its forms only to itself.
  header +=
      "Content-Security-Policy: default-src 'none'; style-src 'self'; img-src 'self'; "
      "form-action 'self'; frame-ancestors 'none'; base-uri 'none'\n"
      "X-Content-Type-Options: nosniff\n"
      "X-Frame-Options: DENY\n"
      "Referrer-Policy: no-referrer\n"
      "Cross-Origin-Resource-Policy: same-origin\n";
  bool cache_given = false;
  for (const auto &[name, value] : extra) {
    // The name is compared exactly, so an extra header spelled "cache-control" would get
    // "no-store" beside it.
    cache_given = cache_given || name == "Cache-Control";
    header += name + ": " + value + "\n";
  }
  if (!cache_given) {
    header += "Cache-Control: no-store\n";
  }
  // The blank line ends the header; whatever the caller writes next is the body.
  header += "\n";
  std::fwrite(header.data(), 1, header.size(), out);
}

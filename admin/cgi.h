// The CGI side of the owner's page (RFC 3875): the request as the web server
// hands it over, and the header of the answer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Names and values of a query string or a form body, in their order; bytes
// as decoded (not necessarily UTF-8).
using Params = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded, as browsers write it: items split at
// "&" (empty ones skipped), each at its first "=" (an item without one is a
// name with an empty value); "+" is a space and %XX the byte it names; a
// "%" not followed by two hexadecimal digits stands for itself.
Params DecodeForm(std::string_view encoded);

// The first value given for name.
std::optional<std::string> FirstParam(const Params &params, std::string_view name);

enum class BodyState {
  kNone,       // not a POST, or a POST without a body
  kForm,       // a form body, read whole and decoded
  kWrongType,  // a body of another content type (read and dropped)
  kTooLarge,   // announced larger than kMaxFormBody (read and dropped)
  kShort,      // ended before its announced length
};

struct Request {
  std::string method;       // REQUEST_METHOD
  std::string script_name;  // SCRIPT_NAME: where the server put the program
  std::string path_info;    // PATH_INFO: the rest of the request's path
  std::string remote_user;  // REMOTE_USER: empty without the server's authentication
  std::string fetch_site;   // HTTP_SEC_FETCH_SITE, which browsers send with each request
  Params query;             // QUERY_STRING, decoded
  Params form;              // a POST's form body, decoded
  BodyState body = BodyState::kNone;
};

// The page's forms are small; a body above this is no form of its own.
constexpr int64_t kMaxFormBody = 64 * 1024;

// The request from the CGI environment and, for a POST, its body from in
// (CONTENT_LENGTH bytes, all read so that no server sees an answer before
// its body is taken).
Request ReadRequest(std::FILE *in);

using Headers = std::vector<std::pair<std::string, std::string>>;

// "Status: <code> <reason>", the content type, the page's security headers
// (a Content-Security-Policy allowing no script, no framing, no sniffing, no
// referrer, no caching), the extra headers, and the blank line. Header
// values never hold a CR or LF: the callers write only their own text and
// URLs made by UrlPath/UrlComponent.
void WriteHeader(std::FILE *out, int status, std::string_view content_type,
                 const Headers &extra = {});

// The reason phrase of the statuses the page answers with.
const char *ReasonPhrase(int status);

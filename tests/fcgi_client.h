// A FastCGI client for the tests: the records a web server sends to a
// responder, built byte by byte (so that a test can also send them wrong),
// and a reader of what comes back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Record types (the FastCGI protocol's numbers).
constexpr uint8_t kFcgiBeginRequest = 1;
constexpr uint8_t kFcgiAbortRequest = 2;
constexpr uint8_t kFcgiEndRequest = 3;
constexpr uint8_t kFcgiParams = 4;
constexpr uint8_t kFcgiStdin = 5;
constexpr uint8_t kFcgiStdout = 6;
constexpr uint8_t kFcgiStderr = 7;
constexpr uint8_t kFcgiGetValues = 9;
constexpr uint8_t kFcgiGetValuesResult = 10;
constexpr uint16_t kFcgiResponder = 1;
constexpr uint16_t kFcgiAuthorizer = 2;

// One record; content up to 65535 bytes.
std::string FcgiRecord(uint8_t type, uint16_t id, const std::string &content,
                       uint8_t padding = 0);
std::string FcgiBeginRequest(uint16_t id, uint16_t role = kFcgiResponder, bool keep = false);
// A stream's content as records of at most 65535 bytes, ended by an empty one.
std::string FcgiStream(uint8_t type, uint16_t id, const std::string &content);
// Name-value pairs ("NAME=value" each, split at the first '='), encoded.
std::string FcgiPairs(const std::vector<std::string> &env);
// A whole request as a web server sends it: begin, parameters, body.
std::string FcgiRequest(uint16_t id, const std::vector<std::string> &env, const std::string &body,
                        bool keep = false);

struct FcgiReply {
  std::string out;          // the standard output stream
  std::string err;          // the standard error stream
  bool ended = false;       // an end-request record came
  uint32_t app_status = 0;  // and what it said
  uint8_t protocol_status = 0;
  std::vector<uint8_t> types;  // every record type read, in order
  bool closed = false;      // the responder closed the connection
};

// Connects to the Unix socket at path; -1 when nothing listens there.
int FcgiConnect(const std::string &path);
bool SendAll(int fd, const std::string &bytes);
// Reads records until the end-request record of `id`, the end of the
// connection, or the deadline.
FcgiReply FcgiRead(int fd, uint16_t id = 1, double deadline_seconds = 60.0);
// Connects, sends one whole request and reads its reply.
FcgiReply FcgiExchange(const std::string &path, const std::vector<std::string> &env,
                       const std::string &body);

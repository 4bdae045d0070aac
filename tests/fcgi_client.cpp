// The tests' FastCGI client.
#include "fcgi_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 8;
// A record's length field is two bytes wide, so no header can announce more content than this.
constexpr size_t kMostContent = 65535;
constexpr uint8_t kKeepConnection = 1;

// Lengths below 128 take one byte. Longer ones take four, high byte first, with the top bit of the
// first set to tell the two forms apart: 300 becomes 80 00 01 2c in hex.
std::string Length(size_t n) {
  if (n < 128) {
    return std::string(1, static_cast<char>(n));
  }
  std::string out(4, '\0');
  out[0] = static_cast<char>(0x80 | ((n >> 24) & 0x7f));
  out[1] = static_cast<char>((n >> 16) & 0xff);
  out[2] = static_cast<char>((n >> 8) & 0xff);
  out[3] = static_cast<char>(n & 0xff);
  return out;
}

}  // namespace

// The length field holds just the low 16 bits of the content's size while the content is appended
// whole, so the caller must split longer data first, as FcgiStream does. Padding has its own
// header byte and is not counted in that length.
std::string FcgiRecord(uint8_t type, uint16_t id, const std::string &content, uint8_t padding) {
  std::string record(kHeaderSize, '\0');
  record[0] = static_cast<char>(kVersion);
  record[1] = static_cast<char>(type);
  record[2] = static_cast<char>(id >> 8);
  record[3] = static_cast<char>(id & 0xff);
  record[4] = static_cast<char>((content.size() >> 8) & 0xff);
  record[5] = static_cast<char>(content.size() & 0xff);
  record[6] = static_cast<char>(padding);
  return record + content + std::string(padding, '\0');
}

std::string FcgiBeginRequest(uint16_t id, uint16_t role, bool keep) {
  std::string body(8, '\0');
  body[0] = static_cast<char>(role >> 8);
  body[1] = static_cast<char>(role & 0xff);
  body[2] = static_cast<char>(keep ? kKeepConnection : 0);
  return FcgiRecord(kFcgiBeginRequest, id, body);
}

// 70000 bytes become records of 65535, 4465 and 0 bytes. Empty content skips the loop and leaves
// the closing record alone.
std::string FcgiStream(uint8_t type, uint16_t id, const std::string &content) {
  std::string out;
  for (size_t at = 0; at < content.size(); at += kMostContent) {
    out += FcgiRecord(type, id, content.substr(at, kMostContent));
  }
  return out + FcgiRecord(type, id, "");
}

std::string FcgiPairs(const std::vector<std::string> &env) {
  std::string out;
  for (const std::string &entry : env) {
    size_t equals = entry.find('=');
    // Without an '=', substr takes the whole entry as the name, and the value is empty.
    std::string name = entry.substr(0, equals);
    std::string value = equals == std::string::npos ? "" : entry.substr(equals + 1);
    out += Length(name.size()) + Length(value.size()) + name + value;
  }
  return out;
}

std::string FcgiRequest(uint16_t id, const std::vector<std::string> &env, const std::string &body,
                        bool keep) {
  return FcgiBeginRequest(id, kFcgiResponder, keep) + FcgiStream(kFcgiParams, id, FcgiPairs(env)) +
         FcgiStream(kFcgiStdin, id, body);
}

int FcgiConnect(const std::string &path) {
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // A path that filled the array would leave no room for the terminating null, which comes from
  // the zeroed structure.
  if (path.size() >= sizeof address.sun_path) {
    return -1;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) {
    return -1;
  }
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == -1) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // The socket may take just part of the bytes, hence the running offset. MSG_NOSIGNAL turns a
    // peer that has hung up into an error return, where SIGPIPE would end the test program.
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Bytes gather in a buffer until they hold a whole record, since one recv may bring part of a
// record or several. The caller tells the outcomes apart by the flags: ended, closed, or neither
// when the deadline passed.
FcgiReply FcgiRead(int fd, uint16_t id, double deadline_seconds) {
  FcgiReply reply;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(deadline_seconds);
  std::string buffer;
  char chunk[65536];
  for (;;) {
    // Whole records first.
    while (buffer.size() >= kHeaderSize) {
      const auto *h = reinterpret_cast<const unsigned char *>(buffer.data());
      size_t length = (size_t{h[4]} << 8) | h[5];
      // Length bytes 01 02 give 258; with 6 bytes of padding the record spans 8 + 258 + 6 = 272.
      size_t total = kHeaderSize + length + h[6];
      if (buffer.size() < total) {
        break;
      }
      uint8_t type = h[1];
      uint16_t record_id = static_cast<uint16_t>((h[2] << 8) | h[3]);
      std::string content = buffer.substr(kHeaderSize, length);
      buffer.erase(0, total);
      // Noted before the id is checked, so records of other requests show up here too.
      reply.types.push_back(type);
      if (type == kFcgiStdout && record_id == id) {
        reply.out += content;
      } else if (type == kFcgiStderr && record_id == id) {
        reply.err += content;
      } else if (type == kFcgiEndRequest && record_id == id && content.size() >= 5) {
        const auto *c = reinterpret_cast<const unsigned char *>(content.data());
        reply.app_status = (uint32_t{c[0]} << 24) | (uint32_t{c[1]} << 16) |
                           (uint32_t{c[2]} << 8) | c[3];
        reply.protocol_status = c[4];
        reply.ended = true;
        return reply;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // This also keeps a negative timeout from poll, which would wait without end.
    if (left.count() <= 0) {
      return reply;
    }
    struct pollfd wait = {fd, POLLIN, 0};
    // A timeout or an interrupted wait goes back to the deadline check above.
    if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      reply.closed = true;
      return reply;
    }
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

FcgiReply FcgiExchange(const std::string &path, const std::vector<std::string> &env,
                       const std::string &body) {
  int fd = FcgiConnect(path);
  if (fd == -1) {
    return FcgiReply{};
  }
  FcgiReply reply;
  // The id 1 must match FcgiRead's default, or the reply's records would be passed over. A failed
  // connect or send returns a reply with neither flag set.
  if (SendAll(fd, FcgiRequest(1, env, body))) {
    reply = FcgiRead(fd);
  }
  close(fd);
  return reply;
}

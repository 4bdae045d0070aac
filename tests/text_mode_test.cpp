// The text-mode view of a body read in binary: what the Windows runtime's text
// mode would deliver, from a pipe that closes after the announced body.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/text_mode.h"
#include "request/driver.h"

namespace {

constexpr size_t kMaxBody = kInputBufferSize - 1;

// Raw bytes that arrive in pieces of at most `piece` bytes, as from a pipe. It
// notes the furthest byte it was asked for: on a pipe held open after the
// body, asking past the body's end would wait for ever.
struct Pipe {
  std::string raw;
  size_t piece;
  size_t at = 0;
  size_t asked_up_to = 0;
};

size_t ReadPipe(char *raw, size_t count, void *context) {
  Pipe *pipe = static_cast<Pipe *>(context);
  pipe->asked_up_to = std::max(pipe->asked_up_to, pipe->at + count);
  size_t n = std::min({count, pipe->piece, pipe->raw.size() - pipe->at});
  pipe->raw.copy(raw, n, pipe->at);
  pipe->at += n;
  return n;
}

std::string Times(size_t n, const std::string &text) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += text;
  }
  return out;
}

// A multipart body as a browser sends it: every line ends in CR LF, and the
// file's own bytes may hold anything.
const std::string kMultipart =
    "------formboundary7MA4YWxk\r\n"
    "Content-Disposition: form-data; name=\"msg\"\r\n"
    "\r\n"
    "Hi,\r\nthere\r\n"
    "------formboundary7MA4YWxk\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "\x01\r\r\n\xff\r\n"
    "------formboundary7MA4YWxk--\r\n";
const std::string kMultipartAsText =
    "------formboundary7MA4YWxk\n"
    "Content-Disposition: form-data; name=\"msg\"\n"
    "\n"
    "Hi,\nthere\n"
    "------formboundary7MA4YWxk\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\n"
    "Content-Type: application/octet-stream\n"
    "\n"
    "\x01\r\n\xff\n"
    "------formboundary7MA4YWxk--\n";

TEST(TextMode, DeliversWhatTextModeDeliversAndNoByteMore) {
  // The limit is a build setting (4095 by default); the cases at it follow it.
  const long limit = static_cast<long>(kMaxBody);
  const std::string short_of_limit(kMaxBody - 1, 'x');
  const std::string at_limit(kMaxBody, 'y');
  struct Case {
    const char *what;
    std::string raw;  // what the server writes, before it holds the pipe open
    long announced;
    std::string text;
    long taken;  // -1: as much as a piece brought, the text having ended before
  } cases[] = {
      {"plain", "abc", 3, "abc", 3},
      {"empty", "", 0, "", 0},
      {"CR LF", "a\r\nb\r\n", 6, "a\nb\n", 6},
      {"lone CR", "a\rb", 3, "a\rb", 3},
      {"CR last", "ab\r", 3, "ab\r", 3},
      {"CR CR LF", "a\r\r\nb", 5, "a\r\nb", 5},
      {"LF CR", "\n\r\n\r", 4, "\n\n\r", 4},
      {"Ctrl-Z first", "\x1a" "abc", 4, "", -1},
      {"Ctrl-Z in the middle", "ab\x1a" "cd\r\n", 7, "ab", -1},
      {"Ctrl-Z after a CR", "a\r\x1a" "b", 4, "a\r", -1},
      {"Ctrl-Z after the limit's bytes", at_limit + "\x1a" "z", limit + 2, at_limit, limit},
      {"NUL and 0xFF", std::string("a\0b\xff\r\n", 6), 6, std::string("a\0b\xff\n", 5), 6},
      {"CR LF as the limit's last byte", short_of_limit + "\r\ntail", limit + 5,
       short_of_limit + "\n", limit + 1},
      {"CR as the limit's last byte", short_of_limit + "\rz", limit + 1, short_of_limit + "\r",
       limit + 1},
      {"CR as the limit's last and the body's last byte", short_of_limit + "\r", limit,
       short_of_limit + "\r", limit},
      // 5,000 pairs at the default limit.
      {"more CR LF pairs than the limit holds", Times(kMaxBody + 905, "\r\n"),
       2 * (limit + 905), std::string(kMaxBody, '\n'), 2 * limit},
      {"a length that cuts a CR LF", "a\r\nb", 2, "a\r", 2},
      {"a length shorter than the body", "hello world", 5, "hello", 5},
      {"more announced than sent", "short\r\n", 100, "short\n", 7},
      {"a multipart body", kMultipart, static_cast<long>(kMultipart.size()), kMultipartAsText,
       static_cast<long>(kMultipart.size())},
  };
  for (const Case &c : cases) {
    for (size_t piece : {size_t{1}, size_t{3}, size_t{100000}}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      Pipe pipe{c.raw, piece};
      char text[kInputBufferSize];
      size_t capacity = std::min(static_cast<size_t>(c.announced), kMaxBody);
      long taken = -2;
      size_t length = ReadAsTextMode(text, capacity, c.announced, ReadPipe, &pipe, &taken);
      EXPECT_EQ(std::string(text, length), c.text);
      if (c.taken >= 0) {
        EXPECT_EQ(taken, c.taken);
      } else {
        EXPECT_GT(taken, 0);
        EXPECT_LE(taken, c.announced);
      }
      EXPECT_EQ(static_cast<size_t>(taken), pipe.at);
      // Never past the announced length, nor past the body actually sent
      // when that is the whole announced body.
      EXPECT_LE(pipe.asked_up_to, static_cast<size_t>(c.announced));
    }
  }
}

TEST(TextMode, AFullTextAsksForNothingMore) {
  // The text is full after the limit's plain bytes: the next byte, even a LF that
  // would have followed a CR, is never asked for.
  Pipe pipe{std::string(kMaxBody, 'q') + "\n", 100000};
  char text[kInputBufferSize];
  long taken = 0;
  EXPECT_EQ(ReadAsTextMode(text, kMaxBody, 1 << 20, ReadPipe, &pipe, &taken), kMaxBody);
  EXPECT_EQ(taken, static_cast<long>(kMaxBody));
  EXPECT_EQ(pipe.asked_up_to, kMaxBody);
}

}  // namespace

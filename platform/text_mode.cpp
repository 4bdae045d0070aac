// The Windows runtime's text-mode view of raw input.
#include "platform/text_mode.h"

// Raw bytes are asked for in pieces of at most this many.
constexpr size_t kRawPiece = 4096;

size_t ReadAsTextMode(char *text, size_t capacity, long announced, RawSource source,
                      void *context, long *taken) {
  char raw[kRawPiece];
  size_t length = 0;
  // A CR read but not yet delivered: the byte after it decides whether it is
  // the start of a CR LF. It holds a place in the text.
  bool cr_held = false;
  bool ended = false;
  *taken = 0;
  while (!ended && *taken < announced) {
    size_t room = capacity - length - (cr_held ? 1 : 0);
    if (room == 0 && !cr_held) {
      break;
    }
    // Each raw byte delivers at most one byte of text, so asking for no more
    // than there is room for never reads a byte beyond the text's end but the
    // one after a held CR.
    size_t want = room > 0 ? room : 1;
    unsigned long left = static_cast<unsigned long>(announced - *taken);
    if (want > left) {
      want = left;
    }
    if (want > kRawPiece) {
      want = kRawPiece;
    }
    size_t got = source(raw, want, context);
    if (got == 0) {
      break;
    }
    *taken += static_cast<long>(got);
    for (size_t i = 0; i < got && !ended; ++i) {
      char c = raw[i];
      if (cr_held) {
        cr_held = false;
        if (c == '\n') {
          text[length++] = '\n';
          continue;
        }
        text[length++] = '\r';
        if (length == capacity) {
          // The byte that decided is drained with the rest, undelivered.
          ended = true;
          break;
        }
      }
      if (c == kTextModeEnd) {
        ended = true;
      } else if (c == '\r') {
        cr_held = true;
      } else {
        text[length++] = c;
      }
    }
  }
  // No byte followed the CR within the announced body: text mode keeps it.
  if (cr_held) {
    text[length++] = '\r';
  }
  return length;
}

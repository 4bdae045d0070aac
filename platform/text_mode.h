// The Windows runtime's text mode, applied in memory to bytes read in binary:
// the program reads its body as raw bytes counted against the announced
// length, so that it never waits for bytes that text mode would have dropped,
// and records what text mode would have delivered had the pipe closed after
// the announced body. Pure: it reads only through the source it is given.
#pragma once

#include <cstddef>

// The byte that ends text-mode input for good (Ctrl-Z).
constexpr char kTextModeEnd = '\x1a';

// A source of raw bytes: puts at most `count` bytes into `raw` and returns how
// many; 0 at the end of input or on an error. It may deliver fewer than asked.
typedef size_t (*RawSource)(char *raw, size_t count, void *context);

// Fills `text` with up to `capacity` bytes as text mode delivers them from the
// raw bytes of `source`: CR LF becomes LF, a lone CR stays a CR (also as the
// last byte), and Ctrl-Z ends the text. Takes at most `announced` raw bytes,
// and never asks for a byte that text mode would not have read: a CR in the
// last place costs one byte more, to tell a CR LF. Returns the length of the
// text (not terminated); *taken gets the raw bytes taken, those after the end
// of the text included.
size_t ReadAsTextMode(char *text, size_t capacity, long announced, RawSource source,
                      void *context, long *taken);

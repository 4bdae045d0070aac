// The form field decoder.
#include "records/form_decode.h"

#include <cstring>

// Only ASCII digits and letters count: the locale must not widen the set, and
// bytes from 128 up must not be taken for digits.
static bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return c - 'A' + 10;
}

int TwoHex2Int(const char *pC) {
  int Hi = HexValue(pC[0]);
  int Lo = HexValue(pC[1]);
  int Result = Hi * 16 + Lo;
  return Result;
}

void urlDecode(char *p) {
  // Two positions: where the decoded result is written (pD), and from where
  // the encoded text is read. The writer never overtakes the reader.
  char *pD = p;
  while (*p != '\0') {
    if (*p != '%') {
      *pD++ = *p++;
      continue;
    }
    ++p;
    // The second digit is looked at only when the first is one, so a "%" at
    // the end, or one digit and the end, never reads past the terminator.
    if (IsHexDigit(p[0]) && IsHexDigit(p[1])) {
      *pD++ = static_cast<char>(TwoHex2Int(p));
      p += 2;
    }
  }
  *pD = '\0';
}

void strcvrt(char *cStr, char cOld, char cNew) {
  for (; *cStr != '\0'; ++cStr) {
    if (*cStr == cOld) {
      *cStr = cNew;
    }
  }
}

char *DecodeField(char *Item) {
  char *value = std::strchr(Item, '=');
  if (value != nullptr) {
    *value++ = '\0';
  } else {
    value = Item + std::strlen(Item);
  }
  urlDecode(Item);
  strcvrt(value, '+', ' ');
  urlDecode(value);
  strcvrt(value, '\n', ' ');
  return value;
}

void StoreField(FILE *f, char *Item) {
  const char *value = DecodeField(Item);
  fprintf(f, "%s=%s\n", Item, value);
}

// The spool name parser.
#include "records/spool_name.h"

#include <cstring>

int ParseSpoolName(const char *name) {
  if (std::strncmp(name, "CGI", 3) != 0) {
    return -1;
  }
  const char *p = name + 3;
  if (*p == '0' && p[1] != '.') {
    return -1;
  }
  int number = 0;
  int digits = 0;
  // Five digits are enough to tell 10000 and up from a spool number.
  for (; *p >= '0' && *p <= '9' && digits < 5; ++p, ++digits) {
    number = number * 10 + (*p - '0');
  }
  if (digits == 0 || number > kLastSpoolNumber || std::strcmp(p, ".HFO") != 0) {
    return -1;
  }
  return number;
}

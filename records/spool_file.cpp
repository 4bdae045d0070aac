// The spool file writer.
#include "records/spool_file.h"

#include <cstring>

#include "platform/platform.h"
#include "settings.h"

static const char kNamePattern[] = "%s" FORMSPOOL_PATH_SEPARATOR "CGI%d.HFO";

// The longest name is the spool directory, the separator and CGI9999.HFO.
static_assert(sizeof(FORMSPOOL_SPOOL_DIR) - 1 + sizeof(FORMSPOOL_PATH_SEPARATOR) - 1 +
                      sizeof("CGI9999.HFO") - 1 + 1 <=
                  kFileNameSize,
              "the spool directory is too long for a spool file name");

// A record is three short header lines and at most the 4095 body bytes plus
// the separators they become: one buffer of this size lets the whole record
// reach the file in a single write.
static char spool_buffer[8192];

static void FormatName(char *FileName, int number) {
  // Fits by the static_assert above.
  snprintf(FileName, kFileNameSize, kNamePattern, FORMSPOOL_SPOOL_DIR, number);
}

// The spool numbers that have a file, from one read of the directory: with
// thousands of records waiting, testing each name on its own costs far more
// than the rest of the request.
static unsigned char listed_numbers[(kLastSpoolNumber + 1 + 7) / 8];
enum Listing { kNotRead, kRead, kUnreadable };
static Listing listing = kNotRead;

// The number in a name of the form CGI<n>.HFO, as the name pattern writes it
// (no sign, no leading zero), or -1.
static int SpoolNumber(const char *name) {
  if (std::strncmp(name, "CGI", 3) != 0) {
    return -1;
  }
  const char *p = name + 3;
  if (*p == '0' && p[1] != '.') {
    return -1;
  }
  int number = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9' && digits < 5; ++p, ++digits) {
    number = number * 10 + (*p - '0');
  }
  if (digits == 0 || number > kLastSpoolNumber || std::strcmp(p, ".HFO") != 0) {
    return -1;
  }
  return number;
}

static void MarkTaken(const char *name, void *) {
  int number = SpoolNumber(name);
  if (number >= 0) {
    listed_numbers[number / 8] =
        static_cast<unsigned char>(listed_numbers[number / 8] | (1u << (number % 8)));
  }
}

static bool Listed(int number) { return (listed_numbers[number / 8] >> (number % 8)) & 1u; }

int ChooseFileName(char *FileName, int first, bool probe) {
  // A choice from the start reads the directory; one that goes on past a name
  // taken meanwhile keeps what was read.
  if ((first == 0 || listing == kNotRead) && !probe) {
    std::memset(listed_numbers, 0, sizeof listed_numbers);
    listing = ListDirectory(FORMSPOOL_SPOOL_DIR, MarkTaken, nullptr) ? kRead : kUnreadable;
  }
  const bool use_listing = listing == kRead && !probe;
  for (int number = first; number < kLastSpoolNumber; ++number) {
    if (use_listing && Listed(number)) {
      continue;
    }
    FormatName(FileName, number);
    if (use_listing || !FileExists(FileName)) {
      return number;
    }
  }
  FormatName(FileName, kLastSpoolNumber);
  return kLastSpoolNumber;
}

// Claims the chosen name: a file of its own for every number but the last.
static FILE *Claim(const char *FileName, int number, bool *taken) {
  *taken = false;
  return number == kLastSpoolNumber ? AppendSpoolStream(FileName)
                                    : CreateSpoolStream(FileName, taken);
}

FILE *OpenSpoolFile(char *FileName) {
  bool probe = false;
  int number = ChooseFileName(FileName, 0);
  for (;;) {
    bool taken = false;
    FILE *f = Claim(FileName, number, &taken);
    if (f != nullptr) {
      setvbuf(f, spool_buffer, _IOFBF, sizeof spool_buffer);
      return f;
    }
    if (taken) {
      number = ChooseFileName(FileName, number + 1, probe);
      continue;
    }
    // The failure page must name the path that testing each name reaches,
    // and where the directory can be listed but not searched that is an
    // earlier one than the listing gives: choose once more that way.
    if (probe || listing != kRead) {
      return nullptr;
    }
    probe = true;
    number = ChooseFileName(FileName, 0, true);
  }
}

void StoreHeader(FILE *f, const char *whocalledme) {
  char datebuf[9];
  char timebuf[9];
  FormatLocalNow(datebuf, timebuf);
  fprintf(f, "URL=%s\n", whocalledme);
  fprintf(f, "Date=%s\n", datebuf);
  fprintf(f, "Time=%s\n", timebuf);
}

void StoreInput(FILE *f, const char *InputBuffer) { fprintf(f, "Input = %s\n", InputBuffer); }

bool CommitSpoolFile(FILE *f) {
  bool flushed = fflush(f) == 0;
  bool synced = flushed && SyncStream(f);
  return synced && !ferror(f);
}

// The spool file writer.
#include "records/spool_file.h"

#include <cstring>

#include "platform/platform.h"
#include "records/record_format.h"
#include "records/spool_name.h"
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

// Names are tested one by one while few records wait. Past this many taken
// names, one read of the directory is cheaper: its cost hardly depends on how
// many names are taken, and a directory that once held thousands of records
// stays large however few it holds now.
constexpr int kTestsBeforeListing = 16;

// The spool numbers that have a file, from one read of the directory.
static unsigned char listed_numbers[(kLastSpoolNumber + 1 + 7) / 8];
enum Listing { kNotRead, kRead, kUnreadable };
static Listing listing = kNotRead;

static void MarkTaken(const char *name, void *) {
  int number = ParseSpoolName(name);
  if (number >= 0) {
    listed_numbers[number / 8] =
        static_cast<unsigned char>(listed_numbers[number / 8] | (1u << (number % 8)));
  }
}

static bool Listed(int number) { return (listed_numbers[number / 8] >> (number % 8)) & 1u; }

int ChooseFileName(char *FileName, int first) {
  // A choice from the start reads the directory afresh, if it comes to that;
  // one that goes on past a name taken meanwhile keeps what was read.
  if (first == 0) {
    listing = kNotRead;
  }
  for (int number = first; number < kLastSpoolNumber; ++number) {
    // Counted from 0, so that going on past names that concurrent requests
    // took does not test the same stretch of names again.
    if (number >= kTestsBeforeListing) {
      if (listing == kNotRead) {
        std::memset(listed_numbers, 0, sizeof listed_numbers);
        listing = ListDirectory(FORMSPOOL_SPOOL_DIR, MarkTaken, nullptr) ? kRead : kUnreadable;
      }
      // The names tested so far existed, so the directory can be searched: a
      // listed name is one that testing would find too, but for a dangling
      // link, which the exclusive create refuses in the same way.
      if (listing == kRead) {
        if (Listed(number)) {
          continue;
        }
        FormatName(FileName, number);
        return number;
      }
    }
    FormatName(FileName, number);
    if (!FileExists(FileName)) {
      return number;
    }
  }
  FormatName(FileName, kLastSpoolNumber);
  return kLastSpoolNumber;
}

FILE *OpenSpoolFile(char *FileName) {
  for (int number = ChooseFileName(FileName);; number = ChooseFileName(FileName, number + 1)) {
    bool taken = false;
    FILE *f = number == kLastSpoolNumber ? AppendSpoolStream(FileName)
                                         : CreateSpoolStream(FileName, &taken);
    if (f != nullptr) {
      setvbuf(f, spool_buffer, _IOFBF, sizeof spool_buffer);
      return f;
    }
    if (!taken) {
      return nullptr;
    }
  }
}

void StoreHeader(FILE *f, const char *whocalledme) {
  char datebuf[9];
  char timebuf[9];
  FormatLocalNow(datebuf, timebuf);
  fprintf(f, "%s%s\n", kAddressKey, whocalledme);
  fprintf(f, "%s%s\n", kDateKey, datebuf);
  fprintf(f, "%s%s\n", kTimeKey, timebuf);
}

void StoreInput(FILE *f, const char *InputBuffer) { fprintf(f, "%s%s\n", kInputKey, InputBuffer); }

bool CommitSpoolFile(FILE *f) {
  bool flushed = fflush(f) == 0;
  bool synced = flushed && SyncStream(f);
  return synced && !ferror(f);
}

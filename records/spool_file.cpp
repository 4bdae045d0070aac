// The spool file writer.
#include "records/spool_file.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "records/record_format.h"
#include "records/spool_name.h"
#include "settings.h"

static const char kNamePattern[] = "%s" FORMSPOOL_PATH_SEPARATOR "CGI%d.HFO";
static const char kDateFormat[] = "%m/%d/%y";
static const char kTimeFormat[] = "%H:%M:%S";
constexpr size_t kClockSize = sizeof "MM/DD/YY";

// The longest name is the spool directory, the separator and CGI9999.HFO.
static_assert(sizeof(FORMSPOOL_SPOOL_DIR) - 1 + sizeof(FORMSPOOL_PATH_SEPARATOR) - 1 +
                      sizeof("CGI9999.HFO") - 1 + 1 <=
                  kFileNameSize,
              "the spool directory is too long for a spool file name");

// The stream's buffer holds the longest record whole, so that nothing of it
// reaches the file before the commit: a shared file is locked only then. The
// header lines hold the server's REMOTE_ADDR, one environment string. The
// body part is the input line, or the field lines: each item grows by at
// most two bytes (an added "=" and the newline), and every item but one
// takes the place of a separator, so they come to at most the body and half
// of it.
constexpr size_t kLongestHeader = sizeof "URL=\nDate=MM/DD/YY\nTime=HH:MM:SS\n" + kLongestVariable;
constexpr size_t kLongestBodyPart =
    FORMSPOOL_BODY_LIMIT + (FORMSPOOL_BODY_LIMIT + 1) / 2 + sizeof "Input = \n";
static char spool_buffer[kLongestHeader + kLongestBodyPart];

static void FormatName(char *FileName, int number) {
  // Fits by the static_assert above.
  snprintf(FileName, kFileNameSize, kNamePattern, FORMSPOOL_SPOOL_DIR, number);
}

// Names are tested one by one while few records wait. Past this many taken
// names, one read of the directory is cheaper: its cost hardly depends on how
// many names are taken, and a directory that once held thousands of records
// stays large however few it holds now.
constexpr int kTestsBeforeListing = 16;

static void MarkTaken(const char *name, void *context) {
  SpoolListing *listing = static_cast<SpoolListing *>(context);
  int number = ParseSpoolName(name);
  if (number >= 0) {
    listing->taken[number / 8] =
        static_cast<unsigned char>(listing->taken[number / 8] | (1u << (number % 8)));
  }
}

static bool Listed(const SpoolListing *listing, int number) {
  return (listing->taken[number / 8] >> (number % 8)) & 1u;
}

int ChooseFileName(char *FileName, SpoolListing *listing, int first) {
  for (int number = first; number < kLastSpoolNumber; ++number) {
    // Counted from 0, so that going on past names that concurrent requests
    // took does not test the same stretch of names again.
    if (number >= kTestsBeforeListing) {
      if (listing->state == SpoolListing::kNotRead) {
        std::memset(listing->taken, 0, sizeof listing->taken);
        listing->state = ListDirectory(FORMSPOOL_SPOOL_DIR, MarkTaken, listing)
                             ? SpoolListing::kRead
                             : SpoolListing::kUnreadable;
      }
      // The names tested so far existed, so the directory can be searched: a
      // listed name is one that testing would find too, but for a dangling
      // link, which the exclusive create refuses in the same way.
      if (listing->state == SpoolListing::kRead) {
        if (Listed(listing, number)) {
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

bool OpenSpoolFile(SpoolRecord *record, char *FileName) {
  *record = SpoolRecord{};
  SpoolListing listing{};
  for (int number = ChooseFileName(FileName, &listing, 0);;
       number = ChooseFileName(FileName, &listing, number + 1)) {
    record->shared = number == kLastSpoolNumber;
    if (record->shared) {
      record->f = OpenSharedSpoolStream(FileName, &record->created, &record->error);
    } else {
      record->f = CreateSpoolStream(FileName, &record->place, &record->error);
      record->created = record->placed = record->f != nullptr;
    }
    if (record->f != nullptr) {
      setvbuf(record->f, spool_buffer, _IOFBF, sizeof spool_buffer);
      return true;
    }
    if (record->shared || record->error != EEXIST) {
      record->failed_path = FileName;
      return false;
    }
  }
}

void StoreHeader(FILE *f, const char *whocalledme) {
  struct tm now;
  LocalTime(&now);
  char datebuf[kClockSize];
  char timebuf[kClockSize];
  strftime(datebuf, sizeof datebuf, kDateFormat, &now);
  strftime(timebuf, sizeof timebuf, kTimeFormat, &now);
  fprintf(f, "%s%s\n", kAddressKey, whocalledme);
  fprintf(f, "%s%s\n", kDateKey, datebuf);
  fprintf(f, "%s%s\n", kTimeKey, timebuf);
}

void StoreInput(FILE *f, const char *InputBuffer) { fprintf(f, "%s%s\n", kInputKey, InputBuffer); }

bool CommitSpoolFile(SpoolRecord *record, const char *FileName) {
  FILE *f = record->f;
  record->failed_path = FileName;
  if (record->shared) {
    record->placed =
        LockSharedSpoolStream(f, FileName, &record->created, &record->place, &record->error);
    if (!record->placed) {
      // Without the lock the record could land in the middle of another.
      DiscardSpoolStream(f);
      return false;
    }
  }
  // Nothing was written before this point, so an error indicator set now
  // comes from this flush, with errno telling why.
  errno = 0;
  bool kept = fflush(f) == 0 && !ferror(f);
  if (!kept) {
    record->error = errno != 0 ? errno : EIO;
  }
  kept = kept && SyncStream(f, &record->error);
  if (kept && record->created && !SyncDirectory(FORMSPOOL_SPOOL_DIR, &record->error)) {
    record->failed_path = FORMSPOOL_SPOOL_DIR;
    kept = false;
  }
  if (record->shared) {
    // Unlocked while the descriptor is still the file's (a lock that Windows
    // finds on a closed handle goes only when the system gets to it). What a
    // failed write left in the buffer must not follow at the close, unlocked,
    // into another request's record; nothing writes it out before that.
    UnlockSpoolStream(f);
    if (!kept) {
      DiscardSpoolStream(f);
    }
  }
  return kept;
}

void CloseSpoolFile(SpoolRecord *record) {
  if (!record->shared) {
    // Written out before the lock goes, so that whoever takes it next finds
    // the record whole.
    fflush(record->f);
    UnlockSpoolStream(record->f);
  }
  fclose(record->f);
  record->f = nullptr;
}

// The spool file writer.
#include "records/spool_file.h"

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

int ChooseFileName(char *FileName, int first) {
  for (int number = first; number < kLastSpoolNumber; ++number) {
    FormatName(FileName, number);
    if (!FileExists(FileName)) {
      return number;
    }
  }
  FormatName(FileName, kLastSpoolNumber);
  return kLastSpoolNumber;
}

FILE *OpenSpoolFile(char *FileName) {
  FILE *f = nullptr;
  for (int number = ChooseFileName(FileName, 0);; number = ChooseFileName(FileName, number + 1)) {
    if (number == kLastSpoolNumber) {
      f = AppendSpoolStream(FileName);
      break;
    }
    bool taken = false;
    f = CreateSpoolStream(FileName, &taken);
    if (f != nullptr || !taken) {
      break;
    }
  }
  if (f != nullptr) {
    setvbuf(f, spool_buffer, _IOFBF, sizeof spool_buffer);
  }
  return f;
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

// The spool file: how a submission's file is named and claimed, the lines of
// its record, and how the record is put on disk.
#pragma once

#include <cstdio>

#include "platform/platform.h"
#include "records/spool_name.h"

constexpr int kFileNameSize = 260;

// What one request has learnt about the spool's names from one read of the
// directory: which numbers have a file. Its owner starts it zeroed ("not read
// yet") and keeps it for the choices of one request, so that going on past a
// name taken meanwhile does not read the directory again.
struct SpoolListing {
  enum State { kNotRead = 0, kRead, kUnreadable } state;
  unsigned char taken[(kLastSpoolNumber + 1 + 7) / 8];
};

// Fills FileName with the name of the first spool number, from `first` on,
// that has no file (or whose existence cannot be established); when every one
// exists, the name of the last number. Returns the number chosen. The first
// few names are tested one by one; beyond them the names in use come from one
// read of the directory, kept in *listing, which chooses the same file; when
// the directory cannot be read, every name is tested.
int ChooseFileName(char *FileName, SpoolListing *listing, int first);

// One record being written, from its open to its close.
struct SpoolRecord {
  FILE *f;                  // the spool stream; the whole record waits in its buffer
  bool shared;              // the last name, which every request appends to
  bool created;             // this request made the file: its name must reach the disk too
  bool placed;              // `place` is known: the file is locked, or was made for us
  RecordPlace place;        // the file and the offset at which this record starts
  int error;                // why the last step failed (see platform.h)
  const char *failed_path;  // and what it failed on: the spool file or its directory
};

// Opens the spool stream for one record on the chosen name. Each name but the
// last is claimed with an exclusive create, and a name taken since it was
// probed sends the probe on to the next number; the last name, once every
// name exists, is shared by all and locked only in CommitSpoolFile. False
// when the open fails: FileName then holds the path that was tried, and
// record->error says why.
bool OpenSpoolFile(SpoolRecord *record, char *FileName);

// Writes the record's first three lines: the client's address, the date and
// the time, both from one reading of the clock.
void StoreHeader(FILE *f, const char *whocalledme);

// Writes the whole body, up to its first NUL, as the input line.
void StoreInput(FILE *f, const char *InputBuffer);

// Puts the record on disk: takes the lock of a shared file (only now, for the
// write and the sync), writes out what the stream buffers, syncs the file and,
// when this request made it, the spool directory, so that the name survives a
// crash too. False, with record->error and failed_path set, when any of that
// or any earlier write to the stream failed: then the record cannot be called
// kept. A shared file is unlocked before this returns.
bool CommitSpoolFile(SpoolRecord *record, const char *FileName);

// Releases the file and closes the stream; the result of closing is not
// examined.
void CloseSpoolFile(SpoolRecord *record);

// The spool file: how a submission's file is named and claimed, and the lines
// of its record.
#pragma once

#include <cstdio>

#include "records/spool_name.h"

constexpr int kFileNameSize = 260;

// Fills FileName with the name of the first spool number, from `first` on,
// that has no file (or whose existence cannot be established); when every one
// exists, the name of the last number. Returns the number chosen. The first
// few names are tested one by one; beyond them the names in use come from one
// read of the directory (afresh for `first` 0), which chooses the same file;
// when the directory cannot be read, every name is tested.
int ChooseFileName(char *FileName, int first = 0);

// Opens the spool stream on the chosen name. Each name but the last is claimed
// with an exclusive create, and a name taken since it was probed sends the
// probe on to the next number; the last name, once every name exists, is
// appended to by all, under a lock so that records never interleave.
// Returns null when the open fails; FileName then holds the path that was tried.
FILE *OpenSpoolFile(char *FileName);

// Writes the record's first three lines: the client's address, the date and
// the time, both from one reading of the clock.
void StoreHeader(FILE *f, const char *whocalledme);

// Writes the whole body, up to its first NUL, as the input line.
void StoreInput(FILE *f, const char *InputBuffer);

// Writes out what the stream still buffers and puts the file on disk. False
// when that fails or when any earlier write to the stream failed: then the
// record cannot be called kept.
bool CommitSpoolFile(FILE *f);

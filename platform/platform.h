// What differs between POSIX and Windows, and nothing else: the file, clock and
// process calls that the program needs and that the C++ library lacks.
#pragma once

#include <cstdio>

// The post-processor's command line: its path, a space and the spool file's
// name. The build checks that the settings fit.
constexpr int kCmdbufSize = 290;

// Makes sure descriptors 0 to 2 are open, so that the spool file never lands
// on one of them, and keeps a visitor's disconnect (a closed standard output,
// the server's SIGTERM) from ending the run half way.
void PrepareProcess();

// True when a file of that name exists; false when it does not or when that
// cannot be established (the existence test with mode 0).
bool FileExists(const char *path);

// Calls visit(name, context) once for each entry of the directory; false
// when the directory cannot be read (visit may then have seen some entries).
// Where the system compares names without regard to case (Windows), the
// names come with ASCII letters in upper case, so that they compare as the
// system compares them.
bool ListDirectory(const char *dir, void (*visit)(const char *name, void *context),
                   void *context);

// Creates `path` as a new file and opens it for appending in text mode.
// Returns null with *taken set when something of that name, even a dangling
// symbolic link, already exists; null with *taken clear on any other failure.
// The file is locked until CloseSpoolStream.
FILE *CreateSpoolStream(const char *path, bool *taken);

// Opens `path` for appending in text mode, creating it when it is missing,
// never through a symbolic link (on Windows: only a plain file, no reparse
// point, with no second hard link). Returns with the file locked against
// other appenders until CloseSpoolStream, so that records never interleave;
// null on failure.
FILE *AppendSpoolStream(const char *path);

// Writes out what a spool stream still buffers, releases its lock and closes
// it. The result is not examined: a record that matters was committed before.
void CloseSpoolStream(FILE *f);

// How taking the lock on an open spool file went.
enum LockOutcome {
  kLockHeld,    // locked, and the path still names the open file
  kLockBusy,    // another process holds the lock (only when not waiting)
  kLockMoved,   // locked, but the path names another file now, or nothing
  kLockFailed,  // the lock or a stat failed
};

// Takes the exclusive lock on the open file `fd` (waiting for it, unless
// `wait` is false) and checks that `path` still names that file, not a link
// or a file put there since. Writers and readers of the spool both claim a
// file this way; the lock is held until the descriptor is closed (POSIX).
LockOutcome LockNamedFile(int fd, const char *path, bool wait);

// Reads the request body from standard input as the platform's text mode
// delivers it (POSIX: as it comes; Windows: CR LF as LF, up to a Ctrl-Z): up
// to `wanted` bytes into `text`, not terminated, taking at most `announced`
// bytes from standard input and never asking for one that the text does not
// need. Returns the length of the text; *taken gets the bytes taken from
// standard input, so that the caller can drain the rest of the announced body.
size_t ReadBody(char *text, size_t wanted, long announced, long *taken);

// Asks the system to put the file under `f` on disk; false when it cannot.
// The stream must be flushed first.
bool SyncStream(FILE *f);

// Reads the clock once and writes the local date as MM/DD/YY into datebuf
// and the local time as HH:MM:SS into timebuf (9 bytes each).
void FormatLocalNow(char *datebuf, char *timebuf);

// Starts `program` with FileName as its only argument, detached from this
// process and its standard streams, and returns without waiting for it.
// The request's client-controlled variables (HTTP_*) are not passed on.
// A program that cannot be started changes nothing: this returns all the same.
void StartPostProcessor(const char *program, const char *FileName);

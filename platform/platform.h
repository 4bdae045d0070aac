// What differs between POSIX and Windows, and nothing else: the file, clock and
// process calls that the program needs and that the C++ library lacks.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>

// The post-processor's command line: its path, a space and the spool file's
// name. The build checks that the settings fit.
constexpr int kCmdbufSize = 290;

// No system the program runs on hands a program an environment string longer
// than this: Linux's limit per string (MAX_ARG_STRLEN, 32 pages) is the larger;
// Windows allows 32,767 characters per variable.
constexpr size_t kLongestVariable = 128 * 1024;

// Why a call failed: an errno value (the runtime's, on Windows), or one of the
// program's own reasons, below zero, for a file that it refuses to write to.
constexpr int kNotPlainFile = -1;  // a symbolic link, directory, FIFO, socket or device
constexpr int kNotOwnFile = -2;    // owned by another user than the program's
constexpr int kLinkedFile = -3;    // a file with more than one name (hard links)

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

// Where a record starts: its file (device and inode on POSIX, volume serial
// number and file index on Windows) and the byte offset in that file.
struct RecordPlace {
  unsigned long long device;
  unsigned long long inode;
  unsigned long long offset;
};

// Creates `path` as a new file, mode 0640 whatever the umask, and opens it for
// appending in text mode, locked until UnlockSpoolStream or the close: a
// post-processor that sweeps the spool then passes over a record still being
// written. *place is the new file, offset 0. Returns null with *error EEXIST
// when something of that name, even a dangling symbolic link, already exists;
// null with another *error on any other failure.
FILE *CreateSpoolStream(const char *path, RecordPlace *place, int *error);

// Opens the shared spool file, which every request appends to once all the
// other names are taken, for appending in text mode, without a lock (on
// Windows locked from here, as its runtime writes a stream's buffer out
// early). Never through a symbolic link or other reparse point, never
// waiting on a FIFO, and only a plain file with one name, on POSIX also of
// the program's own user: anything else is refused with *error saying why. A
// name that is free is created as CreateSpoolStream does, with *created set.
FILE *OpenSharedSpoolStream(const char *path, bool *created, int *error);

// Takes the lock on the shared spool file for one append, waiting for other
// appenders, and sets *place to the end of the file, where the record will
// start. When the name has come to name another file, or none (a
// post-processor claimed the file meanwhile), the stream, with what it has
// buffered, is moved onto the file that has the name now, made afresh with
// *created set if need be (POSIX; on Windows the open file cannot be moved).
// False with *error set, and no lock held, when that fails.
bool LockSharedSpoolStream(FILE *f, const char *path, bool *created, RecordPlace *place,
                           int *error);

// Releases the stream's lock, so that others may append or sweep.
void UnlockSpoolStream(FILE *f);

// Makes sure that nothing the stream still buffers reaches its file: for a
// record that may no longer be written there (its lock failed).
void DiscardSpoolStream(FILE *f);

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

// Reads and drops a body that came without a length, to its end: Apache
// passes a chunked body so, and closes the pipe after its last byte.
void DiscardUnannouncedBody();

// Asks the system to put the file under `f` on disk; false with *error set
// when it cannot. The stream must be flushed first.
bool SyncStream(FILE *f, int *error);

// Puts the directory's entries on disk, so that a file created in it keeps
// its name after a crash; false with *error set when that fails. True at once
// where the system needs nothing of the kind (Windows).
bool SyncDirectory(const char *dir, int *error);

// Reads the clock once into *local, as local time. False, with *local all
// zero, when the local time cannot be had.
bool LocalTime(struct tm *local);

// Starts `program` with FileName as its only argument, detached from this
// process and its standard streams, and returns without waiting for it. Its
// environment is this process's without the request's client-controlled
// variables (HTTP_*) and with the "NAME=value" strings of `handoff` (a list
// ending in null) added, each in place of any variable of that name. False
// with *error set when the program cannot be started.
bool StartPostProcessor(const char *program, const char *FileName, const char *const handoff[],
                        int *error);

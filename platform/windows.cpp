// The platform layer on Windows, on the C runtime's own functions.
#if defined(_WIN32)

#include "platform/platform.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

// Windows sends a console program no signal on a disconnect, and its standard
// handles are whatever the server gave it: nothing to do.
void PrepareProcess() {}

bool FileExists(const char *path) { return _access(path, 0) == 0; }

// The names are probed one by one on Windows, with the runtime's _access.
bool ListDirectory(const char *, void (*)(const char *, void *), void *) { return false; }

// Other appenders wait here until the unlock: the runtime's append mode seeks
// to the end before each write, which alone would let two records interleave.
static bool LockWhole(FILE *f) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  OVERLAPPED at = {};
  return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at) != 0;
}

FILE *CreateSpoolStream(const char *path, RecordPlace *place, int *error) {
  int fd = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_APPEND | _O_TEXT | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
  if (fd == -1) {
    *error = errno;
    return nullptr;
  }
  *place = RecordPlace{};
  FILE *f = _fdopen(fd, "a");
  if (f == nullptr) {
    *error = errno;
    _close(fd);
  }
  return f;
}

// Where the record in the shared file starts, taken under the lock at the open.
static RecordPlace shared_place;

// The runtime writes a stream's buffer out at each fprintf, so the lock is
// taken at the open, before the first line, and held to the commit. The name
// needs no sync of the directory on Windows, so *created stays as it is.
FILE *OpenSharedSpoolStream(const char *path, bool *, int *error) {
  FILE *f = fopen(path, "a");
  if (f == nullptr) {
    *error = errno;
    return nullptr;
  }
  if (!LockWhole(f)) {
    *error = EACCES;
    fclose(f);
    return nullptr;
  }
  shared_place = RecordPlace{};
  long long length = _filelengthi64(_fileno(f));
  shared_place.offset = length > 0 ? static_cast<unsigned long long>(length) : 0;
  return f;
}

// Locked since the open; an open file cannot be moved away on Windows, so
// the name still names it.
bool LockSharedSpoolStream(FILE *, const char *, bool *, RecordPlace *place, int *) {
  *place = shared_place;
  return true;
}

void UnlockSpoolStream(FILE *f) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  OVERLAPPED at = {};
  UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &at);
}

void DiscardSpoolStream(FILE *f) {
  int nothing = _open("NUL", _O_WRONLY);
  if (nothing == -1 || _dup2(nothing, _fileno(f)) == -1) {
    _close(_fileno(f));
  }
  if (nothing != -1) {
    _close(nothing);
  }
}

bool SyncStream(FILE *f, int *error) {
  if (_commit(_fileno(f)) != 0) {
    *error = errno;
    return false;
  }
  return true;
}

// NTFS keeps a new file's name with the file: nothing to do.
bool SyncDirectory(const char *, int *) { return true; }

bool LocalTime(struct tm *local) {
  time_t now = time(nullptr);
  if (localtime_s(local, &now) != 0) {
    std::memset(local, 0, sizeof *local);
    return false;
  }
  return true;
}

// Removes every HTTP_* variable, which the visitor's request headers set, so
// that none of them reaches the post-processor.
static void DropClientVariables() {
  // Windows limits a variable's name to 32767 characters.
  static char name[32768];
  size_t i = 0;
  while (_environ[i] != nullptr) {
    const char *entry = _environ[i];
    const char *equals = std::strchr(entry, '=');
    size_t length = equals != nullptr ? static_cast<size_t>(equals - entry) : std::strlen(entry);
    if (std::strncmp(entry, "HTTP_", 5) != 0 || length >= sizeof name) {
      ++i;
      continue;
    }
    std::memcpy(name, entry, length);
    name[length] = '\0';
    // Removal shifts the entries after it down into place i.
    if (_putenv_s(name, "") != 0) {
      ++i;
    }
  }
}

bool StartPostProcessor(const char *program, const char *FileName, const char *const handoff[],
                        int *error) {
  DropClientVariables();
  for (; *handoff != nullptr; ++handoff) {
    _putenv(*handoff);
  }
  // The command line that "start" would run. A path with a space is quoted so
  // that the spool file stays the program's first argument.
  const char *quote = std::strchr(program, ' ') != nullptr ? "\"" : "";
  char cmdbuf[kCmdbufSize];
  int length = snprintf(cmdbuf, sizeof cmdbuf, "%s%s%s %s", quote, program, quote, FileName);
  if (length < 0 || length >= kCmdbufSize) {
    *error = ENAMETOOLONG;
    return false;
  }
  // Not through cmd.exe and "start": cmd.exe inherits our standard output, and
  // its complaint about a missing program would land in the response before
  // the CGI header. No handle is inherited, so the server sees our output end
  // when we exit, and the child has no console to tie it to ours.
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  const DWORD detached = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  // Leave the server's job object where it allows that, so that the
  // post-processor outlives a job that is closed when we end.
  if (CreateProcessA(program, cmdbuf, nullptr, nullptr, FALSE,
                     detached | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup,
                     &process) ||
      CreateProcessA(program, cmdbuf, nullptr, nullptr, FALSE, detached, nullptr, nullptr,
                     &startup, &process)) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
  }
  DWORD failure = GetLastError();
  *error = failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND ? ENOENT
           : failure == ERROR_ACCESS_DENIED                                     ? EACCES
                                                                                : EIO;
  return false;
}

#endif

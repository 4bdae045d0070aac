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

#include "platform/text_mode.h"

void PrepareProcess() {
  // Text mode would read CR LF as one byte, so fewer bytes than CONTENT_LENGTH
  // announces would come, and a read for the rest would wait on a pipe that
  // the server keeps open (IIS does) until the server's timeout; a Ctrl-Z would
  // end the input for good. The body is read raw, and seen as text mode sees
  // it (ReadBody). Windows sends a console program no signal on a disconnect:
  // nothing else to do.
  _setmode(_fileno(stdin), _O_BINARY);
}

bool FileExists(const char *path) { return _access(path, 0) == 0; }

// The names are probed one by one on Windows, with the runtime's _access.
bool ListDirectory(const char *, void (*)(const char *, void *), void *) { return false; }

// Other appenders wait here until we close: the runtime's append mode seeks to
// the end before each write, which alone would let two records interleave.
static bool LockWhole(FILE *f) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  OVERLAPPED at = {};
  return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at) != 0;
}

FILE *CreateSpoolStream(const char *path, bool *taken) {
  int fd = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_APPEND | _O_TEXT | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
  *taken = fd == -1 && errno == EEXIST;
  if (fd == -1) {
    return nullptr;
  }
  FILE *f = _fdopen(fd, "a");
  if (f == nullptr) {
    _close(fd);
  }
  return f;
}

FILE *AppendSpoolStream(const char *path) {
  FILE *f = fopen(path, "a");
  if (f != nullptr && !LockWhole(f)) {
    fclose(f);
    return nullptr;
  }
  return f;
}

bool SyncStream(FILE *f) { return _commit(_fileno(f)) == 0; }

static size_t ReadStandardInput(char *raw, size_t count, void *) {
  return fread(raw, 1, count, stdin);
}

size_t ReadBody(char *text, size_t wanted, long announced, long *taken) {
  return ReadAsTextMode(text, wanted, announced, ReadStandardInput, nullptr, taken);
}

void FormatLocalNow(char *datebuf, char *timebuf) {
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_s(&local, &now) != 0) {
    std::memset(&local, 0, sizeof local);
  }
  strftime(datebuf, 9, "%m/%d/%y", &local);
  strftime(timebuf, 9, "%H:%M:%S", &local);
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

void StartPostProcessor(const char *program, const char *FileName) {
  DropClientVariables();
  // The command line that "start" would run. A path with a space is quoted so
  // that the spool file stays the program's first argument.
  const char *quote = std::strchr(program, ' ') != nullptr ? "\"" : "";
  char cmdbuf[kCmdbufSize];
  int length = snprintf(cmdbuf, sizeof cmdbuf, "%s%s%s %s", quote, program, quote, FileName);
  if (length < 0 || length >= kCmdbufSize) {
    return;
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
  }
}

#endif

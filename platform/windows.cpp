// The platform layer on Windows: the C runtime where it serves, the system's
// wide-character calls for every path, so that settings written in UTF-8 name
// the folders they say.
#if defined(_WIN32)

#include "platform/platform.h"

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <ctime>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "platform/text_mode.h"

// The paths are the spool folder and its file names, which the build keeps
// within MAX_PATH bytes of UTF-8; in UTF-16 a text never has more units than
// it has bytes in UTF-8.
constexpr int kWidePathSize = MAX_PATH;
// A path as the system resolves it may be longer: a \\?\ prefix, a folder
// reached through links.
constexpr DWORD kFinalPathSize = 32768;
// A name from a directory listing, MAX_PATH units, as UTF-8: at most three
// bytes a unit (four for a pair of two).
constexpr int kListedNameSize = 3 * MAX_PATH + 1;

// The UTF-8 text as UTF-16 in `wide` (of `size` units); false when it is not
// UTF-8 or does not fit.
static bool Widen(const char *text, wchar_t *wide, int size) {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, size) > 0;
}

// The errno value that says best why a system call failed.
static int ErrorFrom(DWORD failure) {
  switch (failure) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

void PrepareProcess() {
  // Text mode would read CR LF as one byte, so fewer bytes than CONTENT_LENGTH
  // announces would come, and a read for the rest would wait on a pipe that
  // the server keeps open (IIS does) until the server's timeout; a Ctrl-Z would
  // end the input for good. The body is read raw, and seen as text mode sees
  // it (ReadBody). Windows sends a console program no signal on a disconnect:
  // nothing else to do.
  _setmode(_fileno(stdin), _O_BINARY);
}

bool FileExists(const char *path) {
  wchar_t wide[kWidePathSize];
  return Widen(path, wide, kWidePathSize) && _waccess(wide, 0) == 0;
}

bool ListDirectory(const char *dir, void (*visit)(const char *name, void *context),
                   void *context) {
  static const wchar_t kEveryName[] = L"\\*";
  wchar_t pattern[kWidePathSize + sizeof kEveryName / sizeof kEveryName[0]];
  int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, dir, -1, pattern, kWidePathSize);
  if (units <= 0) {
    return false;
  }
  wchar_t *end = pattern + units - 1;
  const wchar_t *suffix = kEveryName;
  if (end > pattern && (end[-1] == L'\\' || end[-1] == L'/')) {
    ++suffix;
  }
  std::memcpy(end, suffix, (wcslen(suffix) + 1) * sizeof(wchar_t));

  WIN32_FIND_DATAW found;
  HANDLE listing = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch,
                                    nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (listing == INVALID_HANDLE_VALUE) {
    // A root folder has no "." and "..": nothing matches when it is empty.
    return GetLastError() == ERROR_FILE_NOT_FOUND;
  }
  do {
    char name[kListedNameSize];
    if (WideCharToMultiByte(CP_UTF8, 0, found.cFileName, -1, name, sizeof name, nullptr,
                            nullptr) > 0) {
      // Windows compares names without regard to case: cgi5.hfo is the file
      // CGI5.HFO. Spool names are ASCII, so upper-casing ASCII is enough for
      // them to compare as the system compares them.
      for (char *c = name; *c != '\0'; ++c) {
        if (*c >= 'a' && *c <= 'z') {
          *c = static_cast<char>(*c - 'a' + 'A');
        }
      }
      visit(name, context);
    }
  } while (FindNextFileW(listing, &found));
  bool complete = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(listing);
  return complete;
}

// The whole file, to its largest possible end: other appenders and readers
// that lock it wait, or see that a record is being written. Windows locks are
// mandatory: no other handle reads or writes the file while it is held.
static bool LockWhole(HANDLE h) {
  OVERLAPPED at = {};
  return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at) != 0;
}

// Windows frees a lock left on a closed handle only when it gets to it; until
// then a reader would find the file still locked.
static void UnlockWhole(HANDLE h) {
  OVERLAPPED at = {};
  UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &at);
}

static HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// The file under `h` and its present end.
static bool PlaceOf(HANDLE h, RecordPlace *place, int *error) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    *error = ErrorFrom(GetLastError());
    return false;
  }
  place->device = info.dwVolumeSerialNumber;
  place->inode = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  place->offset = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return true;
}

FILE *CreateSpoolStream(const char *path, RecordPlace *place, int *error) {
  wchar_t wide[kWidePathSize];
  if (!Widen(path, wide, kWidePathSize)) {
    *error = EINVAL;
    return nullptr;
  }
  // _O_EXCL fails on any existing name, a link included, so the file is always
  // one that this process made.
  int fd = _wopen(wide, _O_WRONLY | _O_CREAT | _O_EXCL | _O_APPEND | _O_TEXT | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
  if (fd == -1) {
    *error = errno;
    return nullptr;
  }
  // Held until UnlockSpoolStream: a post-processor run over the whole folder
  // can tell a record that is still being written.
  if (!LockWhole(HandleOf(fd))) {
    *error = ErrorFrom(GetLastError());
    _close(fd);
    return nullptr;
  }
  if (!PlaceOf(HandleOf(fd), place, error)) {
    UnlockWhole(HandleOf(fd));
    _close(fd);
    return nullptr;
  }
  place->offset = 0;
  FILE *f = _fdopen(fd, "a");
  if (f == nullptr) {
    *error = errno;
    UnlockWhole(HandleOf(fd));
    _close(fd);
  }
  return f;
}

// A path as the system resolves it, links followed, in `path` (of `size`
// units).
static bool FinalPath(HANDLE h, wchar_t *path, DWORD size) {
  DWORD units = GetFinalPathNameByHandleW(h, path, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  return units > 0 && units < size;
}

// Where the name in `path` begins: after its last separator.
static const wchar_t *NameIn(const wchar_t *path) {
  const wchar_t *name = path;
  for (const wchar_t *c = path; *c != L'\0'; ++c) {
    if (*c == L'\\' || *c == L'/') {
      name = c + 1;
    }
  }
  return name;
}

// True when the open file `h` is the entry that `path` names in its folder,
// not a file elsewhere that a link of that name leads to. Windows opens a
// reparse point as itself when asked to, but a system may also show links as
// plain files (Wine does so with POSIX symbolic links).
static bool IsEntryAt(HANDLE h, const wchar_t *path) {
  const wchar_t *name = NameIn(path);
  wchar_t dir[kWidePathSize];
  size_t dir_length = static_cast<size_t>(name - path);
  if (dir_length == 0) {
    dir[0] = L'.';
    dir[1] = L'\0';
  } else {
    std::memcpy(dir, path, dir_length * sizeof(wchar_t));
    dir[dir_length] = L'\0';
  }
  HANDLE folder = CreateFileW(dir, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) {
    return false;
  }
  static wchar_t folder_path[kFinalPathSize];
  static wchar_t file_path[kFinalPathSize];
  bool resolved = FinalPath(folder, folder_path, kFinalPathSize) &&
                  FinalPath(h, file_path, kFinalPathSize);
  CloseHandle(folder);
  if (!resolved) {
    return false;
  }
  // The file's path must be the folder's, a backslash (unless the folder is
  // a root, which ends in one) and the name, without regard to case.
  int folder_length = static_cast<int>(wcslen(folder_path));
  if (CompareStringOrdinal(file_path, folder_length, folder_path, folder_length, TRUE) !=
      CSTR_EQUAL) {
    return false;
  }
  const wchar_t *rest = file_path + folder_length;
  if (folder_length == 0 || folder_path[folder_length - 1] != L'\\') {
    if (*rest != L'\\') {
      return false;
    }
    ++rest;
  }
  return CompareStringOrdinal(rest, -1, name, -1, TRUE) == CSTR_EQUAL;
}

// Opens the existing file, or creates it exclusively when it is missing, so
// that a dangling link is never followed to create its target; *created is
// set when it was made here. INVALID_HANDLE_VALUE with *error set on failure.
static HANDLE OpenOrCreate(const wchar_t *path, bool *created, int *error) {
  // A reparse point (a symbolic link, a junction) is opened as itself, not
  // followed. Not shared for deletion: while the file is open nobody can move
  // it away or put another in its place, so the lock taken on it is on the
  // file that has the name.
  const DWORD access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD failure = ERROR_SUCCESS;
  // A second round only for a file created by another request meanwhile.
  for (int round = 0; round < 2 && h == INVALID_HANDLE_VALUE; ++round) {
    h = CreateFileW(path, access, share, nullptr, OPEN_EXISTING, flags, nullptr);
    failure = GetLastError();
    if (h != INVALID_HANDLE_VALUE || failure != ERROR_FILE_NOT_FOUND) {
      break;
    }
    h = CreateFileW(path, access, share, nullptr, CREATE_NEW, flags, nullptr);
    failure = GetLastError();
    if (h != INVALID_HANDLE_VALUE) {
      *created = true;
    } else if (failure != ERROR_FILE_EXISTS) {
      break;
    }
  }
  if (h == INVALID_HANDLE_VALUE) {
    // A name that can be neither opened nor made is a link that leads
    // nowhere; one that may not be written to, a folder or a device.
    DWORD attributes = GetFileAttributesW(path);
    bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    *error = failure == ERROR_FILE_EXISTS || folder ? kNotPlainFile : ErrorFrom(failure);
  }
  return h;
}

// True when the open file `h` at `path` is a plain file with no other name:
// through a link or a second hard link the records would land in a file
// outside the spool folder. *error says why not.
static bool IsPlainFile(HANDLE h, const wchar_t *path, int *error) {
  BY_HANDLE_FILE_INFORMATION info;
  const DWORD not_plain = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
  if (GetFileType(h) != FILE_TYPE_DISK) {
    // A FIFO or a device that the system shows in the folder.
    *error = kNotPlainFile;
  } else if (!GetFileInformationByHandle(h, &info)) {
    *error = ErrorFrom(GetLastError());
  } else if ((info.dwFileAttributes & not_plain) != 0 || !IsEntryAt(h, path)) {
    *error = kNotPlainFile;
  } else if (info.nNumberOfLinks != 1) {
    *error = kLinkedFile;
  } else {
    return true;
  }
  return false;
}

// Where the record in the shared file starts, taken under the lock at the open.
static RecordPlace shared_place;

// The runtime writes a stream's buffer out at each fprintf, so the lock is
// taken at the open, before the first line, and held to the commit.
FILE *OpenSharedSpoolStream(const char *path, bool *created, int *error) {
  wchar_t wide[kWidePathSize];
  if (!Widen(path, wide, kWidePathSize)) {
    *error = EINVAL;
    return nullptr;
  }
  HANDLE h = OpenOrCreate(wide, created, error);
  if (h == INVALID_HANDLE_VALUE) {
    return nullptr;
  }
  if (!IsPlainFile(h, wide, error)) {
    CloseHandle(h);
    return nullptr;
  }
  if (!LockWhole(h)) {
    *error = ErrorFrom(GetLastError());
    CloseHandle(h);
    return nullptr;
  }
  if (!PlaceOf(h, &shared_place, error)) {
    UnlockWhole(h);
    CloseHandle(h);
    return nullptr;
  }
  // The runtime's append mode seeks to the end before each write; the lock
  // keeps two records from interleaving.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_TEXT);
  if (fd == -1) {
    *error = errno;
    UnlockWhole(h);
    CloseHandle(h);
    return nullptr;
  }
  FILE *f = _fdopen(fd, "a");
  if (f == nullptr) {
    *error = errno;
    UnlockWhole(h);
    _close(fd);
  }
  return f;
}

// Locked since the open; an open file cannot be moved away on Windows (it is
// not open for deletion), so the name still names it.
bool LockSharedSpoolStream(FILE *, const char *, bool *, RecordPlace *place, int *) {
  *place = shared_place;
  return true;
}

void UnlockSpoolStream(FILE *f) { UnlockWhole(HandleOf(_fileno(f))); }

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

static size_t ReadStandardInput(char *raw, size_t count, void *) {
  return fread(raw, 1, count, stdin);
}

size_t ReadBody(char *text, size_t wanted, long announced, long *taken) {
  return ReadAsTextMode(text, wanted, announced, ReadStandardInput, nullptr, taken);
}

void DiscardUnannouncedBody() {
  // An answer written over a body left unread is lost with the connection.
  static char discard[16384];
  while (fread(discard, 1, sizeof discard, stdin) > 0) {
  }
}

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

// Quotes for an argument that holds a blank, so that it stays one argument.
// Windows names hold no quote, and neither a program's path nor a spool file's
// name ends in a backslash, the one other character that quoting would have
// to escape.
static const char *QuoteFor(const char *argument) {
  return std::strpbrk(argument, " \t") != nullptr ? "\"" : "";
}

bool StartPostProcessor(const char *program, const char *FileName, const char *const handoff[],
                        int *error) {
  DropClientVariables();
  // The runtime passes what it sets on to the system's environment, which the
  // child inherits.
  for (; *handoff != nullptr; ++handoff) {
    _putenv(*handoff);
  }
  // The command line that "start" would run: the program, then the spool
  // file as its one argument, even in a folder such as c:\form spool.
  const char *program_quote = QuoteFor(program);
  const char *file_quote = QuoteFor(FileName);
  char cmdbuf[kCmdbufSize];
  int length = snprintf(cmdbuf, sizeof cmdbuf, "%s%s%s %s%s%s", program_quote, program,
                        program_quote, file_quote, FileName, file_quote);
  if (length < 0 || length >= kCmdbufSize) {
    *error = ENAMETOOLONG;
    return false;
  }
  wchar_t wide_program[kCmdbufSize];
  wchar_t wide_cmdbuf[kCmdbufSize];
  if (!Widen(program, wide_program, kCmdbufSize) || !Widen(cmdbuf, wide_cmdbuf, kCmdbufSize)) {
    *error = EINVAL;
    return false;
  }
  // Not through cmd.exe and "start": cmd.exe inherits our standard output, and
  // its complaint about a missing program would land in the response before
  // the CGI header. No handle is inherited, so the server sees our output end
  // when we exit, and the child has no console to tie it to ours.
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  const DWORD detached = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  // Leave the server's job object where it allows that, so that the
  // post-processor outlives a job that is closed when we end.
  if (CreateProcessW(wide_program, wide_cmdbuf, nullptr, nullptr, FALSE,
                     detached | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup,
                     &process) ||
      CreateProcessW(wide_program, wide_cmdbuf, nullptr, nullptr, FALSE, detached, nullptr,
                     nullptr, &startup, &process)) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
  }
  *error = ErrorFrom(GetLastError());
  return false;
}

#endif

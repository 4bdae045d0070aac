// What a Windows process sees of the spool, for the tests under Wine:
//   win-probe lock FILE   exit 0 when an exclusive lock on FILE can be taken at
//                         once (and is let go), 1 when another process holds one
//   win-probe list DIR    the names that ListDirectory gives, one a line
// Arguments are read as Unicode and written out as UTF-8; exit 2 on any other
// failure.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "platform/platform.h"

static void PrintName(const char *name, void *) { printf("%s\n", name); }

int main() {
  _setmode(_fileno(stdout), _O_BINARY);
  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 3) {
    return 2;
  }
  if (std::wcscmp(argv[1], L"lock") == 0) {
    HANDLE h = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      return 2;
    }
    OVERLAPPED at = {};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &at)) {
      UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &at);
      return 0;
    }
    return GetLastError() == ERROR_LOCK_VIOLATION ? 1 : 2;
  }
  if (std::wcscmp(argv[1], L"list") == 0) {
    char dir[MAX_PATH * 3];
    if (WideCharToMultiByte(CP_UTF8, 0, argv[2], -1, dir, sizeof dir, nullptr, nullptr) <= 0) {
      return 2;
    }
    return ListDirectory(dir, PrintName, nullptr) ? 0 : 2;
  }
  return 2;
}

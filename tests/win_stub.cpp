// A post-processor for the Windows tests: records its arguments (as UTF-8)
// and its environment in its working directory (post.args, written last, and
// post.env). With a file "hold" present it then waits for "release" before it
// writes post.finished.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

static bool Exists(const char *name) { return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES; }

int main() {
  FILE *env = fopen("post.env", "wb");
  if (env != nullptr) {
    for (char **entry = _environ; *entry != nullptr; ++entry) {
      fprintf(env, "%s\n", *entry);
    }
    fclose(env);
  }
  // From the command line as it was given, not through the code page.
  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  FILE *args = fopen("post.tmp", "wb");
  if (argv == nullptr || args == nullptr) {
    return 1;
  }
  fprintf(args, "argc=%d\n", argc - 1);
  for (int i = 1; i < argc; ++i) {
    char arg[32768];
    if (WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg, sizeof arg, nullptr, nullptr) <= 0) {
      arg[0] = '\0';
    }
    fprintf(args, "arg=%s\n", arg);
  }
  fclose(args);
  MoveFileExA("post.tmp", "post.args", MOVEFILE_REPLACE_EXISTING);
  if (Exists("hold")) {
    for (int i = 0; i < 600 && !Exists("release"); ++i) {
      Sleep(100);
    }
    FILE *done = fopen("post.finished", "wb");
    if (done != nullptr) {
      fclose(done);
    }
  }
  return 0;
}

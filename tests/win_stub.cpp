// A post-processor for the Windows tests: records its arguments and its
// environment in its working directory (post.args, written last, and
// post.env). With a file "hold" present it then waits for "release" before it
// writes post.finished.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

static bool Exists(const char *name) { return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES; }

int main(int argc, char **argv) {
  FILE *env = fopen("post.env", "wb");
  if (env != nullptr) {
    for (char **entry = _environ; *entry != nullptr; ++entry) {
      fprintf(env, "%s\n", *entry);
    }
    fclose(env);
  }
  FILE *args = fopen("post.tmp", "wb");
  if (args == nullptr) {
    return 1;
  }
  fprintf(args, "argc=%d\n", argc - 1);
  for (int i = 1; i < argc; ++i) {
    fprintf(args, "arg=%s\n", argv[i]);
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

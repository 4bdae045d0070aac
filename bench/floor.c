/* The floor: the system work one request needs and nothing else. It reads the
   body, creates one new file exclusively, writes the record in one write,
   syncs and closes it, prints the page and starts the post-processor
   detached. Built statically, like formspool. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char **environ;

static char body[4096];
static char record[8192];
static char path[512];

int main(void) {
  const char *length_text = getenv("CONTENT_LENGTH");
  long length = length_text ? strtol(length_text, NULL, 10) : 0;
  if (length > 4095) length = 4095;
  ssize_t got = 0;
  while (got < length) {
    ssize_t n = read(0, body + got, (size_t)(length - got));
    if (n <= 0) break;
    got += n;
  }
  body[got] = 0;
  snprintf(path, sizeof path, "%s/floor%ld.HFO", FLOOR_SPOOL_DIR, (long)getpid());
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0666);
  int n = snprintf(record, sizeof record, "URL=%s\nInput = %s\n", getenv("REMOTE_ADDR"), body);
  int ok = fd >= 0 && write(fd, record, (size_t)n) == n && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  fputs("Content-type: text/html\n\n", stdout);
  fputs(ok ? "<HEAD><TITLE>Submitted OK</TITLE></HEAD>\n"
             "<BODY><h2>Your information has been accepted.  Thank You!</h2>\n"
           : "<HEAD><TITLE>Server file I/O error</TITLE></HEAD>\n", stdout);
  fputs("<h3><A href=\"\">Return</a></h3></BODY>\n", stdout);
  fflush(stdout);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char *argv[] = {FLOOR_POSTPROCESSOR, path, NULL};
  pid_t pid;
  posix_spawn(&pid, argv[0], &actions, &attr, argv, environ);
  return 0;
}

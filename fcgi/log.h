// The responder's own log: one line per event on standard error (the journal,
// under systemd), or in the file --log names. The request's complaints
// ("formspool: PATH: reason") go to the web server's error log as well.
#pragma once

#include <cstddef>

// Makes `path` standard error from now on, appended to ("" leaves standard
// error as it is). False when it cannot be opened; standard error stays.
// Called again (SIGHUP, after logrotate has moved the file), it opens the
// file anew.
bool OpenLog(const char *path);

// Opens the file that OpenLog opened anew (SIGHUP); true at once when the
// log is standard error as it came.
bool ReopenLog();

// One line "formspool-fcgi[PID]: <text>", written in one piece so that the
// lines of several workers never interleave; a UTC time stamp first when the
// log is a file.
void Say(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes text that already has the shape of log lines (the driver's
// complaints) as it is, after a time stamp when the log is a file.
void SayRaw(const char *text, size_t length);

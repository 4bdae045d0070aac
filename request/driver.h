// The request driver: one CGI request from entry to exit.
#pragma once

#include <cstdint>

#include "settings.h"

// One byte more than the most body bytes recorded, a build setting.
constexpr int kInputBufferSize = FORMSPOOL_BODY_LIMIT + 1;

// The request body as a NUL-terminated string: at most FORMSPOOL_BODY_LIMIT
// body bytes.
extern char InputBuffer[kInputBufferSize];

// Reads CONTENT_LENGTH's text as a decimal number the way strtol does
// (leading blanks, a sign, digits up to the first non-digit); 0 when it is
// absent or holds no digits.
long AnnouncedLength(const char *text);

// Runs the request whose details are in the CGI environment and whose body is
// on standard input: records it in a new spool file, answers on standard
// output and starts the post-processor on the file. Started by hand (no
// GATEWAY_INTERFACE) with the one argument --help or --version, it prints
// that instead and touches nothing; a web server's arguments are ignored.
// Returns the exit status, which is 0 whatever happened.
int RunRequest(int argc, char **argv);

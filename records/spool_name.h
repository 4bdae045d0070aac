// Spool file names: CGI<n>.HFO for n from 0 to 9999, written in decimal with no
// sign and no leading zero. The writer names files this way and the delivery
// stage takes only files named this way; both use the one parser below.
#pragma once

#include <cstddef>

constexpr int kLastSpoolNumber = 9999;

// The spool number in a file's base name, or -1 when the name is not exactly
// a spool name as the writer makes it ("CGI05.HFO", "CGI10000.HFO" and
// "cgi5.hfo" are not).
int ParseSpoolName(const char *name);

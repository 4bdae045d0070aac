// How the responder hands a record on: as the CGI does, by starting the
// post-processor on it (spawn), or not at all, leaving it to the delivery
// daemon, formspool-post watch, which learns of the record as its file is
// closed (watch).
//
// The request driver starts the post-processor through posix_spawn, and the
// responder is linked with that call wrapped (-Wl,--wrap=posix_spawn): the
// driver stays the very code the CGI runs, and in watch mode the wrapper
// starts nothing. No other part of the responder spawns anything.
#pragma once

enum HandOffMode { kHandOffSpawn, kHandOffWatch };

// Chooses the mode for every request served after it.
void SetHandOff(HandOffMode mode);
HandOffMode HandOff();

// The mode a setting names ("spawn" or "watch"); false for any other text.
bool ParseHandOff(const char *text, HandOffMode *mode);

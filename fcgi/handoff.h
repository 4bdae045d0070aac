// How the responder hands a record on: as the CGI does, by starting the
// post-processor on it (spawn), or not at all, leaving it to the delivery
// daemon, formspool-post watch, which learns of the record as its file is
// closed (watch).
//
// The request driver starts the post-processor through posix_spawn, and the
// responder is linked with that call wrapped (-Wl,--wrap=posix_spawn): the
// driver stays the very code the CGI runs, and in watch mode the wrapper
// starts nothing but sends the post-processor's variables to the daemon's
// socket in the spool directory (see record_format.h), so that the daemon
// marks cut and failed submissions as a post-processor would. fclose is
// wrapped too: the record's file stays open until that message is sent. No
// other part of the responder spawns anything or closes a file of its own.
#pragma once

enum HandOffMode { kHandOffSpawn, kHandOffWatch };

// Chooses the mode for every request served after it.
void SetHandOff(HandOffMode mode);
HandOffMode HandOff();

// Lets go of the record the request wrote, if the hand-off has not: called
// after every request, which may have ended without one.
void EndHandOff();

// The mode a setting names ("spawn" or "watch"); false for any other text.
bool ParseHandOff(const char *text, HandOffMode *mode);

// formspool-post watch: the delivery stage as a daemon. It learns of each
// finished record from the kernel (inotify: the writer has closed the file)
// instead of being started once per submission, delivers what has gathered in
// one transaction, and sweeps at a fixed interval as well, so that an event
// it missed (a full event queue, a record written while it was stopped)
// delays a submission but never loses it.
#pragma once

#include "deliver/delivery.h"
#include "deliver/exit_codes.h"

class Log;
struct Config;

// Watches config.spool_dir, which `delivery` delivers from. Runs until SIGTERM or SIGINT, which let the batch in hand finish (its mails
// are left to the next sweep), and returns kExitOk then. SIGHUP opens the log
// file anew. Returns another status only when it cannot go on: no event queue,
// or the spool directory removed or moved away.
ExitCode Watch(const Config &config, Delivery &delivery, Log &log);

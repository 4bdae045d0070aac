// formspool-post's exit statuses. Each failure has its own, so that cron, a
// monitor or the owner can tell them apart; when several happen in one run,
// the first in this list's order of precedence wins (see Worse).
#pragma once

enum ExitCode {
  kExitOk = 0,           // delivered (or nothing to do); check: nothing wrong
  kExitProblems = 1,     // check found something wrong
  kExitBadRecord = 65,   // a file held no record: moved to bad/, not stored
  kExitNoInput = 66,     // the file or directory to deliver does not exist
  kExitMail = 69,        // a mail could not be handed over: stored, retried later
  kExitSpool = 73,       // a spool file could not be claimed or archived: left for a later run
  kExitStore = 74,       // the store could not be opened or written: records wait in new/
  kExitStoreBusy = 75,   // the store was busy or out of reach: records wait in new/
  kExitRefused = 77,     // not a spool file in the spool directory: refused
  kExitConfig = 78,      // the configuration file is not usable
  kExitUsage = 64,       // wrong command line
};

// The status to report when both a and b happened.
inline ExitCode Worse(ExitCode a, ExitCode b) {
  static constexpr ExitCode kOrder[] = {kExitUsage,  kExitConfig,    kExitRefused,
                                        kExitStore,  kExitStoreBusy, kExitSpool,
                                        kExitNoInput, kExitMail,     kExitBadRecord,
                                        kExitProblems};
  for (ExitCode code : kOrder) {
    if (a == code || b == code) {
      return code;
    }
  }
  return kExitOk;
}

// A notifier tells the owner of one stored submission. The delivery logic
// calls it only after the submission is committed, and records the outcome in
// the store, so that a later run retries what failed.
#pragma once

#include <string>

#include "deliver/submission.h"

struct NotifyResult {
  bool handed_over = false;  // the message is now the mail system's (or the channel's)
  std::string error;         // when not: one line saying why, for the log and the store
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual NotifyResult Notify(const Submission &submission) = 0;
};

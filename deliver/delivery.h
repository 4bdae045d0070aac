// The delivery logic: claimed spool files become stored submissions, then
// archived files, then mails. Written once for every store and notifier.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "deliver/claim.h"
#include "deliver/config.h"
#include "deliver/exit_codes.h"
#include "deliver/notifier.h"
#include "deliver/store.h"

class Log;

// What the capture program said about the record it has just written, in the
// environment of the run it started. Absent in a sweep.
struct Handoff {
  std::optional<std::string> content_type;
  std::optional<long long> content_length;
  std::optional<std::string> answer;    // "accepted" or "io-error"
  std::optional<long long> body_bytes;  // body bytes the record holds
  struct RecordId {
    unsigned long long device = 0, inode = 0, offset = 0;
  };
  std::optional<RecordId> record;

  // Reads CONTENT_TYPE, CONTENT_LENGTH and the capture program's variables
  // from `get` (which returns nullptr for one that is not set).
  static Handoff From(const std::function<const char *(const char *)> &get);
  // The same from the environment of a run started for one record.
  static Handoff FromEnvironment();
};

class Delivery {
 public:
  // Finds the hand-off that describes a record of a claimed file, given the
  // record's offset and how many records the file holds; nullptr for none.
  using HandoffFor =
      std::function<const Handoff *(const ClaimedFile &file, uint64_t offset, size_t records)>;

  // `notifier` may be null: mail is off.
  Delivery(const Config &config, Store &store, Notifier *notifier, Spool &spool, Log &log);

  // Delivers one spool file, waiting for the request that writes it.
  ExitCode DeliverFile(const std::string &spool_name, const Handoff &handoff);
  // Delivers every spool file that no request holds, finishes what crashed
  // runs left in new/, retries due mails and applies the retention period.
  // `busy`, when given, gets the spool names passed over because locked;
  // `told`, when given, finds the hand-offs of the records it delivers.
  ExitCode Sweep(std::vector<std::string> *busy = nullptr, const HandoffFor &told = nullptr);
  // Delivers the named spool files as a sweep does (straight from the spool,
  // up to kBatch files per transaction), passing over those that a request
  // still holds; `busy`, when given, gets their names. Nothing else.
  ExitCode DeliverNames(const std::vector<std::string> &names,
                        std::vector<std::string> *busy = nullptr,
                        const HandoffFor &told = nullptr);
  // Claims the named spool files into new/ for a delivery a little later,
  // which frees their numbers at once; passes over those that a request still
  // holds (their names go to `busy`). Sets *failed when one cannot be claimed.
  // A record without a body waits out the grace period unless `finished`
  // says its writer is done with its file.
  std::vector<ClaimedFile> ClaimNames(const std::vector<std::string> &names,
                                      std::vector<std::string> *busy, bool *failed,
                                      const std::function<bool(const struct stat &)> &finished);
  // Delivers files claimed by ClaimNames in one transaction, applying to each
  // record the hand-off that `told` finds for it.
  ExitCode DeliverClaimed(std::vector<ClaimedFile> files, const HandoffFor &told);
  // From now on, a sweep or DeliverNames stops between batches once `stop`
  // returns true, and a batch then leaves its mails to a later run (they are
  // stored as pending). For a daemon's SIGTERM.
  void StopWhen(std::function<bool()> stop) { stop_ = std::move(stop); }

  // Files claimed per transaction in a sweep, at most: each holds its lock
  // through an open descriptor, and a commit costs a sync.
  static constexpr size_t kBatch = 1000;
  // Files per transaction here: kBatch, or fewer when the limit on open files
  // (raised as far as allowed) leaves no room for that many locks.
  static size_t FilesPerBatch();
  // Leaves room for `count` descriptors of the caller's own beside every batch.
  static void KeepDescriptors(size_t count);

 private:
  ExitCode SendMail(const std::vector<int64_t> &ids);
  bool Stopping() const { return stop_ && stop_(); }

  const Config &config_;
  Store &store_;
  Notifier *notifier_;
  Spool &spool_;
  Log &log_;
  std::function<bool()> stop_;
  static size_t other_descriptors_;
};

// Removes the submissions received before `before` and their archived
// files. Throws StoreError.
ExitCode Purge(Store &store, Spool &spool, int64_t before);
// Removes one submission and its archived file; *found tells whether it
// existed. Throws StoreError.
ExitCode Forget(Store &store, Spool &spool, int64_t id, bool *found);

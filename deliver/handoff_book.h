// What a persistent responder that starts no post-processor tells the watch
// daemon about each record it writes: the post-processor's variables, sent
// over a socket in the spool directory before the record's file is closed
// for the last time (see record_format.h). Kept until the record is
// delivered, so that the daemon marks cut and failed submissions as a run
// started for the record would.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "deliver/claim.h"     // UniqueFd
#include "deliver/delivery.h"  // Handoff

class Log;

class HandoffBook {
 public:
  // Makes the socket in `dir` (mode 0660), in place of one that an earlier
  // daemon left (the caller makes sure that no other daemon watches `dir`);
  // messages are taken only from the directory's owner, root and the
  // daemon's own user. When it cannot be made, the daemon goes on without
  // hand-offs, after saying so in `log`.
  HandoffBook(const std::string &dir, Log &log);
  // Removes the socket, if it is still this daemon's.
  ~HandoffBook();
  HandoffBook(const HandoffBook &) = delete;
  HandoffBook &operator=(const HandoffBook &) = delete;

  // Takes every message queued so far. A record's message is queued before
  // the daemon can learn of the record, so calling this after learning of
  // records and before delivering them finds theirs.
  void Receive();
  // The hand-off that describes the record at `offset` in this claimed
  // file, or nullptr. One that came before the file was made (its inode was
  // another file's then) describes another record and is passed over.
  const Handoff *Find(const ClaimedFile &file, uint64_t offset);
  // Whether a hand-off has come for a record of the file `st`: its writer is
  // done with it.
  bool Knows(const struct stat &st) const;
  // After a delivery: the hand-offs found for it are forgotten when it
  // stored them (true), and kept for the next try when it could not.
  void Delivered(bool stored);

  // Messages kept for a record not delivered by this daemon (a run started
  // for it, another host) are forgotten once the store has taken deliveries
  // for this long since they came; while it takes none, they are kept.
  static constexpr std::chrono::minutes kKeep{10};
  // At most this many are kept; beyond it, those older than a minute go.
  static constexpr size_t kMostKept = 100000;
  // Connections at once: the workers of a few responders.
  static constexpr size_t kMostConnections = 256;

 private:
  using RecordKey = std::tuple<unsigned long long, unsigned long long, unsigned long long>;
  struct Kept {
    Handoff handoff;
    std::chrono::steady_clock::time_point received;
    struct timespec received_at;  // the same, on the clock of file times
  };
  void Take(const char *message, size_t length);

  Log &log_;
  UniqueFd dir_fd_;
  UniqueFd listening_;
  struct stat socket_st_ = {};  // the socket file this daemon made
  uid_t spool_owner_ = 0;
  std::vector<UniqueFd> connections_;
  std::map<RecordKey, Kept> kept_;
  std::vector<RecordKey> found_;  // given out by Find since the last delivery
  std::chrono::steady_clock::time_point last_prune_;
  std::chrono::steady_clock::time_point last_stored_;  // the last delivery the store took
  std::set<uid_t> refused_;                            // users whose refusal was logged
};

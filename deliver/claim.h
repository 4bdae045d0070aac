// Claiming spool files for delivery, maildir-style: a file is locked and
// moved into new/ under a name that no other claim can have, which frees its
// spool number at once. Every step after the claim
// can be done again after a crash without delivering anything twice, since a
// submission's key comes from its file (see SubmissionKey). Delivered files
// move on to done/ (or are removed), files that hold no record to bad/.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class Log;

// An open descriptor, closed (and so unlocked) when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.Release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept;
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  int Get() const { return fd_; }
  int Release();
  explicit operator bool() const { return fd_ != -1; }

 private:
  int fd_ = -1;
};

struct ClaimedFile {
  std::string name;        // its name in new/, done/ or bad/ (see ClaimName)
  std::string spool_name;  // the spool name it had, CGI<n>.HFO
  bool in_new = false;     // moved into new/; otherwise still at its spool name
  std::string content;     // all of its bytes
  struct stat st = {};     // as claimed: device, inode, modification time
  UniqueFd lock;           // held until the file is archived
};

class Spool {
 public:
  // Opens the spool directory (which must exist) and makes new/, done/ and
  // bad/ in it when missing (mode 0750), never following links. Throws
  // std::runtime_error when it cannot.
  Spool(const std::string &dir, Log &log);

  const std::string &Dir() const { return dir_; }

  // Claims the named spool files. `wait`: wait for a lock held by the request
  // that is writing the file (a run for one file does); otherwise a locked
  // file is passed over. `into_new`: move each into new/, which frees its
  // number at once; otherwise the lock alone claims it until it is archived. Files that are gone, busy, or an empty or header-only
  // record younger than the grace period (a request may still be writing it)
  // are passed over in silence; an entry that is not a regular file, or
  // cannot be read or claimed, is logged and *failed set. `busy`, when given,
  // gets the names passed over because another process held their lock, for
  // a caller that tries them again soon (the watch daemon).
  // `finished`, when given, tells of a file that its writer is known to be
  // done with, which needs no grace period.
  std::vector<ClaimedFile> Claim(const std::vector<std::string> &names, bool wait,
                                 bool into_new, bool *failed,
                                 std::vector<std::string> *busy = nullptr,
                                 const std::function<bool(const struct stat &)> &finished = nullptr);

  // The name a file is known by once claimed: the UTC time it was written,
  // its spool name and its inode, "<YYYYmmddTHHMMSSZ>-CGI<n>.HFO-<inode>".
  // No two files that exist at once share it, and the same file always gets
  // the same one, so an interrupted move is recognised when done again.
  static std::string ClaimName(const struct stat &st, const std::string &spool_name);

  // The spool names present now, in no particular order; an entry that the
  // name pattern does not match is not a spool file and is left alone.
  std::vector<std::string> SpoolNames(bool *failed);

  // How many entries new/ or bad/ holds ("new" or "bad").
  size_t CountIn(const char *folder);

  // Files in new/ whose run is gone (not locked), claimed for this run.
  std::vector<ClaimedFile> Leftovers(bool *failed);

  // Files archived, relative to the spool directory, as a delivery names
  // them before it archives: done/<name> for a file of one record, and
  // done/<name>.<i> for record i of a file of several.
  static std::string ArchiveName(const std::string &name, size_t index, size_t count);

  // Moves delivered files on: kept in done/ (records split one per file)
  // or removed. Returns false, after logging, when a file could not be;
  // it then stays in new/ and a later run finishes the job.
  bool Archive(std::vector<ClaimedFile> &files,
               const std::function<std::vector<std::string>(const ClaimedFile &)> &records,
               bool keep);
  // Moves files that hold no record into bad/.
  bool Reject(std::vector<ClaimedFile> &files);

  // Removes an archived file named relative to the spool directory (delete,
  // purge); false after logging when it exists and cannot be removed.
  bool RemoveArchived(const std::string &relative);

  // How long an empty or header-only record may wait before it is rejected.
  static constexpr int kGraceSeconds = 300;

 private:
  bool SyncDir(int dirfd, const char *what);
  // Where a claimed file is now.
  int FromDir(const ClaimedFile &file) const;
  const std::string &FromName(const ClaimedFile &file) const;
  std::string Where(const ClaimedFile &file) const;

  std::string dir_;
  Log &log_;
  UniqueFd spool_fd_, new_fd_, done_fd_, bad_fd_;
};

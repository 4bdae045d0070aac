// Claiming and archiving spool files.
#include "deliver/claim.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "deliver/log.h"
#include "platform/platform.h"
#include "records/spool_name.h"
#include "records/spool_read.h"

UniqueFd::~UniqueFd() {
  if (fd_ != -1) {
    close(fd_);
  }
}

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept {
  if (this != &other) {
    if (fd_ != -1) {
      close(fd_);
    }
    fd_ = other.Release();
  }
  return *this;
}

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

constexpr mode_t kDirMode = 0750;
constexpr mode_t kArchiveMode = 0640;

std::string Why() { return std::strerror(errno); }

const char *KindOf(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a directory";
  }
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISLNK(mode)) {
    return "a symbolic link";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  return "a device";
}

UniqueFd OpenSubdir(int parent, const std::string &parent_path, const char *name) {
  if (mkdirat(parent, name, kDirMode) == -1 && errno != EEXIST) {
    throw std::runtime_error(parent_path + "/" + name + ": cannot create: " + Why());
  }
  // O_NOFOLLOW: a link planted at new/, done/ or bad/ must not send records
  // elsewhere.
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd == -1) {
    throw std::runtime_error(parent_path + "/" + name + ": cannot open: " + Why());
  }
  return UniqueFd(fd);
}

// Reads the file's bytes; `expected` is its size as it was stat'ed, which,
// with the file locked, is all of it: a reader that finds that much and then
// the end needs no further read.
bool ReadAll(int fd, size_t expected, std::string *content) {
  content->assign(expected + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == content->size()) {
      content->resize(content->size() * 2);
    }
    ssize_t n = pread(fd, content->data() + got, content->size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;
    }
    got += static_cast<size_t>(n);
    if (n == 0 || got < content->size()) {
      break;
    }
  }
  content->resize(got);
  return true;
}

bool WriteAll(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// An empty file, or records without a body: what a request leaves between
// its create and its commit, or a request without a body (a GET).
bool HoldsNoBody(const std::string &content, bool many) {
  if (content.empty()) {
    return true;
  }
  auto records = ReadSpoolFile(content, many);
  if (!records) {
    return false;
  }
  for (const SpoolRecord &record : *records) {
    if (record.has_body) {
      return false;
    }
  }
  return true;
}

// The names in the directory `dirfd`, but for "." and ".."; false when it
// cannot be read (whole).
bool ReadNames(int dirfd, std::vector<std::string> *names) {
  int fd = dup(dirfd);
  DIR *listing = fd == -1 ? nullptr : fdopendir(fd);
  if (listing == nullptr) {
    if (fd != -1) {
      close(fd);
    }
    return false;
  }
  // The duplicate shares its position with dirfd, which an earlier listing
  // may have left at the end.
  rewinddir(listing);
  errno = 0;
  while (struct dirent *entry = readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names->push_back(entry->d_name);
    }
  }
  bool complete = errno == 0;
  closedir(listing);
  return complete;
}

// Whether the entry `name` in `dirfd` is the file `st` describes.
bool IsSameFile(int dirfd, const std::string &name, const struct stat &st) {
  struct stat other;
  return fstatat(dirfd, name.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0 &&
         other.st_dev == st.st_dev && other.st_ino == st.st_ino;
}

// Moves the file `st` from one directory to another without ever replacing
// a file there. Finding it there already (a move that a crash interrupted
// after its link) counts as done.
bool MoveNoReplace(int from, const std::string &name, int to, const std::string &target,
                   const struct stat &st) {
  if (renameat2(from, name.c_str(), to, target.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == EINVAL || errno == ENOSYS) {
    // A file system without RENAME_NOREPLACE: a link never replaces either.
    if (linkat(from, name.c_str(), to, target.c_str(), 0) == 0) {
      return unlinkat(from, name.c_str(), 0) == 0;
    }
  }
  if (errno == EEXIST && IsSameFile(to, target, st)) {
    return unlinkat(from, name.c_str(), 0) == 0 || errno == ENOENT;
  }
  return false;
}

}  // namespace

Spool::Spool(const std::string &dir, Log &log) : dir_(dir), log_(log) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) {
    throw std::runtime_error(dir + ": cannot open the spool directory: " + Why());
  }
  spool_fd_ = UniqueFd(fd);
  new_fd_ = OpenSubdir(fd, dir, "new");
  done_fd_ = OpenSubdir(fd, dir, "done");
  bad_fd_ = OpenSubdir(fd, dir, "bad");
}

bool Spool::SyncDir(int dirfd, const char *what) {
  if (fsync(dirfd) == 0) {
    return true;
  }
  log_.Error(dir_ + "/" + what + ": cannot sync the directory: " + Why());
  return false;
}

std::string Spool::ClaimName(const struct stat &st, const std::string &spool_name) {
  char stamp[32];
  struct tm utc;
  gmtime_r(&st.st_mtime, &utc);
  strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return std::string(stamp) + "-" + spool_name + "-" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

std::vector<std::string> Spool::SpoolNames(bool *failed) {
  std::vector<std::string> all;
  if (!ReadNames(spool_fd_.Get(), &all)) {
    log_.Error(dir_ + ": cannot read the spool directory: " + Why());
    *failed = true;
  }
  std::vector<std::string> names;
  for (std::string &name : all) {
    if (ParseSpoolName(name.c_str()) >= 0) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

size_t Spool::CountIn(const char *folder) {
  std::vector<std::string> names;
  ReadNames(std::strcmp(folder, "new") == 0 ? new_fd_.Get() : bad_fd_.Get(), &names);
  return names.size();
}

std::vector<ClaimedFile> Spool::Claim(const std::vector<std::string> &names, bool wait,
                                      bool into_new, bool *failed,
                                      std::vector<std::string> *busy,
                                      const std::function<bool(const struct stat &)> &finished) {
  std::vector<ClaimedFile> claimed;
  time_t now = time(nullptr);
  for (const std::string &name : names) {
    std::string path = dir_ + "/" + name;
    // O_NONBLOCK: opening a FIFO planted at a spool name must not hang.
    int fd = openat(spool_fd_.Get(), name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd == -1) {
      if (errno == ENOENT) {
        continue;  // claimed by another run meanwhile
      }
      if (errno == ELOOP) {
        log_.Error(path + ": not delivered: it is a symbolic link, not a spool file");
      } else {
        log_.Error(path + ": cannot open: " + Why());
      }
      *failed = true;
      continue;
    }
    ClaimedFile file;
    file.lock = UniqueFd(fd);
    file.spool_name = name;
    LockOutcome lock = LockNamedFile(fd, path.c_str(), wait);
    if (lock == kLockBusy && busy != nullptr) {
      busy->push_back(name);
    }
    if (lock == kLockBusy || lock == kLockMoved) {
      continue;  // being written, or claimed by another run meanwhile
    }
    if (lock != kLockHeld || fstat(fd, &file.st) == -1) {
      log_.Error(path + ": cannot lock: " + Why());
      *failed = true;
      continue;
    }
    if (!S_ISREG(file.st.st_mode)) {
      log_.Error(path + ": not delivered: it is " + KindOf(file.st.st_mode) +
                 ", not a spool file");
      *failed = true;
      continue;
    }
    if (!ReadAll(fd, static_cast<size_t>(file.st.st_size), &file.content)) {
      log_.Error(path + ": cannot read: " + Why());
      *failed = true;
      continue;
    }
    bool many = ParseSpoolName(name.c_str()) == kLastSpoolNumber;
    if (!wait && now - file.st.st_mtime < kGraceSeconds && HoldsNoBody(file.content, many) &&
        !(finished && finished(file.st))) {
      continue;  // a request may be between its create and its commit
    }
    file.name = ClaimName(file.st, name);
    if (file.st.st_nlink > 1 && (IsSameFile(done_fd_.Get(), file.name, file.st) ||
                                 IsSameFile(bad_fd_.Get(), file.name, file.st))) {
      // A move that fell back to a link and was cut short: the file is in
      // one of our folders already, under the same name.
      unlinkat(spool_fd_.Get(), name.c_str(), 0);
      continue;
    }
    // The claim: in new/ the file no longer holds its number. A sweep works
    // from the spool itself: its lock is claim enough, and it moves each file
    // once, straight into done/.
    if (into_new) {
      if (!MoveNoReplace(spool_fd_.Get(), name, new_fd_.Get(), file.name, file.st)) {
        log_.Error(path + ": cannot claim the file into new/: " + Why());
        *failed = true;
        continue;
      }
      file.in_new = true;
    }
    claimed.push_back(std::move(file));
  }
  // No claim needs a sync: should a crash undo one, the file is found again
  // (under its spool name, or in new/), and its submissions' keys come from
  // the file itself, so that a second delivery stores nothing twice.
  return claimed;
}

std::vector<ClaimedFile> Spool::Leftovers(bool *failed) {
  std::vector<ClaimedFile> claimed;
  std::vector<std::string> names;
  if (!ReadNames(new_fd_.Get(), &names)) {
    log_.Error(dir_ + "/new: cannot read: " + Why());
    *failed = true;
  }
  for (const std::string &name : names) {
    std::string path = dir_ + "/new/" + name;
    int file_fd = openat(new_fd_.Get(), name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (file_fd == -1) {
      if (errno != ENOENT) {
        log_.Error(path + ": cannot open: " + Why());
        *failed = true;
      }
      continue;
    }
    ClaimedFile file;
    file.lock = UniqueFd(file_fd);
    file.name = name;
    file.in_new = true;
    LockOutcome lock = LockNamedFile(file_fd, path.c_str(), false);
    if (lock == kLockBusy || lock == kLockMoved) {
      continue;  // its run is still delivering it, or has just finished
    }
    if (lock != kLockHeld || fstat(file_fd, &file.st) == -1 || !S_ISREG(file.st.st_mode) ||
        !ReadAll(file_fd, static_cast<size_t>(file.st.st_size), &file.content)) {
      log_.Error(path + ": not a regular file that can be read; left alone");
      *failed = true;
      continue;
    }
    // The claim's name carries the spool name: <stamp>-CGI<n>.HFO-<inode>.
    size_t first = name.find('-');
    size_t end = first == std::string::npos ? first : name.find(".HFO-", first);
    if (end != std::string::npos) {
      file.spool_name = name.substr(first + 1, end + 4 - first - 1);
    }
    // A claim by link that a crash cut short leaves the spool name standing.
    if (file.st.st_nlink > 1 && !file.spool_name.empty() &&
        IsSameFile(spool_fd_.Get(), file.spool_name, file.st)) {
      unlinkat(spool_fd_.Get(), file.spool_name.c_str(), 0);
    }
    claimed.push_back(std::move(file));
  }
  return claimed;
}

int Spool::FromDir(const ClaimedFile &file) const {
  return file.in_new ? new_fd_.Get() : spool_fd_.Get();
}

const std::string &Spool::FromName(const ClaimedFile &file) const {
  return file.in_new ? file.name : file.spool_name;
}

std::string Spool::Where(const ClaimedFile &file) const {
  return dir_ + (file.in_new ? "/new/" : "/") + FromName(file);
}

std::string Spool::ArchiveName(const std::string &name, size_t index, size_t count) {
  if (count <= 1) {
    return "done/" + name;
  }
  return "done/" + name + "." + std::to_string(index);
}

bool Spool::Archive(std::vector<ClaimedFile> &files,
                    const std::function<std::vector<std::string>(const ClaimedFile &)> &records,
                    bool keep) {
  // The records are in the store: should a crash undo a move here, the file
  // is delivered again under the same keys, which stores nothing twice.
  bool ok = true;
  bool copied = false;
  std::vector<const ClaimedFile *> finished;
  for (const ClaimedFile &file : files) {
    std::string path = Where(file);
    if (!keep) {
      finished.push_back(&file);
      continue;
    }
    std::vector<std::string> parts = records(file);
    if (parts.size() <= 1) {
      if (!MoveNoReplace(FromDir(file), FromName(file), done_fd_.Get(), file.name, file.st)) {
        log_.Error(path + ": cannot archive into done/: " + Why());
        ok = false;
      }
      continue;
    }
    // A file of several records is archived one record a file, so that
    // deleting one submission removes all that is left of it.
    bool written = true;
    for (size_t i = 0; i < parts.size() && written; ++i) {
      std::string target = ArchiveName(file.name, i, parts.size()).substr(sizeof "done/" - 1);
      int fd = openat(done_fd_.Get(), target.c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kArchiveMode);
      written = fd != -1 && WriteAll(fd, parts[i]) && fsync(fd) == 0;
      if (!written) {
        log_.Error(dir_ + "/done/" + target + ": cannot write: " + Why());
      }
      if (fd != -1) {
        close(fd);
      }
    }
    copied = true;
    if (written) {
      finished.push_back(&file);
    } else {
      ok = false;
    }
  }
  if (finished.empty()) {
    return ok;
  }
  // The copies must be on disk before the file they come from goes.
  if (copied && !SyncDir(done_fd_.Get(), "done")) {
    return false;
  }
  for (const ClaimedFile *file : finished) {
    if (unlinkat(FromDir(*file), FromName(*file).c_str(), 0) == -1 && errno != ENOENT) {
      log_.Error(Where(*file) + ": cannot remove: " + Why());
      ok = false;
    }
  }
  return ok;
}

bool Spool::Reject(std::vector<ClaimedFile> &files) {
  bool ok = true;
  for (const ClaimedFile &file : files) {
    if (!MoveNoReplace(FromDir(file), FromName(file), bad_fd_.Get(), file.name, file.st)) {
      log_.Error(Where(file) + ": cannot move into bad/: " + Why());
      ok = false;
    }
  }
  return ok;
}

bool Spool::RemoveArchived(const std::string &relative) {
  static const std::string kDone = "done/";
  if (relative.compare(0, kDone.size(), kDone) != 0 ||
      relative.find('/', kDone.size()) != std::string::npos || relative.size() == kDone.size()) {
    return true;  // not one of ours
  }
  std::string name = relative.substr(kDone.size());
  if (unlinkat(done_fd_.Get(), name.c_str(), 0) == -1 && errno != ENOENT) {
    log_.Error(dir_ + "/" + relative + ": cannot remove: " + Why());
    return false;
  }
  return SyncDir(done_fd_.Get(), "done");
}

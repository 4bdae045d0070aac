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

bool ReadAll(int fd, std::string *content) {
  content->clear();
  char buffer[65536];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      return true;
    }
    content->append(buffer, static_cast<size_t>(n));
    at += n;
  }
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

// Moves `name` from one directory to another without ever replacing a file
// there.
bool MoveNoReplace(int from, const std::string &name, int to, const std::string &target) {
  if (renameat2(from, name.c_str(), to, target.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return false;
  }
  // A file system without RENAME_NOREPLACE: a link never replaces either.
  if (linkat(from, name.c_str(), to, target.c_str(), 0) == -1) {
    return false;
  }
  return unlinkat(from, name.c_str(), 0) == 0;
}

// The inode's other name in `dirfd`, if it has one there.
std::optional<std::string> FindInode(int dirfd, const struct stat &st, bool spool_names_only) {
  int fd = dup(dirfd);
  if (fd == -1) {
    return std::nullopt;
  }
  DIR *listing = fdopendir(fd);
  if (listing == nullptr) {
    close(fd);
    return std::nullopt;
  }
  rewinddir(listing);
  std::optional<std::string> found;
  while (struct dirent *entry = readdir(listing)) {
    if (entry->d_ino != st.st_ino ||
        (spool_names_only && ParseSpoolName(entry->d_name) < 0)) {
      continue;
    }
    struct stat other;
    if (fstatat(dirfd, entry->d_name, &other, AT_SYMLINK_NOFOLLOW) == 0 &&
        other.st_dev == st.st_dev && other.st_ino == st.st_ino) {
      found = entry->d_name;
      break;
    }
  }
  closedir(listing);
  return found;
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

std::optional<std::string> Spool::LinkInto(int from_dirfd, const std::string &from,
                                           int to_dirfd, const std::string &base) {
  char stamp[32];
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  for (int attempt = 0;; ++attempt) {
    std::string target = std::string(stamp) + "-" + base + "-" + std::to_string(getpid()) +
                         "-" + std::to_string(attempt);
    if (linkat(from_dirfd, from.c_str(), to_dirfd, target.c_str(), 0) == 0) {
      return target;
    }
    if (errno == EEXIST) {
      continue;
    }
    // fs.protected_hardlinks refuses a link to a file of another user (a
    // sweep run as another user than the server's): a rename that never
    // replaces claims it as well, in one step.
    if ((errno == EPERM || errno == EACCES) &&
        renameat2(from_dirfd, from.c_str(), to_dirfd, target.c_str(), RENAME_NOREPLACE) == 0) {
      return target;
    }
    if (errno == EEXIST) {
      continue;
    }
    log_.Error(dir_ + "/" + from + ": cannot claim the file into new/: " + Why());
    return std::nullopt;
  }
}

std::vector<std::string> Spool::SpoolNames(bool *failed) {
  std::vector<std::string> names;
  int fd = dup(spool_fd_.Get());
  DIR *listing = fd == -1 ? nullptr : fdopendir(fd);
  if (listing == nullptr) {
    if (fd != -1) {
      close(fd);
    }
    log_.Error(dir_ + ": cannot read the spool directory: " + Why());
    *failed = true;
    return names;
  }
  rewinddir(listing);
  errno = 0;
  while (struct dirent *entry = readdir(listing)) {
    if (ParseSpoolName(entry->d_name) >= 0) {
      names.push_back(entry->d_name);
    }
  }
  if (errno != 0) {
    log_.Error(dir_ + ": cannot read the spool directory: " + Why());
    *failed = true;
  }
  closedir(listing);
  return names;
}

std::vector<ClaimedFile> Spool::Claim(const std::vector<std::string> &names, bool wait,
                                      bool *failed) {
  std::vector<ClaimedFile> claimed;
  std::vector<bool> linked;  // whether the spool name is still to be removed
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
      struct stat st;
      if (errno == ELOOP || (fstatat(spool_fd_.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
                                 0 &&
                             !S_ISREG(st.st_mode))) {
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
    if (fstat(fd, &file.st) == -1) {
      log_.Error(path + ": cannot stat: " + Why());
      *failed = true;
      continue;
    }
    if (!S_ISREG(file.st.st_mode)) {
      log_.Error(path + ": not delivered: it is " + KindOf(file.st.st_mode) +
                 ", not a spool file");
      *failed = true;
      continue;
    }
    LockOutcome lock = LockNamedFile(fd, path.c_str(), wait);
    if (lock == kLockBusy || lock == kLockMoved) {
      continue;  // being written, or claimed by another run meanwhile
    }
    if (lock != kLockHeld || fstat(fd, &file.st) == -1) {
      log_.Error(path + ": cannot lock: " + Why());
      *failed = true;
      continue;
    }
    if (!ReadAll(fd, &file.content)) {
      log_.Error(path + ": cannot read: " + Why());
      *failed = true;
      continue;
    }
    bool many = ParseSpoolName(name.c_str()) == kLastSpoolNumber;
    if (!wait && now - file.st.st_mtime < kGraceSeconds && HoldsNoBody(file.content, many)) {
      continue;  // a request may be between its create and its commit
    }
    if (file.st.st_nlink > 1) {
      // A run that linked the file into new/ and died before it removed the
      // spool name: take up its claim instead of making a second one.
      if (auto earlier = FindInode(new_fd_.Get(), file.st, false)) {
        file.name = *earlier;
        claimed.push_back(std::move(file));
        linked.push_back(true);
        continue;
      }
      if (FindInode(done_fd_.Get(), file.st, false) || FindInode(bad_fd_.Get(), file.st, false)) {
        if (unlinkat(spool_fd_.Get(), name.c_str(), 0) == -1) {
          log_.Error(path + ": cannot remove the name of a delivered file: " + Why());
          *failed = true;
        }
        continue;
      }
    }
    std::optional<std::string> target = LinkInto(spool_fd_.Get(), name, new_fd_.Get(), name);
    if (!target) {
      *failed = true;
      continue;
    }
    struct stat still;
    bool renamed = fstatat(spool_fd_.Get(), name.c_str(), &still, AT_SYMLINK_NOFOLLOW) == -1 ||
                   still.st_ino != file.st.st_ino;
    file.name = *target;
    claimed.push_back(std::move(file));
    linked.push_back(!renamed);
  }
  if (claimed.empty()) {
    return claimed;
  }
  // The new names must be on disk before the spool names go; until then a
  // crash leaves both, which the next run recognises by the link count.
  if (!SyncDir(new_fd_.Get(), "new")) {
    for (size_t i = 0; i < claimed.size(); ++i) {
      if (linked[i]) {
        unlinkat(new_fd_.Get(), claimed[i].name.c_str(), 0);
      }
    }
    *failed = true;
    return {};
  }
  // The spool names' removal needs no sync of its own: should a crash undo
  // it, the file has two names, and the next run finishes the claim.
  for (size_t i = 0; i < claimed.size(); ++i) {
    if (linked[i] && unlinkat(spool_fd_.Get(), claimed[i].spool_name.c_str(), 0) == -1 &&
        errno != ENOENT) {
      log_.Error(dir_ + "/" + claimed[i].spool_name + ": cannot remove the claimed name: " + Why());
      *failed = true;
    }
  }
  return claimed;
}

bool Spool::RemoveOtherNames(ClaimedFile &file) {
  if (file.st.st_nlink <= 1) {
    return true;
  }
  std::optional<std::string> spool_name = FindInode(spool_fd_.Get(), file.st, true);
  if (!spool_name) {
    return true;
  }
  if (unlinkat(spool_fd_.Get(), spool_name->c_str(), 0) == -1 && errno != ENOENT) {
    log_.Error(dir_ + "/" + *spool_name + ": cannot remove the claimed name: " + Why());
    return false;
  }
  file.spool_name = *spool_name;
  return SyncDir(spool_fd_.Get(), ".");
}

std::vector<ClaimedFile> Spool::Leftovers(bool *failed) {
  std::vector<ClaimedFile> claimed;
  int fd = dup(new_fd_.Get());
  DIR *listing = fd == -1 ? nullptr : fdopendir(fd);
  if (listing == nullptr) {
    if (fd != -1) {
      close(fd);
    }
    log_.Error(dir_ + "/new: cannot read: " + Why());
    *failed = true;
    return claimed;
  }
  rewinddir(listing);
  std::vector<std::string> names;
  while (struct dirent *entry = readdir(listing)) {
    if (entry->d_name[0] != '.') {
      names.push_back(entry->d_name);
    }
  }
  closedir(listing);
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
    if (fstat(file_fd, &file.st) == -1 || !S_ISREG(file.st.st_mode)) {
      log_.Error(path + ": not a regular file; left alone");
      *failed = true;
      continue;
    }
    LockOutcome lock = LockNamedFile(file_fd, path.c_str(), false);
    if (lock == kLockBusy || lock == kLockMoved) {
      continue;  // its run is still delivering it, or has just finished
    }
    if (lock != kLockHeld || !ReadAll(file_fd, &file.content)) {
      log_.Error(path + ": cannot lock or read: " + Why());
      *failed = true;
      continue;
    }
    // The claim's name carries the spool name: <stamp>-CGI<n>.HFO-<pid>-<n>.
    size_t first = name.find('-');
    size_t end = first == std::string::npos ? first : name.find(".HFO-", first);
    if (end != std::string::npos) {
      file.spool_name = name.substr(first + 1, end + 4 - first - 1);
    }
    if (!RemoveOtherNames(file)) {
      *failed = true;
      continue;
    }
    claimed.push_back(std::move(file));
  }
  return claimed;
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
  // No step here needs a sync for the records' sake: they are in the store,
  // and should a crash undo a move, the file is delivered again under the
  // same key, which stores nothing twice.
  bool ok = true;
  bool copied = false;
  std::vector<const ClaimedFile *> finished;
  for (const ClaimedFile &file : files) {
    std::string path = dir_ + "/new/" + file.name;
    if (!keep) {
      finished.push_back(&file);
      continue;
    }
    std::vector<std::string> parts = records(file);
    if (parts.size() <= 1) {
      if (!MoveNoReplace(new_fd_.Get(), file.name, done_fd_.Get(), file.name)) {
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
  // Before the claimed file goes: the copies must be on disk, and so must
  // the removal of its spool name, or a crash could bring that name back
  // with nothing in new/ to show that it was delivered.
  if ((copied && !SyncDir(done_fd_.Get(), "done")) || (!keep && !SyncDir(spool_fd_.Get(), "."))) {
    return false;
  }
  for (const ClaimedFile *file : finished) {
    if (unlinkat(new_fd_.Get(), file->name.c_str(), 0) == -1 && errno != ENOENT) {
      log_.Error(dir_ + "/new/" + file->name + ": cannot remove: " + Why());
      ok = false;
    }
  }
  return ok;
}

bool Spool::Reject(std::vector<ClaimedFile> &files) {
  bool ok = true;
  for (const ClaimedFile &file : files) {
    if (!MoveNoReplace(new_fd_.Get(), file.name, bad_fd_.Get(), file.name)) {
      log_.Error(dir_ + "/new/" + file.name + ": cannot move into bad/: " + Why());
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

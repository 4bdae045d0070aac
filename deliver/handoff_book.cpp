// The watch daemon's end of the hand-off socket.
#include "deliver/handoff_book.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>

#include "deliver/log.h"
#include "records/record_format.h"

namespace {

// Makes the socket 0660 as it is bound: a mode set afterwards by name could
// be set on whatever a writer of the spool put there meanwhile.
constexpr mode_t kSocketUmask = 0117;

std::string Why() { return std::strerror(errno); }

// The socket's address, through the directory's descriptor so that no spool
// path is too long for it.
struct sockaddr_un Address(int dir_fd) {
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", dir_fd,
                kHandOffSocketName);
  return address;
}

}  // namespace

HandoffBook::HandoffBook(const std::string &dir, Log &log) : log_(log) {
  const std::string path = dir + "/" + kHandOffSocketName;
  dir_fd_ = UniqueFd(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd_) {
    log_.Error(dir + ": cannot open for the hand-off socket: " + Why() +
               "; records are delivered without their hand-offs");
    return;
  }
  struct stat dir_st;
  if (fstat(dir_fd_.Get(), &dir_st) == 0) {
    spool_owner_ = dir_st.st_uid;
  }
  struct sockaddr_un address = Address(dir_fd_.Get());
  const auto *where = reinterpret_cast<const struct sockaddr *>(&address);
  struct stat st;
  if (fstatat(dir_fd_.Get(), kHandOffSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      log_.Error(path + ": is not a socket; records are delivered without their hand-offs");
      return;
    }
    unlinkat(dir_fd_.Get(), kHandOffSocketName, 0);  // left by a daemon that is gone
  }
  UniqueFd listening(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  bool bound = false;
  if (listening) {
    mode_t umask_before = umask(kSocketUmask);
    bound = bind(listening.Get(), where, sizeof address) == 0;
    umask(umask_before);
  }
  if (!bound || fstatat(dir_fd_.Get(), kHandOffSocketName, &socket_st_, AT_SYMLINK_NOFOLLOW) == -1 ||
      listen(listening.Get(), SOMAXCONN) == -1) {
    log_.Error(path + ": cannot make the hand-off socket: " + Why() +
               "; records are delivered without their hand-offs");
    return;
  }
  listening_ = std::move(listening);
  last_prune_ = last_stored_ = std::chrono::steady_clock::now();
}

HandoffBook::~HandoffBook() {
  struct stat st;
  if (listening_ && fstatat(dir_fd_.Get(), kHandOffSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == socket_st_.st_dev && st.st_ino == socket_st_.st_ino) {
    unlinkat(dir_fd_.Get(), kHandOffSocketName, 0);
  }
}

void HandoffBook::Take(const char *message, size_t length) {
  std::map<std::string, std::string> variables;
  std::string text(message, length);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string line = text.substr(at, end - at);
    size_t equals = line.find('=');
    if (equals != std::string::npos) {
      variables[line.substr(0, equals)] = line.substr(equals + 1);
    }
    at = end + 1;
  }
  Handoff handoff = Handoff::From([&](const char *name) -> const char * {
    auto found = variables.find(name);
    return found == variables.end() ? nullptr : found->second.c_str();
  });
  if (!handoff.record) {
    return;  // it describes no record that a file holds
  }
  RecordKey key{handoff.record->device, handoff.record->inode, handoff.record->offset};
  struct timespec now_real;
  clock_gettime(CLOCK_REALTIME, &now_real);
  kept_[key] = Kept{std::move(handoff), std::chrono::steady_clock::now(), now_real};
}

void HandoffBook::Delivered(bool stored) {
  if (stored) {
    last_stored_ = std::chrono::steady_clock::now();
    for (const RecordKey &key : found_) {
      kept_.erase(key);
    }
  }
  found_.clear();
}

void HandoffBook::Receive() {
  if (!listening_) {
    return;
  }
  // Connections first: a worker's first message waits in one not taken yet.
  for (;;) {
    UniqueFd connection(accept4(listening_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!connection) {
      break;
    }
    // Only the spool's owner, who writes its records, or root tells about them.
    struct ucred peer = {};
    socklen_t size = sizeof peer;
    bool known = getsockopt(connection.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    bool trusted = known && (peer.uid == 0 || peer.uid == spool_owner_ || peer.uid == geteuid());
    if (!trusted && refused_.insert(known ? peer.uid : static_cast<uid_t>(-1)).second) {
      log_.Error("hand-offs refused from " +
                 (known ? "user " + std::to_string(peer.uid) : std::string("an unknown user")) +
                 ": only the spool's owner, root or this daemon's user may send them");
    }
    if (trusted && connections_.size() < kMostConnections) {
      connections_.push_back(std::move(connection));
    }
  }
  char message[kLongestHandOff];
  for (size_t i = 0; i < connections_.size();) {
    ssize_t n;
    while ((n = recv(connections_[i].Get(), message, sizeof message, MSG_DONTWAIT)) > 0) {
      Take(message, static_cast<size_t>(n));
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));  // gone
    } else {
      ++i;
    }
  }
  auto now = std::chrono::steady_clock::now();
  bool full = kept_.size() > kMostKept;
  if (full || now - last_prune_ >= std::chrono::minutes(1)) {
    last_prune_ = now;
    auto keep = full ? std::chrono::steady_clock::duration(std::chrono::minutes(1))
                     : std::chrono::steady_clock::duration(kKeep);
    // A store that takes nothing keeps the records waiting, and their
    // hand-offs with them; only a full book forgets those.
    auto since = full ? now : last_stored_;
    for (auto it = kept_.begin(); it != kept_.end();) {
      it = since - it->second.received > keep ? kept_.erase(it) : std::next(it);
    }
  }
}

const Handoff *HandoffBook::Find(const ClaimedFile &file, uint64_t offset) {
  RecordKey key{static_cast<unsigned long long>(file.st.st_dev),
                static_cast<unsigned long long>(file.st.st_ino), offset};
  auto found = kept_.find(key);
  if (found == kept_.end()) {
    return nullptr;
  }
  // A message is sent after its record is written, so it never comes before
  // its file was made; one that did was about an earlier file of the inode.
  struct statx born;
  if (statx(file.lock.Get(), "", AT_EMPTY_PATH, STATX_BTIME, &born) == 0 &&
      (born.stx_mask & STATX_BTIME) != 0) {
    const struct timespec &at = found->second.received_at;
    if (at.tv_sec < born.stx_btime.tv_sec ||
        (at.tv_sec == born.stx_btime.tv_sec && at.tv_nsec < born.stx_btime.tv_nsec)) {
      return nullptr;
    }
  }
  found_.push_back(key);
  return &found->second.handoff;
}

bool HandoffBook::Knows(const struct stat &st) const {
  auto dev = static_cast<unsigned long long>(st.st_dev);
  auto ino = static_cast<unsigned long long>(st.st_ino);
  auto at = kept_.lower_bound(RecordKey{dev, ino, 0});
  return at != kept_.end() && std::get<0>(at->first) == dev && std::get<1>(at->first) == ino;
}

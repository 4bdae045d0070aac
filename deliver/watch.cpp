// The watch daemon's loop: events, retries of busy files, sweeps, signals.
#include "deliver/watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "deliver/claim.h"  // UniqueFd
#include "deliver/config.h"
#include "deliver/handoff_book.h"
#include "deliver/log.h"
#include "records/spool_name.h"

namespace {

using Clock = std::chrono::steady_clock;

// A record is finished when its writer closes it; a record moved into the
// spool whole is finished too. The other events tell that the watch is gone.
constexpr uint32_t kWatchMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kWatchGone = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
// Room for a few hundred events per read.
constexpr size_t kEventBuffer = 64 * 1024;
// The kernel queues the close event before it releases the closing writer's
// lock, so a file may still be locked for a moment after its event: it is
// tried again soon, then less and less often while another process holds it.
constexpr Clock::duration kFirstRetry = std::chrono::milliseconds(10);
// A record is claimed as soon as its event comes, which frees its number for
// the next request (a spool that keeps few numbers taken is the one whose
// writers find a free name at the first tries), and then waits this long for
// others to share its transaction: each commit costs a sync, which a trickle
// of records would otherwise pay one record at a time, on the disk that the
// requests sync to as well.
constexpr Clock::duration kGather = std::chrono::milliseconds(50);
constexpr Clock::duration kLongestRetry = std::chrono::seconds(1);

volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t reopen_requested = 0;
int wake_fd = -1;  // the write end of a pipe that the loop polls

void OnSignal(int sig) {
  int saved = errno;
  if (sig == SIGHUP) {
    reopen_requested = 1;
  } else {
    stop_requested = 1;
  }
  // A signal that arrives just before the loop sleeps must still wake it.
  char byte = 0;
  if (write(wake_fd, &byte, 1) == -1) {
    // A full pipe already holds a wake-up.
  }
  errno = saved;
}

bool InstallSignals(int *wake_read) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == -1) {
    return false;
  }
  *wake_read = pipe_fds[0];
  wake_fd = pipe_fds[1];
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART: the store's and the spool's calls carry on under a signal;
  // the flag is read between batches.
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    if (sigaction(sig, &action, nullptr) == -1) {
      return false;
    }
  }
  return true;
}

void Drain(int fd) {
  char bytes[64];
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
}

struct Retry {
  Clock::time_point due;
  Clock::duration delay{};
};

// What the event queue told since the last look.
struct News {
  bool overflow = false;  // events were lost: only a sweep finds their files
  bool gone = false;      // the spool directory was removed or moved away
};

// Reads the queued events, adding the spool names of finished records to
// `finished`; stops early once a batch has gathered, leaving the rest queued.
News ReadEvents(int events, std::set<std::string> *finished) {
  News news;
  alignas(struct inotify_event) static char buffer[kEventBuffer];
  while (finished->size() < Delivery::kBatch) {
    ssize_t n = read(events, buffer, sizeof buffer);
    if (n == -1 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;  // EAGAIN: nothing more queued
    }
    for (char *at = buffer; at < buffer + n;) {
      const auto *event = reinterpret_cast<const struct inotify_event *>(at);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        news.overflow = true;
      } else if ((event->mask & kWatchGone) != 0) {
        news.gone = true;
      } else if (event->len > 0 && ParseSpoolName(event->name) >= 0) {
        finished->insert(event->name);
      }
      at += sizeof(struct inotify_event) + event->len;
    }
  }
  return news;
}

int MillisecondsUntil(Clock::time_point when, Clock::time_point now) {
  if (when <= now) {
    return 0;
  }
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(std::min<decltype(wait)>(wait, 60 * 1000));
}

}  // namespace

ExitCode Watch(const Config &config, Delivery &delivery, Log &log) {
  const std::string &dir = config.spool_dir;
  int wake_read = -1;
  if (!InstallSignals(&wake_read)) {
    log.Error(std::string("watch: cannot set up its signals: ") + std::strerror(errno));
    return kExitSpool;
  }
  delivery.StopWhen([] { return stop_requested != 0; });
  UniqueFd wake(wake_read);
  UniqueFd events(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // The watch is set before the first sweep, so that a record finished
  // between the two is seen by one of them.
  if (!events || inotify_add_watch(events.Get(), dir.c_str(), kWatchMask) == -1) {
    log.Error(dir + ": cannot watch the spool directory: " + std::strerror(errno));
    return kExitSpool;
  }
  // One daemon per spool: a second would take records without their
  // hand-offs, which go to the first. The lock is on the directory itself.
  UniqueFd watching(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!watching || flock(watching.Get(), LOCK_EX | LOCK_NB) == -1) {
    log.Error(dir + (errno == EWOULDBLOCK
                         ? std::string(": another formspool-post watch runs on it; stopping")
                         : ": cannot lock for watching: " + std::string(std::strerror(errno))));
    return kExitSpool;
  }
  const Clock::duration interval = std::chrono::seconds(config.watch_sweep_seconds);

  Clock::time_point next_sweep = Clock::now();
  std::set<std::string> finished;  // names whose events came since the last claim
  std::vector<std::string> held_back;  // finished, but beyond a full batch: taken first
  std::vector<ClaimedFile> claimed;  // in new/, waiting for their transaction
  Clock::time_point gathered_by;     // when the oldest of `claimed` has waited long enough
  std::map<std::string, Retry> retries;
  // Each connection of the hand-off socket is a descriptor beside a batch.
  Delivery::KeepDescriptors(HandoffBook::kMostConnections + 8);
  const size_t per_batch = Delivery::FilesPerBatch();
  // What a responder in watch mode says about its records, as a run started
  // for each would have read it from its environment.
  HandoffBook book(dir, log);
  // Said once the socket is there too, so that whoever waits for this line
  // can hand off at once.
  log.Info("watching " + dir + " (and sweeping it every " +
           std::to_string(config.watch_sweep_seconds) + " s)");
  const Delivery::HandoffFor told = [&](const ClaimedFile &file, uint64_t offset,
                                        size_t) { return book.Find(file, offset); };
  auto stored = [](ExitCode code) { return code != kExitStore && code != kExitStoreBusy; };
  auto deliver_claimed = [&] {
    if (!claimed.empty()) {
      book.Receive();
      book.Delivered(stored(delivery.DeliverClaimed(std::move(claimed), told)));
      claimed.clear();
    }
  };
  while (stop_requested == 0) {
    if (reopen_requested != 0) {
      reopen_requested = 0;
      log.Open(config.log_file);
    }
    Clock::time_point now = Clock::now();
    std::vector<std::string> tried;
    std::vector<std::string> busy;
    if (now >= next_sweep) {
      // The sweep takes every file there is, and whatever waited with it.
      deliver_claimed();
      finished.clear();
      held_back.clear();
      retries.clear();
      book.Receive();
      book.Delivered(stored(delivery.Sweep(&busy, told)));
      next_sweep = Clock::now() + interval;
    } else {
      // Oldest first: what a full batch held back, then the new events, then
      // the retries that are due.
      tried.swap(held_back);
      std::set<std::string> taken(tried.begin(), tried.end());
      for (const std::string &name : finished) {
        if (taken.insert(name).second) {
          tried.push_back(name);
        }
      }
      for (const auto &[name, retry] : retries) {
        if (retry.due <= now && taken.insert(name).second) {
          tried.push_back(name);
        }
      }
      finished.clear();
      // No more claims than one transaction takes: each holds a descriptor.
      if (tried.size() > per_batch - claimed.size()) {
        held_back.assign(tried.begin() + static_cast<std::ptrdiff_t>(per_batch - claimed.size()),
                         tried.end());
        tried.resize(per_batch - claimed.size());
      }
      if (!tried.empty()) {
        bool none_waiting = claimed.empty();
        bool failed = false;
        book.Receive();  // a hand-off tells that its record is finished
        auto told_of = [&](const struct stat &st) { return book.Knows(st); };
        for (ClaimedFile &file : delivery.ClaimNames(tried, &busy, &failed, told_of)) {
          claimed.push_back(std::move(file));
        }
        if (none_waiting && !claimed.empty()) {
          gathered_by = Clock::now() + kGather;
        }
      }
      // While one batch commits, the next gathers, so a busier spool gets
      // bigger batches, not more of them.
      if (!claimed.empty() && (Clock::now() >= gathered_by || claimed.size() >= per_batch)) {
        deliver_claimed();
      }
    }
    now = Clock::now();
    std::sort(busy.begin(), busy.end());
    for (const std::string &name : tried) {
      if (!std::binary_search(busy.begin(), busy.end(), name)) {
        retries.erase(name);  // claimed, gone, or not finished after all
      }
    }
    for (const std::string &name : busy) {
      Retry &retry = retries[name];
      retry.delay = retry.delay == Clock::duration{} ? kFirstRetry
                                                     : std::min(retry.delay * 2, kLongestRetry);
      retry.due = now + retry.delay;
    }

    Clock::time_point wake_at = next_sweep;
    for (const auto &entry : retries) {
      wake_at = std::min(wake_at, entry.second.due);
    }
    if (!claimed.empty()) {
      wake_at = std::min(wake_at, gathered_by);
    }
    if (!held_back.empty()) {
      wake_at = now;
    }
    struct pollfd fds[2] = {{events.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
    if (stop_requested == 0 && poll(fds, 2, MillisecondsUntil(wake_at, now)) == -1 &&
        errno != EINTR) {
      log.Error(std::string("watch: cannot wait for events: ") + std::strerror(errno));
      deliver_claimed();
      return kExitSpool;
    }
    Drain(wake.Get());
    News news = ReadEvents(events.Get(), &finished);
    if (news.gone) {
      log.Error(dir + ": the spool directory was removed or moved away; stopping");
      deliver_claimed();
      return kExitSpool;
    }
    if (news.overflow) {
      log.Info("watch: events were lost (the queue was full); sweeping");
      next_sweep = Clock::now();
    }
  }
  // The files claimed are stored (their mails are left to the next sweep):
  // otherwise they would wait in new/ for the next sweep.
  deliver_claimed();
  log.Info("stopped on a signal; whatever is left waits for the next sweep");
  return kExitOk;
}

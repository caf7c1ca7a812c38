/*
 * Runs the single event thread that waits on one epoll set and dispatches each event by its tag:
 * the timerfd tag fires due timers, the inotify tag reads file events, and any other tag is a
 * descriptor registration id. Timers sit in a multimap ordered by deadline, with an index from id
 * to entry, and the timerfd is always set to the earliest deadline. Descriptors are grouped per
 * fd, with one entry per source, and their epoll mask is rebuilt from the armed entries after each
 * change. Every path gathers its callbacks under the lock and runs them after releasing it.
 */
#include "platform/dispatch/reactor.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/dispatch/source_core.h"
#include "platform/dispatch/spin.h"

namespace corvane::platform::dispatch::detail {

namespace {

// Descriptor registration ids start at 16 (`nextFdId_`), so they never equal these two tags.
constexpr uint64_t kTimerTag = 1;
constexpr uint64_t kInotifyTag = 2;
// Hang-up and error count for both read and write entries, so either kind of source learns that
// the descriptor closed.
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr uint32_t kWriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;
constexpr uint32_t kWatchMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "dispatch: %s failed: errno %d\n", what, errno);
  std::abort();
}

}  // namespace

Reactor& Reactor::instance() {
  // The reactor is created on the heap and never deleted, so the detached loop thread and late
  // callers never touch a destroyed object.
  static Reactor* const reactor = new Reactor();
  return *reactor;
}

Reactor::Reactor() {
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) fatal("epoll_create1");
  timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timerFd_ < 0) fatal("timerfd_create");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kTimerTag;
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, timerFd_, &ev) < 0) fatal("epoll_ctl(timerfd)");
  inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Without inotify the reactor still runs; `addWatch` then refuses every watch.
  if (inotifyFd_ >= 0) {
    ev.data.u64 = kInotifyTag;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, inotifyFd_, &ev) < 0) fatal("epoll_ctl(inotify)");
  }
  std::thread([this] { loop(); }).detach();
}

void Reactor::loop() {
  pthread_setname_np(pthread_self(), "dispatch.events");
  // A timer slack of 1 ns keeps the kernel from delaying timerfd wake-ups to batch them.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  epoll_event events[64];
  bool busy = false;  // the last round delivered events
  for (;;) {
    int n = 0;
    if (busy) {
      // Events tend to come in runs (a reply follows a request a few microseconds later):
      // poll for a short while before sleeping, which saves this thread a wake-up, as long as
      // such polls find something.
      spinUntil(
          [&] {
            // A zero timeout makes this a non-blocking check; an error (-1) also ends the poll and
            // is handled below.
            n = epoll_wait(epollFd_, events, 64, 0);
            return n != 0;
          },
          kSpinBeforeSleep, spinGauge_);
    }
    // Reached when polling found nothing or was skipped. This waits with no time limit, since
    // deadlines arrive through the timerfd.
    if (n == 0) n = epoll_wait(epollFd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("epoll_wait");
    }
    busy = n > 0;
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kTimerTag) {
        fireTimers();
      } else if (tag == kInotifyTag) {
        readInotify();
      } else {
        fdEvent(tag, events[i].events);
      }
    }
  }
}

// ---- timers

Reactor::TimerId Reactor::addTimer(TimePoint when, std::function<void()> fire) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ids start at 1, so 0 can mean "no timer" to callers.
  const TimerId id = nextTimerId_++;
  // Multimap iterators stay valid while other entries are added or erased, which is what lets
  // `timerIndex_` keep them.
  auto it = timers_.emplace(when, std::make_pair(id, std::move(fire)));
  timerIndex_.emplace(id, it);
  // The timerfd is reset only for an earlier deadline: with 10 ms set, a 5 ms timer re-arms it,
  // while a 20 ms one leaves it alone.
  if (when < timerFdDeadline_) armTimerFdLocked();
  return id;
}

void Reactor::removeTimer(TimerId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = timerIndex_.find(id);
  if (found == timerIndex_.end()) return;
  // Checked before the erase, which invalidates the iterator.
  const bool wasFirst = found->second == timers_.begin();
  timers_.erase(found->second);
  timerIndex_.erase(found);
  // The timerfd moves on to the next deadline, so that a timer pushed back again and again
  // (re-armed on every frame) never wakes the thread for nothing.
  if (wasFirst) armTimerFdLocked();
}

std::size_t Reactor::timerCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return timers_.size();
}

void Reactor::armTimerFdLocked() {
  itimerspec setting{};
  if (timers_.empty()) {
    // An all-zero setting disarms the timerfd.
    timerFdDeadline_ = TimePoint::max();
  } else {
    timerFdDeadline_ = timers_.begin()->first;
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(timerFdDeadline_.time_since_epoch())
            .count();
    // A deadline at or before the clock's start (a time point far in the past) is due at
    // once: the timerfd refuses negative times, and a zero time would disarm it.
    if (ns <= 0) {
      setting.it_value.tv_nsec = 1;
    } else {
      setting.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
      setting.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    }
  }
  // Both clocks are CLOCK_MONOTONIC, so the deadline can be set as an absolute time.
  timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &setting, nullptr);
}

void Reactor::fireTimers() {
  uint64_t expirations = 0;
  // Draining the expiration count stops the epoll entry from reporting again. The count itself is
  // unused, and EAGAIN (already drained) ends the loop.
  while (read(timerFd_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
  }
  std::vector<std::function<void()>> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      auto it = timers_.begin();
      timerIndex_.erase(it->second.first);
      due.push_back(std::move(it->second.second));
      timers_.erase(it);
    }
    armTimerFdLocked();
  }
  // The functions run outside the lock, so they may add or remove timers themselves.
  for (auto& fire : due) fire();
}

// ---- descriptors

void Reactor::attachFd(const std::shared_ptr<SourceCore>& source, int fd, bool forWrite) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Read and write sources may share one fd. Its registration id, not the fd number, is the epoll
  // tag, so a late event for a detached registration whose fd number was reused finds no match in
  // `fdById_`.
  auto [it, inserted] = fds_.try_emplace(fd);
  if (inserted) {
    it->second.id = nextFdId_++;
    fdById_.emplace(it->second.id, fd);
  }
  // A new entry starts unarmed, and nothing enters the epoll set until `setFdArmed`.
  it->second.entries.push_back(FdEntry{source, forWrite, false});
}

bool Reactor::setFdArmed(int fd, const SourceCore* source, bool armed) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = fds_.find(fd);
  if (it == fds_.end()) return false;
  FdRegistration& reg = it->second;
  for (auto& entry : reg.entries) {
    if (entry.source.get() == source) entry.armed = armed;
  }
  applyMaskLocked(fd, reg);
  return reg.alwaysReady;
}

void Reactor::detachFd(int fd, const SourceCore* source) {
  // Declared before the lock guard, so it is destroyed after the guard, and the source's last
  // reference then drops without the lock held.
  std::shared_ptr<SourceCore> keep;  // released after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = fds_.find(fd);
  if (it == fds_.end()) return;
  FdRegistration& reg = it->second;
  for (auto e = reg.entries.begin(); e != reg.entries.end(); ++e) {
    if (e->source.get() == source) {
      keep = std::move(e->source);
      reg.entries.erase(e);
      break;
    }
  }
  if (reg.entries.empty()) {
    if (reg.added) epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    fdById_.erase(reg.id);
    fds_.erase(it);
  } else {
    applyMaskLocked(fd, reg);
  }
}

void Reactor::applyMaskLocked(int fd, FdRegistration& reg) {
  // Once set, `alwaysReady` stays for the registration's life, and the fd never enters the epoll
  // set.
  if (reg.alwaysReady) return;
  uint32_t mask = 0;
  for (const auto& entry : reg.entries) {
    // For example, an armed read entry beside an unarmed write entry gives EPOLLIN|EPOLLRDHUP.
    if (entry.armed) mask |= entry.forWrite ? EPOLLOUT : (EPOLLIN | EPOLLRDHUP);
  }
  if (mask == reg.mask) return;
  if (mask == 0) {
    if (reg.added) epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    reg.added = false;
    reg.mask = 0;
    return;
  }
  epoll_event ev{};
  // With one-shot, the kernel disables the registration after one event until it is modified
  // again, which matches each event disarming its entries.
  ev.events = mask | EPOLLONESHOT;
  ev.data.u64 = reg.id;
  int rc = epoll_ctl(epollFd_, reg.added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
  // `added` can disagree with the kernel: a closed descriptor leaves the epoll set on its own. The
  // other operation is then tried.
  if (rc < 0 && errno == ENOENT) {
    rc = epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
  } else if (rc < 0 && errno == EEXIST) {
    rc = epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev);
  }
  if (rc == 0) {
    reg.added = true;
    reg.mask = mask;
  } else if (errno == EPERM) {
    // Regular files and the like cannot be polled: they are always ready.
    reg.alwaysReady = true;
    reg.added = false;
    reg.mask = 0;
  } else {
    // A closed or invalid descriptor: nothing will ever be reported for it.
    reg.added = false;
    reg.mask = 0;
  }
}

void Reactor::fdEvent(uint64_t id, uint32_t events) {
  std::vector<std::shared_ptr<SourceCore>> ready;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto byId = fdById_.find(id);
    // A registration detached after this event was queued has no entry here any more.
    if (byId == fdById_.end()) return;
    const int fd = byId->second;
    FdRegistration& reg = fds_.at(fd);
    reg.mask = 0;  // one-shot: the registration is disabled until re-armed
    for (auto& entry : reg.entries) {
      // EPOLLHUP matches both kinds of entry, while EPOLLIN alone wakes only read entries.
      if (entry.armed && (events & (entry.forWrite ? kWriteEvents : kReadEvents)) != 0) {
        entry.armed = false;
        ready.push_back(entry.source);
      }
    }
    // Entries that are armed but were not matched, such as a write entry when only EPOLLIN came,
    // are re-registered here.
    applyMaskLocked(fd, reg);
  }
  // Called outside the lock, because `fdReady` calls back into `setFdArmed`.
  for (auto& source : ready) source->fdReady();
}

// ---- file watches

bool Reactor::addWatch(const std::shared_ptr<SourceCore>& source, int fd) {
  if (inotifyFd_ < 0 || fd < 0) return false;
  // The descriptor's own link follows the open file even after it has been renamed.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  // The kernel returns the same watch descriptor for the same inode, so several sources can share
  // one list.
  const int wd = inotify_add_watch(inotifyFd_, path.c_str(), kWatchMask);
  if (wd < 0) return false;
  watches_[wd].push_back(source);
  watchOf_[source.get()] = wd;
  return true;
}

void Reactor::removeWatch(const SourceCore* source) {
  std::shared_ptr<SourceCore> keep;
  std::lock_guard<std::mutex> lock(mutex_);
  auto of = watchOf_.find(source);
  if (of == watchOf_.end()) return;
  const int wd = of->second;
  watchOf_.erase(of);
  auto it = watches_.find(wd);
  if (it == watches_.end()) return;
  auto& list = it->second;
  for (auto s = list.begin(); s != list.end(); ++s) {
    if (s->get() == source) {
      keep = std::move(*s);
      list.erase(s);
      break;
    }
  }
  if (list.empty()) {
    // The kernel watch is dropped only when its last source leaves.
    inotify_rm_watch(inotifyFd_, wd);
    watches_.erase(it);
  }
}

void Reactor::readInotify() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = read(inotifyFd_, buffer, sizeof buffer);
    // The descriptor is non-blocking: once it is empty, read fails with EAGAIN and the loop ends.
    if (n <= 0) return;
    std::vector<std::pair<std::shared_ptr<SourceCore>, uint32_t>> changed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Each record is the fixed header followed by `len` name bytes, which is how the next offset
      // is found.
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        auto it = watches_.find(event->wd);
        if (it == watches_.end()) continue;
        // Every source on the watch gets each event; `fileChanged` keeps only the bits it
        // understands.
        for (const auto& source : it->second) changed.emplace_back(source, event->mask);
        if ((event->mask & IN_IGNORED) != 0) {
          // The kernel dropped the watch (the file is gone): forget it.
          for (const auto& source : it->second) watchOf_.erase(source.get());
          watches_.erase(it);
        }
      }
    }
    // Handlers run after the lock is released, since they take the source's own lock and may call
    // back into the reactor.
    for (auto& [source, mask] : changed) source->fileChanged(mask);
  }
}

}  // namespace corvane::platform::dispatch::detail

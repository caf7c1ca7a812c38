// Bounded busy-waiting before a thread goes to sleep. Waking a sleeping thread on another
// CPU costs far more (tens of microseconds on a virtual machine whose idle CPUs halt) than
// the gap between two closely spaced hand-offs (a write completing, its callback, the next
// write), so the waiting side first polls for a short while: a few CPU pauses, then
// yields, so that a thread woken onto the same CPU (the peer of a socket just written to)
// runs at once instead of waiting behind the poller.
//
// Polling only pays where hand-offs do come that close together, so each waiting place keeps
// a `SpinGauge` of how its polls fared: a place woken by timers or by events milliseconds
// apart (a still screen's polls, frames 40 ms apart) stops polling and sleeps at once.
//
// Threads: any.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace corvane::platform::dispatch::detail {

// How long pool workers, semaphores and `sync` callers poll before they sleep.
inline constexpr std::chrono::microseconds kSpinBeforeSleep{50};

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Polls `ready` until it returns true (returns true) or about `limit` has passed (returns
// false).
template <class Ready>
bool spinUntil(Ready&& ready, std::chrono::nanoseconds limit) {
  if (ready()) return true;
  if (limit <= std::chrono::nanoseconds::zero()) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  constexpr int kPauses = 64;  // about 2-5 us of pause instructions, then yields
  for (int i = 0; i < kPauses; ++i) {
    cpuRelax();
    if (ready()) return true;
  }
  for (;;) {
    std::this_thread::yield();
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// How the polls of one waiting place fared. A poll that saw its condition come true counts up
// (by two), one that ran out counts down; at zero the place sleeps at once and polls again only
// every `kProbeEvery`-th time, so that it notices when hand-offs come close together again.
class SpinGauge {
 public:
  static constexpr int kMaxScore = 8;
  static constexpr unsigned kProbeEvery = 16;

  // Whether the next wait should poll first.
  bool shouldSpin() {
    if (score_.load(std::memory_order_relaxed) > 0) return true;
    return probes_.fetch_add(1, std::memory_order_relaxed) % kProbeEvery == kProbeEvery - 1;
  }
  // The outcome of a poll that `shouldSpin` allowed. Racing updates may lose a count, which
  // only shifts the moment the place changes its mind.
  void record(bool paidOff) {
    const int score = score_.load(std::memory_order_relaxed);
    score_.store(paidOff ? std::min(score + 2, kMaxScore) : std::max(score - 1, 0),
                 std::memory_order_relaxed);
  }

 private:
  std::atomic<int> score_{kMaxScore};
  std::atomic<unsigned> probes_{0};
};

// As above, when `gauge` says polling pays at this place, and records how the poll fared.
template <class Ready>
bool spinUntil(Ready&& ready, std::chrono::nanoseconds limit, SpinGauge& gauge) {
  if (ready()) return true;
  if (!gauge.shouldSpin()) return false;
  const bool found = spinUntil(ready, limit);
  gauge.record(found);
  return found;
}

}  // namespace corvane::platform::dispatch::detail

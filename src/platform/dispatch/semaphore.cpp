#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/duration.h"
#include "platform/dispatch/spin.h"

namespace corvane::platform::dispatch {

struct Semaphore::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<long> value{0};   // changed under the lock; polled without it
  detail::SpinGauge spinGauge;  // whether polling before an untimed wait pays off here
  std::atomic<std::uint64_t> interruptions{0};  // changed under the lock
};

Semaphore::Semaphore(long value) : state_(std::make_shared<State>()) { state_->value = value; }

Semaphore::~Semaphore() = default;

bool Semaphore::wait(double timeoutSeconds) { return wait(timeoutSeconds, interruptions()); }

std::uint64_t Semaphore::interruptions() const {
  return state_->interruptions.load(std::memory_order_acquire);
}

void Semaphore::interrupt() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->interruptions.fetch_add(1, std::memory_order_release);
  state_->cv.notify_all();
}

bool Semaphore::wait(double timeoutSeconds, std::uint64_t interruptionsSeen) {
  const bool forever = timeoutSeconds < 0.0;
  const auto timeout = detail::toDuration(timeoutSeconds);
  const TimePoint deadline = forever ? TimePoint::max() : Clock::now() + timeout;
  // An untimed wait first polls briefly, so a count that arrives within microseconds is
  // taken without sleeping. Timed waits do not poll: the media queues poll with them (a
  // 1 ms attempt every round of the media thread), and polling there would make an idle
  // consumer cost CPU.
  if (forever) {
    detail::spinUntil(
        [&] {
          return state_->value.load(std::memory_order_acquire) > 0 ||
                 state_->interruptions.load(std::memory_order_acquire) != interruptionsSeen;
        },
        detail::kSpinBeforeSleep, state_->spinGauge);
  }
  std::unique_lock<std::mutex> lock(state_->mutex);
  auto interrupted = [&] {
    return state_->interruptions.load(std::memory_order_relaxed) != interruptionsSeen;
  };
  auto ready = [&] { return state_->value.load(std::memory_order_relaxed) > 0 || interrupted(); };
  if (forever) {
    state_->cv.wait(lock, ready);
  } else if (!state_->cv.wait_until(lock, deadline, ready)) {
    return false;
  }
  if (interrupted()) return false;
  state_->value.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void Semaphore::signal() {
  // Notified after the lock is released, so that the woken waiter does not at once block on
  // the lock still held here (one wake-up more for every count). A waiter that takes the
  // count may destroy the semaphore as soon as it has the lock: this call keeps the state
  // alive until it is done with it.
  const std::shared_ptr<State> state = state_;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->value.fetch_add(1, std::memory_order_release);
  }
  state->cv.notify_one();
}

}  // namespace corvane::platform::dispatch

// DataQueue: the bounded hand-over queue between the threads of the media pipeline.
//
// Capacity-limited put and take that wait on two counting semaphores (free places, stored
// items) up to a time-out (at least 1 ms), a one-way stop switch that ends every wait at once
// (the semaphores' interruption), and a clean-up
// block that receives every item still stored when the queue is cleared or destroyed. A full queue
// refuses the new item; the queue never drops or releases an item on its own, so a refused
// item still belongs to the producer.
//
// Thread-safety: `put`, `take`, `stopBlocking`, `count` and `setDestroyBlock` may be called
// from any thread at once. `clear` (also run by the destructor) is meant for a queue that
// nobody else uses any more.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "media/base_array.h"
#include "platform/dispatch/dispatch.h"

namespace corvane {

// The time-out of `put` / `take` without one: the largest single-precision float, in seconds.
inline constexpr double kDataQueueWaitForever = 3.4028234663852886e38;

template <typename T>
class DataQueue : public BaseArray<T> {
 public:
  using Item = typename BaseArray<T>::Item;
  using DestroyBlock = std::function<void(const Item&)>;

  // A running queue with `capacity` free places (a capacity below 1 refuses every item).
  static std::shared_ptr<DataQueue> initWithCapacity(std::int64_t capacity) {
    return std::make_shared<DataQueue>(capacity);
  }

  explicit DataQueue(std::int64_t capacity)
      : m_capacity(capacity),
        sem_empty(std::make_shared<platform::dispatch::Semaphore>(freePlaces(capacity))),
        sem_full(std::make_shared<platform::dispatch::Semaphore>(0)) {}

  ~DataQueue() override { clear(); }

  // Stores the item when a place frees before `timeout` seconds have passed and the queue is
  // not stopped. A time-out of 0 (or less, or NaN) makes exactly one 1 ms attempt. A stop
  // releases a waiting call at once.
  bool put(const Item& item, double timeout) {
    auto empty = semaphore(sem_empty);
    const std::uint64_t seen = empty->interruptions();
    if (stopped.load(std::memory_order_acquire)) return false;
    if (!empty->wait(waitSeconds(timeout), seen)) return false;
    BaseArray<T>::put(item);
    semaphore(sem_full)->signal();
    return true;
  }
  bool put(const Item& item) override { return put(item, kDataQueueWaitForever); }

  // The oldest item once one is stored before `timeout` seconds have passed; nullptr when the
  // queue is stopped or nothing arrived in time.
  Item take(double timeout) {
    auto full = semaphore(sem_full);
    const std::uint64_t seen = full->interruptions();
    if (stopped.load(std::memory_order_acquire)) return nullptr;
    if (!full->wait(waitSeconds(timeout), seen)) return nullptr;
    Item item = BaseArray<T>::take();
    semaphore(sem_empty)->signal();
    return item;
  }
  Item take() override { return take(kDataQueueWaitForever); }

  // Makes every later put and take fail at once, and ends those that wait; final.
  void stopBlocking() {
    stopped.store(true, std::memory_order_release);
    semaphore(sem_empty)->interrupt();
    semaphore(sem_full)->interrupt();
  }
  bool isStopped() const { return stopped.load(std::memory_order_acquire); }

  // Hands every stored item to the destroy block (when set) and resets the semaphores, so that
  // the queue again holds nothing and accepts `capacity` items. Ignores the stop switch.
  void clear() override {
    DestroyBlock destroy = destroyBlock();
    while (BaseArray<T>::count() != 0) {
      semaphore(sem_full)->wait(platform::dispatch::kForever);
      Item item = BaseArray<T>::take();
      if (destroy && item) destroy(item);
      semaphore(sem_empty)->signal();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    sem_empty = std::make_shared<platform::dispatch::Semaphore>(freePlaces(m_capacity));
    sem_full = std::make_shared<platform::dispatch::Semaphore>(0);
  }

  DestroyBlock destroyBlock() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return destroyBlock_;
  }
  void setDestroyBlock(DestroyBlock block) {
    std::lock_guard<std::mutex> lock(mutex_);
    destroyBlock_ = std::move(block);
  }

  std::int64_t capacity() const { return m_capacity; }

 private:
  using SemaphoreRef = std::shared_ptr<platform::dispatch::Semaphore>;
  // The wait of a put or take: the time-out, but at least one 1 ms attempt (also for a
  // negative or NaN time-out), and for the largest time-out (or more) no limit. Waits are
  // measured on the steady clock: a step of the wall clock neither stretches nor cuts one.
  static constexpr double kAttempt = 0.001;
  static double waitSeconds(double timeout) {
    if (!(timeout > kAttempt)) return kAttempt;
    return timeout >= kDataQueueWaitForever ? platform::dispatch::kForever : timeout;
  }

  // A negative capacity stores nothing, like a capacity of 0.
  static long freePlaces(std::int64_t capacity) {
    return capacity > 0 ? static_cast<long>(capacity) : 0;
  }

  // A waiter keeps its own reference, so that `clear` replacing a semaphore never frees one
  // that another thread is still waiting on.
  SemaphoreRef semaphore(const SemaphoreRef& which) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return which;
  }

  const std::int64_t m_capacity;
  mutable std::mutex mutex_;  // guards the two semaphore references and the destroy block
  SemaphoreRef sem_empty;
  SemaphoreRef sem_full;
  std::atomic<bool> stopped{false};
  DestroyBlock destroyBlock_;
};

}  // namespace corvane

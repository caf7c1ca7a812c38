// A thread of the audio backend that runs posted tasks one at a time, in the order they were
// posted. Each task carries a key (a listener token, a stream id; 0 for the backend's own
// work) so that an owner can withdraw its tasks and wait until none of them runs any more.
// An optional idle task runs every `idleInterval` while nothing is queued.
//
// Threads: `post`, `cancel` and `isCurrent` from any thread (a task may call them too).
// Ownership: the destructor ends the thread (queued tasks are dropped) and waits for it. It
// may also run on the thread itself, inside a task that let go of the last reference (to the
// object or to what owns it): the thread then ends when that task returns, on state of its
// own, so nothing freed is touched.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/thread.h"

namespace corvane::platform::audio::detail {

class CallbackThread {
 public:
  using Task = std::function<void()>;

  CallbackThread(const std::string& name, std::chrono::milliseconds idleInterval = {},
                 Task idle = {});
  ~CallbackThread();
  CallbackThread(const CallbackThread&) = delete;
  CallbackThread& operator=(const CallbackThread&) = delete;

  void post(std::uint64_t key, Task task);
  // Drops the queued tasks of `key` and waits until a running one has returned (at once
  // when called from the thread itself). Key 0 is never cancelled.
  void cancel(std::uint64_t key);
  bool isCurrent() const;
  // Waits until every task posted so far has run (at most `seconds`); true when it has.
  bool waitUntilDrained(double seconds);

 private:
  // What the thread works on; it holds this itself, so the state outlives the object when
  // the object goes away on the thread.
  struct State;
  static void loop(const std::shared_ptr<State>& state);

  const std::shared_ptr<State> state_;
  std::shared_ptr<Thread> thread_;
};

}  // namespace corvane::platform::audio::detail

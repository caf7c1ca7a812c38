/*
 * Runs posted tasks one at a time on one thread, all working on a State that both the object and
 * the thread's closure hold. `post` appends to the deque under the mutex and wakes the loop. The
 * loop takes the front task, marks it busy with its key, runs it unlocked, then counts it finished
 * and signals `ran`. `cancel` and `waitUntilDrained` both wait on `ran`. `cancel` waits while a
 * task of its key runs, and `waitUntilDrained` waits until `finished` catches up with `posted` as
 * it stood at the call.
 */
#include "platform/audio/linux/callback_thread.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace corvane::platform::audio::detail {

struct CallbackThread::State {
  struct Entry {
    std::uint64_t key = 0;
    Task task;
  };

  State(std::chrono::milliseconds interval, Task idleTask)
      : idleInterval(interval), idle(std::move(idleTask)) {}

  const std::chrono::milliseconds idleInterval;
  const Task idle;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ran;
  std::deque<Entry> tasks;
  // Key 0 here can mean either nothing running or a key-0 task, so `busy` is what tells the two
  // apart.
  std::uint64_t running = 0;  // key of the running task
  bool busy = false;          // a task runs
  // The two counters only grow. Tasks that ran, were cancelled or were dropped at stop all count
  // in `finished`, so it reaches `posted` once the queue is empty and idle.
  std::uint64_t posted = 0;
  std::uint64_t finished = 0;  // posted tasks that ran or were dropped
  bool stopping = false;
  // Set by the loop when it starts. Until then it holds a default id, which matches no thread, so
  // `isCurrent` is false.
  std::thread::id threadId;
};

CallbackThread::CallbackThread(const std::string& name, std::chrono::milliseconds idleInterval,
                               Task idle)
    : state_(std::make_shared<State>(idleInterval, std::move(idle))) {
  // The closure copies the shared State, so the loop still has its state when the object is
  // destroyed from inside a task.
  thread_ = Thread::create([state = state_] { loop(state); }, name);
  thread_->start();
}

CallbackThread::~CallbackThread() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  // On the thread itself this returns at once; the loop ends after the running task.
  thread_->join();
}

void CallbackThread::post(std::uint64_t key, Task task) {
  // An empty task is neither queued nor counted.
  if (!task) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Once stopping, a post is ignored and not counted in `posted`, so no drain wait depends on
    // it.
    if (state_->stopping) return;
    state_->tasks.push_back({key, std::move(task)});
    ++state_->posted;
  }
  state_->wake.notify_all();
}

void CallbackThread::cancel(std::uint64_t key) {
  if (key == 0) return;
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  const auto before = s.tasks.size();
  s.tasks.erase(std::remove_if(s.tasks.begin(), s.tasks.end(),
                               [key](const State::Entry& e) { return e.key == key; }),
                s.tasks.end());
  // Removed tasks count as finished. For example, with posted 5, finished 2 and two key-7 tasks
  // queued, cancel(7) makes finished 4.
  s.finished += before - s.tasks.size();
  // Drain waiters may now be satisfied by the removed tasks.
  s.ran.notify_all();
  // On the thread itself, the running task is the caller, so waiting for it would never end.
  if (std::this_thread::get_id() == s.threadId) return;
  // Returns at once unless the task now running has this key.
  s.ran.wait(lock, [&] { return !s.busy || s.running != key; });
}

bool CallbackThread::isCurrent() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return std::this_thread::get_id() == state_->threadId;
}

bool CallbackThread::waitUntilDrained(double seconds) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  // Tasks posted after this call do not extend the wait.
  const std::uint64_t target = s.posted;
  return s.ran.wait_for(lock, std::chrono::duration<double>(seconds),
                        [&] { return s.finished >= target; });
}

void CallbackThread::loop(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::unique_lock<std::mutex> lock(s.mutex);
  // Recorded under the lock, so `isCurrent` reads it consistently.
  s.threadId = std::this_thread::get_id();
  while (!s.stopping) {
    if (s.tasks.empty()) {
      // Timed waits are used only when there is an idle task and a positive interval; otherwise
      // the loop sleeps until woken.
      if (s.idle && s.idleInterval.count() > 0) {
        // False only when the interval passed with nothing queued and no stop, and only then does
        // the idle task run, unlocked.
        if (!s.wake.wait_for(lock, s.idleInterval,
                             [&] { return s.stopping || !s.tasks.empty(); })) {
          lock.unlock();
          s.idle();
          lock.lock();
        }
      } else {
        s.wake.wait(lock, [&] { return s.stopping || !s.tasks.empty(); });
      }
      // Re-tests both stopping and the queue after any wake.
      continue;
    }
    State::Entry entry = std::move(s.tasks.front());
    s.tasks.pop_front();
    s.running = entry.key;
    s.busy = true;
    // The task runs unlocked so that it can post, cancel or check isCurrent without deadlocking.
    lock.unlock();
    entry.task();
    entry.task = nullptr;  // captured state goes before the task counts as done
    lock.lock();
    s.busy = false;
    s.running = 0;
    ++s.finished;
    // Wakes cancellers waiting on this key and drain waiters.
    s.ran.notify_all();
  }
  // Dropped outside the lock: what the tasks captured may post or cancel.
  std::deque<State::Entry> dropped;
  dropped.swap(s.tasks);
  // Dropped tasks count as finished, so drain waiters return instead of waiting for tasks that
  // will never run.
  s.finished += dropped.size();
  s.ran.notify_all();
  lock.unlock();
  dropped.clear();
}

}  // namespace corvane::platform::audio::detail

// The backend's task thread: tasks run one at a time in order, and the thread may be let go
// of from inside one of its own tasks without touching what was freed.
#include "platform/audio/linux/callback_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace corvane::platform::audio::detail {
namespace {

TEST(CallbackThreadTest, TasksRunInOrderOffTheCallerAndCancelDropsOnlyTheirKey) {
  CallbackThread thread("test-callbacks");
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<int> order;  // written by the thread only, read after the drain
  std::thread::id ranOn;
  thread.post(0, [&, released] {
    ranOn = std::this_thread::get_id();
    released.wait_for(std::chrono::seconds(10));  // holds the others in the queue
  });
  for (int i = 1; i <= 4; ++i) {
    thread.post(i % 2 == 0 ? 7 : 8, [&order, i] { order.push_back(i); });
  }
  thread.cancel(7);  // drops 2 and 4
  release.set_value();
  ASSERT_TRUE(thread.waitUntilDrained(10.0));
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(thread.isCurrent());
}

// Signals its destruction: tells when a task (holding it) has been dropped or has run.
class GoneSignal {
 public:
  explicit GoneSignal(std::promise<void>* gone) : gone_(gone) {}
  ~GoneSignal() { gone_->set_value(); }
  GoneSignal(const GoneSignal&) = delete;
  GoneSignal& operator=(const GoneSignal&) = delete;

 private:
  std::promise<void>* gone_;
};

// What owns the thread (the backend) goes away inside one of its tasks: a listener held it
// weakly and kept it for its call while every other holder let go. The thread ends after
// that task, drops the tasks queued behind it and touches nothing freed (a sanitizer build
// reports a use after free otherwise).
TEST(CallbackThreadTest, OwnerLetGoInsideATaskEndsTheThreadWithoutTouchingIt) {
  struct Owner {
    std::unique_ptr<CallbackThread> thread = std::make_unique<CallbackThread>("test-owner");
  };
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> weak = owner;
  std::promise<void> inTask;
  std::promise<void> outsideLetGo;
  auto letGo = outsideLetGo.get_future();
  owner->thread->post(1, [weak, &inTask, &letGo] {
    auto self = weak.lock();  // kept for this task
    inTask.set_value();
    letGo.wait_for(std::chrono::seconds(10));
    // `self` is the last reference: the owner and its thread object go here.
  });
  std::atomic<bool> laterRan{false};
  std::promise<void> laterGone;
  auto laterDone = laterGone.get_future();
  owner->thread->post(
      2, [&laterRan, signal = std::make_shared<GoneSignal>(&laterGone)] { laterRan = true; });
  auto entered = inTask.get_future();
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  owner.reset();
  outsideLetGo.set_value();
  ASSERT_EQ(laterDone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(laterRan.load());
}

}  // namespace
}  // namespace corvane::platform::audio::detail

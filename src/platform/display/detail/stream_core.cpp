/*
 * Runs a display stream's frame loop on its private serial queue. `start` runs the backend's start
 * hook and forces a first frame, `markDirty` asks for a frame from any thread, and `process` paces
 * frames by the minimum frame time and the number of surfaces still out before it calls `grab`.
 * Each surface is posted to the client queue with its capture time. `stop` clears the backend
 * callbacks under the mutex and posts Stopped once the stop hook calls `done`. The state only
 * moves from Created to Running to Stopped, so a stopped stream cannot start again.
 */
#include "platform/display/detail/stream_core.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/video/stage_cpu.h"

namespace corvane::platform::display::detail {

namespace {

// How long a stream waits before trying again when every surface is out or a grab failed.
constexpr double kBusyRetry = 0.005;
constexpr double kGrabRetry = 0.1;

}  // namespace

bool acceptsStreamArguments(int width, int height, video::OSType pixelFormat,
                            const dispatch::QueuePtr& queue,
                            const DisplayStreamFrameAvailableHandler& handler) {
  return pixelFormat == video::kPixelFormat420YpCbCr8BiPlanarVideoRange && queue && handler &&
         width >= 2 && height >= 2 && width <= video::PixelBuffer::kMaxDimension &&
         height <= video::PixelBuffer::kMaxDimension;
}

std::uint64_t displayTimeNow() {
  // Nanoseconds since the epoch of `dispatch::Clock`, the same scale `process` stamps frames with,
  // so the Stopped time compares with the frame times.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        dispatch::Clock::now().time_since_epoch())
                                        .count());
}

std::shared_ptr<StreamCore> StreamCore::create(const std::string& label,
                                               const DisplayStreamProperties& properties,
                                               dispatch::QueuePtr clientQueue,
                                               DisplayStreamFrameAvailableHandler handler) {
  // The constructor is private, so `std::make_shared` cannot reach it. A `shared_ptr` owner is
  // needed for `shared_from_this` in the queued blocks.
  return std::shared_ptr<StreamCore>(
      new StreamCore(label, properties, std::move(clientQueue), std::move(handler)));
}

StreamCore::StreamCore(const std::string& label, const DisplayStreamProperties& properties,
                       dispatch::QueuePtr clientQueue, DisplayStreamFrameAvailableHandler handler)
    : properties_(properties),
      client_(std::move(clientQueue)),
      private_(dispatch::Queue::createSerial(label)),
      handler_(std::move(handler)) {}

void StreamCore::setGrab(Grab grab) {
  std::lock_guard<std::mutex> lock(mutex_);
  grab_ = std::move(grab);
}

void StreamCore::setHooks(Hook onStart, StopHook onStop) {
  std::lock_guard<std::mutex> lock(mutex_);
  onStart_ = std::move(onStart);
  onStop_ = std::move(onStop);
}

bool StreamCore::isRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == State::Running;
}

int StreamCore::start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second `start` queues nothing more, and a stopped stream reports an error instead of
    // running again.
    if (state_ == State::Running) return kDisplayErrorSuccess;
    if (state_ == State::Stopped) return kDisplayErrorCannotComplete;
    state_ = State::Running;
  }
  // The block holds a strong reference, so the core lives until it runs even if its owner drops it
  // first.
  auto self = shared_from_this();
  private_->async([self] {
    Hook hook;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      hook = self->onStart_;
    }
    if (hook) hook();
    // Set without any reported change, so the first frame is taken at once.
    self->dirty_ = true;
    self->process();
  });
  return kDisplayErrorSuccess;
}

int StreamCore::stop() {
  bool wasStarted = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::Stopped) return kDisplayErrorSuccess;
    wasStarted = state_ == State::Running;
    state_ = State::Stopped;
  }
  // A stream stopped before it started reports Stopped too (its owner may be waiting for it),
  // but has no backend work to end.
  auto self = shared_from_this();
  private_->async([self, wasStarted] {
    StopHook hook;
    DisplayStreamFrameAvailableHandler handler;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (wasStarted) hook = std::move(self->onStop_);
      self->onStop_ = nullptr;
      // Moving the handler out leaves `handler_` empty, so a `process` still queued behind this
      // block finds nothing to post to.
      handler = std::move(self->handler_);
      self->grab_ = nullptr;
      self->onStart_ = nullptr;
    }
    // Every frame of this stream was posted before this point, so Stopped comes last.
    auto done = [client = self->client_, handler = std::move(handler)] {
      if (!handler) return;
      client->async(
          [handler] { handler(DisplayStreamFrameStatus::Stopped, displayTimeNow(), nullptr); });
    };
    if (hook) {
      hook(std::move(done));
    } else {
      done();
    }
  });
  return kDisplayErrorSuccess;
}

void StreamCore::markDirty() {
  auto self = shared_from_this();
  private_->async([self] {
    self->dirty_ = true;
    self->process();
  });
}

void StreamCore::scheduleProcess(double afterSeconds) {
  // At most one timer is pending; requests made while it waits fold into it.
  if (scheduled_) return;
  scheduled_ = true;
  // A pending timer keeps no strong reference, so a dropped stream is not held alive just to
  // retry.
  std::weak_ptr<StreamCore> weak = weak_from_this();
  private_->after(afterSeconds, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->scheduled_ = false;
    self->process();
  });
}

void StreamCore::process() {
  if (!dirty_) return;
  Grab grab;
  DisplayStreamFrameAvailableHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::Running) return;
    grab = grab_;
    handler = handler_;
  }
  if (!grab || !handler) return;
  const auto now = dispatch::Clock::now();
  const auto minimum = std::chrono::duration_cast<dispatch::Clock::duration>(
      std::chrono::duration<double>(std::max(0.0, properties_.minimumFrameTime)));
  // Pacing only starts after the first frame. With a minimumFrameTime of 0.05 and a last frame at
  // 1.00 s, a call at 1.02 s is scheduled 0.03 s later.
  if (frames_.load() > 0 && now < lastFrame_ + minimum) {
    scheduleProcess(std::chrono::duration<double>(lastFrame_ + minimum - now).count());
    return;
  }
  // A queueDepth of 0 or less counts as 1. With a depth of 3 and 3 surfaces out, the stream
  // retries in 5 ms.
  if (surfacesOut_->load() >= std::max(1, properties_.queueDepth)) {
    scheduleProcess(kBusyRetry);
    return;
  }
  // Cleared before the grab, so a change marked after this point makes another frame.
  dirty_ = false;
  // Shared so that the release callback stays valid after the core itself is gone.
  std::shared_ptr<std::atomic<int>> out = surfacesOut_;
  out->fetch_add(1);
  // Counted back once, whether the surface dies or the grab gives up half-way.
  auto released = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> release = [out, released] {
    // The exchange lets only the first of several release calls decrement the count.
    if (!released->exchange(true)) out->fetch_sub(1);
  };
  video::SurfaceRef surface;
  {
    const video::ScopedStageCpu cpu(video::VideoStage::Capture);
    surface = grab(release);
  }
  // The grab failed: the slot is given back, the change stays pending, and the grab is retried
  // after 100 ms.
  if (!surface) {
    release();
    dirty_ = true;
    scheduleProcess(kGrabRetry);
    return;
  }
  lastFrame_ = now;
  frames_.fetch_add(1);
  // The display time is the moment the frame was taken, the one the pacing counts from.
  const auto time = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  client_->async([handler = std::move(handler), surface = std::move(surface), time] {
    handler(DisplayStreamFrameStatus::FrameComplete, time, surface);
  });
}

}  // namespace corvane::platform::display::detail

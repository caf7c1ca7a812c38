/*
 * Simulates audio hardware in memory. It has a built-in output and microphone, devices taken from
 * the loop-back driver bundle under `systemRoot`, and test devices added by callers. One mutex
 * guards all state. The driver bundle is rescanned on almost every query and every 50 ms while
 * idle. Property changes go into a queue that a notification thread delivers to listeners. Played
 * or injected bytes become chunks that a capture thread delivers to input streams, and loop-back
 * devices get generated silence while quiet. Both threads hold a strong reference across each
 * unlocked callback. Removal and close wait for a running call, except when made on that thread.
 */
#include "platform/audio/sim/sim_audio_hardware.h"

#include <algorithm>
#include <chrono>

#include "platform/audio/loopback_driver.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/file_utils.h"

namespace corvane::platform::audio {

namespace {
// When no change is pending, the notification thread rescans the driver bundle this often.
constexpr auto kBundlePollInterval = std::chrono::milliseconds(50);
}  // namespace

// Held through a `shared_ptr`, so the capture loop can keep a stream across an unlocked handler
// call after `closeStream` erases it.
struct SimAudioHardware::Stream {
  std::uint64_t id = 0;
  AudioObjectID device = 0;
  InputHandler handler;
};

class SimAudioHardware::InputStream : public AudioInputStream {
 public:
  // A weak reference, so an open stream does not keep the hardware alive; once the hardware is
  // gone, `stop` does nothing.
  InputStream(std::weak_ptr<SimAudioHardware> hardware, std::uint64_t id)
      : hardware_(std::move(hardware)), id_(id) {}
  ~InputStream() override { stop(); }
  void stop() override {
    if (auto hardware = hardware_.lock()) hardware->closeStream(id_);
    // Clearing the reference makes a second `stop`, including the one in the destructor, a no-op.
    hardware_.reset();
  }

 private:
  std::weak_ptr<SimAudioHardware> hardware_;
  const std::uint64_t id_;
};

std::shared_ptr<SimAudioHardware> SimAudioHardware::create(std::string systemRoot,
                                                           AuthorizationStatus authorization) {
  std::shared_ptr<SimAudioHardware> hardware(
      new SimAudioHardware(systemRoot.empty() ? "/" : std::move(systemRoot), authorization));
  // The threads start only once the `shared_ptr` owns the object, because both loops call
  // `weak_from_this`, which is empty before that.
  hardware->startThreads();
  return hardware;
}

SimAudioHardware::SimAudioHardware(std::string systemRoot, AuthorizationStatus authorization)
    : systemRoot_(std::move(systemRoot)),
      bundleReader_(files::appendingPathComponent(systemRoot_, kLoopbackDriverInstallPath)),
      authorization_(authorization) {
  // Built-in devices are never removed: `removeDevice` refuses them, and `rescanLocked` erases
  // only driver devices.
  Device output;
  output.id = kBuiltInOutputID;
  output.builtIn = true;
  output.spec.name = "Built-in Output";
  output.spec.outputChannels = 2;
  output.spec.transportType = kAudioDeviceTransportTypeBuiltIn;
  output.spec.format = floatFormat(44100.0, 2);
  output.spec.dataSource = fourCC("ispk");
  devices_.push_back(output);

  Device input;
  input.id = kBuiltInInputID;
  input.builtIn = true;
  input.spec.name = "Built-in Microphone";
  input.spec.inputChannels = 1;
  input.spec.transportType = kAudioDeviceTransportTypeBuiltIn;
  input.spec.format = int16Format(48000.0, 1);
  input.spec.dataSource = fourCC("imic");
  devices_.push_back(input);

  // `rescanLocked` expects the mutex to be held, even in the constructor.
  std::lock_guard<std::mutex> lock(mutex_);
  rescanLocked();
  changes_.clear();  // nobody listens yet
  // Driver devices found at construction produce no notifications, and the delivered count is set
  // equal to the posted count, so no waiter waits for them.
  deliveredCount_ = postedCount_;
}

void SimAudioHardware::startThreads() {
  notificationThread_ = Thread::create([this] { notificationLoop(); }, "sim-audio-notify");
  captureThread_ = Thread::create([this] { captureLoop(); }, "sim-audio-io");
  notificationThread_->start();
  captureThread_->start();
}

SimAudioHardware::~SimAudioHardware() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // `stopping_` is set under the lock, so the predicates of both loops' waits see it before
    // `join`.
    stopping_ = true;
  }
  notifyCv_.notify_all();
  captureCv_.notify_all();
  if (notificationThread_) notificationThread_->join();
  if (captureThread_) captureThread_->join();
}

// Model state

SimAudioHardware::Device* SimAudioHardware::findLocked(AudioObjectID id) {
  // A linear search. The returned pointer points into `devices_`, so any push or erase invalidates
  // it.
  for (auto& d : devices_) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

void SimAudioHardware::postLocked(AudioObjectID object, std::uint32_t selector,
                                  std::uint32_t scope) {
  changes_.push_back({object, {selector, scope}});
  // `postedCount_` counts every change queued; `waitUntilNotificationsDelivered` compares its
  // snapshot of it with `deliveredCount_`.
  ++postedCount_;
  notifyCv_.notify_all();
}

// Called with the mutex held. A driver device stays only if a spec matches its name, channel count
// and rate. One whose spec changed (say 2 to 4 channels) is erased in the first pass and added
// again in the second, with the id `ids_` gives for its name.
void SimAudioHardware::rescanLocked() {
  std::vector<LoopbackDeviceSpec> specs;
  if (auto found = bundleReader_.read()) specs = std::move(*found);

  bool changed = false;
  // Devices whose driver entry went away.
  for (auto it = devices_.begin(); it != devices_.end();) {
    if (!it->fromDriver) {
      ++it;
      continue;
    }
    const bool kept = std::any_of(specs.begin(), specs.end(), [&](const LoopbackDeviceSpec& s) {
      return s.name == it->spec.name && s.channels == it->spec.inputChannels &&
             s.sampleRate == it->spec.format.mSampleRate;
    });
    if (kept) {
      ++it;
      continue;
    }
    const AudioObjectID gone = it->id;
    it = devices_.erase(it);
    changed = true;
    // A default that disappears falls back to the built-in device, and a default-change
    // notification is posted.
    if (defaultInput_ == gone) {
      defaultInput_ = kBuiltInInputID;
      postLocked(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
    }
    if (defaultOutput_ == gone) {
      defaultOutput_ = kBuiltInOutputID;
      postLocked(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
    }
  }
  // New driver devices.
  for (const auto& s : specs) {
    const bool present = std::any_of(devices_.begin(), devices_.end(), [&](const Device& d) {
      return d.fromDriver && d.spec.name == s.name;
    });
    if (present) continue;
    Device d;
    d.id = ids_.idFor("driver:" + s.name);
    d.fromDriver = true;
    d.spec.name = s.name;
    d.spec.inputChannels = s.channels;
    d.spec.outputChannels = s.channels;
    d.spec.transportType = kAudioDeviceTransportTypeVirtual;
    d.spec.format = floatFormat(s.sampleRate, s.channels);
    d.spec.loopsBack = true;
    devices_.push_back(d);
    changed = true;
  }
  // However many devices were added or removed, a single Devices notification is posted.
  if (changed) postLocked(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
}

void SimAudioHardware::rescan() {
  std::lock_guard<std::mutex> lock(mutex_);
  rescanLocked();
}

// AudioHardware: system object

std::optional<DeviceList> SimAudioHardware::deviceList() {
  std::lock_guard<std::mutex> lock(mutex_);
  rescanLocked();
  return listLocked();
}

// Each device has a single format, which is reported as both its input and its output format.
DeviceList SimAudioHardware::listLocked() const {
  DeviceList list;
  list.defaultInput = defaultInput_;
  list.defaultOutput = defaultOutput_;
  for (const auto& d : devices_) {
    DeviceRecord r;
    r.id = d.id;
    r.name = d.spec.name;
    r.inputChannels = d.spec.inputChannels;
    r.outputChannels = d.spec.outputChannels;
    r.inputFormat = d.spec.format;
    r.outputFormat = d.spec.format;
    r.transportType = d.spec.transportType;
    r.safetyOffset = d.spec.safetyOffset;
    list.devices.push_back(std::move(r));
  }
  return list;
}

OSStatus SimAudioHardware::setDefaultDevice(bool isInput, AudioObjectID device) {
  std::lock_guard<std::mutex> lock(mutex_);
  rescanLocked();
  bool unchanged = false;
  // `checkNewDefault` decides whether the device may become the default; an unchanged default
  // returns without a notification.
  const OSStatus status = listLocked().checkNewDefault(isInput, device, &unchanged);
  if (status != noErr || unchanged) return status;
  (isInput ? defaultInput_ : defaultOutput_) = device;
  postLocked(kAudioObjectSystemObject, isInput ? kAudioHardwarePropertyDefaultInputDevice
                                               : kAudioHardwarePropertyDefaultOutputDevice);
  return noErr;
}

// AudioHardware: devices

OSStatus SimAudioHardware::getDataSource(AudioObjectID device, bool isInput,
                                         std::uint32_t* source) {
  if (source == nullptr) return kAudioHardwareIllegalOperationError;
  std::lock_guard<std::mutex> lock(mutex_);
  rescanLocked();
  const Device* d = findLocked(device);
  if (d == nullptr) return kAudioHardwareBadObjectError;
  // A device without channels in the asked direction, or with a zero data source, has no such
  // property.
  if ((isInput ? d->spec.inputChannels : d->spec.outputChannels) == 0 || d->spec.dataSource == 0) {
    return kAudioHardwareUnknownPropertyError;
  }
  *source = d->spec.dataSource;
  return noErr;
}

OSStatus SimAudioHardware::setDataSource(AudioObjectID device, bool isInput, std::uint32_t source) {
  std::lock_guard<std::mutex> lock(mutex_);
  rescanLocked();
  Device* d = findLocked(device);
  if (d == nullptr) return kAudioHardwareBadObjectError;
  if ((isInput ? d->spec.inputChannels : d->spec.outputChannels) == 0) {
    return kAudioHardwareUnknownPropertyError;
  }
  // Setting the current data source posts no notification.
  if (d->spec.dataSource == source) return noErr;
  d->spec.dataSource = source;
  postLocked(device, kAudioDevicePropertyDataSource, scopeFor(isInput));
  return noErr;
}

OSStatus SimAudioHardware::getBufferFrameSize(AudioObjectID device, std::uint32_t* frames) {
  if (frames == nullptr) return kAudioHardwareIllegalOperationError;
  std::lock_guard<std::mutex> lock(mutex_);
  rescanLocked();
  const Device* d = findLocked(device);
  if (d == nullptr) return kAudioHardwareBadObjectError;
  *frames = d->spec.bufferFrameSize;
  return noErr;
}

OSStatus SimAudioHardware::setBufferFrameSize(AudioObjectID device, std::uint32_t frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  rescanLocked();
  Device* d = findLocked(device);
  if (d == nullptr) return kAudioHardwareBadObjectError;
  // Only sizes that `isValidBufferFrameSize` accepts are stored. No notification is posted for a
  // size change.
  if (!isValidBufferFrameSize(frames)) return kAudioHardwareIllegalOperationError;
  d->spec.bufferFrameSize = frames;
  return noErr;
}

// Listeners

AudioHardware::ListenerToken SimAudioHardware::addPropertyListener(AudioObjectID object,
                                                                   const PropertyAddress& address,
                                                                   PropertyListener listener) {
  // 0 means refused; the registry never hands out 0.
  if (!listener || !canListen(object, address)) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  return listeners_.add(object, address, std::move(listener));
}

void SimAudioHardware::removePropertyListener(ListenerToken token) {
  std::unique_lock<std::mutex> lock(mutex_);
  listeners_.remove(token);
  // Waits until no call to this token is running. The notification thread itself does not wait,
  // because a listener removing itself would otherwise wait on its own call.
  deliveredCv_.wait(lock, [&] {
    return deliveringToken_ != token || std::this_thread::get_id() == notificationThreadId_;
  });
}

bool SimAudioHardware::waitUntilNotificationsDelivered(double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Only changes posted before this call are awaited. The result is false if the timeout passes
  // first.
  const std::uint64_t target = postedCount_;
  return deliveredCv_.wait_for(lock, std::chrono::duration<double>(seconds),
                               [&] { return deliveredCount_ >= target; });
}

void SimAudioHardware::notificationLoop() {
  // A listener may let go of what owns the model while it runs (its own reference was the
  // last one but a caller's). The loop holds the model across each delivery; when its own
  // release turns out to be the last, the destructor runs here and the loop ends without
  // touching the model again.
  const std::weak_ptr<SimAudioHardware> weak = weak_from_this();
  std::unique_lock<std::mutex> lock(mutex_);
  notificationThreadId_ = std::this_thread::get_id();
  while (!stopping_) {
    if (changes_.empty()) {
      // `wait_for` returns false only on a timeout with no change and no stop; the rescan may then
      // post changes for the next pass.
      if (!notifyCv_.wait_for(lock, kBundlePollInterval,
                              [&] { return stopping_ || !changes_.empty(); })) {
        rescanLocked();  // an installed or removed bundle shows without a query
      }
      continue;
    }
    // The strong reference is taken only when there is a change to deliver.
    std::shared_ptr<SimAudioHardware> self = weak.lock();
    if (!self) break;  // being destroyed on another thread, which waits for this one
    const Change change = changes_.front();
    changes_.pop_front();
    // A snapshot. The `contains` check below skips listeners removed by a call earlier in the same
    // change.
    auto targets = listeners_.listenersOf(change.object, change.address);
    for (const auto& [token, callback] : targets) {
      if (!listeners_.contains(token)) continue;  // removed during an earlier call
      // While a call is running, `removePropertyListener` for this token waits.
      deliveringToken_ = token;
      lock.unlock();
      (*callback)(change.object, change.address);
      lock.lock();
      deliveringToken_ = 0;
      deliveredCv_.notify_all();
    }
    // The count goes up once for each change, even when no listener matched.
    ++deliveredCount_;
    deliveredCv_.notify_all();
    // The copies of the listeners, and the model, are let go outside the lock: what they
    // hold may remove listeners or destroy the model.
    lock.unlock();
    targets.clear();
    // True means the model may already be destroyed, so the loop returns without touching any
    // member.
    if (releaseOnOwnThread(std::move(self), weak)) return;
    lock.lock();
  }
  // On stop, the counts are made equal so that no delivery waiter hangs.
  deliveredCount_ = postedCount_;
  deliveredCv_.notify_all();
}

bool SimAudioHardware::releaseOnOwnThread(std::shared_ptr<SimAudioHardware> self,
                                          const std::weak_ptr<SimAudioHardware>& weak) {
  // If this was the last reference, the destructor runs here, on the loop's own thread.
  self.reset();
  // Expired: this was the last reference (the destructor has run on this thread), or another
  // thread let go of the last one meanwhile and is destroying the model; either way the model
  // may not be touched any more.
  return weak.expired();
}

// Capture

std::unique_ptr<AudioInputStream> SimAudioHardware::openInputStream(AudioObjectID device,
                                                                    InputHandler handler,
                                                                    OSStatus* status) {
  auto fail = [status](OSStatus s) -> std::unique_ptr<AudioInputStream> {
    if (status != nullptr) *status = s;
    return nullptr;
  };
  if (!handler) return fail(kAudioHardwareIllegalOperationError);
  std::lock_guard<std::mutex> lock(mutex_);
  rescanLocked();
  const Device* d = findLocked(device);
  // Only a known device with input channels can be opened.
  if (d == nullptr || d->spec.inputChannels == 0) return fail(kAudioHardwareBadDeviceError);
  auto stream = std::make_shared<Stream>();
  stream->id = nextStreamId_++;
  stream->device = device;
  stream->handler = std::move(handler);
  streams_[stream->id] = stream;
  // The first stream on a loop-back device starts its clock at now, so silence begins
  // `kSilenceDelay` later.
  if (d->spec.loopsBack && clocks_.count(device) == 0) {
    clocks_[device] = DeviceClock{std::chrono::steady_clock::now(), 0};
    // The capture loop's wait predicate watches the number of clocks, so this wakes it to
    // recompute when silence is due.
    captureCv_.notify_all();  // its silence is due later
  }
  if (status != nullptr) *status = noErr;
  return std::make_unique<InputStream>(weak_from_this(), stream->id);
}

void SimAudioHardware::closeStream(std::uint64_t streamId) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto closing = streams_.find(streamId);
  if (closing != streams_.end()) {
    const AudioObjectID device = closing->second->device;
    streams_.erase(closing);
    // When a device's last stream closes, its clock is removed and its silence stops.
    const bool lastOfDevice =
        std::none_of(streams_.begin(), streams_.end(),
                     [device](const auto& s) { return s.second->device == device; });
    if (lastOfDevice) clocks_.erase(device);
  }
  // Returns only once no handler of this stream is running, unless called on the capture thread
  // itself.
  captureIdleCv_.wait(lock, [&] {
    return capturingStream_ != streamId || std::this_thread::get_id() == captureThreadId_;
  });
}

OSStatus SimAudioHardware::routeToInput(AudioObjectID device, const void* bytes, std::size_t length,
                                        bool fromPlay) {
  std::lock_guard<std::mutex> lock(mutex_);
  rescanLocked();
  const Device* d = findLocked(device);
  if (d == nullptr) return kAudioHardwareBadDeviceError;
  // `play` needs output channels and `injectInput` needs input channels.
  if (fromPlay ? d->spec.outputChannels == 0 : d->spec.inputChannels == 0) {
    return kAudioHardwareBadDeviceError;
  }
  // Sound played to a device that does not loop back succeeds and is discarded.
  if (fromPlay && !d->spec.loopsBack) return noErr;  // played to a speaker: gone
  const std::size_t frameBytes = d->spec.format.mBytesPerFrame;
  // Only whole frames are kept. For example, 8 bytes per frame and 20 bytes give 16.
  const std::size_t whole = frameBytes == 0 ? 0 : length - length % frameBytes;
  if (whole == 0 || bytes == nullptr) return noErr;
  const bool listened = std::any_of(streams_.begin(), streams_.end(),
                                    [device](const auto& s) { return s.second->device == device; });
  // Bytes for a device with no open stream are dropped, not queued.
  if (!listened) return noErr;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  chunks_.push_back({device, std::vector<std::uint8_t>(p, p + whole)});
  auto clock = clocks_.find(device);
  if (clock != clocks_.end() && d->spec.format.mSampleRate > 0.0) {
    // The sound occupies the device's timeline from now, or from the end of what came before.
    const auto now = std::chrono::steady_clock::now();
    const std::size_t frames = whole / frameBytes;
    const double seconds = static_cast<double>(frames) / d->spec.format.mSampleRate;
    // Example: at 48,000 Hz, 4,800 frames last 0.1 s, so `soundEnd` becomes max(soundEnd, now)
    // plus 0.1 s. Resetting `silenceDelivered` makes the silence count start again from the new
    // `soundEnd`.
    clock->second.soundEnd = std::max(clock->second.soundEnd, now) +
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds));
    clock->second.silenceDelivered = 0;
  }
  captureCv_.notify_all();
  return noErr;
}

// Called with the mutex held. For each clock, it queues any whole buffers of silence now due and
// returns the earliest time more is due, or `time_point::max()` when no clock needs one.
std::chrono::steady_clock::time_point SimAudioHardware::queueSilenceLocked(
    std::chrono::steady_clock::time_point now) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next = Clock::time_point::max();
  for (auto it = clocks_.begin(); it != clocks_.end();) {
    const Device* d = findLocked(it->first);
    const StreamBasicDescription* format = d == nullptr ? nullptr : &d->spec.format;
    if (format == nullptr || format->mSampleRate <= 0.0 || format->mBytesPerFrame == 0) {
      it = clocks_.erase(it);  // the device went away
      continue;
    }
    DeviceClock& clock = it->second;
    const double rate = format->mSampleRate;
    // The buffer is at least one frame, which keeps the divisions below from dividing by zero.
    const std::uint64_t buffer = std::max<std::uint32_t>(d->spec.bufferFrameSize, 1);
    auto at = [&](std::uint64_t frames) {
      return clock.soundEnd +
             std::chrono::duration_cast<Clock::duration>(
                 std::chrono::duration<double>(static_cast<double>(frames) / rate));
    };
    const double quiet = std::chrono::duration<double>(now - clock.soundEnd).count();
    // Until `kSilenceDelay` has passed since the sound ended, nothing is queued; the next check
    // falls at the end of that delay.
    if (quiet < kSilenceDelay) {
      next = std::min(next, clock.soundEnd + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(kSilenceDelay)));
      ++it;
      continue;
    }
    // Whole buffers of silence up to now; after a long stall at most a second's worth.
    const auto due = static_cast<std::uint64_t>(quiet * rate) / buffer * buffer;
    if (due > clock.silenceDelivered) {
      const std::uint64_t owed = std::min<std::uint64_t>(
          due - clock.silenceDelivered, (static_cast<std::uint64_t>(rate) / buffer + 1) * buffer);
      chunks_.push_back({it->first, std::vector<std::uint8_t>(owed * format->mBytesPerFrame, 0)});
      clock.silenceDelivered = due;
    }
    // The next silence is due when one more whole buffer has elapsed.
    next = std::min(next, at(clock.silenceDelivered + buffer));
    ++it;
  }
  return next;
}

OSStatus SimAudioHardware::play(AudioObjectID device, const void* bytes, std::size_t length) {
  return routeToInput(device, bytes, length, true);
}

OSStatus SimAudioHardware::injectInput(AudioObjectID device, const void* bytes,
                                       std::size_t length) {
  return routeToInput(device, bytes, length, false);
}

void SimAudioHardware::captureLoop() {
  // As in the notification loop: the model is held across each handler call.
  const std::weak_ptr<SimAudioHardware> weak = weak_from_this();
  std::unique_lock<std::mutex> lock(mutex_);
  captureThreadId_ = std::this_thread::get_id();
  for (;;) {
    if (stopping_) return;
    // Silence is queued on every pass, before the chunk queue is checked.
    const auto nextSilence = queueSilenceLocked(std::chrono::steady_clock::now());
    if (chunks_.empty()) {
      // Until sound arrives, a stream opens or the next silence is due.
      const std::size_t clocks = clocks_.size();
      // A change in the number of clocks means a loop-back stream opened or its last stream
      // closed.
      auto woken = [&] { return stopping_ || !chunks_.empty() || clocks_.size() != clocks; };
      if (nextSilence == std::chrono::steady_clock::time_point::max()) {
        captureCv_.wait(lock, woken);
      } else {
        captureCv_.wait_until(lock, nextSilence, woken);
      }
      continue;
    }
    Chunk chunk = std::move(chunks_.front());
    chunks_.pop_front();
    const Device* d = findLocked(chunk.device);
    // A chunk whose device has disappeared is discarded.
    if (d == nullptr) continue;
    // The format is copied because the handler runs without the lock, while the device may change
    // or go away.
    const StreamBasicDescription format = d->spec.format;
    std::vector<std::shared_ptr<Stream>> targets;
    for (const auto& [id, s] : streams_) {
      if (s->device == chunk.device) targets.push_back(s);
    }
    // A chunk with no listening stream is discarded before the strong reference is taken.
    if (targets.empty()) continue;
    std::shared_ptr<SimAudioHardware> self = weak.lock();
    if (!self) return;  // being destroyed on another thread, which waits for this one
    for (const auto& s : targets) {
      // Skips a stream that was closed during an earlier handler call for this chunk.
      if (streams_.count(s->id) == 0) continue;  // closed meanwhile
      // `closeStream` for this id waits while this is set.
      capturingStream_ = s->id;
      lock.unlock();
      s->handler(format, chunk.bytes.data(), chunk.bytes.size());
      lock.lock();
      capturingStream_ = 0;
      captureIdleCv_.notify_all();
    }
    lock.unlock();
    targets.clear();
    if (releaseOnOwnThread(std::move(self), weak)) return;
    lock.lock();
  }
}

// Authorisation

AuthorizationStatus SimAudioHardware::captureAuthorizationStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  return authorization_;
}

void SimAudioHardware::requestCaptureAccess(std::function<void(bool granted)> handler) {
  bool granted = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first request settles an undetermined status according to `grantOnRequest_`; later
    // requests report the stored status.
    if (authorization_ == AuthorizationStatus::NotDetermined) {
      authorization_ =
          grantOnRequest_ ? AuthorizationStatus::Authorized : AuthorizationStatus::Denied;
    }
    granted = authorization_ == AuthorizationStatus::Authorized;
  }
  // The answer is delivered asynchronously on the global queue, outside the lock.
  dispatch::Queue::global()->async([handler = std::move(handler), granted] {
    if (handler) handler(granted);
  });
}

// Replaces both values without posting any notification.
void SimAudioHardware::setAuthorizationStatus(AuthorizationStatus status, bool grantOnRequest) {
  std::lock_guard<std::mutex> lock(mutex_);
  authorization_ = status;
  grantOnRequest_ = grantOnRequest;
}

// Test devices

AudioObjectID SimAudioHardware::addDevice(const DeviceSpec& spec) {
  std::lock_guard<std::mutex> lock(mutex_);
  Device d;
  const std::string key = "added:" + spec.name;
  // Ids are keyed by "added:" plus the name. While an id is already taken, keys ending in "#2",
  // "#3" and so on are tried.
  d.id = ids_.idFor(key);
  for (int n = 2; findLocked(d.id) != nullptr; ++n)
    d.id = ids_.idFor(key + "#" + std::to_string(n));
  d.spec = spec;
  devices_.push_back(d);
  // Unlike most calls, this one does not rescan the driver bundle first.
  postLocked(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  return d.id;
}

bool SimAudioHardware::removeDevice(AudioObjectID device) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [device](const Device& d) { return d.id == device; });
  // Built-in and driver devices cannot be removed here; for them, and for unknown ids, the result
  // is false.
  if (it == devices_.end() || it->builtIn || it->fromDriver) return false;
  devices_.erase(it);
  // The Devices change is posted before any default change it causes.
  postLocked(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  if (defaultInput_ == device) {
    defaultInput_ = kBuiltInInputID;
    postLocked(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
  }
  if (defaultOutput_ == device) {
    defaultOutput_ = kBuiltInOutputID;
    postLocked(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
  }
  return true;
}

// Returns the first device with that exact name, or `kAudioObjectUnknown` if there is none.
AudioObjectID SimAudioHardware::deviceNamed(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  rescanLocked();
  for (const auto& d : devices_) {
    if (d.spec.name == name) return d.id;
  }
  return kAudioObjectUnknown;
}

}  // namespace corvane::platform::audio

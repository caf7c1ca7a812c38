/*
 * Exposes the PulseAudio sound server as AudioHardware. Every query reads a fresh Snapshot through
 * snapshot(), which under loopbackMutex_ reads the installed loop-back bundle, loads or unloads
 * null-sink modules to match it, hides sinks still being unloaded, and builds one Device per sink
 * or source, with a loop-back sink merged with its monitor source. Server events reach
 * scheduleRefresh through relay_, and the notification thread's idle task polls the bundle. Both
 * lead to refresh, which compares the new view with last_ and posts listener calls, keyed by
 * token, to that thread. Capture streams run on a separate thread, keyed by stream number.
 */
#include "platform/audio/linux/pulse_audio_hardware.h"

#include <algorithm>
#include <cmath>

#include "platform/audio/linux/pulse_input_stream.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/file_utils.h"
#include "platform/log/log.h"

namespace corvane::platform::audio {

namespace {

// The interval at which the notification thread's idle task runs pollBundle while nothing is
// queued.
constexpr auto kBundlePollInterval = std::chrono::milliseconds(50);
constexpr const char* kNullSinkModule = "module-null-sink";

// Names compare exactly, so a spec renamed in the bundle counts as a new device.
bool isLoopbackName(const std::vector<LoopbackDeviceSpec>& specs, const std::string& name) {
  return std::any_of(specs.begin(), specs.end(),
                     [&](const LoopbackDeviceSpec& s) { return s.name == name; });
}

// A server name for the sink of a loop-back device: letters, digits and '_' only.
std::string sinkNameFor(const std::string& deviceName) {
  // Each byte outside ASCII letters and digits becomes '_'. For example, "My Mic-2" gives
  // "corvane_loopback_My_Mic_2".
  std::string name = "corvane_loopback_";
  for (char c : deviceName) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += plain ? c : '_';
  }
  return name;
}

// The description goes inside double quotes inside single quotes of the module arguments.
bool quotable(const std::string& text) { return text.find_first_of("'\"\\") == std::string::npos; }

// Builds a packed, interleaved description with one frame per packet. For example, 48000 Hz, 2
// channels and 2 bytes give 4 bytes per frame and per packet. `bits` may be less than bytes times
// 8, as with 24 bits in 4 bytes.
StreamBasicDescription pcm(double rate, std::uint32_t channels, std::uint32_t flags,
                           std::uint32_t bits, std::uint32_t bytes) {
  StreamBasicDescription d;
  d.mSampleRate = rate;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = flags;
  d.mBytesPerPacket = bytes * channels;
  d.mFramesPerPacket = 1;
  d.mBytesPerFrame = bytes * channels;
  d.mChannelsPerFrame = channels;
  d.mBitsPerChannel = bits;
  return d;
}

}  // namespace

// Snapshot

const PulseAudioHardware::Device* PulseAudioHardware::Snapshot::find(AudioObjectID id) const {
  // Linear search that returns the first device with the id, or nullptr.
  for (const auto& d : devices) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

DeviceList PulseAudioHardware::Snapshot::list() const {
  DeviceList list;
  list.defaultInput = defaultInput;
  list.defaultOutput = defaultOutput;
  for (const auto& d : devices) list.devices.push_back(d);  // the record part
  return list;
}

std::optional<DeviceList> PulseAudioHardware::deviceList() {
  const auto snap = snapshot();
  // A failed read gives no list at all rather than an empty one.
  if (!snap.ok) return std::nullopt;
  return snap.list();
}

// Creation and teardown

std::shared_ptr<PulseAudioHardware> PulseAudioHardware::create(const std::string& server,
                                                               const std::string& systemRoot,
                                                               std::string* failure) {
  // An empty root means the filesystem root, so the bundle path is looked up under "/".
  std::shared_ptr<PulseAudioHardware> hardware(
      new PulseAudioHardware(systemRoot.empty() ? "/" : systemRoot));
  // When start fails, the new object is released and the caller gets only `failure`.
  if (!hardware->start(server, failure)) return nullptr;
  return hardware;
}

PulseAudioHardware::PulseAudioHardware(std::string systemRoot)
    : systemRoot_(std::move(systemRoot)),
      bundleReader_(files::appendingPathComponent(systemRoot_, kLoopbackDriverInstallPath)) {}

bool PulseAudioHardware::start(const std::string& server, std::string* failure) {
  // The server callback holds the shared relay, not this object. Events that arrive before start
  // finishes or after destruction find no hardware and do nothing.
  connection_ = detail::PulseConnection::create(
      server,
      [relay = relay_] {
        std::lock_guard<std::mutex> lock(relay->mutex);
        if (relay->hardware != nullptr) relay->hardware->scheduleRefresh();
      },
      failure);
  if (!connection_) return false;
  // The first view also sets the baseline that the first refresh compares against.
  last_ = snapshot();
  if (!last_.ok) {
    if (failure != nullptr) *failure = "the sound server did not list its devices";
    return false;
  }
  // The capture thread has no idle task; streams post to it under their own keys.
  captureThread_ = std::make_shared<detail::CallbackThread>("pulse-audio-io");
  // The idle task captures `this`; the destructor joins this thread before any member it uses is
  // destroyed.
  auto notificationThread = std::make_shared<detail::CallbackThread>(
      "pulse-audio-notify", kBundlePollInterval, [this] { pollBundle(); });
  {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    notificationThread_ = std::move(notificationThread);
  }
  {
    std::lock_guard<std::mutex> lock(relay_->mutex);
    // Server events are relayed only from here on, when both threads exist, so a relayed refresh
    // always has a thread to run on.
    relay_->hardware = this;
  }
  scheduleRefresh();  // a change between the first view and now is not lost
  return true;
}

PulseAudioHardware::~PulseAudioHardware() {
  {
    // Cleared first, so that server callbacks stop calling into this object before its members go.
    std::lock_guard<std::mutex> lock(relay_->mutex);
    relay_->hardware = nullptr;
  }
  std::shared_ptr<detail::CallbackThread> notificationThread;
  {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    // The thread is moved out under the lock but joined outside it. Its running task (a refresh
    // that notifies, or a scheduled refresh) takes listenerMutex_, so joining while holding the
    // lock would block. Afterwards notify and scheduleRefresh see no thread and do nothing.
    notificationThread = std::move(notificationThread_);
  }
  notificationThread.reset();  // joins: no refresh, poll or listener runs any more
  if (connection_) {
    std::lock_guard<std::mutex> lock(loopbackMutex_);
    // Only live loads are unloaded. A failed load either never had a module or was already
    // unloaded when it was marked failed.
    for (const auto& [name, load] : loads_) {
      if (!load.failed) connection_->unloadModule(load.module);
    }
    loads_.clear();
  }
}

// The server's view

std::vector<LoopbackDeviceSpec> PulseAudioHardware::installedSpecs() const {
  // An unreadable bundle counts as no devices, so the next sync unloads every module it loaded.
  auto specs = bundleReader_.read();
  return specs ? *specs : std::vector<LoopbackDeviceSpec>{};
}

AudioObjectID PulseAudioHardware::idFor(const std::string& key) {
  std::lock_guard<std::mutex> lock(idMutex_);
  return ids_.idFor(key);
}

bool PulseAudioHardware::isNullSinkModule(std::uint32_t module) {
  // A sink with no owner module is never taken as one made by module-null-sink.
  if (module == PA_INVALID_INDEX) return false;
  auto known = nullSinkModules_.find(module);
  // Both answers are cached; only a failed name lookup is left uncached.
  if (known != nullSinkModules_.end()) return known->second;
  const auto name = connection_->moduleName(module);
  if (!name) return false;  // asked again next time
  return nullSinkModules_[module] = *name == kNullSinkModule;
}

bool PulseAudioHardware::isLoopbackSink(const detail::PulseSink& sink,
                                        const LoopbackDeviceSpec& spec) {
  // A sink owned by the module loaded here for this spec is the device, unless that load was
  // marked failed.
  auto load = loads_.find(spec.name);
  if (load != loads_.end() && load->second.module != PA_INVALID_INDEX &&
      sink.ownerModule == load->second.module) {
    return !load->second.failed;
  }
  // Any other sink counts when its description equals the spec name and either its name is the one
  // sinkNameFor gives or a null-sink module owns it.
  if (sink.description != spec.name) return false;
  return sink.name == sinkNameFor(spec.name) || isNullSinkModule(sink.ownerModule);
}

bool PulseAudioHardware::isLoopbackSink(const detail::PulseSink& sink,
                                        const std::vector<LoopbackDeviceSpec>& specs) {
  return std::any_of(specs.begin(), specs.end(),
                     [&](const LoopbackDeviceSpec& spec) { return isLoopbackSink(sink, spec); });
}

bool PulseAudioHardware::syncLoopback(const std::vector<LoopbackDeviceSpec>& specs,
                                      const detail::PulseServerState& state) {
  // True when a module was loaded or an unload was accepted; snapshot then reads the state again.
  bool changed = false;
  auto unload = [&](std::uint32_t module) {
    if (connection_->unloadModule(module)) {
      unloading_.insert(module);
      changed = true;
    }
  };
  // First pass: loads whose spec left the bundle are unloaded (when live) and forgotten, so the
  // spec can be loaded again if it comes back.
  for (auto it = loads_.begin(); it != loads_.end();) {
    if (isLoopbackName(specs, it->first)) {
      ++it;
      continue;
    }
    if (!it->second.failed) unload(it->second.module);
    it = loads_.erase(it);
  }
  const auto now = std::chrono::steady_clock::now();
  for (const auto& spec : specs) {
    auto load = loads_.find(spec.name);
    if (load != loads_.end()) {
      // Loaded once for this installation: never again, whatever the server shows.
      Load& ours = load->second;
      if (ours.failed) continue;
      const bool shown = std::any_of(state.sinks.begin(), state.sinks.end(),
                                     [&](const auto& s) { return s.ownerModule == ours.module; });
      if (shown) {
        ours.seen = true;
      } else if (ours.seen || now - ours.at >= kLoadGrace) {
        log::nslog(ours.seen ? "audio: the loop-back device \"%s\" left the sound server"
                             : "audio: the sound server did not make the loop-back device \"%s\"",
                   spec.name.c_str());
        ours.failed = true;
        unload(ours.module);
      }
      continue;
    }
    // A matching sink already on the server, other than one being unloaded, is used as the device
    // and no module is loaded.
    const bool present = std::any_of(state.sinks.begin(), state.sinks.end(), [&](const auto& s) {
      return unloading_.count(s.ownerModule) == 0 && isLoopbackSink(s, spec);
    });
    if (present) continue;
    // A name holding a quote or backslash cannot be embedded in the arguments; it is skipped and
    // logged again on each sync.
    if (!quotable(spec.name)) {
      log::nslog("audio: the loop-back device name \"%s\" cannot be given to the sound server",
                 spec.name.c_str());
      continue;
    }
    // The rate is rounded, so 44100.4 gives 44100.
    const auto rate = static_cast<std::uint32_t>(std::lround(spec.sampleRate));
    // For spec "Mic" at 48000 Hz with 2 channels: sink_name=corvane_loopback_Mic
    // sink_properties='device.description="Mic"' norewinds=1 format=float32le rate=48000
    // channels=2.
    const std::string arguments = "sink_name=" + sinkNameFor(spec.name) +
                                  " sink_properties='device.description=\"" + spec.name +
                                  "\"' norewinds=1 format=float32le rate=" + std::to_string(rate) +
                                  " channels=" + std::to_string(spec.channels);
    auto module = connection_->loadModule(kNullSinkModule, arguments);
    if (!module) {
      // A server that did not answer is asked again later; one that said no is not.
      if (connection_->isStalled() || !connection_->isConnected()) continue;
      log::nslog("audio: the sound server refused the loop-back device \"%s\"", spec.name.c_str());
      // A refusal is recorded as failed with no module, so the spec is not loaded again and there
      // is nothing to unload, here or in the destructor.
      loads_[spec.name] = Load{PA_INVALID_INDEX, now, false, true};
      continue;
    }
    loads_[spec.name] = Load{*module, now};
    // Cached, so isLoopbackSink never needs to ask the server for this module's name.
    nullSinkModules_[*module] = true;
    changed = true;
  }
  return changed;
}

PulseAudioHardware::Snapshot PulseAudioHardware::snapshot() {
  Snapshot snap;
  bool bundleChanged = false;
  {
    // The bundle is read under the lock too: a view read before another thread's change
    // would undo that change.
    std::lock_guard<std::mutex> lock(loopbackMutex_);
    const auto specs = installedSpecs();
    detail::PulseServerState state;
    // Returns a Snapshot that build did not mark ok, so callers see it as a failure.
    if (!connection_->readState(&state)) return {};
    // After loading or unloading, the state is read again so the view includes the new sinks.
    if (syncLoopback(specs, state) && !connection_->readState(&state)) return {};
    // Then sinks whose modules are being unloaded are hidden before the devices are built.
    dropUnloading(&state);
    // The first view always counts as changed. During start, scheduleRefresh then does nothing,
    // because the notification thread is not yet set.
    bundleChanged = !appliedSpecs_ || *appliedSpecs_ != specs;
    appliedSpecs_ = specs;
    snap = build(state, specs);
  }
  // A server sink that became (or stopped being) the loop-back device changes the device
  // list without any event from the server.
  if (bundleChanged) scheduleRefresh();
  return snap;
}

void PulseAudioHardware::dropUnloading(detail::PulseServerState* state) {
  // The server confirms an unload before the module is gone: its sink may still be listed.
  std::set<std::uint32_t> stillThere;
  // Indexes of sinks whose modules are unloading; their monitor sources are removed with them.
  std::set<std::uint32_t> goingSinks;
  for (const auto& sink : state->sinks) {
    if (unloading_.count(sink.ownerModule) != 0) {
      stillThere.insert(sink.ownerModule);
      goingSinks.insert(sink.index);
    }
  }
  // A module is forgotten once none of its sinks is listed any more.
  unloading_ = stillThere;
  if (goingSinks.empty()) return;
  auto& sinks = state->sinks;
  sinks.erase(std::remove_if(sinks.begin(), sinks.end(),
                             [&](const auto& s) { return goingSinks.count(s.index) != 0; }),
              sinks.end());
  auto& sources = state->sources;
  // A monitor source refers to its sink by index, so the monitors of removed sinks go too.
  sources.erase(
      std::remove_if(sources.begin(), sources.end(),
                     [&](const auto& s) { return goingSinks.count(s.monitorOfSink) != 0; }),
      sources.end());
}

PulseAudioHardware::Snapshot PulseAudioHardware::build(
    const detail::PulseServerState& state, const std::vector<LoopbackDeviceSpec>& specs) {
  Snapshot snap;
  snap.ok = true;
  std::map<std::string, std::size_t> loopbackMonitors;  // monitor source -> device
  for (const auto& sink : state.sinks) {
    // Decided per sink, against every installed spec.
    const bool loopback = isLoopbackSink(sink, specs);
    Device d;
    // The key's prefix depends on the sink's role, so a sink that becomes or stops being the
    // loop-back device gets a different key. For example, "loopback:corvane_loopback_Mic".
    d.id = idFor((loopback ? "loopback:" : "sink:") + sink.name);
    // The description is preferred as the name; the server name is used when the description is
    // empty.
    d.name = sink.description.empty() ? sink.name : sink.description;
    d.sink = sink.name;
    d.outputChannels = sink.spec.channels;
    d.outputFormat = describe(sink.spec);
    d.transportType =
        sink.hardware ? kAudioDeviceTransportTypeBuiltIn : kAudioDeviceTransportTypeVirtual;
    d.outputPorts = sink.ports;
    d.outputPort = sink.activePort;
    // The sink's index is recorded so that its monitor source becomes this device's input side
    // instead of a separate device.
    if (loopback && !sink.monitorSource.empty()) {
      loopbackMonitors[sink.monitorSource] = snap.devices.size();
    }
    snap.devices.push_back(std::move(d));
  }
  // Sources are handled after all sinks, so every loop-back monitor is already recorded.
  for (const auto& source : state.sources) {
    auto merged = loopbackMonitors.find(source.name);
    if (merged != loopbackMonitors.end()) {
      Device& d = snap.devices[merged->second];
      d.source = source.name;
      d.inputChannels = source.spec.channels;
      d.inputFormat = describe(source.spec);
      continue;
    }
    Device d;
    d.id = idFor("source:" + source.name);
    // Monitor sources of other sinks are still devices, but are marked as not listed.
    d.listed = source.monitorOfSink == PA_INVALID_INDEX;
    d.name = source.description.empty() ? source.name : source.description;
    d.source = source.name;
    d.inputChannels = source.spec.channels;
    d.inputFormat = describe(source.spec);
    d.transportType =
        source.hardware ? kAudioDeviceTransportTypeBuiltIn : kAudioDeviceTransportTypeVirtual;
    d.inputPorts = source.ports;
    d.inputPort = source.activePort;
    snap.devices.push_back(std::move(d));
  }
  // Defaults are matched by server name. A loop-back device can be the default input through its
  // merged monitor source.
  for (const auto& d : snap.devices) {
    if (!d.sink.empty() && d.sink == state.defaultSink) snap.defaultOutput = d.id;
    if (!d.source.empty() && d.source == state.defaultSource) snap.defaultInput = d.id;
  }
  return snap;
}

std::string PulseAudioHardware::sinkName(AudioObjectID device) {
  // Each call reads a fresh snapshot, so it can sync loop-back modules too. An unknown device
  // gives an empty name.
  const auto snap = snapshot();
  const Device* d = snap.find(device);
  return d == nullptr ? std::string() : d->sink;
}

std::string PulseAudioHardware::sourceName(AudioObjectID device) {
  const auto snap = snapshot();
  const Device* d = snap.find(device);
  return d == nullptr ? std::string() : d->source;
}

// AudioHardware: system object

OSStatus PulseAudioHardware::setDefaultDevice(bool isInput, AudioObjectID device) {
  const auto snap = snapshot();
  if (!snap.ok) return kAudioHardwareNotRunningError;
  // The request goes to the server even when this view shows the device as the default already:
  // on PipeWire another client's change can reach this client's view late (under load, not for
  // many seconds), and skipping the request then would leave the other client's choice in place.
  const OSStatus status = snap.list().checkNewDefault(isInput, device, nullptr);
  if (status != noErr) return status;
  const Device* d = snap.find(device);
  // The source name for an input default, the sink name for an output default; a device missing
  // that side is rejected next.
  const std::string& name = isInput ? d->source : d->sink;
  if (name.empty()) return kAudioHardwareBadDeviceError;
  // The event count is taken before the request, so an event that arrives between the request and
  // the wait still ends the wait.
  std::uint64_t seen = connection_->eventCount();
  const bool ok = isInput ? connection_->setDefaultSource(name) : connection_->setDefaultSink(name);
  if (!ok) return kAudioHardwareUnspecifiedError;
  // PulseAudio makes the default at once. On PipeWire the session manager makes a requested
  // default the server's a moment later: answer once it shows, so that a read after this call
  // sees it, as after a change on any other system.
  const auto deadline = std::chrono::steady_clock::now() + kDefaultSettleTimeout;
  // Reads the server's defaults and returns once the requested name shows; otherwise it waits for
  // the next event and reads again, until the deadline.
  for (;;) {
    std::string sink, source;
    if (!connection_->readDefaults(&sink, &source)) return kAudioHardwareUnspecifiedError;
    if ((isInput ? source : sink) == name) return noErr;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A deadline that has passed, or a wait that saw no event, ends with an error.
    if (left.count() <= 0 || !connection_->waitForEvent(seen, left)) {
      log::nslog("audio: the sound server did not make \"%s\" its default", name.c_str());
      return kAudioHardwareUnspecifiedError;
    }
    // The new baseline, so the next wait needs an event later than the one just seen.
    seen = connection_->eventCount();
  }
}

// AudioHardware: devices

OSStatus PulseAudioHardware::getDataSource(AudioObjectID device, bool isInput,
                                           std::uint32_t* source) {
  // A null result pointer is rejected before the server is asked.
  if (source == nullptr) return kAudioHardwareIllegalOperationError;
  const auto snap = snapshot();
  const Device* d = snap.find(device);
  if (d == nullptr) return kAudioHardwareBadObjectError;
  const std::string& port = isInput ? d->inputPort : d->outputPort;
  // A device without an active port on that side has no data source.
  if (port.empty()) return kAudioHardwareUnknownPropertyError;
  *source = portCode(port);
  return noErr;
}

OSStatus PulseAudioHardware::setDataSource(AudioObjectID device, bool isInput,
                                           std::uint32_t source) {
  const auto snap = snapshot();
  const Device* d = snap.find(device);
  if (d == nullptr) return kAudioHardwareBadObjectError;
  const auto& ports = isInput ? d->inputPorts : d->outputPorts;
  if (ports.empty()) return kAudioHardwareUnknownPropertyError;
  // Ports are identified by their portCode; the first port whose code matches is the one selected.
  auto port = std::find_if(ports.begin(), ports.end(),
                           [source](const std::string& p) { return portCode(p) == source; });
  if (port == ports.end()) return kAudioHardwareIllegalOperationError;
  // An already active port sends no request to the server.
  if (*port == (isInput ? d->inputPort : d->outputPort)) return noErr;
  const bool ok = isInput ? connection_->setSourcePort(d->source, *port)
                          : connection_->setSinkPort(d->sink, *port);
  return ok ? noErr : kAudioHardwareUnspecifiedError;
}

OSStatus PulseAudioHardware::getBufferFrameSize(AudioObjectID device, std::uint32_t* frames) {
  if (frames == nullptr) return kAudioHardwareIllegalOperationError;
  const auto snap = snapshot();
  if (snap.find(device) == nullptr) return kAudioHardwareBadObjectError;
  // idMutex_ guards bufferFrames_ as well as ids_.
  std::lock_guard<std::mutex> lock(idMutex_);
  auto it = bufferFrames_.find(device);
  *frames = it == bufferFrames_.end() ? detail::PulseInputStream::kFragmentFrames : it->second;
  return noErr;
}

OSStatus PulseAudioHardware::setBufferFrameSize(AudioObjectID device, std::uint32_t frames) {
  const auto snap = snapshot();
  if (snap.find(device) == nullptr) return kAudioHardwareBadObjectError;
  if (!isValidBufferFrameSize(frames)) return kAudioHardwareIllegalOperationError;
  std::lock_guard<std::mutex> lock(idMutex_);
  // Kept per device id and read back by getBufferFrameSize.
  bufferFrames_[device] = frames;
  return noErr;
}

// Listeners

AudioHardware::ListenerToken PulseAudioHardware::addPropertyListener(AudioObjectID object,
                                                                     const PropertyAddress& address,
                                                                     PropertyListener listener) {
  // Token 0 means that nothing was added, and removePropertyListener ignores it.
  if (!listener || !canListen(object, address)) return 0;
  std::lock_guard<std::mutex> lock(listenerMutex_);
  return listeners_.add(object, address, std::move(listener));
}

void PulseAudioHardware::removePropertyListener(ListenerToken token) {
  if (token == 0) return;
  {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    listeners_.remove(token);
  }
  // After removal no new delivery is posted for this token. Here, queued deliveries are dropped,
  // and the call waits for a running one unless it is made from the notification thread.
  notificationThread_->cancel(token);
}

bool PulseAudioHardware::waitUntilNotificationsDelivered(double seconds) {
  // The first wait covers the pending refreshes, the second the deliveries they posted.
  return notificationThread_->waitUntilDrained(seconds) &&
         notificationThread_->waitUntilDrained(seconds);
}

void PulseAudioHardware::scheduleRefresh() {
  std::lock_guard<std::mutex> lock(listenerMutex_);
  // At most one refresh is queued at a time. With no thread, during start or teardown, nothing is
  // scheduled.
  if (refreshPending_ || !notificationThread_) return;
  refreshPending_ = true;
  // Key 0, so no listener cancel can remove a refresh.
  notificationThread_->post(0, [this] {
    {
      std::lock_guard<std::mutex> pending(listenerMutex_);
      // The flag is cleared before refreshing, so an event during this refresh queues another one.
      refreshPending_ = false;
    }
    refresh();
  });
}

void PulseAudioHardware::pollBundle() {
  {
    // Compared with what the last view applied (a query may have applied it), not with
    // what the last poll saw: a bundle installed and removed between two polls still counts.
    std::lock_guard<std::mutex> lock(loopbackMutex_);
    // When the bundle is unchanged nothing is read. Otherwise a full refresh runs, and its
    // snapshot applies the new specs.
    if (appliedSpecs_ && *appliedSpecs_ == installedSpecs()) return;
  }
  refresh();
}

void PulseAudioHardware::refresh() {
  // Runs only on the notification thread, as a posted refresh or from pollBundle. Start writes
  // last_ before that thread exists.
  Snapshot snap = snapshot();
  if (!snap.ok) return;
  // Devices marked as not listed do not change the device list.
  if (snap.list().listedIDs() != last_.list().listedIDs()) {
    notify(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices});
  }
  if (snap.defaultInput != last_.defaultInput) {
    notify(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultInputDevice});
  }
  if (snap.defaultOutput != last_.defaultOutput) {
    notify(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultOutputDevice});
  }
  for (const auto& d : snap.devices) {
    const Device* before = last_.find(d.id);
    // A device new in this view has no earlier port to compare with, so it gets no data-source
    // notification.
    if (before == nullptr) continue;
    if (d.inputPort != before->inputPort) {
      notify(d.id, {kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeInput});
    }
    if (d.outputPort != before->outputPort) {
      notify(d.id, {kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput});
    }
  }
  // The new view becomes the baseline for the next comparison.
  last_ = std::move(snap);
}

void PulseAudioHardware::notify(AudioObjectID object, const PropertyAddress& address) {
  std::lock_guard<std::mutex> lock(listenerMutex_);
  if (!notificationThread_) return;
  // One task per listener, keyed by its token, so removePropertyListener can cancel queued
  // deliveries. The callback is carried in the task.
  for (const auto& [token, callback] : listeners_.listenersOf(object, address)) {
    notificationThread_->post(
        token, [listener = callback, object, address] { (*listener)(object, address); });
  }
}

// Capture

std::unique_ptr<AudioInputStream> PulseAudioHardware::openInputStream(AudioObjectID device,
                                                                      InputHandler handler,
                                                                      OSStatus* status) {
  auto fail = [status](OSStatus s) -> std::unique_ptr<AudioInputStream> {
    if (status != nullptr) *status = s;
    return nullptr;
  };
  // An empty handler is rejected before the server is asked.
  if (!handler) return fail(kAudioHardwareIllegalOperationError);
  const auto snap = snapshot();
  if (!snap.ok) return fail(kAudioHardwareNotRunningError);
  const Device* d = snap.find(device);
  // Capture needs a source with channels. A loop-back sink whose monitor was not merged has no
  // source.
  if (d == nullptr || d->source.empty() || d->inputChannels == 0) {
    return fail(kAudioHardwareBadDeviceError);
  }
  std::uint64_t key = 0;
  {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    // Each stream gets its own key on the shared capture thread, so its tasks can be cancelled
    // apart from other streams.
    key = nextStream_++;
  }
  return detail::PulseInputStream::open(connection_, captureThread_, key, d->source,
                                        std::move(handler), status);
}

// Authorisation

AuthorizationStatus PulseAudioHardware::captureAuthorizationStatus() {
  // Always authorised; no system check is made.
  return AuthorizationStatus::Authorized;
}

void PulseAudioHardware::requestCaptureAccess(std::function<void(bool granted)> handler) {
  // Answers asynchronously on the global queue, always granted; a null handler is skipped.
  dispatch::Queue::global()->async([handler = std::move(handler)] {
    if (handler) handler(true);
  });
}

// Helpers

std::uint32_t PulseAudioHardware::portCode(const std::string& port) {
  // 32-bit FNV-1a with its offset basis and prime. An empty port name gives 2166136261.
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (char c : port) {
    // Each byte is taken as unsigned, so bytes above 127 do not sign-extend into the hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

StreamBasicDescription PulseAudioHardware::describe(const detail::PulseSampleSpec& spec) {
  const double rate = spec.rate;
  const std::uint32_t ch = spec.channels;
  constexpr std::uint32_t kSigned = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  constexpr std::uint32_t kFloat = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  constexpr std::uint32_t kBig = kAudioFormatFlagIsBigEndian;
  switch (spec.format) {
    case PA_SAMPLE_U8:
      // 8-bit samples get no signed flag and are read as unsigned.
      return pcm(rate, ch, kAudioFormatFlagIsPacked, 8, 1);
    case PA_SAMPLE_S16LE:
      return pcm(rate, ch, kSigned, 16, 2);
    case PA_SAMPLE_S16BE:
      return pcm(rate, ch, kSigned | kBig, 16, 2);
    case PA_SAMPLE_S24LE:
      return pcm(rate, ch, kSigned, 24, 3);
    case PA_SAMPLE_S24BE:
      return pcm(rate, ch, kSigned | kBig, 24, 3);
    case PA_SAMPLE_S24_32LE:
      // 24 bits held in 4 bytes are not packed, so the packed flag is left off.
      return pcm(rate, ch, kAudioFormatFlagIsSignedInteger, 24, 4);
    case PA_SAMPLE_S24_32BE:
      return pcm(rate, ch, kAudioFormatFlagIsSignedInteger | kBig, 24, 4);
    case PA_SAMPLE_S32LE:
      return pcm(rate, ch, kSigned, 32, 4);
    case PA_SAMPLE_S32BE:
      return pcm(rate, ch, kSigned | kBig, 32, 4);
    case PA_SAMPLE_FLOAT32LE:
      return pcm(rate, ch, kFloat, 32, 4);
    case PA_SAMPLE_FLOAT32BE:
      return pcm(rate, ch, kFloat | kBig, 32, 4);
    default:
      break;
  }
  StreamBasicDescription other;  // a-law, mu-law: not linear PCM
  other.mSampleRate = rate;
  other.mChannelsPerFrame = ch;
  // Only a-law gets its own format ID; every other format not handled above gets the mu-law ID,
  // with no byte sizes set.
  other.mFormatID = spec.format == PA_SAMPLE_ALAW ? fourCC("alaw") : fourCC("ulaw");
  return other;
}

}  // namespace corvane::platform::audio

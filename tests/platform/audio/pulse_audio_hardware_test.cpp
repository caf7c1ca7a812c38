// The PulseAudio hardware against a daemon of the test's own: device lists and defaults read
// and set (a monitor default included), another client's change delivered to the listeners,
// the loop-back device appearing with the driver bundle and going with it, and capture that
// records the loop-back monitor by name and never moves to another source.
#include "platform/audio/linux/pulse_audio_hardware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/log/log.h"
#include "support/log_lines.h"
#include "support/pipewire_daemon.h"
#include "support/process_services.h"
#include "support/pulse_daemon.h"
#include "support/sound_test_support.h"

namespace corvane::platform::audio {
namespace {

// Counts the calls of one listener and lets the test wait for them.
class Calls {
 public:
  AudioHardware::PropertyListener listener() {
    return [this](AudioObjectID, const PropertyAddress&) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
      threads_.push_back(std::this_thread::get_id());
      cv_.notify_all();
    };
  }
  bool waitFor(std::size_t n, double seconds = 10.0) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return count_ >= n; });
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  // Waits until `done` answers true, looking again after every call (and at least every
  // 100 ms), for at most `seconds`.
  bool waitUntil(const std::function<bool()>& done, double seconds = 20.0) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    for (;;) {
      const std::size_t seen = count();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return count_ != seen; });
    }
  }
  bool allOffThread(std::thread::id id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::none_of(threads_.begin(), threads_.end(), [id](auto t) { return t == id; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
  std::vector<std::thread::id> threads_;
};

// A sound server of the test's own: "pulseaudio" or "pipewire".
std::unique_ptr<test::SoundServer> startServer(const std::string& kind, const std::string& config) {
  if (kind == "pipewire") return std::make_unique<test::PipeWireDaemon>(config);
  return std::make_unique<test::PulseDaemon>(config);
}

// A hardware over a server of the test's own (of the kind the parameter names) with the
// configuration `config`.
class PulseHardwareFixture : public ::testing::TestWithParam<std::string> {
 protected:
  explicit PulseHardwareFixture(const std::string& config)
      : server(startServer(GetParam(), config)), daemon(*server) {}
  void SetUp() override {
    if (!daemon.running()) {
      GTEST_SKIP() << "no " << GetParam() << " sound server here: " << daemon.failure();
    }
    std::string failure;
    hw = PulseAudioHardware::create(daemon.server(), root.path(), &failure);
    ASSERT_TRUE(hw) << failure;
  }

  AudioObjectID named(const std::string& name) {
    std::vector<AudioObjectID> ids;
    EXPECT_EQ(hw->getDevices(&ids), noErr);
    for (auto id : ids) {
      std::string n;
      if (hw->getName(id, &n) == noErr && n == name) return id;
    }
    return kAudioObjectUnknown;
  }
  // The device's channel count; with `mayBeGone`, a device that has gone counts as none.
  std::uint32_t channels(AudioObjectID id, bool isInput, bool mayBeGone = false) {
    std::vector<std::uint32_t> buffers;
    const OSStatus status = hw->getStreamConfiguration(id, isInput, &buffers);
    if (mayBeGone && status == kAudioHardwareBadObjectError) return 0;
    EXPECT_EQ(status, noErr);
    std::uint32_t n = 0;
    for (auto c : buffers) n += c;
    return n;
  }
  AudioObjectID defaultDevice(bool isInput) {
    AudioObjectID id = kAudioObjectUnknown;
    EXPECT_EQ(hw->getDefaultDevice(isInput, &id), noErr);
    return id;
  }
  // The default device as this client and as a new client of the server see it, for failures.
  std::string defaultsSeen(bool isInput) {
    AudioObjectID id = kAudioObjectUnknown;
    std::string name;
    const OSStatus status = hw->getDefaultDevice(isInput, &id);
    if (status == noErr) hw->getName(id, &name);
    return "this client: status " + std::to_string(status) + ", device " + std::to_string(id) +
           " \"" + name + "\" (" + (isInput ? hw->sourceName(id) : hw->sinkName(id)) +
           "); a new client: " +
           daemon.pactlText({isInput ? "get-default-source" : "get-default-sink"}) + "\n" +
           daemon.pactlText({"list", "short", isInput ? "sources" : "sinks"});
  }
  // The loop-back device (the name with input channels), kAudioObjectUnknown when none. Each
  // call reads the server's lists anew, so the device can go between finding it by name and
  // asking for its channels (the tests poll this while it is being removed): gone then counts
  // as none.
  AudioObjectID loopback() {
    const AudioObjectID found = named("BlackHole 2ch");
    return found != kAudioObjectUnknown && channels(found, true, /*mayBeGone=*/true) > 0
               ? found
               : kAudioObjectUnknown;
  }
  // Installs the driver bundle and waits for the loop-back device.
  AudioObjectID installLoopback(Calls& devicesChanged) {
    test::writeLoopbackBundle(test::installedBundlePath(root.path()));
    EXPECT_TRUE(devicesChanged.waitUntil([&] { return loopback() != kAudioObjectUnknown; }))
        << "no loop-back device after installing";
    EXPECT_TRUE(devicesChanged.waitFor(1)) << "no device-list change after installing";
    return loopback();
  }

  std::unique_ptr<test::SoundServer> server;
  test::SoundServer& daemon;
  test::SoundTempFolder root;
  std::shared_ptr<PulseAudioHardware> hw;
};

class PulseAudioHardwareTest : public PulseHardwareFixture {
 protected:
  PulseAudioHardwareTest() : PulseHardwareFixture(test::kSpeakersAndMicrophone) {}
};

TEST_P(PulseAudioHardwareTest, ListsSinksAndSourcesWithTheServerDefaults) {
  EXPECT_EQ(hw->backendName(), "pulseaudio");
  const AudioObjectID speakers = named("Speakers");
  const AudioObjectID mic = named("Microphone");
  ASSERT_NE(speakers, kAudioObjectUnknown);
  ASSERT_NE(mic, kAudioObjectUnknown);
  EXPECT_EQ(named("Monitor of Speakers"), kAudioObjectUnknown);  // monitors are not inputs

  struct Case {
    AudioObjectID id;
    std::uint32_t inputs, outputs;
    StreamBasicDescription format;
    bool isInput;
  };
  // The configured format on PulseAudio; PipeWire's null devices are float32 whatever asked.
  const bool pipewire = GetParam() == "pipewire";
  const auto expected = [pipewire](std::uint32_t ch) {
    return pipewire ? floatFormat(48000.0, ch) : int16Format(48000.0, ch);
  };
  for (const Case& c :
       {Case{speakers, 0, 2, expected(2), false}, Case{mic, 1, 0, expected(1), true}}) {
    EXPECT_EQ(channels(c.id, true), c.inputs);
    EXPECT_EQ(channels(c.id, false), c.outputs);
    StreamBasicDescription format;
    EXPECT_EQ(hw->getStreamFormat(c.id, c.isInput, &format), noErr);
    EXPECT_EQ(format, c.format);
    EXPECT_EQ(hw->getStreamFormat(c.id, !c.isInput, &format), kAudioHardwareUnknownPropertyError);
    std::uint32_t transport = 0;
    EXPECT_EQ(hw->getTransportType(c.id, &transport), noErr);
    EXPECT_EQ(transport, kAudioDeviceTransportTypeVirtual);  // null devices are no cards
  }
  EXPECT_EQ(defaultDevice(false), speakers);
  EXPECT_EQ(defaultDevice(true), mic);

  // A direction the device lacks, or an unknown id, is refused and changes nothing.
  EXPECT_EQ(hw->setDefaultDevice(true, speakers), kAudioHardwareBadDeviceError);
  EXPECT_EQ(hw->setDefaultDevice(false, mic), kAudioHardwareBadDeviceError);
  EXPECT_EQ(hw->setDefaultDevice(true, 9999), kAudioHardwareBadDeviceError);
  std::string name;
  EXPECT_EQ(hw->getName(9999, &name), kAudioHardwareBadObjectError);
  EXPECT_EQ(daemon.pactlText({"get-default-source"}), "mic");
}

TEST_P(PulseAudioHardwareTest, AMonitorDefaultIsReadAndSetAgainExactly) {
  // The default is set before this client connects. A PipeWire server under load has been
  // seen to leave a connected client's view of the defaults at the old value (for 20 s and more)
  // after another client changed them (a new client sees the change); passing such changes on is
  // the listener test's subject, not this one's.
  ASSERT_TRUE(daemon.setDefault(true, "speakers.monitor"));
  std::string failure;
  hw = PulseAudioHardware::create(daemon.server(), root.path(), &failure);
  ASSERT_TRUE(hw) << failure;
  const AudioObjectID monitor = defaultDevice(true);
  ASSERT_NE(monitor, kAudioObjectUnknown);
  std::vector<AudioObjectID> listed;
  ASSERT_EQ(hw->getDevices(&listed), noErr);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), monitor), 0);
  std::string name;
  EXPECT_EQ(hw->getName(monitor, &name), noErr);
  EXPECT_EQ(name, "Monitor of Speakers");

  ASSERT_EQ(hw->setDefaultDevice(true, named("Microphone")), noErr) << defaultsSeen(true);
  EXPECT_EQ(daemon.pactlText({"get-default-source"}), "mic");
  ASSERT_EQ(hw->setDefaultDevice(true, monitor), noErr) << defaultsSeen(true);
  EXPECT_EQ(daemon.pactlText({"get-default-source"}), "speakers.monitor");
}

TEST_P(PulseAudioHardwareTest, AnotherClientsChangesReachTheListenersOnTheirThread) {
  Calls devices, output, removed;
  const auto devicesToken = hw->addPropertyListener(
      kAudioObjectSystemObject, {kAudioHardwarePropertyDevices}, devices.listener());
  const auto outputToken = hw->addPropertyListener(
      kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultOutputDevice}, output.listener());
  const auto removedToken = hw->addPropertyListener(
      kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultOutputDevice}, removed.listener());
  ASSERT_NE(devicesToken, 0u);
  ASSERT_NE(outputToken, 0u);
  EXPECT_EQ(hw->addPropertyListener(kAudioObjectSystemObject, {fourCC("nope")}, output.listener()),
            0u);
  EXPECT_EQ(hw->addPropertyListener(9999, {kAudioDevicePropertyDataSource}, output.listener()), 0u);

  ASSERT_EQ(daemon
                .pactl({"load-module", "module-null-sink", "sink_name=headphones",
                        "sink_properties=device.description=Headphones"})
                .exitCode,
            0);
  ASSERT_TRUE(devices.waitFor(1));
  ASSERT_TRUE(devices.waitUntil([&] { return named("Headphones") != kAudioObjectUnknown; }));
  const AudioObjectID headphones = named("Headphones");
  ASSERT_NE(headphones, kAudioObjectUnknown);

  ASSERT_TRUE(daemon.setDefault(false, "headphones"));
  ASSERT_TRUE(output.waitFor(1)) << defaultsSeen(false);
  ASSERT_TRUE(removed.waitFor(1));
  EXPECT_EQ(defaultDevice(false), headphones);
  EXPECT_TRUE(output.allOffThread(std::this_thread::get_id()));

  // A removed listener is not called again; the one still there is.
  hw->removePropertyListener(removedToken);
  ASSERT_TRUE(daemon.setDefault(false, "speakers"));
  ASSERT_TRUE(output.waitFor(2));
  EXPECT_TRUE(hw->waitUntilNotificationsDelivered(5.0));
  EXPECT_EQ(removed.count(), 1u);
  hw->removePropertyListener(outputToken);
  hw->removePropertyListener(devicesToken);
}

TEST_P(PulseAudioHardwareTest, EveryClientOfTheServerGivesADeviceTheSameId) {
  // This client sees a card and the loop-back device arrive after it started; the second
  // client (the next run of the application) finds them all at once, in another order.
  Calls devices;
  const auto token = hw->addPropertyListener(kAudioObjectSystemObject,
                                             {kAudioHardwarePropertyDevices}, devices.listener());
  ASSERT_EQ(daemon
                .pactl({"load-module", "module-null-sink", "sink_name=headphones",
                        "sink_properties=device.description=Headphones"})
                .exitCode,
            0);
  ASSERT_TRUE(devices.waitUntil([&] { return named("Headphones") != kAudioObjectUnknown; }));
  test::writeLoopbackBundle(test::installedBundlePath(root.path()));
  ASSERT_TRUE(devices.waitUntil([&] { return loopback() != kAudioObjectUnknown; }));
  ASSERT_TRUE(daemon.setDefault(true, "headphones.monitor"));
  ASSERT_TRUE(devices.waitUntil([&] {
    std::string name;
    return hw->getName(defaultDevice(true), &name) == noErr && name == "Monitor of Headphones";
  })) << defaultsSeen(true);
  const std::vector<std::string> names = {"Speakers", "Microphone", "Headphones", "BlackHole 2ch"};
  std::vector<AudioObjectID> ids;
  ids.reserve(names.size());
  for (const auto& name : names) ids.push_back(named(name));
  const AudioObjectID monitor = defaultDevice(true);

  std::string failure;
  auto next = PulseAudioHardware::create(daemon.server(), root.path(), &failure);
  ASSERT_TRUE(next) << failure;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::vector<AudioObjectID> listed;
    ASSERT_EQ(next->getDevices(&listed), noErr);
    EXPECT_NE(std::find(listed.begin(), listed.end(), ids[i]), listed.end()) << names[i];
    std::string name;
    EXPECT_EQ(next->getName(ids[i], &name), noErr) << names[i];
    EXPECT_EQ(name, names[i]);
  }
  AudioObjectID nextMonitor = kAudioObjectUnknown;
  ASSERT_EQ(next->getDefaultDevice(true, &nextMonitor), noErr);
  EXPECT_EQ(nextMonitor, monitor);
  for (AudioObjectID id : ids) EXPECT_GE(id, DeviceIDTable::kFirstStableID);
  next.reset();
  hw->removePropertyListener(token);
}

TEST_P(PulseAudioHardwareTest, TheDriverBundleBringsTheLoopbackDeviceAndTakesItAway) {
  Calls devices;
  const auto token = hw->addPropertyListener(kAudioObjectSystemObject,
                                             {kAudioHardwarePropertyDevices}, devices.listener());
  EXPECT_EQ(named("BlackHole 2ch"), kAudioObjectUnknown);
  const AudioObjectID loop = installLoopback(devices);
  ASSERT_NE(loop, kAudioObjectUnknown);
  EXPECT_EQ(channels(loop, true), 2u);
  EXPECT_EQ(channels(loop, false), 2u);
  StreamBasicDescription format;
  EXPECT_EQ(hw->getStreamFormat(loop, true, &format), noErr);
  EXPECT_EQ(format, kEncoderInputFormat);
  const std::string sink = hw->sinkName(loop);
  EXPECT_EQ(hw->sourceName(loop), sink + ".monitor");
  // Exactly one such sink on the server, described by the device name.
  const std::string sinks = daemon.pactlText({"list", "sinks"});
  std::size_t described = 0;
  for (auto at = sinks.find("Description: BlackHole 2ch"); at != std::string::npos;
       at = sinks.find("Description: BlackHole 2ch", at + 1)) {
    ++described;
  }
  EXPECT_EQ(described, 1u);

  // Default input and output set the server's default source and sink.
  ASSERT_EQ(hw->setDefaultDevice(true, loop), noErr) << defaultsSeen(true);
  ASSERT_EQ(hw->setDefaultDevice(false, loop), noErr) << defaultsSeen(false);
  EXPECT_EQ(daemon.pactlText({"get-default-sink"}), sink);
  EXPECT_EQ(daemon.pactlText({"get-default-source"}), sink + ".monitor");
  EXPECT_EQ(defaultDevice(true), loop);
  EXPECT_EQ(defaultDevice(false), loop);

  platform::files::remove(test::installedBundlePath(root.path()));
  ASSERT_TRUE(devices.waitUntil([&] { return named("BlackHole 2ch") == kAudioObjectUnknown; }))
      << "the loop-back device stayed after removing";
  EXPECT_TRUE(devices.waitFor(2)) << "no device-list change after removing";
  EXPECT_EQ(daemon.pactlText({"list", "sinks"}).find("BlackHole"), std::string::npos);
  EXPECT_NE(defaultDevice(false), loop);

  // Installing again brings back the same device id.
  test::writeLoopbackBundle(test::installedBundlePath(root.path()));
  ASSERT_TRUE(devices.waitUntil([&] { return loopback() != kAudioObjectUnknown; }));
  EXPECT_TRUE(devices.waitFor(3));
  EXPECT_EQ(named("BlackHole 2ch"), loop);
  hw->removePropertyListener(token);
  hw.reset();  // the loaded sink goes with the hardware
  EXPECT_EQ(daemon.pactlText({"list", "sinks"}).find("BlackHole"), std::string::npos);
}

// Collects captured float samples.
class Capture {
 public:
  AudioHardware::InputHandler handler() {
    return [this](const StreamBasicDescription& format, const void* bytes, std::size_t length) {
      std::lock_guard<std::mutex> lock(mutex_);
      formatOk_ = formatOk_ && format == kEncoderInputFormat;
      const auto* f = static_cast<const float*>(bytes);
      samples_.insert(samples_.end(), f, f + length / sizeof(float));
      cv_.notify_all();
    };
  }
  // Waits until `count` samples from the first non-zero one have arrived.
  bool waitForSound(std::size_t count, double seconds = 10.0) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      auto first =
          std::find_if(samples_.begin(), samples_.end(), [](float v) { return v != 0.0f; });
      return first != samples_.end() && static_cast<std::size_t>(samples_.end() - first) >= count;
    });
  }
  std::vector<float> soundFrom(std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto first = std::find_if(samples_.begin(), samples_.end(), [](float v) { return v != 0.0f; });
    const auto available = static_cast<std::size_t>(samples_.end() - first);
    return std::vector<float>(first, first + static_cast<long>(std::min(count, available)));
  }
  bool formatOk() {
    std::lock_guard<std::mutex> lock(mutex_);
    return formatOk_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<float> samples_;
  bool formatOk_ = true;
};

// Checks that interleaved stereo `sound` holds, from its onset, a tone of `frequency` (44,100 Hz)
// with peak `amplitude`, the same in both channels. A busy machine makes PipeWire's graph miss
// cycles, which leaves gaps in the sound: the tone must fill most of the first quarter second
// after the onset, its half periods (the spans between sign changes) having the tone's length.
// The resampler rings where a gap cuts the tone (overshoot of a tenth and more), so the level is
// judged by the median peak of those half periods, and the highest sample only against gross
// faults such as the tone arriving twice.
void expectTone(const std::vector<float>& sound, double frequency, float amplitude) {
  const std::size_t frames = sound.size() / 2;
  std::size_t onset = 0;
  while (onset < frames && std::fabs(sound[2 * onset]) < amplitude / 10) ++onset;
  constexpr std::size_t kWindow = 11025;
  ASSERT_GE(frames, onset + kWindow) << "the tone is shorter than a quarter second";
  const double halfPeriod = 44100.0 / frequency / 2;
  std::vector<float> halfPeaks;  // of the half periods with the tone's length
  std::size_t lastCrossing = onset;
  float halfPeak = 0.0f;
  float peak = 0.0f;
  float channelDifference = 0.0f;
  for (std::size_t i = onset + 1; i < onset + kWindow; ++i) {
    const float left = sound[2 * i];
    if ((left >= 0.0f) != (sound[2 * (i - 1)] >= 0.0f)) {
      const double span = static_cast<double>(i - lastCrossing);
      if (std::fabs(span - halfPeriod) <= 1.5) halfPeaks.push_back(halfPeak);
      lastCrossing = i;
      halfPeak = 0.0f;
    }
    halfPeak = std::max(halfPeak, std::fabs(left));
    peak = std::max(peak, std::fabs(left));
    channelDifference = std::max(channelDifference, std::fabs(left - sound[2 * i + 1]));
  }
  const double halves = static_cast<double>(kWindow) / halfPeriod;
  ASSERT_GE(static_cast<double>(halfPeaks.size()), 0.75 * halves)
      << halfPeaks.size() << " of " << halves << " half periods have the tone's length";
  const auto middle = halfPeaks.begin() + static_cast<std::ptrdiff_t>(halfPeaks.size() / 2);
  std::nth_element(halfPeaks.begin(), middle, halfPeaks.end());
  EXPECT_NEAR(*middle, amplitude, amplitude / 10);
  EXPECT_LT(peak, 1.5f * amplitude);
  EXPECT_LT(channelDifference, 1e-4f);
}

// The source index of every record stream on the server.
std::vector<std::string> recordSources(const test::SoundServer& daemon) {
  std::vector<std::string> result;
  std::istringstream lines(daemon.pactlText({"list", "short", "source-outputs"}));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, source;
    fields >> index >> source;
    if (!source.empty()) result.push_back(source);
  }
  return result;
}

std::string sourceIndex(const test::SoundServer& daemon, const std::string& name) {
  std::istringstream lines(daemon.pactlText({"list", "short", "sources"}));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, n;
    fields >> index >> n;
    if (n == name) return index;
  }
  return "";
}

TEST_P(PulseAudioHardwareTest, CaptureRecordsTheLoopbackMonitorByNameAndNeverMoves) {
  Calls devices;
  const auto token = hw->addPropertyListener(kAudioObjectSystemObject,
                                             {kAudioHardwarePropertyDevices}, devices.listener());
  const AudioObjectID loop = installLoopback(devices);
  ASSERT_NE(loop, kAudioObjectUnknown);
  ASSERT_EQ(hw->setDefaultDevice(true, loop), noErr) << defaultsSeen(true);
  const std::string sink = hw->sinkName(loop);

  OSStatus status = -1;
  EXPECT_FALSE(hw->openInputStream(
      named("Speakers"), [](auto&, auto, auto) {}, &status));
  EXPECT_EQ(status, kAudioHardwareBadDeviceError);

  Capture capture;
  auto stream = hw->openInputStream(defaultDevice(true), capture.handler(), &status);
  ASSERT_TRUE(stream);
  EXPECT_EQ(status, noErr);
  EXPECT_EQ(recordSources(daemon), std::vector<std::string>{sourceIndex(daemon, sink + ".monitor")})
      << daemon.pactlText({"list", "short", "sources"}) << "\n"
      << daemon.pactlText({"list", "source-outputs"});

  // The default source changing to the microphone does not take the capture with it.
  ASSERT_TRUE(daemon.setDefault(true, "mic"));

  // What is played into the loop-back sink comes back sample for sample on PulseAudio. PipeWire's
  // graph runs at 48 kHz and resamples the sound on its way in and out: the same tone comes
  // back, not the same samples.
  const auto played = test::toneFrames(1, 22050, 1000.0);
  const std::string file = root / "tone.f32";
  test::writeText(file, std::string(reinterpret_cast<const char*>(played.data()),
                                    played.size() * sizeof(float)));
  auto playing = daemon.run({"pacat", "--playback", "--raw", "--format=float32le", "--rate=44100",
                             "--channels=2", "--device=" + sink, file});
  ASSERT_EQ(playing.exitCode, 0) << playing.output;
  ASSERT_TRUE(capture.waitForSound(played.size()));
  if (GetParam() == "pipewire") {
    expectTone(capture.soundFrom(played.size()), 1000.0, 0.5f);
  } else {
    EXPECT_EQ(capture.soundFrom(played.size()), played);
  }
  EXPECT_TRUE(capture.formatOk());

  // The device going away ends the capture instead of moving it to another source.
  platform::files::remove(test::installedBundlePath(root.path()));
  EXPECT_TRUE(devices.waitUntil([&] { return recordSources(daemon).empty(); }));
  stream->stop();
  stream->stop();
  hw->removePropertyListener(token);
}

TEST_P(PulseAudioHardwareTest, TheServersEndLeavesEveryCallAnsweringWithoutHanging) {
  Calls devices;
  hw->addPropertyListener(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices},
                          devices.listener());
  const AudioObjectID loop = installLoopback(devices);
  ASSERT_NE(loop, kAudioObjectUnknown);
  Capture capture;
  auto stream = hw->openInputStream(loop, capture.handler(), nullptr);
  ASSERT_TRUE(stream);

  daemon.stop();
  std::vector<AudioObjectID> ids;
  EXPECT_EQ(hw->getDevices(&ids), kAudioHardwareNotRunningError);
  AudioObjectID device = 0;
  EXPECT_EQ(hw->getDefaultDevice(true, &device), kAudioHardwareNotRunningError);
  EXPECT_NE(hw->setDefaultDevice(false, loop), noErr);
  OSStatus status = noErr;
  EXPECT_FALSE(hw->openInputStream(loop, capture.handler(), &status));
  EXPECT_NE(status, noErr);
  stream->stop();
  hw.reset();
}

// A server whose configuration already has the loop-back sink: it is used, not doubled.
class PulsePreloadedLoopbackTest : public PulseHardwareFixture {
 protected:
  PulsePreloadedLoopbackTest()
      : PulseHardwareFixture(std::string(test::kSpeakersAndMicrophone) +
                             "load-module module-null-sink sink_name=configured "
                             "sink_properties=\"device.description='BlackHole 2ch'\" "
                             "format=float32le rate=44100 channels=2\n") {}
};

TEST_P(PulsePreloadedLoopbackTest, TheServersOwnLoopbackSinkIsUsedAndLeftInPlace) {
  // Without the bundle the configured sink is a plain output.
  AudioObjectID plain = named("BlackHole 2ch");
  ASSERT_NE(plain, kAudioObjectUnknown);
  EXPECT_EQ(channels(plain, true), 0u);

  Calls devices;
  const auto token = hw->addPropertyListener(kAudioObjectSystemObject,
                                             {kAudioHardwarePropertyDevices}, devices.listener());
  test::writeLoopbackBundle(test::installedBundlePath(root.path()));
  ASSERT_TRUE(devices.waitUntil([&] { return loopback() != kAudioObjectUnknown; }));
  const AudioObjectID loop = loopback();
  ASSERT_NE(loop, kAudioObjectUnknown);
  EXPECT_EQ(channels(loop, true), 2u);
  EXPECT_EQ(hw->sinkName(loop), "configured");
  EXPECT_EQ(hw->sourceName(loop), "configured.monitor");
  const std::string modules = daemon.pactlText({"list", "short", "modules"});
  EXPECT_EQ(modules.find("corvane_loopback"), std::string::npos) << modules;

  platform::files::remove(test::installedBundlePath(root.path()));
  hw->removePropertyListener(token);
  hw.reset();
  EXPECT_NE(daemon.pactlText({"list", "short", "sinks"}).find("configured"), std::string::npos);
}

using corvane::test::LogLines;

TEST_P(PulseAudioHardwareTest,
       TheServerIsTakenWhenItAnswersAndTheModelOtherwiseAndTheChoiceLogged) {
  {
    LogLines lines;
    auto chosen = chooseHardware(daemon.server(), root.path());
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->backendName(), "pulseaudio");
    EXPECT_NE(lines.all().find("audio: using the pulseaudio audio hardware"), std::string::npos)
        << lines.all();
  }
  LogLines lines;
  auto fallback = chooseHardware("unix:" + root / "no-server/native", root.path());
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->backendName(), "simulated");
  EXPECT_NE(lines.all().find("audio: no sound server answered"), std::string::npos) << lines.all();
  EXPECT_NE(lines.all().find("audio: using the simulated audio hardware"), std::string::npos);
}

// The server's modules whose arguments name the backend's loop-back sink.
std::vector<std::string> loopbackModules(const test::SoundServer& daemon) {
  std::vector<std::string> result;
  std::istringstream lines(daemon.pactlText({"list", "short", "modules"}));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("corvane_loopback") != std::string::npos) result.push_back(line);
  }
  return result;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_P(PulseAudioHardwareTest, TheLoopbackSinkIsLoadedOncePerInstallationAndNeverInALoop) {
  LogLines lines;
  Calls devices;
  const auto token = hw->addPropertyListener(kAudioObjectSystemObject,
                                             {kAudioHardwarePropertyDevices}, devices.listener());
  const AudioObjectID loop = installLoopback(devices);
  ASSERT_NE(loop, kAudioObjectUnknown);
  // Every query and every event after the load finds the sink the load made.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(loopback(), loop);
  EXPECT_TRUE(hw->waitUntilNotificationsDelivered(10.0));
  const auto modules = loopbackModules(daemon);
  ASSERT_EQ(modules.size(), 1u) << daemon.pactlText({"list", "short", "modules"});

  // Someone else unloads it: the device is missing, the loss is logged once, and the backend
  // does not load it again, however often it is asked.
  const std::string index = modules[0].substr(0, modules[0].find_first_of(" \t"));
  ASSERT_EQ(daemon.pactl({"unload-module", index}).exitCode, 0);
  ASSERT_TRUE(devices.waitUntil([&] { return loopback() == kAudioObjectUnknown; }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(loopback(), kAudioObjectUnknown);
  EXPECT_TRUE(hw->waitUntilNotificationsDelivered(10.0));
  EXPECT_TRUE(loopbackModules(daemon).empty()) << daemon.pactlText({"list", "short", "modules"});
  EXPECT_EQ(occurrences(lines.all(),
                        "audio: the loop-back device \"BlackHole 2ch\" left the sound server"),
            1u)
      << lines.all();

  // A new installation of the bundle loads it again, once.
  platform::files::remove(test::installedBundlePath(root.path()));
  ASSERT_TRUE(devices.waitUntil([&] {
    std::vector<AudioObjectID> ids;
    return hw->getDevices(&ids) == noErr;  // the removal has been applied
  }));
  EXPECT_NE(installLoopback(devices), kAudioObjectUnknown);
  EXPECT_EQ(loopbackModules(daemon).size(), 1u);
  hw->removePropertyListener(token);
}

TEST_P(PulseAudioHardwareTest, AHungServerCostsOneBoundedWaitAndIsUsedAgainWhenItAnswers) {
  Calls devices;
  const auto token = hw->addPropertyListener(kAudioObjectSystemObject,
                                             {kAudioHardwarePropertyDevices}, devices.listener());
  const AudioObjectID speakers = named("Speakers");
  ASSERT_NE(speakers, kAudioObjectUnknown);

  daemon.freeze(true);
  // Without a bound every call would wait for ever; with one wait per call, these twenty
  // calls would take at least forty seconds. The server's stall is remembered instead: the
  // first call waits for the request's bound, the others answer at once.
  const auto before = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    std::vector<AudioObjectID> ids;
    EXPECT_NE(hw->getDevices(&ids), noErr);
    AudioObjectID device = kAudioObjectUnknown;
    EXPECT_NE(hw->getDefaultDevice(false, &device), noErr);
    EXPECT_NE(hw->setDefaultDevice(false, speakers), noErr);
    std::string name;
    EXPECT_NE(hw->getName(speakers, &name), noErr);
  }
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, detail::PulseConnection::kRequestTimeout * 2 + std::chrono::seconds(6))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  // Once the server answers again, so does the backend.
  daemon.freeze(false);
  EXPECT_TRUE(devices.waitUntil([&] {
    std::vector<AudioObjectID> ids;
    return hw->getDevices(&ids) == noErr &&
           std::find(ids.begin(), ids.end(), speakers) != ids.end();
  }));
  EXPECT_EQ(defaultDevice(false), speakers);
  hw->removePropertyListener(token);
}

std::string serverName(const ::testing::TestParamInfo<std::string>& kind) { return kind.param; }

INSTANTIATE_TEST_SUITE_P(Servers, PulseAudioHardwareTest,
                         ::testing::Values("pulseaudio", "pipewire"), serverName);
INSTANTIATE_TEST_SUITE_P(Servers, PulsePreloadedLoopbackTest,
                         ::testing::Values("pulseaudio", "pipewire"), serverName);

TEST(PulseSampleFormatTest, ServerFormatsBecomeStreamDescriptions) {
  struct Case {
    pa_sample_format_t format;
    std::uint32_t flags, bits, bytes;
  };
  constexpr std::uint32_t S = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  constexpr std::uint32_t F = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  for (const Case& c :
       {Case{PA_SAMPLE_S16LE, S, 16, 2}, Case{PA_SAMPLE_S24LE, S, 24, 3},
        Case{PA_SAMPLE_S24_32LE, kAudioFormatFlagIsSignedInteger, 24, 4},
        Case{PA_SAMPLE_S32BE, S | kAudioFormatFlagIsBigEndian, 32, 4},
        Case{PA_SAMPLE_FLOAT32LE, F, 32, 4}, Case{PA_SAMPLE_U8, kAudioFormatFlagIsPacked, 8, 1}}) {
    const auto d = PulseAudioHardware::describe({c.format, 48000, 2});
    EXPECT_EQ(d.mFormatID, kAudioFormatLinearPCM) << c.format;
    EXPECT_EQ(d.mFormatFlags, c.flags) << c.format;
    EXPECT_EQ(d.mBitsPerChannel, c.bits) << c.format;
    EXPECT_EQ(d.mBytesPerFrame, c.bytes * 2) << c.format;
    EXPECT_EQ(d.mChannelsPerFrame, 2u);
    EXPECT_EQ(d.mSampleRate, 48000.0);
  }
  EXPECT_EQ(PulseAudioHardware::describe({PA_SAMPLE_FLOAT32LE, 44100, 2}), kEncoderInputFormat);
  EXPECT_NE(PulseAudioHardware::describe({PA_SAMPLE_ULAW, 8000, 1}).mFormatID,
            kAudioFormatLinearPCM);
}

}  // namespace
}  // namespace corvane::platform::audio

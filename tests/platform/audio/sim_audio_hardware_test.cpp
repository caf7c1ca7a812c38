// The simulated audio hardware: device model, defaults, the driver bundle making the
// loop-back device appear and go, listeners on the model's own thread, and capture of what
// is played into the loop-back device and of the silence it delivers while nothing plays.
#include "platform/audio/sim/sim_audio_hardware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/audio/loopback_driver.h"
#include "support/sound_test_support.h"

namespace corvane::platform::audio {
namespace {

using test::SoundTempFolder;

// Each test gets a fresh temporary folder and a model rooted in it, so the loop-back bundle a test
// installs is seen by that model and by any second model created on the same path.
class SimAudioHardwareTest : public ::testing::Test {
 protected:
  // Writes the loop-back driver bundle where the model looks for installed plug-ins; by default it
  // holds one two-channel device at 44100 Hz, and tests pass other device lists to make bundles
  // the model must reject.
  void installDriver(const std::vector<test::TestLoopbackDevice>& devices = {
                         {"BlackHole 2ch", 2, 44100.0}}) {
    test::writeLoopbackBundle(test::installedBundlePath(root.path()), devices);
  }
  // Declared before `hw` so the folder exists when the model is created on its path and is removed
  // only after the model is destroyed.
  SoundTempFolder root;
  std::shared_ptr<SimAudioHardware> hw = SimAudioHardware::create(root.path());
};

TEST_F(SimAudioHardwareTest, BuiltInDevicesAreTheDefaultsAndDescribeThemselves) {
  std::vector<AudioObjectID> ids;
  // With nothing added, only the two built-in devices are listed, output first.
  ASSERT_EQ(hw->getDevices(&ids), noErr);
  EXPECT_EQ(ids, (std::vector<AudioObjectID>{SimAudioHardware::kBuiltInOutputID,
                                             SimAudioHardware::kBuiltInInputID}));
  AudioObjectID in = 0;
  AudioObjectID out = 0;
  ASSERT_EQ(hw->getDefaultDevice(true, &in), noErr);
  ASSERT_EQ(hw->getDefaultDevice(false, &out), noErr);
  EXPECT_EQ(in, SimAudioHardware::kBuiltInInputID);
  EXPECT_EQ(out, SimAudioHardware::kBuiltInOutputID);

  std::uint32_t transport = 0;
  ASSERT_EQ(hw->getTransportType(out, &transport), noErr);
  EXPECT_EQ(transport, kAudioDeviceTransportTypeBuiltIn);
  std::vector<std::uint32_t> config;
  // Asking for the input side of an output-only device succeeds with an empty list rather than an
  // error, while asking for its input stream format fails outright.
  ASSERT_EQ(hw->getStreamConfiguration(out, true, &config), noErr);
  EXPECT_TRUE(config.empty());  // the output has no input side
  ASSERT_EQ(hw->getStreamConfiguration(out, false, &config), noErr);
  EXPECT_EQ(config, std::vector<std::uint32_t>{2});
  StreamBasicDescription format;
  EXPECT_EQ(hw->getStreamFormat(out, true, &format), kAudioHardwareUnknownPropertyError);
  ASSERT_EQ(hw->getStreamFormat(in, true, &format), noErr);
  // The built-in input delivers mono 16-bit samples at 48000 Hz, unlike the loop-back device's
  // encoder format checked later.
  EXPECT_EQ(format, int16Format(48000.0, 1));

  std::string name;
  // 999 is an id no device has; every lookup by it fails with the bad-object or bad-device error.
  EXPECT_EQ(hw->getName(999, &name), kAudioHardwareBadObjectError);
  // A device without output cannot be the default output.
  EXPECT_EQ(hw->setDefaultDevice(false, in), kAudioHardwareBadDeviceError);
  EXPECT_EQ(hw->setDefaultDevice(true, 999), kAudioHardwareBadDeviceError);
}

// Nothing in this test asks the model to rescan, so each lookup must reflect whether the bundle is
// on disk at that moment.
TEST_F(SimAudioHardwareTest, LoopbackDeviceExistsExactlyWhileTheBundleIsInstalled) {
  EXPECT_EQ(hw->deviceNamed("BlackHole 2ch"), kAudioObjectUnknown);
  installDriver();
  const AudioObjectID loop = hw->deviceNamed("BlackHole 2ch");
  ASSERT_NE(loop, kAudioObjectUnknown);
  std::vector<std::uint32_t> config;
  ASSERT_EQ(hw->getStreamConfiguration(loop, true, &config), noErr);
  EXPECT_EQ(config, std::vector<std::uint32_t>{2});
  ASSERT_EQ(hw->getStreamConfiguration(loop, false, &config), noErr);
  EXPECT_EQ(config, std::vector<std::uint32_t>{2});
  StreamBasicDescription format;
  ASSERT_EQ(hw->getStreamFormat(loop, true, &format), noErr);
  EXPECT_EQ(format, kEncoderInputFormat);
  std::uint32_t transport = 0;
  ASSERT_EQ(hw->getTransportType(loop, &transport), noErr);
  EXPECT_EQ(transport, kAudioDeviceTransportTypeVirtual);

  // The loop-back device has both an input and an output side, so it can be made the default for
  // both directions.
  ASSERT_EQ(hw->setDefaultDevice(true, loop), noErr);
  ASSERT_EQ(hw->setDefaultDevice(false, loop), noErr);
  // Deleting the bundle removes the device and also resets any default that pointed at it.
  files::remove(test::installedBundlePath(root.path()));
  EXPECT_EQ(hw->deviceNamed("BlackHole 2ch"), kAudioObjectUnknown);
  AudioObjectID in = 0;
  AudioObjectID out = 0;
  hw->getDefaultDevice(true, &in);
  hw->getDefaultDevice(false, &out);
  EXPECT_EQ(in, SimAudioHardware::kBuiltInInputID);  // defaults fall back to built-in
  EXPECT_EQ(out, SimAudioHardware::kBuiltInOutputID);

  installDriver();  // the same device comes back under the same id
  EXPECT_EQ(hw->deviceNamed("BlackHole 2ch"), loop);
}

// The ids checked below depend on device names, not on the order in which a model met the devices,
// so two runs of the application agree on them.
TEST_F(SimAudioHardwareTest, DeviceIdsAreTheSameInEveryModelWhateverItSawFirst) {
  // This model sees an added device first and the driver later; a second model (another run
  // of the application) sees the driver at once.
  const AudioObjectID extra = hw->addDevice({"Extra Output", 0, 2});
  installDriver();
  const AudioObjectID loop = hw->deviceNamed("BlackHole 2ch");
  ASSERT_NE(loop, kAudioObjectUnknown);
  // This model is created after the bundle is installed and sees the loop-back device before
  // `Extra Output`, the reverse of `hw`, yet both give the same ids.
  auto other = SimAudioHardware::create(root.path());
  EXPECT_EQ(other->deviceNamed("BlackHole 2ch"), loop);
  EXPECT_EQ(other->addDevice({"Extra Output", 0, 2}), extra);
  EXPECT_EQ(other->deviceNamed("Built-in Output"), SimAudioHardware::kBuiltInOutputID);
  // A second device of the same name at the same time is another device.
  const AudioObjectID twin = hw->addDevice({"Extra Output", 0, 2});
  EXPECT_NE(twin, extra);
  EXPECT_NE(twin, loop);
  // A device that goes and comes back keeps its id.
  ASSERT_TRUE(hw->removeDevice(extra));
  ASSERT_TRUE(hw->removeDevice(twin));
  // Once both copies are gone, the name maps back to the first copy's id, not the twin's.
  EXPECT_EQ(hw->addDevice({"Extra Output", 0, 2}), extra);
}

TEST_F(SimAudioHardwareTest, UnrecognisedBundlesProvideNoDevice) {
  const std::string bundle = test::installedBundlePath(root.path());
  // Each case builds one kind of broken bundle; `what` labels the failure messages.
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"no binary",
       [&] {
         installDriver();
         files::remove(bundle + "/Contents/MacOS/BlackHole");
       }},
      {"garbled Info.plist",
       [&] {
         installDriver();
         test::writeText(bundle + "/Contents/Info.plist", "<plist><dict>");
       }},
      {"no channels",
       [&] {
         // A device with zero channels makes the whole bundle unusable, not just that device.
         installDriver({{"BlackHole 2ch", 0, 44100.0}});
       }},
      {"absurd rate",
       [&] {
         // A sample rate of 1 Hz counts as absurd and is rejected like a malformed file.
         installDriver({{"BlackHole 2ch", 2, 1.0}});
       }},
      {"empty folder", [&] { files::createDirectory(bundle, true); }},
  };
  // Every case starts from a missing bundle, so no case inherits files from the one before it.
  for (const auto& c : cases) {
    files::remove(bundle);
    c.make();
    EXPECT_EQ(hw->deviceNamed("BlackHole 2ch"), kAudioObjectUnknown) << c.what;
    // The model and the standalone bundle reader must agree; both reject every case.
    EXPECT_FALSE(readLoopbackDriverBundle(bundle).has_value()) << c.what;
  }
}

// Records listener calls with their threads.
struct ListenerLog {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<PropertyAddress, std::thread::id>> calls;
  AudioHardware::PropertyListener listener() {
    return [this](AudioObjectID, const PropertyAddress& a) {
      std::lock_guard<std::mutex> lock(mutex);
      calls.emplace_back(a, std::this_thread::get_id());
      cv.notify_all();
    };
  }
  // Returns false if fewer than `n` calls have arrived when the time runs out; the predicate also
  // covers calls that arrived before the wait began.
  bool waitFor(std::size_t n, double seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::duration<double>(seconds),
                       [&] { return calls.size() >= n; });
  }
};

TEST_F(SimAudioHardwareTest, ListenersRunOnTheNotificationThreadAfterEachChange) {
  ListenerLog log;
  const PropertyAddress defaultOut{kAudioHardwarePropertyDefaultOutputDevice};
  const PropertyAddress devices{kAudioHardwarePropertyDevices};
  const PropertyAddress source{kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeInput};
  // A zero token means the registration was refused, as the unknown device 999 shows below.
  ASSERT_NE(hw->addPropertyListener(kAudioObjectSystemObject, defaultOut, log.listener()), 0u);
  ASSERT_NE(hw->addPropertyListener(kAudioObjectSystemObject, devices, log.listener()), 0u);
  ASSERT_NE(hw->addPropertyListener(SimAudioHardware::kBuiltInInputID, source, log.listener()), 0u);
  EXPECT_EQ(hw->addPropertyListener(999, source, log.listener()), 0u);  // no such device

  // Adding a device changes the device list, which gives the first of the three expected calls.
  const AudioObjectID extra = hw->addDevice({"Extra Output", 0, 2});
  ASSERT_EQ(hw->setDefaultDevice(false, extra), noErr);
  // Setting a default to the device it already is changes nothing, so the list should still hold
  // exactly three calls once delivery has drained.
  ASSERT_EQ(hw->setDefaultDevice(false, extra), noErr);  // unchanged: no second call
  ASSERT_EQ(hw->setDataSource(SimAudioHardware::kBuiltInInputID, true, fourCC("emic")), noErr);
  ASSERT_TRUE(log.waitFor(3, 5.0));
  // Waiting for the model's queue to empty, not just for three calls, gives a fourth, unwanted
  // call time to show up before the count is checked.
  ASSERT_TRUE(hw->waitUntilNotificationsDelivered(5.0));
  std::lock_guard<std::mutex> lock(log.mutex);
  ASSERT_EQ(log.calls.size(), 3u);
  EXPECT_EQ(log.calls[0].first, devices);
  EXPECT_EQ(log.calls[1].first, defaultOut);
  EXPECT_EQ(log.calls[2].first, source);
  // No listener runs on the thread that made the change; the calls arrive asynchronously.
  for (const auto& call : log.calls) EXPECT_NE(call.second, std::this_thread::get_id());
  // Calls for system-object properties and for device properties come from the same thread.
  EXPECT_EQ(log.calls[0].second, log.calls[2].second);  // one notification thread
}

TEST_F(SimAudioHardwareTest, BundleInstalledWithoutAnyQueryIsNoticedByTheModel) {
  ListenerLog log;
  ASSERT_NE(hw->addPropertyListener(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices},
                                    log.listener()),
            0u);
  installDriver();
  // No call on the model happens after the install, so only the model's own polling of the folder
  // can raise this notification.
  EXPECT_TRUE(log.waitFor(1, 5.0));  // the model's periodic look at the plug-in folder
}

TEST_F(SimAudioHardwareTest, RemovedListenerIsNotRunningAfterRemovalReturns) {
  std::atomic<bool> removed{false};
  std::atomic<bool> inside{false};
  std::atomic<int> lateCalls{0};
  std::atomic<int> calls{0};
  std::mutex m;
  std::condition_variable cv;
  const auto token = hw->addPropertyListener(
      kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultOutputDevice},
      [&](AudioObjectID, const PropertyAddress&) {
        // `removed` is set only after `removePropertyListener` has returned, so any call that sees
        // it started after removal.
        if (removed.load()) lateCalls.fetch_add(1);
        inside.store(true);
        {
          // The count is raised under `m` so the test's condition wait below cannot miss the
          // wake-up between checking and sleeping.
          std::lock_guard<std::mutex> lock(m);
          calls.fetch_add(1);
        }
        cv.notify_all();
        // The pause makes it likely that a call is still running when the removal happens, so the
        // removal has to wait for it to finish.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a slow listener
        inside.store(false);
      });
  const AudioObjectID extra = hw->addDevice({"Extra Output", 0, 2});
  // Six alternating default changes queue several notifications, so more calls are pending when
  // the listener is removed.
  for (int i = 0; i < 6; ++i) {
    hw->setDefaultDevice(false, i % 2 == 0 ? extra : SimAudioHardware::kBuiltInOutputID);
  }
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return calls.load() >= 1; }));
  }
  hw->removePropertyListener(token);
  // Removal returns only after any call in progress has finished.
  EXPECT_FALSE(inside.load());  // no call still running
  removed.store(true);
  ASSERT_TRUE(hw->waitUntilNotificationsDelivered(5.0));
  EXPECT_EQ(lateCalls.load(), 0);  // and none started afterwards
}

TEST_F(SimAudioHardwareTest, ListenerMayRemoveItselfAndAddAnother) {
  ListenerLog later;
  std::atomic<int> calls{0};
  // Atomic because it is written on this thread and read inside the listener on the notification
  // thread; it is stored only after `addPropertyListener` returns, which is before any change is
  // made.
  std::atomic<AudioHardware::ListenerToken> self{0};
  const PropertyAddress address{kAudioHardwarePropertyDefaultOutputDevice};
  self = hw->addPropertyListener(
      kAudioObjectSystemObject, address, [&](AudioObjectID, const PropertyAddress&) {
        calls.fetch_add(1);
        // Removing and adding listeners from inside a listener must not deadlock the notification
        // thread.
        hw->removePropertyListener(self.load());
        // A listener added during a delivery does not receive the change being delivered, only
        // later ones.
        hw->addPropertyListener(kAudioObjectSystemObject, address, later.listener());
      });
  const AudioObjectID extra = hw->addDevice({"Extra Output", 0, 2});
  hw->setDefaultDevice(false, extra);
  hw->setDefaultDevice(false, SimAudioHardware::kBuiltInOutputID);
  ASSERT_TRUE(later.waitFor(1, 5.0));
  ASSERT_TRUE(hw->waitUntilNotificationsDelivered(5.0));
  // The first listener ran once: its self-removal kept it from seeing the second change.
  EXPECT_EQ(calls.load(), 1);
  std::lock_guard<std::mutex> lock(later.mutex);
  EXPECT_EQ(later.calls.size(), 1u);  // the second change reached only the new listener
}

// Returns true for a zero length too, since `all_of` over an empty range is true, so an empty
// delivery counts as silence of zero bytes.
bool allZero(const void* data, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  return std::all_of(p, p + length, [](std::uint8_t b) { return b == 0; });
}

// Collects captured bytes: the sound played, without the silence an idle loop-back device
// delivers (whole silent chunks), and that silence separately.
struct Capture {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::uint8_t> bytes;
  std::size_t silentBytes = 0;
  StreamBasicDescription format;
  // Sorting is done per delivery: a chunk goes to `silentBytes` only if every byte in it is zero;
  // otherwise all of its bytes, zeros included, are appended to `bytes`. `format` keeps the format
  // of the latest delivery.
  AudioHardware::InputHandler handler() {
    return [this](const StreamBasicDescription& f, const void* data, std::size_t length) {
      std::lock_guard<std::mutex> lock(mutex);
      format = f;
      if (allZero(data, length)) {
        silentBytes += length;
      } else {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + length);
      }
      cv.notify_all();
    };
  }
  bool waitForSilence(std::size_t n, double seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::duration<double>(seconds),
                       [&] { return silentBytes >= n; });
  }
  bool waitForBytes(std::size_t n, double seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::duration<double>(seconds),
                       [&] { return bytes.size() >= n; });
  }
};

TEST_F(SimAudioHardwareTest, WhatIsPlayedIntoTheLoopbackComesBackOnItsInputInOrder) {
  installDriver();
  const AudioObjectID loop = hw->deviceNamed("BlackHole 2ch");
  Capture capture;
  OSStatus status = -1;
  // The stream stays open only while the returned object is held; `status` reports why opening
  // failed when it returns null.
  auto stream = hw->openInputStream(loop, capture.handler(), &status);
  ASSERT_EQ(status, noErr);
  ASSERT_TRUE(stream);
  const auto first = test::toneFrames(0, 441, 1000.0);
  const auto second = test::toneFrames(441, 441, 1000.0);
  ASSERT_EQ(hw->play(loop, first.data(), first.size() * sizeof(float)), noErr);
  ASSERT_EQ(hw->play(loop, second.data(), second.size() * sizeof(float) + 3),
            noErr);  // partial frame cut
  // Each tone of 441 frames is two channels of 4-byte floats, so 441 × 8 = 3528 bytes, and 7056
  // for both.
  const std::size_t bothBytes = std::size_t{2} * 441 * 8;
  ASSERT_TRUE(capture.waitForBytes(bothBytes, 5.0));
  stream->stop();
  {
    std::lock_guard<std::mutex> lock(capture.mutex);
    EXPECT_EQ(capture.format, kEncoderInputFormat);
    // The expected capture is both tones back to back and nothing more, so the three trailing
    // bytes of the second play, which are no whole frame, never appear.
    auto expected = test::bytesOf(first);
    const auto rest = test::bytesOf(second);
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(capture.bytes, expected);
  }
  // After stop nothing more arrives; sound played to a speaker goes nowhere.
  hw->play(loop, first.data(), first.size() * sizeof(float));
  // The built-in output accepts sound and discards it, while the built-in input has no output
  // side, so playing to it is refused.
  EXPECT_EQ(hw->play(SimAudioHardware::kBuiltInOutputID, first.data(), 8), noErr);
  EXPECT_EQ(hw->play(SimAudioHardware::kBuiltInInputID, first.data(), 8),
            kAudioHardwareBadDeviceError);
  EXPECT_FALSE(hw->openInputStream(SimAudioHardware::kBuiltInOutputID, capture.handler(), &status));
  EXPECT_EQ(status, kAudioHardwareBadDeviceError);
  std::lock_guard<std::mutex> lock(capture.mutex);
  EXPECT_EQ(capture.bytes.size(), bothBytes);
}

TEST_F(SimAudioHardwareTest, TheLoopbackDeliversSilenceAtItsRateWhileNothingPlays) {
  installDriver();
  const AudioObjectID loop = hw->deviceNamed("BlackHole 2ch");
  Capture capture;
  const auto opened = std::chrono::steady_clock::now();
  auto stream = hw->openInputStream(loop, capture.handler(), nullptr);
  ASSERT_TRUE(stream);
  // Half a second of silence arrives, never ahead of the device's clock.
  constexpr std::size_t kFrameBytes = 8;
  // 44100 frames a second at 8 bytes a frame makes half a second 22050 × 8 = 176400 bytes.
  constexpr std::size_t kHalfSecond = 22050 * kFrameBytes;
  ASSERT_TRUE(capture.waitForSilence(kHalfSecond, 30.0))
      << "the idle loop-back device delivered no silence";
  // The number of frames the device clock can have produced since the stream opened; for example,
  // after 0.6 s this allows 26460 frames.
  auto framesAllowed = [&] {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
    return seconds * 44100.0;
  };
  {
    std::lock_guard<std::mutex> lock(capture.mutex);
    // Silence is paced by the clock: the frames delivered never exceed what the elapsed time
    // allows.
    EXPECT_LE(static_cast<double>(capture.silentBytes / kFrameBytes), framesAllowed());
    EXPECT_EQ(capture.format, kEncoderInputFormat);
    // Silence arrives in buffers of 512 frames, that is 4096 bytes, so the total is always a
    // multiple of that.
    EXPECT_EQ(capture.silentBytes % (512 * kFrameBytes), 0u) << "whole buffers";
  }

  // Sound played meanwhile comes back at once and the silence goes on after it.
  const auto tone = test::toneFrames(1, 4410, 1000.0);
  ASSERT_EQ(hw->play(loop, tone.data(), tone.size() * sizeof(float)), noErr);
  ASSERT_TRUE(capture.waitForBytes(tone.size() * sizeof(float), 30.0));
  std::size_t silenceBefore = 0;
  {
    std::lock_guard<std::mutex> lock(capture.mutex);
    // The tone comes back whole, in one piece, with no silence mixed into `bytes`.
    EXPECT_EQ(capture.bytes, test::bytesOf(tone));
    silenceBefore = capture.silentBytes;
  }
  ASSERT_TRUE(capture.waitForSilence(silenceBefore + kHalfSecond, 30.0));
  {
    std::lock_guard<std::mutex> lock(capture.mutex);
    // Played frames use up device time too, so silence plus the 4410 tone frames must still fit
    // within the clock.
    EXPECT_LE(static_cast<double>(capture.silentBytes / kFrameBytes) + 4410.0, framesAllowed());
  }

  // A closed stream hears no more silence.
  stream->stop();
  std::size_t silenceAtStop = 0;
  {
    std::lock_guard<std::mutex> lock(capture.mutex);
    silenceAtStop = capture.silentBytes;
  }
  // Expected to time out: not a single byte of silence arrives within half a second after `stop`.
  EXPECT_FALSE(capture.waitForSilence(silenceAtStop + 1, 0.5));
}

// Tells when the object holding it (a listener or handler, kept by the model) is destroyed,
// and on which thread.
class DestructionSignal {
 public:
  // The promise must outlive this object; the destructor fulfils it exactly once, with the id of
  // the destroying thread.
  explicit DestructionSignal(std::promise<std::thread::id>* destroyedOn)
      : destroyedOn_(destroyedOn) {}
  ~DestructionSignal() { destroyedOn_->set_value(std::this_thread::get_id()); }
  DestructionSignal(const DestructionSignal&) = delete;
  DestructionSignal& operator=(const DestructionSignal&) = delete;

 private:
  std::promise<std::thread::id>* destroyedOn_;
};

// The last reference to the model may go on the model's own thread: a listener or capture
// handler holds the model weakly and keeps it for its call while everyone else lets go. The
// model then goes away on that thread, which touches nothing of it afterwards (a sanitizer
// build reports a use after free otherwise).
TEST(SimAudioHardwareLifetime, LastReferenceLetGoInsideACallOnTheModelsOwnThread) {
  struct Case {
    const char* name;
    bool capture;  // a capture handler, else a property listener
  };
  // Both kinds of callback are stored by the model and run on its thread, so both must survive the
  // model being destroyed from inside them.
  for (const Case c : {Case{"property listener", false}, Case{"capture handler", true}}) {
    SCOPED_TRACE(c.name);
    SoundTempFolder root;
    auto hw = SimAudioHardware::create(root.path());
    std::promise<std::thread::id> inCall;
    std::promise<void> outsideLetGo;
    std::promise<std::thread::id> destroyedOn;
    auto destroyed = destroyedOn.get_future();
    std::atomic<bool> called{false};
    auto signal = std::make_shared<DestructionSignal>(&destroyedOn);
    std::weak_ptr<SimAudioHardware> weak = hw;
    auto call = [weak, signal, &called, &inCall, &outsideLetGo] {
      // Only the first call blocks and reports; later calls return at once, and a second
      // `set_value` on `inCall` would throw.
      if (called.exchange(true)) return;
      // Locking the weak pointer during the call lets this callback hold the last strong reference
      // once the test drops its own.
      auto self = weak.lock();  // the model, kept for this call
      inCall.set_value(std::this_thread::get_id());
      outsideLetGo.get_future().wait_for(std::chrono::seconds(10));
    };
    // After this, and after `call` has been moved into the model, the callback stored by the model
    // is the only owner of the signal, so its destruction marks the destruction of the callback.
    signal.reset();  // from here only the callback, once the model holds it, keeps it
    std::unique_ptr<AudioInputStream> stream;
    if (c.capture) {
      stream = hw->openInputStream(
          SimAudioHardware::kBuiltInInputID,
          [call = std::move(call)](const StreamBasicDescription&, const void*, std::size_t) {
            call();
          },
          nullptr);
      ASSERT_NE(stream, nullptr);
      const std::int16_t samples[4] = {1, 2, 3, 4};
      // Injecting samples on the built-in input makes the model call the capture handler on its
      // thread.
      ASSERT_EQ(hw->injectInput(SimAudioHardware::kBuiltInInputID, samples, sizeof samples), noErr);
    } else {
      ASSERT_NE(hw->addPropertyListener(
                    kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultOutputDevice},
                    [call = std::move(call)](AudioObjectID, const PropertyAddress&) { call(); }),
                0u);
      // The new device becomes the default output, which triggers the listener.
      ASSERT_EQ(hw->setDefaultDevice(false, hw->addDevice({"Extra Output", 0, 2})), noErr);
    }
    auto callThread = inCall.get_future();
    ASSERT_EQ(callThread.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The test's reference goes while the callback still holds `self`, so the model's last
    // reference is released when the callback returns.
    hw.reset();
    // Lets the blocked callback return; its `self` then releases the model on the model's own
    // thread.
    outsideLetGo.set_value();
    ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The model went away on its own thread, after the call.
    EXPECT_EQ(destroyed.get(), callThread.get());
    EXPECT_TRUE(weak.expired());
    // The stream outlives its model here; resetting it must do nothing to the destroyed model.
    stream.reset();  // a stream of a model that is gone stops quietly
  }
}

TEST_F(SimAudioHardwareTest, AuthorisationRequestAnswersOffTheCallingThread) {
  // Starting from NotDetermined with `false` means a request is answered with not granted, and
  // afterwards the status reads Denied.
  hw->setAuthorizationStatus(AuthorizationStatus::NotDetermined, false);
  EXPECT_EQ(hw->captureAuthorizationStatus(), AuthorizationStatus::NotDetermined);
  std::mutex m;
  std::condition_variable cv;
  std::optional<bool> answer;
  std::thread::id thread;
  // The answer arrives on another thread, so the callback reports through the mutex and condition
  // variable rather than by returning a value.
  hw->requestCaptureAccess([&](bool granted) {
    std::lock_guard<std::mutex> lock(m);
    answer = granted;
    thread = std::this_thread::get_id();
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return answer.has_value(); }));
  EXPECT_FALSE(*answer);
  // The request answers on a thread other than the one that made it, even though the answer is
  // already fixed.
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(hw->captureAuthorizationStatus(), AuthorizationStatus::Denied);
}

}  // namespace
}  // namespace corvane::platform::audio

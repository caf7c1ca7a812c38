// The capture session over the simulated hardware: the default input's sound reaches the
// delegate as sample buffers in the device's format, on the delegate queue, in order.
#include "platform/audio/capture_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/audio/sim/sim_audio_hardware.h"
#include "support/process_services.h"
#include "support/sound_test_support.h"

namespace corvane::platform::audio {
namespace {

// Keeps the non-silent sample buffers the session delivers, with the label of the queue each one
// arrived on and the device of its connection, all under one mutex that waitFor and the test's
// final checks share.
class Collector : public AudioSampleBufferDelegate {
 public:
  void captureOutputDidOutputSampleBuffer(CaptureAudioDataOutput&, const SampleBufferRef& buffer,
                                          const CaptureConnection& connection) override {
    // The silence an idle loop-back device delivers is not the sound under test.
    const auto& block = buffer->dataBuffer();
    // A buffer whose every byte is zero is dropped before locking and never counts toward waitFor;
    // an empty buffer passes std::all_of too and is dropped the same way.
    if (std::all_of(block->dataPointer(), block->dataPointer() + block->dataLength(),
                    [](std::uint8_t b) { return b == 0; })) {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    buffers.push_back(buffer);
    // Records the label of the queue running this call, so the test can compare it with the serial
    // queue it handed to the output.
    labels.push_back(dispatch::Queue::currentLabel());
    device = connection.deviceID;
    cv.notify_all();
  }
  // Returns false if fewer than n buffers arrived within the time; the predicate also covers
  // buffers collected before the call and spurious wake-ups.
  bool waitFor(std::size_t n, double seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::duration<double>(seconds),
                       [&] { return buffers.size() >= n; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<SampleBufferRef> buffers;
  std::vector<std::string> labels;
  AudioObjectID device = 0;
};

class CaptureSessionTest : public ::testing::Test {
 protected:
  // The bundle is written into the temp folder before the hardware is made from that folder, so
  // the loop-back device the tests look up exists; the hardware is then installed as the one the
  // capture classes use.
  void SetUp() override {
    test::writeLoopbackBundle(test::installedBundlePath(root.path()));
    hw = SimAudioHardware::create(root.path());
    setSystemHardware(hw);
  }
  void TearDown() override { setSystemHardware(nullptr); }
  // Declared before hw, so hw is destroyed first and the folder it was made from outlives it.
  test::SoundTempFolder root;
  std::shared_ptr<SimAudioHardware> hw;
};

TEST_F(CaptureSessionTest, DefaultInputSoundArrivesAsSampleBuffersOnTheDelegateQueue) {
  const AudioObjectID loop = hw->deviceNamed("BlackHole 2ch");
  ASSERT_EQ(hw->setDefaultDevice(true, loop), noErr);
  auto device = CaptureDevice::defaultDeviceWithMediaType(MediaType::Audio);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->deviceID(), loop);
  EXPECT_EQ(device->localizedName(), "BlackHole 2ch");
  // Only an audio default device exists.
  EXPECT_FALSE(CaptureDevice::defaultDeviceWithMediaType(MediaType::Video));

  Error error;
  auto input = CaptureDeviceInput::deviceInputWithDevice(device, &error);
  ASSERT_TRUE(input) << error.description;
  auto output = CaptureAudioDataOutput::create();
  auto collector = std::make_shared<Collector>();
  output->setSampleBufferDelegate(collector, dispatch::Queue::createSerial("capture-test-queue"));
  auto session = CaptureSession::create();
  session->beginConfiguration();
  ASSERT_TRUE(session->canAddInput(input));
  session->addInput(input);
  // Once added, the same input is refused.
  EXPECT_FALSE(session->canAddInput(input));  // one input per session
  session->addOutput(output);
  session->commitConfiguration();
  session->startRunning();
  EXPECT_TRUE(session->isRunning());

  // The second block starts at frame 512, right after the first; each play call is expected to
  // yield one buffer, in play order: 512 samples, then 256.
  const auto a = test::toneFrames(0, 512, 1000.0);
  const auto b = test::toneFrames(512, 256, 1000.0);
  hw->play(loop, a.data(), a.size() * sizeof(float));
  hw->play(loop, b.data(), b.size() * sizeof(float));
  ASSERT_TRUE(collector->waitFor(2, 5.0));
  session->stopRunning();
  EXPECT_FALSE(session->isRunning());

  // Held while reading, so a late callback on the delegate queue cannot change the vectors
  // underneath.
  std::lock_guard<std::mutex> lock(collector->mutex);
  ASSERT_EQ(collector->buffers.size(), 2u);
  EXPECT_EQ(collector->device, loop);
  EXPECT_EQ(collector->labels[0], "capture-test-queue");
  EXPECT_EQ(collector->buffers[0]->numSamples(), 512);
  EXPECT_EQ(collector->buffers[1]->numSamples(), 256);
  ASSERT_TRUE(collector->buffers[0]->formatDescription());
  EXPECT_EQ(*collector->buffers[0]->formatDescription(), kEncoderInputFormat);
  const auto& block = collector->buffers[1]->dataBuffer();
  // The delivered bytes equal the played samples exactly, so the data reaches the delegate
  // unconverted.
  EXPECT_EQ(
      std::vector<std::uint8_t>(block->dataPointer(), block->dataPointer() + block->dataLength()),
      test::bytesOf(b));
}

TEST_F(CaptureSessionTest,
       DeviceWithoutInputGivesNoDeviceInputAndASessionWithoutInputCapturesNothing) {
  Error error;
  // The built-in output device has no input, so no device input is made and the error is filled
  // in.
  EXPECT_FALSE(CaptureDeviceInput::deviceInputWithDevice(
      CaptureDevice::create(hw, SimAudioHardware::kBuiltInOutputID), &error));
  EXPECT_EQ(error.domain, "AVFoundationErrorDomain");
  // A null device with a null error pointer gives no input.
  EXPECT_FALSE(CaptureDeviceInput::deviceInputWithDevice(nullptr, nullptr));

  auto session = CaptureSession::create();
  // With no input there is nothing to open, yet the session still reports running.
  session->startRunning();  // nothing to open
  EXPECT_TRUE(session->isRunning());
  session->stopRunning();
}

TEST_F(CaptureSessionTest, AuthorisationComesFromTheSystemHardware) {
  hw->setAuthorizationStatus(AuthorizationStatus::Denied);
  EXPECT_EQ(CaptureDevice::authorizationStatusForMediaType(MediaType::Audio),
            AuthorizationStatus::Denied);
  hw->setAuthorizationStatus(AuthorizationStatus::Restricted);
  EXPECT_EQ(CaptureDevice::authorizationStatusForMediaType(MediaType::Audio),
            AuthorizationStatus::Restricted);
}

}  // namespace
}  // namespace corvane::platform::audio

/*
 * Turns captured frames into H.264 video media packets through a platform compression session. A
 * worker thread started by `start` takes frame items from the raw-video queue, replaces the
 * session whenever the even-rounded frame size differs from `encodeSize_`, and submits each frame.
 * The session's output reaches `handleOutput`, which builds an Annex B packet with
 * `createHardwareVideoPacket` and hands it to the callback. Each run gets its own `stopping_`
 * flag, shared with its sessions' callbacks and with retirement, so that `stop` can end the
 * hand-overs and waits of that run. `mutex_` guards the session, thread and size; sessions are
 * used from a copy taken under it, never with it held.
 */
#include "media/sw_hardware_encoder.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <thread>

#include "media/media_packet.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"

namespace corvane {

namespace video = platform::video;
using platform::log::nslog;

namespace {

// Seconds a take waits for a frame, so an idle loop rechecks cancellation at least this often.
constexpr double kTakeTimeout = 0.1;
constexpr double kStopPollInterval = 0.01;
constexpr std::size_t kStartCodeSize = 4;
// Same size as a length prefix, so each prefix can be overwritten in place.
constexpr std::uint8_t kStartCode[kStartCodeSize] = {0, 0, 0, 1};
// The block: host header (8) + wire part (T + 36).
constexpr std::size_t kHardwarePacketOverhead = kVideoPacketHeadSize + 2 * kStartCodeSize;
constexpr std::size_t kMaxWire = std::numeric_limits<std::uint32_t>::max();

// True when `frame` is one or more whole, non-empty length-prefixed NAL units.
bool isLengthPrefixed(std::span<const std::uint8_t> frame) {
  if (frame.empty()) return false;
  std::size_t offset = 0;
  while (offset < frame.size()) {
    if (frame.size() - offset < kStartCodeSize) return false;
    // Example: bytes 00 00 00 02 A B give length 2 at offset 4 with 2 bytes left, so the unit ends
    // exactly at 6 and the frame passes; a length of 3 would fail.
    const std::uint32_t length = getBigEndian32(frame.data() + offset);
    offset += kStartCodeSize;
    if (length == 0 || length > frame.size() - offset) return false;
    offset += length;
  }
  return true;
}

// Shared by `create` and `current`; the weak pointer does not keep an encoder alive.
std::mutex& currentMutex() {
  static std::mutex mutex;
  return mutex;
}

std::weak_ptr<SWHardwareEncoder>& currentEncoder() {
  static std::weak_ptr<SWHardwareEncoder> encoder;
  return encoder;
}

}  // namespace

// Example: SPS 10, PPS 4 and frame 30 bytes give t = 44, a block of 88 bytes and a wire length of
// 80, the block minus its 8-byte host header.
std::uint8_t* createHardwareVideoPacket(std::span<const std::uint8_t> sequenceParameterSet,
                                        std::span<const std::uint8_t> pictureParameterSet,
                                        std::span<const std::uint8_t> lengthPrefixedFrame,
                                        std::uint32_t timestamp) {
  if (sequenceParameterSet.empty() || pictureParameterSet.empty() ||
      !isLengthPrefixed(lengthPrefixedFrame)) {
    return nullptr;
  }
  const std::size_t s = sequenceParameterSet.size();
  const std::size_t p = pictureParameterSet.size();
  const std::size_t d = lengthPrefixedFrame.size();
  const std::size_t room = kMaxWire - kHardwarePacketOverhead;
  // Checks s + p + d <= room one term at a time, so neither the sum nor t + 36 can wrap.
  if (s > room || p > room - s || d > room - s - p) return nullptr;
  const std::size_t t = s + p + d;
  auto* block = static_cast<std::uint8_t*>(std::malloc(t + kHardwarePacketOverhead));
  if (block == nullptr) return nullptr;
  putVideoPacketHead(block, static_cast<std::uint32_t>(t + 36), timestamp);
  std::uint8_t* at = block + kVideoPacketHeadSize;
  std::memcpy(at, kStartCode, kStartCodeSize);
  std::memcpy(at + kStartCodeSize, sequenceParameterSet.data(), s);
  at += kStartCodeSize + s;
  std::memcpy(at, kStartCode, kStartCodeSize);
  std::memcpy(at + kStartCodeSize, pictureParameterSet.data(), p);
  at += kStartCodeSize + p;
  // The frame's lengths are read before each prefix is overwritten by a start code.
  std::memcpy(at, lengthPrefixedFrame.data(), d);
  // Each length prefix becomes a start code (the prefixes were checked above).
  for (std::size_t offset = 0; offset < d;) {
    const std::uint32_t length = getBigEndian32(at + offset);
    std::memcpy(at + offset, kStartCode, kStartCodeSize);
    offset += kStartCodeSize + length;
  }
  return block;
}

std::shared_ptr<SWHardwareEncoder> SWHardwareEncoder::create() {
  std::shared_ptr<SWHardwareEncoder> encoder(new SWHardwareEncoder());
  std::lock_guard<std::mutex> lock(currentMutex());
  // Replaces the previous current encoder; an older one keeps running, but `current` no longer
  // returns it.
  currentEncoder() = encoder;
  return encoder;
}

std::shared_ptr<SWHardwareEncoder> SWHardwareEncoder::current() {
  std::lock_guard<std::mutex> lock(currentMutex());
  return currentEncoder().lock();
}

SWHardwareEncoder::~SWHardwareEncoder() {
  if (compression_session) compression_session->invalidate();
}

platform::display::Size SWHardwareEncoder::encodeSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return encodeSize_;
}

void SWHardwareEncoder::setEncodeSize(platform::display::Size size) {
  std::lock_guard<std::mutex> lock(mutex_);
  encodeSize_ = size;
}

void SWHardwareEncoder::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (encodingThread) return;
  // A fresh flag per run: an earlier run's callbacks and retirements keep their old, already set
  // flag.
  stopping_ = std::make_shared<std::atomic<bool>>(false);
  auto self = shared_from_this();
  encodingThread =
      platform::Thread::create([self] { self->workingThreadFun(); }, "hardware_encoder");
  encodingThread->start();
  // A thread that has already finished is dropped so that a later start can make a new one.
  if (encodingThread->isFinished()) encodingThread.reset();
}

void SWHardwareEncoder::stop() {
  std::shared_ptr<platform::Thread> thread;
  std::shared_ptr<std::atomic<bool>> stopping;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    thread = encodingThread;
    stopping = stopping_;
  }
  if (!thread) return;
  // Set before cancelling so that callbacks and a pending retirement give up without waiting for
  // the loop.
  stopping->store(true);
  thread->cancel();
  // On the worker itself (a callback stopping the encoder) a join would never return; the
  // cancellation ends the loop instead.
  if (platform::Thread::current() == thread) return;
  thread->join();
  std::lock_guard<std::mutex> lock(mutex_);
  // Clears the handle only if no newer start replaced it meanwhile.
  if (encodingThread == thread) encodingThread.reset();
}

bool SWHardwareEncoder::createCompressionSessionWithSize(int width, int height) {
  const std::map<std::string, bool> encoderSettings = {
      {video::kEncoderSpecificationEnableHardwareAcceleratedVideoEncoder, true}};
  // Each session reports to the encoder that made it.
  std::weak_ptr<SWHardwareEncoder> weak = weak_from_this();
  // Capturing this run's flag, not the member, means a later `start` resetting `stopping_` cannot
  // revive a stopped run's callbacks.
  const auto stopping = runStopping();  // the run this session belongs to
  std::shared_ptr<video::CompressionSession> session;
  const int status = video::CompressionSession::create(
      width, height, video::kVideoCodecTypeH264, encoderSettings,
      video::CompressionSession::SourceImageAttributes{video::kPixelFormat32BGRA, width, height},
      [weak, stopping](int result, const std::shared_ptr<const video::EncodedSample>& sample) {
        if (auto self = weak.lock()) self->handleOutput(*stopping, result, sample);
      },
      &session);
  if (status != video::kReturnSuccess) {
    nslog("VTCompressionSessionCreate got error");
    return false;
  }
  session->setProperty(video::kCompressionPropertyAllowFrameReordering, false);
  session->setProperty(video::kCompressionPropertyRealTime, true);
  session->setProperty(video::kCompressionPropertyExpectedFrameRate, std::int64_t{23});
  session->setProperty(video::kCompressionPropertyMaxKeyFrameInterval, std::int64_t{2000});
  session->setProperty(video::kCompressionPropertyAverageBitRate, std::int64_t{207360000});
  session->setProperty(video::kCompressionPropertyDataRateLimits,
                       std::vector<double>{38880000.0, 1.0});
  session->setProperty(video::kCompressionPropertyProfileLevel,
                       std::string(video::kProfileLevelH264HighAutoLevel));
  session->setProperty(video::kCompressionPropertyMaxFrameDelayCount, std::int64_t{1});
  session->setProperty(video::kCompressionPropertyNumberOfPendingFrames, std::int64_t{1});
  session->setProperty(video::kCompressionPropertyH264EntropyMode,
                       std::string(video::kH264EntropyModeCABAC));
  std::lock_guard<std::mutex> lock(mutex_);
  compression_session = std::move(session);
  // Recorded only on success, so after a failed creation the next frame's size still differs and
  // creation is retried.
  encodeSize_ = platform::display::Size{static_cast<double>(width), static_cast<double>(height)};
  return true;
}

void SWHardwareEncoder::releaseCompressionSession() {
  std::shared_ptr<video::CompressionSession> session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session = std::move(compression_session);
  }
  if (session) {
    session->completeFrames();
    session->invalidate();
  }
}

void SWHardwareEncoder::compress(const video::PixelBufferRef& buffer, std::uint32_t timestamp,
                                 bool forceKeyFrame) {
  std::shared_ptr<video::CompressionSession> session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session = compression_session;
  }
  // Without a session (creation failed, or it was retired) the frame is dropped.
  if (!session || !buffer) return;
  // Stays set until a key frame comes out in `handleOutput`.
  if (forceKeyFrame) forceKeyframe_.store(true);
  session->encodeFrame(buffer, video::MediaTime{timestamp, 1000}, video::MediaTime{},
                       video::FrameOptions{forceKeyFrame});
}

void SWHardwareEncoder::completeFrames() {
  std::shared_ptr<video::CompressionSession> session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session = compression_session;
  }
  if (session) session->completeFrames();
}

std::shared_ptr<std::atomic<bool>> SWHardwareEncoder::runStopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

void SWHardwareEncoder::handleOutput(const std::atomic<bool>& stopping, int status,
                                     const std::shared_ptr<const video::EncodedSample>& sample) {
  if (status != video::kReturnSuccess || !sample) return;
  // A stopping encoder hands nothing on: its owner may no longer drain the callback's queue.
  if (stopping.load()) return;
  // The packet carries media-clock milliseconds, like the software encoder's packets.
  const video::MediaTime& pts = sample->presentationTime;
  // Example: a value of 90000 at timescale 90000 gives 1000 ms; an invalid time passes its raw
  // value through.
  const std::int64_t milliseconds = pts.isValid() ? pts.value * 1000 / pts.timescale : pts.value;
  std::uint8_t* packet = createHardwareVideoPacket(
      sample->sequenceParameterSet, sample->pictureParameterSet, sample->data,
      static_cast<std::uint32_t>(milliseconds & 0xFFFFFFFF));
  if (packet == nullptr) return;
  if (sample->isKeyFrame) forceKeyframe_.store(false);
  std::shared_ptr<AVCallback> callback = vaCallback();
  if (callback) {
    // The callback owns the packet from here on; without a callback it is freed at once.
    callback->onOutputMediaData(packet);
  } else {
    freeMediaPacket(packet);
  }
}

void SWHardwareEncoder::workingThreadFun() {
  createCompressionSessionWithSize(kInitialWidth, kInitialHeight);
  const auto thread = platform::Thread::current();
  while (thread && !thread->isCancelled()) {
    std::shared_ptr<RawVideoQueue> input = rawVideoInput();
    std::shared_ptr<RawVideoFrame> item = input ? input->take(kTakeTimeout) : nullptr;
    // Dropped before encoding so the worker does not keep the queue alive.
    input.reset();
    if (!item) {
      // With no queue there is no take to wait on, so a short sleep keeps the loop from spinning.
      if (!rawVideoInput()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!item->buffer) continue;
    const platform::display::Size size = encodeSize();
    // Rounded down to even sizes, e.g. 1367x769 becomes 1366x768, before the comparison with the
    // session's size.
    const int width = item->buffer->width() / 2 * 2;
    const int height = item->buffer->height() / 2 * 2;
    if (width != static_cast<int>(size.width) || height != static_cast<int>(size.height)) {
      retireCompressionSession();
      // If a stop began during retirement, no new session is made.
      if (thread->isCancelled()) break;
      createCompressionSessionWithSize(width, height);
    }
    compress(item->buffer, item->timestamp, item->keyframe);
    item.reset();
  }
  retireCompressionSession();
}

void SWHardwareEncoder::retireCompressionSession() {
  std::shared_ptr<video::CompressionSession> session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session = std::move(compression_session);
  }
  if (!session) return;
  // Completing and invalidating both wait for a hand-over in progress, which a blocked
  // callback can make endless: they run off the worker, which waits for them only while
  // no stop has begun.
  auto done = std::make_shared<platform::dispatch::Semaphore>(0);
  const auto stopping = runStopping();
  // The task holds its own session reference, so invalidation still happens after the worker stops
  // waiting.
  platform::dispatch::Queue::global()->async([stopping, session, done] {
    // Once stopping, pending frames are not completed, only invalidated.
    if (!stopping->load()) session->completeFrames();
    session->invalidate();
    done->signal();
  });
  while (!done->wait(kStopPollInterval)) {
    // After a stop begins the worker returns without the signal; the task still signals a
    // semaphore it keeps alive itself.
    if (stopping->load()) return;
  }
}

}  // namespace corvane

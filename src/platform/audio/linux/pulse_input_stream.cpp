/*
 * Opens a PulseAudio record stream on one named source and passes its sound, as copies, to a
 * handler on a separate capture thread. `open` builds the object, fills the `State` that both
 * main-loop callbacks receive as userdata, and then connects the stream while holding the main
 * loop lock. It waits until the stream is ready, has failed, or runs out of time. `onRead` runs on
 * the main loop thread: it copies each fragment and posts it under the stream's key. `stop` first
 * removes the callbacks and releases the stream under the lock, then withdraws that key's queued
 * work from the capture thread.
 */
#include "platform/audio/linux/pulse_input_stream.h"

#include <cstring>
#include <vector>

#include "platform/log/log.h"

namespace corvane::platform::audio::detail {

// What the main loop's callbacks reach; lives as long as the stream object.
struct PulseInputStream::State {
  // The main loop that `onState` signals, so that a thread waiting on the stream's state wakes
  // after each change.
  pa_threaded_mainloop* mainloop = nullptr;
  std::shared_ptr<CallbackThread> captureThread;
  std::uint64_t key = 0;
  // Shared, so each posted closure holds its own reference to the handler.
  std::shared_ptr<AudioHardware::InputHandler> handler;
  std::string source;
  // Makes sure a failure is logged only once for each stream.
  bool failedLogged = false;
};

std::unique_ptr<PulseInputStream> PulseInputStream::open(
    std::shared_ptr<PulseConnection> connection, std::shared_ptr<CallbackThread> captureThread,
    std::uint64_t key, const std::string& source, AudioHardware::InputHandler handler,
    OSStatus* status) {
  // Every error path returns through here; dropping `self` on return runs the destructor, whose
  // `stop` releases any stream already created.
  auto fail = [status](OSStatus s) -> std::unique_ptr<PulseInputStream> {
    if (status != nullptr) *status = s;
    return nullptr;
  };
  // A missing connection, thread or handler, or an empty source name, is refused before the server
  // is contacted.
  if (!connection || !captureThread || !handler || source.empty()) {
    return fail(kAudioHardwareIllegalOperationError);
  }
  std::unique_ptr<PulseInputStream> self(
      new PulseInputStream(std::move(connection), std::move(captureThread), key));
  self->state_->handler = std::make_shared<AudioHardware::InputHandler>(std::move(handler));
  self->state_->source = source;

  // The server converts whatever the source produces into this format: float32 little-endian,
  // 44,100 Hz, two channels.
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 44100, 2};
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  pa_buffer_attr attr;
  // A value of (uint32_t)-1 leaves that buffer metric to the server's default.
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  // `fragsize` is in bytes: 1,024 frames times 8 bytes (two 4-byte float samples) gives 8,192
  // bytes. With `PA_STREAM_ADJUST_LATENCY`, the server tries to fit the source latency to this
  // size.
  attr.fragsize = kFragmentFrames * 8;

  pa_threaded_mainloop* mainloop = self->connection_->mainloop();
  // The lock is held from stream creation through the wait, so no callback can run between these
  // steps unobserved.
  pa_threaded_mainloop_lock(mainloop);
  OSStatus result = noErr;
  pa_context* context = self->connection_->context();
  // A context that is missing or not yet ready is reported as not running, and no stream is
  // created.
  if (context == nullptr || pa_context_get_state(context) != PA_CONTEXT_READY) {
    result = kAudioHardwareNotRunningError;
  } else {
    self->stream_ = pa_stream_new(context, "Corvane Sender capture", &spec, &map);
    if (self->stream_ == nullptr) result = kAudioHardwareUnspecifiedError;
  }
  if (result == noErr) {
    // Both callbacks are set before connecting, so no state change or fragment is missed. They get
    // the `State`, not the object.
    pa_stream_set_state_callback(self->stream_, &PulseInputStream::onState, self->state_.get());
    pa_stream_set_read_callback(self->stream_, &PulseInputStream::onRead, self->state_.get());
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(self->stream_, source.c_str(), &attr, flags) < 0) {
      result = kAudioHardwareBadDeviceError;
    } else {
      pa_stream* stream = self->stream_;
      // The wait ends on READY or on any state that is no longer good (failed or terminated).
      // Otherwise it ends after `kConnectTimeout`, 5 seconds.
      const bool settled = self->connection_->waitLocked(
          [stream] {
            const auto s = pa_stream_get_state(stream);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
          },
          kConnectTimeout);
      // A timeout and a failed connection give the same error.
      if (!settled || pa_stream_get_state(stream) != PA_STREAM_READY) {
        result = kAudioHardwareBadDeviceError;
      }
    }
  }
  // The lock is released before `fail` runs, because destroying `self` calls `stop`, which takes
  // this lock itself.
  pa_threaded_mainloop_unlock(mainloop);
  if (result != noErr) return fail(result);  // the destructor releases the stream
  if (status != nullptr) *status = noErr;
  return self;
}

PulseInputStream::PulseInputStream(std::shared_ptr<PulseConnection> connection,
                                   std::shared_ptr<CallbackThread> captureThread, std::uint64_t key)
    : connection_(std::move(connection)),
      captureThread_(std::move(captureThread)),
      key_(key),
      state_(std::make_unique<State>()) {
  // `State` keeps its own copies of the main loop, thread and key, so the static callbacks never
  // need the stream object.
  state_->mainloop = connection_->mainloop();
  state_->captureThread = captureThread_;
  state_->key = key_;
}

PulseInputStream::~PulseInputStream() { stop(); }

void PulseInputStream::stop() {
  pa_threaded_mainloop* mainloop = connection_->mainloop();
  pa_threaded_mainloop_lock(mainloop);
  // After the first call, `stream_` is null, so a later call (for example from the destructor)
  // only cancels the key again.
  if (stream_ != nullptr) {
    // The callbacks are cleared under the lock, so no `onRead` or `onState` call starts after this
    // point.
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    // Only a stream in a good state is disconnected; a failed or terminated stream is just
    // unreferenced.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  pa_threaded_mainloop_unlock(mainloop);
  // No fragment is posted any more; withdraw those queued and wait for a running one.
  captureThread_->cancel(key_);
}

// Runs on the main loop thread. It drains every readable fragment in one call, peeking and
// dropping until the buffer is empty.
void PulseInputStream::onRead(pa_stream* stream, std::size_t, void* userdata) {
  auto* state = static_cast<State*>(userdata);
  for (;;) {
    const void* data = nullptr;
    std::size_t length = 0;
    // On a peek error, or when nothing is readable, the loop returns without calling drop.
    if (pa_stream_peek(stream, &data, &length) < 0 || length == 0) return;
    // Any partial trailing frame is cut off. For example, with 8 bytes per frame, 8,196 peeked
    // bytes give 8,192.
    const std::size_t whole = length - length % kEncoderInputFormat.mBytesPerFrame;
    if (data != nullptr && whole > 0) {  // a hole (data == nullptr) carries no sound
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      // The peeked memory is valid only until `pa_stream_drop`, so the bytes are copied to the
      // heap for the capture thread.
      auto chunk = std::make_shared<std::vector<std::uint8_t>>(bytes, bytes + whole);
      // Posting under `key` is what lets `stop` withdraw these closures with `cancel(key)`.
      state->captureThread->post(state->key, [handler = state->handler, chunk] {
        (*handler)(kEncoderInputFormat, chunk->data(), chunk->size());
      });
    }
    // Every peek with a nonzero length is dropped, holes included; otherwise the same data would
    // be peeked again.
    pa_stream_drop(stream);
  }
}

void PulseInputStream::onState(pa_stream* stream, void* userdata) {
  auto* state = static_cast<State*>(userdata);
  // The signal is sent on every change and before anything else, so a waiter in `open` re-checks
  // the state.
  pa_threaded_mainloop_signal(state->mainloop, 0);
  const auto s = pa_stream_get_state(stream);
  // Only FAILED is logged; the reason comes from the context's last error number.
  if (s == PA_STREAM_FAILED && !state->failedLogged) {
    state->failedLogged = true;
    log::nslog("audio: capture from %s ended: %s", state->source.c_str(),
               pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
  }
}

}  // namespace corvane::platform::audio::detail

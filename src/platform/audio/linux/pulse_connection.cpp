/*
 * Runs one libpulse client over a threaded main loop and turns its asynchronous operations into
 * blocking calls. Each request takes the main loop lock, starts one operation whose callback fills
 * an `Answer` on the caller's stack and signals the loop, and sleeps in `waitLocked` until the
 * operation ends, a timer fires or the context fails. Callbacks run on the main loop thread with
 * the lock held, which is what guards `events_` and `stalled_`. A request that times out marks the
 * connection stalled and sends a server-info probe. Until that probe's answer clears the flag,
 * every request fails at once.
 */
#include "platform/audio/linux/pulse_connection.h"

#include <pulse/rtclock.h>

namespace corvane::platform::audio::detail {

namespace {

// libpulse leaves absent names and descriptions as null pointers; these become "".
std::string text(const char* s) { return s == nullptr ? std::string() : std::string(s); }

// `pa_sample_spec` keeps channels as an 8-bit value, so it is widened here; format and rate are
// copied as they are.
PulseSampleSpec specOf(const pa_sample_spec& s) {
  return {s.format, s.rate, static_cast<std::uint32_t>(s.channels)};
}

// Serves both sink and source port arrays. Null entries are skipped, and `activeName` is left
// untouched when nothing is active, so it stays "".
template <class Port>
void readPorts(Port** ports, std::uint32_t count, const Port* active,
               std::vector<std::string>* names, std::string* activeName) {
  for (std::uint32_t i = 0; ports != nullptr && i < count; ++i) {
    if (ports[i] != nullptr) names->push_back(text(ports[i]->name));
  }
  if (active != nullptr) *activeName = text(active->name);
}

// The answer of one request, filled by its callbacks on the main loop thread.
struct Answer {
  pa_threaded_mainloop* mainloop = nullptr;
  bool ok = false;
  std::uint32_t index = PA_INVALID_INDEX;
  // Set only for the info and list requests; the success and index callbacks never touch it.
  PulseServerState* state = nullptr;
};

void onSuccess(pa_context*, int success, void* userdata) {
  auto* a = static_cast<Answer*>(userdata);
  a->ok = success != 0;
  pa_threaded_mainloop_signal(a->mainloop, 0);
}

// A refused module load reports `PA_INVALID_INDEX`, which leaves `ok` false and makes `loadModule`
// answer `std::nullopt`.
void onIndex(pa_context*, std::uint32_t index, void* userdata) {
  auto* a = static_cast<Answer*>(userdata);
  a->index = index;
  a->ok = index != PA_INVALID_INDEX;
  pa_threaded_mainloop_signal(a->mainloop, 0);
}

// A null `info` means the request failed: `ok` stays false, but the waiter is still signalled so
// it wakes and sees the failure.
void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* a = static_cast<Answer*>(userdata);
  if (info != nullptr) {
    a->state->defaultSink = text(info->default_sink_name);
    a->state->defaultSource = text(info->default_source_name);
    a->ok = true;
  }
  pa_threaded_mainloop_signal(a->mainloop, 0);
}

// Called once per sink with `eol` 0, then once more with `eol` > 0 at the end of the list, or < 0
// on error. `ok` therefore becomes true only when the list is complete, and a list cut short is
// dropped by `readState`.
void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* a = static_cast<Answer*>(userdata);
  if (eol != 0) {
    a->ok = eol > 0;
  } else if (info != nullptr) {
    PulseSink sink;
    sink.index = info->index;
    sink.name = text(info->name);
    sink.description = text(info->description);
    sink.ownerModule = info->owner_module;
    sink.monitorSource = text(info->monitor_source_name);
    sink.spec = specOf(info->sample_spec);
    sink.hardware = (info->flags & PA_SINK_HARDWARE) != 0;
    readPorts(info->ports, info->n_ports, info->active_port, &sink.ports, &sink.activePort);
    a->state->sinks.push_back(std::move(sink));
  }
  pa_threaded_mainloop_signal(a->mainloop, 0);
}

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* a = static_cast<Answer*>(userdata);
  if (eol != 0) {
    a->ok = eol > 0;
  } else if (info != nullptr) {
    PulseSource source;
    source.index = info->index;
    source.name = text(info->name);
    source.description = text(info->description);
    // The sink index this source monitors; `build` uses it to keep monitors out of the listed
    // devices.
    source.monitorOfSink = info->monitor_of_sink;
    source.spec = specOf(info->sample_spec);
    source.hardware = (info->flags & PA_SOURCE_HARDWARE) != 0;
    readPorts(info->ports, info->n_ports, info->active_port, &source.ports, &source.activePort);
    a->state->sources.push_back(std::move(source));
  }
  pa_threaded_mainloop_signal(a->mainloop, 0);
}

struct Deadline {
  pa_threaded_mainloop* mainloop = nullptr;
  bool passed = false;
};

// Runs on the main loop thread and wakes `waitLocked`, which then sees `passed` and gives up.
void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* d = static_cast<Deadline*>(userdata);
  d->passed = true;
  pa_threaded_mainloop_signal(d->mainloop, 0);
}

// Holds the main loop lock for a scope.
class Locked {
 public:
  // Must not be used on the main loop thread: callbacks already hold the lock there.
  explicit Locked(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
  ~Locked() { pa_threaded_mainloop_unlock(m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* m_;
};

}  // namespace

std::shared_ptr<PulseConnection> PulseConnection::create(const std::string& server,
                                                         EventHandler onEvent,
                                                         std::string* failure) {
  // The constructor is private, so `make_shared` cannot reach it.
  std::shared_ptr<PulseConnection> connection(new PulseConnection());
  // On failure the only reference is dropped here, and the destructor frees whatever `start` had
  // built.
  if (!connection->start(server, std::move(onEvent), failure)) return nullptr;
  return connection;
}

bool PulseConnection::start(const std::string& server, EventHandler onEvent, std::string* failure) {
  auto fail = [failure](const std::string& why) {
    if (failure != nullptr) *failure = why;
    return false;
  };
  // Stored before the main loop thread starts, so callbacks read it without a lock.
  onEvent_ = std::move(onEvent);
  mainloop_ = pa_threaded_mainloop_new();
  if (mainloop_ == nullptr) return fail("no main loop");
  pa_threaded_mainloop_set_name(mainloop_, "pulse-client");
  context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "Corvane Sender");
  if (context_ == nullptr) return fail("no context");
  pa_context_set_state_callback(context_, &PulseConnection::onContextState, this);
  pa_context_set_subscribe_callback(context_, &PulseConnection::onSubscription, this);
  if (pa_threaded_mainloop_start(mainloop_) < 0) return fail("the main loop did not start");

  // Held from connect through subscription. `pa_threaded_mainloop_wait` inside `waitLocked`
  // releases it while sleeping so callbacks can run.
  Locked lock(mainloop_);
  if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(),
                         PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail(pa_strerror(pa_context_errno(context_)));
  }
  // Stops on READY or on any failed or terminated state; the check below tells a refused
  // connection from a ready one.
  const bool ready = waitLocked(
      [this] {
        const auto s = pa_context_get_state(context_);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
      },
      kConnectTimeout);
  if (!ready) return fail("the sound server did not answer in time");
  if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
    return fail(pa_strerror(pa_context_errno(context_)));
  }
  Answer answer{mainloop_};
  // Only sink, source and server events are counted and reported.
  pa_operation* op = pa_context_subscribe(
      context_,
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                          PA_SUBSCRIPTION_MASK_SERVER),
      &onSuccess, &answer);
  if (op == nullptr) return fail("the subscription was refused");
  waitLocked([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, kRequestTimeout);
  pa_operation_unref(op);
  // `answer.ok` stays false when the subscribe answer did not come in time, so a slow answer is
  // treated like a refusal.
  if (!answer.ok) return fail("the subscription was refused");
  return true;
}

// The callbacks are cleared under the lock before disconnecting, so no late state change reaches
// `onEvent_`. The loop is stopped only after the lock is released, because stopping it while
// holding the lock would deadlock.
PulseConnection::~PulseConnection() {
  if (mainloop_ != nullptr) {
    {
      Locked lock(mainloop_);
      if (context_ != nullptr) {
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
      }
    }
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
  }
}

// Signals on every state change so `start`'s connect wait rechecks. A failure is also passed on as
// an event so the owner reads the server again.
void PulseConnection::onContextState(pa_context* context, void* self) {
  auto* connection = static_cast<PulseConnection*>(self);
  pa_threaded_mainloop_signal(connection->mainloop_, 0);
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && connection->onEvent_) {
    connection->onEvent_();
  }
}

void PulseConnection::onSubscription(pa_context*, pa_subscription_event_type_t, std::uint32_t,
                                     void* self) {
  auto* connection = static_cast<PulseConnection*>(self);
  ++connection->events_;
  pa_threaded_mainloop_signal(connection->mainloop_, 0);
  if (connection->onEvent_) connection->onEvent_();
}

std::uint64_t PulseConnection::eventCount() {
  Locked lock(mainloop_);
  return events_;
}

// Compares against a count, not a fresh event. For example, with `seen` = 7 taken from
// `eventCount` and an event already counted as 8 before this call, the wait returns true at once.
bool PulseConnection::waitForEvent(std::uint64_t seen, std::chrono::milliseconds timeout) {
  Locked lock(mainloop_);
  if (!contextUsableLocked()) return false;
  return waitLocked([&] { return events_ != seen; }, timeout);
}

bool PulseConnection::contextUsableLocked() const {
  return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

// Only the first unanswered request sends a probe; later timeouts during the same stall send
// nothing more.
void PulseConnection::markStalledLocked() {
  if (stalled_) return;
  stalled_ = true;
  // The server answers in order: this answer comes once it has caught up. The operation is
  // dropped with the context when the connection ends.
  pa_operation* probe = pa_context_get_server_info(context_, &PulseConnection::onStallProbe, this);
  if (probe != nullptr) pa_operation_unref(probe);
}

// Clears the stall whether or not `info` is null: any answer shows the server has worked through
// the queue up to this point.
void PulseConnection::onStallProbe(pa_context*, const pa_server_info*, void* self) {
  auto* connection = static_cast<PulseConnection*>(self);
  connection->stalled_ = false;
  pa_threaded_mainloop_signal(connection->mainloop_, 0);
}

bool PulseConnection::isStalled() {
  Locked lock(mainloop_);
  return stalled_;
}

bool PulseConnection::waitLocked(const std::function<bool()>& done,
                                 std::chrono::milliseconds timeout) {
  // A condition that already holds costs no timer.
  if (done()) return true;
  Deadline deadline{mainloop_};
  // For the 2000 ms default this gives 2,000,000 µs past the current real-time clock.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  pa_time_event* timer = pa_context_rttime_new(
      context_, pa_rtclock_now() + static_cast<pa_usec_t>(micros), &onDeadline, &deadline);
  bool answered = false;
  for (;;) {
    if (done()) {
      answered = true;
      break;
    }
    const auto state = pa_context_get_state(context_);
    // Without a timer the wait could not be bounded, so it ends at once. With a failed context no
    // callback will ever signal again.
    if (deadline.passed || timer == nullptr || !PA_CONTEXT_IS_GOOD(state)) break;
    // Wakes on any signal, including ones meant for other waiters, so the loop rechecks `done`
    // every time.
    pa_threaded_mainloop_wait(mainloop_);
  }
  if (timer != nullptr) pa_threaded_mainloop_get_api(mainloop_)->time_free(timer);
  return answered;
}

bool PulseConnection::request(const std::function<pa_operation*()>& issue) {
  Locked lock(mainloop_);
  // A stalled connection fails here without sending anything, so a hung server costs no further
  // waits.
  if (!contextUsableLocked() || stalled_) return false;
  pa_operation* op = issue();
  if (op == nullptr) return false;
  const bool finished = waitLocked(
      [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, kRequestTimeout);
  if (!finished) {
    // After cancelling, libpulse no longer calls the operation's callback, so nothing writes into
    // the caller's `Answer` once it goes out of scope.
    pa_operation_cancel(op);
    // Only a live context is marked stalled; a failed one already fails every request through
    // `contextUsableLocked`.
    if (contextUsableLocked()) markStalledLocked();
  }
  // A cancelled or failed operation ends in a state other than DONE.
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return finished && done;
}

bool PulseConnection::isConnected() {
  Locked lock(mainloop_);
  return contextUsableLocked();
}

std::string PulseConnection::serverName() {
  Locked lock(mainloop_);
  return context_ == nullptr ? std::string() : text(pa_context_get_server(context_));
}

// Three requests run in order and stop at the first failure. `*state` is replaced only when all
// three answered, so a caller never sees a mix of old and new lists.
bool PulseConnection::readState(PulseServerState* state) {
  if (state == nullptr) return false;
  PulseServerState fresh;
  Answer server{mainloop_, false, PA_INVALID_INDEX, &fresh};
  Answer sinks{mainloop_, false, PA_INVALID_INDEX, &fresh};
  Answer sources{mainloop_, false, PA_INVALID_INDEX, &fresh};
  const bool ok =
      request([&] { return pa_context_get_server_info(context_, &onServerInfo, &server); }) &&
      server.ok &&
      request([&] { return pa_context_get_sink_info_list(context_, &onSinkInfo, &sinks); }) &&
      sinks.ok &&
      request([&] { return pa_context_get_source_info_list(context_, &onSourceInfo, &sources); }) &&
      sources.ok;
  if (ok) *state = std::move(fresh);
  return ok;
}

// `sink` and `source` are written only on success and must not be null.
bool PulseConnection::readDefaults(std::string* sink, std::string* source) {
  PulseServerState fresh;
  Answer server{mainloop_, false, PA_INVALID_INDEX, &fresh};
  if (!request([&] { return pa_context_get_server_info(context_, &onServerInfo, &server); }) ||
      !server.ok) {
    return false;
  }
  *sink = fresh.defaultSink;
  *source = fresh.defaultSource;
  return true;
}

// `request` reports that the operation finished, and `answer.ok` reports whether the server
// accepted it; both must hold.
bool PulseConnection::setDefaultSink(const std::string& name) {
  Answer answer{mainloop_};
  return request([&] {
           return pa_context_set_default_sink(context_, name.c_str(), &onSuccess, &answer);
         }) &&
         answer.ok;
}

bool PulseConnection::setDefaultSource(const std::string& name) {
  Answer answer{mainloop_};
  return request([&] {
           return pa_context_set_default_source(context_, name.c_str(), &onSuccess, &answer);
         }) &&
         answer.ok;
}

bool PulseConnection::setSinkPort(const std::string& sink, const std::string& port) {
  Answer answer{mainloop_};
  return request([&] {
           return pa_context_set_sink_port_by_name(context_, sink.c_str(), port.c_str(), &onSuccess,
                                                   &answer);
         }) &&
         answer.ok;
}

bool PulseConnection::setSourcePort(const std::string& source, const std::string& port) {
  Answer answer{mainloop_};
  return request([&] {
           return pa_context_set_source_port_by_name(context_, source.c_str(), port.c_str(),
                                                     &onSuccess, &answer);
         }) &&
         answer.ok;
}

// An index comes back only when the load finished and `onIndex` received a valid one.
std::optional<std::uint32_t> PulseConnection::loadModule(const std::string& name,
                                                         const std::string& arguments) {
  Answer answer{mainloop_};
  const bool ok = request([&] {
    return pa_context_load_module(context_, name.c_str(), arguments.c_str(), &onIndex, &answer);
  });
  if (!ok || !answer.ok) return std::nullopt;
  return answer.index;
}

std::optional<std::string> PulseConnection::moduleName(std::uint32_t index) {
  struct ModuleAnswer {
    pa_threaded_mainloop* mainloop = nullptr;
    std::optional<std::string> name;
  } answer{mainloop_, std::nullopt};
  // Captures nothing, so it converts to the plain function pointer libpulse expects. `name` is set
  // only from a real entry, so an unknown index leaves it `std::nullopt`.
  auto onModule = [](pa_context*, const pa_module_info* info, int eol, void* userdata) {
    auto* a = static_cast<ModuleAnswer*>(userdata);
    if (eol == 0 && info != nullptr) a->name = text(info->name);
    pa_threaded_mainloop_signal(a->mainloop, 0);
  };
  if (!request([&] { return pa_context_get_module_info(context_, index, onModule, &answer); })) {
    return std::nullopt;
  }
  return answer.name;
}

// Succeeds only when the server confirmed the unload.
bool PulseConnection::unloadModule(std::uint32_t index) {
  Answer answer{mainloop_};
  return request([&] { return pa_context_unload_module(context_, index, &onSuccess, &answer); }) &&
         answer.ok;
}

}  // namespace corvane::platform::audio::detail

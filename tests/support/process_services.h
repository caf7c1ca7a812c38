// Test replacements of the services there is exactly one of per process: the log output, the
// look-up code's standard output, the sound system, the person who answers alerts and the
// system's trust store. The application never replaces them, so their switches are declared
// here and nowhere in the production headers; each is defined next to the service it replaces.
// Everything else a test varies is a constructor or `Environment` parameter of the object under
// test.
//
// Each switch is process-wide: a test sets it in its set-up and restores it in its tear-down,
// and tests that use one do not run in parallel within a process. Any thread.
// Only the types are forward-declared here, so that a test includes this header whatever it
// links; calling a switch needs the library that defines it.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace corvane::platform::log {
// While a sink is set, log lines go to it instead of standard error: each line without its
// newline, one call at a time (calls never overlap), on the thread that logs; the sink must
// not log itself. setSink(nullptr, nullptr) restores standard error.
using Sink = void (*)(std::string_view line, void* context);
void setSink(Sink sink, void* context);
}  // namespace corvane::platform::log

namespace corvane {
// While a sink is set, the lines the look-up classes print go to it (one call at a time, on the
// printing thread) instead of standard output. setPrintSink(nullptr, nullptr) restores
// standard output.
using PrintSink = void (*)(std::string_view line, void* context);
void setPrintSink(PrintSink sink, void* context);
}  // namespace corvane

namespace corvane::platform::audio {
class AudioHardware;
// Selects the hardware for later `systemHardware` calls (objects that already hold the
// previous one keep it). nullptr goes back to the default choice.
void setSystemHardware(std::shared_ptr<AudioHardware> hardware);
}  // namespace corvane::platform::audio

namespace corvane::platform::ui {
struct AlertRecord;
// While a responder is set, `Alert::runModal` hands it the alert instead of showing it and
// answers what it answers (1000 for the first button, ...). nullptr shows alerts again.
void setModalResponder(std::function<long(const AlertRecord&)> responder);
}  // namespace corvane::platform::ui

namespace corvane::platform::secure_transport {
class SecCertificate;
// Anchors the process trusts in addition to the system's store (a test's own certificate
// authority). Replaces the previous list.
void setAdditionalSystemAnchors(std::vector<std::shared_ptr<SecCertificate>> anchors);
}  // namespace corvane::platform::secure_transport

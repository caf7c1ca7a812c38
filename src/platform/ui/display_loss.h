// The end of the application's display (its X server went away: a desktop logout ends it)
// read as a quit, so that the application's teardown runs before the process ends.
//
// Qt's X11 layer ends the process with exit(1) as soon as it finds its connection broken,
// after logging a warning. `watch` hooks Qt's messages: on a warning that finds the connection
// broken, on the main thread, the application is terminated first (Application::terminate: any
// open alert closed, then the same teardown as a quit); Qt's exit then ends the process with
// status 1. An exit handler does the same when the process ends on the main thread with the
// connection broken and the application not terminated (an exit that came without a warning).
//
// The end is bounded: from the moment the display is found lost, the process gets `bound` for
// the teardown and the rest of its end; then it ends with status `kDisplayLostStatus` (after one
// line on standard error) whatever still runs.
//
// Threads: `watch` on the main thread, once, after the application exists. The message hook may
// run on any thread but acts only on the main thread. Ownership: the application must outlive
// the process's end (it is never destroyed); the hooks stay for the life of the process.
#pragma once

#include <chrono>

namespace corvane::platform::ui {

class Application;

class DisplayLoss {
 public:
  // The exit status of a process that ended because its display went away (Qt's own).
  static constexpr int kDisplayLostStatus = 1;

  // From now on a lost display terminates `app` and ends the process within `bound`. Later
  // calls do nothing.
  static void watch(Application& app, std::chrono::milliseconds bound);

  // Whether the application's connection to its X server is broken (false without one).
  static bool isLost();
};

}  // namespace corvane::platform::ui

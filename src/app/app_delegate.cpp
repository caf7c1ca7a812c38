/*
 * Sets up the application delegate and loads the main window. At launch the delegate attaches the
 * console logger and takes a system activity token. On termination it disconnects the mirroring
 * session and ends that token, and on a re-open it brings the main window forward.
 * loadMainInterface installs a new delegate, loads the "MainWindow" interface, builds its
 * MainHandler and wakes it, and that wake-up stores the handler as the delegate's main controller.
 */
#include "app/app_delegate.h"

#include "app/app_support.h"
#include "app/main_handler.h"
#include "logging/dd_log.h"
#include "logging/dd_tty_logger.h"
#include "platform/log/log.h"

namespace corvane {

void AppDelegate::applicationDidFinishLaunching() {
  detail::logLine("applicationDidFinishLaunching");
  DDLog::addLogger(DDTTYLogger::sharedInstance());
  endActivity_ = platform::ProcessInfo::beginActivity(platform::ProcessInfo::kUserInitiated,
                                                      "Batch processing files");
  // Replaces the token: the first activity stays in force until the process ends.
  endActivity_ = platform::ProcessInfo::beginActivity(
      platform::ProcessInfo::kUserInitiatedAllowingIdleSystemSleep, "just not sleep");
}

void AppDelegate::applicationWillTerminate() {
  detail::logLine("applicationWillTerminate");
  // Both the main controller and its connection screen may be absent, for example when the window
  // failed to load, so each is checked before the session is disconnected.
  if (mainController_ && mainController_->connectStatusViewController()) {
    mainController_->connectStatusViewController()->mirrorChannel()->disconnect();
  }
  // Only the token held last, the one that allows idle system sleep, is ended here.
  if (endActivity_) platform::ProcessInfo::endActivity(*endActivity_);
}

void AppDelegate::applicationWillHide() { detail::logLine("applicationWillHide"); }

void AppDelegate::applicationWillUnhide() { detail::logLine("applicationWillUnhide"); }

bool AppDelegate::applicationShouldHandleReopen(bool /*hasVisibleWindows*/) {
  detail::logLine("applicationShouldHandleReopen");
  // The window is brought to the front here whatever the answer returned below.
  if (mainController_ && mainController_->mainWindow()) {
    mainController_->mainWindow()->makeKeyAndOrderFront();
  }
  return false;
}

void loadMainInterface(platform::ui::Application& app, MirrorChannel::Environment mirrorEnvironment,
                       detail::LocalAddressSource localAddress) {
  // The delegate is installed before the window is built so that MainHandler::awakeFromNib can
  // reach it through the shared application and register itself.
  auto delegate = std::make_shared<AppDelegate>();
  app.setDelegate(delegate);
  platform::Error error;
  auto window = platform::ui::Window::fromInterface("MainWindow", nullptr, &error);
  if (!window) {
    // Without its window the application could only sit invisible: it ends instead.
    platform::log::error("the main window cannot be loaded: " + error.description);
    app.terminate();
    return;
  }
  auto handler = MainHandler::create(window, window->viewNamed("topView"),
                                     std::move(mirrorEnvironment), std::move(localAddress));
  // The wake-up is called by hand after create, because it relies on shared_from_this and so needs
  // the handler already owned by a shared pointer.
  handler->awakeFromNib();
  window->makeKeyAndOrderFront();
}

}  // namespace corvane

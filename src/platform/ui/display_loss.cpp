#include "platform/ui/display_loss.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/foundation/thread.h"
#include "platform/log/log.h"
#include "platform/ui/application.h"

namespace corvane::platform::ui {
namespace {

struct WatchState {
  std::atomic<QtMessageHandler> previous{nullptr};
  // Main thread only.
  Application* app = nullptr;
  std::chrono::milliseconds bound{0};
  bool lost = false;  // the loss was handled
};

// Never destroyed: the exit handler and the bound's thread use it while the process ends.
WatchState& state() {
  static auto* watch = new WatchState();
  return *watch;
}

// Ends the process at `deadline` unless it has ended before. Touches nothing that the process's
// end destroys.
void startBound(std::chrono::steady_clock::time_point deadline) {
  std::thread([deadline] {
    std::this_thread::sleep_until(deadline);
    static const char kLine[] = "the display was lost and the teardown did not end in time\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    ::_exit(DisplayLoss::kDisplayLostStatus);
  }).detach();
}

// Main thread: the display is gone; the application ends as a quit ends it.
void onDisplayLost() {
  auto& watch = state();
  if (watch.app == nullptr || watch.lost || watch.app->isTerminated()) return;
  watch.lost = true;
  log::nslog("the display was lost: quitting");
  startBound(std::chrono::steady_clock::now() + watch.bound);
  watch.app->terminate();
}

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (const QtMessageHandler previous = state().previous.load()) previous(type, context, text);
  // Qt warns before it ends the process over a broken connection.
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  if (!Thread::isMainThread() || !DisplayLoss::isLost()) return;
  onDisplayLost();
}

void onExit() {
  if (Thread::isMainThread() && DisplayLoss::isLost()) onDisplayLost();
}

}  // namespace

void DisplayLoss::watch(Application& app, std::chrono::milliseconds bound) {
  auto& watch = state();
  if (watch.app != nullptr) return;
  watch.app = &app;
  watch.bound = bound;
  watch.previous.store(qInstallMessageHandler(onQtMessage));
  std::atexit(onExit);
}

bool DisplayLoss::isLost() {
  auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (gui == nullptr) return false;
  auto* x11 = gui->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return false;
  return xcb_connection_has_error(x11->connection()) != 0;
}

}  // namespace corvane::platform::ui

// The end of the application's X display read as a quit: in a child process with an
// application on an Xvfb server of its own, the server ends while the loop runs. The delegate's
// teardown must run before the process ends (Qt's X11 layer ends it with exit(1)), and a
// teardown that hangs must not keep the process alive past the bound.
#include "platform/ui/display_loss.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "platform/dispatch/dispatch.h"
#include "platform/ui/application.h"
#include "support/xvfb.h"

namespace corvane::platform::ui {
namespace {

class TeardownProbe : public ApplicationDelegate {
 public:
  explicit TeardownProbe(bool hangs) : hangs_(hangs) {}
  void applicationWillTerminate() override {
    std::fprintf(stderr, "teardown ran\n");
    if (hangs_) std::this_thread::sleep_for(std::chrono::seconds(30));
    std::fprintf(stderr, "teardown returned\n");
  }

 private:
  bool hangs_;
};

// The child: the application on its own Xvfb, whose server ends once the loop runs.
void runUntilTheDisplayEnds(bool teardownHangs) {
  std::string reason;
  auto server = corvane::test::Xvfb::start(&reason);
  if (!server) {
    std::fprintf(stderr, "no Xvfb: %s\n", reason.c_str());
    std::_Exit(2);
  }
  // NOLINTBEGIN(concurrency-mt-unsafe): the child's own environment, before Qt starts
  setenv("DISPLAY", server->display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  // NOLINTEND(concurrency-mt-unsafe)
  static char name[] = "display_loss_tests";
  static char* argv[] = {name, nullptr};
  auto app = Application::create(1, argv);
  app->setDelegate(std::make_shared<TeardownProbe>(teardownHangs));
  DisplayLoss::watch(*app, std::chrono::seconds(1));
  dispatch::Queue::main()->async([&server] { server.reset(); });
  app->run();
  std::fprintf(stderr, "the loop returned\n");
  std::_Exit(0);
}

TEST(DisplayLossTest, TheTeardownRunsBeforeTheProcessEndsAndAHungOneIsCutShort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string reason;
  if (!corvane::test::Xvfb::start(&reason)) GTEST_SKIP() << "no Xvfb: " << reason;
  struct Case {
    const char* name;
    bool teardownHangs;
    const char* stderrPattern;
  };
  const Case cases[] = {
      {"teardown returns", false,
       "the display was lost: quitting.*teardown ran.*teardown returned"},
      // Without the bound the child would end only after the 30 s of the hung teardown, with
      // "teardown returned".
      {"teardown hangs", true,
       "the display was lost: quitting.*teardown ran\n.*the teardown did not end in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(runUntilTheDisplayEnds(c.teardownHangs),
                ::testing::ExitedWithCode(DisplayLoss::kDisplayLostStatus), c.stderrPattern);
  }
}

}  // namespace
}  // namespace corvane::platform::ui

// Qt's font set-up leaves fontconfig's caches allocated at exit, and on X11 its session-bus
// client leaves a D-Bus buffer; those are the system libraries', not ours.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

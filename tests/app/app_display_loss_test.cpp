// The application binary end to end when its X display goes away while it mirrors (a desktop
// logout ends the X server): on its own Xvfb and PulseAudio server, with the test receiver and
// look-up server, a typed PIN starts a session, the receiver starts the mirroring, and the X
// server is then ended. The application must end by itself as a quit does, within 5 s: the
// session closed, the user's sound devices back, the saved-devices file gone.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/file_utils.h"
#include "platform/foundation/temp_folder.h"
#include "platform/foundation/user_defaults.h"
#include "process_support.h"
#include "support/pulse_daemon.h"
#include "support/test_lookup_server.h"
#include "support/test_receiver.h"
#include "support/xvfb.h"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

using platform::testing::readAll;

class SenderDisplayLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"xdotool", "Xvfb", "pulseaudio", "pactl"}) {
      ASSERT_TRUE(test::haveProgram(tool)) << tool << " is missing: run scripts/install-deps";
    }
    std::string reason;
    server_ = test::Xvfb::start(&reason);
    if (!server_) GTEST_SKIP() << "no Xvfb: " << reason;
    char pattern[] = "/tmp/corvane-display-loss-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    home_ = dir_ + "/home";
    root_ = dir_ + "/root";
    log_ = dir_ + "/sender.log";
    ASSERT_TRUE(platform::files::createDirectory(home_ + "/.config/corvane", true));
    ASSERT_TRUE(platform::files::createDirectory(root_ + "/Library/Audio/Plug-Ins/HAL", true));
    ASSERT_EQ(mkdir((dir_ + "/run").c_str(), 0700), 0);
    pulse_ = std::make_unique<test::PulseDaemon>(test::kSpeakersAndMicrophone);
    ASSERT_TRUE(pulse_->running()) << pulse_->failure();
    // The driver is installed, so no first-start alert takes the keyboard.
    const auto unpacked = test::runCommand(
        {CORVANE_CMAKE_COMMAND, "-E", "chdir", root_ + "/Library/Audio/Plug-Ins/HAL",
         CORVANE_CMAKE_COMMAND, "-E", "tar", "xf", CORVANE_RESOURCE_DIR "/BlackHole.zip"});
    ASSERT_EQ(unpacked.exitCode, 0) << unpacked.output;
  }

  void TearDown() override {
    app_.reset();
    pulse_.reset();
    if (!dir_.empty()) platform::files::remove(dir_);
  }

  void startApp() {
    // The exit status this test checks is the lost display's own, so ThreadSanitizer's reports
    // leave it as it is.
    const std::vector<std::string> environment =
        test::senderEnvironment({home_, root_, dir_ + "/run", server_->display(), pulse_->server()},
                                CORVANE_LSAN_SUPPRESSIONS, /*tsanReportsKeepExitStatus=*/true);
    app_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{CORVANE_SENDER_PATH},
                                                environment, log_);
    ASSERT_TRUE(app_->isRunning());
  }

  // Types `pin` into the main window and presses Return.
  void enterPin(const std::string& pin) {
    const std::string display = "DISPLAY=" + server_->display();
    const auto found = test::runCommand({"env", display, "xdotool", "search", "--sync",
                                         "--onlyvisible", "--name", "Corvane Sender"},
                                        std::chrono::seconds(30));
    ASSERT_EQ(found.exitCode, 0) << found.output << readAll(log_);
    const std::string window = found.output.substr(0, found.output.find('\n'));
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"windowfocus", "--sync", window},
          std::vector<std::string>{"type", "--window", window, "--delay", "80", pin},
          std::vector<std::string>{"key", "--window", window, "Return"}}) {
      std::vector<std::string> argv = {"env", display, "xdotool"};
      argv.insert(argv.end(), command.begin(), command.end());
      const auto done = test::runCommand(argv, std::chrono::seconds(30));
      ASSERT_EQ(done.exitCode, 0) << done.output << "\n" << readAll(log_);
    }
  }

  std::string defaultSink() const { return pulse_->pactlText({"get-default-sink"}); }
  std::string defaultSource() const { return pulse_->pactlText({"get-default-source"}); }

  std::string dir_, home_, root_, log_;
  std::unique_ptr<test::Xvfb> server_;
  std::unique_ptr<test::PulseDaemon> pulse_;
  std::unique_ptr<test::ChildProcess> app_;
};

TEST_F(SenderDisplayLoss, TheXServerEndingWhileMirroringEndsTheApplicationAsAQuitDoes) {
  std::string reason;
  test::TestReceiverOptions receiverOptions;
  receiverOptions.name = "Living room";
  receiverOptions.keepMediaRecords = false;
  auto receiver = test::TestReceiver::startOnFreeLoopbackAddress(receiverOptions, &reason);
  ASSERT_NE(receiver, nullptr) << reason;
  test::LookupServerOptions lookupOptions;
  lookupOptions.pins["123456"] =
      test::LookupAnswer::found({receiver->address()}, "Living room", "2.1");
  auto lookup = test::TestLookupServer::startOnFreeLoopbackAddress(lookupOptions, &reason);
  ASSERT_NE(lookup, nullptr) << reason;
  auto defaults = platform::UserDefaults::create(home_ + "/.config/corvane/defaults.plist");
  ASSERT_TRUE(defaults->setInteger(6, "pincode.type"));
  ASSERT_TRUE(defaults->setString(lookup->address(), "pinserver.host"));

  startApp();
  enterPin("123456");
  ASSERT_TRUE(receiver->waitFor(
      [](const test::ReceiverState& s) {
        return s.pinCode == std::optional<std::string>("123456");
      },
      30.0))
      << readAll(log_);
  ASSERT_TRUE(receiver->sendDeviceStatus(7));
  // Mirroring: the screen's video arrives and the system sound is on the loop-back device.
  ASSERT_TRUE(
      receiver->waitFor([](const test::ReceiverState& s) { return s.videoPackets >= 3; }, 60.0))
      << readAll(log_);
  const std::string saved = home_ + "/Library/Corvane/.soundflower";
  ASSERT_TRUE(platform::files::exists(saved)) << readAll(log_);
  ASSERT_NE(defaultSink(), "speakers");
  ASSERT_NE(defaultSource(), "mic");

  // The X server ends (the destructor returns once it has).
  server_.reset();
  const auto ended = Clock::now();
  const int status = app_->waitForEnd(std::chrono::seconds(5));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ended);
  ASSERT_NE(status, -1) << "still running 5 s after the X server ended\n" << readAll(log_);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << readAll(log_);
  std::printf("the application ended %lld ms after the X server, status %d\n",
              static_cast<long long>(took.count()), WEXITSTATUS(status));
  const std::string log = readAll(log_);
  EXPECT_NE(log.find("applicationWillTerminate"), std::string::npos) << log;
  EXPECT_EQ(defaultSink(), "speakers") << log;
  EXPECT_EQ(defaultSource(), "mic");
  EXPECT_FALSE(platform::files::exists(saved));
  // The session was closed: the receiver saw its connections end.
  EXPECT_TRUE(receiver->waitFor(
      [](const test::ReceiverState& s) { return s[test::Channel::Control].open == 0; }, 10.0));
}

}  // namespace
}  // namespace corvane

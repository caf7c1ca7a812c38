// The PIN screen's entry and layout: the stored PIN type, digit entry from the keyboard and
// the on-screen keys, Delete, the type switch, Return / keypad Enter, and keys that are not
// the screen's (another key window, the view out of its window).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QTest>
#include <QWindow>
#include <memory>
#include <string>
#include <vector>

#include "app/pincode_entry_view_controller.h"
#include "platform/foundation/file_utils.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/ui_test_support.h"
#include "platform/ui/window.h"

namespace corvane {
namespace {

using platform::UserDefaults;
using platform::ui::Window;
namespace uitest = platform::ui::testing;

// The entry screen with the look-up and the driver check recorded.
class RecordingPinScreen : public PincodeEntryViewController {
 public:
  // The constructor is private, so the shared pointer is built from a plain new; std::make_shared
  // could not reach that constructor.
  static std::shared_ptr<RecordingPinScreen> create() {
    return std::shared_ptr<RecordingPinScreen>(new RecordingPinScreen());
  }
  // Records the PIN each time a look-up would start, in place of the real look-up. For example, a
  // Return followed by a keypad Enter on "12345678" leaves two entries of "12345678".
  void connect() override { connects.push_back(inputPinCode()); }
  // Only counts the driver checks. show() waits until this count reaches 1 before any test types.
  void checkSoundPlugin() override { ++soundChecks; }
  std::vector<std::string> connects;
  int soundChecks = 0;

 private:
  RecordingPinScreen() = default;
};

// Each test runs with HOME pointed at a fresh temporary folder, so no stored PIN type carries over
// from an earlier test. The first-run test depends on that to see the eight-digit layout.
class PinEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::app();
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable buffer taken from the string.
    // It returns null when no folder could be made.
    std::string pattern = "/tmp/corvane-app-home-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    const char* old = getenv("HOME");  // NOLINT(concurrency-mt-unsafe): no other threads use it
    oldHome_ = old != nullptr ? old : "";
    setenv("HOME", home_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    // The defaults are reset after HOME changes here, and again in TearDown after HOME is
    // restored. Without this, the standard defaults from one test would stay in use in the next.
    UserDefaults::resetStandardUserDefaults();
  }
  void TearDown() override {
    // The view is taken out of its window before the window is released, so the screen is no
    // longer in any window once the test ends.
    if (screen_) screen_->view()->removeFromSuperview();
    window_.reset();
    setenv("HOME", oldHome_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    UserDefaults::resetStandardUserDefaults();
    platform::files::remove(home_);
  }

  // Shows a new screen in a new main window and makes that window key.
  void show() {
    window_ = Window::fromInterface("MainWindow");
    ASSERT_NE(window_, nullptr);
    screen_ = RecordingPinScreen::create();
    ASSERT_NE(screen_->view(), nullptr);
    window_->viewNamed("topView")->addSubview(screen_->view());
    window_->makeKeyAndOrderFront();
    // Keys reach the screen only while its window is key; the test near the end shows keys being
    // ignored otherwise. So both waits must pass before any key is pressed.
    ASSERT_TRUE(uitest::waitFor([this] { return window_->isKeyWindow(); }));
    ASSERT_TRUE(uitest::waitFor([this] { return screen_->soundChecks == 1; }));
  }

  void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    // The key goes to the window's native handle, the same route a real keyboard event takes. It
    // then passes through the application's local key monitors.
    QTest::keyClick(window_->widget()->windowHandle(), key, modifiers);
  }
  void type(const std::string& digits) {
    // The Qt digit keys are consecutive, so '7' maps to Qt::Key_0 + 7, which is Qt::Key_7. Only
    // digit characters map to a digit key this way.
    for (char c : digits) press(static_cast<Qt::Key>(Qt::Key_0 + (c - '0')));
  }

  // Reads all eight labels, including the hidden seventh and eighth, so the tests can also check
  // positions past the current PIN type. A "-" marks a position with no digit.
  std::vector<std::string> digits() {
    std::vector<std::string> texts;
    for (const auto& label : screen_->numberFileds()) texts.push_back(label->stringValue());
    return texts;
  }
  bool connectEnabled() { return screen_->connectButton()->isEnabled(); }
  std::int64_t storedType() {
    // Reads the type from a new defaults object opened on the standard file, so the check covers
    // what was written to the file rather than what is held in memory.
    return UserDefaults::create(UserDefaults::standardFilePath())->integerForKey("pincode.type");
  }

  std::string home_;
  std::string oldHome_;
  std::shared_ptr<Window> window_;
  std::shared_ptr<RecordingPinScreen> screen_;
};

using Digits = std::vector<std::string>;

TEST_F(PinEntryTest, FirstRunShowsTheEightDigitLayoutWithLocalizedTitles) {
  show();
  EXPECT_EQ(screen_->maxPinCodeLength(), 8);
  EXPECT_FALSE(screen_->seventhNumberLabel()->isHidden());
  EXPECT_FALSE(screen_->eighthNumberLabel()->isHidden());
  EXPECT_EQ(screen_->switchDigitNumberButton()->title(), "6 digit PIN");
  EXPECT_EQ(digits(), Digits(8, "-"));
  EXPECT_FALSE(connectEnabled());
  EXPECT_EQ(screen_->connectButton()->title(), "Connect");
  EXPECT_EQ(screen_->deleteButton()->title(), "Delete");
  EXPECT_EQ(screen_->pincodeLabel()->stringValue(), "Enter the PIN shown on the receiver");
  EXPECT_EQ(screen_->soundChecks, 1);
}

TEST_F(PinEntryTest, StoredSixHidesTheLastTwoAndFillsSixDigits) {
  UserDefaults::standard()->setInteger(6, "pincode.type");
  show();
  EXPECT_EQ(screen_->maxPinCodeLength(), 6);
  EXPECT_TRUE(screen_->seventhNumberLabel()->isHidden());
  EXPECT_TRUE(screen_->eighthNumberLabel()->isHidden());
  EXPECT_EQ(screen_->switchDigitNumberButton()->title(), "8 digit PIN");
  screen_->seventhNumberLabel()->setStringValue("x");  // positions past the type are untouched
  type("1234567");                                     // the seventh digit is handled but ignored
  EXPECT_EQ(screen_->inputPinCode(), "123456");
  // Entry wrote only the six visible positions: the seventh keeps its "x" and the eighth keeps its
  // initial "-".
  EXPECT_EQ(digits(), (Digits{"1", "2", "3", "4", "5", "6", "x", "-"}));
  EXPECT_TRUE(connectEnabled());
}

TEST_F(PinEntryTest, SwitchingTypesKeepsTheDigitsThatFitAndStoresTheType) {
  show();
  type("1234567");
  EXPECT_FALSE(connectEnabled());
  // With seven of eight digits typed, the switch to six keeps "123456" and enables Connect.
  // Switching back to eight keeps those six digits, but Connect goes off because 6 is less than 8.
  screen_->switchDigitNumberButton()->performClick();
  EXPECT_EQ(screen_->maxPinCodeLength(), 6);
  EXPECT_EQ(screen_->inputPinCode(), "123456");
  EXPECT_EQ(digits(), (Digits{"1", "2", "3", "4", "5", "6", "-", "-"}));
  EXPECT_TRUE(screen_->seventhNumberLabel()->isHidden());
  EXPECT_EQ(screen_->switchDigitNumberButton()->title(), "8 digit PIN");
  EXPECT_TRUE(connectEnabled());
  EXPECT_EQ(storedType(), 6);

  screen_->switchDigitNumberButton()->performClick();
  EXPECT_EQ(screen_->maxPinCodeLength(), 8);
  EXPECT_EQ(screen_->inputPinCode(), "123456");
  EXPECT_EQ(digits(), (Digits{"1", "2", "3", "4", "5", "6", "-", "-"}));
  EXPECT_FALSE(screen_->seventhNumberLabel()->isHidden());
  EXPECT_FALSE(connectEnabled());
  EXPECT_EQ(storedType(), 8);
}

TEST_F(PinEntryTest, DeleteRemovesTheLastDigitAndOnAnEmptyPinOnlyDisablesConnect) {
  show();
  type("87654321");
  EXPECT_TRUE(connectEnabled());
  press(Qt::Key_Backspace);
  EXPECT_EQ(screen_->inputPinCode(), "8765432");
  EXPECT_EQ(digits().back(), "-");
  EXPECT_FALSE(connectEnabled());
  screen_->deleteButton()->performClick();
  EXPECT_EQ(screen_->inputPinCode(), "876543");

  // Six more Backspaces take "876543" down to an empty PIN.
  for (int i = 0; i < 6; ++i) press(Qt::Key_Backspace);
  EXPECT_EQ(digits(), Digits(8, "-"));
  // Connect is forced on here so the next Backspace can show that Delete on an empty PIN changes
  // no text and only turns Connect off.
  screen_->connectButton()->setEnabled(true);
  press(Qt::Key_Backspace);
  EXPECT_EQ(screen_->inputPinCode(), "");
  EXPECT_EQ(digits(), Digits(8, "-"));
  EXPECT_FALSE(connectEnabled());
}

TEST_F(PinEntryTest, ReturnAndKeypadEnterStartTheLookUpOnlyForACompletePin) {
  show();
  // Keys the screen does not handle go on to the window: a later monitor sees them.
  std::vector<std::uint16_t> passedOn;
  // This monitor is added after the screen's, so it sees only the keys the screen lets through.
  // Trace: the Return at seven digits passes, which is one entry. The eighth digit and both Enters
  // at eight digits are consumed. The 'A' passes, which makes two entries.
  auto after = uitest::app().addLocalMonitorForEventsMatchingMask(
      platform::ui::kEventMaskKeyDown, [&passedOn](const std::shared_ptr<platform::ui::Event>& e) {
        passedOn.push_back(e->keyCode());
        return e;
      });
  type("1234");
  press(Qt::Key_5, Qt::KeypadModifier);  // keypad digits are digits
  press(Qt::Key_6, Qt::KeypadModifier);
  press(Qt::Key_7);
  press(Qt::Key_Return);
  EXPECT_TRUE(screen_->connects.empty());
  EXPECT_EQ(passedOn, std::vector<std::uint16_t>{platform::ui::kKeyCodeReturn});
  EXPECT_EQ(screen_->inputPinCode(), "1234567");

  press(Qt::Key_8);
  press(Qt::Key_Return);
  press(Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(screen_->connects, (std::vector<std::string>{"12345678", "12345678"}));
  press(Qt::Key_A);  // neither a digit nor a key of the screen
  EXPECT_EQ(passedOn.size(), 2U);
  uitest::app().removeMonitor(after);
}

TEST_F(PinEntryTest, OnScreenDigitKeysTypeTheirTitles) {
  show();
  for (const char* name : {"digitKey9", "digitKey0", "digitKey3"}) {
    // Each on-screen key is found by its outlet name and clicked, so the screen reads the button's
    // title as the digit.
    screen_->buttonOutlet(name)->performClick();
  }
  EXPECT_EQ(screen_->inputPinCode(), "903");
  EXPECT_EQ(digits(), (Digits{"9", "0", "3", "-", "-", "-", "-", "-"}));
  // Text of several digits fills the PIN only up to its type's length.
  screen_->appendDigit("123456789");
  // "903" plus "12345" fills all eight positions; the remaining "6789" is dropped.
  EXPECT_EQ(screen_->inputPinCode(), "90312345");
  EXPECT_TRUE(connectEnabled());
}

TEST_F(PinEntryTest, KeysAreNotTheScreensWhileAnotherWindowIsKeyOrTheViewLeftItsWindow) {
  show();
  type("12");
  // A second window built from the same interface takes key status. A digit sent to the screen's
  // window while the other window is key is still ignored.
  auto other = Window::fromInterface("MainWindow");
  other->makeKeyAndOrderFront();
  ASSERT_TRUE(uitest::waitFor([&] { return other->isKeyWindow(); }));
  QTest::keyClick(other->widget()->windowHandle(), Qt::Key_3);
  QTest::keyClick(window_->widget()->windowHandle(), Qt::Key_4);  // sent there, but not key
  EXPECT_EQ(screen_->inputPinCode(), "12");

  window_->makeKeyAndOrderFront();
  ASSERT_TRUE(uitest::waitFor([this] { return window_->isKeyWindow(); }));
  type("5");
  EXPECT_EQ(screen_->inputPinCode(), "125");

  // Replaced by the connection screen: the view is in no window, its monitor answers false.
  screen_->view()->removeFromSuperview();
  // With the view out of its window, neither the digit nor the Backspace changes the PIN.
  type("6");
  press(Qt::Key_Backspace);
  EXPECT_EQ(screen_->inputPinCode(), "125");
}

// The screen as a person sees it, saved for the documentation (build/screenshots/).
TEST_F(PinEntryTest, ScreenshotOfAPartlyTypedPin) {
  show();
  type("4711");
  const QPixmap shot = window_->widget()->grab();
  ASSERT_FALSE(shot.isNull());
  EXPECT_EQ(shot.size(), window_->widget()->size());
  // CORVANE_SCREENSHOT_DIR comes from the build. mkpath creates the folder, including any missing
  // parents, before the image is saved.
  const QString folder = QStringLiteral(CORVANE_SCREENSHOT_DIR);
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString file = folder + QStringLiteral("/pin_screen.png");
  ASSERT_TRUE(shot.save(file, "PNG"));
  // Loading the saved file back confirms that a whole image of the grabbed size was written.
  EXPECT_EQ(QImage(file).size(), shot.size());
}

TEST(DecimalIntegerTest, ReadsLikeARadixTenParse) {
  struct Case {
    const char* text;
    bool number;
  };
  // A leading sign is accepted. Empty text, a lone sign, control characters, a leading space,
  // trailing letters and a non-ASCII digit are all rejected. 9223372036854775807 is the largest
  // signed 64-bit value, so one more overflows and does not count as a number.
  const Case cases[] = {
      {"0", true},
      {"7", true},
      {"42", true},
      {"+5", true},
      {"-5", true},
      {"", false},
      {"+", false},
      {"-", false},
      {"\r", false},
      {"\b", false},
      {"5a", false},
      {" 5", false},
      {"\xd9\xa3", false},  // an Arabic-Indic digit
      {"9223372036854775807", true},
      {"9223372036854775808", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::parsesAsDecimalInteger(c.text), c.number) << "\"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace corvane

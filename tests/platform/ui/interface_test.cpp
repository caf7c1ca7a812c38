// The application's resources as the screens load them: each interface description by name
// with every outlet of the right kind, the main window, the strings and the tray image.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/file_utils.h"
#include "platform/ui/status_item.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"
#include "ui_test_support.h"

namespace corvane::platform::ui {
namespace {

// Loads the application's UI resources as the screens do and checks them. A table lists each
// interface description by name, with the outlets it must expose and how many buttons it must have
// for each action. Each outlet is looked up through the accessor that matches its kind. Further
// tests cover the pin screen's digit keys and starting state, the main window's content view and
// title, the error a missing description gives, English texts for the localisation keys, the tray
// image, a broken image file, and a status item that keeps its settings.
enum class Kind { TextField, Button, StackView, ProgressIndicator };

// The name is looked up in the loaded view controller, and the kind picks which typed accessor
// must find it.
struct Outlet {
  const char* name;
  Kind kind;
};

// The nib is the name passed to initWithNibName.
struct Description {
  const char* nib;
  std::vector<Outlet> outlets;
  // Buttons by action name, with how many each description has.
  std::vector<std::pair<const char*, std::size_t>> actions;
};

// A function-local static, built once on the first call and returned by reference, so the test's
// loop never copies the table.
const std::vector<Description>& descriptions() {
  static const std::vector<Description> list = {
      {"PincodeViewController",
       {{"firstNumberLabel", Kind::TextField},
        {"secondNumberLabel", Kind::TextField},
        {"thirdNumberLabel", Kind::TextField},
        {"fourthNumberLabel", Kind::TextField},
        {"fifthNumberLabel", Kind::TextField},
        {"sixthNumberLabel", Kind::TextField},
        {"seventhNumberLabel", Kind::TextField},
        {"eighthNumberLabel", Kind::TextField},
        {"pincodeLabel", Kind::TextField},
        {"switchDigitNumberButton", Kind::Button},
        {"connectButton", Kind::Button},
        {"deleteButton", Kind::Button},
        {"pincodeStackView", Kind::StackView},
        {"contentStackView", Kind::StackView},
        {"progressIndicator", Kind::ProgressIndicator}},
       {{"onSoftKeyClicked:", 10},
        {"onDeleteButtonClicked:", 1},
        {"onSwitchPinCodeTypeClicked:", 1},
        {"onConnectButtonClicked:", 1}}},
      {"ConnectStatusViewController",
       {{"receiverNameTextField", Kind::TextField},
        {"ipListTextField", Kind::TextField},
        {"contentStackView", Kind::StackView},
        {"connectStatusProgressIndicator", Kind::ProgressIndicator},
        {"mirrorBackButton", Kind::Button},
        {"mirrorButton", Kind::Button},
        {"disconnectButton", Kind::Button}},
       {{"onMirrorButtonClicked:", 1},
        {"onDisconnectButtonClicked:", 1},
        {"onMirrorBackButtonClicked:", 1}}},
  };
  return list;
}

// Returns true only if the accessor for the outlet's kind gives a non-null result for its name.
bool hasOutlet(const ViewController& vc, const Outlet& outlet) {
  switch (outlet.kind) {
    case Kind::TextField:
      return vc.textFieldOutlet(outlet.name) != nullptr;
    case Kind::Button:
      return vc.buttonOutlet(outlet.name) != nullptr;
    case Kind::StackView:
      return vc.stackViewOutlet(outlet.name) != nullptr;
    case Kind::ProgressIndicator:
      return vc.progressIndicatorOutlet(outlet.name) != nullptr;
  }
  // Reached only if the kind holds a value outside the four enumerators; it keeps every path
  // returning a value.
  return false;
}

TEST(InterfaceTest, EachScreenLoadsByNameWithEveryOutletAndAction) {
  testing::app();
  for (const auto& d : descriptions()) {
    // Tags every failure inside this pass with the description's name, so a bad outlet points to
    // its screen.
    SCOPED_TRACE(d.nib);
    ViewController vc;
    vc.initWithNibName(d.nib);
    // Stops here on a failed load and prints the load error's description, rather than checking
    // outlets on a view that does not exist.
    ASSERT_NE(vc.view(), nullptr) << vc.loadError().description;
    for (const auto& outlet : d.outlets) {
      EXPECT_TRUE(hasOutlet(vc, outlet)) << "outlet " << outlet.name;
    }
    for (const auto& [selector, count] : d.actions) {
      // The count must match exactly: for example, the pin screen needs 10 buttons wired to
      // onSoftKeyClicked:, and a missing or extra key fails.
      EXPECT_EQ(vc.buttonsWithAction(selector).size(), count) << "action " << selector;
    }
    // Indicators start idle, so nothing spins before a look-up or connection.
    for (const auto& outlet : d.outlets) {
      // Only progress indicators have an idle state to check.
      if (outlet.kind != Kind::ProgressIndicator) continue;
      auto indicator = vc.progressIndicatorOutlet(outlet.name);
      // Guards the dereference below.
      ASSERT_NE(indicator, nullptr);
      EXPECT_FALSE(indicator->isAnimating());
      EXPECT_TRUE(indicator->isHidden());
    }
  }
}

TEST(InterfaceTest, PinScreenDigitKeysAreTitledZeroToNineAndConnectStartsDisabled) {
  testing::app();
  ViewController vc;
  vc.initWithNibName("PincodeViewController");
  ASSERT_NE(vc.view(), nullptr);
  std::set<std::string> titles;
  // A set collapses duplicate titles, so equality with ten distinct digits means each digit key
  // appears exactly once.
  for (const auto& key : vc.buttonsWithAction("onSoftKeyClicked:")) titles.insert(key->title());
  EXPECT_EQ(titles, (std::set<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
  EXPECT_FALSE(vc.buttonOutlet("connectButton")->isEnabled());
  // The digit labels are the number stack's children, in order.
  auto first = vc.textFieldOutlet("firstNumberLabel");
  auto eighth = vc.textFieldOutlet("eighthNumberLabel");
  auto stack = vc.stackViewOutlet("pincodeStackView");
  // All three must exist before their superviews are dereferenced.
  ASSERT_TRUE(first && eighth && stack);
  EXPECT_TRUE(first->superview()->isSameView(*stack));
  EXPECT_TRUE(eighth->superview()->isSameView(*stack));
}

TEST(InterfaceTest, MainWindowHasTheTopView) {
  testing::app();
  Error error;
  // On failure, the error is filled in and the returned window is null; the assertion prints its
  // description.
  auto window = Window::fromInterface("MainWindow", nullptr, &error);
  ASSERT_NE(window, nullptr) << error.description;
  auto top = window->viewNamed("topView");
  ASSERT_NE(top, nullptr);
  // The view named topView must be the very content view object, not just a view with the same
  // name.
  EXPECT_TRUE(window->contentView()->isSameView(*top));
  EXPECT_EQ(window->title(), "Corvane Sender");
  // An unknown view name gives null rather than failing.
  EXPECT_EQ(window->viewNamed("noSuchView"), nullptr);
}

TEST(InterfaceTest, MissingOrBrokenDescriptionIsAnErrorNotAView) {
  testing::app();
  ViewController missing;
  missing.initWithNibName("NoSuchViewController");
  EXPECT_EQ(missing.view(), nullptr);
  EXPECT_FALSE(missing.isViewLoaded());
  // A description that does not exist reports this domain with code 1, and the window path below
  // reports the same code.
  EXPECT_EQ(missing.loadError().domain, "CorvaneInterfaceErrorDomain");
  EXPECT_EQ(missing.loadError().code, 1);
  // Outlet lookups on a controller that failed to load answer null.
  EXPECT_EQ(missing.textFieldOutlet("firstNumberLabel"), nullptr);

  Error error;
  EXPECT_EQ(Window::fromInterface("NoSuchWindow", nullptr, &error), nullptr);
  EXPECT_EQ(error.code, 1);
}

// Every localisation key the two screens and their alerts use has an English text.
TEST(InterfaceTest, StringsHoldEnglishTextsForEveryScreenKey) {
  const std::vector<std::string> keys = {"title.connect",
                                         "title.delete",
                                         "title.pincode",
                                         "switch.pincode.type",
                                         "title.success",
                                         "msg.audio.plugin.installed",
                                         "title.failed",
                                         "msg.audio.plugin.failed",
                                         "button.close",
                                         "title.connect.timeout",
                                         "msg.connect.server.timeout",
                                         "title.pincode.not.found",
                                         "msg.pincode.not.found",
                                         "title.local.ip.failed",
                                         "msg.local.ip.failed",
                                         "title.invalid.input",
                                         "msg.invalid.input.pincode",
                                         "Button.Mirror",
                                         "Button.StopMirror",
                                         "title.error",
                                         "msg.grant.audio",
                                         "msg.grant.video",
                                         "question.again",
                                         "alert.receiver.not.reachable",
                                         "alert.receiver.exclusive",
                                         "alert.receiver.password.protected"};
  auto bundle = Bundle::main();
  for (const auto& key : keys) {
    // A text equal to the key counts as missing, and so does an empty one.
    const std::string text = bundle->localizedString(key, "", "");
    // The resource path is printed so a failure shows which bundle was searched.
    EXPECT_NE(text, key) << "no text for " << key << " in " << bundle->resourcePath();
    EXPECT_FALSE(text.empty()) << key;
  }
}

TEST(InterfaceTest, TrayImageIsAResourceAndMissingImagesAreNull) {
  testing::app();
  auto tray = Image::imageNamed("tray");
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->name(), "tray");
  // The tray resource is expected at 22 by 22.
  EXPECT_EQ(tray->width(), 22);
  EXPECT_EQ(tray->height(), 22);
  EXPECT_EQ(Image::imageNamed("no-such-image"), nullptr);
  // A resource named like an image that holds no image is no image either.
  std::string folder = "/tmp/corvane-ui-image-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so it needs the string's writable buffer; a null result
  // means no folder was made.
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  { std::ofstream(folder + "/broken.png") << "not a picture"; }
  // The lookup searches a bundle built on the temporary folder, so it finds broken.png by name yet
  // gets no image from it.
  EXPECT_EQ(Image::imageNamed("broken", Bundle::create(folder)), nullptr);
  // Removes the folder and the file inside it.
  files::remove(folder);
}

TEST(InterfaceTest, StatusItemKeepsItsImageAndIsHiddenWithoutATray) {
  testing::app();
  // The item made with the variable-length constant reports that same constant as its length
  // below.
  auto item = StatusBar::systemStatusBar()->statusItemWithLength(kVariableStatusItemLength);
  ASSERT_NE(item, nullptr);
  item->setHighlightMode(true);
  item->setEnabled(true);
  // The image is set before the item can be shown, and it is kept even though nothing is drawn.
  item->setImage(Image::imageNamed("tray"));
  ASSERT_NE(item->image(), nullptr);
  EXPECT_EQ(item->image()->name(), "tray");
  EXPECT_TRUE(item->highlightMode());
  EXPECT_TRUE(item->isEnabled());
  EXPECT_EQ(item->length(), kVariableStatusItemLength);
  // The offscreen platform has no system tray, so the icon cannot be shown.
  EXPECT_FALSE(item->isVisible());
}

}  // namespace
}  // namespace corvane::platform::ui

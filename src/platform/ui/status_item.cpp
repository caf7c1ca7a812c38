/*
 * Loads PNG resources as tray icons and drives one system-tray icon per status item. An Image is
 * read from the given bundle's PNG (the main bundle when none is given) and keeps the QIcon with
 * its pixel size. A StatusItem owns a QSystemTrayIcon whose visibility follows `setImage`, and a
 * click on it, unless the item is disabled or the click is for the context menu, asks the shared
 * application to reopen.
 */
#include "platform/ui/status_item.h"

#include <QIcon>
#include <QImageReader>
#include <QSystemTrayIcon>

#include "platform/log/log.h"
#include "platform/ui/application.h"

namespace corvane::platform::ui {

std::shared_ptr<Image> Image::imageNamed(const std::string& name,
                                         const std::shared_ptr<Bundle>& bundle) {
  const std::shared_ptr<Bundle> from = bundle ? bundle : Bundle::main();
  const std::optional<std::string> path = from->pathForResource(name, "png");
  // No such resource gives nullptr; so does a file Qt cannot read as an image, through the null
  // check below.
  if (!path) return nullptr;
  QImageReader reader(QString::fromStdString(*path));
  const QImage image = reader.read();
  if (image.isNull()) return nullptr;
  auto icon = std::make_unique<QIcon>(QPixmap::fromImage(image));
  return std::shared_ptr<Image>(new Image(name, std::move(icon), image.width(), image.height()));
}

Image::Image(std::string name, std::unique_ptr<QIcon> icon, int width, int height)
    : name_(std::move(name)), icon_(std::move(icon)), width_(width), height_(height) {}

Image::~Image() = default;

StatusItem::StatusItem(double length)
    : length_(length), tray_(std::make_unique<QSystemTrayIcon>()) {
  // The tray icon is also the connection's context object, so the connection ends when `tray_` is
  // destroyed with this item and the lambda's `this` is not used after that.
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, tray_.get(),
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     // Context is the right-click; any other reason (a click, double click or
                     // middle click) reopens the application.
                     if (!enabled_ || reason == QSystemTrayIcon::Context) return;
                     if (auto app = Application::sharedApplication()) app->reopen();
                   });
}

StatusItem::~StatusItem() = default;

void StatusItem::setImage(std::shared_ptr<Image> image) {
  image_ = std::move(image);
  // A null image hides the icon and keeps nothing.
  if (!image_) {
    tray_->hide();
    return;
  }
  tray_->setIcon(image_->icon());
  // The icon is set before this check, so without a tray the image is still held but this call
  // does not show it.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    log::debug("no system tray: the status item \"" + image_->name() + "\" is not shown");
    return;
  }
  tray_->show();
}

bool StatusItem::isVisible() const { return tray_->isVisible(); }

std::shared_ptr<StatusBar> StatusBar::systemStatusBar() {
  // Made on the first call; every later call returns the same bar.
  static const auto bar = std::make_shared<StatusBar>();
  return bar;
}

std::shared_ptr<StatusItem> StatusBar::statusItemWithLength(double length) {
  // Each call makes a new, independent item; the bar keeps no list of them.
  return std::shared_ptr<StatusItem>(new StatusItem(length));
}

}  // namespace corvane::platform::ui

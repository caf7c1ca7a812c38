/*
 * Wraps a top-level QWidget as an application window that owns the widget and deletes it in its
 * destructor. `create` hands back the window already registered for a widget, detaches the widget
 * from any parent, then `install` keeps Qt from deleting it on close, hooks its close events and
 * registers the window. Every close of the widget goes through CloseWatcher, which lets the
 * window's delegate refuse it or learn that it is about to happen.
 */
#include "platform/ui/window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMainWindow>

#include "platform/ui/registry.h"
#include "platform/ui/view_controller.h"

namespace corvane::platform::ui {
namespace detail {

// Asks the window's delegate whether its widget may close, and tells it when it is about to.
class CloseWatcher final : public QObject {
 public:
  CloseWatcher(QObject* parent, Window* window) : QObject(parent), window_(window) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    // Only close events of the watched widget itself are looked at; every event passes on unless
    // the delegate refuses.
    if (event->type() == QEvent::Close && watched == parent()) {
      if (auto delegate = window_->delegate()) {
        // Without a delegate the widget closes with no questions asked.
        if (!delegate->windowShouldClose(*window_)) {
          event->ignore();  // the widget stays as it is
          // Ignoring the event makes QWidget::close report failure; returning true keeps the
          // widget from seeing it.
          return true;
        }
        delegate->windowWillClose(*window_);
      }
    }
    return false;
  }

 private:
  Window* window_;
};

}  // namespace detail

Window::Window(QWidget* widget) : widget_(widget) {}

std::shared_ptr<Window> Window::create(QWidget* widget) {
  if (widget == nullptr) return nullptr;
  if (auto existing = detail::windowForWidget(widget)) return existing;  // one window per widget
  // A child widget is detached so that it becomes a window of its own.
  if (widget->parentWidget() != nullptr) widget->setParent(nullptr);
  std::shared_ptr<Window> window(new Window(widget));
  // `install` calls `shared_from_this`, so it can run only once the shared_ptr owns the window,
  // never from the constructor.
  window->install();
  return window;
}

std::shared_ptr<Window> Window::fromInterface(const std::string& name,
                                              const std::shared_ptr<Bundle>& bundle, Error* error) {
  QWidget* widget = detail::loadInterface(name, bundle, error);
  return widget != nullptr ? create(widget) : nullptr;
}

void Window::install() {
  // The window keeps its widget when it is closed; it is deleted with the window.
  widget_->setAttribute(Qt::WA_DeleteOnClose, false);
  // A child of the widget, so deleting the widget deletes the watcher with it.
  closeWatcher_ = new detail::CloseWatcher(widget_, this);
  widget_->installEventFilter(closeWatcher_);
  detail::registerWindow(shared_from_this());
}

Window::~Window() {
  // The shared count is already zero here, so the registry entry is expired and is dropped as
  // expired as well as by address.
  detail::unregisterWindow(this);
  delete widget_;  // also deletes the close watcher, its child
}

std::string Window::title() const { return widget_->windowTitle().toStdString(); }

void Window::setTitle(const std::string& title) {
  widget_->setWindowTitle(QString::fromStdString(title));
}

std::shared_ptr<View> Window::contentView() const {
  // A QMainWindow's content is its central widget; with none set, `wrap` gives nullptr.
  if (auto* main = qobject_cast<QMainWindow*>(widget_)) return View::wrap(main->centralWidget());
  return View::wrap(widget_);
}

std::shared_ptr<View> Window::viewNamed(const std::string& name) const {
  const QString objectName = QString::fromStdString(name);
  // The window's own widget may carry the name; otherwise `findChild` searches every descendant,
  // not only direct children.
  if (widget_->objectName() == objectName) return View::wrap(widget_);
  return View::wrap(widget_->findChild<QWidget*>(objectName));
}

void Window::makeKeyAndOrderFront() {
  // Clears only the minimized flag, so a maximized or full-screen state survives the restore.
  if (widget_->isMinimized())
    widget_->setWindowState(widget_->windowState() & ~Qt::WindowMinimized);
  widget_->show();
  widget_->raise();
  widget_->activateWindow();
}

void Window::orderOut() { widget_->hide(); }

void Window::miniaturize() { widget_->showMinimized(); }

bool Window::isMiniaturized() const { return widget_->isMinimized(); }

// Goes through the CloseWatcher, so the delegate may refuse; a closed widget is hidden, not
// deleted.
void Window::close() { widget_->close(); }

bool Window::isVisible() const { return widget_->isVisible(); }

// True only when Qt's active window is this very widget; an active dialog on top makes it false.
bool Window::isKeyWindow() const { return QApplication::activeWindow() == widget_; }

}  // namespace corvane::platform::ui

/*
 * Implements the display service for an X11 server over one shared connection that `mutex_`
 * guards, and builds display streams that each capture on a connection of their own. Every query
 * checks first that the shared connection is still alive, then asks the detail helpers for the
 * outputs, where id 0 means the main one. A lost connection or a missing output gives an empty
 * value. createDisplayStream joins a StreamCore to an X11Capture: the core's grab calls the
 * capture, and its two hooks open the capture and watch its descriptor with a read source on the
 * core's private queue, then close it through that source's cancel handler. Window lists, screen
 * images and the pointer are read straight from the root window with Xlib.
 */
#include "platform/display/linux/x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/display/detail/stream_core.h"
#include "platform/display/linux/x11_capture.h"
#include "platform/log/log.h"

namespace corvane::platform::display {

// Owns the service's connection. `dead` is the flag handed to openX11Connection, so a lost server
// sets it instead of ending the process, and the destructor passes it to closeX11Connection.
struct X11Display::Connection {
  Display* display = nullptr;
  std::atomic<bool> dead{false};
  ~Connection() { detail::closeX11Connection(display, dead); }
  // False once the server went away: then no Xlib call may be made on it any more.
  bool usable() { return !detail::x11ConnectionLost(display, &dead); }
};

// Null when no server answers or when it lacks one of the capture extensions. The name kept is the
// one Xlib resolved, so "" becomes what DISPLAY held, and each stream opens its own connection by
// that name.
std::shared_ptr<X11Display> X11Display::open(const std::string& displayName) {
  auto connection = std::make_unique<Connection>();
  connection->display = detail::openX11Connection(displayName, &connection->dead);
  if (connection->display == nullptr) return nullptr;
  if (!detail::hasCaptureExtensions(connection->display)) return nullptr;
  std::string name = DisplayString(connection->display);
  return std::shared_ptr<X11Display>(new X11Display(std::move(name), std::move(connection)));
}

X11Display::X11Display(std::string name, std::unique_ptr<Connection> connection)
    : name_(std::move(name)), connection_(std::move(connection)) {}

X11Display::~X11Display() = default;

DirectDisplayID X11Display::mainDisplayID() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A lost connection answers 0, the same as having no main output.
  if (!connection_->usable()) return 0;
  auto output = detail::findX11Output(connection_->display, 0, false);
  return output ? output->output : 0;
}

Rect X11Display::displayBounds(DirectDisplayID display) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!connection_->usable()) return Rect{};
  // 0 names no display here: findX11Output would take it as the main output, so it is refused
  // before the lookup.
  if (display == 0) return Rect{};
  auto output = detail::findX11Output(connection_->display, display, false);
  return output ? output->bounds : Rect{};
}

std::vector<DisplayMode> X11Display::copyAllDisplayModes(DirectDisplayID display) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!connection_->usable()) return {};
  // As in displayBounds, 0 is refused rather than taken as the main output.
  if (display == 0) return {};
  auto output = detail::findX11Output(connection_->display, display, true);
  return output ? output->modes : std::vector<DisplayMode>{};
}

int X11Display::getActiveDisplayList(std::uint32_t maxDisplays,
                                     std::vector<DirectDisplayID>* displays) {
  if (displays == nullptr) return kDisplayErrorIllegalArgument;
  // The list is cleared before the lock and the liveness check, so an error also leaves it empty.
  // A maxDisplays of 0 succeeds with no entries.
  displays->clear();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!connection_->usable()) return kDisplayErrorInvalidConnection;
  for (const detail::X11Output& output : detail::activeX11Outputs(connection_->display, false)) {
    // Entries keep activeX11Outputs' order, primary first, and any past maxDisplays are dropped.
    if (displays->size() >= maxDisplays) break;
    displays->push_back(output.output);
  }
  return kDisplayErrorSuccess;
}

DisplayStreamRef X11Display::createDisplayStream(DirectDisplayID display, int width, int height,
                                                 video::OSType pixelFormat,
                                                 const DisplayStreamProperties& properties,
                                                 dispatch::QueuePtr queue,
                                                 DisplayStreamFrameAvailableHandler handler) {
  // Unlike the queries, 0 is not read as the main output: a stream needs a named output.
  if (!detail::acceptsStreamArguments(width, height, pixelFormat, queue, handler) || display == 0) {
    return nullptr;
  }
  {
    // The shared connection is used only for this check, under the lock. The capture opens its own
    // connection when the stream starts, so grabbing never takes `mutex_`.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connection_->usable()) return nullptr;
    const auto output = detail::findX11Output(connection_->display, display, false);
    // A screen this client may not read gives no frame ever: no stream, as without a display.
    if (!output || !detail::screenReadable(connection_->display, output->bounds)) return nullptr;
  }
  auto core = detail::StreamCore::create("x11_display_stream", properties, std::move(queue),
                                         std::move(handler));
  // The queue depth, at least 1, bounds how many pooled surfaces can be out at once. `name_`
  // points the capture at the same server.
  auto capture = std::make_shared<detail::X11Capture>(detail::X11Capture::Options{
      name_, display, width, height, properties.showCursor, properties.preserveAspectRatio,
      std::max(1, properties.queueDepth)});
  // The reader of the stream's connection and what is to happen once the connection is
  // closed; private queue only.
  struct Reading {
    dispatch::SourcePtr reader;
    bool closed = false;
    std::function<void()> onClosed;
  };
  // Shared by both hooks and the source's handlers; it is touched only on the private queue.
  auto reading = std::make_shared<Reading>();
  std::weak_ptr<detail::StreamCore> weakCore = core;
  const dispatch::QueuePtr privateQueue = core->privateQueue();
  // The closure is stored in the core, so it holds the core weakly; a strong hold would keep the
  // core alive through itself.
  core->setGrab([capture, weakCore](const std::function<void()>& onRelease) {
    auto surface = capture->grab(onRelease);
    // Replies read during the grab may have queued events that the reader will not see.
    if (capture->hasQueuedEvents() && capture->drainEvents()) {
      if (auto stream = weakCore.lock()) stream->markDirty();
    }
    return surface;
  });
  // The first hook opens the capture and starts reading. The second tears reading down and calls
  // `done` only once the connection is closed.
  core->setHooks(
      [capture, reading, weakCore, privateQueue, name = name_] {
        if (!capture->open()) {
          log::nslog("display: cannot open the X display \"%s\" for a stream", name.c_str());
          // Marking it closed lets the second hook call `done` at once instead of waiting for a
          // cancel handler that was never set.
          reading->closed = true;
          return;
        }
        reading->reader = dispatch::Source::createRead(capture->connectionNumber(), privateQueue);
        // The event handler is owned through `reading` (reading → reader → handler), so it holds
        // the state weakly to avoid a cycle.
        std::weak_ptr<Reading> weakReading = reading;
        reading->reader->setEventHandler([capture, weakCore, weakReading] {
          if (capture->isDead()) {
            // The server went away: its descriptor stays readable, so stop watching it.
            if (auto state = weakReading.lock(); state && state->reader) state->reader->cancel();
            return;
          }
          // False means nothing on screen or of the shown cursor changed, so no frame is asked
          // for.
          if (!capture->drainEvents()) return;
          if (auto stream = weakCore.lock()) stream->markDirty();
        });
        // The connection closes only after the reader's last handler, so its descriptor is
        // never watched after it was closed; the stream reports Stopped only after that.
        // It holds the reading state until it has run; the source goes afterwards, off its own
        // handler.
        reading->reader->setCancelHandler([capture, reading, privateQueue] {
          capture->close();
          reading->closed = true;
          // std::exchange clears onClosed before calling it, so `done` runs at most once.
          if (reading->onClosed) std::exchange(reading->onClosed, nullptr)();
          privateQueue->async([reading] { reading->reader.reset(); });
        });
        reading->reader->resume();
      },
      [capture, reading](std::function<void()> done) {
        // Open failed, or reading never began: there is no cancel handler to wait for, so the
        // capture is closed and `done` runs now.
        if (reading->closed || !reading->reader) {
          capture->close();
          done();
          return;
        }
        // Otherwise `done` waits for the cancel handler, which runs it after closing the
        // connection.
        reading->onClosed = std::move(done);
        reading->reader->cancel();
      });
  return std::make_shared<detail::CoreDisplayStream>(width, height, std::move(core));
}

// Lists the root window's top-level children. relativeToWindow is ignored.
std::vector<WindowInfo> X11Display::copyWindowInfo(std::uint32_t options,
                                                   WindowID /*relativeToWindow*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!connection_->usable()) return {};
  Display* display = connection_->display;
  std::vector<WindowInfo> list;
  Window rootReturn = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  // A failed tree query gives an empty list. On success, `children` is freed after the loop.
  if (XQueryTree(display, DefaultRootWindow(display), &rootReturn, &parent, &children, &count) ==
      0) {
    return list;
  }
  // With only_if_exists set, this is None when no client ever interned the atom, and then no PID
  // is read.
  const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
  // XQueryTree lists bottom to top; the window list goes front to back.
  for (unsigned i = count; i-- > 0;) {
    const Window window = children[i];
    XWindowAttributes attributes;
    // A window that vanished between the tree query and this call is skipped.
    if (XGetWindowAttributes(display, window, &attributes) == 0) continue;
    WindowInfo info;
    info.number = static_cast<WindowID>(window);
    info.isOnscreen = attributes.map_state == IsViewable;
    if ((options & kWindowListOptionOnScreenOnly) != 0 && !info.isOnscreen) continue;
    // Coordinates are relative to the parent, which is the root for these top-level windows.
    info.bounds =
        Rect{Point{static_cast<double>(attributes.x), static_cast<double>(attributes.y)},
             Size{static_cast<double>(attributes.width), static_cast<double>(attributes.height)}};
    // X11 hides no window's title from a client: every title is readable, and a window
    // without one (a window manager's frame, a panel) reads as an empty title.
    info.name = std::string();
    char* name = nullptr;
    if (XFetchName(display, window, &name) != 0 && name != nullptr) {
      info.name = std::string(name);
      XFree(name);
    }
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint) != 0) {
      // The class part of the hint becomes the owner name. Both hint strings are Xlib's and are
      // freed whatever is kept.
      if (hint.res_class != nullptr) info.ownerName = hint.res_class;
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
    }
    if (pidAtom != None) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      // Reads one 32-bit CARDINAL. Xlib hands format-32 items back as unsigned long, so the value
      // is read at that width and then narrowed.
      if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                             &items, &after, &data) == Success &&
          data != nullptr) {
        if (format == 32 && items == 1) {
          info.ownerPID =
              static_cast<std::int32_t>(*reinterpret_cast<unsigned long*>(data));  // NOLINT
        }
        XFree(data);
      }
    }
    list.push_back(std::move(info));
  }
  if (children != nullptr) XFree(children);
  return list;
}

// `bounds` are in root-window coordinates (top-left origin) and are clipped to the main output.
// Example: output (0,0,1920×1080), bounds (1800,1000,200×200) gives left 1800, top 1000, right
// 1920, bottom 1080, so a 120×80 image.
video::PixelBufferRef X11Display::createScreenImage(const Rect& bounds) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!connection_->usable()) return nullptr;
  Display* display = connection_->display;
  auto output = detail::findX11Output(display, 0, false);
  if (!output) return nullptr;
  const Rect& screen = output->bounds;
  const double left = std::max(bounds.origin.x, screen.origin.x);
  const double top = std::max(bounds.origin.y, screen.origin.y);
  const double right =
      std::min(bounds.origin.x + bounds.size.width, screen.origin.x + screen.size.width);
  const double bottom =
      std::min(bounds.origin.y + bounds.size.height, screen.origin.y + screen.size.height);
  const auto width = static_cast<int>(right - left);
  const auto height = static_cast<int>(bottom - top);
  // A bounds wholly outside the main output clips to zero or a negative size and gives null.
  if (width < 1 || height < 1) return nullptr;
  XImage* image =
      XGetImage(display, DefaultRootWindow(display), static_cast<int>(left), static_cast<int>(top),
                static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) return nullptr;
  video::PixelBufferRef buffer;
  // Only 32-bit images are copied. Otherwise, or when the buffer cannot be made, `buffer` stays
  // null and null is returned after the image is freed.
  if (image->bits_per_pixel == 32 &&
      video::PixelBuffer::create(width, height, video::kPixelFormat32BGRA, &buffer) ==
          video::kReturnSuccess) {
    buffer->lockBaseAddress(0);
    for (int y = 0; y < height; ++y) {
      // Copied row by row because the image's bytes_per_line and the buffer's bytesPerRow may
      // differ; each row is width×4 bytes.
      std::memcpy(buffer->baseAddress() + static_cast<std::size_t>(y) * buffer->bytesPerRow(),
                  image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line,
                  static_cast<std::size_t>(width) * 4);
    }
    buffer->unlockBaseAddress(0);
  }
  XDestroyImage(image);
  return buffer;
}

std::optional<Point> X11Display::mouseLocation() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!connection_->usable()) return std::nullopt;
  Display* display = connection_->display;
  Window root = 0;
  Window child = 0;
  int rootX = 0;
  int rootY = 0;
  int windowX = 0;
  int windowY = 0;
  unsigned int mask = 0;
  // False when the pointer is on another screen of the server.
  if (XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &windowX,
                    &windowY, &mask) == 0) {
    return std::nullopt;
  }
  auto output = detail::findX11Output(display, 0, false);
  if (!output) return std::nullopt;
  const Rect& main = output->bounds;
  // Turns root coordinates into ones with the origin at the main output's lower left and y rising
  // upward. Example: main (0,0,1920×1080), pointer at root (100,80) gives (100,1000).
  return Point{rootX - main.origin.x, main.origin.y + main.size.height - rootY};
}

}  // namespace corvane::platform::display

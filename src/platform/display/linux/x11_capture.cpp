#include "platform/display/linux/x11_capture.h"
#include "platform/log/log.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/display/detail/frame_conversion.h"

namespace corvane::platform::display::detail {

namespace {

// Extensions the capture needs; false when one is missing.
struct Extensions {
  int damageEvent = 0;
  int fixesEvent = 0;
  int rrEvent = 0;
};

// The most surfaces a pool holds.
constexpr int kMaxSurfaces = 64;

std::optional<Extensions> queryExtensions(Display* display) {
  Extensions extensions;
  int error = 0;
  int major = 0;
  int minor = 0;
  Bool pixmaps = False;
  if (XShmQueryVersion(display, &major, &minor, &pixmaps) == False) return std::nullopt;
  if (XDamageQueryExtension(display, &extensions.damageEvent, &error) == False) {
    return std::nullopt;
  }
  if (XFixesQueryExtension(display, &extensions.fixesEvent, &error) == False) return std::nullopt;
  if (XRRQueryExtension(display, &extensions.rrEvent, &error) == False) return std::nullopt;
  return extensions;
}

}  // namespace

bool hasCaptureExtensions(Display* display) { return queryExtensions(display).has_value(); }

namespace {

// A protocol error expected on one connection: the first one from `firstSerial` on is kept
// here instead of being logged.
struct ErrorTrap {
  Display* display = nullptr;
  unsigned long firstSerial = 0;
  int errorCode = Success;
};

std::mutex& trapsMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<ErrorTrap*>& traps() {
  static std::vector<ErrorTrap*> list;
  return list;
}

// True when a trap took the error.
bool trapError(Display* display, const XErrorEvent& event) {
  std::lock_guard<std::mutex> lock(trapsMutex());
  for (ErrorTrap* trap : traps()) {
    if (trap->display != display || event.serial < trap->firstSerial) continue;
    if (trap->errorCode == Success) trap->errorCode = event.error_code;
    return true;
  }
  return false;
}

std::string errorText(Display* display, int code) {
  char text[128] = {};
  XGetErrorText(display, code, text, sizeof text);
  return text;
}

// Xlib's default handlers end the process on a protocol error (a window that went away while
// it was listed) and on a lost server: these log instead, and a lost connection is marked dead.
int onXError(Display* display, XErrorEvent* event) {
  if (trapError(display, *event)) return 0;
  log::nslog("display: X error %d (%s), request %d", static_cast<int>(event->error_code),
             errorText(display, event->error_code).c_str(), static_cast<int>(event->request_code));
  return 0;
}

// The connections made by openX11Connection; never destroyed (Xlib may report a loss while the
// process ends).
std::mutex& ownConnectionsMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
std::vector<Display*>& ownConnections() {
  static auto* connections = new std::vector<Display*>();
  return *connections;
}
bool isOwnConnection(Display* display) {
  std::lock_guard<std::mutex> lock(ownConnectionsMutex());
  const auto& own = ownConnections();
  return std::find(own.begin(), own.end(), display) != own.end();
}

// The handler that was in place before ours (the UI toolkit's, for its own connection).
std::atomic<XIOErrorHandler> gOtherIOErrorHandler{nullptr};

int onXIOError(Display* display) {
  const XIOErrorHandler other = gOtherIOErrorHandler.load();
  if (other != nullptr && !isOwnConnection(display)) return other(display);
  log::nslog("display: the connection to the X server was lost");
  return 0;
}

// The lost-server handler is one for the whole process, and a toolkit that opens its own
// connection later installs its own, which ends the process, also when the loss is met on a
// capture thread: ours is put back in front, and hands the toolkit's connection on to it.
void claimIOErrors() {
  const XIOErrorHandler previous = XSetIOErrorHandler(onXIOError);
  if (previous != onXIOError && previous != nullptr) gOtherIOErrorHandler.store(previous);
}

void onXIOErrorExit(Display* /*display*/, void* deadFlag) {
  static_cast<std::atomic<bool>*>(deadFlag)->store(true);
}

// Runs `requests` on `display` and answers the first protocol error they caused (Success when
// none), confirmed by a round trip: Xlib queues a request and reports its error only later.
template <typename Requests>
int trapErrors(Display* display, Requests&& requests) {
  ErrorTrap trap{display, NextRequest(display), Success};
  {
    std::lock_guard<std::mutex> lock(trapsMutex());
    traps().push_back(&trap);
  }
  requests();
  XSync(display, False);
  std::lock_guard<std::mutex> lock(trapsMutex());
  traps().erase(std::find(traps().begin(), traps().end(), &trap));
  return trap.errorCode;
}

}  // namespace

void prepareXlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(onXError);
  });
  claimIOErrors();
}

bool x11ConnectionLost(Display* display, std::atomic<bool>* deadFlag) {
  if (display == nullptr) return true;
  if (deadFlag->load()) return true;
  // Before the caller's next Xlib call: a toolkit may have put its handler in place since.
  claimIOErrors();
  // A closed socket reads as end-of-file: seen here, Xlib never has to meet it (its way out
  // of a lost connection leaves its own state unusable).
  pollfd probe{ConnectionNumber(display), POLLIN, 0};
  if (poll(&probe, 1, 0) <= 0) return false;
  bool lost = (probe.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  if (!lost && (probe.revents & POLLIN) != 0) {
    char byte = 0;
    lost = recv(probe.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  if (lost) {
    log::nslog("display: the connection to the X server was lost");
    deadFlag->store(true);
  }
  return lost;
}

void closeX11Connection(Display* display, const std::atomic<bool>& dead) {
  if (display == nullptr) return;
  // A loss nobody has seen yet is looked for first: closing would meet it inside Xlib.
  std::atomic<bool> lost{dead.load()};
  if (!x11ConnectionLost(display, &lost)) {
    // Still ours while it closes, so that a loss met in the closing is handled as ours.
    XCloseDisplay(display);
  } else {
    // After a lost connection Xlib's state is unusable (any further call can block for ever):
    // only the descriptor is closed, the small client-side record is left behind.
    ::close(ConnectionNumber(display));
  }
  // One entry only: a connection opened meanwhile may have been given the same address.
  std::lock_guard<std::mutex> lock(ownConnectionsMutex());
  auto& own = ownConnections();
  if (const auto it = std::find(own.begin(), own.end(), display); it != own.end()) own.erase(it);
}

Display* openX11Connection(const std::string& name, std::atomic<bool>* deadFlag) {
  prepareXlib();
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (display == nullptr) return nullptr;
  XSetIOErrorExitHandler(display, onXIOErrorExit, deadFlag);
  std::lock_guard<std::mutex> lock(ownConnectionsMutex());
  ownConnections().push_back(display);
  return display;
}

std::vector<X11Output> activeX11Outputs(Display* display, bool withModes) {
  std::vector<X11Output> outputs;
  const Window root = DefaultRootWindow(display);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  if (resources == nullptr) return outputs;
  const RROutput primary = XRRGetOutputPrimary(display, root);
  for (int i = 0; i < resources->noutput; ++i) {
    XRROutputInfo* info = XRRGetOutputInfo(display, resources, resources->outputs[i]);
    if (info == nullptr) continue;
    if (info->connection == RR_Connected && info->crtc != 0) {
      X11Output entry;
      entry.output = static_cast<DirectDisplayID>(resources->outputs[i]);
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, info->crtc)) {
        entry.bounds =
            Rect{Point{static_cast<double>(crtc->x), static_cast<double>(crtc->y)},
                 Size{static_cast<double>(crtc->width), static_cast<double>(crtc->height)}};
        XRRFreeCrtcInfo(crtc);
      }
      if (withModes) {
        for (int m = 0; m < info->nmode; ++m) {
          for (int k = 0; k < resources->nmode; ++k) {
            const XRRModeInfo& mode = resources->modes[k];
            if (mode.id != info->modes[m]) continue;
            const double frame = static_cast<double>(mode.hTotal) * mode.vTotal;
            entry.modes.push_back(DisplayMode{
                static_cast<std::int32_t>(mode.width), static_cast<std::int32_t>(mode.height),
                frame > 0 ? static_cast<double>(mode.dotClock) / frame : 0.0});
          }
        }
      }
      if (entry.output == primary) {
        outputs.insert(outputs.begin(), std::move(entry));
      } else {
        outputs.push_back(std::move(entry));
      }
    }
    XRRFreeOutputInfo(info);
  }
  XRRFreeScreenResources(resources);
  return outputs;
}

std::optional<X11Output> findX11Output(Display* display, DirectDisplayID id, bool withModes) {
  for (X11Output& output : activeX11Outputs(display, withModes)) {
    if (id == 0 || output.output == id) return std::move(output);
  }
  return std::nullopt;
}

bool screenReadable(Display* display, const Rect& area) {
  XImage* pixel = nullptr;
  const int error = trapErrors(display, [&] {
    pixel = XGetImage(display, DefaultRootWindow(display), static_cast<int>(area.origin.x),
                      static_cast<int>(area.origin.y), 1, 1, AllPlanes, ZPixmap);
  });
  const bool readable = error == Success && pixel != nullptr && pixel->bits_per_pixel == 32;
  if (pixel != nullptr) XDestroyImage(pixel);
  if (!readable) {
    log::nslog("display: the screen cannot be read (%s)",
               error != Success ? errorText(display, error).c_str() : "not 32 bits a pixel");
  }
  return readable;
}

struct X11Capture::State {
  std::string displayName;
  DirectDisplayID output = 0;
  int width = 0;  // stream size
  int height = 0;
  bool showCursor = false;
  bool preserveAspectRatio = true;
  int surfaceCount = 3;

  Display* display = nullptr;
  std::atomic<bool> dead{false};  // the server went away
  Extensions extensions;
  Window root = 0;
  Damage damage = 0;
  XShmSegmentInfo shm{};
  XImage* image = nullptr;             // the shared-memory image, or the last one XGetImage read
  bool sharedMemory = true;            // false once the server could not attach a segment
  bool logSharedMemory = true;         // the refusal is logged once per capture
  Rect area;                           // the captured part of the root window
  video::PixelBufferPoolRef surfaces;  // memory of the frames, reused from frame to frame
  // The frames' pictures at the captured size while that differs from the frame size: the
  // encoder scales each frame once, from its picture (frame_conversion.h).
  video::PixelBufferPoolRef pictures;
  ConversionScratch scratch;
  std::vector<std::uint32_t> cursor;
  // What changed between frames: the damage the server reported (fetched into `changed`) and
  // where the cursor was drawn, so that a reused buffer is converted only where it differs.
  ChangeTracker changes;
  XserverRegion changed = 0;
  PixelRect lastCursor;

  ~State() { close(); }

  void destroyImage() {
    if (image == nullptr) return;
    if (!sharedMemory) {
      XDestroyImage(image);  // one that XGetImage made, with its data
      image = nullptr;
      return;
    }
    if (!dead) XShmDetach(display, &shm);
    XDestroyImage(image);  // frees only the XImage: its data is the segment
    shmdt(shm.shmaddr);
    image = nullptr;
    shm = XShmSegmentInfo{};
  }

  // The shared-memory image of the captured area; false when the area is empty, its pixels are
  // not 32 bits, or the segment cannot be made or attached. A server that cannot attach the
  // segment (one in another IPC namespace, or reached through a forwarded connection) answers
  // with an error that only a round trip shows; then the capture reads with XGetImage.
  bool createImage() {
    destroyImage();
    changes.reset(0, 0);  // the area may have moved: every buffer is converted whole again
    if (auto found = findX11Output(display, output, false)) area = found->bounds;
    const auto w = static_cast<unsigned>(area.size.width);
    const auto h = static_cast<unsigned>(area.size.height);
    if (w == 0 || h == 0) return false;
    if (!sharedMemory) return true;
    const int screen = DefaultScreen(display);
    XImage* created = XShmCreateImage(display, DefaultVisual(display, screen),
                                      static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap,
                                      nullptr, &shm, w, h);
    if (created == nullptr) return false;
    if (created->bits_per_pixel != 32) {
      XDestroyImage(created);
      return false;
    }
    const auto bytes = static_cast<std::size_t>(created->bytes_per_line) * h;
    shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm.shmid < 0) {
      XDestroyImage(created);
      shm = XShmSegmentInfo{};
      return useGetImage("no segment");
    }
    shm.shmaddr = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    created->data = shm.shmaddr;
    shm.readOnly = False;
    const bool mapped = shm.shmaddr != reinterpret_cast<char*>(-1);  // NOLINT
    const int error = mapped ? trapErrors(display, [&] { XShmAttach(display, &shm); }) : Success;
    // Marked for removal at once: the segment goes when the last process detaches.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (!mapped || error != Success) {
      if (mapped) shmdt(shm.shmaddr);
      XDestroyImage(created);
      shm = XShmSegmentInfo{};
      return useGetImage(mapped ? errorText(display, error) : "segment not mapped");
    }
    image = created;
    return true;
  }

  bool useGetImage(const std::string& why) {
    sharedMemory = false;
    if (logSharedMemory) {
      log::nslog(
          "display: no shared memory with the X server (%s); the screen is read with "
          "XGetImage",
          why.c_str());
      logSharedMemory = false;
    }
    return true;
  }

  // The screen's pixels: read in place into the shared image, or read anew by XGetImage (Xlib
  // allocates that image for every read: the slower way, taken only without shared memory).
  bool readScreen() {
    const int x = static_cast<int>(area.origin.x);
    const int y = static_cast<int>(area.origin.y);
    if (sharedMemory) return XShmGetImage(display, root, image, x, y, AllPlanes) != False;
    destroyImage();
    image = XGetImage(display, root, x, y, static_cast<unsigned>(area.size.width),
                      static_cast<unsigned>(area.size.height), AllPlanes, ZPixmap);
    if (image != nullptr && image->bits_per_pixel != 32) destroyImage();
    return image != nullptr;
  }

  bool open() {
    dead = false;
    display = openX11Connection(displayName, &dead);
    if (display == nullptr) return false;
    auto found = queryExtensions(display);
    if (!found) return false;
    extensions = *found;
    root = DefaultRootWindow(display);
    long mask = StructureNotifyMask;
    if (showCursor) mask |= PointerMotionMask;
    XSelectInput(display, root, mask);
    if (showCursor) XFixesSelectCursorInput(display, root, XFixesDisplayCursorNotifyMask);
    XRRSelectInput(display, root, RRScreenChangeNotifyMask);
    damage = XDamageCreate(display, root, XDamageReportNonEmpty);
    changed = XFixesCreateRegion(display, nullptr, 0);
    // A new damage object reports the whole screen once; the first frame, taken after this,
    // shows it anyway, so that report is consumed here and an idle screen stays quiet.
    XSync(display, False);
    XDamageSubtract(display, damage, None, None);
    XSync(display, False);
    while (!dead && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
    }
    createImage();
    XFlush(display);
    return true;
  }

  void close() {
    if (display == nullptr) return;
    x11ConnectionLost(display, &dead);
    destroyImage();
    sharedMemory = true;  // a new connection tries again
    if (damage != 0 && !dead) XDamageDestroy(display, damage);
    damage = 0;
    if (changed != 0 && !dead) XFixesDestroyRegion(display, changed);
    changed = 0;
    closeX11Connection(display, dead);
    display = nullptr;
  }

  // Reads every queued event; true when the screen (or the shown cursor) changed.
  //
  // It returns only after XPending (which flushes, then reads) found nothing, with no Xlib
  // call after that: any call that writes or waits may read an event off the socket into the
  // transport's queue, where the reader, woken only by the socket, would never see it.
  bool drainEvents() {
    if (display == nullptr || x11ConnectionLost(display, &dead)) return false;
    bool dirty = false;
    for (;;) {
      bool resized = false;
      while (!dead && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == extensions.damageEvent + XDamageNotify) {
          dirty = true;
        } else if (event.type == ConfigureNotify ||
                   event.type == extensions.rrEvent + RRScreenChangeNotify) {
          resized = true;
        } else if (event.type == MotionNotify ||
                   event.type == extensions.fixesEvent + XFixesCursorNotify) {
          dirty = dirty || showCursor;
        }
        XRRUpdateConfiguration(&event);
      }
      // The damage stays reported until the next grab subtracts it: the server then sends no
      // further notice however many times the screen is drawn before that frame is taken.
      if (!resized || dead) return dirty;
      createImage();
      dirty = true;
    }
  }

  // Draws the cursor into the image; where it was drawn (empty when it was not).
  PixelRect compositeCursorImage() {
    XFixesCursorImage* cursorImage = XFixesGetCursorImage(display);
    if (cursorImage == nullptr) return PixelRect{};
    const auto count = static_cast<std::size_t>(cursorImage->width) * cursorImage->height;
    cursor.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      cursor[i] = static_cast<std::uint32_t>(cursorImage->pixels[i] & 0xFFFFFFFFUL);
    }
    const BgraImage target{reinterpret_cast<std::uint8_t*>(image->data),  // NOLINT
                           image->width, image->height,
                           static_cast<std::size_t>(image->bytes_per_line)};
    const PixelRect drawn{cursorImage->x - cursorImage->xhot - static_cast<int>(area.origin.x),
                          cursorImage->y - cursorImage->yhot - static_cast<int>(area.origin.y),
                          cursorImage->width, cursorImage->height};
    compositeCursor(target, CursorImage{cursor, drawn.width, drawn.height, drawn.x, drawn.y});
    XFree(cursorImage);
    return drawn;
  }

  // The damage subtracted at the start of the grab, in image coordinates; the whole image when
  // the server's region cannot be read.
  std::vector<PixelRect> fetchChanges() {
    const PixelRect whole{0, 0, image->width, image->height};
    if (damage == 0 || changed == 0) return {whole};
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(display, changed, &count);
    if (rects == nullptr) return {whole};
    std::vector<PixelRect> result;
    result.reserve(static_cast<std::size_t>(std::max(count, 0)) + 2);
    for (int i = 0; i < count; ++i) {
      result.push_back(PixelRect{rects[i].x - static_cast<int>(area.origin.x),
                                 rects[i].y - static_cast<int>(area.origin.y), rects[i].width,
                                 rects[i].height});
    }
    XFree(rects);
    return result;
  }

  video::SurfaceRef grab(const std::function<void()>& onRelease) {
    if (display == nullptr || x11ConnectionLost(display, &dead)) return nullptr;
    // All the surfaces the stream can hold at once are made with the first grab.
    if (!surfaces &&
        video::PixelBufferPool::create(
            {width, height, video::kPixelFormat420YpCbCr8BiPlanarVideoRange,
             std::clamp(surfaceCount, 1, kMaxSurfaces), std::clamp(surfaceCount, 1, kMaxSurfaces)},
            &surfaces) != video::kReturnSuccess) {
      return nullptr;
    }
    if (sharedMemory && image == nullptr && !createImage()) return nullptr;
    if (area.size.width < 1 || area.size.height < 1) return nullptr;
    // Cleared before the read (requests run in order), the damage going into `changed`:
    // whatever is drawn after it is reported anew and makes (and changes) the next frame.
    if (damage != 0) XDamageSubtract(display, damage, None, changed);
    if (!readScreen()) {
      changes.reset(0, 0);  // the damage just subtracted is not in any buffer
      return nullptr;
    }
    std::vector<PixelRect> changedRects = fetchChanges();
    const PixelRect cursorRect = showCursor ? compositeCursorImage() : PixelRect{};
    changedRects.push_back(lastCursor);  // the cursor is gone from where it was
    changedRects.push_back(cursorRect);
    lastCursor = cursorRect;
    if (image->width != changes.width() || image->height != changes.height()) {
      changes.reset(image->width, image->height);
    }
    changes.addFrame(changedRects);
    const BgraImage source{reinterpret_cast<std::uint8_t*>(image->data),  // NOLINT
                           image->width, image->height,
                           static_cast<std::size_t>(image->bytes_per_line)};
    return convertToDeferredSurface(source, surfaces, picturePool(), preserveAspectRatio, scratch,
                                    onRelease, &changes);
  }

  // A pool of pictures of the captured size, made again when that size changes; nullptr when
  // the captured size is the frame size (nothing is scaled then).
  const video::PixelBufferPoolRef& picturePool() {
    if (image->width == width && image->height == height) {
      pictures.reset();
      return pictures;
    }
    if (pictures && pictures->attributes().width == image->width &&
        pictures->attributes().height == image->height) {
      return pictures;
    }
    pictures.reset();
    const int count = std::clamp(surfaceCount, 1, kMaxSurfaces);
    video::PixelBufferPool::create(
        {image->width, image->height, video::kPixelFormat420YpCbCr8BiPlanarVideoRange, count, 0},
        &pictures);
    return pictures;
  }
};

X11Capture::X11Capture(Options options) : state_(std::make_unique<State>()) {
  state_->displayName = std::move(options.displayName);
  state_->output = options.output;
  state_->width = options.width;
  state_->height = options.height;
  state_->showCursor = options.showCursor;
  state_->preserveAspectRatio = options.preserveAspectRatio;
  state_->surfaceCount = options.surfaceCount;
}

X11Capture::~X11Capture() = default;

bool X11Capture::open() {
  if (state_->open()) return true;
  state_->close();
  return false;
}

void X11Capture::close() { state_->close(); }

int X11Capture::connectionNumber() const {
  return state_->display != nullptr ? ConnectionNumber(state_->display) : -1;
}

bool X11Capture::drainEvents() { return state_->drainEvents(); }

bool X11Capture::hasQueuedEvents() const {
  // QueuedAfterReading, not QueuedAlready: an event that came in while a reply was awaited
  // sits in the transport's queue, not yet in Xlib's, and the socket has nothing left to
  // wake the reader; only a read moves it over (without blocking).
  return state_->display != nullptr && !state_->dead &&
         XEventsQueued(state_->display, QueuedAfterReading) > 0;
}

bool X11Capture::isDead() const { return state_->dead; }

video::SurfaceRef X11Capture::grab(const std::function<void()>& onRelease) {
  return state_->grab(onRelease);
}

}  // namespace corvane::platform::display::detail

/*
 * Starts a virtual X server as a child process, learns its display number through a pipe handed
 * over with -displayfd, and runs xrandr as separate quiet child processes to add and switch modes;
 * the destructor sends SIGTERM and reaps the child. Every helper program is started with
 * posix_spawnp, with stdout and stderr sent to /dev/null. PATH is scanned first, so a missing tool
 * yields a readable reason instead of a failed spawn. TestWindow opens an Xlib connection of its
 * own and syncs after each drawing call, so the pixels are on the server when the method returns.
 */
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

// Passed to posix_spawnp so that children inherit the test process's environment.
extern char** environ;

namespace corvane::test {

namespace {

// Runs a program (no shell) and answers its exit status (-1 when it could not run).
int runQuietly(const std::vector<std::string>& argv) {
  // The pointers point into `argv`'s strings, which must outlive the spawn; the trailing nullptr
  // ends the argument list.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Only stdout and stderr are redirected; stdin is inherited.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // Retries on EINTR so that an interrupted wait neither loses the status nor leaves a zombie; a
  // child ended by a signal also yields -1.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Splits PATH on ':' and checks each non-empty directory for an executable file. For example,
// "/usr/bin:" checks /usr/bin/program, then skips the empty trailing entry and stops.
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): tests set no variables
  std::string paths = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= paths.size()) {
    const std::size_t end = paths.find(':', start);
    // With no ':' left, substr with npos takes the rest of the string.
    const std::string dir = paths.substr(start, end == std::string::npos ? end : end - start);
    std::string candidate = dir;
    candidate += "/";
    candidate += program;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// For example, 1280x720 gives "1280x720_test". The suffix keeps added modes apart from the plain
// name that setMode uses for the start size.
std::string modeName(int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height) + "_test";
}

}  // namespace

std::unique_ptr<Xvfb> Xvfb::start(std::string* whyNot, int width, int height,
                                  bool ownIpcNamespace) {
  // When no namespace is wanted, the third entry repeats Xvfb, so unshare is only required when it
  // will be run.
  for (const char* program : {"Xvfb", "xrandr", ownIpcNamespace ? "unshare" : "Xvfb"}) {
    if (!onPath(program)) {
      if (whyNot != nullptr) {
        *whyNot = std::string(program) + " is not installed (scripts/install-deps installs it)";
      }
      return nullptr;
    }
  }
  // The write end goes to the server by number through -displayfd, and the server writes its
  // display number followed by a newline.
  int fds[2];
  if (pipe(fds) != 0) {
    if (whyNot != nullptr) *whyNot = "no pipe for Xvfb's display number";
    return nullptr;
  }
  // Only the read end is close-on-exec, so the write end is the only end the server inherits.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const std::string fd = std::to_string(fds[1]);
  std::vector<std::string> argv = {"Xvfb",  "-displayfd", fd,   "-noreset", "-nolisten",
                                   "tcp",   "-screen",    "0",  screen,     "+extension",
                                   "RANDR", "-ac",        "-br"};
  // unshare runs the server in the same process (no fork), so the pid stays the server's.
  if (ownIpcNamespace) argv.insert(argv.begin(), {"unshare", "--ipc"});
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end at once, so a server that dies without writing gives EOF (n ==
  // 0) instead of a full 20 s wait.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    if (whyNot != nullptr) *whyNot = "Xvfb could not be started";
    return nullptr;
  }
  // The server writes its display number once it accepts clients.
  std::string number;
  // Polls in 100 ms steps for up to 20 s and reads byte by byte until a newline. For example,
  // "12\n" gives the display ":12".
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fds[0], POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    char c = 0;
    const ssize_t n = read(fds[0], &c, 1);
    if (n <= 0 || c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  // No number means the server never came up: it is terminated and reaped before reporting the
  // reason.
  if (number.empty()) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    if (whyNot != nullptr) {
      *whyNot = ownIpcNamespace ? "Xvfb did not start in an IPC namespace of its own (unshare "
                                  "--ipc needs the right to make one)"
                                : "Xvfb did not report a display number";
    }
    return nullptr;
  }
  std::unique_ptr<Xvfb> server(new Xvfb(pid, ":" + number, width, height));
  // Makes the output named "screen" the primary one; the server is returned whatever xrandr
  // answers.
  runQuietly({"xrandr", "-display", server->display_, "--output", "screen", "--primary"});
  return server;
}

// Terminates the server and waits for it, retrying on EINTR, so no zombie is left behind.
Xvfb::~Xvfb() {
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

// Builds a mode line from fixed blanking. For 1920x1080: hTotal 2080, vTotal 1110, pixel clock
// 2080 * 1110 * 60 / 1e6 = 138.528 MHz, hsync 1968 to 2000, vsync 1083 to 1088.
bool Xvfb::addMode(int width, int height) {
  // A plain 60 Hz mode line; Xvfb takes any timing.
  const int hTotal = width + 160;
  const int vTotal = height + 30;
  const double clock = static_cast<double>(hTotal) * vTotal * 60.0 / 1e6;
  const std::string name = modeName(width, height);
  const std::vector<std::string> newMode = {"xrandr",
                                            "-display",
                                            display_,
                                            "--newmode",
                                            name,
                                            std::to_string(clock),
                                            std::to_string(width),
                                            std::to_string(width + 48),
                                            std::to_string(width + 80),
                                            std::to_string(hTotal),
                                            std::to_string(height),
                                            std::to_string(height + 3),
                                            std::to_string(height + 8),
                                            std::to_string(vTotal),
                                            "+hsync",
                                            "+vsync"};
  // The new mode must be defined before --addmode can attach it to the output by name.
  if (runQuietly(newMode) != 0) return false;
  return runQuietly({"xrandr", "-display", display_, "--addmode", "screen", name}) == 0;
}

// The start size is selected by its plain name and any other size by the name addMode gave it, so
// other sizes need addMode first.
bool Xvfb::setMode(int width, int height) {
  const std::string name = width == width_ && height == height_
                               ? std::to_string(width) + "x" + std::to_string(height)
                               : modeName(width, height);
  return runQuietly({"xrandr", "-display", display_, "--output", "screen", "--mode", name}) == 0;
}

TestWindow::TestWindow(const std::string& display, int x, int y, int width, int height,
                       std::uint32_t rgb, const std::string& name)
    : width_(width), height_(height) {
  // On failure display_ stays null; every method then returns early and isOpen reports false.
  display_ = XOpenDisplay(display.c_str());
  if (display_ == nullptr) return;
  const int screen = DefaultScreen(display_);
  XSetWindowAttributes attributes{};
  // `rgb` is used directly as the pixel value.
  attributes.background_pixel = rgb;
  attributes.override_redirect = True;  // placed exactly where asked, manager or not
  window_ =
      XCreateWindow(display_, RootWindow(display_, screen), x, y, static_cast<unsigned>(width),
                    static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWBackPixel | CWOverrideRedirect, &attributes);
  if (!name.empty()) XStoreName(display_, window_, name.c_str());  // "": an untitled window
  XClassHint hint{};
  // res_name and res_class take a non-const char*, so a local string supplies writable storage
  // that lives until XSetClassHint has run.
  std::string className = "CorvaneTest";
  hint.res_name = className.data();
  hint.res_class = className.data();
  XSetClassHint(display_, window_, &hint);
  XMapRaised(display_, window_);
  fill(rgb);
}

TestWindow::~TestWindow() {
  if (display_ == nullptr) return;
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

void TestWindow::fill(std::uint32_t rgb) { fillRect(0, 0, width_, height_, rgb); }

void TestWindow::fillRect(int x, int y, int width, int height, std::uint32_t rgb) {
  if (display_ == nullptr) return;
  // Creates a fresh GC for each call and frees it afterwards; XSync then blocks until the server
  // has processed the fill.
  GC gc = XCreateGC(display_, window_, 0, nullptr);
  XSetForeground(display_, gc, rgb);
  XFillRectangle(display_, window_, gc, x, y, static_cast<unsigned>(width),
                 static_cast<unsigned>(height));
  XFreeGC(display_, gc);
  XSync(display_, False);
}

void TestWindow::putImage(const std::uint32_t* pixels, int stride, int srcX) {
  if (display_ == nullptr) return;
  const int screen = DefaultScreen(display_);
  // The image only borrows the pixels: its data pointer is cleared before it is destroyed.
  XImage* image =
      XCreateImage(display_, DefaultVisual(display_, screen), 24, ZPixmap, 0,
                   reinterpret_cast<char*>(const_cast<std::uint32_t*>(pixels)),
                   static_cast<unsigned>(stride), static_cast<unsigned>(height_), 32, stride * 4);
  if (image == nullptr) return;
  GC gc = XCreateGC(display_, window_, 0, nullptr);
  XPutImage(display_, window_, gc, image, srcX, 0, 0, 0, static_cast<unsigned>(width_),
            static_cast<unsigned>(height_));
  XFreeGC(display_, gc);
  XSync(display_, False);
  // Clearing the pointer keeps XDestroyImage from freeing the caller's pixels.
  image->data = nullptr;
  XDestroyImage(image);
}

void TestWindow::warpPointer(int x, int y) {
  if (display_ == nullptr) return;
  // A None source window and the root as destination make (x, y) absolute screen coordinates.
  XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
  XSync(display_, False);
}

}  // namespace corvane::test

// A private PipeWire stack of a test's own, serving the PulseAudio protocol as desktops with
// PipeWire do: a session bus (dbus-daemon), pipewire, its session manager (wireplumber) and
// pipewire-pulse, started in that order as children of the test process with one runtime
// folder, and ended in the reverse order at the end (SIGTERM, SIGKILL after 5 s). A child
// gets SIGTERM when the test process dies, so none outlives a crashed test.
//
// The configuration is the one a PulseAudio daemon of the test would get (pulse_daemon.h),
// applied through the protocol once the stack answers: "load-module" lines load the module
// (a "module-null-source", which pipewire-pulse lacks, becomes a null sink with the source
// media class), "set-default-sink" and "set-default-source" lines are repeated until the
// server shows the default (the session manager takes them over only once it has settled).
// The server's own sample format wins over a module's "format" argument: PipeWire's null
// devices are float32.
#pragma once

#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "support/sound_server.h"

namespace corvane::test {

class PipeWireDaemon : public SoundServer {
 public:
  explicit PipeWireDaemon(const std::string& config) {
    if (!makeFolder("/tmp/corvane-pipewire-XXXXXX")) return;
    socket_ = folder_ + "/pulse/native";
    if (!start() || !configure(config)) stop();
  }
  ~PipeWireDaemon() override { stop(); }

  bool running() const override { return !children_.empty(); }
  void stop() override {
    for (auto child = children_.rbegin(); child != children_.rend(); ++child) end(child->pid);
    children_.clear();
  }
  void freeze(bool frozen) override {
    for (const auto& child : children_) {
      if (child.name == "pipewire-pulse") kill(child.pid, frozen ? SIGSTOP : SIGCONT);
    }
  }

 private:
  struct Child {
    std::string name;
    pid_t pid = -1;
  };
  using Clock = std::chrono::steady_clock;

  std::vector<std::string> daemonEnvironment() const {
    std::vector<std::string> env;
    for (auto& entry : clientEnvironment()) {
      // pipewire-pulse would take PULSE_RUNTIME_PATH for the folder of its socket.
      if (entry.rfind("PULSE_", 0) != 0) env.push_back(entry);
    }
    env.push_back("PIPEWIRE_RUNTIME_DIR=" + folder_);
    env.push_back("DISABLE_RTKIT=1");
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + folder_ + "/bus");
    env.push_back("XDG_CONFIG_HOME=" + folder_ + "/config");  // no user configuration
    env.push_back("XDG_STATE_HOME=" + folder_ + "/state");    // no remembered defaults
    return env;
  }

  static std::string onPath(const std::string& name) {
    const char* path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      const std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
  }

  // Starts one daemon with its output in FOLDER/NAME.log; false (with the failure) if it
  // cannot run.
  bool spawn(const std::vector<std::string>& argv) {
    const std::string program = onPath(argv[0]);
    if (program.empty()) {
      failure_ = argv[0] + " is not installed";
      return false;
    }
    std::vector<std::string> env = daemonEnvironment();
    std::vector<char*> envp = cStringArray(env);
    std::vector<std::string> args = argv;
    std::vector<char*> argp = cStringArray(args);
    const std::string log = folder_ + "/" + argv[0] + ".log";
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
      failure_ = "cannot start " + argv[0];
      return false;
    }
    if (pid == 0) {
      // Only calls that are safe after fork in a threaded process.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(program.c_str(), argp.data(), envp.data());
      _exit(127);
    }
    children_.push_back({argv[0], pid});
    return true;
  }

  // Waits up to 10 s until `ready` answers true while every child runs.
  template <class Ready>
  bool waitUntil(const std::string& what, Ready ready) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (ready()) return true;
      for (auto child = children_.begin(); child != children_.end(); ++child) {
        int status = 0;
        if (waitpid(child->pid, &status, WNOHANG) == child->pid) {
          failure_ = child->name + " ended while waiting for " + what + ": " + readLog(child->name);
          children_.erase(child);
          return false;
        }
      }
      if (Clock::now() >= deadline) {
        failure_ = "no " + what + " within 10 s";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // another process's state
    }
  }

  bool start() {
    return spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                  "--address=unix:path=" + folder_ + "/bus"}) &&
           waitUntil("session bus", [&] { return platform::files::exists(folder_ + "/bus"); }) &&
           spawn({"pipewire"}) &&
           waitUntil("pipewire",
                     [&] { return platform::files::exists(folder_ + "/pipewire-0"); }) &&
           spawn({"wireplumber"}) && spawn({"pipewire-pulse"}) &&
           waitUntil("PulseAudio protocol", [&] { return pactl({"info"}).exitCode == 0; });
  }

  // The configuration's lines, in order.
  bool configure(const std::string& config) {
    std::istringstream lines(config);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string command, module;
      words >> command;
      if (command == "load-module") {
        words >> module;
        std::string arguments;
        std::getline(words, arguments);
        if (!arguments.empty() && arguments[0] == ' ') arguments.erase(0, 1);
        if (module == "module-null-source") {
          module = "module-null-sink";
          arguments = nullSourceArguments(arguments);
        }
        const auto loaded = pactl({"load-module", module, arguments});
        if (loaded.exitCode != 0) {
          failure_ = "pipewire-pulse refused " + line + ": " + loaded.output;
          return false;
        }
      } else if (command == "set-default-sink" || command == "set-default-source") {
        std::string name;
        words >> name;
        if (!setDefault(command == "set-default-source", name)) {
          failure_ = "the server did not take " + name + " as its default";
          return false;
        }
      } else if (!command.empty()) {
        failure_ = "no PipeWire form of the configuration line " + line;
        return false;
      }
    }
    return true;
  }

  // "source_name=N channels=C rate=R description=D" as a null sink's arguments.
  static std::string nullSourceArguments(const std::string& arguments) {
    std::istringstream words(arguments);
    std::string result = "media.class=Audio/Source/Virtual";
    for (std::string word; words >> word;) {
      if (word.rfind("source_name=", 0) == 0) {
        word = "sink_name=" + word.substr(12);
      } else if (word.rfind("description=", 0) == 0) {
        word = "sink_properties=device.description=" + word.substr(12);
      }
      result += " " + word;
    }
    return result;
  }

  std::string readLog(const std::string& name) const {
    std::ifstream in(folder_ + "/" + name + ".log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static void end(pid_t pid) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    kill(pid, SIGTERM);
    kill(pid, SIGCONT);  // a frozen process takes the ending signal once it runs
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) == 0) kill(pid, SIGKILL);
      close(fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }

  std::vector<Child> children_;
};

}  // namespace corvane::test

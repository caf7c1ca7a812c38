// A sound server of a test's own that speaks the PulseAudio protocol on a socket in a fresh
// temporary folder (removed at the end): a PulseAudio daemon (pulse_daemon.h) or a private
// PipeWire stack (pipewire_daemon.h). The client side is the same for both: programs (pactl,
// pacat) run against it with PULSE_SERVER pointing at its socket and HOME and XDG_RUNTIME_DIR
// at its folder.
//
// Threads: one test thread. Ownership: the server ends with the object.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/file_utils.h"

extern char** environ;

namespace corvane::test {

// The null-terminated array of C strings that exec and posix_spawn take, pointing into
// `strings`, which the caller keeps unchanged until the array is no longer used.
inline std::vector<char*> cStringArray(std::vector<std::string>& strings) {
  std::vector<char*> array;
  array.reserve(strings.size() + 1);
  for (auto& s : strings) array.push_back(s.data());
  array.push_back(nullptr);
  return array;
}

struct PulseCommandResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error
};

class SoundServer {
 public:
  virtual ~SoundServer() {
    if (!folder_.empty()) platform::files::remove(folder_);
  }
  SoundServer() = default;
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  virtual bool running() const = 0;
  // Ends the server (a test may do it early, to see clients survive the server's end).
  virtual void stop() = 0;
  // Stops (SIGSTOP) or continues the process that answers the protocol: a hung server.
  virtual void freeze(bool frozen) = 0;

  // Why it is not running.
  const std::string& failure() const { return failure_; }
  std::string server() const { return "unix:" + socket_; }
  const std::string& folder() const { return folder_; }

  // Runs a program (no shell) against this server and collects its output.
  PulseCommandResult run(const std::vector<std::string>& argv) const {
    PulseCommandResult result;
    std::vector<std::string> env = clientEnvironment();
    std::vector<char*> envp = cStringArray(env);
    std::vector<std::string> args = argv;
    std::vector<char*> argp = cStringArray(args);

    const std::string outPath = folder_ + "/command.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      result.output = "cannot run " + argv[0];
      return result;
    }
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status)) {
      result.exitCode = WEXITSTATUS(status);
    }
    std::ifstream in(outPath, std::ios::binary);
    result.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return result;
  }

  PulseCommandResult pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }
  // Makes `name` the default sink (`isSource` false) or source, as another client of the server
  // would, and waits up to 10 s until the server shows it (PipeWire's session manager applies
  // a requested default a moment later, and right after its start may not take it at all).
  bool setDefault(bool isSource, const std::string& name) const {
    const std::string set = isSource ? "set-default-source" : "set-default-sink";
    const std::string get = isSource ? "get-default-source" : "get-default-sink";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (pactl({set, name}).exitCode == 0) {
        for (int look = 0; look < 10; ++look) {
          if (pactlText({get}) == name) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));  // another process's state
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
  }

  // The output of a pactl command with the trailing newline removed ("" on failure).
  std::string pactlText(const std::vector<std::string>& args) const {
    auto r = pactl(args);
    if (r.exitCode != 0) return "";
    while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == '\r')) {
      r.output.pop_back();
    }
    return r.output;
  }

 protected:
  // Makes the server's folder from a mkdtemp pattern; false (with the failure) when it cannot.
  bool makeFolder(const std::string& pattern) {
    std::string path = pattern;
    if (mkdtemp(path.data()) == nullptr) {
      failure_ = "no temporary folder";
      return false;
    }
    folder_ = path;
    return true;
  }
  // This process's environment with the server's own HOME, runtime folder and socket.
  std::vector<std::string> clientEnvironment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("PULSE_", 0) == 0 || entry.rfind("HOME=", 0) == 0 ||
          entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 || entry.rfind("PIPEWIRE_", 0) == 0 ||
          entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) {
        continue;
      }
      env.push_back(entry);
    }
    env.push_back("HOME=" + folder_);
    env.push_back("XDG_RUNTIME_DIR=" + folder_);
    env.push_back("PULSE_RUNTIME_PATH=" + folder_);
    env.push_back("PULSE_SERVER=" + server());
    return env;
  }

  std::string folder_;
  std::string socket_;
  std::string failure_;
};

}  // namespace corvane::test

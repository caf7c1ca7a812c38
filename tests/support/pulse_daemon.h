// A PulseAudio daemon of a test's own: user mode, its own configuration, runtime folder and
// socket in a fresh temporary folder, stopped (and the folder removed) at the end. Client
// programs (pactl, paplay) run against it with PULSE_SERVER pointing at its socket
// (support/sound_server.h).
//
// The daemon daemonises itself and its launcher returns once the daemon is ready; stopping
// sends SIGTERM and waits for the end through a process descriptor (SIGKILL after 5 s). A
// test process that dies without stopping it leaves it at most 20 s: the daemon ends once it
// has had no client for that long (tests keep a client connected while they run).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/sound_server.h"

namespace corvane::test {

class PulseDaemon : public SoundServer {
 public:
  // `config` holds the daemon's configuration lines after the native protocol module.
  explicit PulseDaemon(const std::string& config) {
    if (!makeFolder("/tmp/corvane-pulse-XXXXXX")) return;
    socket_ = folder_ + "/native";
    const std::string file = folder_ + "/daemon.pa";
    {
      std::ofstream out(file);
      out << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_ << "\n"
          << config;
    }
    auto started = run({"pulseaudio", "-n", "-F", file, "--daemonize=yes", "--exit-idle-time=20",
                        "--disallow-exit", "--use-pid-file=yes",
                        "--log-target=file:" + folder_ + "/daemon.log"});
    std::ifstream pidFile(folder_ + "/pid");
    pidFile >> pid_;
    if (started.exitCode != 0 || pid_ <= 0) {
      failure_ = "the PulseAudio daemon did not start (exit " + std::to_string(started.exitCode) +
                 "): " + started.output + readLog();
      pid_ = 0;
    }
  }

  ~PulseDaemon() override { stop(); }
  // Ends the daemon (a test may do it early, to see clients survive the server's end).
  void stop() override {
    if (pid_ <= 0) return;
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    kill(pid_, SIGTERM);
    kill(pid_, SIGCONT);  // a frozen daemon takes the ending signal once it runs
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) == 0) kill(pid_, SIGKILL);
      close(fd);
    }
    pid_ = 0;
  }
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  bool running() const override { return pid_ > 0; }
  void freeze(bool frozen) override {
    if (pid_ > 0) kill(pid_, frozen ? SIGSTOP : SIGCONT);
  }

 private:
  std::string readLog() const {
    std::ifstream in(folder_ + "/daemon.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  pid_t pid_ = 0;
};

// The configuration of a desktop with speakers and a microphone, both the defaults.
inline const char* kSpeakersAndMicrophone =
    "load-module module-null-sink sink_name=speakers rate=48000 "
    "sink_properties=\"device.description='Speakers'\"\n"
    "load-module module-null-source source_name=mic channels=1 rate=48000 "
    "description=Microphone\n"
    "set-default-sink speakers\n"
    "set-default-source mic\n";

}  // namespace corvane::test

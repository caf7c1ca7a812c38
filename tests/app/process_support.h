// Child processes for the application's tests: a command run to its end with its output, and
// a long-running program started with its own environment and stopped at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvane::test {

struct CommandResult {
  int exitCode = -1;   // -1 when it could not run or was killed
  std::string output;  // standard output and standard error together
};

// Runs `argv` (searched on PATH) and waits for it, at most `timeout` (then it is killed).
CommandResult runCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Whether `name` is an executable on PATH.
bool haveProgram(const std::string& name);

// What the application binary works with in a test: its own home, system root and runtime
// folder, the X display it shows on and the sound server it uses.
struct SenderWorld {
  std::string home;
  std::string systemRoot;
  std::string runtimeDir;
  std::string display;  // as in $DISPLAY
  std::string pulseServer;
};

// The environment ("NAME=value" entries) the application binary runs with in a test: `world`,
// the PATH, and the tests' sanitizer settings, with the leak check leaving out what
// `lsanSuppressions` (a suppressions file) names. Under ThreadSanitizer a report never ends the
// application, so its log holds every report of the run and its shut-down still runs; the
// reports make its exit status non-zero unless `tsanReportsKeepExitStatus`.
std::vector<std::string> senderEnvironment(const SenderWorld& world,
                                           const std::string& lsanSuppressions,
                                           bool tsanReportsKeepExitStatus = false);

// A program running in the background with the given environment ("NAME=value" entries),
// its standard output and error going to `logFile`. Stopped (SIGTERM, then SIGKILL) when the
// object goes.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               const std::string& logFile);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool isRunning() const { return pid_ > 0; }
  // The process id while it runs (until `stop`), else -1.
  pid_t pid() const { return pid_; }
  // Sends SIGTERM and waits up to `timeout` for the end, then kills it; answers the exit
  // status as waitpid reports it, or -1.
  int stop(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits up to `timeout` for the process to end on its own, sending nothing; answers the exit
  // status as waitpid reports it, or -1 while it still runs.
  int waitForEnd(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
};

}  // namespace corvane::test

/*
 * Spawns and supervises test processes with posix_spawn. runCommand runs a command to completion,
 * gathering its merged stdout and stderr through a pipe until end of file or a deadline;
 * haveProgram is built on it. senderEnvironment assembles a spawned sender's environment from a
 * SenderWorld plus the current process's sanitizer options. ChildProcess starts a long-running
 * child that writes to a log file. Its stop and waitForEnd reap that child through waitForExit,
 * which waits on a pidfd so the wait can time out.
 */
#include "process_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;  // NOLINT: POSIX's own declaration

namespace corvane::test {

namespace {

// The returned pointers aim into `strings` and end with nullptr, as exec-style calls expect. They
// are valid only while `strings` lives unchanged, so callers copy argv into a local vector first.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Waits for `pid` to end within `timeout`; answers its status, or -1 when it did not end.
int waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
  // A pidfd becomes readable once the process ends, which lets poll bound the wait.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd entry{fd, POLLIN, 0};
    (void)poll(&entry, 1, static_cast<int>(timeout.count()));
    close(fd);
  }
  int status = 0;
  // If pidfd_open failed, no WNOHANG is passed, so waitpid blocks with no time-out.
  const pid_t done = waitpid(pid, &status, fd >= 0 ? WNOHANG : 0);
  return done == pid ? status : -1;
}

}  // namespace

CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  CommandResult result;
  int pipeFds[2];
  // O_CLOEXEC keeps the raw pipe ends out of the child; only the dup2 copies on 1 and 2, which
  // lose the flag, reach it.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  std::vector<std::string> args = argv;
  auto argp = pointers(args);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's write end lets read return 0 once the child's copies close; without this
  // the loop could only end at the deadline.
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    result.output = std::string("cannot run ") + argv[0] + ": " + std::strerror(rc);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  // Reading stops at end of file, a poll time-out or error, or the deadline; the child then gets
  // 100 ms more before SIGKILL.
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd entry{pipeFds[0], POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipeFds[0]);
  int status = waitForExit(pid, std::chrono::milliseconds(100));
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    // exitCode is left untouched on this path.
    result.output += "\n(killed after the time-out)";
    return result;
  }
  // A child ended by a signal, for example SIGSEGV, gets exitCode -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool haveProgram(const std::string& name) {
  return runCommand({"sh", "-c", "command -v " + name}).exitCode == 0;
}

std::vector<std::string> senderEnvironment(const SenderWorld& world,
                                           const std::string& lsanSuppressions,
                                           bool tsanReportsKeepExitStatus) {
  // With no PATH set, the child falls back to /usr/bin:/bin.
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
  std::vector<std::string> environment = {"HOME=" + world.home,
                                          "CORVANE_SYSTEM_ROOT=" + world.systemRoot,
                                          "DISPLAY=" + world.display,
                                          "XDG_RUNTIME_DIR=" + world.runtimeDir,
                                          "QT_QPA_PLATFORM=xcb",
                                          "PULSE_SERVER=" + world.pulseServer,
                                          std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) {  // NOLINT(concurrency-mt-unsafe)
      environment.push_back(std::string(name) + "=" + value);
    }
  }
  if (const char* value = std::getenv("TSAN_OPTIONS")) {  // NOLINT(concurrency-mt-unsafe)
    // The fixed options follow the inherited TSAN_OPTIONS. With tsanReportsKeepExitStatus, a value
    // "a=1" becomes "a=1:halt_on_error=0:exitcode=0".
    environment.push_back(std::string("TSAN_OPTIONS=") + value + ":halt_on_error=0" +
                          (tsanReportsKeepExitStatus ? ":exitcode=0" : ""));
  }
  // LSAN_OPTIONS is always set. An inherited "detect_leaks=1" becomes
  // "detect_leaks=1:suppressions=" followed by lsanSuppressions.
  const char* leakOptions = std::getenv("LSAN_OPTIONS");  // NOLINT(concurrency-mt-unsafe)
  environment.push_back(std::string("LSAN_OPTIONS=") +
                        (leakOptions != nullptr ? std::string(leakOptions) + ":" : "") +
                        "suppressions=" + lsanSuppressions);
  return environment;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment,
                           const std::string& logFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The log is opened on fd 1 before fd 2 is duplicated from it, so the actions must keep this
  // order.
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environment;
  auto argp = pointers(args);
  auto envp = pointers(env);
  // posix_spawn does no PATH search, so argv[0] must be a path. On failure pid_ is -1, and stop
  // and waitForEnd then return -1.
  if (posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() { stop(); }

// Sends SIGTERM, then SIGKILL if the child outlives `timeout`. Returns -1 when SIGKILL was needed,
// otherwise the raw wait status.
int ChildProcess::stop(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = waitForExit(pid_, timeout);
  if (status == -1) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    status = -1;
  }
  // Clearing pid_ keeps the destructor's stop from signalling a reaped pid again.
  pid_ = -1;
  return status;
}

int ChildProcess::waitForEnd(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const int status = waitForExit(pid_, timeout);
  // pid_ stays set when the child outlives the time-out, so a later stop or the destructor still
  // ends it.
  if (status != -1) pid_ = -1;
  return status;
}

}  // namespace corvane::test

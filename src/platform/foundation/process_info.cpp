/*
 * Reports process facts from the C library and sysconf, and keeps a list of activities guarded by
 * a mutex that beginActivity, endActivity and activities share. It also maps absolute system paths
 * under a root that is read once from the environment; systemPath hands that root to
 * systemPathUnder.
 */
#include "platform/foundation/process_info.h"

#include "platform/foundation/environment.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace corvane::platform {
namespace {

struct State {
  std::mutex mutex;
  std::vector<ProcessInfo::Activity> activities;
  ProcessInfo::ActivityToken nextToken = 1;
};

State& state() {
  static State* s = new State();  // never destroyed: usable by threads running at exit
  return *s;
}

}  // namespace

std::string ProcessInfo::processName() {
  const char* name = program_invocation_short_name;
  return name != nullptr ? std::string(name) : std::string();
}

int ProcessInfo::processIdentifier() { return static_cast<int>(getpid()); }

unsigned ProcessInfo::processorCount() {
  long n = sysconf(_SC_NPROCESSORS_CONF);
  // sysconf answers -1 when the count is unknown; that, like 0, becomes 1.
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

ProcessInfo::ActivityToken ProcessInfo::beginActivity(std::uint64_t options,
                                                      const std::string& reason) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Tokens start at 1 and are issued under the lock, so no two activities share one and 0 is not
  // handed out.
  Activity activity{s.nextToken++, options, reason};
  s.activities.push_back(activity);
  return activity.token;
}

void ProcessInfo::endActivity(ActivityToken token) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = std::find_if(s.activities.begin(), s.activities.end(),
                         [token](const Activity& a) { return a.token == token; });
  // Erases only the first match; an unknown or already ended token leaves the list unchanged.
  if (it != s.activities.end()) s.activities.erase(it);
}

std::vector<ProcessInfo::Activity> ProcessInfo::activities() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Returns a copy taken under the lock, which the caller can read after the lock is released.
  return s.activities;
}

std::string ProcessInfo::systemRoot() {
  // Read once; never destroyed, like the state above.
  static const std::string* root =
      new std::string(nonEmptyEnvironmentValue("CORVANE_SYSTEM_ROOT").value_or("/"));
  return *root;
}

std::string ProcessInfo::systemPath(const std::string& absolutePath) {
  return systemPathUnder(systemRoot(), absolutePath);
}

std::string ProcessInfo::systemPathUnder(std::string root, const std::string& absolutePath) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Trailing slashes are stripped first, so "/srv//" becomes "/srv", while a root made only of
  // slashes ends as "/" and returns the path unchanged.
  if (root.empty() || root == "/") return absolutePath;
  // With root "/srv", the path "a/b" becomes "/srv/a/b" and "" becomes "/srv/".
  if (absolutePath.empty() || absolutePath.front() != '/') return root + "/" + absolutePath;
  return root + absolutePath;
}

}  // namespace corvane::platform

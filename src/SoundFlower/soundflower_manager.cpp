/*
 * Manages the loop-back driver's bundle, its root install and the guard on the default devices.
 * `create` unpacks the bundle and records its identity, then subscribes to the device manager's
 * notification centre through weak pointers. An install first re-checks the recorded folder and
 * bundle, unpacking afresh into a new private folder when they changed. It then runs the root copy
 * script and judges the result by that script's exit status. `mutex_` guards the unpack state and
 * the recent change times, while `guardMutex_` keeps a guard step from overlapping a switch of the
 * guard.
 */
#include "SoundFlower/soundflower_manager.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>

#include "installer/ss_zip_archive.h"
#include "installer/st_privileged_task.h"
#include "platform/audio/loopback_driver.h"
#include "platform/foundation/file_utils.h"
#include "platform/foundation/process_info.h"
#include "platform/log/log.h"

namespace corvane {

namespace {

// A steady clock keeps the one-second window in the guard from jumping with changes to the wall
// clock.
double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A null device never matches; the match is a byte-wise substring search on the device name.
bool contains(const std::shared_ptr<AudioDevice>& device, const char* marker) {
  return device && device->deviceName().find(marker) != std::string::npos;
}

// Exit 0 logs success and exit `kDriverInstallSourceChanged` (3) logs a changed source. Every
// other status, including the copy-failed exit and a kill by a signal, logs the raw wait status as
// a failed copy.
void logInstallEnd(const STPrivilegedTask& task) {
  const int status = task.terminationStatus();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    platform::log::nslog("audio plugin installed");
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kDriverInstallSourceChanged) {
    platform::log::error("audio plugin not installed: the unpacked bundle changed before the copy");
  } else {
    platform::log::error("audio plugin not installed: the copy failed (wait status " +
                         std::to_string(status) + "); the installed name is as it was");
  }
}

}  // namespace

std::shared_ptr<SoundflowerManager> SoundflowerManager::sharedInstance() {
  // A function-local static is built once, so the unpacking and the observer registration run on
  // the first call only.
  static const std::shared_ptr<SoundflowerManager> instance =
      create({AudioDeviceManager::sharedInstance(), platform::Bundle::main(),
              platform::files::temporaryDirectory(),
              platform::ProcessInfo::systemPath(platform::audio::kLoopbackDriverInstallPath)});
  return instance;
}

std::shared_ptr<SoundflowerManager> SoundflowerManager::create(Environment environment) {
  // `new` is needed because the constructor is private. The shared_ptr must own the manager before
  // `startObserving`, since `weak_from_this` is empty until then.
  std::shared_ptr<SoundflowerManager> manager(new SoundflowerManager(std::move(environment)));
  manager->extractAudioPlugin();
  manager->startObserving();
  return manager;
}

SoundflowerManager::SoundflowerManager(Environment environment)
    : environment_(std::move(environment)) {}

SoundflowerManager::~SoundflowerManager() {
  auto center = environment_.deviceManager->notificationCenter();
  // Removing the observers stops callbacks into a dying object. Only the folders that
  // `bundleToInstall` made are removed; the bundle in the temporary folder stays.
  for (auto token : observers_) center->removeObserver(token);
  for (const auto& folder : freshFolders_) platform::files::remove(folder);
}

void SoundflowerManager::startObserving() {
  auto center = environment_.deviceManager->notificationCenter();
  std::weak_ptr<SoundflowerManager> weak = weak_from_this();
  // The observers capture only a weak pointer, so they do not keep the manager alive. After the
  // manager is destroyed the lock fails and the callback does nothing.
  observers_.push_back(center->addObserver(kDefalutAudioDeviceDidChangeNotification,
                                           [weak](const platform::Notification& n) {
                                             if (auto self = weak.lock())
                                               self->defaultAudioDeviceDidChange(n);
                                           }));
  observers_.push_back(center->addObserver(kBuildInAudioDeviceDataSourceDidChangeNotification,
                                           [weak](const platform::Notification& n) {
                                             if (auto self = weak.lock())
                                               self->buildInAudioDeviceDataSourceDidChange(n);
                                           }));
}

std::optional<std::string> SoundflowerManager::driverPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return driverPath_;
}

bool SoundflowerManager::extractAudioPlugin() {
  const std::string unpacked =
      platform::files::appendingPathComponent(environment_.temporaryDirectory, kBundleName);
  // An empty temporary folder skips the unpacking, so `driverPath_` ends up unset.
  const bool made = !environment_.temporaryDirectory.empty() &&
                    unpackDriverBundle(environment_.temporaryDirectory);
  std::lock_guard<std::mutex> lock(mutex_);
  if (made) {
    driverPath_ = unpacked;
    // `unpacked_` stays empty when the temporary folder is not a 0700 folder of this user's own.
    // `driverPath_` is still set; `installCommand` then answers "", and an install goes through a
    // fresh unpacking.
    unpacked_ = recordUnpackedDriver(environment_.temporaryDirectory, kBundleName);
  } else {
    // What stands there now was not made by this unpacking: it is never installed.
    driverPath_.reset();
    unpacked_.reset();
  }
  return driverPath_.has_value();
}

bool SoundflowerManager::unpackDriverBundle(const std::string& folder) {
  // Whatever stood at the bundle's path (left over, or put there by someone else) goes first.
  const std::string unpacked = platform::files::appendingPathComponent(folder, kBundleName);
  // Removing first means a failed unpacking leaves nothing at the bundle's path.
  platform::files::remove(unpacked);
  if (!environment_.bundle) return false;
  const auto archive = environment_.bundle->pathForResource(kResourceName, kResourceType);
  if (!archive) return false;
  // Unpacked into a fresh folder of this process's own, then moved into place whole.
  std::string staging = platform::files::appendingPathComponent(folder, "BlackHole-XXXXXX");
  // `mkdtemp` rewrites the XXXXXX of the string in place and creates the folder.
  if (::mkdtemp(staging.data()) == nullptr) return false;
  const std::string staged = platform::files::appendingPathComponent(staging, kBundleName);
  bool placed = false;
  struct stat st {};
  // Checked with `lstat`, so only a real folder, and not a link, is moved into place.
  if (SSZipArchive::unzipFileAtPath(*archive, staging) && ::lstat(staged.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    // Removed again just before the rename, because renaming onto a non-empty folder fails.
    platform::files::remove(unpacked);
    placed = ::rename(staged.c_str(), unpacked.c_str()) == 0;
  }
  // The staging folder is removed in every case; after a successful rename it no longer holds the
  // bundle.
  platform::files::remove(staging);
  return placed;
}

std::optional<UnpackedDriver> SoundflowerManager::bundleToInstall() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // This is the fast path: the owner, mode and device and inode numbers recorded at unpacking
    // still match.
    if (unpacked_ && isStillAsUnpacked(*unpacked_)) return unpacked_;
  }
  platform::log::nslog("the unpacked driver is not as it was unpacked; unpacking it afresh");
  const std::string temporary =
      platform::files::withoutTrailingSlashes(environment_.temporaryDirectory);
  // The candidates are the temporary folder itself, only while it is still private, and then its
  // parent. For example, "/tmp/u" gives "/tmp/u" and then "/tmp".
  std::vector<std::string> places;
  if (isPrivateFolder(temporary)) places.push_back(temporary);
  if (temporary.find('/') != std::string::npos) {
    places.push_back(platform::files::deletingLastPathComponent(temporary));
  }
  for (const auto& place : places) {
    // mkdtemp makes the folder 0700 whatever the umask, under a name nobody else can take.
    std::string folder = platform::files::appendingPathComponent(place, "corvane-driver-XXXXXX");
    // When no folder can be made here, the next place is tried.
    if (::mkdtemp(folder.data()) == nullptr) continue;
    std::optional<UnpackedDriver> fresh;
    if (unpackDriverBundle(folder)) fresh = recordUnpackedDriver(folder, kBundleName);
    std::lock_guard<std::mutex> lock(mutex_);
    // The folder is kept for removal by the destructor even when unpacking into it failed.
    freshFolders_.push_back(folder);
    if (fresh) {
      unpacked_ = fresh;
      driverPath_ = fresh->bundlePath();
      return fresh;
    }
  }
  platform::log::error("driver not installed: it cannot be unpacked afresh into a private folder");
  return std::nullopt;
}

bool SoundflowerManager::isAudioPluginInstalled() {
  // This checks only that something exists at the installed path.
  return platform::files::exists(environment_.installedBundlePath);
}

std::string SoundflowerManager::installCommand() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unpacked_ ? driverInstallCommand(*unpacked_, environment_.installedBundlePath) : "";
}

std::string SoundflowerManager::uninstallCommand() const {
  // Only the path is quoted; nothing about it is checked.
  return "rm -rf " + shellQuoted(environment_.installedBundlePath);
}

bool SoundflowerManager::runPrivilegedShellCommand(const std::string& command) {
  auto task =
      STPrivilegedTask::initWithLaunchPath("/bin/sh", {"-c", command}, environment_.authorization);
  // Success means the task started: the command's end is not waited for, so an uninstall's answer
  // reflects only the launch.
  return task->launch() == 0;
}

bool SoundflowerManager::installAudioPlugin() {
  // An install needs an earlier unpacking that produced the bundle.
  if (!driverPath()) return false;
  const auto source = bundleToInstall();
  if (!source) return false;
  auto task = STPrivilegedTask::initWithLaunchPath(
      "/bin/sh", {"-c", driverInstallCommand(*source, environment_.installedBundlePath)},
      environment_.authorization);
  // A failed launch returns at once, with no wait and no logging.
  if (task->launch() != 0) return false;
  // The answer is the copy's own: a failed copy is a failed install. (The task still posts
  // its end from this thread's run loop.)
  task->waitUntilExit();
  logInstallEnd(*task);
  const int status = task->terminationStatus();
  // Only a normal exit with status 0 counts as installed; a signal or a non-zero exit answers
  // false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool SoundflowerManager::uninstallAudioPlugin() {
  return runPrivilegedShellCommand(uninstallCommand());
}

bool SoundflowerManager::setAudioPluginAsDefaultAudio() {
  auto& devices = environment_.deviceManager;
  // The results of both sets are ignored; the answer is read back from the current defaults.
  devices->setDefaultInputAudioDevice(kDeviceName);
  devices->setDefaultOutputAudioDevice(kDeviceName);
  return isAudioPluginDefaultAudio();
}

bool SoundflowerManager::isAudioPluginDefaultAudio() {
  auto& devices = environment_.deviceManager;
  auto input = devices->currentInputAudioDevice();
  auto output = devices->currentOutputAudioDevice();
  if (!input || !output) return false;
  return contains(input, kDeviceNameMarker) && contains(output, kDeviceNameMarker);
}

void SoundflowerManager::resetDefaultAudioDevice() {
  auto& devices = environment_.deviceManager;
  // Each device that is not the loop-back device is made the default in turn, so the last such
  // device in each list is the one left.
  for (const auto& device : devices->inputAudioDeviceArray()) {
    if (!contains(device, kDeviceNameMarker)) {
      devices->setDefaultInputAudioDeviceWithID(device->deviceID());
    }
  }
  for (const auto& device : devices->outputAudioDeviceArray()) {
    if (!contains(device, kDeviceNameMarker)) {
      devices->setDefaultOutputAudioDeviceWithID(device->deviceID());
    }
  }
}

void SoundflowerManager::setProtectSetting(bool protect) {
  // Taking `guardMutex_` waits for a guard step under way to finish before the flag changes.
  std::lock_guard<std::mutex> guard(guardMutex_);
  protectSetting_.store(protect);
}

void SoundflowerManager::defaultAudioDeviceDidChange(
    const platform::Notification& /*notification*/) {
  platform::log::nslog("default audio device did change");
  // The whole step runs under the guard's lock: the session turns the guard off before it
  // restores the user's devices, and a step that checked the guard before must not put the
  // driver back after that restore.
  std::lock_guard<std::mutex> guard(guardMutex_);
  // The flag is read while holding `guardMutex_`, so `setProtectSetting` cannot turn it off
  // between this check and the reassertion.
  if (!protectSetting()) return;
  bool reassert = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const double now = steadySeconds();
    recentSettings.push_back(now);
    // Times more than 1.0 s older than now are dropped. For example, changes at 10.0 and 10.4
    // leave two entries, so there is no reassertion. A change at 12.0 drops both, leaves one
    // entry, and reasserts.
    while (!recentSettings.empty() && now - recentSettings.front() > 1.0) {
      recentSettings.pop_front();
    }
    reassert = recentSettings.size() < 2;
  }
  // This runs with `guardMutex_` still held but `mutex_` released.
  if (reassert) setAudioPluginAsDefaultAudio();
}

void SoundflowerManager::buildInAudioDeviceDataSourceDidChange(
    const platform::Notification& /*notification*/) {
  platform::log::nslog("buildInAudioDeviceDataSourceDidChange");
  // This acts only while the guard is off, and resets through the device manager to the built-in
  // devices rather than through this class's own reset.
  if (!protectSetting()) environment_.deviceManager->resetDefaultAudioDevice();
}

}  // namespace corvane

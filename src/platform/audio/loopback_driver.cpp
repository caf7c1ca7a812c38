/*
 * Recognises a loop-back driver bundle by reading its Info.plist and checking that the named
 * driver binary exists. It accepts the bundle only when every device entry is well formed.
 * `LoopbackDriverBundleReader` caches that answer under a mutex. It reads again only when `stat`
 * of the plist or of the binary folder differs from the last read, or when either was changed too
 * recently for its timestamps to be trusted.
 */
#include "platform/audio/loopback_driver.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "platform/foundation/file_utils.h"
#include "platform/foundation/property_list.h"

namespace corvane::platform::audio {

std::optional<std::vector<LoopbackDeviceSpec>> readLoopbackDriverBundle(
    const std::string& bundlePath) {
  const std::string contents = files::appendingPathComponent(bundlePath, "Contents");
  auto info = PropertyList::readFile(files::appendingPathComponent(contents, "Info.plist"));
  if (!info) return std::nullopt;

  const PropertyList* executable = info->find("CFBundleExecutable");
  // The executable name must be a non-empty string without '/', so the binary path stays directly
  // inside Contents/MacOS.
  if (executable == nullptr || !executable->asString() || executable->asString()->empty() ||
      executable->asString()->find('/') != std::string::npos) {
    return std::nullopt;
  }
  bool isDirectory = true;
  const std::string binary = files::appendingPathComponent(
      files::appendingPathComponent(contents, "MacOS"), *executable->asString());
  // The binary must exist and must not be a directory.
  if (!files::exists(binary, &isDirectory) || isDirectory) return std::nullopt;

  const PropertyList* list = info->find("CorvaneLoopbackDevices");
  // A missing, non-array or empty device list makes the bundle unrecognised.
  if (list == nullptr || list->asArray() == nullptr || list->asArray()->empty()) {
    return std::nullopt;
  }
  std::vector<LoopbackDeviceSpec> devices;
  for (const PropertyList& entry : *list->asArray()) {
    const PropertyList* name = entry.find("Name");
    const PropertyList* channels = entry.find("Channels");
    const PropertyList* rate = entry.find("SampleRate");
    // A single entry missing a key rejects the whole bundle; no partial list is returned.
    if (name == nullptr || channels == nullptr || rate == nullptr) return std::nullopt;
    auto nameText = name->asString();
    auto channelCount = channels->asInteger();
    auto sampleRate = rate->asReal();
    // The `!(x >= lo)` form also rejects NaN. Names may be 1 to 63 characters and channel counts 1
    // to 64.
    if (!nameText || nameText->empty() || nameText->size() > 63 || !channelCount ||
        *channelCount < 1 || *channelCount > 64 || !sampleRate || !(*sampleRate >= 8000.0) ||
        !(*sampleRate <= 384000.0)) {
      return std::nullopt;
    }
    // After the range check, the channel count fits in `uint32_t`.
    devices.push_back({*nameText, static_cast<std::uint32_t>(*channelCount), *sampleRate});
  }
  return devices;
}

LoopbackDriverBundleReader::LoopbackDriverBundleReader(std::string bundlePath, double settleSeconds)
    : bundlePath_(std::move(bundlePath)),
      settleSeconds_(settleSeconds),
      infoPath_(files::appendingPathComponent(
          files::appendingPathComponent(bundlePath_, "Contents"), "Info.plist")),
      binaryFolder_(files::appendingPathComponent(
          files::appendingPathComponent(bundlePath_, "Contents"), "MacOS")) {}

// A path that is absent gives an all-zero stamp, so a path missing at both looks compares equal.
bool LoopbackDriverBundleReader::Stamp::operator==(const Stamp& other) const {
  return device == other.device && inode == other.inode && mode == other.mode &&
         size == other.size && modified.tv_sec == other.modified.tv_sec &&
         modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
         changed.tv_nsec == other.changed.tv_nsec;
}

// Example: settleSeconds 2.0, newest time 100.5 s and now 101.9 s give 1.4, which is under 2.0, so
// the stamp is recent. A time after `now` gives a negative difference, which also counts as
// recent.
bool LoopbackDriverBundleReader::Stamp::isRecent(const timespec& now, double settleSeconds) const {
  auto seconds = [](const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  const double newest = std::max(seconds(modified), seconds(changed));
  return seconds(now) - newest < settleSeconds;
}

LoopbackDriverBundleReader::Stamp LoopbackDriverBundleReader::stampOf(const std::string& path) {
  struct stat st {};
  // If `stat` fails, the path is treated as absent.
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_mode, st.st_size, st.st_mtim, st.st_ctim};
}

std::optional<std::vector<LoopbackDeviceSpec>> LoopbackDriverBundleReader::read() {
  // The lock covers the stamps and the read, so concurrent callers cannot interleave and leave
  // stamps that do not match the devices.
  std::lock_guard<std::mutex> lock(mutex_);
  // Stamped before reading: a change made during the read shows at the next look.
  const Stamp info = stampOf(infoPath_);
  const Stamp binaries = stampOf(binaryFolder_);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The cached answer is used only after a first read, with both stamps unchanged and neither
  // recently modified.
  if (read_ && info == info_ && binaries == binaries_ && !info.isRecent(now, settleSeconds_) &&
      !binaries.isRecent(now, settleSeconds_)) {
    return devices_;
  }
  // A `nullopt` result is cached too, so a missing bundle costs only the two `stat` calls until
  // something changes.
  devices_ = readLoopbackDriverBundle(bundlePath_);
  info_ = info;
  binaries_ = binaries;
  read_ = true;
  return devices_;
}

}  // namespace corvane::platform::audio

// The loop-back driver bundle as the audio backends recognise it: a folder
// "<name>.driver" with "Contents/Info.plist" naming the devices it provides and the driver
// binary "Contents/MacOS/<CFBundleExecutable>". The application installs the bundle at
// "/Library/Audio/Plug-Ins/HAL/BlackHole.driver" (under the system root); while it is there,
// the backends present its devices, each a two-way device that loops what is played to it
// back to its input.
//
// Info.plist keys read here: "CFBundleExecutable" (string) and "CorvaneLoopbackDevices"
// (array of dictionaries with "Name" string, "Channels" integer 1-64 and "SampleRate" real
// 8,000-384,000). Anything else malformed makes the bundle unrecognised.
//
// Thread-safety: `readLoopbackDriverBundle` is a pure function over the file system and
// `LoopbackDriverBundleReader` locks its own state; both may be used from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::platform::audio {

// The installed bundle path below the system root.
inline constexpr const char* kLoopbackDriverInstallPath =
    "/Library/Audio/Plug-Ins/HAL/BlackHole.driver";

struct LoopbackDeviceSpec {
  std::string name;
  std::uint32_t channels = 0;
  double sampleRate = 0.0;

  bool operator==(const LoopbackDeviceSpec&) const = default;
};

// The devices of the bundle at `bundlePath`, or std::nullopt when no recognisable bundle is
// there.
std::optional<std::vector<LoopbackDeviceSpec>> readLoopbackDriverBundle(
    const std::string& bundlePath);

// `readLoopbackDriverBundle` for a backend that looks at the bundle many times a second: the
// bundle is read again only when "Contents/Info.plist" or the "Contents/MacOS" folder (where
// the driver binary is added, removed or replaced) is another file or was changed since the
// last read (identity, size, modification and change times); otherwise a look costs two
// `stat` calls and answers what the last read found. A file system stamps times in coarse
// steps, so a path changed less than `settleSeconds` ago is read every time: two writes of
// the same size within one step would otherwise look alike.
class LoopbackDriverBundleReader {
 public:
  static constexpr double kSettleSeconds = 2.0;

  explicit LoopbackDriverBundleReader(std::string bundlePath,
                                      double settleSeconds = kSettleSeconds);

  std::optional<std::vector<LoopbackDeviceSpec>> read();

 private:
  // What `stat` said of one path; all zero when it is not there.
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const Stamp& other) const;
    // Modified or changed less than `settleSeconds` before `now` (or after it).
    bool isRecent(const timespec& now, double settleSeconds) const;
  };
  static Stamp stampOf(const std::string& path);

  const std::string bundlePath_;
  const double settleSeconds_;
  const std::string infoPath_;
  const std::string binaryFolder_;
  std::mutex mutex_;  // guards what follows
  bool read_ = false;
  Stamp info_;
  Stamp binaries_;
  std::optional<std::vector<LoopbackDeviceSpec>> devices_;
};

}  // namespace corvane::platform::audio

// The driver bundle as this process unpacked it, and the shell command that installs it as
// root.
//
// The bundle is unpacked into a private folder (the user's own, mode 0700) in a temporary
// folder that other users may write to; the folder can vanish meanwhile (a temporary-file
// cleaner) and another user can then put a folder or link of the same name there. So the
// unpacking records the identities (device and inode numbers) and owner of the folder and of
// the bundle, and the root command checks them itself, after entering the folder: what it
// copies is then the very bundle this process made, in a folder no other user can change.
//
// The command copies the bundle to a fresh name beside the installed one, sets the modes
// itself (folders and programs 0755, other files 0644, owner root; whatever the umask and the
// source's modes), and only then renames it onto the installed name; a failed copy leaves the
// installed name as it was, and the command's status is then non-zero.
//
// Pure functions and plain values; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

// The command's exit statuses besides 0 (installed).
inline constexpr int kDriverInstallSourceChanged = 3;  // not the bundle that was unpacked
inline constexpr int kDriverInstallCopyFailed = 4;     // nothing installed, the old one kept

struct UnpackedDriver {
  std::string folder;  // the private folder holding the bundle (no trailing slash)
  std::string bundleName;
  uid_t owner = 0;
  std::uint64_t folderDevice = 0;
  std::uint64_t folderInode = 0;
  std::uint64_t bundleDevice = 0;
  std::uint64_t bundleInode = 0;

  std::string bundlePath() const { return folder + "/" + bundleName; }
};

// Whether `path` is a folder (not a link) of the effective user's own with mode 0700.
bool isPrivateFolder(const std::string& path);
// The folder and the bundle in it as they stand: std::nullopt unless `folder` is a folder (not
// a link) of the effective user's own with mode 0700 and the bundle is a folder (not a link)
// of that user's own.
std::optional<UnpackedDriver> recordUnpackedDriver(const std::string& folder,
                                                   const std::string& bundleName);
// Whether the folder and the bundle are still the recorded ones and still as private.
bool isStillAsUnpacked(const UnpackedDriver& unpacked);

// `path` in single quotes, embedded single quotes as '\''.
std::string shellQuoted(const std::string& path);

// The text for "/bin/sh" "-c", run as root: checks the source, copies it beside
// `installedBundlePath` and renames it into place.
std::string driverInstallCommand(const UnpackedDriver& source,
                                 const std::string& installedBundlePath);

}  // namespace corvane

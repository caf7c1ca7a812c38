#include "SoundFlower/driver_install_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/file_utils.h"

namespace corvane {

namespace {

bool isOwnFolder(const struct stat& st) { return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid(); }

}  // namespace

bool isPrivateFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && isOwnFolder(st) && (st.st_mode & 07777) == 0700;
}

std::optional<UnpackedDriver> recordUnpackedDriver(const std::string& folder,
                                                   const std::string& bundleName) {
  UnpackedDriver unpacked;
  unpacked.folder = platform::files::withoutTrailingSlashes(folder);
  unpacked.bundleName = bundleName;
  struct stat folderStat {};
  struct stat bundleStat {};
  if (::lstat(unpacked.folder.c_str(), &folderStat) != 0 || !isOwnFolder(folderStat) ||
      (folderStat.st_mode & 07777) != 0700) {
    return std::nullopt;
  }
  if (::lstat(unpacked.bundlePath().c_str(), &bundleStat) != 0 || !isOwnFolder(bundleStat)) {
    return std::nullopt;
  }
  unpacked.owner = folderStat.st_uid;
  unpacked.folderDevice = folderStat.st_dev;
  unpacked.folderInode = folderStat.st_ino;
  unpacked.bundleDevice = bundleStat.st_dev;
  unpacked.bundleInode = bundleStat.st_ino;
  return unpacked;
}

bool isStillAsUnpacked(const UnpackedDriver& unpacked) {
  const auto now = recordUnpackedDriver(unpacked.folder, unpacked.bundleName);
  return now && now->owner == unpacked.owner && now->folderDevice == unpacked.folderDevice &&
         now->folderInode == unpacked.folderInode && now->bundleDevice == unpacked.bundleDevice &&
         now->bundleInode == unpacked.bundleInode;
}

std::string shellQuoted(const std::string& path) {
  std::string quoted = "'";
  for (char c : path) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}

std::string driverInstallCommand(const UnpackedDriver& source,
                                 const std::string& installedBundlePath) {
  const std::string owner = std::to_string(source.owner);
  const std::string changed = std::to_string(kDriverInstallSourceChanged);
  const std::string failed = std::to_string(kDriverInstallCopyFailed);
  const std::string installed = platform::files::withoutTrailingSlashes(installedBundlePath);
  const std::string folderIdentity = "'" + owner + " 700 " + std::to_string(source.folderDevice) +
                                     " " + std::to_string(source.folderInode) + "'";
  const std::string bundleIdentity = "'" + owner + " directory " +
                                     std::to_string(source.bundleDevice) + " " +
                                     std::to_string(source.bundleInode) + "'";
  const std::string refused =
      " || { echo 'driver not installed: the unpacked bundle changed' >&2; "
      "exit " +
      changed + "; }\n";
  std::string script;
  script += "PATH=/usr/sbin:/usr/bin:/sbin:/bin; export LC_ALL=C; umask 022\n";
  script += "name=" + shellQuoted(source.bundleName) + "\n";
  script += "dst=" + shellQuoted(installed) + "\n";
  // Inside the folder nothing can be swapped any more; the folder and the bundle must be the
  // ones this process made (owner, mode, device and inode numbers; a link is never followed
  // to the bundle, and a link to the folder leads to a folder of other numbers).
  script += "cd -P -- " + shellQuoted(source.folder) + " 2>/dev/null" + refused;
  script += "[ \"$(stat -c '%u %a %d %i' -- .)\" = " + folderIdentity + " ]" + refused;
  script += "[ \"$(stat -c '%u %F %d %i' -- \"$name\")\" = " + bundleIdentity + " ]" + refused;
  // The copy goes to a fresh folder beside the installed name; the exit removes it.
  const std::string parent = shellQuoted(platform::files::deletingLastPathComponent(installed));
  script += "mkdir -p -- " + parent + " || exit " + failed + "\n";
  // Left by a copy that was killed: never at the installed name, and removed now.
  script += "rm -rf -- " + parent + "/.\"$name\".??????\n";
  script += "stage=$(mktemp -d -- " + parent + "/.\"$name\".XXXXXX) || exit " + failed + "\n";
  script += "trap 'rm -rf -- \"$stage\"' EXIT\n";
  script += "new=\"$stage/$name\"\n";
  script += "cp -R -P -- \"$name\" \"$new\" || exit " + failed + "\n";
  // Only folders, files and links; modes and owner of root's choosing (00755 also clears a
  // folder's set-group-ID bit).
  script +=
      "[ -z \"$(find \"$new\" ! -type d ! -type f ! -type l -print)\" ] || exit " + failed + "\n";
  script += "find \"$new\" -type d -exec chmod 00755 {} + || exit " + failed + "\n";
  script += "find \"$new\" -type f -perm /111 -exec chmod 00755 {} + || exit " + failed + "\n";
  script += "find \"$new\" -type f ! -perm /111 -exec chmod 00644 {} + || exit " + failed + "\n";
  script += "chown -R -h 0:0 -- \"$new\" || exit " + failed + "\n";
  script += "sync -f -- \"$new\" 2>/dev/null\n";
  // The old bundle steps aside only for the rename, and comes back when that fails.
  script +=
      "if [ -e \"$dst\" ] || [ -L \"$dst\" ]; then mv -T -- \"$dst\" \"$stage/old\" || exit " +
      failed + "; fi\n";
  script +=
      "mv -T -- \"$new\" \"$dst\" || { [ -e \"$stage/old\" ] && mv -T -- \"$stage/old\" "
      "\"$dst\"; exit " +
      failed + "; }\n";
  return script;
}

}  // namespace corvane

// The root install command run directly (the tests run as root, as in CI), against a bundle
// unpacked into a private scratch folder and a scratch folder standing for the system root:
// it copies only the recorded bundle, sets the installed modes itself, and never leaves a
// part-copied bundle at the installed name.
#include "SoundFlower/driver_install_command.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/audio/loopback_driver.h"
#include "platform/foundation/file_utils.h"
#include "support/sound_test_support.h"

namespace corvane {
namespace {

namespace files = platform::files;
namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 4242;
constexpr const char* kBundleName = "BlackHole.driver";

void chownTree(const std::string& path, uid_t owner) {
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), owner, owner), 0) << entry.path();
  }
}

std::string installedDeviceName(const std::string& bundle) {
  const auto specs = platform::audio::readLoopbackDriverBundle(bundle);
  return specs && specs->size() == 1 ? specs->front().name : "";
}

class DriverInstallCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the install command runs as root (the tests do in CI)";
    // Shell characters in every path: the command must keep them part of the names.
    folder = tmp / "private 'x' $(touch PWNED)";
    ASSERT_TRUE(files::createDirectory(folder, false));
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    bundle = folder + "/" + kBundleName;
    test::writeLoopbackBundle(bundle);
    hal = tmp / "system root; touch PWNED2/Library/Audio/Plug-Ins/HAL";
    ASSERT_TRUE(files::createDirectory(hal, true));
    installed = hal + "/" + kBundleName;
    auto recorded = recordUnpackedDriver(folder, kBundleName);
    ASSERT_TRUE(recorded);
    source = *recorded;
  }
  // Runs the command as this (root) process would start it; its exit status.
  int run() const {
    const int status = std::system(command().c_str());  // "/bin/sh" "-c" <command>
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string command() const { return driverInstallCommand(source, installed); }
  // An older complete bundle at the installed name, with a file of its own.
  void installOlderBundle() const {
    test::writeLoopbackBundle(installed, {{"BlackHole 2ch (old)", 2, 44100.0}});
    test::writeText(installed + "/Contents/old-only", "old");
  }
  // The installed name holds the older bundle whole, and nothing else is left beside it.
  void expectOlderBundleKept() const {
    EXPECT_EQ(installedDeviceName(installed), "BlackHole 2ch (old)");
    EXPECT_TRUE(files::exists(installed + "/Contents/old-only"));
    expectNothingBeside();
  }
  void expectNothingBeside() const {
    const auto names = files::contentsOfDirectory(hal);
    ASSERT_TRUE(names);
    for (const auto& name : *names) EXPECT_EQ(name, kBundleName);
    EXPECT_FALSE(files::exists(tmp / "PWNED"));
    EXPECT_FALSE(files::exists(tmp / "PWNED2"));
  }

  test::SoundTempFolder tmp;
  std::string folder;
  std::string bundle;
  std::string hal;
  std::string installed;
  UnpackedDriver source;
};

TEST_F(DriverInstallCommandTest, CopiesOnlyTheBundleThatWasUnpackedAndRecorded) {
  // Another user's folder holding a bundle of theirs, ready to stand in for ours.
  const std::string theirs = tmp / "theirs";
  auto plantTheirs = [&] {
    ASSERT_TRUE(files::createDirectory(theirs, false));
    ASSERT_EQ(::chmod(theirs.c_str(), 0700), 0);
    test::writeLoopbackBundle(theirs + "/" + kBundleName, {{"Planted 2ch", 2, 44100.0}});
    chownTree(theirs, kOtherUser);
  };
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"the folder went away and another user's stands in its place",
       [&] {
         files::remove(folder);
         plantTheirs();
         ASSERT_EQ(::rename(theirs.c_str(), folder.c_str()), 0);
       }},
      {"the folder went away and a link to another user's stands in its place",
       [&] {
         files::remove(folder);
         plantTheirs();
         ASSERT_EQ(::symlink(theirs.c_str(), folder.c_str()), 0);
       }},
      {"the folder was opened to others", [&] { ASSERT_EQ(::chmod(folder.c_str(), 0777), 0); }},
      {"the bundle was replaced by another user's",
       [&] {
         files::remove(bundle);
         test::writeLoopbackBundle(bundle, {{"Planted 2ch", 2, 44100.0}});
         chownTree(bundle, kOtherUser);
       }},
      {"the bundle was replaced by a link",
       [&] {
         plantTheirs();
         files::remove(bundle);
         ASSERT_EQ(::symlink((theirs + "/" + kBundleName).c_str(), bundle.c_str()), 0);
       }},
      {"the bundle was replaced by another folder",
       [&] {
         // Moved aside rather than removed, so that the new folder cannot reuse its inode.
         ASSERT_EQ(::rename(bundle.c_str(), (folder + "/aside").c_str()), 0);
         test::writeLoopbackBundle(bundle, {{"Planted 2ch", 2, 44100.0}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files::remove(installed);
    files::remove(theirs);
    installOlderBundle();
    c.change();
    EXPECT_EQ(run(), kDriverInstallSourceChanged);
    expectOlderBundleKept();
    // The next case starts from the recorded bundle again.
    files::remove(folder);
    ASSERT_TRUE(files::createDirectory(folder, false));
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    test::writeLoopbackBundle(bundle);
    auto recorded = recordUnpackedDriver(folder, kBundleName);
    ASSERT_TRUE(recorded);
    source = *recorded;
  }

  // Untouched, it replaces the older bundle whole.
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(installedDeviceName(installed), "BlackHole 2ch");
  EXPECT_FALSE(files::exists(installed + "/Contents/old-only"));
  expectNothingBeside();

  // What cannot be recorded is never a source.
  EXPECT_FALSE(recordUnpackedDriver(tmp / "missing", kBundleName));
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_FALSE(recordUnpackedDriver(folder, kBundleName));
  EXPECT_FALSE(isStillAsUnpacked(source));
}

// Whatever the umask the command inherits and whatever modes the unpacked files have, the
// installed bundle is root's: folders and programs 0755, other files 0644, nothing set-id.
TEST_F(DriverInstallCommandTest, SetsTheInstalledModesItselfWhateverTheUmask) {
  const std::string contents = bundle + "/Contents";
  ASSERT_EQ(::chmod(contents.c_str(), 02777), 0);
  ASSERT_EQ(::chmod((contents + "/Info.plist").c_str(), 06666), 0);
  ASSERT_EQ(::chmod((contents + "/MacOS").c_str(), 0700), 0);
  const std::string program = contents + "/MacOS/BlackHole";
  ASSERT_EQ(::chmod(program.c_str(), 04700), 0);
  ASSERT_EQ(::lchown(program.c_str(), kOtherUser, kOtherUser), 0);
  for (const mode_t mask : {mode_t{0000}, mode_t{0077}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    files::remove(installed);
    const mode_t previous = ::umask(mask);
    const int status = run();
    ::umask(previous);
    ASSERT_EQ(status, 0);
    std::vector<std::string> paths = {installed};
    for (const auto& entry : fs::recursive_directory_iterator(installed)) {
      paths.push_back(entry.path());
    }
    for (const auto& path : paths) {
      SCOPED_TRACE(path);
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_gid, 0u);
      const mode_t expected =
          S_ISDIR(st.st_mode) || path == installed + "/Contents/MacOS/BlackHole" ? 0755 : 0644;
      EXPECT_EQ(st.st_mode & 07777, expected);
    }
    EXPECT_EQ(installedDeviceName(installed), "BlackHole 2ch");
  }
}

// A copy that fails part-way (here: a file-size limit the command inherits cuts Info.plist
// short; a special file in the bundle) leaves the installed name as it was, with nothing beside
// it, and the command reports the failure. What a killed copy left goes at the next install.
TEST_F(DriverInstallCommandTest, AFailedCopyLeavesTheInstalledNameAsItWas) {
  struct Case {
    const char* name;
    bool olderInstalled;
    bool fileSizeLimit;
    bool fifo;
  };
  const Case cases[] = {
      {"size limit, nothing installed before", false, true, false},
      {"size limit, an older bundle installed", true, true, false},
      {"a fifo in the bundle, an older bundle installed", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files::remove(installed);
    if (c.olderInstalled) installOlderBundle();
    const std::string fifo = bundle + "/Contents/fifo";
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Ignored, the signal leaves the writes past the limit failing instead of killing.
    const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    if (c.fileSizeLimit) {
      struct rlimit limited = saved;
      limited.rlim_cur = 200;  // Info.plist is longer
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    const int status = run();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ::signal(SIGXFSZ, previousHandler);
    if (c.fifo) ::unlink(fifo.c_str());
    EXPECT_EQ(status, kDriverInstallCopyFailed);
    if (c.olderInstalled) {
      expectOlderBundleKept();
    } else {
      EXPECT_FALSE(files::exists(installed));
      expectNothingBeside();
    }
  }
  // A copy killed part-way left its fresh folder beside the installed name; the next install
  // completes and removes it.
  test::writeText(hal + "/.BlackHole.driver.k1ll3d/BlackHole.driver/Contents/Info.pl", "<pl");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(installedDeviceName(installed), "BlackHole 2ch");
  expectNothingBeside();
}

}  // namespace
}  // namespace corvane

/*
 * Exercises the files helpers against real throwaway folders from TempFolder. It covers folder
 * creation with dates, file creation, moves, recursive removal, dates, permissions, path-string
 * helpers, the home folder and the private temporary folder. Failures report through an optional
 * Error out-parameter, whose domain, errno code and message the tests check. ScopedVariable swaps
 * HOME, TMPDIR or XDG_RUNTIME_DIR for one block and then restores it, so lookups driven by the
 * environment are tested without leaking into other tests. expectPrivate is the shared check that
 * a returned temporary folder ends in a slash and is a real directory owned by the effective user
 * with mode 0700.
 */
#include "platform/foundation/file_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/reference_date.h"
#include "temp_folder.h"

namespace corvane::platform {
namespace {

using testing::readAll;
using testing::TempFolder;

TEST(FileUtilsTest, CreateFoldersWithIntermediatesAndDates) {
  TempFolder dir;
  // The date is on the ReferenceDate clock; createDirectory must stamp it on every folder it
  // makes, intermediates included, which the loop checks to a millisecond.
  const double date = 100000000.0;  // 2004
  Error error;
  ASSERT_TRUE(files::createDirectory(dir / "a/b/c/", true, &error, date)) << error.description;
  bool isDir = false;
  EXPECT_TRUE(files::exists(dir / "a/b/c", &isDir));
  EXPECT_TRUE(isDir);
  for (const char* folder : {"a", "a/b", "a/b/c"}) {
    auto mtime = files::modificationDate(dir / folder);
    ASSERT_TRUE(mtime.has_value()) << folder;
    EXPECT_NEAR(*mtime, date, 1e-3) << folder;
  }
  // An existing folder is fine with intermediates, an error without.
  EXPECT_TRUE(files::createDirectory(dir / "a/b", true));
  // Without intermediates an existing folder is a POSIX failure with EEXIST, not a silent success.
  EXPECT_FALSE(files::createDirectory(dir / "a/b", false, &error));
  EXPECT_EQ(error.domain, "POSIXErrorDomain");
  EXPECT_EQ(error.code, EEXIST);
  // A file in the way.
  ASSERT_TRUE(files::createFile(dir / "file", {'x'}));
  // A regular file blocks both a path beneath it and its own path, even with intermediates; an
  // empty path fails as well.
  EXPECT_FALSE(files::createDirectory(dir / "file/sub", true, &error));
  EXPECT_FALSE(files::createDirectory(dir / "file", true));
  EXPECT_FALSE(files::createDirectory("", true));
}

TEST(FileUtilsTest, FilesMovesAndRemoval) {
  TempFolder dir;
  ASSERT_TRUE(files::createFile(dir / "one", {'a', 'b', 'c'}));
  EXPECT_EQ(readAll(dir / "one"), "abc");
  EXPECT_EQ(files::fileSize(dir / "one"), 3u);
  bool isDir = true;
  EXPECT_TRUE(files::exists(dir / "one", &isDir));
  EXPECT_FALSE(isDir);

  ASSERT_TRUE(files::move(dir / "one", dir / "two"));
  EXPECT_FALSE(files::exists(dir / "one"));
  EXPECT_EQ(readAll(dir / "two"), "abc");
  ASSERT_TRUE(files::createFile(dir / "three"));
  Error error;
  // move never overwrites: an existing target gives EEXIST and the source stays where it was.
  EXPECT_FALSE(files::move(dir / "two", dir / "three", &error));  // target exists
  EXPECT_EQ(error.code, EEXIST);
  EXPECT_TRUE(files::exists(dir / "two"));
  EXPECT_FALSE(files::move(dir / "missing", dir / "four"));

  // Removing a tree removes links, not what they point to.
  TempFolder outside;
  ASSERT_TRUE(files::createFile(outside / "keep", {'k'}));
  ASSERT_TRUE(files::createDirectory(dir / "tree/sub", true));
  ASSERT_TRUE(files::createFile(dir / "tree/sub/f"));
  // One link inside the tree points at a folder outside it, and one link points nowhere, to show
  // that removal deletes links without following them.
  ASSERT_EQ(symlink(outside.path().c_str(), (dir / "tree/link").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/target", (dir / "dangling").c_str()), 0);
  // exists is true for a link whose target is missing, so it looks at the link itself.
  EXPECT_TRUE(files::exists(dir / "dangling"));
  EXPECT_TRUE(files::remove(dir / "tree"));
  EXPECT_FALSE(files::exists(dir / "tree"));
  EXPECT_TRUE(files::exists(outside / "keep"));
  EXPECT_TRUE(files::remove(dir / "dangling"));
  EXPECT_FALSE(files::exists(dir / "dangling"));
  // A second removal fails with ENOENT, and the description carries the standard system message
  // for that code.
  EXPECT_FALSE(files::remove(dir / "dangling", &error));
  EXPECT_EQ(error.code, ENOENT);
  EXPECT_NE(error.description.find("No such file or directory"), std::string::npos)
      << error.description;

  // Only "three" and "two" survive the moves and removals; names come back bare and in no promised
  // order, hence the sort.
  auto names = files::contentsOfDirectory(dir.path());
  ASSERT_TRUE(names.has_value());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"three", "two"}));
  EXPECT_FALSE(files::contentsOfDirectory(dir / "missing").has_value());
}

TEST(FileUtilsTest, DatesAndPermissions) {
  TempFolder dir;
  std::string path = dir / "f";
  ASSERT_TRUE(files::createFile(path));
  double now = ReferenceDate::now();
  auto created = files::creationDate(path);
  ASSERT_TRUE(created.has_value());
  // The creation date is on the ReferenceDate clock, within five seconds of the moment of
  // creation.
  EXPECT_NEAR(*created, now, 5.0);

  // The quarter second checks that sub-second precision survives to within a millisecond.
  const double date = 700000000.25;
  ASSERT_TRUE(files::setModificationDate(path, date));
  EXPECT_NEAR(*files::modificationDate(path), date, 1e-3);
  EXPECT_FALSE(files::setModificationDate(dir / "missing", date));
  Error error;
  // NaN and both infinities fail with EINVAL and leave the earlier date in place.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    EXPECT_FALSE(files::setModificationDate(path, bad, &error)) << bad;
    EXPECT_EQ(error.code, EINVAL) << bad;
  }
  EXPECT_NEAR(*files::modificationDate(path), date, 1e-3);  // left as it was
  EXPECT_FALSE(files::modificationDate(dir / "missing").has_value());

  // Setting 0755 and then 0600 shows the mode bits are replaced, not added to.
  ASSERT_TRUE(files::setPosixPermissions(path, 0755));
  EXPECT_EQ(files::posixPermissions(path), 0755u);
  ASSERT_TRUE(files::setPosixPermissions(path, 0600));
  EXPECT_EQ(files::posixPermissions(path), 0600u);
  EXPECT_FALSE(files::posixPermissions(dir / "missing").has_value());
}

TEST(FileUtilsTest, PathComponents) {
  struct Case {
    const char* path;
    const char* last;
    const char* folder;
    const char* trimmed;
  };
  // Trailing slashes are ignored: "/a//" gives last "a", folder "/" and trimmed "/a"; a bare
  // name's folder is "."; "/" stays "/" for all three.
  for (const Case& c :
       {Case{"/a/b.c", "b.c", "/a", "/a/b.c"}, Case{"a", "a", ".", "a"},
        Case{"/a/b/", "b", "/a", "/a/b"}, Case{"/a//", "a", "/", "/a"}, Case{"/", "/", "/", "/"}}) {
    EXPECT_EQ(files::lastPathComponent(c.path), c.last) << c.path;
    EXPECT_EQ(files::deletingLastPathComponent(c.path), c.folder) << c.path;
    EXPECT_EQ(files::withoutTrailingSlashes(c.path), c.trimmed) << c.path;
  }
  // Joining leaves exactly one slash between the parts: "/tmp" with "/x" gives "/tmp/x", and an
  // empty base gives just the component.
  EXPECT_EQ(files::appendingPathComponent("/tmp/", "BlackHole.driver"), "/tmp/BlackHole.driver");
  EXPECT_EQ(files::appendingPathComponent("/tmp", "/x"), "/tmp/x");
  EXPECT_EQ(files::appendingPathComponent("", "x"), "x");
}

// Sets an environment variable for the life of the object (unset with nullptr).
class ScopedVariable {
 public:
  // The old value is copied into saved_ before setenv, since the string getenv returned may not
  // survive the change; had_ tells an unset variable from an empty one.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    if (old != nullptr) saved_ = old;
    had_ = old != nullptr;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Restores the saved value, or unsets the variable if there was none before.
  ~ScopedVariable() {
    if (had_) {
      setenv(name_, saved_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // Copying is deleted so that the restore runs exactly once.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object, as string literals do.
  const char* name_;
  std::string saved_;
  bool had_ = false;
};

TEST(FileUtilsTest, HomeFolderFollowsTheEnvironment) {
  {
    ScopedVariable home("HOME", "/some/home");
    EXPECT_EQ(files::homeDirectory(), "/some/home");
    EXPECT_EQ(files::userLibraryDirectory(), "/some/home/Library");
  }
  // With HOME unset, homeDirectory must still find a non-empty answer elsewhere.
  ScopedVariable home("HOME", nullptr);
  EXPECT_FALSE(files::homeDirectory().empty());  // from the password database
}

// Whether `path` (with its trailing slash) is a folder of this user's own with mode 0700.
void expectPrivate(const std::string& path) {
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.back(), '/');
  struct stat st {};
  // lstat on the path without its slash sees a symlink as a link, which fails S_ISDIR instead of
  // being followed; masking with 07777 also requires the setuid, setgid and sticky bits to be off.
  ASSERT_EQ(lstat(path.substr(0, path.size() - 1).c_str(), &st), 0) << path;
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
  EXPECT_EQ(st.st_uid, geteuid()) << path;
  EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
}

TEST(FileUtilsTest, TemporaryFolderIsTheRuntimeFolderWhenItIsPrivate) {
  TempFolder dir;
  const std::string runtime = dir / "runtime";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  // chmod after mkdir sets the mode exactly, since the mode given to mkdir is masked by the umask.
  ASSERT_EQ(chmod(runtime.c_str(), 0700), 0);
  ScopedVariable tmp("TMPDIR", dir.path().c_str());
  {
    ScopedVariable xdg("XDG_RUNTIME_DIR", runtime.c_str());
    EXPECT_EQ(files::temporaryDirectory(), runtime + "/");
  }
  // Open to others, or a link to a private folder: not used; the folder in $TMPDIR instead.
  ASSERT_EQ(symlink(runtime.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "open").c_str(), 0700), 0);
  ASSERT_EQ(chmod((dir / "open").c_str(), 0755), 0);
  // Each rejected XDG_RUNTIME_DIR falls back to "corvane-<euid>/" inside TMPDIR, and that folder
  // must itself be private.
  for (const std::string& bad : {dir / "open", dir / "link", dir / "missing"}) {
    SCOPED_TRACE(bad);
    ScopedVariable xdg("XDG_RUNTIME_DIR", bad.c_str());
    const std::string folder = files::temporaryDirectory();
    EXPECT_EQ(folder, dir / ("corvane-" + std::to_string(geteuid())) + "/");
    expectPrivate(folder);
  }
}

// Another local user may make the folder of the fixed name first in a shared /tmp: whatever
// stands there, the answer is a folder of this user's own with mode 0700 and nothing the
// planter can reach.
TEST(FileUtilsTest, APlantedTemporaryFolderIsNeverUsed) {
  TempFolder dir;
  ScopedVariable xdg("XDG_RUNTIME_DIR", nullptr);
  // TMPDIR ends in a slash here, yet the expected prefix has one slash, so the join must not
  // double it.
  ScopedVariable tmp("TMPDIR", (dir.path() + "/").c_str());
  const std::string fixed = dir / ("corvane-" + std::to_string(geteuid()));
  TempFolder elsewhere;
  // The other folder is made private so that a link to it would pass the mode check if it were
  // followed.
  ASSERT_EQ(chmod(elsewhere.path().c_str(), 0700), 0);

  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"nothing there", [] {}},
      {"a folder open to others",
       [&] {
         ASSERT_EQ(mkdir(fixed.c_str(), 0777), 0);
         ASSERT_EQ(chmod(fixed.c_str(), 0777), 0);
       }},
      {"a link to a private folder",
       [&] { ASSERT_EQ(symlink(elsewhere.path().c_str(), fixed.c_str()), 0); }},
      {"a file", [&] { ASSERT_EQ(close(open(fixed.c_str(), O_CREAT | O_WRONLY, 0600)), 0); }},
      {"somebody else's private folder",
       [&] {
         // Giving the folder to another uid requires root, so this case is skipped otherwise.
         if (geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
         ASSERT_EQ(mkdir(fixed.c_str(), 0700), 0);
         ASSERT_EQ(chown(fixed.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Whatever the last case planted is cleared first; the result is ignored because nothing may
    // be there.
    files::remove(fixed);
    c.plant();
    // A failed ASSERT inside the lambda only returns from the lambda, so the test stops here
    // explicitly.
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string folder = files::temporaryDirectory();
    expectPrivate(folder);
    // The answer must stay in TMPDIR under the "corvane-" prefix, though possibly with a different
    // name.
    EXPECT_EQ(folder.rfind(dir.path() + "/corvane-", 0), 0u) << folder;
    // The fixed name itself may be used only when nothing was planted there.
    if (std::string(c.what) != "nothing there") {
      EXPECT_NE(folder, fixed + "/");
    }
    EXPECT_NE(folder, elsewhere.path() + "/");
    // The same private folder on every call.
    EXPECT_EQ(files::temporaryDirectory(), folder);
  }
}

}  // namespace
}  // namespace corvane::platform

/*
 * Checks that a scratch directory is created readable only by its owner, and that it disappears
 * once its owning object goes out of scope. It also checks that sweeping a prefix under a parent
 * removes only the unheld directories that match. The test builds each kind of neighbour a sweep
 * could meet inside one temporary parent, runs the sweep once, then checks what survived.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "amt/files/files.h"

namespace amt::files {
namespace {

namespace fs = std::filesystem;

// Returns the permission bits of p itself, including the set-id and sticky bits, without following
// a symlink. It returns 0 when lstat fails, so a missing path compares unequal to any real mode.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// What a sweep takes: only this user's directories under the prefix that no
// living run holds. A directory whose owner was killed is simply one that
// nobody holds any more.
TEST(ScratchDirTest, SweepRemovesOnlyWhatNoLiveRunHolds) {
  auto parent = base::TempDir::Create(fs::temp_directory_path(), "amt-files-test-");
  ASSERT_TRUE(parent);
  const fs::path root = parent->path();
  std::string path;
  {
    auto live = ScratchDir::Create(root, "vusk-bundle-");
    ASSERT_TRUE(live) << live.error().Message();
    EXPECT_EQ(Mode(live->path()), 0700u);
    std::ofstream(live->path() + "/kept") << "x";

    // A matching name that no ScratchDir object holds, with nested content, stands in the sweep's
    // eyes for an abandoned run; it must be removed whole.
    fs::create_directories(root / "vusk-bundle-Dead01" / "bundle");
    std::ofstream(root / "vusk-bundle-Dead01" / "bundle" / "schema.yml") << "x";
    fs::create_directories(root / "elsewhere");
    std::ofstream(root / "elsewhere" / "file") << "x";
    // A prefixed symlink to a real directory: both the link and the file behind it must still be
    // there after the sweep.
    fs::create_directory_symlink(root / "elsewhere", root / "vusk-bundle-Link01");
    // Its suffix is longer than the other names' suffixes, and the sweep is expected to keep it.
    fs::create_directories(root / "vusk-bundle-TooLong1");
    fs::create_directories(root / "vusk-other-Dead02");
    std::optional<fs::path> foreign;
    // Only root can give a directory to another owner, so the foreign-owner case runs only then.
    if (::geteuid() == 0) {
      foreign = root / "vusk-bundle-Other1";
      fs::create_directories(*foreign);
      ASSERT_EQ(::chown(foreign->c_str(), 65534, 65534), 0);
    }

    ScratchDir::Sweep(root, "vusk-bundle-");
    EXPECT_FALSE(fs::exists(root / "vusk-bundle-Dead01"));
    EXPECT_TRUE(fs::exists(live->path() + "/kept"));
    EXPECT_TRUE(fs::is_symlink(root / "vusk-bundle-Link01"));
    EXPECT_TRUE(fs::exists(root / "elsewhere" / "file"));
    EXPECT_TRUE(fs::exists(root / "vusk-bundle-TooLong1"));
    EXPECT_TRUE(fs::exists(root / "vusk-other-Dead02"));
    if (foreign) {
      EXPECT_TRUE(fs::exists(*foreign));
    }

    // The path is copied out so it can be checked after live is destroyed at the end of the block.
    path = live->path();
  }
  EXPECT_FALSE(fs::exists(path)) << "gone with its owner";
}

}  // namespace
}  // namespace amt::files

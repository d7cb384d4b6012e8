/*
 * Tests that GetQelPluginConfigDir builds the plugins directory tree under $HOME/.config/qel, and
 * how it and LocalDir report failures. The fixture points HOME at a fresh temporary directory and
 * puts the saved value back afterwards; an unset HOME comes back as an empty one.
 */
#include "runtime/config/config.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace runtime::config {
namespace {

namespace fs = std::filesystem;

class ConfigDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vusk-config-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    const char* old = std::getenv("HOME");
    old_home_ = old ? old : "";
    // The doubled trailing slash checks that returned paths are normalized, since every expected
    // path below joins home_ with single slashes.
    setenv("HOME", (home_ + "//").c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    fs::remove_all(home_);
  }
  std::string home_, old_home_;
};

TEST_F(ConfigDirTest, CreatesThePluginsDirectory) {
  // The umask is fixed at 022 so the expected 0755 modes do not depend on the caller's umask, and
  // it is restored right after the call.
  mode_t old = umask(022);
  auto dir = GetQelPluginConfigDir();
  umask(old);
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, home_ + "/.config/qel/plugins");
  for (const auto& p : {home_ + "/.config", home_ + "/.config/qel", *dir}) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u) << p;
  }
  // Again: nothing changes, a file inside stays.
  std::ofstream(*dir + "/keep") << "x";
  // A second call on an existing tree returns the same path and leaves the file inside it in
  // place.
  EXPECT_EQ(GetQelPluginConfigDir(), *dir);
  EXPECT_TRUE(fs::exists(*dir + "/keep"));
  EXPECT_EQ(LocalDir(), home_ + "/.config/qel");
  // localDirPath resolves against HOME and collapses doubled and trailing slashes: "a//b/" becomes
  // home_ + "/a/b".
  EXPECT_EQ(localDirPath("a//b/"), home_ + "/a/b");
}

TEST_F(ConfigDirTest, FileInTheWay) {
  fs::create_directories(home_ + "/.config/qel");
  // A regular file at the plugins path makes mkdir fail, and that mkdir error is wrapped in the
  // returned message.
  std::ofstream(home_ + "/.config/qel/plugins") << "not a dir";
  auto dir = GetQelPluginConfigDir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(),
            "could not make local qel plugins directory: mkdir " + home_ + "/.config/qel/plugins: not a directory");
}

TEST_F(ConfigDirTest, NoHome) {
  unsetenv("HOME");
  auto dir = GetQelPluginConfigDir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(),
            "could not find local qel dir for OS: could not locate local qel dir: $HOME is not defined");
  // LocalDir's error is the inner part of GetQelPluginConfigDir's message, which adds its own
  // prefix.
  EXPECT_EQ(LocalDir().error().Message(), "could not locate local qel dir: $HOME is not defined");
}

}  // namespace
}  // namespace runtime::config

#include "lib/base/replace_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct stat Lstat(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/replace-XXXXXX";
    root_ = mkdtemp(tmpl.data());
    fs::create_directories(root_ + "/store");
    fs::create_directories(root_ + "/outside");
    std::ofstream(root_ + "/outside/victim") << "victim";
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(root_);
  }
  std::string Store(const std::string& name) const { return root_ + "/store/" + name; }

  std::string root_;
  mode_t old_umask_ = 0;
};

// What is in the file's place decides: nothing, a file to replace, or
// something that is refused with the outside left as it was.
TEST_F(ReplaceFileTest, RefusesLinksAndKeepsWhatItReplaces) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> prepare;
    std::string error;  // empty: replaced
    mode_t mode;        // of the file afterwards
  } cases[] = {
      {"nothing there", [](const std::string&) {}, "", 0600},
      {"a file of mode 0644",
       [](const std::string& p) {
         std::ofstream(p) << "old";
         ::chmod(p.c_str(), 0644);
       },
       "", 0644},
      {"a set-id file",
       [](const std::string& p) {
         std::ofstream(p) << "old";
         ::chmod(p.c_str(), 04750);
       },
       "", 0750},
      {"a link to a file outside", [&](const std::string& p) { fs::create_symlink(root_ + "/outside/victim", p); },
       "refusing to write through a symbolic link", 0},
      {"a dangling link", [&](const std::string& p) { fs::create_symlink(root_ + "/outside/created", p); },
       "refusing to write through a symbolic link", 0},
      {"a relative link", [](const std::string& p) { fs::create_symlink("../outside/victim", p); },
       "refusing to write through a symbolic link", 0},
      {"a directory", [](const std::string& p) { fs::create_directory(p); }, "is a directory", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Store("f.yml");
    fs::remove_all(path);
    c.prepare(path);
    auto ok = base::ReplaceFile(path, "new", 0600);
    if (c.error.empty()) {
      ASSERT_TRUE(ok) << ok.error().Message();
      EXPECT_EQ(Slurp(path), "new");
      EXPECT_EQ(Lstat(path).st_mode & 07777, c.mode);
    } else {
      ASSERT_FALSE(ok);
      EXPECT_THAT(ok.error().Message(), HasSubstr("open " + path + ": "));
      EXPECT_THAT(ok.error().Message(), HasSubstr(c.error));
    }
    EXPECT_EQ(Slurp(root_ + "/outside/victim"), "victim");
    EXPECT_FALSE(fs::exists(root_ + "/outside/created"));
  }
  // Nothing of the attempts is left beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/store"), fs::directory_iterator()), 1);
}

// A file in the making takes the umask unless asked for its mode exactly,
// replaces a hard-linked file without writing through the other link, and
// refuses a link put in its place while it was written.
TEST_F(ReplaceFileTest, FileInTheMaking) {
  const std::string path = Store("b.tar");
  auto fresh = base::FileReplacement::Begin(path, 0666, /*exact_mode=*/false);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  ASSERT_TRUE(base::WriteAll(fresh->fd(), "one"));
  ASSERT_TRUE(fresh->Commit());
  EXPECT_EQ(Lstat(path).st_mode & 07777, 0644u);

  fs::create_hard_link(path, root_ + "/outside/twin");
  ::chmod(path.c_str(), 0600);
  auto again = base::FileReplacement::Begin(path, 0666, false);
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_TRUE(base::WriteAll(again->fd(), "two"));
  ASSERT_TRUE(again->Commit());
  EXPECT_EQ(Slurp(path), "two");
  EXPECT_EQ(Lstat(path).st_mode & 07777, 0600u);
  EXPECT_EQ(Slurp(root_ + "/outside/twin"), "one");

  auto raced = base::FileReplacement::Begin(path, 0666, false);
  ASSERT_TRUE(raced) << raced.error().Message();
  fs::remove(path);
  fs::create_symlink(root_ + "/outside/victim", path);
  auto ok = raced->Commit();
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Message(), "refusing to write through a symbolic link");
  EXPECT_EQ(Slurp(root_ + "/outside/victim"), "victim");
  EXPECT_TRUE(fs::is_symlink(path));
}

// Replacing a file of another user keeps its owner where the system allows
// giving a file away (as root).
TEST_F(ReplaceFileTest, KeepsTheOwnerWherePermitted) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const std::string path = Store("owned.tar");
  std::ofstream(path) << "old";
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(base::ReplaceFile(path, "new", 0600));
  struct stat st = Lstat(path);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace

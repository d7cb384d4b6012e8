#include "lib/base/file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;
using base::NewFile;

class Dir {
 public:
  Dir() {
    std::string tmpl = ::testing::TempDir() + "/file-XXXXXX";
    path_ = mkdtemp(tmpl.data());
    fd_ = base::UniqueFd(open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  ~Dir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.insert(e.path().filename().string());
    return out;
  }

 private:
  std::string path_;
  base::UniqueFd fd_;
};

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class NewFileTest : public ::testing::TestWithParam<NewFile::Kind> {};

TEST_P(NewFileTest, NamedOnlyOnCommitAndReplacesInOneStep) {
  Dir d;
  fs::create_directory(d / "sub");
  std::ofstream(d / "sub/f") << "old";
  auto f = NewFile::Create(d.fd(), 0640, GetParam());
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_TRUE(f->Write("new "));
  ASSERT_TRUE(f->Write("content"));
  // Unnamed: nothing to see while it is written; the fallback's name is hidden.
  std::set<std::string> names = d.Names();
  if (GetParam() == NewFile::Kind::kUnnamed) {
    EXPECT_EQ(names, (std::set<std::string>{"sub"}));
  } else {
    EXPECT_EQ(names.size(), 2u);
  }
  EXPECT_EQ(Read(d / "sub/f"), "old");

  base::UniqueFd sub(open((d / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(f->Commit(sub.get(), "f"));
  EXPECT_EQ(Read(d / "sub/f"), "new content");
  EXPECT_EQ(d.Names(), (std::set<std::string>{"sub"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(d / "sub"), {}), 1);
}

TEST_P(NewFileTest, DroppedOrRefusedLeavesNothing) {
  Dir d;
  {
    auto f = NewFile::Create(d.fd(), 0644, GetParam());
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("partial"));
  }
  EXPECT_TRUE(d.Names().empty());

  {
    auto a = NewFile::Create(d.fd(), 0644, GetParam());
    auto b = NewFile::Create(d.fd(), 0644, GetParam());
    ASSERT_TRUE(a && b);
    *a = std::move(*b);  // drops the file `a` held
  }
  EXPECT_TRUE(d.Names().empty());

  fs::create_directory(d / "taken");
  {
    auto f = NewFile::Create(d.fd(), 0644, GetParam());
    ASSERT_TRUE(f);
    auto ok = f->Commit(d.fd(), "taken");
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().Message(), "is a directory");
  }
  EXPECT_TRUE(fs::is_directory(d / "taken"));
  EXPECT_EQ(d.Names(), (std::set<std::string>{"taken"}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, NewFileTest, ::testing::Values(NewFile::Kind::kUnnamed, NewFile::Kind::kNamed),
                         [](const auto& info) { return info.param == NewFile::Kind::kUnnamed ? "unnamed" : "named"; });

TEST(ScratchFileTest, HasNoNameAndReadsBack) {
  Dir d;
  auto fd = base::OpenScratchFile(d.path());
  ASSERT_TRUE(fd) << fd.error().Message();
  ASSERT_TRUE(base::WriteAll(fd->get(), "spooled"));
  EXPECT_TRUE(d.Names().empty());
  char buf[16];
  EXPECT_EQ(pread(fd->get(), buf, sizeof buf, 0), 7);
  EXPECT_EQ(std::string(buf, 7), "spooled");

  auto missing = base::OpenScratchFile(d / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "creating a temporary file in " + d / "missing" + ": no such file or directory");
}

TEST(WriteFileAtomicTest, ReplacesTheTargetOfLinksOwnerOnly) {
  Dir d;
  fs::create_directories(d / "real");
  fs::create_directories(d / "conf");
  std::ofstream(d / "real/creds.json") << "old";
  chmod((d / "real/creds.json").c_str(), 0644);
  // conf/cfg -> ../hop (relative), hop -> /abs/real/creds.json (absolute).
  fs::create_symlink(d / "real/creds.json", d / "hop");
  fs::create_symlink("../hop", d / "conf/cfg");
  mode_t old_mask = umask(0277);  // would leave 0400 to a plain create
  auto ok = base::WriteFileAtomic(d / "conf/cfg", "{}", 0600);
  umask(old_mask);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(fs::is_symlink(d / "conf/cfg"));
  EXPECT_TRUE(fs::is_symlink(d / "hop"));
  EXPECT_EQ(Read(d / "real/creds.json"), "{}");
  struct stat st;
  ASSERT_EQ(stat((d / "real/creds.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(d.Names(), (std::set<std::string>{"conf", "hop", "real"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(d / "real"), {}), 1);

  // A dangling link names the file to create; a plain path works as ever.
  fs::create_symlink("made.json", d / "dangling");
  ASSERT_TRUE(base::WriteFileAtomic(d / "dangling", "a", 0600));
  EXPECT_TRUE(fs::is_symlink(d / "dangling"));
  EXPECT_EQ(Read(d / "made.json"), "a");
  ASSERT_TRUE(base::WriteFileAtomic(d / "plain", "b", 0600));
  EXPECT_EQ(Read(d / "plain"), "b");

  fs::create_symlink("loop", d / "loop");
  auto loop = base::WriteFileAtomic(d / "loop", "x", 0600);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Message(), "open " + d / "loop" + ": too many levels of symbolic links");
  auto no_dir = base::WriteFileAtomic(d / "none/f", "x", 0600);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().Message(), "open " + d / "none/f" + ": no such file or directory");
  EXPECT_TRUE(base::IsNotExist(no_dir.error()));
}

}  // namespace

/*
 * Checks the file helpers against a real temporary directory. A new file stays out of sight until
 * Commit puts it under its final name in one step, and a dropped or refused one leaves nothing
 * behind. WriteFileAtomic writes through symlinks to their final target with the mode it is given,
 * whatever the umask. The readers enforce an inclusive size limit, MkdirAll and the temporary
 * directory helpers keep to their mode and error rules, and TempDirectory chooses by environment
 * variable.
 */
#include "lib/base/file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <vector>

namespace {

namespace fs = std::filesystem;
using base::NewFile;

// A throwaway directory that also keeps a directory descriptor open, for the calls that take a
// directory fd.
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
  // Only the top-level entries, enough to show that no temporary name is left behind.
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

// Each test runs once per kind, unnamed and named.
class NewFileTest : public ::testing::TestWithParam<NewFile::Kind> {};

TEST_P(NewFileTest, NamedOnlyOnCommitAndReplacesInOneStep) {
  Dir d;
  fs::create_directory(d / "sub");
  std::ofstream(d / "sub/f") << "old";
  // The file is created in d but committed into sub below, through a different directory fd.
  auto f = NewFile::Create(d.fd(), 0640, GetParam());
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_TRUE(f->Write("new "));
  ASSERT_TRUE(f->Write("content"));
  // Unnamed: nothing to see while it is written; the fallback's name is hidden.
  std::set<std::string> names = d.Names();
  // The unnamed kind adds no entry at all; the named one adds exactly one hidden temporary entry
  // next to "sub".
  if (GetParam() == NewFile::Kind::kUnnamed) {
    EXPECT_EQ(names, (std::set<std::string>{"sub"}));
  } else {
    EXPECT_EQ(names.size(), 2u);
  }
  // The old file is untouched until Commit.
  EXPECT_EQ(Read(d / "sub/f"), "old");

  base::UniqueFd sub(open((d / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(f->Commit(sub.get(), "f"));
  EXPECT_EQ(Read(d / "sub/f"), "new content");
  // After Commit, d has no temporary entry left and sub holds f alone.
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
  // A NewFile dropped without Commit removes what it had written.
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
    // Commit over a directory fails with "is a directory"; the directory stays and the new file is
    // gone.
    auto ok = f->Commit(d.fd(), "taken");
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().Message(), "is a directory");
  }
  EXPECT_TRUE(fs::is_directory(d / "taken"));
  EXPECT_EQ(d.Names(), (std::set<std::string>{"taken"}));
}

// The name generator gives the suffixes "unnamed" and "named" in the test names.
INSTANTIATE_TEST_SUITE_P(Kinds, NewFileTest, ::testing::Values(NewFile::Kind::kUnnamed, NewFile::Kind::kNamed),
                         [](const auto& info) { return info.param == NewFile::Kind::kUnnamed ? "unnamed" : "named"; });

TEST(ScratchFileTest, HasNoNameAndReadsBack) {
  Dir d;
  auto fd = base::OpenScratchFile(d.path());
  ASSERT_TRUE(fd) << fd.error().Message();
  ASSERT_TRUE(base::WriteAll(fd->get(), "spooled"));
  EXPECT_TRUE(d.Names().empty());
  char buf[16];
  // The data reads back through the same descriptor, since the file has no name to open again.
  EXPECT_EQ(pread(fd->get(), buf, sizeof buf, 0), 7);
  EXPECT_EQ(std::string(buf, 7), "spooled");

  auto missing = base::OpenScratchFile(d / "missing");
  ASSERT_FALSE(missing);
  // The message names the directory it could not create the file in.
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
  // A plain create with mode 0600 under this umask would get 0400; the 0600 checked below shows
  // the mode is set outright.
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
  // The link chain stays as it is, and no temporary file is left in d or in real.
  EXPECT_EQ(d.Names(), (std::set<std::string>{"conf", "hop", "real"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(d / "real"), {}), 1);

  // A dangling link names the file to create; a plain path works as ever.
  fs::create_symlink("made.json", d / "dangling");
  // The dangling link's target, made.json, is created beside the link.
  ASSERT_TRUE(base::WriteFileAtomic(d / "dangling", "a", 0600));
  EXPECT_TRUE(fs::is_symlink(d / "dangling"));
  EXPECT_EQ(Read(d / "made.json"), "a");
  ASSERT_TRUE(base::WriteFileAtomic(d / "plain", "b", 0600));
  EXPECT_EQ(Read(d / "plain"), "b");

  fs::create_symlink("loop", d / "loop");
  // A link to itself fails with the ELOOP message, prefixed "open".
  auto loop = base::WriteFileAtomic(d / "loop", "x", 0600);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Message(), "open " + d / "loop" + ": too many levels of symbolic links");
  auto no_dir = base::WriteFileAtomic(d / "none/f", "x", 0600);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().Message(), "open " + d / "none/f" + ": no such file or directory");
  // A missing parent directory is not created, and the error counts as not-exist.
  EXPECT_TRUE(base::IsNotExist(no_dir.error()));
}

TEST(ReadFileTest, ReadsWholeFilesUpToTheLimit) {
  Dir d;
  // The differing last byte catches a read that stops short or joins its chunks wrongly.
  std::string big(200000, 'x');  // several reads' worth
  big[199999] = 'y';
  std::ofstream(d / "big") << big;
  std::ofstream(d / "empty");
  struct Case {
    std::string name;
    size_t limit;
    std::string want;  // the content, or the error message
    bool ok;
  };
  // The limit is inclusive: a limit equal to the size reads the file, one byte less fails, and a
  // limit of 0 still reads an empty file.
  const Case cases[] = {
      {"big", base::kNoSizeLimit, big, true},
      {"big", big.size(), big, true},
      {"big", big.size() - 1, "read " + d / "big" + ": file too large", false},
      {"big", 0, "read " + d / "big" + ": file too large", false},
      {"empty", 0, "", true},
  };
  for (const auto& c : cases) {
    auto got = base::ReadFile(d / c.name, c.limit);
    ASSERT_EQ(got.has_value(), c.ok) << c.name << " " << c.limit;
    EXPECT_EQ(c.ok ? *got : got.error().Message(), c.want) << c.name << " " << c.limit;
  }

  auto missing = base::ReadFile(d / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + d / "missing" + ": no such file or directory");
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  auto dir = base::ReadFile(d.path());
  ASSERT_FALSE(dir);
  // A directory opens but fails on read, so the message starts with "read" and the error is not
  // not-exist.
  EXPECT_EQ(dir.error().Message(), "read " + d.path() + ": is a directory");
  EXPECT_FALSE(base::IsNotExist(dir.error()));
}

TEST(ReadFileTest, StopsAtTheLimitWithoutWaitingForTheEnd) {
  // A writer that never closes: reading on to the end would never return.
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  // The write end stays open for the whole test, so no end of file ever comes and ReadAll must
  // fail on the five bytes alone with a limit of 4.
  base::UniqueFd in(p[0]), out(p[1]);
  ASSERT_TRUE(base::WriteAll(out.get(), "12345"));
  auto got = base::ReadAll(in.get(), "pipe", 4);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "read pipe: file too large");

  Dir d;
  fs::create_symlink("target", d / "link");
  std::ofstream(d / "target") << "t";
  auto followed = base::OpenFile(d / "link");
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ(*base::ReadAll(followed->get(), "link"), "t");
  // OpenFile follows links by default; with O_NOFOLLOW a final link is refused with the ELOOP
  // message.
  auto refused = base::OpenFile(d / "link", O_NOFOLLOW);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "open " + d / "link" + ": too many levels of symbolic links");
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // lstat gives the link's own mode, not its target's; 0 stands for a failed lstat, and no check
  // expects it.
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(MkdirAllTest, MakesMissingParentsWithTheMode) {
  Dir d;
  chmod(d.path().c_str(), 0755);
  // With umask 0, the modes checked are exactly those passed in.
  mode_t old_mask = umask(0);
  auto made = base::MkdirAll(d / "a/b/c/", 0700);
  // Existing directories are accepted and keep their mode, so a/b stays 0700 and not 0755.
  auto again = base::MkdirAll(d / "a/b", 0755);
  umask(old_mask);
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_TRUE(again) << again.error().Message();
  for (const char* dir : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(d / dir), 0700u) << dir;
  EXPECT_EQ(ModeOf(d.path()), 0755u);  // what existed keeps its mode

  fs::create_symlink("a", d / "to-a");
  // A link to a directory counts as that directory, and new directories are made through it.
  EXPECT_TRUE(base::MkdirAll(d / "to-a", 0700));
  EXPECT_TRUE(base::MkdirAll(d / "to-a/new", 0700));
  EXPECT_TRUE(fs::is_directory(d / "a/new"));
}

TEST(MkdirAllTest, NamesTheDirectoryThatCannotBeMade) {
  Dir d;
  std::ofstream(d / "file") << "f";
  fs::create_symlink("nowhere", d / "dangling");
  struct Case {
    std::string path, want;
  };
  // The error names the first path part that fails: under "file" it is "file" with ENOTDIR, and a
  // dangling link is EEXIST at the link itself, with nothing made past it.
  const Case cases[] = {
      {d / "file", "mkdir " + d / "file" + ": not a directory"},
      {d / "file/sub/deeper", "mkdir " + d / "file" + ": not a directory"},
      {d / "dangling", "mkdir " + d / "dangling" + ": file exists"},
      {d / "dangling/sub", "mkdir " + d / "dangling" + ": file exists"},
      {"", "mkdir : no such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = base::MkdirAll(c.path, 0700);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // The failed calls created nothing.
  EXPECT_EQ(d.Names(), (std::set<std::string>{"dangling", "file"}));
}

TEST(TempDirTest, PrivateAndRemovedWithWhatItHolds) {
  Dir d;
  fs::create_directories(d / "outside");
  std::ofstream(d / "outside/kept") << "k";
  std::string path;
  {
    auto tmp = base::TempDir::Create(d.path(), "work-");
    ASSERT_TRUE(tmp) << tmp.error().Message();
    path = tmp->path();
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(d.path()));
    // The name is the prefix plus six letters or digits, and the directory is 0700.
    EXPECT_THAT(fs::path(path).filename().string(), ::testing::MatchesRegex("work-[A-Za-z0-9]{6}"));
    EXPECT_EQ(ModeOf(path), 0700u);
    fs::create_directories(path + "/sub/deeper");
    std::ofstream(path + "/sub/deeper/f") << "f";
    fs::create_symlink(d / "outside", path + "/link");

    // The moved-from object has an empty path, so only `moved` removes the directory.
    base::TempDir moved = std::move(*tmp);
    EXPECT_TRUE(tmp->path().empty());
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(Read(d / "outside/kept"), "k");  // a link inside is removed, not followed
  EXPECT_EQ(d.Names(), (std::set<std::string>{"outside"}));

  std::string given_up;
  {
    auto tmp = base::TempDir::Create(d.path(), "kept-");
    ASSERT_TRUE(tmp);
    // release hands back the path and gives up the removal, so the directory outlives the object.
    given_up = tmp->release();
    EXPECT_TRUE(tmp->path().empty());
  }
  EXPECT_TRUE(fs::is_directory(given_up));

  auto missing = base::TempDir::Create(d / "missing", "work-");
  ASSERT_FALSE(missing);
  // This message carries only the errno text, without the path.
  EXPECT_EQ(missing.error().Message(), "no such file or directory");
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

TEST(TempDirTest, TemporaryDirectoryFromTheEnvironment) {
  const char* names[] = {"TMPDIR", "TMP", "TEMP", "TEMPDIR"};
  std::vector<std::optional<std::string>> saved;
  // The variables are saved and cleared first, and restored at the end so that later tests see the
  // real environment.
  for (const char* n : names) {
    const char* v = getenv(n);
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    unsetenv(n);
  }
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string want;
  };
  // With none set the answer is /tmp; TEMP wins over TEMPDIR and TMPDIR over TMP, and an empty
  // TMPDIR is skipped.
  const std::vector<Case> cases = {
      {{}, "/tmp"},
      {{{"TEMPDIR", "/d"}, {"TEMP", "/c"}}, "/c"},
      {{{"TMPDIR", ""}, {"TMP", "/b"}}, "/b"},
      {{{"TMPDIR", "/a"}, {"TMP", "/b"}}, "/a"},
  };
  for (const auto& c : cases) {
    // Each case starts from a cleared set, so the previous case's variables do not leak in.
    for (const char* n : names) unsetenv(n);
    for (const auto& [n, v] : c.env) setenv(n, v, 1);
    EXPECT_EQ(base::TempDirectory(), c.want);
  }
  for (size_t i = 0; i < saved.size(); ++i) {
    if (saved[i]) setenv(names[i], saved[i]->c_str(), 1);
    else unsetenv(names[i]);
  }
}

}  // namespace

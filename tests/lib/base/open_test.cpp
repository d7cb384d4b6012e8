// Opening files and reading directories: what each helper refuses, and in
// whose words.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

#include "lib/base/file.h"

namespace {

namespace fs = std::filesystem;

// A directory of one of every kind: a file, a directory, links to both, a
// dangling link and a named pipe nobody writes.
class Tree {
 public:
  // Builds six entries in a fresh temporary directory: file, dir, file-link, dir-link, dangling
  // and fifo. No one ever opens the pipe for writing, so a helper that opens it for reading and
  // waits would hang the test. Any setup failure throws, which fails the test.
  Tree() : dir_(Made(base::TempDir::Create(::testing::TempDir(), "open-"))) {
    std::ofstream(*this / "file") << "content";
    fs::create_directory(*this / "dir");
    fs::create_symlink("file", *this / "file-link");
    fs::create_symlink("dir", *this / "dir-link");
    fs::create_symlink("nothing", *this / "dangling");
    if (mkfifo((*this / "fifo").c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
  }
  const std::string& path() const { return dir_.path(); }
  // Joins with a single slash and no normalising; the result is used both as the path and inside
  // expected error messages, so both spell it the same.
  std::string operator/(const std::string& rel) const { return dir_.path() + "/" + rel; }

 private:
  // Unwraps the Result inside the member initializer, where no error can be returned.
  static base::TempDir Made(base::Result<base::TempDir> dir) {
    if (!dir) throw std::runtime_error(dir.error().Message());
    return std::move(*dir);
  }

  base::TempDir dir_;
};

// True when O_NONBLOCK is clear on the open file description.
bool Blocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

// Follows links and keeps the permission and set-id bits; a failed stat gives 0, which no expected
// mode equals.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Failures of the open itself are prefixed open, while a directory or pipe found after opening is
// reported with read. O_NOFOLLOW on the link gives the too-many-levels error.
TEST(OpenRegularFileTest, RefusesAllButRegularFilesWithoutWaiting) {
  Tree t;
  struct Case {
    std::string name;
    int flags;
    std::string want;  // the content, or the error
  } cases[] = {
      {"file", 0, "content"},
      {"file-link", 0, "content"},
      {"file-link", O_NOFOLLOW, "open " + t / "file-link" + ": too many levels of symbolic links"},
      {"dir", 0, "read " + t / "dir" + ": is a directory"},
      {"fifo", 0, "read " + t / "fifo" + ": not a regular file"},
      {"dangling", 0, "open " + t / "dangling" + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = base::ReadRegularFile(t / c.name, base::kNoSizeLimit, c.flags);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.name;
  }
  EXPECT_TRUE(base::IsNotExist(base::ReadRegularFile(t / "dangling").error()));
  // A limit of 3 bytes against the 7-byte content fails as file too large.
  EXPECT_EQ(base::ReadRegularFile(t / "file", 3).error().Message(), "read " + t / "file" + ": file too large");

  // The caller's own words, given the type of what was found.
  std::map<std::string, mode_t> seen;
  for (const char* name : {"dir", "fifo", "dir-link"}) {
    // The callback receives the file type bits of what was found, and its Error replaces the
    // default one. dir-link is reported as S_IFDIR, so the link is followed by default.
    auto got = base::OpenRegularFile(t / name, 0, [&](mode_t type) {
      seen[name] = type;
      return base::Error(std::string(name) + " refused");
    });
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().Message(), std::string(name) + " refused");
  }
  EXPECT_EQ(seen, (std::map<std::string, mode_t>{{"dir", S_IFDIR}, {"dir-link", S_IFDIR}, {"fifo", S_IFIFO}}));

  // Opened without waiting, the file reads as any other.
  auto fd = base::OpenRegularFile(t / "file");
  ASSERT_TRUE(fd) << fd.error().Message();
  // The returned descriptor is blocking, so reads behave as they would on any other file.
  EXPECT_TRUE(Blocking(fd->get()));
  EXPECT_EQ(*base::ReadAll(fd->get(), "file"), "content");
}

// The umask 0277 would turn 0600 into 0400 (0600 & ~0277), so each expected mode shows the mode is
// set exactly.
TEST(CreatePrivateFileTest, RegularFilesGetTheModeExactlyOthersKeepTheirs) {
  Tree t;
  fs::permissions(t / "file", fs::perms(0644));
  mode_t old_mask = umask(0277);  // would leave a new file read-only
  struct Case {
    std::string name;
    int flags;
    mode_t mode;
  } made[] = {
      {"new", 0, 0600},
      {"file", O_TRUNC, 0600},  // an old, wider mode does not stay
      {"exact", 0, 0640},
  };
  for (const auto& c : made) {
    auto fd = base::CreatePrivateFile(t / c.name, c.flags, c.mode);
    ASSERT_TRUE(fd) << c.name << ": " << fd.error().Message();
    EXPECT_TRUE(base::WriteAll(fd->get(), "x"));
    EXPECT_TRUE(fd->Close());
    EXPECT_EQ(ModeOf(t / c.name), c.mode) << c.name;
  }
  // Restored before the fifo is checked, whose mode was set at creation under the original mask.
  umask(old_mask);
  std::ifstream in(t / "file");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x");

  auto exists = base::CreatePrivateFile(t / "file", O_EXCL);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().Message(), "open " + t / "file" + ": file exists");
  EXPECT_TRUE(exists.error().Is(base::ErrFileExists()));
  // A directory fails with its own error, which must not be taken for file-exists.
  auto dir = base::CreatePrivateFile(t / "dir", O_TRUNC);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "open " + t / "dir" + ": is a directory");
  EXPECT_FALSE(dir.error().Is(base::ErrFileExists()));

  // A pipe nobody reads fails at once; one that is read is written, blocking,
  // and keeps the mode it shares.
  auto unread = base::CreatePrivateFile(t / "fifo", O_NONBLOCK | O_TRUNC);
  // Opening a pipe for writing without blocking fails at once when it has no reader.
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().Message(), "open " + t / "fifo" + ": no such device or address");
  // The reader is opened without blocking so it does not wait for a writer, and it must stay open
  // while the pipe is opened for writing.
  base::UniqueFd reader(open((t / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  auto fifo = base::CreatePrivateFile(t / "fifo", O_NONBLOCK | O_TRUNC);
  ASSERT_TRUE(fifo) << fifo.error().Message();
  // O_NONBLOCK was asked for, yet the returned descriptor blocks.
  EXPECT_TRUE(Blocking(fifo->get()));
  // The pipe is not given the requested mode; it keeps 0644 less the original umask from mkfifo.
  EXPECT_EQ(ModeOf(t / "fifo"), 0644u & ~static_cast<unsigned>(old_mask));
}

// A link in the last component is refused for files and directories alike. dir/../file opens
// because only the last part is checked, and a file opened as a directory fails.
TEST(OpenAtTest, NeverFollowsALinkInTheLastPlace) {
  Tree t;
  auto dir = base::OpenDirectory(t.path());
  ASSERT_TRUE(dir) << dir.error().Message();
  struct Case {
    std::string name;
    bool directory;
    bool opens;
  } cases[] = {
      {"file", false, true},     {"dir", true, true},       {"file-link", false, false},
      {"dir-link", true, false}, {"dir/../file", false, true}, {"file", true, false},
  };
  for (const auto& c : cases) {
    auto fd = c.directory ? base::OpenDirectoryAt(dir->get(), c.name) : base::OpenAt(dir->get(), c.name, O_RDONLY);
    EXPECT_EQ(fd.has_value(), c.opens) << c.name << " " << c.directory;
  }
  // A link on the way is followed; only the last place is held to it.
  EXPECT_TRUE(base::OpenDirectoryAt(AT_FDCWD, t / "dir-link/."));
  EXPECT_FALSE(base::OpenDirectoryAt(AT_FDCWD, t / "dir-link"));

  auto made = base::OpenAt(dir->get(), "made", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(fs::is_regular_file(t / "made"));
  auto missing = base::OpenAt(dir->get(), "missing", O_RDONLY);
  ASSERT_FALSE(missing);
  // Errors from OpenAt and OpenDirectory carry no path, unlike the Read helpers.
  EXPECT_EQ(missing.error().Message(), "no such file or directory");
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_FALSE(base::OpenDirectory(t / "dir-link", O_NOFOLLOW));
  EXPECT_EQ(base::OpenDirectory(t / "file").error().Message(), "not a directory");

  // The duplicate is closed behind UniqueFd's back, so its Close fails with EBADF and still leaves
  // it empty.
  base::UniqueFd closed(dup(dir->get()));
  close(closed.get());
  auto twice = closed.Close();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "bad file descriptor");
  EXPECT_FALSE(closed);
}

TEST(ReadDirectoryTest, ListsAndJudgesEmptinessByPathOrDescriptor) {
  Tree t;
  auto listed = base::ReadDirectory(t.path());
  ASSERT_TRUE(listed) << listed.error().Message();
  std::map<std::string, unsigned char> types;
  for (const auto& e : *listed) types[e.name] = e.type;
  // Six entries means . and .. are left out. The dangling link reports DT_LNK, so entry types are
  // not followed.
  EXPECT_EQ(types.size(), 6u);
  EXPECT_EQ(types["file"], DT_REG);
  EXPECT_EQ(types["dir"], DT_DIR);
  EXPECT_EQ(types["dangling"], DT_LNK);
  EXPECT_EQ(types["fifo"], DT_FIFO);

  // Each read through a descriptor of its own: the second sees all again.
  auto dir = base::OpenDirectory(t.path());
  ASSERT_TRUE(dir);
  for (int round = 0; round < 2; ++round) {
    auto again = base::ReadDirectory(dir->get());
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->size(), 6u) << round;
    EXPECT_EQ(*base::IsDirectoryEmpty(dir->get(), "d"), false) << round;
  }

  // The path forms follow dir-link. A file opens but then fails with readdirent, a missing path
  // fails at open, and both functions give the same message.
  struct Case {
    std::string path;
    std::optional<bool> empty;
    std::string error;
  } cases[] = {
      {t / "dir", true, ""},
      {t / "dir-link", true, ""},
      {t.path(), false, ""},
      {t / "file", std::nullopt, "readdirent " + t / "file" + ": not a directory"},
      {t / "missing", std::nullopt, "open " + t / "missing" + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto empty = base::IsDirectoryEmpty(c.path);
    auto entries = base::ReadDirectory(c.path);
    if (c.empty) {
      ASSERT_TRUE(empty && entries) << c.path;
      EXPECT_EQ(*empty, *c.empty) << c.path;
      EXPECT_EQ(entries->empty(), *c.empty) << c.path;
    } else {
      ASSERT_FALSE(empty || entries) << c.path;
      EXPECT_EQ(empty.error().Message(), c.error);
      EXPECT_EQ(entries.error().Message(), c.error);
    }
  }
  auto sub = base::OpenDirectory(t / "dir");
  ASSERT_TRUE(sub);
  // The descriptor form agrees with the path form on the empty subdirectory.
  EXPECT_EQ(*base::IsDirectoryEmpty(sub->get(), t / "dir"), true);
}

}  // namespace

#include "lib/base/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace base {
namespace {

Error LinkRefused() { return Error("refusing to write through a symbolic link"); }

// What is at `name` now: nothing, or a file of any kind but a link or a
// directory.
Result<std::optional<struct stat>> Occupant(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return Fail(ErrnoError("", errno));
  }
  if (S_ISLNK(st.st_mode)) return Fail(LinkRefused());
  if (S_ISDIR(st.st_mode)) return Fail(ErrnoError("", EISDIR));
  return std::optional<struct stat>(st);
}

}  // namespace

Result<FileReplacement> FileReplacement::Begin(const std::string& path, mode_t mode, bool exact_mode) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return Fail(ErrnoError("", EISDIR));
  auto dirfd = OpenDirectory(dir);
  if (!dirfd) return Fail(dirfd.error());
  if (auto there = Occupant(dirfd->get(), name); !there) return Fail(there.error());
  auto file = NewFile::Create(dirfd->get(), mode);
  if (!file) return Fail(file.error());
  return FileReplacement(std::move(*dirfd), std::move(name), std::move(*file), mode, exact_mode);
}

Result<void> FileReplacement::Commit() {
  auto there = Occupant(dir_.get(), name_);
  if (!there) return Fail(there.error());
  mode_t mode = mode_;
  if (*there) {
    // Our own owner where another cannot be given: the group alone may be.
    if (::fchown(fd(), (*there)->st_uid, (*there)->st_gid) != 0) (void)::fchown(fd(), -1, (*there)->st_gid);
    // Set-id bits are not carried over: writing the old file would have
    // cleared them.
    mode = (*there)->st_mode & 0777;
  }
  if ((*there || exact_mode_) && ::fchmod(fd(), mode) != 0) return Fail(ErrnoError("", errno));
  if (::fsync(fd()) != 0) return Fail(ErrnoError("", errno));
  return file_.Commit(dir_.get(), name_);
}

Result<void> ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  auto out = FileReplacement::Begin(path, mode, /*exact_mode=*/true);
  if (!out) return Fail(Error::Wrap(out.error(), "open " + path));
  if (auto ok = WriteAll(out->fd(), data); !ok) return Fail(Error::Wrap(ok.error(), "write " + path));
  if (auto ok = out->Commit(); !ok) return Fail(Error::Wrap(ok.error(), "rename " + path));
  return {};
}

}  // namespace base

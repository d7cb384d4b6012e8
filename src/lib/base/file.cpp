#include "lib/base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <random>

namespace base {
namespace {

// A hidden name no other process or thread picks at the same time.
std::string TempName(std::string_view prefix) {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = std::random_device{}();
  return std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
         std::to_string(seed % 1000000007);
}

// File systems without unnamed files say so in one of these ways.
bool NoTmpfile(int err) { return err == EOPNOTSUPP || err == EISDIR; }

// Links the unnamed file `fd` into `dirfd` as `name`: through /proc, which
// needs no privilege, else by the descriptor itself, which needs
// CAP_DAC_READ_SEARCH. 0 or the errno.
int LinkUnnamed(int fd, int dirfd, const std::string& name) {
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), dirfd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  int err = errno;
  if (err == ENOENT || err == EPERM) {
    if (::linkat(fd, "", dirfd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT) err = errno;
  }
  return err;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  auto fd = OpenFile(path);
  if (!fd) return Fail(fd.error());
  return ReadAll(fd->get(), path, limit);
}

Result<std::string> ReadRegularFile(const std::string& path, size_t limit, int flags, const NotRegularFile& refuse) {
  auto fd = OpenRegularFile(path, flags, refuse);
  if (!fd) return Fail(fd.error());
  return ReadAll(fd->get(), path, limit);
}

Result<UniqueFd> OpenFile(const std::string& path, int flags) {
  auto fd = Open(path, O_RDONLY | flags);
  if (!fd) return FailWrap(fd.error(), "open " + path);
  return fd;
}

Result<UniqueFd> OpenRegularFile(const std::string& path, int flags, const NotRegularFile& refuse) {
  auto fd = OpenFile(path, flags | O_NONBLOCK);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) {
    if (refuse) return Fail(refuse(st.st_mode & S_IFMT));
    if (S_ISDIR(st.st_mode)) return Fail(ErrnoError("read " + path, EISDIR));
    return Fail(Error("read " + path + ": not a regular file"));
  }
  if ((flags & O_NONBLOCK) == 0) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

const Error& ErrFileExists() {
  static const Error err = Error::Sentinel("file exists");
  return err;
}

Result<UniqueFd> CreatePrivateFile(const std::string& path, int flags, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode));
  if (!fd) {
    int err = errno;
    Error e = ErrnoError("open " + path, err);
    if ((flags & O_EXCL) && err == EEXIST) return Fail(Error::Wrapped(e.Message(), ErrFileExists()));
    return Fail(e);
  }
  if (flags & O_NONBLOCK) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  // O_TRUNC keeps the old mode, and a new file has less than `mode` under a
  // strict umask.
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != mode &&
      ::fchmod(fd.get(), mode) != 0) {
    return Fail(ErrnoError("chmod " + path, errno));
  }
  return fd;
}

Result<std::string> ReadAll(int fd, const std::string& path, size_t limit) {
  std::string data;
  char buf[65536];
  for (;;) {
    // One byte past the limit is enough to know the file is too large.
    size_t want = sizeof buf;
    if (limit != kNoSizeLimit) want = std::min(want, limit - data.size() + 1);
    auto n = ReadSome(fd, buf, want);
    if (!n) return FailWrap(n.error(), "read " + path);
    if (*n == 0) return data;
    if (*n > limit - data.size()) return Fail(ErrnoError("read " + path, EFBIG));
    data.append(buf, *n);
  }
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// A stream of its own over the directory `dirfd`; the errno on failure.
std::expected<DirStream, int> StreamOf(int dirfd) {
  UniqueFd fd(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return std::unexpected(errno);
  fd.release();
  return DirStream(d);
}

std::expected<DirStream, int> StreamOf(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return std::unexpected(errno);
  return DirStream(d);
}

// Calls `each` on the entries but "." and ".." until it returns false; the
// errno of a failed read, or 0.
int ForEachEntry(DIR* d, const std::function<bool(const dirent&)>& each) {
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) return errno;
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (!each(*e)) return 0;
  }
}

// The errors of a listing by path: a file where a directory is expected
// fails on reading, as it would after a plain open.
Error ListingError(const std::string& path, bool opening, int err) {
  return ErrnoError((opening && err != ENOTDIR ? "open " : "readdirent ") + path, err);
}

std::vector<DirEntry> Collect(DIR* d, int& err) {
  std::vector<DirEntry> out;
  err = ForEachEntry(d, [&](const dirent& e) {
    out.push_back({e.d_name, e.d_type});
    return true;
  });
  return out;
}

Result<bool> ReadsEmpty(std::expected<DirStream, int> d, const std::string& path) {
  if (!d) return Fail(ListingError(path, true, d.error()));
  bool empty = true;
  if (int err = ForEachEntry(d->get(), [&](const dirent&) { return empty = false; }); err != 0) {
    return Fail(ListingError(path, false, err));
  }
  return empty;
}

}  // namespace

Result<std::vector<DirEntry>> ReadDirectory(const std::string& path) {
  auto d = StreamOf(path);
  if (!d) return Fail(ListingError(path, true, d.error()));
  int err = 0;
  auto out = Collect(d->get(), err);
  if (err != 0) return Fail(ListingError(path, false, err));
  return out;
}

Result<std::vector<DirEntry>> ReadDirectory(int dirfd) {
  auto d = StreamOf(dirfd);
  if (!d) return Fail(ErrnoError("", d.error()));
  int err = 0;
  auto out = Collect(d->get(), err);
  if (err != 0) return Fail(ErrnoError("", err));
  return out;
}

Result<bool> IsDirectoryEmpty(const std::string& path) { return ReadsEmpty(StreamOf(path), path); }

Result<bool> IsDirectoryEmpty(int dirfd, const std::string& path) { return ReadsEmpty(StreamOf(dirfd), path); }

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir " + path, ENOTDIR));
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto ok = MkdirAll(path.substr(0, slash), mode); !ok) return ok;
  }
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int err = errno;
  // Made by someone else meanwhile; a link that leads nowhere is not a directory.
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return Fail(ErrnoError("mkdir " + path, err));
}

std::string TempDirectory() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    if (const char* v = ::secure_getenv(name); v && *v) return v;
  }
  return "/tmp";
}

Result<TempDir> TempDir::Create(const std::string& parent, std::string_view prefix) {
  std::string path = (std::filesystem::path(parent) / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(path.data()) == nullptr) return Fail(ErrnoError("", errno));
  return TempDir(std::move(path));
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    Remove();
    path_ = std::exchange(o.path_, std::string());
  }
  return *this;
}

void TempDir::Remove() {
  if (path_.empty()) return;
  std::error_code ec;  // nothing to do about what cannot be removed
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void> UniqueFd::Close() {
  if (::close(release()) != 0) return Fail(ErrnoError("", errno));
  return {};
}

Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd) return Fail(ErrnoError("", errno));
  return fd;
}

Result<UniqueFd> OpenDirectory(const std::string& path, int flags) {
  return Open(path, O_RDONLY | O_DIRECTORY | flags);
}

Result<UniqueFd> OpenAt(int dirfd, const std::string& name, int flags, mode_t mode) {
  UniqueFd fd(::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return Fail(ErrnoError("", errno));
  return fd;
}

Result<UniqueFd> OpenDirectoryAt(int dirfd, const std::string& name) {
  return OpenAt(dirfd, name, O_RDONLY | O_DIRECTORY);
}

Result<size_t> ReadSome(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(ErrnoError("", errno));
  }
}

Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<NewFile> NewFile::Create(int dirfd, mode_t mode, Kind kind) {
  NewFile f;
  if (kind == Kind::kUnnamed) {
    int fd = ::openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0) {
      f.fd_.reset(fd);
      return f;
    }
    if (!NoTmpfile(errno)) return Fail(ErrnoError("", errno));
  }
  f.dir_.reset(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!f.dir_) return Fail(ErrnoError("", errno));
  for (int attempt = 0;; ++attempt) {
    std::string name = TempName(".vusk-part-");
    int fd = ::openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      f.fd_.reset(fd);
      f.temp_name_ = std::move(name);
      return f;
    }
    if (errno != EEXIST || attempt == 100) return Fail(ErrnoError("", errno));
  }
}

NewFile& NewFile::operator=(NewFile&& o) noexcept {
  if (this != &o) {
    Discard();
    fd_ = std::move(o.fd_);
    dir_ = std::move(o.dir_);
    temp_name_ = std::exchange(o.temp_name_, std::string());
  }
  return *this;
}

NewFile::~NewFile() { Discard(); }

void NewFile::Discard() {
  if (!temp_name_.empty() && dir_) ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
  temp_name_.clear();
  fd_.reset();
  dir_.reset();
}

Result<void> NewFile::Commit(int dirfd, const std::string& name) {
  if (int err = CommitOrErrno(dirfd, name); err != 0) return Fail(ErrnoError("", err));
  return {};
}

int NewFile::CommitOrErrno(int dirfd, const std::string& name) {
  if (!fd_) return EBADF;
  if (named()) {
    if (::renameat(dir_.get(), temp_name_.c_str(), dirfd, name.c_str()) != 0) return errno;
    temp_name_.clear();
    return 0;
  }
  int err = LinkUnnamed(fd_.get(), dirfd, name);
  if (err != EEXIST) return err;
  // Something has the name: link beside it, then rename over it, so that
  // the name always holds either the old file or the new one.
  for (int attempt = 0;; ++attempt) {
    std::string temp = TempName(".vusk-link-");
    err = LinkUnnamed(fd_.get(), dirfd, temp);
    if (err == 0) {
      if (::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) == 0) return 0;
      err = errno;
      ::unlinkat(dirfd, temp.c_str(), 0);
      return err;
    }
    if (err != EEXIST || attempt == 100) return err;
  }
}

Result<UniqueFd> OpenScratchFile(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return UniqueFd(fd);
  if (!NoTmpfile(errno)) return Fail(ErrnoError("creating a temporary file in " + dir, errno));
  std::string path = dir + "/" + TempName(".vusk-scratch-");
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("creating a temporary file in " + dir, errno));
  ::unlink(path.c_str());
  return UniqueFd(fd);
}

Result<std::string> FollowLinks(const std::string& path) {
  // By hand: a dangling link names the file to create, which realpath
  // would refuse.
  std::string target = path;
  for (int hops = 0;; ++hops) {
    if (hops == 40) return Fail(ErrnoError("", ELOOP));
    std::string link(4096, '\0');
    ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n < 0) {
      if (errno == EINVAL || errno == ENOENT) return target;  // not a link, or nothing there yet
      return Fail(ErrnoError("", errno));
    }
    if (static_cast<size_t>(n) == link.size()) return Fail(ErrnoError("", ENAMETOOLONG));
    link.resize(static_cast<size_t>(n));
    if (link.starts_with("/")) {
      target = link;
    } else {
      auto slash = target.rfind('/');
      target = slash == std::string::npos ? link : target.substr(0, slash + 1) + link;
    }
  }
}

namespace {

// Whether `name` is what a save of a process that is gone left behind:
// ".vusk-link-PID-..." or ".vusk-part-PID-..." with no process PID.
bool LeftByAGoneProcess(std::string_view name) {
  for (std::string_view prefix : {".vusk-link-", ".vusk-part-"}) {
    if (!name.starts_with(prefix)) continue;
    name.remove_prefix(prefix.size());
    auto dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9) return false;
    pid_t pid = 0;
    for (char c : name.substr(0, dash)) {
      if (c < '0' || c > '9') return false;
      pid = pid * 10 + (c - '0');
    }
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
  }
  return false;
}

// Removes the regular files that LeftByAGoneProcess names in `dirfd`; what
// cannot be removed stays.
void RemoveLeftovers(int dirfd) {
  auto entries = ReadDirectory(dirfd);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!LeftByAGoneProcess(e.name)) continue;
    struct stat st {};
    if (::fstatat(dirfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(dirfd, e.name.c_str(), 0);
    }
  }
}

bool ClosedToWriting(const std::string& dir) {
  return ::faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) != 0 &&
         (errno == EACCES || errno == EPERM || errno == EROFS);
}

// The file `target` (no link) written again and cut to size: the same
// file, with its mode, links and mounts. A file-size limit or a full disk
// stops it before the file is touched, as it stops a rename's new file.
Result<void> RewriteInPlace(const std::string& path, const std::string& target, std::string_view data) {
  auto fd = OpenAt(AT_FDCWD, target, O_WRONLY | O_NONBLOCK);
  if (!fd) return FailWrap(fd.error(), "open " + path);
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error("open " + path + ": not a regular file"));
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && data.size() > limit.rlim_cur) {
    return Fail(ErrnoError("write " + path, EFBIG));
  }
  // Space reserved, the size kept until it is written; where the file system
  // cannot reserve, the write finds out.
  if (!data.empty() && ::fallocate(fd->get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(data.size())) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    return Fail(ErrnoError("write " + path, errno));
  }
  if (auto ok = WriteAll(fd->get(), data); !ok) return Fail(Error::Wrap(ok.error(), "write " + path));
  if (::ftruncate(fd->get(), static_cast<off_t>(data.size())) != 0) return Fail(ErrnoError("truncate " + path, errno));
  if (::fsync(fd->get()) != 0) return Fail(ErrnoError("sync " + path, errno));
  if (auto ok = fd->Close(); !ok) return Fail(Error::Wrap(ok.error(), "write " + path));
  return {};
}

}  // namespace

bool DirectoryOfClosedToWriting(const std::string& path) {
  auto slash = path.rfind('/');
  return ClosedToWriting(slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash)));
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto followed = FollowLinks(path);
  if (!followed) return Fail(Error::Wrap(followed.error(), "open " + path));
  const std::string& target = *followed;
  auto slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  struct stat st {};
  const bool exists = ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // A new file renamed over it would leave the other names of the file with
  // the old content.
  if (exists && st.st_nlink > 1) return RewriteInPlace(path, target, data);
  if (exists && ClosedToWriting(dir)) return RewriteInPlace(path, target, data);
  auto dirfd = OpenDirectory(dir);
  if (!dirfd) return FailWrap(dirfd.error(), "open " + path);
  RemoveLeftovers(dirfd->get());
  auto file = NewFile::Create(dirfd->get(), mode);
  if (!file) return Fail(Error::Wrap(file.error(), "open " + path));
  // The umask has no say: the file gets exactly `mode`.
  if (::fchmod(file->fd(), mode) != 0) return Fail(ErrnoError("chmod " + path, errno));
  if (auto ok = file->Write(data); !ok) return Fail(Error::Wrap(ok.error(), "write " + path));
  if (::fsync(file->fd()) != 0) return Fail(ErrnoError("sync " + path, errno));
  int err = file->CommitOrErrno(dirfd->get(), name);
  // A mount point (a file bound into a container) cannot be renamed over,
  // nor can a file across file systems.
  if (exists && (err == EBUSY || err == EXDEV)) return RewriteInPlace(path, target, data);
  if (err != 0) return Fail(ErrnoError("rename " + path, err));
  return {};
}

}  // namespace base

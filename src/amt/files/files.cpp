#include "amt/files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <vector>

namespace amt::files {
namespace {

bool SameFile(int fd, const std::string& path) {
  struct stat open_st {};
  struct stat path_st {};
  return ::fstat(fd, &open_st) == 0 && ::lstat(path.c_str(), &path_st) == 0 && open_st.st_dev == path_st.st_dev &&
         open_st.st_ino == path_st.st_ino;
}

// `prefix` and the six characters mkdtemp puts after it.
bool IsScratchName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> ReadFileNoFollow(const std::string& path) {
  auto fd = base::OpenFile(path, O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return base::Fail("open " + path + ": not a regular file");
  return base::ReadAll(fd->get(), path);
}

base::Result<ScratchDir> ScratchDir::Create(const std::string& parent, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = (std::filesystem::path(parent) / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(path.data()) == nullptr) return base::Fail(base::ErrnoError("", errno));
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      int err = errno;
      if (err == ENOENT) continue;  // swept away before it was locked
      ::rmdir(path.c_str());
      return base::Fail(base::ErrnoError("", err));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      // A sweep took it in the moment before it was locked, and removes it.
      if (errno == EWOULDBLOCK) continue;
      // A file system without locks: nothing can sweep it either.
      return ScratchDir(std::move(path), std::move(fd));
    }
    if (SameFile(fd.get(), path)) return ScratchDir(std::move(path), std::move(fd));
  }
  return base::Fail(base::ErrnoError("", EEXIST));
}

void ScratchDir::Sweep(const std::string& parent, std::string_view prefix) {
  base::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  std::vector<std::string> names;
  if (DIR* d = ::fdopendir(::dup(dir.get()))) {
    while (const dirent* e = ::readdir(d)) {
      if (IsScratchName(e->d_name, prefix)) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  for (const auto& name : names) {
    base::UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    // A live owner holds the lock; a dead one no longer does.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(parent) / name, ec);
  }
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  // Removed before the lock goes, so that no sweep meets it half removed.
  std::error_code ec;  // nothing to do about what cannot be removed
  std::filesystem::remove_all(path_, ec);
}

}  // namespace amt::files

#include "amt/files/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

namespace amt::files {
namespace {

bool SameFile(int fd, const std::string& path) {
  struct stat open_st {};
  struct stat path_st {};
  return ::fstat(fd, &open_st) == 0 && ::lstat(path.c_str(), &path_st) == 0 && open_st.st_dev == path_st.st_dev &&
         open_st.st_ino == path_st.st_ino;
}

// `prefix` and the six characters base::TempDir puts after it.
bool IsScratchName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

enum class Lock { kTaken, kHeld, kUnsupported };

// An exclusive lock on an open directory, without waiting.
Lock TryLock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::kTaken;
  return errno == EWOULDBLOCK ? Lock::kHeld : Lock::kUnsupported;
}

}  // namespace

base::Result<ScratchDir> ScratchDir::Create(const std::string& parent, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto dir = base::TempDir::Create(parent, prefix);
    if (!dir) return base::Fail(dir.error());
    auto fd = base::OpenDirectory(dir->path(), O_NOFOLLOW);
    if (!fd) {
      // Swept away before it was locked: whatever has the name now is not ours.
      if (base::IsNotExist(fd.error())) {
        dir->release();
        continue;
      }
      return base::Fail(fd.error());
    }
    switch (TryLock(fd->get())) {
      case Lock::kTaken: break;
      // A sweep took it in the moment before it was locked, and removes it.
      case Lock::kHeld: dir->release(); continue;
      // A file system without locks: nothing can sweep it either.
      case Lock::kUnsupported: return ScratchDir(std::move(*dir), std::move(*fd));
    }
    if (SameFile(fd->get(), dir->path())) return ScratchDir(std::move(*dir), std::move(*fd));
    dir->release();
  }
  return base::Fail(base::ErrnoError("", EEXIST));
}

void ScratchDir::Sweep(const std::string& parent, std::string_view prefix) {
  auto dir = base::OpenDirectory(parent);
  if (!dir) return;
  auto entries = base::ReadDirectory(dir->get());
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!IsScratchName(e.name, prefix)) continue;
    auto fd = base::OpenDirectoryAt(dir->get(), e.name);
    struct stat st {};
    if (!fd || ::fstat(fd->get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    // A live owner holds the lock; a dead one no longer does.
    if (TryLock(fd->get()) != Lock::kTaken) continue;
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(parent) / e.name, ec);
  }
}

base::Result<StoreLock> StoreLock::Take(const std::string& store) {
  auto fd = base::OpenDirectory(store);
  if (!fd) return base::Fail(base::Error::Wrap(fd.error(), "locking local store " + store));
  if (TryLock(fd->get()) == Lock::kHeld) {
    return base::Fail("local store " + store + " is in use by another pull or push; run again once it has ended");
  }
  return StoreLock(std::move(*fd));
}

}  // namespace amt::files

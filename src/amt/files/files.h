// The scratch directories of mirroring runs, and the lock of the local store.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"
#include "lib/base/file.h"

namespace amt::files {

// A base::TempDir that stays locked while its owner lives, so that Sweep can
// tell the directories of runs that were killed from those of runs still at
// work.
class ScratchDir {
 public:
  // The error carries the system's text alone, with its kind.
  static base::Result<ScratchDir> Create(const std::string& parent, std::string_view prefix);
  // Removes the directories that Create made in `parent` under `prefix` for
  // this user and whose owners have gone, killed ones included. Whatever
  // cannot be looked at or removed is left alone.
  static void Sweep(const std::string& parent, std::string_view prefix);

  ScratchDir(ScratchDir&&) noexcept = default;
  ScratchDir& operator=(ScratchDir&&) = delete;

  const std::string& path() const { return dir_.path(); }

 private:
  ScratchDir(base::TempDir dir, base::UniqueFd lock) : lock_(std::move(lock)), dir_(std::move(dir)) {}

  // In this order, so that the directory is removed before the lock goes
  // and no sweep meets it half removed.
  base::UniqueFd lock_;  // the directory itself, locked
  base::TempDir dir_;
};

// The local store taken by one pull or push: a second run on the same store
// fails at once rather than mix its files with those of the first. Held
// while its owner lives; a run that ends in any way, killed included, gives
// it up. On a file system without locks the store is not locked.
class StoreLock {
 public:
  static base::Result<StoreLock> Take(const std::string& store);

 private:
  explicit StoreLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;  // the store directory, locked
};

}  // namespace amt::files

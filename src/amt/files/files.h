// File reads of mirroring with Go's error texts ("open PATH: no such file or
// directory"), and the scratch directories of its runs.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"
#include "lib/base/file.h"

namespace amt::files {

// base::ReadFile for a file that came from outside, in a directory of ours: a link
// in its place is refused rather than followed, and so is anything but a
// regular file.
base::Result<std::string> ReadFileNoFollow(const std::string& path);

// A new directory of mode 0700 named `prefix` and six random characters in
// `parent`, removed with everything in it when its owner goes. It stays
// locked while its owner lives, so that Sweep can tell the directories of
// runs that were killed from those of runs still at work.
class ScratchDir {
 public:
  // The error carries the system's text alone, with its kind.
  static base::Result<ScratchDir> Create(const std::string& parent, std::string_view prefix);
  // Removes the directories that Create made in `parent` under `prefix` for
  // this user and whose owners have gone, killed ones included. Whatever
  // cannot be looked at or removed is left alone.
  static void Sweep(const std::string& parent, std::string_view prefix);

  ScratchDir(ScratchDir&& o) noexcept : path_(std::exchange(o.path_, std::string())), lock_(std::move(o.lock_)) {}
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir();

  const std::string& path() const { return path_; }

 private:
  ScratchDir(std::string path, base::UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}

  std::string path_;
  base::UniqueFd lock_;  // the directory itself, locked
};

}  // namespace amt::files

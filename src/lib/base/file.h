// Files: reading a whole file; an owning descriptor; files that get their
// name only once they are complete, so that a process killed while writing
// never leaves a partial file under a final name nor a temporary behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"

namespace base {

// The file's bytes. Errors read "open PATH: ..." or "read PATH: ..." (a
// directory opens, and fails only on reading); a missing file has the
// kNotExist kind.
Result<std::string> ReadFile(const std::string& path);

// Closes its descriptor when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Below, errors carry the system's text alone ("no space left on device"),
// with its kind; callers put the step and the path in front.

// Writes all of `data`, retrying short and interrupted writes.
Result<void> WriteAll(int fd, std::string_view data);

// A file written without a name and linked into place by Commit (O_TMPFILE).
// Where the file system has no unnamed files, it lives under a hidden name in
// its directory until Commit renames it, and is removed if it is dropped
// uncommitted. Not bound to a thread: one thread may write it and another
// commit it, one at a time.
class NewFile {
 public:
  enum class Kind { kUnnamed, kNamed };

  // A file on the file system of the directory `dirfd` with the permission
  // bits `mode` less the umask. kNamed asks for the fallback directly.
  static Result<NewFile> Create(int dirfd, mode_t mode, Kind kind = Kind::kUnnamed);

  NewFile(NewFile&& o) noexcept { *this = std::move(o); }
  NewFile& operator=(NewFile&& o) noexcept;
  ~NewFile();

  int fd() const { return fd_.get(); }
  bool named() const { return !temp_name_.empty(); }
  Result<void> Write(std::string_view data) { return WriteAll(fd_.get(), data); }

  // Gives the file the name `name` in `dirfd` (a directory on the same file
  // system), replacing a file or link of that name in one step; a directory
  // there is an error. The file stays open for reading.
  Result<void> Commit(int dirfd, const std::string& name);

 private:
  NewFile() = default;
  void Discard();

  UniqueFd fd_;
  UniqueFd dir_;           // the fallback's directory
  std::string temp_name_;  // the fallback's hidden name; empty once committed
};

// An unnamed read-write file in `dir` for data that is never kept: nothing
// of it remains once the descriptor is closed or the process ends. Without
// O_TMPFILE, a file made there is unlinked at once.
Result<UniqueFd> OpenScratchFile(const std::string& dir);

// Replaces the file at `path` with `data` in one step, mode `mode` exactly:
// written unnamed beside the file, synced, then renamed over it. A symbolic
// link at `path` (or a chain of them) is followed, and its final target is
// replaced, so that the link stays a link. Errors name `path` and the step
// ("open PATH: ...", "write PATH: ...", "rename PATH: ...").
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace base

// Files: opening, reading and writing them, and reading directories; an
// owning descriptor; files that get their name only once they are complete,
// so that a process killed while writing never leaves a partial file under a
// final name nor a temporary behind; directories made with their parents;
// temporary directories that go when their owner does.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace base {

inline constexpr size_t kNoSizeLimit = std::numeric_limits<size_t>::max();

// The file's bytes. Errors read "open PATH: ..." or "read PATH: ..." (a
// directory opens, and fails only on reading); a missing file has the
// kNotExist kind. A file of more than `limit` bytes fails with "read PATH:
// file too large" once the limit is passed, so that nothing larger is held.
Result<std::string> ReadFile(const std::string& path, size_t limit = kNoSizeLimit);

// How a file that is not a regular one is refused: given its type
// (st_mode & S_IFMT), the error to return.
using NotRegularFile = std::function<Error(mode_t type)>;

// The same for a file that must be a regular one, opened as OpenRegularFile
// opens it.
Result<std::string> ReadRegularFile(const std::string& path, size_t limit = kNoSizeLimit, int flags = 0,
                                    const NotRegularFile& refuse = nullptr);

// Closes its descriptor when it goes, or when Close says whether closing
// failed (which can lose what was written).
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
  // The error carries the system's text alone, with its kind.
  Result<void> Close();

 private:
  int fd_ = -1;
};

// Opens `path` for reading, close-on-exec, with `flags` added (O_NOFOLLOW,
// O_NONBLOCK); errors read "open PATH: ...".
Result<UniqueFd> OpenFile(const std::string& path, int flags = 0);

// Opens `path` for reading as OpenFile does, if it is a regular file. The
// open does not wait, so that a named pipe or a device there is refused
// instead of holding the caller: by `refuse`, or else as "read PATH: is a
// directory" or "read PATH: not a regular file". Reads of the file block as
// usual.
Result<UniqueFd> OpenRegularFile(const std::string& path, int flags = 0, const NotRegularFile& refuse = nullptr);

// Opens `path` for writing, close-on-exec, with `flags` added (O_TRUNC,
// O_EXCL, O_NONBLOCK, which keeps only the open from waiting), creating it
// with `mode` less the umask. A regular file there, new or not, gets `mode`
// exactly, so that what it is to hold is not readable by whoever could read
// the old file; a device or a named pipe keeps the mode it shares with
// others. Errors read "open PATH: ..." or "chmod PATH: ..."; a file that
// O_EXCL meets is an error that Is(ErrFileExists()).
Result<UniqueFd> CreatePrivateFile(const std::string& path, int flags, mode_t mode = 0600);
const Error& ErrFileExists();

// The rest of the open file `fd`, read as ReadFile reads; `path` names it in
// the errors.
Result<std::string> ReadAll(int fd, const std::string& path, size_t limit = kNoSizeLimit);

// The entries of the directory `path` but "." and "..", in the order the
// system lists them; `type` is the listing's DT_ value (DT_UNKNOWN where the
// file system does not tell). Errors read "open PATH: ..." or "readdirent
// PATH: ..."; a path that is no directory fails as a read would
// ("readdirent PATH: not a directory").
struct DirEntry {
  std::string name;
  unsigned char type;
};
Result<std::vector<DirEntry>> ReadDirectory(const std::string& path);

// Whether the directory `path` holds no entry but "." and "..", read no
// further than its first entry; errors as ReadDirectory's.
Result<bool> IsDirectoryEmpty(const std::string& path);
// The same of the open directory `dirfd`, read through a descriptor of its
// own so that the offset of `dirfd` stays as it was; `path` names it in the
// errors.
Result<bool> IsDirectoryEmpty(int dirfd, const std::string& path);

// Makes the directory `path` and whichever of its parents are missing, each
// with `mode` less the umask; existing directories, or links to them, are
// fine. Errors read "mkdir DIR: ..." for the first DIR that could not be
// made, or that is something other than a directory.
Result<void> MkdirAll(const std::string& path, mode_t mode);

// The directory for temporary files: $TMPDIR, $TMP, $TEMP or $TEMPDIR, the
// first one set and not empty, else /tmp.
std::string TempDirectory();

// A new directory of mode 0700 named `prefix` and six random characters in
// `parent`, removed with everything in it when its owner goes.
class TempDir {
 public:
  // The error carries the system's text alone, with its kind.
  static Result<TempDir> Create(const std::string& parent, std::string_view prefix);

  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, std::string())) {}
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { Remove(); }

  const std::string& path() const { return path_; }
  // Gives the directory up without removing it.
  std::string release() { return std::exchange(path_, std::string()); }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  void Remove();

  std::string path_;
};

// Below, errors carry the system's text alone ("no space left on device"),
// with its kind; callers put the step and the path in front.

// open(2) of `path`, close-on-exec, with `flags` and `mode` as given.
Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode = 0);
// The directory `path`, opened for reading with `flags` added (O_NOFOLLOW).
Result<UniqueFd> OpenDirectory(const std::string& path, int flags = 0);

// openat(2) of `name` in the directory `dirfd` (AT_FDCWD: the working
// directory), close-on-exec, never following a symbolic link in the last
// place of `name`: a link there fails.
Result<UniqueFd> OpenAt(int dirfd, const std::string& name, int flags, mode_t mode = 0);
// The directory `name` in `dirfd`, opened for reading as OpenAt opens it.
Result<UniqueFd> OpenDirectoryAt(int dirfd, const std::string& name);

// The entries of the open directory `dirfd`, as ReadDirectory gives them,
// read through a descriptor of its own.
Result<std::vector<DirEntry>> ReadDirectory(int dirfd);

// read(2) of up to `size` bytes into `buf`, retried when interrupted; 0 at
// the end.
Result<size_t> ReadSome(int fd, char* buf, size_t size);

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
  // The same, with the system's error number (0: done).
  int CommitOrErrno(int dirfd, const std::string& name);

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

// Where a chain of symbolic links at `path` ends: `path` itself when it is
// no link, and the name a dangling link gives when nothing is there yet.
// The error carries the system's text alone.
Result<std::string> FollowLinks(const std::string& path);

// Replaces the file at `path` with `data` in one step, mode `mode` exactly:
// written unnamed beside the file, synced, then renamed over it. A symbolic
// link at `path` (or a chain of them) is followed, and its final target is
// replaced, so that the link stays a link. Errors name `path` and the step
// ("open PATH: ...", "write PATH: ...", "rename PATH: ...").
//
// Where a rename would break the file or cannot be done, the existing file
// is rewritten in place instead (written, cut to size, synced; it keeps its
// mode): a file of more than one link, a directory the caller may not write
// to, a mount point (a file bound in alone) or another file system (EBUSY,
// EXDEV). That is no single step: callers hold a lock across it.
//
// Saves killed part way may leave hidden files beside the target, which hold
// what was being written: ".vusk-link-PID-..." and ".vusk-part-PID-...". A
// save first removes those of processes no longer running.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Whether the caller may not make a file in the directory of `path` (no
// link followed): a rename there cannot be done.
bool DirectoryOfClosedToWriting(const std::string& path);

}  // namespace base

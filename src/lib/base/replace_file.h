// Files of a working directory that are replaced as a whole and never written
// through: a symbolic link in the file's place is refused rather than
// followed, so a directory that came from elsewhere cannot steer a write to
// a file outside it, and the new file keeps the mode (and, where the system
// permits, the owner) of the one it replaces, as overwriting it in place
// would.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/file.h"

namespace base {

// The new content of the file at `path`, written unnamed beside it and put
// in place by Commit in one step. Errors carry the cause alone, with its
// kind; callers put the step and the path in front.
class FileReplacement {
 public:
  // Refuses a symbolic link at `path`, dangling or not, and a directory. A
  // file that is not there yet gets `mode`: exactly, or less the umask.
  static Result<FileReplacement> Begin(const std::string& path, mode_t mode, bool exact_mode);

  int fd() const { return file_.fd(); }

  // Gives the file the permission bits and owner of the file it replaces,
  // syncs it and puts it in place, refusing a link that has appeared there
  // meanwhile. A link that appears in the last instant is replaced, never
  // followed.
  Result<void> Commit();

 private:
  FileReplacement(UniqueFd dir, std::string name, NewFile file, mode_t mode, bool exact_mode)
      : dir_(std::move(dir)), name_(std::move(name)), file_(std::move(file)), mode_(mode), exact_mode_(exact_mode) {}

  UniqueFd dir_;
  std::string name_;
  NewFile file_;
  mode_t mode_;
  bool exact_mode_;
};

// The whole file at once, a new one with `mode` exactly. Errors read
// "open PATH: ...", "write PATH: ..." or "rename PATH: ...".
Result<void> ReplaceFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace base

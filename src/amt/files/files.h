// File reads and writes with Go's error texts ("open PATH: no such file or
// directory"), shared by the mirroring packages.
#pragma once

#include <sys/types.h>
#include <string>

#include "lib/base/error.h"

namespace amt::files {

// base::ReadFile for a file that came from outside, in a directory of ours: a link
// in its place is refused rather than followed, and so is anything but a
// regular file.
base::Result<std::string> ReadFileNoFollow(const std::string& path);

// Writes `data` as the whole content of `path`, which ends up with `mode`
// whether or not it existed before.
base::Result<void> WriteFile(const std::string& path, const std::string& data, mode_t mode);

}  // namespace amt::files

// Reading a whole file, with open and read errors alike reported.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace base {

// The file's bytes. Errors read "open PATH: ..." or "read PATH: ..." (a
// directory opens, and fails only on reading); a missing file has the
// kNotFound kind.
Result<std::string> ReadFile(const std::string& path);

}  // namespace base

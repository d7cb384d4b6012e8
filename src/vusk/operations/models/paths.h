// Lexical path operations of the push source on "/"-separated paths: nothing
// is looked up on disk, so symbolic links are not followed.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace vusk::operations::models {

inline constexpr char kPathSeparator = '/';

// The shortest equivalent path: repeated separators, "." elements, each name
// with the ".." after it and any ".." right after the root dropped, no
// trailing separator; leading ".." of a relative path stay; empty gives ".".
std::string cleanPath(std::string_view path);
// `dir` and `name` joined by a separator and cleaned; an empty one is left out.
std::string joinPath(std::string_view dir, std::string_view name);
// The cleaned absolute form, relative to the working directory.
base::Result<std::string> absPath(std::string_view path);
// The path from `base` to `target`, lexically; an error when there is none.
base::Result<std::string> relPath(std::string_view base, std::string_view target);

}  // namespace vusk::operations::models

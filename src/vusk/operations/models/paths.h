// Lexical path operations of the push source, with the rules of Go's
// path/filepath on a system whose separator is "/".
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace vusk::operations::models {

inline constexpr char kPathSeparator = '/';

std::string cleanPath(std::string_view path);
std::string joinPath(std::string_view dir, std::string_view name);
// The cleaned absolute form, relative to the working directory.
base::Result<std::string> absPath(std::string_view path);
// The path from `base` to `target`, lexically; an error when there is none.
base::Result<std::string> relPath(std::string_view base, std::string_view target);

}  // namespace vusk::operations::models

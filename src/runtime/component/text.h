// Small text operations of the help renderer.
#pragma once

#include <string>
#include <string_view>

namespace runtime::component {

// The text followed by blanks up to `width` code points; a longer text whole.
std::string Rpad(std::string_view s, int width);
// The text without its trailing Unicode white space.
std::string TrimRightSpace(std::string_view s);
// Whether the text begins with the prefix (case-sensitive).
bool BeginsWith(std::string_view s, std::string_view prefix);

}  // namespace runtime::component

// Go's %q quoting, the form in which names and paths reach users in messages.
#pragma once

#include <string>
#include <string_view>

namespace base {

// A double-quoted Go string literal with backslash escapes (Go's %q).
std::string Quote(std::string_view s);

}  // namespace base

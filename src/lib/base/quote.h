// Go's %q quoting, the form in which names and paths reach users in messages.
#pragma once

#include <string>
#include <string_view>

namespace base {

// A double-quoted Go string literal with backslash escapes (Go's %q).
std::string Quote(std::string_view s);

// The text as it stands, but for what %q escapes besides quotes and
// backslashes (control characters, other unprintable characters, invalid
// UTF-8), written as %q writes it: a name from a peer cannot drive the
// terminal or start a line of its own.
std::string Printable(std::string_view s);

}  // namespace base

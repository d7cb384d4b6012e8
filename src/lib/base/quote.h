// Go's %q quoting, the form in which names and paths reach users in messages.
#pragma once

#include <string>
#include <string_view>

namespace base {

// A double-quoted Go string literal with backslash escapes (Go's %q).
std::string Quote(std::string_view s);

// Text from elsewhere as it may reach a terminal: unchanged when every
// character prints, else Quote(s), so that it can neither move the cursor,
// start an escape sequence nor begin another line or table cell.
std::string QuoteUnprintable(std::string_view s);

}  // namespace base

// Quoting with backslash escapes, the form in which names and paths reach
// users in messages.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The text in double quotes: \" and \\, \a \b \f \n \r \t \v, other control
// characters and each byte of invalid UTF-8 as \xXX, other unprintable
// characters (non-ASCII spaces, format characters, private use) as \uXXXX or
// \UXXXXXXXX, everything else as it is.
std::string Quote(std::string_view s);

// The text as it stands, but for what Quote escapes besides quotes and
// backslashes (control characters, other unprintable characters, invalid
// UTF-8), written as Quote writes it: a name from a peer cannot drive the
// terminal or start a line of its own.
std::string Printable(std::string_view s);

}  // namespace base

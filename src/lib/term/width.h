// Text measured in the columns a terminal gives it: wide characters take two,
// combining marks none.
#pragma once

#include <string>
#include <string_view>

namespace term {

// Invalid UTF-8 bytes and control characters each become U+FFFD, so that the
// text is valid UTF-8 and cannot move the cursor or start an escape sequence.
std::string Printable(std::string_view s);

// Columns of printable UTF-8 text. Without the C library's Unicode tables
// every character counts one column.
int DisplayWidth(std::string_view s);

// The longest start of `s` within `cols` columns, cut between characters
// (combining marks stay with the character before them).
std::string_view WidthPrefix(std::string_view s, int cols);

// The longest end of `s` within `cols` columns that starts at a character
// taking columns (not at a combining mark cut off from its base).
std::string_view WidthSuffix(std::string_view s, int cols);

}  // namespace term

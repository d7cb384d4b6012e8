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

// The end of `s` within its last `max_bytes` bytes, moved forward to the
// next start of a character that takes columns, so that neither a character
// nor a letter and its combining marks are split. It never takes more
// columns than bytes.
std::string_view ByteSuffix(std::string_view s, size_t max_bytes);

}  // namespace term

// Messages written to a terminal, where a peer's text may sit inside them.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/quote.h"

namespace base {

// Printable on the text between line ends and tabs, which stay: they lay out
// messages of several lines and the framework's suggestions. Every other
// control character, unprintable character or invalid byte is escaped, so
// that no text inside a message can move the cursor or retitle the window.
// Meant for the few places that print messages, so that no message can
// forget.
inline std::string PrintableLines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t start = 0;;) {
    size_t end = s.find_first_of("\n\t", start);
    out += Printable(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    out += s[end];
    start = end + 1;
  }
}

}  // namespace base

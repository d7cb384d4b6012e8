/*
 * Pads and trims UTF-8 text rune by rune through base::DecodeRune, so widths count code points and
 * a cut never splits a multi-byte character.
 */
#include "runtime/component/text.h"

#include "lib/base/strings.h"
#include "lib/base/utf8.h"

namespace runtime::component {

std::string Rpad(std::string_view s, int width) {
  long n = 0;
  // n counts runes, not bytes: for "é" (two bytes) n is 1, so a width of 3 appends two blanks.
  for (size_t i = 0; i < s.size(); ++n) i += base::DecodeRune(s, i).second;
  std::string out(s);
  if (n < width) out.append(static_cast<size_t>(width - n), ' ');
  return out;
}

std::string TrimRightSpace(std::string_view s) {
  size_t end = 0;  // one past the last non-space rune
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = base::DecodeRune(s, i);
    i += len;
    if (!base::IsSpaceRune(r)) end = i;
  }
  return std::string(s.substr(0, end));
}

bool BeginsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

}  // namespace runtime::component

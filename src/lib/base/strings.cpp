/*
 * Trims and splits text by white space, decoding it as UTF-8 with DecodeRune and testing each code
 * point with IsSpaceRune. Split and Join work on bytes and separators, and FormatList builds on
 * Join.
 */
#include "lib/base/strings.h"

#include <cstdint>

#include "lib/base/utf8.h"

namespace base {

bool IsSpaceRune(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    // Code points 0x2000 to 0x200A form one unbroken run, so they are tested as a range instead of
    // being listed as cases.
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    // An invalid byte decodes to -1, which IsSpaceRune rejects, so invalid bytes stop the trim and
    // are kept.
    auto [r, n] = DecodeRune(s, start);
    if (!IsSpaceRune(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    auto [r, n] = DecodeRune(s, k);
    // If the rune found by stepping back does not end exactly at `end`, the tail is invalid and is
    // kept. For example, with "a\x80", k steps back to 0 and decodes 'a' with length 1; 0 + 1 !=
    // 2, so the trim stops.
    if (k + n != end || !IsSpaceRune(r)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool in = false;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (IsSpaceRune(r)) {
      // The string is moved out, then cleared, so that `cur` is in a known empty state for the
      // next field.
      if (in) out.push_back(std::move(cur)), cur.clear();
      in = false;
    } else {
      cur.append(s.substr(i, n));
      in = true;
    }
    i += n;
  }
  if (in) out.push_back(std::move(cur));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator splits per byte, not per rune. For an empty input this gives no items,
  // whereas a non-empty separator gives one empty item.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    // Adjacent and trailing separators give empty items. For example, Split("a,,b,", ",") gives
    // "a", "", "b", "".
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string FormatList(const std::vector<std::string>& items) { return "[" + Join(items, " ") + "]"; }

}  // namespace base

#include "lib/base/quote.h"

#include <cstdint>
#include <cstdio>

#include "lib/base/utf8.h"

namespace base {

namespace {

// Whether a code point is shown as it is. Not: controls, non-ASCII spaces and
// separators, format characters (soft hyphen, bidirectional marks, byte order
// mark), U+FFFE and U+FFFF, private use and all from U+E0000 on. Unassigned
// code points pass.
bool IsPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xE0000) return false;
  return true;
}

void AppendHex(std::string& out, const char* prefix, uint32_t v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, width, v);
  out += buf;
}

}  // namespace

namespace {

// Quote's escapes; `bare` leaves `"` and `\` as they are, for text shown
// without quotes.
void AppendEscaped(std::string& out, std::string_view s, bool bare) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += bare ? "\\" : "\\\\"; break;
      case '"': out += bare ? "\"" : "\\\""; break;
      default:
        if (IsPrint(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x20 || r == 0x7F) {
          AppendHex(out, "\\x", static_cast<uint32_t>(r), 2);
        } else if (r < 0x10000) {
          AppendHex(out, "\\u", static_cast<uint32_t>(r), 4);
        } else {
          AppendHex(out, "\\U", static_cast<uint32_t>(r), 8);
        }
    }
    i += n;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  AppendEscaped(out, s, false);
  out += '"';
  return out;
}

std::string Printable(std::string_view s) {
  std::string out;
  AppendEscaped(out, s, true);
  return out;
}

}  // namespace base

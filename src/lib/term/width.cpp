/*
 * Decodes UTF-8 into characters with byte position, length and column width, the width taken from
 * wcwidth under a Unicode locale. That locale is switched in for the calling thread only while
 * Chars runs. Printable replaces undecodable bytes and controls; DisplayWidth, WidthPrefix and
 * ByteSuffix measure or cut text over the character list.
 */
#include "lib/term/width.h"

#include <locale.h>
#include <wchar.h>

#include <cstdint>
#include <vector>

#include "lib/base/casemap.h"
#include "lib/base/utf8.h"

namespace term {

namespace {

// Selects the Unicode tables for wcwidth on this thread while it lives.
class UnicodeTables {
 public:
  // uselocale changes only this thread's locale and the destructor puts the old one back; with no
  // Unicode locale nothing is switched.
  UnicodeTables() : loc_(base::UnicodeLocale()) {
    if (loc_ != static_cast<locale_t>(nullptr)) old_ = uselocale(loc_);
  }
  ~UnicodeTables() {
    if (loc_ != static_cast<locale_t>(nullptr)) uselocale(old_);
  }
  UnicodeTables(const UnicodeTables&) = delete;
  UnicodeTables& operator=(const UnicodeTables&) = delete;

  int Width(int32_t r) const {
    if (r >= 0x20 && r < 0x7F) return 1;
    if (loc_ == static_cast<locale_t>(nullptr)) return 1;
    int w = wcwidth(static_cast<wchar_t>(r));
    return w < 0 ? 1 : w;  // unassigned here: most terminals give it one column
  }

 private:
  locale_t loc_;
  locale_t old_ = static_cast<locale_t>(nullptr);
};

bool IsControl(int32_t r) { return r < 0x20 || (r >= 0x7F && r < 0xA0); }

struct Char {
  size_t pos, len;
  int width;
};

std::vector<Char> Chars(std::string_view s) {
  UnicodeTables tables;
  std::vector<Char> out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(s, i);
    out.push_back({i, n, tables.Width(r)});
    i += n;
  }
  return out;
}

}  // namespace

std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(s, i);
    // A negative rune marks an undecodable unit; it and each control become one U+FFFD.
    if (r < 0 || IsControl(r)) {
      base::AppendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

int DisplayWidth(std::string_view s) {
  int cols = 0;
  bool ascii = true;
  // With no byte at 0x80 or above, each byte is one column and no locale is needed.
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return static_cast<int>(s.size());
  for (const Char& c : Chars(s)) cols += c.width;
  return cols;
}

std::string_view WidthPrefix(std::string_view s, int cols) {
  size_t end = 0;
  int used = 0;
  for (const Char& c : Chars(s)) {
    // Stops at the first character that would not fit, so a zero-width mark after a kept character
    // is kept too.
    if (used + c.width > cols) break;
    used += c.width;
    end = c.pos + c.len;
  }
  return s.substr(0, end);
}

std::string_view ByteSuffix(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  const size_t from = s.size() - max_bytes;
  for (const Char& c : Chars(s)) {
    // Starts at the first column-taking character at or after the cut; e.g. "héllo" (6 bytes) with
    // max_bytes 4 cuts at byte 2, inside é, and gives "llo".
    if (c.pos >= from && c.width > 0) return s.substr(c.pos);
  }
  // No such character after the cut: an empty view at the end.
  return s.substr(s.size());
}

}  // namespace term

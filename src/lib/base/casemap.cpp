/*
 * Maps letter case over UTF-8 text. Each decoded code point of 0x80 or above goes through the C
 * library's wide-character tables in a private UTF-8 locale and is re-encoded. ASCII and
 * undecodable bytes pass through byte-wise ASCII mapping, which is also the fallback when no such
 * locale exists.
 */
#include "lib/base/casemap.h"

#include <locale.h>
#include <wctype.h>

#include "lib/base/utf8.h"

namespace base {

locale_t UnicodeLocale() {
  // Created once, on first use, and never freed. It tries both common spellings of the locale name
  // and yields null when neither exists.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

namespace {

template <wint_t (*Map)(wint_t, locale_t), char (*Ascii)(char)>
std::string MapCase(std::string_view s) {
  locale_t loc = UnicodeLocale();
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0x80 || loc == static_cast<locale_t>(nullptr)) {
      // ASCII, an invalid byte, or no tables (a C library without the
      // locale): only ASCII letters change.
      for (size_t k = 0; k < n; k++) out += Ascii(s[i + k]);
    } else {
      // One code point maps to exactly one, though its UTF-8 length may change, so the output can
      // differ in size from the input.
      AppendRune(out, static_cast<int32_t>(Map(static_cast<wint_t>(r), loc)));
    }
    i += n;
  }
  return out;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string ToLower(std::string_view s) { return MapCase<towlower_l, AsciiLower>(s); }
std::string ToUpper(std::string_view s) { return MapCase<towupper_l, AsciiUpper>(s); }

// Byte-wise, so multi-byte UTF-8 sequences always pass through unchanged.
std::string AsciiToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

}  // namespace base

// Letter case. User text (names, keys, table headings) is mapped by Unicode's
// simple case mapping, one code point to one, so that "Ü" is an upper-case
// letter as much as "U" is; the ASCII forms are for protocol words known to be
// ASCII (schemes, header names, hex), where a non-ASCII letter must never turn
// into an ASCII one (the Kelvin sign into "k").
#pragma once

#include <locale.h>

#include <string>
#include <string_view>

namespace base {

// Unicode simple lower and upper case; bytes that are not valid UTF-8 stay.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// ASCII letters only; every other byte stays.
std::string AsciiToLower(std::string_view s);
std::string AsciiToUpper(std::string_view s);

// The C library's Unicode tables, through a locale object of our own so that
// the process locale (and with it every other formatting) stays "C"; null
// where the C library has no "C.UTF-8".
locale_t UnicodeLocale();

}  // namespace base

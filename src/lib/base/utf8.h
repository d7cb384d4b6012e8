// UTF-8 decoding and encoding, one code point at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// Whether s is valid UTF-8.
bool IsValidUTF8(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or (-1, 1) for an invalid byte.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i);

// Appends the UTF-8 encoding of a code point.
void AppendRune(std::string& out, int32_t r);

}  // namespace base

// Trimming, splitting and joining texts, and a list written as "[a b c]".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// A code point that Unicode counts as white space, ASCII's included.
bool IsSpaceRune(int32_t r);

// Without leading and trailing white space (ASCII's and Unicode's).
std::string_view TrimSpace(std::string_view s);

// Splits around runs of white space (as IsSpaceRune counts it); no empty
// items.
std::vector<std::string> Fields(std::string_view s);

// Splits at every separator (an empty input gives one empty item, an empty
// separator one item per byte).
std::vector<std::string> Split(std::string_view s, std::string_view sep);

std::string Join(const std::vector<std::string>& items, std::string_view sep);

// "[a b c]": the items between brackets, separated by blanks.
std::string FormatList(const std::vector<std::string>& items);

}  // namespace base

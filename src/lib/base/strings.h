// Go's string helpers: trimming, splitting and joining, and %v of a list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// A code point that Unicode counts as white space, ASCII's included.
bool IsSpaceRune(int32_t r);

// Go's strings.TrimSpace (ASCII and Unicode white space).
std::string_view TrimSpace(std::string_view s);

// Splits around runs of white space, like Go's strings.Fields.
std::vector<std::string> Fields(std::string_view s);

// Splits at every separator, like Go's strings.Split (an empty input gives one
// empty item).
std::vector<std::string> Split(std::string_view s, std::string_view sep);

std::string Join(const std::vector<std::string>& items, std::string_view sep);

// "[a b c]", Go's %v of a list of texts.
std::string FormatList(const std::vector<std::string>& items);

}  // namespace base

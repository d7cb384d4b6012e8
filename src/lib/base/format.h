// Go-style text forms that users and peers see: %q quoting, %v of lists,
// durations ("5m0s") and their parsing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/casemap.h"  // ToLower and ToUpper, once declared here
#include "lib/base/error.h"

namespace base {

// A double-quoted Go string literal with backslash escapes (Go's %q).
std::string Quote(std::string_view s);

// "[a b c]", Go's %v of a list of texts.
std::string FormatList(const std::vector<std::string>& items);

// Go's time.Duration String: "0s", "1.5s", "5m0s", "1h30m0s", "250ms", "1µs".
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's time.ParseDuration ("1h30m", "-1.5s", "300ms", "0").
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Whether s is valid UTF-8.
bool IsValidUTF8(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or (-1, 1) for an invalid byte.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i);

// Appends the UTF-8 encoding of a code point.
void AppendRune(std::string& out, int32_t r);

// Go's strings.TrimSpace (ASCII and Unicode white space).
std::string_view TrimSpace(std::string_view s);

// Splits around runs of white space, like Go's strings.Fields.
std::vector<std::string> Fields(std::string_view s);

// Splits at every separator, like Go's strings.Split (an empty input gives one
// empty item).
std::vector<std::string> Split(std::string_view s, std::string_view sep);

std::string Join(const std::vector<std::string>& items, std::string_view sep);

}  // namespace base

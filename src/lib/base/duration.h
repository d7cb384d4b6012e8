// Durations in Go's text form ("5m0s") and their parsing.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace base {

// Go's time.Duration String: "0s", "1.5s", "5m0s", "1h30m0s", "250ms", "1µs".
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's time.ParseDuration ("1h30m", "-1.5s", "300ms", "0").
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace base

// Durations as text in hours, minutes and seconds with unit letters ("5m0s"),
// and their parsing.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace base {

// From a second on, the hours and minutes when there are any, then the
// seconds with a fraction that has no trailing zeros ("1.5s", "5m0s",
// "1h30m0s"); below, the largest of ns, µs and ms that the value reaches
// ("250ms", "1.5µs", "7ns"); "0s" for zero; a "-" in front of negatives.
std::string FormatDuration(std::chrono::nanoseconds d);

// An optional sign, then one or more decimal numbers, each with an optional
// fraction and a unit: ns, us or µs (U+00B5 or U+03BC), ms, s, m, h
// ("1h30m", "-1.5s", "300ms"); "0" needs no unit. The total must fit in int64
// nanoseconds.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace base

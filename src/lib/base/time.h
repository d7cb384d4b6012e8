// RFC 3339 date-times as peers write them ("2024-05-01T10:00:00Z",
// "2024-05-01T12:00:00.5+02:00"), read strictly: real calendar days, no
// second 60, offsets under 24 hours, years 0001 to 9999.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "lib/base/error.h"

namespace base {

struct Rfc3339Time {
  // As written, in the zone of the text.
  int year = 1, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int nanosecond = 0;      // the fraction, cut after nine digits
  int offset_minutes = 0;  // east of UTC; 0 for "Z", "+00:00" and "-00:00"

  // Seconds since 1970-01-01T00:00:00Z of the instant (negative before it).
  int64_t UnixSeconds() const;
  // The instant on the system clock, which spans only the years 1678 to
  // 2261: earlier and later instants become its first and last.
  std::chrono::system_clock::time_point TimePoint() const;
  // 0001-01-01T00:00:00Z, whatever zone wrote it: the earliest time, which
  // peers write for "no time".
  bool IsZero() const;
};

// Errors read `parsing time "TEXT": WHY`, WHY being "not RFC 3339" for a
// text of the wrong shape, else the first field out of range ("year out of
// range", "month out of range", "day out of range", "hour out of range",
// "minute out of range", "second out of range", "time zone offset out of
// range"); the text is quoted by Quote, so that any input prints safely.
Result<Rfc3339Time> ParseRfc3339(std::string_view text);

}  // namespace base

/*
 * Reads RFC 3339 text at fixed byte offsets into Rfc3339Time, checking the shape first and the
 * field ranges after it. The struct's methods derive instants from its fields through a
 * civil-date-to-day count. UnixSeconds applies the zone offset, TimePoint clamps the result to the
 * system clock's range, and IsZero compares instants. So a struct filled by hand must keep the
 * ranges the parser enforces.
 */
#include "lib/base/time.h"

#include <string>

#include "lib/base/quote.h"

namespace base {
namespace {

// How much of a text that is no time an error quotes: a real one is some 35
// bytes.
constexpr size_t kQuoted = 64;

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as months of the previous year, so the leap day falls last. `era`
  // counts 400-year cycles of 146097 days, and it is floored for negative years.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // doy counts days from March 1. For example, March gives (153*0+2)/5 = 0, and January gives
  // (153*10+2)/5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant 719468 makes 1970-01-01 come out 0. Traced: y=1969, era=4, yoe=369, doy=306,
  // doe=135080, and 4*146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

int64_t Rfc3339Time::UnixSeconds() const {
  // The offset is subtracted to reach UTC. For example, 12:00 with +02:00 has offset_minutes 120,
  // and 7200 seconds are taken off, giving 10:00Z.
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
         static_cast<int64_t>(offset_minutes) * 60;
}

std::chrono::system_clock::time_point Rfc3339Time::TimePoint() const {
  using std::chrono::system_clock;
  // The limit is one second below the largest whole-second count the clock holds, so adding the
  // sub-second part cannot overflow. The bound is applied symmetrically to negative instants.
  const int64_t limit = std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count() - 1;
  const int64_t s = UnixSeconds();
  if (s > limit) return system_clock::time_point::max();
  if (s < -limit) return system_clock::time_point::min();
  return system_clock::time_point(std::chrono::seconds(s)) +
         std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(nanosecond));
}

// Only the instant counts. "0001-01-01T02:00:00+02:00" is zero as well.
bool Rfc3339Time::IsZero() const { return nanosecond == 0 && UnixSeconds() == DaysFromCivil(1, 1, 1) * 86400; }

Result<Rfc3339Time> ParseRfc3339(std::string_view text) {
  auto fail = [&](const char* why) {
    // At most 64 bytes of the input are quoted, followed by "...", so the error stays bounded.
    std::string shown = text.size() > kQuoted ? Quote(text.substr(0, kQuoted)) + "..." : Quote(text);
    return Fail("parsing time " + shown + ": " + why);
  };
  // Returns -1 for text that is too short or for any non-digit. Four digits reach at most 9999, so
  // `v` cannot overflow.
  auto number = [&](size_t from, size_t n) -> int {
    if (from + n > text.size()) return -1;
    int v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto at = [&](size_t i, char c) { return i < text.size() && text[i] == c; };
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  Rfc3339Time t;
  t.year = number(0, 4), t.month = number(5, 2), t.day = number(8, 2);
  t.hour = number(11, 2), t.minute = number(14, 2), t.second = number(17, 2);
  // Every field sits at a fixed offset. Shape problems are reported before any range is checked.
  if (t.year < 0 || t.month < 0 || t.day < 0 || t.hour < 0 || t.minute < 0 || t.second < 0 || !at(4, '-') ||
      !at(7, '-') || !(at(10, 'T') || at(10, 't')) || !at(13, ':') || !at(16, ':'))
    return fail("not RFC 3339");
  size_t i = 19;
  if (at(i, '.')) {
    size_t j = i + 1;
    // The first fraction digit weighs 10^8 nanoseconds. After nine digits, scale reaches 0, and
    // further digits are consumed without effect. For example, ".5" gives 500000000.
    int scale = 100000000;
    for (; j < text.size() && text[j] >= '0' && text[j] <= '9'; ++j, scale /= 10)
      if (scale > 0) t.nanosecond += (text[j] - '0') * scale;
    if (j == i + 1) return fail("not RFC 3339");
    i = j;
  }
  std::string_view zone = text.substr(i);
  int zone_hour = 0, zone_minute = 0;
  // The zone is the whole rest of the text. An empty rest, or anything after a valid offset, fails
  // on the size check.
  if (zone != "Z" && zone != "z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        (zone_hour = number(i + 1, 2)) < 0 || (zone_minute = number(i + 4, 2)) < 0)
      return fail("not RFC 3339");
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.year < 1) return fail("year out of range");
  if (t.month < 1 || t.month > 12) return fail("month out of range");
  // A true Leap adds 1 to February. So 2024-02-29 passes, while 2023-02-29 gives "day out of
  // range".
  if (t.day < 1 || t.day > kDays[t.month - 1] + (t.month == 2 && Leap(t.year))) return fail("day out of range");
  if (t.hour > 23) return fail("hour out of range");
  if (t.minute > 59) return fail("minute out of range");
  if (t.second > 59) return fail("second out of range");
  if (zone_hour > 23 || zone_minute > 59) return fail("time zone offset out of range");
  // "-00:00" multiplies 0 by -1 and therefore stores 0.
  t.offset_minutes = (zone_hour * 60 + zone_minute) * (!zone.empty() && zone[0] == '-' ? -1 : 1);
  return t;
}

}  // namespace base

#include "lib/base/time.h"

#include <gtest/gtest.h>

#include "lib/base/quote.h"

namespace {

TEST(Rfc3339, ReadsInstantsAcrossTheWholeRange) {
  struct Case {
    const char* text;
    int64_t unix_seconds;
    int nanosecond, offset_minutes;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0},  // the zero time, written for "no time"
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0},
      {"1677-09-21T00:12:43Z", -9223372037, 0, 0},  // before the system clock's first instant
      {"2024-02-29t23:59:59.9-00:00", 1709251199, 900000000, 0},
      {"2000-02-29T12:00:00.123456789123+02:30", 951816600, 123456789, 150},
      {"1900-03-01T00:00:00-23:59", -2203804860, 0, -1439},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = base::ParseRfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ(t->UnixSeconds(), c.unix_seconds);
    EXPECT_EQ(t->nanosecond, c.nanosecond);
    EXPECT_EQ(t->offset_minutes, c.offset_minutes);
  }
  EXPECT_TRUE(base::ParseRfc3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_TRUE(base::ParseRfc3339("0001-01-01T01:00:00+01:00")->IsZero());
  EXPECT_FALSE(base::ParseRfc3339("0001-01-01T00:00:00.1Z")->IsZero());

  // The system clock saturates at its ends instead of wrapping round.
  using std::chrono::system_clock;
  EXPECT_EQ(base::ParseRfc3339("0001-01-01T00:00:00Z")->TimePoint(), system_clock::time_point::min());
  EXPECT_EQ(base::ParseRfc3339("9999-12-31T23:59:59Z")->TimePoint(), system_clock::time_point::max());
  EXPECT_EQ(base::ParseRfc3339("2024-01-01T00:00:00.5Z")->TimePoint(),
            system_clock::time_point(std::chrono::seconds(1704067200)) + std::chrono::milliseconds(500));
}

TEST(Rfc3339, RefusesWhatIsNoRealInstant) {
  struct Case {
    std::string text;
    const char* why;
  } cases[] = {
      {"0000-12-31T00:00:00Z", "year out of range"},
      {"2026-02-31T00:00:00Z", "day out of range"},
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"1900-02-29T00:00:00Z", "day out of range"},
      {"2024-04-31T00:00:00Z", "day out of range"},
      {"2024-01-00T00:00:00Z", "day out of range"},
      {"2024-13-01T00:00:00Z", "month out of range"},
      {"2024-00-01T00:00:00Z", "month out of range"},
      {"2024-03-05T24:00:00Z", "hour out of range"},
      {"2024-03-05T14:60:00Z", "minute out of range"},
      {"2024-06-30T23:59:60Z", "second out of range"},
      {"2024-03-05T14:07:09+24:00", "time zone offset out of range"},
      {"2024-03-05T14:07:09-00:60", "time zone offset out of range"},
      {"2024-03-05T14:07:09", "not RFC 3339"},
      {"2024-03-05T14:07:09.Z", "not RFC 3339"},
      {"2024-03-05 14:07:09Z", "not RFC 3339"},
      {"2024-03-05T14:07:09+0100", "not RFC 3339"},
      {"2024-03-05T14:07:09Z\n", "not RFC 3339"},
      {"+2024-03-05T14:07:09Z", "not RFC 3339"},
      {"2024", "not RFC 3339"},
      {"", "not RFC 3339"},
  };
  for (const auto& c : cases) {
    auto t = base::ParseRfc3339(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().Message(), "parsing time " + base::Quote(c.text) + ": " + c.why);
  }
  // A long text is quoted in part only.
  auto long_text = base::ParseRfc3339(std::string(1 << 20, '9'));
  ASSERT_FALSE(long_text.has_value());
  EXPECT_EQ(long_text.error().Message(), "parsing time \"" + std::string(64, '9') + "\"...: not RFC 3339");
}

}  // namespace

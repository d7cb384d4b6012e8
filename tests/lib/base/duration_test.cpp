/*
 * Checks FormatDuration and ParseDuration against tables of expected strings and values, covering
 * units from nanoseconds to hours, fractions, signs, the micro sign, and the exact messages for
 * malformed or overflowing input.
 */
#include "lib/base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, Formatting) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {5min, "5m0s"},
      {90min, "1h30m0s"},
      {-5s, "-5s"},
      {2h + 3s, "2h0m3s"},
      {100ms + 1ns, "100.000001ms"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  // Zero prints as "0s", and below a second one unit with a fraction is used; from minutes up,
  // every smaller unit is shown, so 2h + 3s is "2h0m3s".
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(DurationTest, Parsing) {
  struct Case {
    std::string in;
    std::chrono::nanoseconds want;
  } ok[] = {{"0", 0ns},
            {"5m", 5min},
            {"1h30m", 90min},
            {"1.5s", 1500ms},
            {"-1.5h", -90min},
            {"300ms", 300ms},
            {"1us", 1us},
            {"1\xC2\xB5s", 1us},
            {"+2s", 2s},
            {".5s", 500ms},
            {"1h2m3s4ms", 1h + 2min + 3s + 4ms}};
  // Both "us" and the UTF-8 micro sign are accepted, and a leading "+" or "." is allowed.
  for (const auto& c : ok) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  struct Bad {
    std::string in, msg;
  } bad[] = {
      {"", R"(time: invalid duration "")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"99999999999h", R"(time: invalid duration "99999999999h")"},
  };
  // A value past the int64 nanosecond range, like 99999999999h, gets the plain invalid-duration
  // message.
  for (const auto& c : bad) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.msg);
  }
}

}  // namespace
}  // namespace base

/*
 * Table tests pin down the text helpers: quoting, duration formatting and parsing, list
 * formatting, whitespace trimming, splitting and UTF-8 checks. Each row pairs an input with the
 * exact expected output, and a failing row prints its input.
 */
#include "lib/base/format.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(FormatTest, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Formatting picks the largest unit and drops trailing fractional zeros (1500ms gives 1.5s,
// 100ms+1ns gives 100.000001ms); from a minute up, lower units are written even when zero (5m0s).
// The last row is the most negative value: 9223372036.854775808s is 2562047h, 47m and
// 16.854775808s.
TEST(FormatTest, DurationFormatting) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},           {1500ns, "1.5\xC2\xB5s"}, {250ms, "250ms"},
      {1500ms, "1.5s"},     {5min, "5m0s"},         {90min, "1h30m0s"},       {-5s, "-5s"},
      {2h + 3s, "2h0m3s"},  {100ms + 1ns, "100.000001ms"}, {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(FormatTest, DurationParsing) {
  struct Case {
    std::string in;
    std::chrono::nanoseconds want;
  } ok[] = {{"0", 0ns}, {"5m", 5min}, {"1h30m", 90min}, {"1.5s", 1500ms}, {"-1.5h", -90min},
            {"300ms", 300ms}, {"1us", 1us}, {"1\xC2\xB5s", 1us}, {"+2s", 2s}, {".5s", 500ms}, {"1h2m3s4ms", 1h + 2min + 3s + 4ms}};
  for (const auto& c : ok) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // A bare 0 needs no unit but any other number does; every message quotes the whole input, and
  // 99999999999h fails because it is beyond the nanosecond range.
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
  for (const auto& c : bad) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.msg);
  }
}

TEST(FormatTest, TextHelpers) {
  EXPECT_EQ(FormatList({"a", "b"}), "[a b]");
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(TrimSpace(" \t x y \n"), "x y");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(Fields("  a b\t c  "), (std::vector<std::string>{"a", "b", "c"}));
  // Split keeps empty fields, so empty input yields one empty string, while Fields drops
  // whitespace runs.
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_TRUE(IsValidUTF8("caf\xC3\xA9"));
  EXPECT_FALSE(IsValidUTF8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(IsValidUTF8("\xED\xA0\x80"));  // surrogate
}

}  // namespace
}  // namespace base

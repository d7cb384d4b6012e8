/*
 * Checks Quote against a table of exact outputs, and Printable against a few strings to show it
 * escapes the same bytes without adding quotes.
 */
#include "lib/base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(QuoteTest, QuoteLikeGo) {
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

// Printable adds no surrounding quotes and leaves quote marks and backslashes as they are. Escape
// bytes, control characters, invalid bytes and some valid code points are still escaped as Quote
// escapes them.
TEST(PrintableTest, EscapesWhatQuoteEscapesButQuotesAndBackslashes) {
  EXPECT_EQ(Printable("vusk-support.errors.txt"), "vusk-support.errors.txt");
  EXPECT_EQ(Printable("a\"b\\c caf\xC3\xA9"), "a\"b\\c caf\xC3\xA9");
  EXPECT_EQ(Printable("x\x1b[31mred\r\n\t\xff\xE2\x80\xA8"), R"(x\x1b[31mred\r\n\t\xff\u2028)");
}

}  // namespace
}  // namespace base

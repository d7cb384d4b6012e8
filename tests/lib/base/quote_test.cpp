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

TEST(QuoteTest, QuoteUnprintableLeavesWhatPrints) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"org/llama-3", "org/llama-3"},
      {"", ""},
      {"a\"b\\c", "a\"b\\c"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\x1b]0;title\a", R"("\x1b]0;title\a")"},
      {"m\r", R"("m\r")"},
      {"a\n\tfake\t9", R"("a\n\tfake\t9")"},
      {"a\"b\n", R"("a\"b\n")"},
      {"bad\xff", R"("bad\xff")"},
      {"\xE2\x80\xAE"
       "evil",
       R"("\u202eevil")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteUnprintable(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base

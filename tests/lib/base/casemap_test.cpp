#include "lib/base/casemap.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(CaseMapTest, UnicodeSimpleCaseMapping) {
  struct Case {
    std::string_view in, lower, upper;
  } cases[] = {
      {"modÜl", "modül", "MODÜL"},  // Latin-1
      {"État Civil", "état civil", "ÉTAT CIVIL"},
      {"ΣΊΣΥΦΟΣ ς", "σίσυφοσ ς", "ΣΊΣΥΦΟΣ Σ"},     // Greek: one code point to one, no final-sigma rule
      {"Дом", "дом", "ДОМ"},                       // Cyrillic
      {"日本語 123", "日本語 123", "日本語 123"},  // no case at all
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin",
       "\xE2\x84\xAA"
       "ELVIN"},        // the Kelvin sign lowers to an ASCII k
      {"ß", "ß", "ß"},  // no single upper-case letter
      {"ǅ", "ǆ", "Ǆ"},  // title case goes both ways
      {"a\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3",
       "A\xFF"
       "B\xC3"},  // bytes that are not UTF-8 stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
}

TEST(CaseMapTest, AsciiFormsLeaveOtherLettersAlone) {
  EXPECT_EQ(AsciiToLower("BEARER \xE2\x84\xAA Ü"), "bearer \xE2\x84\xAA Ü");
  EXPECT_EQ(AsciiToUpper("content-type é"), "CONTENT-TYPE é");
}

}  // namespace
}  // namespace base

#include "lib/term/width.h"

#include <gtest/gtest.h>

namespace term {
namespace {

const std::string kWide = "\xE5\xAD\x97";  // U+5B57, two columns
const std::string kAcute = "e\xCC\x81";    // e and a combining accent, one column
const std::string kFull = "\xEF\xBC\xA1";  // U+FF21, a fullwidth A

TEST(WidthTest, ColumnsAndCutsBetweenCharacters) {
  struct Case {
    std::string text;
    int width;
    int limit;  // columns of the prefix, bytes of the suffix
    std::string prefix, suffix;
  } cases[] = {
      {"model.bin", 9, 5, "model", "l.bin"},
      {"a" + kWide + "b", 4, 2, "a", "b"},  // the wide one does not fit in 2 after "a"
      {"a" + kWide + "b", 4, 3, "a" + kWide, "b"},  // 3 bytes from the end begin inside it
      {"a" + kWide + "b", 4, 4, "a" + kWide + "b", kWide + "b"},
      {kAcute + kAcute + "x", 3, 2, kAcute + kAcute, "x"},
      {kAcute + "x", 2, 1, kAcute, "x"},  // the accent stays with its letter, or goes with it
      {kAcute + "x", 2, 3, kAcute + "x", "x"},
      {kFull + kFull, 4, 1, "", ""},
      {"", 0, 3, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DisplayWidth(c.text), c.width);
    EXPECT_EQ(WidthPrefix(c.text, c.limit), c.prefix);
    EXPECT_EQ(ByteSuffix(c.text, static_cast<size_t>(c.limit)), c.suffix);
  }
  EXPECT_EQ(Printable("ok \xC3\xA9\t\x7f\xC2\x9B"
                      "\xC3"),
            "ok \xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace term

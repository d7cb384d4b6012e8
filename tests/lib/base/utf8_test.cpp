#include "lib/base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf8Test, Validity) {
  EXPECT_TRUE(IsValidUTF8("caf\xC3\xA9"));
  EXPECT_FALSE(IsValidUTF8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(IsValidUTF8("\xED\xA0\x80"));  // surrogate
}

}  // namespace
}  // namespace base

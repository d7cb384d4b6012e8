/*
 * Checks GlobMatch against one table of pattern, name and expected outcome. Each row matches,
 * fails to match, or is rejected as malformed. A malformed pattern must give an error that is
 * ErrBadPattern with a fixed message, never a plain false.
 */
#include "lib/base/glob.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Case {
  const char* pattern;
  const char* name;
  int want;  // 1 match, 0 no match, -1 syntax error
};

// The rows fix these rules: * and ? never cross a slash; ? takes one whole multibyte character,
// not a byte; matching is case-sensitive; a backslash escapes inside brackets and out. An
// unescaped ] or - in the wrong place, a chained range, a trailing backslash or an unclosed
// bracket is a syntax error.
constexpr Case kCases[] = {
    {"abc", "abc", 1},
    {"*", "abc", 1},
    {"*c", "abc", 1},
    {"a*", "a", 1},
    {"a*", "abc", 1},
    {"a*", "ab/c", 0},
    {"a*/b", "abc/b", 1},
    {"a*/b", "a/c/b", 0},
    {"a*b*c*d*e*/f", "axbxcxdxe/f", 1},
    {"a*b*c*d*e*/f", "axbxcxdxexxx/f", 1},
    {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", 0},
    {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", 0},
    {"a*b?c*x", "abxbbxdbxebxczzx", 1},
    {"a*b?c*x", "abxbbxdbxebxczzy", 0},
    {"ab[c]", "abc", 1},
    {"ab[b-d]", "abc", 1},
    {"ab[e-g]", "abc", 0},
    {"ab[^c]", "abc", 0},
    {"ab[^b-d]", "abc", 0},
    {"ab[^e-g]", "abc", 1},
    {"a\\*b", "a*b", 1},
    {"a\\*b", "ab", 0},
    {"a?b", "a\u263ab", 1},
    {"a[^a]b", "a\u263ab", 1},
    {"a???b", "a\u263ab", 0},
    {"[a-\u03b6]*", "\u03b1", 1},
    {"*[a-\u03b6]", "A", 0},
    {"a?b", "a/b", 0},
    {"a*b", "a/b", 0},
    {"[\\]a]", "]", 1},
    {"[\\-]", "-", 1},
    {"[x\\-]", "-", 1},
    {"[x\\-]", "z", 0},
    {"[\\-x]", "a", 0},
    {"*x", "xxx", 1},
    {"**", "a", 1},
    {"**/b", "a/x/b", 0},
    // Exclusion patterns as users write them.
    {".git*", ".git", 1},
    {".git*", ".github", 1},
    {".git*", "sub/.gitignore", 0},
    {"*.txt", "a.txt", 1},
    {"*.txt", "d/a.txt", 0},
    {"sub/*.txt", "sub/a.txt", 1},
    {"docs", "docs", 1},
    {"docs", "docs/a", 0},
    {"Docs", "docs", 0},
    // Malformed patterns, also when the mismatch comes before the fault.
    {"[]a]", "]", -1},
    {"[-]", "-", -1},
    {"[x-]", "x", -1},
    {"[-x]", "x", -1},
    {"\\", "a", -1},
    {"[a-b-c]", "a", -1},
    {"[", "a", -1},
    {"[^", "a", -1},
    {"[^bc", "a", -1},
    {"a[", "a", -1},
    {"a[", "x", -1},
    {"a/b[", "x", -1},
    {"x*[", "y", -1},
};

TEST(GlobTest, MatchesLikeFilepathMatch) {
  for (const Case& c : kCases) {
    auto got = GlobMatch(c.pattern, c.name);
    if (c.want < 0) {
      ASSERT_FALSE(got.has_value()) << c.pattern << " " << c.name;
      // Rows such as a[ against x must be errors even though the names already differ before the
      // fault, so the outcome cannot stop at the first mismatch.
      EXPECT_TRUE(got.error().Is(ErrBadPattern())) << c.pattern;
      EXPECT_EQ(got.error().Message(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(got.has_value()) << c.pattern << " " << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want == 1) << c.pattern << " " << c.name;
    }
  }
}

}  // namespace
}  // namespace base

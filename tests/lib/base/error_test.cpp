/*
 * Checks that wrapping an error joins messages outward with ": " and keeps the inner error's kind
 * and sentinel identity through the whole chain. It also covers Wrapped, errno errors and
 * JoinErrors.
 */
#include "lib/base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ErrorTest, WrapKeepsKindAndSentinelThroughChain) {
  static const Error kMissing = Error::Sentinel("local store not found", ErrorKind::kNotFound);
  Error inner = Error::Wrap(kMissing, "loading push metadata");
  Error outer = Error::Wrap(inner, "push");
  EXPECT_EQ(outer.Message(), "push: loading push metadata: local store not found");
  EXPECT_TRUE(outer.Is(kMissing));
  EXPECT_TRUE(IsNotFound(outer));
  EXPECT_FALSE(IsForbidden(outer));
  // A copy of a sentinel is the same sentinel; an equal text is not.
  Error copy = kMissing;
  EXPECT_TRUE(outer.Is(copy));
  // Is matches sentinels by identity, so a new sentinel with the same text does not match.
  EXPECT_FALSE(outer.Is(Error::Sentinel("local store not found")));
  EXPECT_FALSE(Error("local store not found").Is(kMissing));
}

TEST(ErrorTest, WrappedMessageAndErrno) {
  Error cause("boom", ErrorKind::kForbidden);
  // Wrapped keeps the given message as it is and takes the kind from the cause.
  Error e = Error::Wrapped("step failed (boom) for x", cause);
  EXPECT_EQ(e.Message(), "step failed (boom) for x");
  EXPECT_TRUE(IsForbidden(e));
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "boom");

  Error en = ErrnoError("open /x", ENOENT);
  EXPECT_EQ(en.Message(), "open /x: no such file or directory");
  EXPECT_TRUE(IsNotExist(en));
  EXPECT_FALSE(IsNotFound(en));  // a missing file is no peer's 404
  EXPECT_EQ(JoinErrors("; ", {"a", "b", "c"}).Message(), "a; b; c");
}

}  // namespace
}  // namespace base

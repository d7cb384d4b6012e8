#include "lib/base/semver.h"

#include <gtest/gtest.h>

namespace semver {
namespace {

TEST(SemverTest, Validity) {
  for (const char* v : {"v1", "v1.2", "v1.2.3", "v0.0.0", "v1.2.3-rc.1+build.5", "v1.0.0-alpha-1", "v1.0.0+001",
                        "v10.20.30-0A.is.legal"})
    EXPECT_TRUE(IsValid(v)) << v;
  for (const char* v : {"", "v", "1.2.3", "V1.2.3", "v01.2.3", "v1.02.3", "v1.2-rc.1", "v1+b", "v1.2.3-", "v1.2.3+",
                        "v1.2.3-01", "v1.2.3-a..b", "v1.2.3-a_b", "v1.2.3.4", "dev", "v1.2.3 "})
    EXPECT_FALSE(IsValid(v)) << v;
}

TEST(SemverTest, Precedence) {
  // Each version ranks below the next (the example chain of the semver rules).
  const char* chain[] = {"v1.0.0-alpha", "v1.0.0-alpha.1", "v1.0.0-alpha.beta",
                         "v1.0.0-beta",  "v1.0.0-beta.2",  "v1.0.0-beta.11",
                         "v1.0.0-rc.1",  "v1.0.0",         "v1.2.0",
                         "v1.10.0",      "v2.0.0"};
  for (size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_EQ(Compare(chain[i], chain[i + 1]), -1) << chain[i] << " < " << chain[i + 1];
    EXPECT_EQ(Compare(chain[i + 1], chain[i]), 1);
  }
  EXPECT_EQ(Compare("v1", "v1.0.0"), 0);
  EXPECT_EQ(Compare("v1.0.0+a", "v1.0.0+b"), 0);
  EXPECT_EQ(Compare("bad", "v0.0.1"), -1);
  EXPECT_EQ(Compare("bad", "worse"), 0);
  EXPECT_EQ(Major("v1.2.3"), "v1");
  EXPECT_EQ(Major("x"), "");
  EXPECT_EQ(Canonical("v1.2"), "v1.2.0");
  EXPECT_EQ(Canonical("v1.2.3-rc+b"), "v1.2.3-rc");
}

}  // namespace
}  // namespace semver

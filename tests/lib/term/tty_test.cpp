/*
 * Checks that IsTerminal and IsCharDevice tell apart a pipe (neither), /dev/null (a character
 * device but not a terminal), a pseudo-terminal slave (both) and the invalid descriptor -1
 * (neither).
 */
#include "lib/term/tty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace term {
namespace {

TEST(TtyTest, TellsTerminalsCharDevicesAndPipesApart) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_FALSE(IsTerminal(p[1]));
  EXPECT_FALSE(IsCharDevice(p[1]));
  close(p[0]);
  close(p[1]);

  int null = open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);
  EXPECT_FALSE(IsTerminal(null));
  EXPECT_TRUE(IsCharDevice(null));
  close(null);

  // grantpt and unlockpt must succeed before the slave can be opened. O_NOCTTY keeps either end
  // from becoming the controlling terminal.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  EXPECT_TRUE(IsTerminal(slave));
  EXPECT_TRUE(IsCharDevice(slave));
  close(slave);
  close(master);

  EXPECT_FALSE(IsTerminal(-1));
  EXPECT_FALSE(IsCharDevice(-1));
}

}  // namespace
}  // namespace term

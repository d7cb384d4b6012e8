/*
 * Tests the decision IsTTYEnabled makes under chosen environment variables and with standard
 * output either a pseudo-terminal or /dev/null. It also tests the escape sequences ColorFormatter
 * writes when on and off, that NewColorFormatter returns a single shared instance, and the text
 * helpers Rpad, TrimRightSpace and BeginsWith. DecisionWith changes process-wide state
 * (environment and file descriptor 1) and restores it before returning, so the cases do not affect
 * each other or later tests.
 */
#include "runtime/component/color.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "runtime/component/text.h"

namespace runtime::component {
namespace {

// Runs fn with standard output on a pseudo-terminal and the given variables.
bool DecisionWith(const std::map<std::string, const char*>& env, bool tty) {
  // Previous values are recorded, including whether each variable was unset, so that exactly that
  // state can be restored afterwards.
  std::map<std::string, std::optional<std::string>> saved;
  for (const auto& [k, v] : env) {
    const char* old = getenv(k.c_str());
    saved[k] = old ? std::optional<std::string>(old) : std::nullopt;
    // A null value in env means the variable is removed for this call.
    if (v) setenv(k.c_str(), v, 1);
    else unsetenv(k.c_str());
  }
  // A duplicate of the real stdout is kept so it can be put back after the decision is made.
  int saved_stdout = dup(1);
  int master = -1, slave = -1;
  if (tty) {
    // The slave side of a new pseudo-terminal serves as stdout when tty is true, and /dev/null
    // serves when it is false.
    master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  } else {
    slave = open("/dev/null", O_WRONLY);
  }
  dup2(slave, 1);
  bool on = IsTTYEnabled();
  // Stdout is restored before the descriptors are closed, so fd 1 never refers to a closed file.
  dup2(saved_stdout, 1);
  for (int fd : {saved_stdout, slave, master})
    if (fd >= 0) close(fd);
  for (const auto& [k, v] : saved) {
    if (v) setenv(k.c_str(), v->c_str(), 1);
    else unsetenv(k.c_str());
  }
  return on;
}

TEST(ColorTest, Decision) {
  // Every case starts from this baseline and overrides only its own keys. Per the expectations, an
  // empty NO_COLOR keeps colour, QEL_CLI_NO_COLOR disables it even with the value false, TERM=dumb
  // disables it in any case, and an unset TERM still allows colour.
  const std::map<std::string, const char*> clean = {
      {"QEL_CLI_NO_COLOR", nullptr}, {"NO_COLOR", nullptr}, {"TERM", "xterm-256color"}};
  struct Case {
    const char* name;
    std::map<std::string, const char*> env;
    bool tty, want;
  } cases[] = {
      {"terminal", {}, true, true},
      {"not a terminal", {}, false, false},
      {"NO_COLOR", {{"NO_COLOR", "1"}}, true, false},
      {"empty NO_COLOR", {{"NO_COLOR", ""}}, true, true},
      {"QEL_CLI_NO_COLOR", {{"QEL_CLI_NO_COLOR", "false"}}, true, false},
      {"dumb", {{"TERM", "dumb"}}, true, false},
      {"DUMB", {{"TERM", "DUMB"}}, true, false},
      {"no TERM", {{"TERM", nullptr}}, true, true},
  };
  for (const auto& c : cases) {
    auto env = clean;
    for (const auto& [k, v] : c.env) env[k] = v;
    EXPECT_EQ(DecisionWith(env, c.tty), c.want) << c.name;
  }
}

TEST(ColorTest, FormatterSequences) {
  ColorFormatter on(true), off(false);
  EXPECT_EQ(on.Bold("Usage:"), "\x1b[1mUsage:\x1b[0m");
  EXPECT_EQ(on.Underline("x"), "\x1b[4mx\x1b[0m");
  EXPECT_EQ(off.Bold("Usage:"), "Usage:");
  EXPECT_EQ(off.Underline("x"), "x");
  // The process-wide formatter is made once; under the test runner stdout is
  // no terminal.
  EXPECT_EQ(&NewColorFormatter(), &NewColorFormatter());
}

TEST(TextTest, Helpers) {
  EXPECT_EQ(Rpad("amt", 13), "amt          ");
  // "caf\xC3\xA9" is 5 bytes but 4 code points, so two spaces reach width 6. Text already wider
  // than the width, as in the next case, is returned unchanged.
  EXPECT_EQ(Rpad("caf\xC3\xA9", 6), "caf\xC3\xA9  ");  // code points, not bytes
  EXPECT_EQ(Rpad("generate-docs", 11), "generate-docs");
  EXPECT_EQ(Rpad("", 0), "");
  // The trailing multi-byte characters are removed along with the ASCII blanks, leaving "flags".
  // Leading blanks are kept, as the next case shows.
  EXPECT_EQ(TrimRightSpace("flags  \n\t\xC2\xA0\xE3\x80\x80"), "flags");
  EXPECT_EQ(TrimRightSpace("  a b  "), "  a b");
  EXPECT_EQ(TrimRightSpace(" \n"), "");
  EXPECT_TRUE(BeginsWith("qel vusk", "qel "));
  EXPECT_FALSE(BeginsWith("Qel vusk", "qel "));
  EXPECT_FALSE(BeginsWith("qe", "qel"));
}

}  // namespace
}  // namespace runtime::component

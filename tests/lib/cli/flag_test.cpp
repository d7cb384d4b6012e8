/*
 * Checks that flag values are parsed with Go's strconv and time rules and error wording. It also
 * checks that a FlagSet writes values into caller variables when flags are registered and set.
 * Finally, FlagUsages must produce a sorted, aligned listing with defaults.
 */
#include "lib/cli/flag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cli {
namespace {

using namespace std::chrono_literals;

TEST(FlagTest, ParseInt32LikeGo) {
  // The base comes from the prefix: 0x, 0o, 0b, or a leading 0 for octal, so "08" fails.
  // Underscores are accepted here only after a prefix and singly between digits. Results must fit
  // int32, so 2147483648 fails.
  struct Case {
    std::string in;
    bool ok;
    int32_t want;
  } cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"-7", true, -7},
      {"+7", true, 7},
      {"0x1f", true, 31},
      {"0o17", true, 15},
      {"017", true, 15},
      {"0b101", true, 5},
      {"0x_1_f", true, 31},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"", false, 0},
      {"1_000", false, 0},
      {"08", false, 0},
      {"0x", false, 0},
      {"abc", false, 0},
      {"1.5", false, 0},
      {"0x1__f", false, 0},
      {"0x1f_", false, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseInt32(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  // Syntax and range failures get different strconv-style messages quoting the input.
  EXPECT_EQ(ParseInt32("abc").error().Message(), R"(strconv.ParseInt: parsing "abc": invalid syntax)");
  EXPECT_EQ(ParseInt32("99999999999").error().Message(),
            R"(strconv.ParseInt: parsing "99999999999": value out of range)");
}

TEST(FlagTest, ParseBoolLikeGo) {
  // Only these spellings are accepted; "yes", mixed case and "2" are refused.
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  for (const char* bad : {"", "yes", "tRUE", "2"}) EXPECT_FALSE(ParseBool(bad).has_value()) << bad;
}

TEST(FlagTest, StringArrayFirstOccurrenceReplacesDefault) {
  FlagSet fs;
  // The default prints as [.git,tmp].
  Flag& f = fs.StringArray("exclude", "x", {".git", "tmp"}, "patterns");
  EXPECT_EQ(f.DefValue(), "[.git,tmp]");
  EXPECT_FALSE(f.Changed());
  // The first Set replaces the default rather than appending to it; later Sets append. Commas are
  // not split.
  ASSERT_TRUE(f.Set("a"));
  EXPECT_THAT(f.GetStringArray(), testing::ElementsAre("a"));
  ASSERT_TRUE(f.Set("b,c"));
  EXPECT_THAT(f.GetStringArray(), testing::ElementsAre("a", "b,c"));
  EXPECT_TRUE(f.Changed());
  // Elements holding a comma are quoted when printed.
  EXPECT_EQ(f.ValueString(), R"([a,"b,c"])");
}

TEST(FlagTest, BindsCallerVariable) {
  FlagSet fs;
  int32_t level = 9;
  std::chrono::nanoseconds timeout{};
  // Registering writes the default into the bound variable, so level goes from 9 to 0.
  fs.Int32("verbose", "", 0, "level", &level);
  fs.Duration("timeout", "", 90s, "wait", &timeout);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(timeout, 90s);
  ASSERT_TRUE(fs.Lookup("verbose")->Set("3"));
  ASSERT_TRUE(fs.Lookup("timeout")->Set("1h30m"));
  EXPECT_EQ(level, 3);
  EXPECT_EQ(timeout, 90min);
  // DefValue stays the registered 90s, formatted as 1m30s, after Set.
  EXPECT_EQ(fs.Lookup("timeout")->DefValue(), "1m30s");
  EXPECT_EQ(fs.Lookup("timeout")->Set("soon").error().Message(), R"(time: invalid duration "soon")");
}

TEST(FlagTest, UsageListingAlignedSortedWithDefaults) {
  // The listing is sorted by long name, and hidden and deprecated flags are left out. Zero
  // defaults (false, 0, empty text, empty array) print no default, while a true bool prints one. A
  // default already named in the usage text is not repeated. A backquoted word becomes the value
  // name and loses its backquotes, but a lone backquote stays. Extra usage lines are aligned under
  // the first.
  FlagSet fs;
  fs.String("output", "o", "table", "Output format");
  fs.Bool("yes", "y", false, "Skip the prompt");
  fs.Bool("wait", "", true, "Wait for it");
  fs.Int32("verbose", "", 0, "Sets the log level");
  fs.StringArray("exclude", "x", {}, "Exclude pattern\nmay repeat");
  fs.Duration("timeout", "", 5min, "How long to wait");
  fs.String("dir", "d", "docs", "Where to write (default \"docs\")");
  fs.String("store", "", "vusk-store", "Save into `./vusk-store` by default");  // names its value
  fs.String("note", "", "", "A lone ` stays");
  fs.String("secret", "", "", "not shown").hidden = true;
  fs.String("old", "", "", "not shown either").deprecated = "use --new";
  EXPECT_EQ(fs.FlagUsages(),
            "  -d, --dir string            Where to write (default \"docs\")\n"
            "  -x, --exclude stringArray   Exclude pattern\n"
            "                              may repeat\n"
            "      --note string           A lone ` stays\n"
            "  -o, --output string         Output format (default \"table\")\n"
            "      --store ./vusk-store    Save into ./vusk-store by default (default \"vusk-store\")\n"
            "      --timeout duration      How long to wait (default 5m0s)\n"
            "      --verbose int32         Sets the log level\n"
            "      --wait                  Wait for it (default true)\n"
            "  -y, --yes                   Skip the prompt\n");
}

}  // namespace
}  // namespace cli

/*
 * Checks that TabWriter lays text out in aligned columns. Render builds a writer from a Settings
 * bundle, feeds it each string through Write, then calls Flush and returns what reached the
 * stream. Several cases split one line across writes, so cell boundaries and multi-byte runes must
 * carry over between calls. The table cases cover padding characters, tab stops, alignment, block
 * ends, escapes, HTML and empty columns. The model tables check exact widths through Pad, and the
 * last two tests cover held output, stream failure and bad settings.
 */
#include "lib/term/tabwriter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace term {
namespace {

// Pads with blanks up to width but never truncates: Pad("NAME", 15) adds 11 spaces, and a string
// already at least width long comes back unchanged.
std::string Pad(std::string s, size_t width) {
  s.resize(std::max(width, s.size()), ' ');
  return s;
}

struct Settings {
  int minwidth, tabwidth, padding;
  char padchar;
  unsigned flags;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions returning
// void, so a failed write is reported and rendering carries on.
std::string Render(const Settings& s, const std::vector<std::string>& writes) {
  std::ostringstream out;
  TabWriter w(out, s.minwidth, s.tabwidth, s.padding, s.padchar, s.flags);
  for (const auto& text : writes) EXPECT_TRUE(w.Write(text).has_value());
  EXPECT_TRUE(w.Flush().has_value());
  return out.str();
}

TEST(TabWriterTest, AlignsLikeGo) {
  constexpr unsigned kRightDebug = TabWriter::AlignRight | TabWriter::Debug;
  // Worked examples: with tab width 8 and tab padding, a 9-character cell rounds up to 16, so the
  // short "d" above it needs two tabs. With minimum width 5 and right alignment, "123" plus
  // padding 1 is 4, which is raised to 5, giving four blanks before "a". In Debug mode each cell
  // boundary shows as '|'.
  struct Case {
    const char* name;
    Settings settings;
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {"tab padding rounds to tab stops",
       {0, 8, 0, '\t', 0},
       {"a\tb\tc\td\t.\n", "123\t12345\t1234567\t123456789\t.\n"},
       "a\tb\tc\td\t\t.\n123\t12345\t1234567\t123456789\t.\n"},
      {"right aligned with a minimum width",
       {5, 0, 1, ' ', TabWriter::AlignRight},
       {"a\tb\tc\td\t.\n", "123\t12345\t1234567\t123456789\t.\n"},
       "    a     b       c         d.\n  123 12345 1234567 123456789.\n"},
      {"a shorter line ends the blocks of the columns it lacks",
       {0, 0, 1, '.', kRightDebug},
       {"a\tb\tc\n", "aa\tbb\tcc\n", "aaa\t\n", "aaaa\tdddd\teeee\n"},
       "....a|..b|c\n...aa|.bb|cc\n..aaa|\n.aaaa|.dddd|eeee\n"},
      {"text after the last tab belongs to no column",
       {0, 0, 1, ' ', kRightDebug},
       {"a\tb\taligned\t\n", "aa\tbb\taligned\t\n", "aaa\tbbb\tunaligned\n", "aaaa\tbbbb\taligned\t\n"},
       "    a|    b| aligned|\n   aa|   bb| aligned|\n  aaa|  bbb|unaligned\n aaaa| bbbb| aligned|\n"},
      {"a line without tabs separates blocks",
       {0, 8, 1, ' ', 0},
       {"a\tb\nccc\td\nno tabs\ne\tf\n"},
       "a   b\nccc d\nno tabs\ne f\n"},
      {"empty cells are padded", {0, 0, 1, '.', 0}, {"\tb\naaa\tc\n"}, "....b\naaa.c\n"},
      {"minimum width", {5, 0, 0, '-', 0}, {"a\tb\n"}, "a----b\n"},
      {"tab padding never aligns right", {0, 8, 1, '\t', TabWriter::AlignRight}, {"a\tb\n"}, "a\tb\n"},
      {"an unterminated last line is written on flush", {0, 0, 2, ' ', 0}, {"x\ty"}, "x  y"},
      {"runes split across writes count once", {0, 0, 1, ' ', 0}, {"\xC3", "\xA9\tx\nab\ty\n"}, "\xC3\xA9  x\nab y\n"},
      {"escaped text is one cell of its runes",
       {0, 0, 1, '.', 0},
       {"\xff"
        "a\tb\xff\tc\nxy\tz\n"},
       "\xff"
       "a\tb\xff.c\nxy..z\n"},
      {"escapes stripped",
       {0, 0, 1, '.', TabWriter::StripEscape},
       {"\xff"
        "a\tb\xff\tc\nxy\tz\n"},
       "a\tb.c\nxy..z\n"},
      {"html tags take no room, entities one",
       {0, 0, 1, '.', TabWriter::FilterHTML},
       {"<b>x</b>\ty\n&amp;\tz\nabc\tw\n"},
       "<b>x</b>...y\n&amp;...z\nabc.w\n"},
      {"leading empty cells indent with tabs",
       {0, 4, 1, '.', TabWriter::TabIndent},
       {"\tx\ty\n\tlonger\tz\n"},
       "\tx......y\n\tlonger.z\n"},
      {"soft empty columns discarded",
       {0, 0, 1, '.', TabWriter::DiscardEmptyColumns},
       {"a\v\vb\nc\v\vd\n"},
       "a.b\nc.d\n"},
      {"hard empty columns kept", {0, 0, 1, '.', TabWriter::DiscardEmptyColumns}, {"a\t\tb\nc\t\td\n"}, "a..b\nc..d\n"},
      {"form feed ends every block", {0, 0, 1, '.', TabWriter::Debug}, {"aaaa\tb\fc\td\n"}, "aaaa.|b\n---\nc.|d\n"},
  };
  // The case name is streamed into the failure message, so a mismatch names the layout rule it
  // broke.
  for (const auto& c : cases) EXPECT_EQ(Render(c.settings, c.writes), c.want) << c.name;
}

// The model store's tables: minimum width 15, tab width 1, padding 10, blanks.
TEST(TabWriterTest, ModelTables) {
  const Settings table{15, 1, 10, ' ', 0};
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {"header alone", {"NAME\tREVISIONS\tFORMATS\n"}, Pad("NAME", 15) + Pad("REVISIONS", 19) + "FORMATS\n"},
      {"models",
       {"NAME\tREVISIONS\tFORMATS\n", "llama3\t2\tv1.0.0\n", "meta-llama/llama-3-8b-instruct\t10\tv1.0.0, v0.9.0\n"},
       Pad("NAME", 40) + Pad("REVISIONS", 19) + "FORMATS\n" + Pad("llama3", 40) + Pad("2", 19) + "v1.0.0\n" +
           Pad("meta-llama/llama-3-8b-instruct", 40) + Pad("10", 19) + "v1.0.0, v0.9.0\n"},
      // "modèle-français" is 15 runes in 17 bytes: 25 columns with the gap.
      {"multi-byte names count one column per rune",
       {"NAME\tREVISIONS\tFORMATS\n",
        "mod\xC3\xA8le-fran\xC3\xA7"
        "ais\t1\tv1.0.0\n",
        "m\t3\t\n"},
       Pad("NAME", 25) + Pad("REVISIONS", 19) + "FORMATS\n" +
           "mod\xC3\xA8le-fran\xC3\xA7"
           "ais" +
           std::string(10, ' ') + Pad("1", 19) + "v1.0.0\n" + Pad("m", 25) + Pad("3", 19) + "\n"},
  };
  // A column is as wide as its longest cell plus padding 10, but at least 15: "NAME" alone gives
  // 15 and "REVISIONS" gives 19. The 30-character model name widens the first column to 40 on
  // every line of the block, the header included.
  for (const auto& c : cases) EXPECT_EQ(Render(table, c.writes), c.want) << c.name;

  // The digest is 7 + 64 = 71 characters, so its column is 81 wide.
  const std::string digest = "sha256:" + std::string(64, 'a');
  std::string got = Render(table, {"DIGEST\tLAST PUSHED\tFORMAT\tLAYERS\tSIZE\tTAGS\n",
                                   digest + "\t2024-03-05T14:07:09.120Z\tv1.0.0\t3\t1.50 MiB\tlatest,v1\n",
                                   digest + "\t2024-03-04T09:00:00.000+01:00\t\t1\t512 bytes\t\n"});
  // The second, 29-character timestamp sets that column to 39. The empty FORMAT cell is still
  // padded to 16, while the last cell of each line, after its final tab, is written unpadded.
  EXPECT_EQ(got, Pad("DIGEST", 81) + Pad("LAST PUSHED", 39) + Pad("FORMAT", 16) + Pad("LAYERS", 16) + Pad("SIZE", 19) +
                     "TAGS\n" + Pad(digest, 81) + Pad("2024-03-05T14:07:09.120Z", 39) + Pad("v1.0.0", 16) +
                     Pad("3", 16) + Pad("1.50 MiB", 19) + "latest,v1\n" + Pad(digest, 81) +
                     Pad("2024-03-04T09:00:00.000+01:00", 39) + Pad("", 16) + Pad("1", 16) + Pad("512 bytes", 19) +
                     "\n");
}

TEST(TabWriterTest, HoldsLinesUntilTheBlockEnds) {
  std::ostringstream out;
  TabWriter w(out, 0, 0, 1, ' ', 0);
  // A tabbed line stays buffered because column widths are only known when the block ends. "end\n"
  // has no tab, so it closes the block and both lines go out together, leaving nothing for Flush.
  ASSERT_TRUE(w.Write("a\tb\n").has_value());
  EXPECT_EQ(out.str(), "") << "a later line may widen the column";
  ASSERT_TRUE(w.Write("end\n").has_value());
  EXPECT_EQ(out.str(), "a b\nend\n");
  ASSERT_TRUE(w.Flush().has_value());
  EXPECT_EQ(out.str(), "a b\nend\n");
}

TEST(TabWriterTest, ReportsAFailedOutput) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  TabWriter w(out, 0, 0, 1, ' ', 0);
  // badbit is set before the writer is built, so output must fail. The && short-circuits, so Flush
  // only runs when Write reported success, and either failure satisfies the check.
  EXPECT_FALSE(w.Write("a\tb\n").has_value() && w.Flush().has_value());
  // A negative minimum width makes the constructor throw std::invalid_argument.
  EXPECT_THROW(TabWriter(out, -1, 0, 0, ' ', 0), std::invalid_argument);
}

}  // namespace
}  // namespace term

/*
 * Tests the YAML parser and node tree. Parser::Next yields one document at a time, returning
 * either an error, an empty result at end of stream, or a Document. ParseAll reads the whole
 * stream. The tests check error messages with line and column, the depth limit, retained styles,
 * tags, anchors and source positions, where comments attach, key-path lookups, and alias targets
 * after the anchored node is replaced.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/yaml/node.h"
#include "lib/yaml/parser.h"

namespace yaml {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Next returns an expected holding an optional document, and both layers must be present for a
// document to exist. The document is moved out of the result.
Document ParseOne(std::string_view text) {
  Parser p(text);
  auto d = p.Next();
  EXPECT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_TRUE(d->has_value());
  return std::move(**d);
}

TEST(ParserTest, ReadsOneDocumentAtATimeAndStopsBeforeABrokenOne) {
  // The second document's flow sequence is never closed, so reading stops there and c: 3 is never
  // reached.
  Parser p("a: 1\n---\nb: [2\n---\nc: 3\n");
  auto first = p.Next();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->Find({"a"})->Value(), "1");

  auto second = p.Next();
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().Message(), StartsWith("yaml: line 4, column 1: "));
  // The error sticks: a stream cannot be resumed after it.
  auto again = p.Next();
  // Further Next calls repeat the same error instead of trying the third document.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), second.error().Message());
}

TEST(ParserTest, EndOfStream) {
  // Empty input, only a comment, or only blank lines all mean end of stream: Next succeeds but
  // holds no document.
  for (std::string_view text : {"", "# only a comment\n", "\n\n"}) {
    Parser p(text);
    auto d = p.Next();
    ASSERT_TRUE(d.has_value()) << text;
    EXPECT_FALSE(d->has_value()) << text;
  }
  // Three documents result: the third starts on its marker line as "--- c", and the trailing ...
  // sets explicit_end on it.
  auto docs = ParseAll("a\n---\nb\n--- c\n...\n");
  ASSERT_TRUE(docs.has_value());
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_EQ((*docs)[2].root->Value(), "c");
  EXPECT_TRUE((*docs)[2].explicit_end);
}

TEST(ParserTest, Errors) {
  struct Case {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"a: b: c\n", "yaml: line 1, column 5: mapping values are not allowed in this context"},
      {"a:\n  b: 1\n c: 2\n", "yaml: line 3, column 2: did not find expected key"},
      {"k: \"open\n", "yaml: line 2, column 1: found unexpected end of stream"},
      {"k: [1, 2\n", "yaml: line 2, column 1: did not find expected ',' or ']'"},
      {"a: *nowhere\n", "yaml: line 1, column 4: unknown anchor 'nowhere' referenced"},
      {"k: \x01\n", "yaml: line 1, column 4: control characters are not allowed"},
      {"\xFF\xFEk\0:\0", "yaml: UTF-16 input is not supported"},
  };
  // Messages are matched by prefix, so only the location and leading wording are fixed.
  for (const auto& c : cases) {
    auto r = ParseAll(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_THAT(r.error().Message(), StartsWith(std::string(c.message))) << c.text;
  }
}

TEST(ParserTest, DeepNestingIsRefused) {
  // 5000 opening brackets, each one a nested flow sequence, far exceed the limit of 1000 levels.
  std::string deep(5000, '[');
  auto r = ParseAll(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("exceeded max depth of 1000"));

  std::string block;
  // Line i is indented i spaces, so each k: opens a mapping inside the previous one, giving 1200
  // block levels. Block nesting is limited as well as flow nesting.
  for (int i = 0; i < 1200; i++) block += std::string(static_cast<size_t>(i), ' ') + "k:\n";
  r = ParseAll(block);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("exceeded max depth"));
}

TEST(ParserTest, NodesKeepStylesTagsAnchorsAndPositions) {
  Document d = ParseOne(
      "%YAML 1.1\n"
      "--- !root\n"
      "plain: text\n"
      "single: 'it''s'\n"
      "double: \"tab\\t\"\n"
      "literal: |\n"
      "  a\n"
      "  b\n"
      "folded: >-\n"
      "  c\n"
      "  d\n"
      "anchored: &base !!map {x: 1}\n"
      "alias: *base\n"
      "local: !thing 5\n"
      "seq:\n"
      "- 1\n");
  // A %YAML directive is kept as raw text, and the --- line marks an explicit start.
  EXPECT_TRUE(d.explicit_start);
  EXPECT_EQ(d.directives, "%YAML 1.1");
  const Node& r = *d.root;
  EXPECT_EQ(r.Tag(), "!root");
  struct Want {
    std::string_view key, value;
    Style style;
  } want[] = {
      {"plain", "text", Style::kPlain},          {"single", "it's", Style::kSingleQuoted},
      {"double", "tab\t", Style::kDoubleQuoted}, {"literal", "a\nb\n", Style::kLiteral},
      {"folded", "c d", Style::kFolded},         {"local", "5", Style::kPlain},
  };
  for (const auto& w : want) {
    const Node* n = r.Get(w.key);
    ASSERT_NE(n, nullptr) << w.key;
    EXPECT_EQ(n->Value(), w.value) << w.key;
    EXPECT_EQ(n->style(), w.style) << w.key;
  }
  EXPECT_EQ(r.Get("local")->Tag(), "!thing");
  const Node* anchored = r.Get("anchored");
  EXPECT_EQ(anchored->Anchor(), "base");
  // The !!map shorthand is stored expanded to its full tag, while the local !thing tag above is
  // kept as written.
  EXPECT_EQ(anchored->Tag(), "tag:yaml.org,2002:map");
  EXPECT_TRUE(anchored->IsFlow());
  // Get follows aliases; the alias node itself names its anchor.
  EXPECT_EQ(r.Get("alias"), anchored);
  // Index 6 counts the keys in order: plain 0, single 1, double 2, literal 3, folded 4, anchored
  // 5, alias 6. The raw value there is still the alias node.
  EXPECT_TRUE(r.ValueAt(6)->IsAlias());
  EXPECT_EQ(r.ValueAt(6)->AliasName(), "base");
  EXPECT_EQ(r.Find({"alias", "x"})->Value(), "1");
  EXPECT_EQ(r.Get("local")->Line(), 14);
  EXPECT_EQ(r.Get("local")->Column(), 8);
  EXPECT_EQ(r.Find({"seq"})->ItemAt(0)->Line(), 16);
}

TEST(ParserTest, CommentsAttachToTheirNodes) {
  // Comment placement rules checked below: the head goes to the document, a line comment to the
  // value on that line, comment lines before a key to that key's head, indented trailing lines to
  // the inner mapping's foot, and the last lines to the root's foot.
  Document d = ParseOne(
      "# file head\n"
      "\n"
      "a: 1 # on a\n"
      "# before b\n"
      "b:  # on b's mapping\n"
      "  c: 2\n"
      "  # foot of b\n"
      "\n"
      "# before list\n"
      "list:\n"
      "- x\n"
      "#   commented out\n"
      "- # on the item\n"
      "  y: 3\n"
      "# end\n");
  // The blank line after the file head is kept as an empty entry, so spacing survives.
  EXPECT_EQ(d.head, (std::vector<CommentLine>{{"# file head", 0}, {"", 0}}));
  const Node& r = *d.root;
  EXPECT_EQ(r.Get("a")->comments().line, "# on a");
  EXPECT_EQ(r.KeyAt(1)->comments().head, (std::vector<CommentLine>{{"# before b", 0}}));
  EXPECT_EQ(r.Get("b")->comments().line, "# on b's mapping");
  EXPECT_EQ(r.Get("b")->comments().foot, (std::vector<CommentLine>{{"# foot of b", 0}}));
  // The blank line before "# before list" becomes an empty entry in list's key head, not part of
  // b's foot.
  EXPECT_EQ(r.KeyAt(2)->comments().head, (std::vector<CommentLine>{{"", 0}, {"# before list", 0}}));
  const Node& list = *r.Get("list");
  // A commented-out line between two items becomes the head of the following item.
  EXPECT_EQ(list.ItemAt(1)->comments().head, (std::vector<CommentLine>{{"#   commented out", 0}}));
  EXPECT_EQ(list.ItemAt(1)->comments().line, "# on the item");
  EXPECT_EQ(r.comments().foot, (std::vector<CommentLine>{{"# end", 0}}));
}

TEST(ParserTest, LookupsAndMissingPaths) {
  Document d = ParseOne("a:\n  b:\n    c: deep\n  list: [1]\nref: &r {k: v}\nvia: *r\n");
  EXPECT_EQ(d.Find({"a", "b", "c"})->Value(), "deep");
  EXPECT_EQ(d.root->Find(std::vector<std::string>{"via", "k"})->Value(), "v");
  EXPECT_EQ(d.Find({"a", "missing"}), nullptr);
  EXPECT_EQ(d.Find({"a", "b", "c", "below a scalar"}), nullptr);
  // Path parts are only mapping keys, so "0" does not index into the list.
  EXPECT_EQ(d.Find({"a", "list", "0"}), nullptr);  // keys only, no indexes
}

TEST(NodeTest, RemovedAnchorLeavesTheAliasWithoutTarget) {
  // Replacing a's value with Set drops the anchored node. The alias still exists but its Target
  // becomes null, and Get, which follows aliases, then returns null for b.
  Document d = ParseOne("a: &x 1\nb: *x\n");
  const Node* alias = d.root->ValueAt(1);
  ASSERT_NE(alias->Target(), nullptr);
  d.root->Set("a", Node::NewScalar("2"));
  EXPECT_EQ(alias->Target(), nullptr);
  EXPECT_EQ(d.root->Get("b"), nullptr);
}

}  // namespace
}  // namespace yaml

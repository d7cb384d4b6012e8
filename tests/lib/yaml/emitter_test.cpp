/*
 * Tests the YAML emitter by reading text with ParseAll, writing it back with EmitStream or Emit,
 * and comparing the output with the input, with an expected normalized text, or with the data of a
 * second parse. Unedited input is expected back byte for byte. Edited scalars keep their style
 * unless the new value needs another. Trees built from Node factory calls get a default layout.
 * When python3 with its yaml module is present, ExpectSameData also has an independent reader
 * compose both texts and compare the node graphs; without it those checks are skipped.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "lib/json/json.h"
#include "lib/yaml/convert.h"
#include "lib/yaml/emitter.h"
#include "lib/yaml/parser.h"
#include "yaml_testing.h"

namespace yaml {
namespace {

using testing::ExpectSameData;
using testing::RoundTrip;

// A bundle description as people write them: comments everywhere, every
// scalar style, anchors and merges, flow collections, several documents.
constexpr std::string_view kProduct = R"(# Platform bundle description
# maintained by the release team

%YAML 1.1
---
apiVersion: v1      # schema version
kind: Product
metadata:
  name: "vusk-platform"
  labels: {app: vusk, tier: 'core'}
  annotations:
    note: 'it''s quoted'
    escaped: "tab\there \u00e9 ünïcode"
spec:
  imgpkgBundle:
    # the bundle reference
    image: "registry.example.com/vusk/bundle@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef" # pinned
  defaults: &defaults
    replicas: 2
    timeout: 30s
  services:
  - name: api
    <<: *defaults
    ports: [80, 443]
  - name: worker
    <<: *defaults
    command:
      - /bin/worker
      - --verbose
#   - --debug
      - --quiet

  script: |
    #!/bin/sh
    echo "hello"

    exit 0
  description: >-
    A folded description
    over two lines.
  keep: |+
    kept

  indicator: |2-
      leading spaces
  empty:
  nulls: ~
  multi: this is a plain
    scalar over lines
  tagged: !!str 123
  custom: !local {a: 1}
  flow: [one, # first
    two]
  *defaults : alias as a key
  ? [complex, key]
  : value
# trailing comment
---
# second document
kind: Other
list:
  - a
  - b: 1
    c: 2
  - - nested
    - seq
  -
  - # about d
    d: 4
... # end of second
--- |
  a literal document
--- plain document
...
# after the last
)";

// The full realistic stream, with directives, comments, anchors, merges, block scalars and several
// documents, must come back unchanged, and the independent reader must compose identical graphs
// from input and output.
TEST(EmitterTest, UneditedDocumentsRoundTripExactly) {
  std::string out = RoundTrip(kProduct);
  EXPECT_EQ(out, kProduct);
  ExpectSameData({{std::string(kProduct), out}});
}

TEST(EmitterTest, ConstructsRoundTripExactly) {
  // Each case isolates one construct, such as a comment on a document marker, a block scalar
  // followed by a comment, an empty key or a tag directive, so a failure points at the construct
  // that did not survive.
  std::string_view cases[] = {
      "a: 1\n",
      "- a\n- b\n",
      "--- # on the marker\na: 1\n",
      "---\n- x\n...\n",
      "key: |\n  text\n\nnext: 1\n",
      "key: >+\n  text\n\n\nnext: 1\n",
      "key: |-\n  text\n# comment after a block scalar\nnext: 1\n",
      "key: | # about the block\n  text\n",
      "- |\n  in a sequence\n- >\n  folded\n  item\n",
      "a:\n  - 1\n  - 2\nb:\n- 3\n",
      "a: &a !!map\n  x: 1\nb: *a\n",
      "- &s\n  - 1\n- *s\n",
      "? |\n  block key\n: value\n",
      "? simple\n: value\n",
      "\"quoted key\": 'single'\n'': empty key\n",
      "a: \"multi\n  line\"\nb: plain\n  continued\n",
      "a: [1, [2, 3], {k: v}]\nb: {}\nc: []\n",
      "a: {\n  x: 1,  # one\n  y: 2\n}\n",
      "%TAG !e! tag:example.com,2000:\n--- !e!thing\nx: !e!other 1\n",
      "!root\na: 1\n",
      "a: 1\n\n\n# spaced out\n\nb: 2\n",
      "top:\n  inner:\n    x: 1\n    # foot of inner\n  # foot of top\n# document foot\n",
      "- - a\n  - b\n- - c\n",
      "-\n  # before the key\n  k: v\n",
      "- # on the item\n  k: v\n",
      "a:\n- x\n# at the list's column\nb: 1\n",
      "---\n---\n",
      "--- text\n--- 'quoted'\n",
      "a: 1\n...\n--- b\n",
  };
  // Pairs are gathered and checked in a single ExpectSameData call, because Python runs one
  // interpreter for all texts and starting it is slow.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::string_view c : cases) {
    std::string out = RoundTrip(c);
    EXPECT_EQ(out, c);
    pairs.emplace_back(c, out);
  }
  ExpectSameData(pairs);
}

// The data of every document, or "error" (line numbers may move).
std::string Data(const std::vector<Document>& docs) {
  // One line per document, so two streams compare document by document even when some of their
  // documents have no JSON form.
  std::string s;
  for (const auto& d : docs) {
    auto j = ToJson(*d.root);
    // A tree with no JSON form, such as one with an alias or sequence as a key, gives the word
    // error rather than failing the whole comparison.
    s += (j ? json::Marshal(*j) : "error") + "\n";
  }
  return s;
}

TEST(EmitterTest, DamagedDocumentsThatStillParseKeepTheirData) {
  // Random edits of the realistic file: whatever still parses must come out
  // as YAML that parses to the same data.
  const char* pieces[] = {
      " ",    "\n", "#",        "- ",           ": ",  "'",           "\"",    "|",  ">", "[",  "]",  "{",
      "}",    ",",  "&a ",      "*a",           "!t ", "---\n",       "...\n", "\t", "?", "  ", "\\", "é",
      "\r\n", "\r", "\xC2\x85", "\xE2\x80\xA8", "&a:", "\xEF\xBB\xBF"};
  // Every trial starts again from the undamaged text, so edits never accumulate across trials.
  std::string base(kProduct);
  // Without the keys that have no JSON form.
  constexpr std::string_view kKeys = "  *defaults : alias as a key\n  ? [complex, key]\n  : value\n";
  // Removing the alias key and the complex sequence key lets every document of the base convert to
  // JSON, which the next line asserts. Otherwise the data comparison would start from an error.
  base.erase(base.find(kKeys), kKeys.size());
  ASSERT_EQ(Data(*ParseAll(base)).find("error"), std::string::npos);
  // The fixed seed makes the 1500 damaged texts the same on every run, so any failure reproduces
  // with the text printed in its message.
  std::mt19937 rng(20240615);
  int parsed = 0;
  for (int i = 0; i < 1500; i++) {
    std::string s = base;
    // Each trial makes one to three edits. About one time in three it erases one to three bytes at
    // a position inside the text; otherwise it inserts a piece. Because pos may equal the size, an
    // insertion can also append at the very end.
    for (int m = 0, n = 1 + static_cast<int>(rng() % 3); m < n; m++) {
      size_t pos = rng() % (s.size() + 1);
      if (rng() % 3 == 0 && pos < s.size()) s.erase(pos, 1 + rng() % 3);
      else s.insert(pos, pieces[rng() % std::size(pieces)]);
    }
    auto docs = ParseAll(s);
    // Texts the damage made unreadable are skipped. The property applies only to those that still
    // parse.
    if (!docs) continue;
    parsed++;
    auto out = EmitStream(*docs);
    // Anything that parsed must be emittable. A failure prints the damaged input.
    ASSERT_TRUE(out.has_value()) << s;
    auto again = ParseAll(*out);
    ASSERT_TRUE(again.has_value()) << again.error().Message() << "\nin:\n" << s << "\nout:\n" << *out;
    // Data is compared rather than text, since damaged layout may be normalized on the way out.
    EXPECT_EQ(Data(*again), Data(*docs)) << "in:\n" << s << "\nout:\n" << *out;
  }
  // Requiring over a third of the 1500 trials to parse keeps the test from passing on only a
  // handful of inputs.
  EXPECT_GT(parsed, 500);
}

// Layout is rewritten to two spaces per nesting level. Comments keep their place relative to their
// nodes, and the source's line-break style (CRLF, NEL) is preserved even inside folded quoted
// strings and flow collections.
TEST(EmitterTest, NormalizesLayout) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      // Four-space indentation comes out with two.
      {"a:\n    b:\n        c: 1   # one\n        # foot\n    list:\n        -   x: 1\n            y: 2\n"
       "    lit: |\n        line1\n          indented\n    seq:\n    - p\n# end\n",
       "a:\n  b:\n    c: 1   # one\n    # foot\n  list:\n    - x: 1\n      y: 2\n"
       "  lit: |\n    line1\n      indented\n  seq:\n  - p\n# end\n"},
      {"root:\n   odd: 1\n   deeper:\n         x: 2\n", "root:\n  odd: 1\n  deeper:\n    x: 2\n"},
      // A comment after a block scalar stays left of its text.
      {"a:\n    lit: |\n        line1\n       # c\n    b: 1\n", "a:\n  lit: |\n    line1\n   # c\n  b: 1\n"},
      // The same with other line breaks: they stay as they were.
      {"a:\r\n    b: |\r\n        x\r\n    c: \"q\r\n      r\"\r\n",
       "a:\r\n  b: |\r\n    x\r\n  c: \"q\r\n    r\"\r\n"},
      {"a:\xC2\x85    b: [1,\xC2\x85        2]\xC2\x85", "a:\xC2\x85  b: [1,\xC2\x85      2]\xC2\x85"},
      {"a:   x\nb:\n  -   y\n", "a: x\nb:\n  - y\n"},
      {"a: !!str\n  value\n", "a: !!str value\n"},
      {"first\n---\nsecond\n", "first\n--- second\n"},
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& c : cases) {
    // Each output must match the expected layout exactly, and the pairs are then checked for the
    // same data by the independent reader.
    std::string out = RoundTrip(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    pairs.emplace_back(c.in, out);
  }
  ExpectSameData(pairs);
}

// Each case must round-trip exactly. The same texts are then read by both this parser and the
// Python loader to show that the unusual breaks and properties are read the same way.
TEST(EmitterTest, SourceTextComesBackByteForByte) {
  // Line breaks of every kind (and inside quoted strings, where they fold),
  // a byte order mark, properties written tight or out of the usual order,
  // and a last line without a break: each comes back as it was, comments and
  // all, and reads as an independent reader reads it.
  const std::string_view cases[] = {
      "# c\na: \"x\xE2\x80\xA8y\" # LS\nb: 'p\xE2\x80\xA9q' # PS\n",
      "# c\na: \"x\xC2\x85y\" # NEL in a quoted string\nb: 1\n",
      "script: |  # no final break\n  echo hi",
      "fold: >+ # kept, no final break\n  a\n  b",
      "k: &a:b # anchor and text without a blank\nl: *a\n",
      "k: !!str  &a  1 # properties in the source's order\n",
      "\xEF\xBB\xBF# with a byte order mark\na: 1\n",
      "# NEL breaks\xC2\x85"
      "a:\xC2\x85  - 1 # one\xC2\x85  - |\xC2\x85    lit\xC2\x85",
      "# CRLF\r\na: 1\r\nb:\r\n  c: \"x\r\n    y\" # two lines\r\n  d: |\r\n    z\r\n",
      "# CR\ra: 1\rb: 2 # old breaks\r",
      "a: 1 # no final break",
  };
  std::vector<std::string> texts;
  for (std::string_view c : cases) {
    EXPECT_EQ(RoundTrip(c), c);
    texts.emplace_back(c);
  }
  // Without python3 and its yaml module only the byte comparison runs.
  if (!testing::HavePython()) return;
  // kLoadScript prints the first document of each text as one JSON line, in the order of texts.
  auto theirs = testing::Python(testing::kLoadScript, texts);
  for (size_t i = 0; i < texts.size(); i++) {
    auto docs = ParseAll(texts[i]);
    ASSERT_TRUE(docs.has_value()) << texts[i];
    // Only the first document is compared, because the load script reads only the first one.
    auto ours = ToJson(*(*docs)[0].root);
    auto want = json::Parse(theirs[i]);
    ASSERT_TRUE(ours.has_value() && want.has_value()) << texts[i] << " -> " << theirs[i];
    // Both sides are marshalled with the same JSON writer, so formatting differences between the
    // two JSON producers cannot cause a mismatch.
    EXPECT_EQ(json::Marshal(*ours), json::Marshal(*want)) << texts[i];
  }
}

// Replaces image references found by key path in two documents and expects only those scalars to
// change. The double and single quotes, the trailing comments with their spacing, and the flow
// mapping all stay, while the second document's four-space indent becomes two.
TEST(EmitterTest, EditedScalarsKeepTheirStyleAndSurroundings) {
  constexpr std::string_view kIn =
      "# product\n"
      "imgpkgBundle:\n"
      "  image: \"old.example.com/vusk/bundle@sha256:aa\"  # pinned\n"
      "other: 1\n"
      "---\n"
      "nested:\n"
      "    imgpkgBundle: {image: 'old.example.com/b:1', keep: x} # flow\n";
  auto docs = ParseAll(kIn);
  ASSERT_TRUE(docs.has_value());
  (*docs)[0].Find({"imgpkgBundle", "image"})->SetValue("dest.local/prefix/vusk/bundle@sha256:aa");
  (*docs)[1].Find({"nested", "imgpkgBundle", "image"})->SetValue("dest.local/b@sha256:bb");
  // The second document's edited value sits inside a flow mapping, so the new text is placed
  // between its neighbours without reflowing the braces.
  auto out = EmitStream(*docs);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            "# product\n"
            "imgpkgBundle:\n"
            "  image: \"dest.local/prefix/vusk/bundle@sha256:aa\"  # pinned\n"
            "other: 1\n"
            "---\n"
            "nested:\n"
            "  imgpkgBundle: {image: 'dest.local/b@sha256:bb', keep: x} # flow\n");
}

// The old scalar's style and tag decide how a new value is written. Text that would resolve to
// another type (true, 123) gets double quotes, text that only breaks syntax gets single quotes,
// and escapes or line breaks choose double quotes or a literal block. A !!str tag or a numeric old
// value lets look-alikes such as true or 2 stay plain.
TEST(EmitterTest, SetValueQuotesOnlyWhenNeeded) {
  struct Case {
    std::string_view doc;  // "k: <old>"
    std::string_view value;
    std::string_view want;
  } cases[] = {
      {"k: plain", "other/text:1", "k: other/text:1\n"},
      {"k: plain", "true", "k: \"true\"\n"},  // a string stays a string
      {"k: plain", "123", "k: \"123\"\n"},
      {"k: plain", "", "k: \"\"\n"},
      {"k: plain", "a: b", "k: 'a: b'\n"},  // syntax only: single quotes
      {"k: plain", "#x", "k: '#x'\n"},
      {"k: plain", "tab\there", "k: \"tab\\there\"\n"},
      {"k: plain", "two\nlines", "k: |-\n  two\n  lines\n"},
      {"k: 1", "2", "k: 2\n"},  // a number stays a number
      {"k: 1", "yes", "k: \"yes\"\n"},
      {"k: 1", "text", "k: text\n"},
      {"k: ~", "", "k:\n"},
      {"k: !!str x", "true", "k: !!str true\n"},  // the tag decides
      {"k: 'single'", "it's", "k: 'it''s'\n"},
      {"k: 'single'", "line\nbreak", "k: \"line\\nbreak\"\n"},
      {"k: \"double\"", "plain", "k: \"plain\"\n"},
      {"k: |\n  lit\n", "a\nb\n", "k: |\n  a\n  b\n"},
      {"k: |\n  lit\n", " lead", "k: |2-\n   lead\n"},
      {"k: |\n  lit\n", "trailing \n", "k: \"trailing \\n\"\n"},
      {"k: >\n  fold\n", "one line\n", "k: >\n  one line\n"},
      {"k: >\n  fold\n", "two\nlines\n", "k: |\n  two\n  lines\n"},
      {"k: [a, b]", "c, d", "k: [a, 'c, d']\n"},
      {"k: {x: y}", "", "k: {x: \"\"}\n"},
      {"k: {x: ~}", "", "k: {x: null}\n"},
  };
  for (const auto& c : cases) {
    std::string doc(c.doc);
    // Cases written without a final break get one, so a one-line document like "k: plain" parses
    // as a complete line.
    if (!doc.ends_with('\n')) doc += '\n';
    auto docs = ParseAll(doc);
    ASSERT_TRUE(docs.has_value()) << c.doc;
    Node* k = (*docs)[0].root->Get("k");
    // For a scalar k the node itself is edited. For a flow sequence the second item (index 1, b in
    // [a, b]) is edited. For a flow mapping the first value (x's) is edited.
    if (k->IsScalar()) k->SetValue(std::string(c.value));
    else if (k->IsSequence()) k->ItemAt(1)->SetValue(std::string(c.value));
    else k->ValueAt(0)->SetValue(std::string(c.value));
    auto out = EmitStream(*docs);
    ASSERT_TRUE(out.has_value()) << c.doc;
    EXPECT_EQ(*out, c.want) << c.doc << " <- " << c.value;
    // Reads back with the new value.
    auto again = ParseAll(*out);
    ASSERT_TRUE(again.has_value()) << *out;
    // Only scalar values are read back here. Flow-collection cases are covered by the exact
    // expected text alone.
    const Node* n = (*again)[0].root->Get("k");
    if (n->IsScalar()) {
      EXPECT_EQ(n->Value(), c.value) << *out;
    }
  }
}

// Builds a tree by hand with no source text and expects the default layout: two-space block
// indentation, dashes indented under keys, {} and [] for empty collections, and anchors and
// aliases named by the anchored node.
TEST(EmitterTest, BuiltTrees) {
  Document d;
  d.root = Node::NewMapping();
  d.root->comments().head.push_back({"# built", 0});
  NodePtr inner = Node::NewMapping();
  inner->Append(Node::NewString("registry"), Node::NewString("localhost:5000/prefix"));
  d.root->Append(Node::NewString("engines_repo"), inner);
  NodePtr list = Node::NewSequence();
  list->Append(Node::NewString("one"));
  NodePtr item = Node::NewMapping();
  // NewScalar("1") is written plain and reads back as a number, while NewString("1") below comes
  // out as "1" so it stays a string.
  item->Append(Node::NewString("a"), Node::NewScalar("1"));
  item->Append(Node::NewString("b"), Node::NewString("1"));
  list->Append(item);
  list->Append(Node::NewSequence());
  d.root->Append(Node::NewString("list"), list);
  d.root->Append(Node::NewString("empty"), Node::NewMapping());
  NodePtr anchored = Node::NewString("shared");
  anchored->SetAnchor("s");
  d.root->Append(Node::NewString("anchored"), anchored);
  d.root->Append(Node::NewString("alias"), Node::NewAlias(anchored));
  // Dropping the local handle does not break the alias, because the mapping still holds the
  // anchored node, as the expected alias: *s line shows.
  anchored.reset();
  auto out = Emit(d);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            "# built\n"
            "engines_repo:\n"
            "  registry: localhost:5000/prefix\n"
            "list:\n"
            "  - one\n"
            "  - a: 1\n"
            "    b: \"1\"\n"
            "  - []\n"
            "empty: {}\n"
            "anchored: &s shared\n"
            "alias: *s\n");

  // Renaming the anchor also renames the alias in the output, since the alias refers to the node
  // rather than to the anchor's text.
  d.root->Get("anchored")->SetAnchor("renamed");
  EXPECT_THAT(*Emit(d), ::testing::HasSubstr("anchored: &renamed shared\nalias: *renamed\n"));
  // Once the anchored node is gone the alias has no target, so Emit must fail and name the alias
  // rather than write a dangling *s.
  d.root->Remove("anchored");
  auto broken = Emit(d);
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().Message(), ::testing::HasSubstr("alias *s"));
}

// Sequences under a key: indented, or at the key's column when asked for, in
// built trees and in read ones alike.
TEST(EmitterTest, SequencesAtTheirKeysColumn) {
  // A sequence marked indentless puts its dashes at its key's column. The nested list under k is
  // indented until its own flag is set too.
  Document d;
  d.root = Node::NewMapping();
  NodePtr list = Node::NewSequence();
  list->SetIndentless(true);
  NodePtr item = Node::NewMapping();
  NodePtr inner = Node::NewSequence();
  inner->Append(Node::NewString("x"));
  item->Append(Node::NewString("k"), inner);
  list->Append(Node::NewString("a"));
  list->Append(item);
  d.root->Append(Node::NewString("list"), list);
  // The outer list's dashes sit at column 0 under list:, while the unflagged inner list under k is
  // indented two more spaces.
  EXPECT_EQ(*Emit(d), "list:\n- a\n- k:\n    - x\n");
  inner->SetIndentless(true);
  EXPECT_EQ(*Emit(d), "list:\n- a\n- k:\n  - x\n");

  // In read trees the flag reflects the source: b's dash at its key's column reads as indentless,
  // while a's indented dash does not.
  auto read = ParseAll("a:\n  - 1   # one\nb:\n- 2\n");
  ASSERT_TRUE(read.has_value());
  Document& r = (*read)[0];
  EXPECT_TRUE(r.Find({"b"})->IsIndentless());
  EXPECT_FALSE(r.Find({"a"})->IsIndentless());
  r.Find({"a"})->SetIndentless(true);
  r.Find({"b"})->SetIndentless(false);
  // Flipping the flags on read nodes moves the dashes, and a's line comment keeps its three-space
  // gap.
  EXPECT_EQ(*Emit(r), "a:\n- 1   # one\nb:\n  - 2\n");
}

}  // namespace
}  // namespace yaml

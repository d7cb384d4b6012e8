/*
 * Checks the generic YAML layer that converts between YAML text and json::Value. On input, scalars
 * resolve by the YAML 1.2 core schema, a stream is read one document at a time through
 * Decoder::Next, and input that expands too far, nests too deep or repeats a key is refused. On
 * output, Encode and EncodeAll pick each scalar's style so that decoding gives the same value
 * back.
 */
#include "lib/yaml/generic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;

// Values are compared as their JSON text, which fixes key order and number formatting at once.
std::string J(const json::Value& v) { return json::Marshal(v); }

TEST(YamlDecode, ScalarsResolveByTheCoreSchema) {
  struct Case {
    const char* yaml;
    const char* json;
  } cases[] = {
      {"a: 1", R"({"a":1})"},
      {"a: -7", R"({"a":-7})"},
      {"a: 0x1f", R"({"a":31})"},
      {"a: 1.5", R"({"a":1.5})"},
      {"a: 1e3", R"({"a":1000})"},
      {"a: true\nb: False", R"({"a":true,"b":false})"},
      {"a: yes\nb: on", R"({"a":"yes","b":"on"})"},
      {"a: ~\nb:\nc: null", R"({"a":null,"b":null,"c":null})"},
      {"a: '1'\nb: \"true\"", R"({"a":"1","b":"true"})"},
      {"a: !!str 12\nb: !!float 3", R"({"a":"12","b":3})"},
      {"a: 1.2.3\nb: 0755x", R"({"a":"1.2.3","b":"0755x"})"},
      {"1: one\ntrue: t", R"({"1":"one","true":"t"})"},
      {"a: &x [1, 2]\nb: *x", R"({"a":[1,2],"b":[1,2]})"},
      {"a: |\n  l1\n  l2\n", R"({"a":"l1\nl2\n"})"},
      {"[1, {b: c}]", R"([1,{"b":"c"}])"},
      {"plain text", R"("plain text")"},
  };
  for (const auto& c : cases) {
    auto docs = yaml::DecodeAll(c.yaml);
    ASSERT_TRUE(docs.has_value()) << c.yaml << ": " << docs.error().Message();
    ASSERT_EQ(docs->size(), 1u) << c.yaml;
    EXPECT_EQ(J((*docs)[0]), c.json) << c.yaml;
  }
}

TEST(YamlDecode, StreamsYieldDocumentsOneAtATime) {
  // The stream holds a document, an empty document between two "---" markers, then a broken one.
  // Next returns an error, an empty optional at the end, or a value; the empty document gives a
  // null value, not the end.
  yaml::Decoder d("---\na: 1\n---\n---\nb: [\n");
  auto first = d.Next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(J(**first), R"({"a":1})");
  auto empty = d.Next();
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->IsNull());
  auto broken = d.Next();
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().Message(), HasSubstr("yaml: line"));
  // Once a document fails, every later Next returns an error too.
  EXPECT_FALSE(d.Next().has_value());  // stays failed

  // Concatenated JSON values split correctly even when a "}" appears inside a string.
  yaml::Decoder js(" {\"a\": \"}\"}\n{\"b\": [1]}  ");
  EXPECT_EQ(J(*js.Next().value()), R"({"a":"}"})");
  EXPECT_EQ(J(*js.Next().value()), R"({"b":[1]})");
  yaml::Decoder flow("{kind: Pod}\n---\n{a: 1}\n");  // YAML flow mappings, not JSON
  EXPECT_EQ(J(*flow.Next().value()), R"({"kind":"Pod"})");
  EXPECT_EQ(J(*flow.Next().value()), R"({"a":1})");

  // After the last document Next succeeds with an empty optional, which marks the end.
  auto end = js.Next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(YamlDecode, RefusesHostileOrAmbiguousInput) {
  // Ten anchors "a" through "j" each list ten aliases of the previous one, so "j" would expand to
  // 10^10 copies of "x".
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    laughs += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
              ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  // Anchors each nesting the previous one 900 levels deeper: every node is
  // within the limit where it is written, but not once the aliases expand.
  auto chain = [](int links) {
    // Each line is 900 brackets deep as written; once "a1" expands its alias, it reaches 899 + 900
    // = 1799 levels, past the limit of 1000.
    std::string y = "a0: &a0 " + std::string(900, '[') + std::string(900, ']') + "\n";
    for (int i = 1; i <= links; ++i) {
      y += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " " + std::string(899, '[') + "*a" +
           std::to_string(i - 1) + std::string(899, ']') + "\n";
    }
    return y;
  };
  // Aliasing that stays small is allowed: "b" expands to two copies of a two-level list.
  auto shallow = yaml::DecodeAll("a: &a [[1]]\nb: [*a, *a]\n");
  ASSERT_TRUE(shallow) << shallow.error().Message();
  EXPECT_EQ(J(shallow->at(0)), R"({"a":[[1]],"b":[[[1]],[[1]]]})");
  struct Case {
    std::string yaml, error;
  } cases[] = {
      {laughs, "excessive aliasing"},
      {chain(1), "yaml: exceeded max depth of 1000"},
      {chain(20), "yaml: exceeded max depth of 1000"},
      {std::string(5000, '[') + std::string(5000, ']'), "max depth"},
      {"a: 1\na: 2\n", "mapping key \"a\" already defined at line 1"},
      {"a: *nope\n", "unknown anchor"},
      {"a: !!int abc\n", "cannot decode"},
      {"? [1]\n: x\n", "mapping key must be a scalar"},
  };
  for (const auto& c : cases) {
    auto docs = yaml::DecodeAll(c.yaml);
    ASSERT_FALSE(docs.has_value()) << c.yaml.substr(0, 40);
    EXPECT_THAT(docs.error().Message(), HasSubstr(c.error));
  }
}

// Whatever is written must decode to the same value.
TEST(YamlEncode, RoundTripsTrickyValues) {
  const char* strings[] = {"",
                           "true",
                           "yes",
                           "null",
                           "~",
                           "12",
                           "0755",
                           "1.5",
                           "-x",
                           "a: b",
                           "a #b",
                           "key:",
                           " lead",
                           "trail ",
                           "tab\there",
                           "multi\nline",
                           "end\n",
                           "two\n\n",
                           "\nfirst",
                           "  \nindent",
                           "x\n  y\n",
                           "q\"uote'",
                           "back\\sl",
                           "ctl\x01",
                           "nel\xc2\x85x",
                           "ls\xe2\x80\xa8",
                           "ü-umlaut",
                           "---",
                           "...",
                           "- item",
                           "{a}",
                           "[b]",
                           "*star",
                           "&amp",
                           "!bang",
                           "%pct",
                           "@at",
                           "`tick",
                           "|pipe",
                           ">gt",
                           "line\r\nwin",
                           "\n",
                           "a\n \n b",
                           "x\n\t y"};
  json::Object obj;
  json::Array arr;
  int i = 0;
  for (const char* s : strings) {
    // Each string is also used as a mapping key, so keys go through the same quoting as values.
    obj.Set(s, json::Value(s));  // the key too
    arr.push_back(json::Value(s));
    // Objects k0, k1, … put each string as a mapping value inside a sequence, a different context
    // for its indentation.
    arr.push_back(json::Value(json::Object{{"k" + std::to_string(i++), json::Value(s)}}));
  }
  json::Value doc(json::Object{
      {"strings", json::Value(obj)},
      {"list", json::Value(arr)},
      {"nested",
       json::Value(json::Array{json::Value(json::Array{1, 2}), json::Value(json::Object{}), json::Value(json::Array{}),
                               json::Value(nullptr), json::Value(2.0), json::Value(-3), json::Value(true)})},
  });
  std::string text = yaml::Encode(doc);
  auto back = yaml::DecodeAll(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message() << "\n" << text;
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(J((*back)[0]), J(doc)) << text;
}

// The exact text of scalars: quoted where the decoder (or an older reader)
// would take them for something else, literal blocks where they keep the text.
TEST(YamlEncode, WritesScalarsExactly) {
  struct Case {
    json::Value value;
    const char* want;
  } cases[] = {
      {json::Value("plain words"), "k: plain words\n"},
      {json::Value("true"), "k: \"true\"\n"},
      {json::Value("Yes"), "k: \"Yes\"\n"},
      {json::Value("="), "k: \"=\"\n"},
      {json::Value("0x1F"), "k: \"0x1F\"\n"},
      {json::Value("0b101"), "k: \"0b101\"\n"},
      {json::Value("1_000"), "k: \"1_000\"\n"},
      {json::Value("1.5e3"), "k: \"1.5e3\"\n"},
      {json::Value("v1.2"), "k: v1.2\n"},
      {json::Value("a: b"), "k: \"a: b\"\n"},
      {json::Value("end:"), "k: \"end:\"\n"},
      {json::Value("x #y"), "k: \"x #y\"\n"},
      {json::Value("tab\there"), "k: \"tab\\there\"\n"},
      {json::Value("ctl\x01\x7f"), "k: \"ctl\\x01\\x7f\"\n"},
      {json::Value("\xef\xbb\xbf"
                   "bom"),
       "k: \"\\uFEFFbom\"\n"},
      {json::Value("nel\xc2\x85"), "k: \"nel\\N\"\n"},
      {json::Value("caf\xc3\xa9 \xf0\x9f\x98\x80"), "k: caf\xc3\xa9 \xf0\x9f\x98\x80\n"},
      {json::Value("two\nlines"), "k: |-\n  two\n  lines\n"},
      {json::Value("end\n\n"), "k: |+\n  end\n\n"},
      {json::Value(" lead\nx"), "k: \" lead\\nx\"\n"},
      {json::Value(2.0), "k: 2.0\n"},
      {json::Value(1e21), "k: 1e+21\n"},
      {json::Value(-0.5), "k: -0.5\n"},
      {json::Value(int64_t{-3}), "k: -3\n"},
      {json::Value(nullptr), "k: null\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(yaml::Encode(json::Value(json::Object{{"k", c.value}})), c.want);
  }
  // At the top level a scalar is written on its own, in the same style it would have as a value.
  EXPECT_EQ(yaml::Encode(json::Value("two\nlines")), "|-\n  two\n  lines\n");
  EXPECT_EQ(yaml::Encode(json::Value("yes")), "\"yes\"\n");
  // Keys are quoted by the same rules as values.
  EXPECT_EQ(yaml::Encode(json::Value(json::Object{{"true", 1}, {"- x", 2}})), "\"true\": 1\n\"- x\": 2\n");
}

TEST(YamlEncode, WritesReadableBlocksAndSeparatesDocuments) {
  json::Value a(
      json::Object{{"kind", "ConfigMap"}, {"data", json::Value(json::Object{{"config.yml", "a: 1\nb:\n  - x\n"}})}});
  json::Value b(json::Object{{"items", json::Value(json::Array{json::Value(json::Object{{"name", 1}, {"m", 2}})})}});
  // Nested mappings are indented two spaces, sequence items start at their key's column, a literal
  // block keeps its text, and "---" appears only between documents.
  EXPECT_EQ(yaml::EncodeAll({a, b}),
            "kind: ConfigMap\ndata:\n  config.yml: |\n    a: 1\n    b:\n      - x\n---\nitems:\n- name: 1\n  m: 2\n");
}

}  // namespace

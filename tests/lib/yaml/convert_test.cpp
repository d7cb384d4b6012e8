/*
 * Tests the YAML side in both directions. The ToJson tests parse text and check how scalars
 * resolve, how aliases and merge keys expand, which inputs are errors, and that runaway alias
 * expansion is refused. The Marshal tests check the exact text MarshalRecord emits, including when
 * strings get quoted. Each emitted text is read back through Decode and, when Python is available,
 * through an outside reader that still treats yes/no as booleans.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/quote.h"
#include "lib/yaml/convert.h"
#include "lib/yaml/parser.h"
#include "yaml_testing.h"

namespace yaml {
namespace {

using ::testing::HasSubstr;
using Type = json::Value::Type;

// Only the first document is converted, and it is indexed without a check, so callers must pass
// text that yields at least one document.
base::Result<json::Value> Decode(std::string_view text) {
  auto docs = ParseAll(text);
  if (!docs) return base::Fail(docs.error());
  return ToJson(*(*docs)[0].root);
}

TEST(ToJsonTest, ScalarsResolveAsTheGoDecoderReadsThem) {
  struct Case {
    std::string_view yaml, json;
    Type type;
  } cases[] = {
      {"~", "null", Type::kNull},
      {"null", "null", Type::kNull},
      {"", "null", Type::kNull},
      {"True", "true", Type::kBool},
      {"FALSE", "false", Type::kBool},
      {"yes", "\"yes\"", Type::kString},  // only true/false are booleans
      {"off", "\"off\"", Type::kString},
      {"123", "123", Type::kInt},
      {"-12", "-12", Type::kInt},
      {"+7", "7", Type::kInt},
      {"0x1F", "31", Type::kInt},
      {"017", "15", Type::kInt},
      {"0o17", "15", Type::kInt},
      {"0b101", "5", Type::kInt},
      {"1_000", "1000", Type::kInt},
      {"18446744073709551615", "18446744073709551615", Type::kUint},
      {"08", "8", Type::kDouble},
      {"1.5", "1.5", Type::kDouble},
      {"1e3", "1000", Type::kDouble},
      {".5", "0.5", Type::kDouble},
      {"1e400", "\"1e400\"", Type::kString},
      {"2001-12-14", "\"2001-12-14\"", Type::kString},
      {"1:20", "\"1:20\"", Type::kString},
      {"'123'", "\"123\"", Type::kString},
      {"\"true\"", "\"true\"", Type::kString},
      {"!!str 12", "\"12\"", Type::kString},
      {"!!int '12'", "12", Type::kInt},
      {"!!float 1", "1", Type::kDouble},
      {"!local 12", "\"12\"", Type::kString},
      {"|\n  text\n", "\"text\\n\"", Type::kString},
      {"0x", "\"0x\"", Type::kString},
      {"1.2.3", "\"1.2.3\"", Type::kString},
  };
  // Each scalar is wrapped as the value of key "v", so even the empty case parses as a mapping
  // with a null value. Both the marshaled text and the type are compared, since "1e3" prints as
  // 1000 but must stay a double. A leading zero reads as octal ("017" is 15), but "08" is not
  // octal and becomes the double 8.
  for (const auto& c : cases) {
    auto v = Decode(std::string("v: ") + std::string(c.yaml));
    ASSERT_TRUE(v.has_value()) << c.yaml << ": " << v.error().Message();
    const json::Value* got = v->Find("v");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(json::Marshal(*got), c.json) << c.yaml;
    EXPECT_EQ(got->type(), c.type) << c.yaml;
  }
}

TEST(ToJsonTest, CollectionsAliasesAndMerges) {
  // Worked result: "a" comes out 10 rather than base's 1, "b" is 2 from base rather than 20 from
  // other, and "c" is 30 from other. The numeric key 1 becomes the JSON key "1".
  auto v = Decode(
      "base: &base {a: 1, b: 2}\n"
      "other: &other {b: 20, c: 30}\n"
      "merged:\n"
      "  <<: [*base, *other]\n"
      "  a: 10\n"
      "  d: 4\n"
      "list: [*base, x]\n"
      "1: numeric key\n");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  // Explicit keys win over merged ones, earlier merge sources over later;
  // merged keys take the place of "<<".
  EXPECT_EQ(json::Marshal(*v), R"({"base":{"a":1,"b":2},"other":{"b":20,"c":30},"merged":{"b":2,"c":30,"a":10,"d":4},)"
                               R"("list":[{"a":1,"b":2},"x"],"1":"numeric key"})");
}

TEST(ToJsonTest, Errors) {
  struct Case {
    std::string_view yaml, message;
  } cases[] = {
      {"a: 1\nb: 2\na: 3\n", "yaml: line 3: mapping key \"a\" already defined at line 1"},
      {"&a [*a]\n", "anchor 'a' value contains itself"},
      {"{[1]: x}\n", "mapping key is not a scalar"},
      {"a: &x 1\nb:\n  <<: *x\n", "map merge requires map or sequence of maps"},
  };
  // Messages are matched by substring, so extra context around them does not fail the test.
  for (const auto& c : cases) {
    auto v = Decode(c.yaml);
    ASSERT_FALSE(v.has_value()) << c.yaml;
    EXPECT_THAT(v.error().Message(), HasSubstr(std::string(c.message))) << c.yaml;
  }
}

TEST(ToJsonTest, ExcessiveAliasingIsRefused) {
  // Each list from b to j holds ten aliases of the previous one, so expanding j would yield 10^10
  // items and the converter must stop first. The modest reuse case below expands to only six
  // items.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; c++) {
    std::string prev(1, static_cast<char>(c - 1));
    laughs += std::string(1, c) + ": &" + std::string(1, c) + " [";
    for (int i = 0; i < 10; i++) laughs += (i ? ", *" : "*") + prev;
    laughs += "]\n";
  }
  auto v = Decode(laughs);
  ASSERT_FALSE(v.has_value());
  EXPECT_THAT(v.error().Message(), HasSubstr("excessive aliasing"));
  // Modest reuse is fine.
  EXPECT_TRUE(Decode("a: &a [1, 2]\nb: [*a, *a, *a]\n").has_value());
}

TEST(MarshalTest, QuotesStringsThatWouldReadAsSomethingElse) {
  struct Case {
    std::string_view value, want;
  } cases[] = {
      {"true", "\"true\""},
      {"false", "\"false\""},
      {"yes", "\"yes\""},
      {"no", "\"no\""},
      {"on", "\"on\""},
      {"off", "\"off\""},
      {"Y", "\"Y\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"123", "\"123\""},
      {"-1", "\"-1\""},
      {"1.5", "\"1.5\""},
      {"0x1F", "\"0x1F\""},
      {"1e3", "\"1e3\""},
      {"08", "\"08\""},
      {".inf", "\".inf\""},
      {"1:20", "\"1:20\""},
      {"2001-12-14", "\"2001-12-14\""},
      {"<<", "\"<<\""},
      {"", "\"\""},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"a: b", "'a: b'"},
      {"a:", "'a:'"},
      {"#", "'#'"},
      {"a #b", "'a #b'"},
      {"-", "'-'"},
      {"- x", "'- x'"},
      {"---", "'---'"},
      {"@x", "'@x'"},
      {"`x", "'`x'"},
      {"*x", "'*x'"},
      {"&x", "'&x'"},
      {"!x", "'!x'"},
      {"%x", "'%x'"},
      {"|x", "'|x'"},
      {">x", "'>x'"},
      {"'x", "'''x'"},
      {"\"x", "'\"x'"},
      {"[x", "'[x'"},
      {"{x", "'{x'"},
      {",x", "',x'"},
      {"tab\there", "\"tab\\there\""},
      {"bell\a", "\"bell\\a\""},
      {"a#b", "a#b"},
      {"-x", "-x"},
      {"?x", "?x"},
      {"a:b", "a:b"},
      {"it's", "it's"},
      {"ünïcode", "ünïcode"},
      {"localhost:5000/prefix", "localhost:5000/prefix"},
      {"registry.example.com/vusk/bundle@sha256:0a1b", "registry.example.com/vusk/bundle@sha256:0a1b"},
      {"two\nlines", "|-\n  two\n  lines"},
      {"ends\n", "|\n  ends"},
      {"keeps\n\n", "|+\n  keeps\n"},
      {"space \nbreak", "\"space \\nbreak\""},
  };
  std::vector<std::string> texts;
  for (const auto& c : cases) {
    // From the cases: strings that would resolve as another type get double quotes. Indicator
    // characters or leading and trailing blanks get single quotes, with an inner ' doubled.
    // Control characters need double-quoted escapes. Multi-line strings use a block literal whose
    // chomping marker -, none or + keeps their trailing newlines.
    auto out = MarshalRecord(json::Object{{"k", std::string(c.value)}});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, "k: " + std::string(c.want) + "\n") << base::Quote(c.value);
    // Our own reader gets the string back.
    auto back = Decode(*out);
    ASSERT_TRUE(back.has_value()) << *out;
    EXPECT_EQ(json::Marshal(*back), json::Marshal(json::Object{{"k", std::string(c.value)}})) << *out;
    texts.push_back(*out);
  }
  // So does a reader that still follows the older rules (yes/no booleans).
  if (testing::HavePython()) {
    auto got = testing::Python(testing::kLoadScript, texts);
    // Every case pushes exactly one text, and a failed ASSERT ends the test before this point, so
    // got[i], texts[i] and cases[i] line up.
    for (size_t i = 0; i < texts.size(); i++) {
      auto parsed = json::Parse(got[i]);
      ASSERT_TRUE(parsed.has_value()) << texts[i] << " -> " << got[i];
      EXPECT_EQ(json::Marshal(*parsed), json::Marshal(json::Object{{"k", std::string(cases[i].value)}})) << texts[i];
    }
  }
}

TEST(MarshalTest, Records) {
  json::Object metadata{
      {"vusk_bundle_repo_path", "vusk/bundle"},
      {"engines_repo_path", "vusk/engines"},
      {"gpu_operator_oss_repo_path", "vusk/gpu-operator-oss"},
      {"gpu_operator_nvaie_repo_path", "vusk/gpu-operator-nvaie"},
  };
  // Keys come out in insertion order, not sorted.
  EXPECT_EQ(*MarshalRecord(metadata),
            "vusk_bundle_repo_path: vusk/bundle\n"
            "engines_repo_path: vusk/engines\n"
            "gpu_operator_oss_repo_path: vusk/gpu-operator-oss\n"
            "gpu_operator_nvaie_repo_path: vusk/gpu-operator-nvaie\n");

  json::Object registry{{"registry", "dest.example.com:5000/mirror"}};
  json::Object svc{
      {"model_runtime", json::Object{{"engines_repo", registry}, {"gpu_operator_oss_repo", registry}}},
      {"nvidia", json::Object{{"gpuOperator", json::Object{{"ubuntuRepoList", "http://mirror.local/ubuntu"}}}}},
  };
  EXPECT_EQ(*MarshalRecord(svc),
            "model_runtime:\n"
            "  engines_repo:\n"
            "    registry: dest.example.com:5000/mirror\n"
            "  gpu_operator_oss_repo:\n"
            "    registry: dest.example.com:5000/mirror\n"
            "nvidia:\n"
            "  gpuOperator:\n"
            "    ubuntuRepoList: http://mirror.local/ubuntu\n");

  json::Object mixed{
      {"count", 3},
      {"ratio", 0.25},
      {"big", 1e21},
      {"whole", 100000000.0},
      {"on", true},
      {"none", nullptr},
      {"list", json::Array{"a", json::Object{{"x", 1}, {"y", "2"}}, json::Array{"n", "m"}}},
      {"empty_list", json::Array{}},
      {"empty_map", json::Object{}},
      {"text", "line one\nline two\n"},
  };
  // "on" and "y" are quoted as keys and "2" as a value so no reader takes them as booleans or
  // numbers. The doubles 1e21 and 1e8 print in exponent form, and empty collections use flow
  // style.
  std::string want =
      "count: 3\n"
      "ratio: 0.25\n"
      "big: 1e+21\n"
      "whole: 1e+08\n"
      "\"on\": true\n"
      "none: null\n"
      "list:\n"
      "  - a\n"
      "  - x: 1\n"
      "    \"y\": \"2\"\n"
      "  - - \"n\"\n"
      "    - m\n"
      "empty_list: []\n"
      "empty_map: {}\n"
      "text: |\n"
      "  line one\n"
      "  line two\n";
  EXPECT_EQ(*MarshalRecord(mixed), want);
  // Reads back to the same data.
  auto back = Decode(want);
  ASSERT_TRUE(back.has_value());
  // Reading back proves that 1e+08 resolves to the same double as 100000000.0.
  EXPECT_EQ(json::Marshal(*back), json::Marshal(mixed));
}

TEST(MarshalTest, InvalidUTF8GoesOutAsBinary) {
  // Bytes that are not valid UTF-8 cannot form a YAML string, so they are emitted under the binary
  // tag as base64.
  auto out = MarshalRecord(json::Object{{"k", std::string("\xff\xfe")}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "k: !!binary //4=\n");
}

}  // namespace
}  // namespace yaml

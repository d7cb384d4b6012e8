#include "lib/json/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace json {
namespace {

TEST(JsonTest, StringEscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\/", R"("q\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xff\xfe!", R"("bad\ufffd\ufffd!")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteString(c.in), c.want);
  EXPECT_EQ(QuoteString("<&>", WriteOptions{.escape_html = false}), R"("<&>")");
}

TEST(JsonTest, CompactAndIndented) {
  Value v = Object{{"schemaVersion", 2},
                   {"layers", Array{}},
                   {"config", Object{{"data", "e30="}, {"size", 2ULL}}},
                   {"empty", Object{}},
                   {"list", Array{true, nullptr, -1}}};
  EXPECT_EQ(Marshal(v),
            R"({"schemaVersion":2,"layers":[],"config":{"data":"e30=","size":2},"empty":{},"list":[true,null,-1]})");
  EXPECT_EQ(MarshalIndent(v, "", "  "), R"({
  "schemaVersion": 2,
  "layers": [],
  "config": {
    "data": "e30=",
    "size": 2
  },
  "empty": {},
  "list": [
    true,
    null,
    -1
  ]
})");
}

TEST(JsonTest, FloatsInGoForm) {
  struct Case {
    double d;
    std::string want;
  } cases[] = {{0, "0"},        {1.5, "1.5"},           {100, "100"},   {1e20, "100000000000000000000"},
               {1e21, "1e+21"}, {0.000001, "0.000001"}, {1e-7, "1e-7"}, {-2.5e-9, "-2.5e-9"},
               {0.1, "0.1"}};
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.d), c.want) << c.d;
}

TEST(JsonTest, ParseKeepsOrderAndTypes) {
  auto v = Parse(R"({"z":1,"a":[1.5,"x",null,true],"m":{"k":18446744073709551615}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Marshal(*v), R"({"z":1,"a":[1.5,"x",null,true],"m":{"k":18446744073709551615}})");
  ASSERT_NE(v->Find("a"), nullptr);
  EXPECT_TRUE(v->Find("a")->AsArray()[1].IsString());
  EXPECT_FALSE(Parse("{bad").has_value());
  // Copies are independent.
  Value w = *v;
  w.AsObject().Set("z", 2);
  EXPECT_EQ(v->Find("z")->AsInt(), 1);
}


// A damaged file of secrets: the error says where, and never what stood there.
TEST(JsonTest, SyntaxErrorsTellThePlaceNotTheText) {
  const std::string secret = "YWxpY2U6VmVyeVNlY3JldFBhc3N3MHJkIQ==";
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"auth":")" + secret, "unexpected end of JSON input at line 1, column 46"},
      {R"({"auth":")" + secret + R"("} x)", "invalid character 'x' at line 1, column 49"},
      {R"({"auth":")" + secret + R"(" ")" + secret + R"("})", "invalid character '\"' at line 1, column 85"},
      {"{\n  \"auth\": \"" + secret + "\x1b]0;t\x07\"}", "invalid character '\\x1b' at line 2, column 48"},
      {"{\n\"a\": tru", "unexpected end of JSON input at line 2, column 9"},
      {R"({"a": "\q)" + secret + R"("})", "invalid character 'q' at line 1, column 9"},
      {"[1,'" + secret + "']", "invalid character '\\'' at line 1, column 4"},
      {"\xff", "invalid character '\\xff' at line 1, column 1"},
      {"", "unexpected end of JSON input at line 1, column 1"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().Message(), c.want) << c.text;
    EXPECT_EQ(v.error().Message().find(secret.substr(0, 8)), std::string::npos);
  }
}
TEST(JsonTest, NestingIsBoundedAndWhatParsesCanBeWritten) {
  auto nested = [](size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    s += inner;
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  // The deepest documents accepted are written back as they were read.
  for (const std::string& deepest : {nested(kMaxDepth, "[", "", "]"), nested(kMaxDepth, "{\"a\":", "1", "}")}) {
    auto v = Parse(deepest);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(Marshal(*v), deepest);
    EXPECT_FALSE(MarshalIndent(*v, "", " ").empty());
  }
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"arrays", nested(kMaxDepth + 1, "[", "", "]")},
      {"objects", nested(kMaxDepth + 1, "{\"a\":", "1", "}")},
      // 50,000 levels in an annotation of a small manifest: no deeper
      // recursion than the limit anywhere, and quickly refused.
      {"in a manifest", R"({"schemaVersion":2,"annotations":{"a":)" + nested(50000, "[", "", "]") + "}}"},
      {"unclosed", nested(200000, "[", "", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Parse(c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), "exceeds maximum nesting depth of 1000");
  }
}

TEST(JsonTest, SizesAndCountsAreIntegersInRange) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"-5", -5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"1.9", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"2e52", std::nullopt},
      {"\"7\"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->AsInt64(), c.want) << c.text;
  }
  // The lenient form saturates where a cast would be undefined.
  EXPECT_EQ(Parse("2e52")->AsInt(), INT64_MAX);
  EXPECT_EQ(Parse("-2e52")->AsInt(), INT64_MIN);
  EXPECT_EQ(Parse("1e30")->AsUint(), UINT64_MAX);
}

TEST(JsonTest, RepeatedKeysKeepTheirFirstPlaceAndLastValue) {
  for (int members : {3, 40}) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k1\":\"last\"}";
    auto v = Parse(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->AsObject().size(), static_cast<size_t>(members));
    EXPECT_EQ(v->AsObject().Members()[1].first, "k1");
    EXPECT_EQ(v->Find("k1")->AsString(), "last");
  }
}

}  // namespace
}  // namespace json

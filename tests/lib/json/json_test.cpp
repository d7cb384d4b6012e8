#include "lib/json/json.h"

#include <gtest/gtest.h>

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
  } cases[] = {{0, "0"}, {1.5, "1.5"}, {100, "100"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
               {0.000001, "0.000001"}, {1e-7, "1e-7"}, {-2.5e-9, "-2.5e-9"}, {0.1, "0.1"}};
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

}  // namespace
}  // namespace json

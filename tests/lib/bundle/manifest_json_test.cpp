// The readers of a bundle tar's descriptors that never build a whole tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/bundle/internal.h"

namespace {

using ::testing::HasSubstr;

// Hands out a few bytes at a time, so that every element, string and escape
// of the text crosses a read.
class Trickle : public archive::Reader {
 public:
  // Owns the text; at_ counts how many bytes have been handed out so far.
  explicit Trickle(std::string text) : text_(std::move(text)) {}
  base::Result<size_t> Read(char* buf, size_t size) override {
    // At most 3 bytes per call, and 0 once the text is used up, which the empty-text case shows is
    // read as end of input.
    size_t n = std::min({size, text_.size() - at_, size_t{3}});
    text_.copy(buf, n, at_);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

// Each case lists the tags of the elements handed to the callback before the read stopped, then an
// expected error substring. Elements are delivered as each one closes, so an error after the first
// element still leaves "t" recorded. tricky puts ], }, " and [ inside a string with escapes, so
// bracket counting must skip string contents. The 100000 spaces test whitespace spanning many
// reads.
TEST(ManifestJson, ElementsAreTakenOneByOneAndTheArrayIsChecked) {
  const std::string e = R"({"Image":{"Manifest":{},"Config":{},"Tag":"t"}})";
  const std::string tricky = R"({"Image":{"Manifest":{},"Config":{},"Tag":"a]}\"{[\\"}})";
  struct Case {
    std::string text;
    std::vector<std::string> tags;  // of the elements taken
    std::string error;              // empty: read whole
  } cases[] = {
      {"[]", {}, ""},
      {" [ " + e + " ,\n\t" + e + " ]\n", {"t", "t"}, ""},
      {"[" + tricky + "," + e + "]", {"a]}\"{[\\", "t"}, ""},
      {"[" + e + "," + std::string(100000, ' ') + e + "]", {"t", "t"}, ""},
      {"[" + e + ",]", {"t"}, "invalid character at byte"},
      {"[" + e + e + "]", {"t"}, "invalid character at byte"},
      {"[" + e + "]]", {"t"}, "invalid character at byte"},
      {"[" + e + "] x", {"t"}, "invalid character at byte"},
      {"[,]", {}, "invalid character at byte 1"},
      {"[" + e, {"t"}, "unexpected end of JSON input"},
      {R"([{"Image":{"Tag":"x}}])", {}, "unexpected end of JSON input"},
      {"", {}, "unexpected end of JSON input"},
      {R"({"Image":null})", {}, "not a JSON array of descriptors"},
      {"[" + e + ",null]", {"t"}, "an element is not an object"},
      {"[[]]", {}, "an element is not an object"},
      {R"([{"Image":{,}}])", {}, "reading manifest.json: "},
      {R"([{"Image":null,"ImageIndex":null}])", {}, "exactly one of Image and ImageIndex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    Trickle in(c.text);
    std::vector<std::string> tags;
    // Returning an empty result tells the reader to go on; every element that reaches here has an
    // Image.
    auto ok = bundle::ReadManifestJson(in, [&](bundle::Item item) -> base::Result<void> {
      tags.push_back(item.image->tag);
      return {};
    });
    // Tags are compared even when reading fails, which checks how far the reader got before
    // stopping.
    EXPECT_EQ(tags, c.tags);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << ok.error().Message();
    } else {
      ASSERT_FALSE(ok);
      // HasSubstr is used because messages add byte offsets or parser wording. For example, "[,]"
      // fails at byte 1, where the comma is.
      EXPECT_THAT(ok.error().Message(), HasSubstr(c.error));
    }
  }
}

// Read as a parsed tree would read it, without building one.
TEST(ManifestJson, BundleLabelAsTheParsedConfigurationHasIt) {
  // The label key as it appears in JSON, quotes included, ready to splice into the configurations
  // below.
  const std::string label = R"("dev.carvel.imgpkg.bundle")";
  // The label counts only as a key directly under the top-level config.Labels object. With
  // duplicate "config" or "Labels" keys the last one decides, as in a parsed map. A root that is
  // not an object, or trailing text, gives false. 999 nested arrays under the root object are
  // read, but 1000 make the whole text refused, so the label is not found.
  struct Case {
    std::string config;
    bool bundle;
  } cases[] = {
      {R"({"config":{"Labels":{)" + label + R"(:""}}})", true},
      {R"({"os":"linux","config":{"Env":["a"],"Labels":{"x":{"y":1},)" + label + R"(:"true"}},"rootfs":{}})", true},
      {R"({"config":{"Labels":{"x":{)" + label + R"(:""}}}})", false},
      {R"({"config":{"Other":{)" + label + R"(:""}}})", false},
      {R"({"other":{"config":{"Labels":{)" + label + R"(:""}}}})", false},
      {R"({"config":{"Labels":[)" + label + R"(]}})", false},
      {R"({"config":{"Labels":{)" + label + R"(:""}},"config":null})", false},
      {R"({"config":null,"config":{"Labels":{)" + label + R"(:""}}})", true},
      {R"({"config":{"Labels":{)" + label + R"(:""},"Labels":{}}})", false},
      {R"([{"config":{"Labels":{)" + label + R"(:""}}}])", false},
      {R"({"config":{"Labels":{)" + label + R"(:""}}} trailing)", false},
      {R"({"config":{"Labels":{)" + label + R"(:""}},"deep":)" + std::string(999, '[') + std::string(999, ']') + "}",
       true},
      {R"({"config":{"Labels":{)" + label + R"(:""}},"deep":)" + std::string(1000, '[') + std::string(1000, ']') + "}",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.substr(0, 120));
    EXPECT_EQ(bundle::HasBundleLabel(c.config), c.bundle);
  }
}

}  // namespace

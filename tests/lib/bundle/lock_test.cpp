// The images lock and the image-locations record: what they read to, what
// they refuse, and the exact text written.
#include "lib/bundle/lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace bundle {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A digest-form reference with a registry port, a repository and a 64-hex-digit sha256 digest.
// Every case that must be accepted uses it, because the lock refuses tag-form references.
const std::string kRef = "h:5000/r@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The text with every "REF" replaced by kRef.
std::string WithRef(std::string text) {
  // The search restarts from the start after each replacement. It still ends, because kRef itself
  // holds no "REF". For example, "image: REF" becomes "image: h:5000/r@sha256:0123…".
  for (size_t p; (p = text.find("REF")) != std::string::npos;) text.replace(p, 3, kRef);
  return text;
}

// Prefixes the apiVersion and kind lines an images lock must carry, so each case body holds only
// what follows them.
std::string Lock(const std::string& body) {
  return WithRef("apiVersion: imgpkg.carvel.dev/v1alpha1\nkind: ImagesLock\n" + body);
}

// Same header but with the record's kind, so feeding this text to ParseImagesLock exercises its
// kind check.
std::string Locations(const std::string& body) {
  return WithRef("apiVersion: imgpkg.carvel.dev/v1alpha1\nkind: ImageLocations\n" + body);
}

using Annotations = std::map<std::string, std::string>;

TEST(ImagesLock, ReadsImagesAndAnnotations) {
  // Each body is appended to the lock header and maps to the (image, annotations) pairs expected
  // in file order. The annotations case shows scalars kept as their text ("1" stays "1"), and null
  // written as ~ or left empty read as an empty string for keys and values alike.
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, Annotations>> want;
  } cases[] = {
      {"", {}},
      {"images:\n", {}},
      {"images: []\n", {}},
      {"images: ~\n", {}},
      {"images:\n- image: REF\n", {{kRef, {}}}},
      {"images:\n- image: \"REF\"\n  annotations: ~\n", {{kRef, {}}}},
      {"images:\n- image: 'REF'\n  annotations:\n    a: b\n    c: 1\n    d: ~\n    e:\n    \"f\": 'g'\n    ~: h\n",
       {{kRef, {{"a", "b"}, {"c", "1"}, {"d", ""}, {"e", ""}, {"f", "g"}, {"", "h"}}}}},
      // The last of repeated keys wins; aliases stand for their nodes.
      {"images:\n- image: REF\n  annotations:\n    a: b\n    a: c\n", {{kRef, {{"a", "c"}}}}},
      {"images:\n- &i\n  image: REF\n  annotations:\n    a: &x v\n    b: *x\n- *i\n",
       {{kRef, {{"a", "v"}, {"b", "v"}}}, {kRef, {{"a", "v"}, {"b", "v"}}}}},
      {"images:\n- image: REF\n  annotations:\n    note: |\n      two\n      lines\n",
       {{kRef, {{"note", "two\nlines\n"}}}}},
      {"images: [{image: REF, annotations: {a: b}}]\n", {{kRef, {{"a", "b"}}}}},
      {"# head\nimages: # list\n- image: REF # the one\n", {{kRef, {}}}},
      // Only the first document counts, however broken the next one is.
      {"images:\n- image: REF\n---\nimages: [\n", {{kRef, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // ASSERT returns from the whole test, so the first refused case ends it and no later case runs
    // against an error value.
    auto lock = ParseImagesLock(Lock(c.body));
    ASSERT_TRUE(lock) << lock.error().Message();
    std::vector<std::pair<std::string, Annotations>> got;
    // Flattening to pairs lets one EXPECT_EQ check order, count and contents together.
    for (const auto& i : lock->images) got.emplace_back(i.image, i.annotations);
    EXPECT_EQ(got, c.want);
  }
  // Keys may come in any order.
  auto lock =
      ParseImagesLock(WithRef("images:\n- image: REF\nkind: ImagesLock\napiVersion: imgpkg.carvel.dev/v1alpha1\n"));
  ASSERT_TRUE(lock) << lock.error().Message();
  // Only the count matters here: the point is that apiVersion and kind are found even after
  // images.
  EXPECT_EQ(lock->images.size(), 1u);
}

TEST(ImagesLock, RefusesWhatIsNotALock) {
  struct Case {
    // Each text is passed as is, so cases choose their own header. Shape problems carry the
    // "unmarshaling images lock" prefix and header problems carry "validating images lock". A
    // non-text apiVersion is reported as '' because only a text value is compared. The digest-form
    // message has no prefix, and any image value that is missing, null or not text shows as ''.
    std::string text, error;
  } cases[] = {
      {"", "unmarshaling images lock: not a mapping"},
      {"~\n", "unmarshaling images lock: not a mapping"},
      {"- a\n", "unmarshaling images lock: not a mapping"},
      {"just text\n", "unmarshaling images lock: not a mapping"},
      {"kind: ImagesLock\n", "validating images lock: expected apiVersion to be 'imgpkg.carvel.dev/v1alpha1', got ''"},
      {"apiVersion: [imgpkg.carvel.dev/v1alpha1]\nkind: ImagesLock\n",
       "validating images lock: expected apiVersion to be 'imgpkg.carvel.dev/v1alpha1', got ''"},
      {"apiVersion: v1\nkind: ImagesLock\n",
       "validating images lock: expected apiVersion to be 'imgpkg.carvel.dev/v1alpha1', got 'v1'"},
      {Locations(""), "validating images lock: expected kind to be 'ImagesLock', got 'ImageLocations'"},
      {Lock("images: {}\n"), "unmarshaling images lock: images is not a list"},
      {Lock("images: x\n"), "unmarshaling images lock: images is not a list"},
      {Lock("images:\n- x\n"), "unmarshaling images lock: an image is not a mapping"},
      {Lock("images:\n- ~\n"), "unmarshaling images lock: an image is not a mapping"},
      {Lock("images:\n- [REF]\n"), "unmarshaling images lock: an image is not a mapping"},
      {Lock("images:\n- image: h/r:tag\n"), "Expected ref to be in digest form, got 'h/r:tag'"},
      {Lock("images:\n- image: [REF]\n"), "Expected ref to be in digest form, got ''"},
      {Lock("images:\n- image: ~\n"), "Expected ref to be in digest form, got ''"},
      {Lock("images:\n- annotations: {}\n"), "Expected ref to be in digest form, got ''"},
      {Lock("images:\n- image: REF\n  annotations: []\n"), "unmarshaling images lock: annotations is not a mapping"},
      {Lock("images:\n- image: REF\n  annotations: x\n"), "unmarshaling images lock: annotations is not a mapping"},
      {Lock("images:\n- image: REF\n  annotations:\n    a: [b]\n"),
       "unmarshaling images lock: annotation values must be text"},
      {Lock("images:\n- image: REF\n  annotations:\n    a: {b: c}\n"),
       "unmarshaling images lock: annotation values must be text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto lock = ParseImagesLock(c.text);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().Message(), c.error);
  }
  // A tag-form reference is refused with the reference quoted back, so the user sees which entry
  // failed.
  auto byTag = ParseImagesLock(Lock("images:\n- image: h/r:tag\n"));
  ASSERT_FALSE(byTag);
  EXPECT_EQ(byTag.error().Message(), "Expected ref to be in digest form, got 'h/r:tag'");
  // Text that is not YAML at all: the parser's own words follow.
  for (const char* text : {"images: [\n", "x: *nowhere\n", "a: b\n- c\n", "{a: b\n"}) {
    SCOPED_TRACE(text);
    // Only the prefix is pinned for text the YAML parser itself rejects, because what follows is
    // the parser's wording.
    auto lock = ParseImagesLock(text);
    ASSERT_FALSE(lock);
    EXPECT_THAT(lock.error().Message(), StartsWith("unmarshaling images lock: "));
  }
}

TEST(ImageLocations, ReadsImagesAndTheirBundleMarks) {
  // Image locations are read more leniently than the lock: an images value that is not a list
  // yields no entries. Null, list and empty-mapping entries each become an empty image with
  // isBundle false. A missing isBundle reads as false.
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, bool>> want;
  } cases[] = {
      {"", {}},
      {"images: []\n", {}},
      {"images: {}\n", {}},  // not a list: nothing listed
      {"images: x\n", {}},
      {"images:\n- image: REF\n", {{kRef, false}}},
      {"images:\n- image: REF\n  isBundle: true\n- image: b\n  isBundle: false\n", {{kRef, true}, {"b", false}}},
      {"images:\n- ~\n- [a]\n- {}\n", {{"", false}, {"", false}, {"", false}}},
      {"images: [{image: REF, isBundle: true}]\n", {{kRef, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The result is a sequence of ImageLocation in the order the file lists them.
    auto locs = ParseImageLocations(Locations(c.body));
    ASSERT_TRUE(locs) << locs.error().Message();
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& l : *locs) got.emplace_back(l.image, l.is_bundle);
    EXPECT_EQ(got, c.want);
  }
  // The old boolean spellings, quoted or not, with or without a tag.
  struct Flag {
    // Accepted spellings are true/false, yes/no, y/n and on/off, in lower, capitalised or upper
    // case, quoted or tagged !!bool. Mixed case such as tRUE or YEs, digits, null, empty and
    // collections are refused.
    const char* text;
    int want;  // -1: refused
  } flags[] = {
      {"true", 1},        {"True", 1},  {"TRUE", 1}, {"yes", 1}, {"Y", 1},       {"on", 1},  {"\"true\"", 1},
      {"!!bool true", 1}, {"false", 0}, {"'No'", 0}, {"n", 0},   {"Off", 0},     {"OFF", 0}, {"tRUE", -1},
      {"YEs", -1},        {"1", -1},    {"~", -1},   {"", -1},   {"[true]", -1}, {"{}", -1}, {"truth", -1},
  };
  for (const auto& f : flags) {
    SCOPED_TRACE(f.text);
    // Each spelling becomes the isBundle value of a single image, so any failure is due to the
    // spelling alone.
    auto locs = ParseImageLocations(Locations(std::string("images:\n- image: REF\n  isBundle: ") + f.text + "\n"));
    // Every refused spelling yields the same message, whatever was written.
    if (f.want < 0) {
      ASSERT_FALSE(locs);
      EXPECT_EQ(locs.error().Message(), "unmarshaling image locations: isBundle is not a boolean");
      continue;
    }
    ASSERT_TRUE(locs) << locs.error().Message();
    ASSERT_EQ(locs->size(), 1u);
    // A want of 1 means true and 0 means false.
    EXPECT_EQ((*locs)[0].is_bundle, f.want == 1);
  }
}

TEST(ImageLocations, RefusesAnotherKindAndBrokenText) {
  // Each reader checks kind against its own expected value, so a lock text is refused here
  // although its apiVersion matches.
  auto locs = ParseImageLocations(Lock(""));
  ASSERT_FALSE(locs);
  EXPECT_EQ(locs.error().Message(),
            "validating image locations: expected kind to be 'ImageLocations', got 'ImagesLock'");
  locs = ParseImageLocations("images: [\n");
  ASSERT_FALSE(locs);
  EXPECT_THAT(locs.error().Message(), StartsWith("unmarshaling image locations: "));
  // A text where an image belongs is refused, not taken for a mapping.
  for (const char* body : {"images:\n- x\n", "images: [REF, {image: REF}]\n"}) {
    SCOPED_TRACE(body);
    // One text entry fails the whole read, even when other entries are valid mappings; null or
    // list entries, by contrast, are read as empty.
    locs = ParseImageLocations(Locations(body));
    ASSERT_FALSE(locs);
    EXPECT_EQ(locs.error().Message(), "unmarshaling image locations: an image is not a mapping");
  }
}

TEST(ImageLocations, WritesSortedImagesOnceEachAndReadsThemBack) {
  // An empty list still writes the full header and an explicit "images: []". Keys come out
  // alphabetically, with images between apiVersion and kind, after a leading "---".
  EXPECT_EQ(WriteImageLocations({}), "---\napiVersion: imgpkg.carvel.dev/v1alpha1\nimages: []\nkind: ImageLocations\n");
  // Entries are sorted by reference text, so "localhost/…" precedes "reg.example…". Only one entry
  // per digest is kept: c/r shares sha256:aa with a/r and is dropped, while a/r, first both in
  // input and in sort order, remains.
  std::vector<ImageLocation> images = {
      {"reg.example:5000/b/r@sha256:bb", true},
      {"reg.example:5000/a/r@sha256:aa", false},
      {"reg.example:5000/c/r@sha256:aa", true},  // the same digest again
      {"localhost/deep/nested_repo-x.y@sha256:cc", false},
  };
  std::string text = WriteImageLocations(images);
  EXPECT_EQ(text,
            "---\n"
            "apiVersion: imgpkg.carvel.dev/v1alpha1\n"
            "images:\n"
            "- image: localhost/deep/nested_repo-x.y@sha256:cc\n"
            "  isBundle: false\n"
            "- image: reg.example:5000/a/r@sha256:aa\n"
            "  isBundle: false\n"
            "- image: reg.example:5000/b/r@sha256:bb\n"
            "  isBundle: true\n"
            "kind: ImageLocations\n");
  // Reading the written text back must give the same three entries in the written order.
  auto back = ParseImageLocations(text);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->size(), 3u);
  // After sorting, index 2 is b/r, the only bundle left.
  EXPECT_EQ((*back)[2].image, "reg.example:5000/b/r@sha256:bb");
  EXPECT_TRUE((*back)[2].is_bundle);
}

// A registry named by its IPv6 address starts with "[": written bare, the
// record would not even parse.
TEST(ImageLocations, QuotesReferencesThatAreNotPlainText) {
  // A reference whose registry is an IPv6 address in brackets; without quoting, the leading "["
  // would open a YAML flow list.
  const std::string ref = "[::1]:5000/r@sha256:" + std::string(64, 'a');
  // The writer wraps such a reference in single quotes, as the expected text shows.
  std::string text = WriteImageLocations({{ref, true}});
  EXPECT_EQ(text, "---\napiVersion: imgpkg.carvel.dev/v1alpha1\nimages:\n- image: '" + ref +
                      "'\n  isBundle: true\nkind: ImageLocations\n");
  // The round trip proves the quoted form reads back as the exact reference and keeps its bundle
  // mark.
  auto back = ParseImageLocations(text);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].image, ref);
  EXPECT_TRUE((*back)[0].is_bundle);
}

}  // namespace
}  // namespace bundle

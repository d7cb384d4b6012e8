// The descriptors of a bundle tar's manifest.json, read one element at a
// time. The file comes from outside, and a parsed JSON tree takes up to forty
// times the bytes of its text ("[[],[],...]"), so neither the text nor the
// tree of the whole file is ever held: each element is parsed alone and turned
// into its Item at once, and what the elements cost is counted against a
// budget as they are read.
#include <string>

#include "lib/bundle/internal.h"

namespace bundle {
namespace {

// What the descriptors of one manifest.json may cost, counted from its text
// as it is read. An image's descriptor is about 9 kB of text and 160 nodes
// (a configuration with 20 history entries, 10 layers), its signature's about
// 2 kB and 50: a bundle of 10,000 images with their signatures has some
// 110 MiB of manifest.json and counts as 200 MiB.
constexpr int64_t kMaxManifestJsonMemory = int64_t{512} << 20;
// What one node costs at most while its element is parsed (with its share of
// its container and the allocator's overhead), and what the Item made from
// it keeps beyond the bytes of its text. Nodes are counted from the text:
// every container, string and comma.
constexpr int64_t kParsedNodeBytes = 176;
constexpr int64_t kHeldNodeBytes = 48;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

base::Error TooLarge() {
  return base::Error("manifest.json is too large: its descriptors need more than " +
                     std::to_string(kMaxManifestJsonMemory >> 20) + " MiB");
}

}  // namespace

base::Result<void> ReadManifestJson(archive::Reader& in, const std::function<base::Result<void>(Item)>& take) {
  enum class At { kStart, kFirst, kNext, kAfter, kEnd } at = At::kStart;
  std::string element;  // the text of the element being read
  int64_t depth = 0, nodes = 0, held = 0, offset = 0;
  bool in_string = false, escaped = false;
  auto syntax = [&] {
    return base::Fail("reading manifest.json: invalid character at byte " + std::to_string(offset));
  };
  auto finish = [&]() -> base::Result<void> {
    auto v = json::Parse(element);
    if (!v) return base::Fail(base::Error::Wrap(v.error(), "reading manifest.json"));
    auto item = ItemFromJson(*v);
    if (!item) return base::Fail(item.error());
    held += static_cast<int64_t>(element.size()) + nodes * kHeldNodeBytes;
    if (held > kMaxManifestJsonMemory) return base::Fail(TooLarge());
    element.clear();
    nodes = 0;
    return take(std::move(*item));
  };
  std::string buf(64 << 10, '\0');
  for (;;) {
    auto n = in.Read(buf.data(), buf.size());
    if (!n) return base::Fail(base::Error::Wrap(n.error(), "reading manifest.json"));
    if (*n == 0) break;
    for (size_t i = 0; i < *n; ++i, ++offset) {
      const char c = buf[i];
      if (depth > 0) {
        element.push_back(c);
        if (in_string) {
          if (escaped) {
            escaped = false;
          } else if (c == '\\') {
            escaped = true;
          } else if (c == '"') {
            in_string = false;
          }
          continue;
        }
        if (c == '"') {
          in_string = true;
          ++nodes;
        } else if (c == '{' || c == '[') {
          ++depth;
          ++nodes;
        } else if (c == ',') {
          ++nodes;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) {
            if (auto ok = finish(); !ok) return ok;
            at = At::kAfter;
          }
        }
        continue;
      }
      if (IsJsonSpace(c)) continue;
      switch (at) {
        case At::kStart:
          if (c != '[') return base::Fail("manifest.json is not a JSON array of descriptors");
          at = At::kFirst;
          break;
        case At::kFirst:
        case At::kNext:
          if (c == ']' && at == At::kFirst) {
            at = At::kEnd;
          } else if (c == '{') {
            element = "{";
            depth = nodes = 1;
          } else if (c == ']' || c == ',') {
            return syntax();
          } else {
            return base::Fail("manifest.json: an element is not an object");
          }
          break;
        case At::kAfter:
          if (c == ',') {
            at = At::kNext;
          } else if (c == ']') {
            at = At::kEnd;
          } else {
            return syntax();
          }
          break;
        case At::kEnd: return syntax();
      }
    }
    // The element read so far, with its tree, its Item and the parser's own
    // copy of its longest text, beside everything already taken.
    if (held + 4 * static_cast<int64_t>(element.size()) + nodes * kParsedNodeBytes > kMaxManifestJsonMemory) {
      return base::Fail(TooLarge());
    }
  }
  if (at != At::kEnd) return base::Fail("reading manifest.json: unexpected end of JSON input");
  return {};
}

}  // namespace bundle

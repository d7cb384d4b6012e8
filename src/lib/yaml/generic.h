// YAML as plain data: a stream of documents read into json::Value trees, and
// json::Value trees written back as block-style YAML. Comments, styles and
// anchors are not kept; what is kept is what the documents decode to.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/json.h"

namespace yaml {

// Reads one document at a time, so that a stream whose later document is broken
// still yields the earlier ones. Plain scalars resolve to null, booleans,
// integers and floats by the YAML 1.2 core rules; mapping keys become text.
// A stream that begins with a JSON object is read as a sequence of JSON
// documents instead.
class Decoder {
 public:
  explicit Decoder(std::string text);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The next document (null for an empty one), or none at the end of the stream.
  base::Result<std::optional<json::Value>> Next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Every document of the stream.
base::Result<std::vector<json::Value>> DecodeAll(std::string_view text);

// What a plain scalar means to the Decoder: null, a boolean, an integer or a
// float by the core rules, else the text.
json::Value DecodePlain(std::string_view text);

// One document as block-style YAML ending in a line end. Strings that would
// read back as something else are double-quoted; multi-line text is written as
// a literal block where that keeps it exact.
std::string Encode(const json::Value& doc);
// Several documents separated by "---" lines.
std::string EncodeAll(const std::vector<json::Value>& docs);

}  // namespace yaml

// Reading YAML streams into the node model, one document at a time, so that a
// caller who has what it needs can stop before a later (possibly broken)
// document is even looked at.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/yaml/node.h"

namespace yaml {

// Nesting deeper than this is refused: no real file needs it, and the tree is
// walked recursively.
inline constexpr int kMaxDepth = 1000;

class Parser {
 public:
  explicit Parser(std::string_view text);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next document, or nullopt at the end of the stream. Errors read
  // "yaml: line N, column M: problem"; after one, every call returns it again.
  base::Result<std::optional<Document>> Next();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Every document of a stream.
base::Result<std::vector<Document>> ParseAll(std::string_view text);

}  // namespace yaml

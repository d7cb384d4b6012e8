// Writing the node model back as YAML text with two-space indentation.
// Unedited nodes read from a file come out as they were written (re-indented),
// with the file's line breaks, byte order mark and final line; edited and
// built ones are laid out in the usual block style, sequences indented under
// their keys unless the file had them at the key's column.
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/yaml/node.h"

namespace yaml {

// One document. Fails for a tree that cannot be written (an alias whose node
// is gone, nesting beyond kMaxDepth).
base::Result<std::string> Emit(const Document& doc);

// Documents of one stream, in order; every document after the first starts
// with "---".
base::Result<std::string> EmitStream(const std::vector<Document>& docs);

// A single node as a document of its own.
base::Result<std::string> EmitNode(const Node& node);

}  // namespace yaml

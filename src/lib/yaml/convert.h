// Between the node model and json::Value: decoding a document into data
// (for reading records out of it) and building nodes from data.
#pragma once

#include "lib/base/error.h"
#include "lib/json/json.h"
#include "lib/yaml/node.h"

namespace yaml {

// The data of a node: plain scalars resolve to null, booleans, numbers or
// strings by ResolvePlain (timestamps stay strings), quoted ones
// are strings, tags are honoured, aliases are expanded and "<<" merge keys
// applied. Keys become their texts. Fails on duplicate keys, collection keys,
// aliases that contain themselves and excessive alias expansion.
base::Result<json::Value> ToJson(const Node& node);

// Whether a document that has decoded this many nodes, this many of them
// through aliases, has expanded too much for its size (the "billion laughs"
// document): past 100 aliased and 1000 decoded nodes, the aliased share may
// be 99% up to 400,000 decoded nodes, falling evenly to 10% at 4,000,000.
bool ExcessiveAliasing(long aliased, long decoded);

// A node tree for data: strings that would read back as something else
// quoted, multi-line strings as literal blocks, bytes that are not UTF-8 as
// !!binary base64, floats as FormatFloatG writes them, empty collections as
// {} and [].
NodePtr FromJson(const json::Value& value);

}  // namespace yaml

namespace yaml {

// One YAML document for a record (a json object in its key order, nested
// objects, lists, strings, numbers, booleans), two-space indentation, no
// document marker.
base::Result<std::string> MarshalRecord(const json::Value& record);

}  // namespace yaml

/*
 * Converts a parsed YAML node tree to a JSON value and back. Decoder walks the tree recursively
 * and decodes each alias by decoding its target again. It expands "<<" merge keys into the
 * enclosing mapping and rejects non-scalar or repeated keys. It bounds both nesting depth and the
 * share of nodes reached through aliases. FromJson builds a node tree from a JSON value, writing
 * non-UTF-8 strings as base64 binary scalars, and MarshalRecord emits that tree as text.
 */
#include "lib/yaml/convert.h"

#include <cmath>
#include <unordered_set>

#include "lib/base/base64.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/yaml/emitter.h"
#include "lib/yaml/parser.h"
#include "lib/yaml/scalar.h"

namespace yaml {
namespace {

class Decoder {
 public:
  base::Result<json::Value> Decode(const Node& n, int depth);

 private:
  base::Error Fail(const Node& n, const std::string& problem) const {
    return base::Error("yaml: line " + std::to_string(n.Line()) + ": " + problem);
  }
  base::Result<void> Merge(const Node& source, json::Object* out, std::unordered_set<std::string>* set,
                           const std::unordered_set<std::string>& explicit_keys, int depth);
  base::Result<json::Value> Mapping(const Node& n, int depth);

  std::vector<const Node*> path_;  // nodes being decoded, to catch aliases of an ancestor
  // decoded_ counts every node visited, aliased_ those visited inside an alias expansion
  // (alias_depth_ > 0); ExcessiveAliasing compares the two.
  long decoded_ = 0;
  long aliased_ = 0;
  int alias_depth_ = 0;
};

bool IsMergeKey(const Node& k) {
  if (!k.IsScalar() || k.Value() != "<<") return false;
  // A quoted or otherwise tagged "<<" is an ordinary key.
  return (k.style() == Style::kPlain && k.Tag().empty()) || k.Tag() == "tag:yaml.org,2002:merge";
}

json::Value ScalarToJson(const Node& n) {
  ScalarValue v = DecodeScalar(n.Value(), n.Tag(), n.style() == Style::kPlain);
  return std::visit([](auto&& x) -> json::Value { return json::Value(x); }, v);
}

}  // namespace

bool ExcessiveAliasing(long aliased, long decoded) {
  // Applies only past 100 aliased and 1000 decoded nodes. The allowed ratio falls linearly from
  // 0.99 at 400000 decoded to 0.10 at 4000000; e.g. 2200000 decoded gives 0.99 - 0.89 * 0.5 =
  // 0.545, so more than 1199000 aliased nodes fail.
  if (aliased <= 100 || decoded <= 1000) return false;
  double ratio;
  if (decoded <= 400000) ratio = 0.99;
  else if (decoded >= 4000000) ratio = 0.10;
  else ratio = 0.99 - 0.89 * (static_cast<double>(decoded - 400000) / 3600000.0);
  return static_cast<double>(aliased) / static_cast<double>(decoded) > ratio;
}

base::Result<json::Value> Decoder::Decode(const Node& node, int depth) {
  if (depth > kMaxDepth) return base::Fail(Fail(node, "exceeded max depth of " + std::to_string(kMaxDepth)));
  decoded_++;
  if (alias_depth_ > 0) aliased_++;
  if (ExcessiveAliasing(aliased_, decoded_)) return base::Fail(Fail(node, "document contains excessive aliasing"));
  // Each occurrence of an alias decodes its target anew, which is why nodes under it count as
  // aliased.
  if (node.IsAlias()) {
    const Node* target = node.Target();
    if (!target) return base::Fail(Fail(node, "unknown anchor '" + node.AliasName() + "' referenced"));
    // path_ holds the mappings and sequences now open, so an alias to one of them would recurse
    // without end.
    for (const Node* p : path_)
      if (p == target) return base::Fail(Fail(node, "anchor '" + node.AliasName() + "' value contains itself"));
    alias_depth_++;
    // Following an alias adds a level of depth, so chains of aliases also meet kMaxDepth.
    auto r = Decode(*target, depth + 1);
    alias_depth_--;
    return r;
  }
  if (node.IsScalar()) return ScalarToJson(node);
  path_.push_back(&node);
  base::Result<json::Value> r;
  if (node.IsMapping()) {
    r = Mapping(node, depth);
  } else {
    json::Array a;
    for (size_t i = 0; i < node.Size(); i++) {
      auto v = Decode(*node.ItemAt(i), depth + 1);
      if (!v) {
        r = v;
        break;
      }
      a.push_back(std::move(*v));
    }
    if (r) r = json::Value(std::move(a));
  }
  // Popped on failure too, since the array loop breaks rather than returns.
  path_.pop_back();
  return r;
}

base::Result<void> Decoder::Merge(const Node& source, json::Object* out, std::unordered_set<std::string>* set,
                                  const std::unordered_set<std::string>& explicit_keys, int depth) {
  const Node* s = source.Resolved();
  if (!s) return base::Fail(Fail(source, "unknown anchor '" + source.AliasName() + "' referenced"));
  // A sequence written in place is a list of maps merged in order, each through Merge again, so an
  // earlier item wins a key; a sequence reached through an alias fails below.
  if (s->IsSequence() && !source.IsAlias()) {
    for (size_t i = 0; i < s->Size(); i++) {
      const Node* item = s->ItemAt(i)->Resolved();
      if (!item || !item->IsMapping())
        return base::Fail(Fail(*s->ItemAt(i), "map merge requires map or sequence of maps as the value"));
      if (auto r = Merge(*s->ItemAt(i), out, set, explicit_keys, depth); !r) return r;
    }
    return {};
  }
  if (!s->IsMapping()) return base::Fail(Fail(source, "map merge requires map or sequence of maps as the value"));
  // The source goes through Decode, so its aliases are counted and cycles caught. Its members are
  // added in order, skipping keys the mapping sets itself and keys already merged, so the first
  // merge source wins.
  auto v = Decode(source, depth + 1);
  if (!v) return base::Fail(v.error());
  for (auto& [k, val] : v->AsObject().Members()) {
    if (explicit_keys.contains(k) || !set->insert(k).second) continue;
    out->Members().emplace_back(k, std::move(val));
  }
  return {};
}

// First checks every explicit key, so merges know which keys to skip wherever "<<" appears; then
// decodes values and merges in document order.
base::Result<json::Value> Decoder::Mapping(const Node& n, int depth) {
  std::unordered_set<std::string> explicit_keys;
  std::vector<std::string> texts(n.Size());
  std::vector<int> lines(n.Size());
  for (size_t i = 0; i < n.Size(); i++) {
    const Node& key = *n.KeyAt(i);
    if (IsMergeKey(key)) continue;
    const Node* k = key.Resolved();
    if (!k) return base::Fail(Fail(key, "unknown anchor '" + key.AliasName() + "' referenced"));
    if (!k->IsScalar()) return base::Fail(Fail(key, "mapping key is not a scalar"));
    texts[i] = k->Value();
    if (!explicit_keys.insert(texts[i]).second) {
      // Finds the earlier key to report its line; the IsMergeKey check keeps the empty texts of
      // merge keys from matching an empty explicit key.
      for (size_t j = 0; j < i; j++)
        if (texts[j] == texts[i] && !IsMergeKey(*n.KeyAt(j)))
          return base::Fail(Fail(key, "mapping key " + base::Quote(texts[i]) + " already defined at line " +
                                          std::to_string(n.KeyAt(j)->Line())));
    }
  }
  json::Object out;
  std::unordered_set<std::string> set;
  for (size_t i = 0; i < n.Size(); i++) {
    if (IsMergeKey(*n.KeyAt(i))) {
      if (auto r = Merge(*n.ValueAt(i), &out, &set, explicit_keys, depth); !r) return base::Fail(r.error());
      continue;
    }
    auto v = Decode(*n.ValueAt(i), depth + 1);
    if (!v) return v;
    // Explicit keys are unique (checked above) and never merged.
    out.Members().emplace_back(texts[i], std::move(*v));
  }
  return json::Value(std::move(out));
}

base::Result<json::Value> ToJson(const Node& node) { return Decoder().Decode(node, 0); }

NodePtr FromJson(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::kNull: return Node::NewScalar("null");
    case json::Value::Type::kBool: return Node::NewScalar(v.AsBool() ? "true" : "false");
    case json::Value::Type::kInt: return Node::NewScalar(std::to_string(v.AsInt()));
    case json::Value::Type::kUint: return Node::NewScalar(std::to_string(v.AsUint()));
    case json::Value::Type::kDouble: return Node::NewScalar(FormatFloatG(v.AsDouble()));
    case json::Value::Type::kString: {
      const std::string& s = v.AsString();
      if (base::IsValidUTF8(s)) return Node::NewString(s);
      // Bytes that are not UTF-8 go out as !!binary base64, in lines of 70
      // once longer than that.
      std::string b64 = base::Base64Encode(s);
      NodePtr n;
      // E.g. 60 bytes encode to 80 characters, written as a literal block of lines of 70 and 10,
      // each ending in a newline.
      if (b64.size() <= 70) {
        n = Node::NewScalar(b64);
      } else {
        std::string lines;
        for (size_t i = 0; i < b64.size(); i += 70) lines += b64.substr(i, 70) + "\n";
        n = Node::NewScalar(lines, Style::kLiteral);
      }
      n->SetTag("tag:yaml.org,2002:binary");
      return n;
    }
    case json::Value::Type::kArray: {
      const auto& a = v.AsArray();
      NodePtr n = Node::NewSequence(a.empty());
      for (const auto& item : a) n->Append(FromJson(item));
      return n;
    }
    case json::Value::Type::kObject: {
      const auto& o = v.AsObject();
      NodePtr n = Node::NewMapping(o.empty());
      for (const auto& [k, item] : o.Members()) n->Append(Node::NewString(k), FromJson(item));
      return n;
    }
  }
  // Reached only for a type() value outside the enumerators handled above.
  return Node::NewScalar("null");
}

base::Result<std::string> MarshalRecord(const json::Value& record) { return EmitNode(*FromJson(record)); }

}  // namespace yaml

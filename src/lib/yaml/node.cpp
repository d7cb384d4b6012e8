#include "lib/yaml/node.h"

#include "lib/yaml/scalar.h"

namespace yaml {

// One allocation for the node and its shared count.
NodePtr Node::Make(Kind kind) {
  struct Made : Node {
    explicit Made(Kind k) : Node(k) {}
  };
  return std::make_shared<Made>(kind);
}

NodePtr Node::NewScalar(std::string value, Style style) {
  NodePtr n = Make(Kind::kScalar);
  n->value_ = std::move(value);
  n->style_ = style;
  return n;
}

NodePtr Node::NewString(std::string value) {
  NodePtr n = NewScalar(std::move(value));
  n->keep_ = Keep::kString;
  return n;
}

NodePtr Node::NewMapping(bool flow) {
  NodePtr n = Make(Kind::kMapping);
  n->flow_ = flow;
  return n;
}

NodePtr Node::NewSequence(bool flow) {
  NodePtr n = Make(Kind::kSequence);
  n->flow_ = flow;
  return n;
}

NodePtr Node::NewAlias(const NodePtr& target) {
  NodePtr n = Make(Kind::kAlias);
  n->target_ = target;
  n->value_ = target ? target->anchor_ : "";
  return n;
}

void Node::SetTag(std::string tag) {
  tag_ = std::move(tag);
  tag_text_.clear();
  props_changed_ = true;
}

void Node::SetAnchor(std::string anchor) {
  anchor_ = std::move(anchor);
  props_changed_ = true;
}

void Node::SetStyle(Style style) {
  style_ = style;
  dirty_ = true;
}

void Node::SetFlow(bool flow) {
  flow_ = flow;
  MarkRestructured();
}

void Node::SetValue(std::string value) {
  if (kind_ != Kind::kScalar) return;
  if (style_ == Style::kPlain && tag_.empty() && keep_ == Keep::kAny) {
    switch (ResolvePlain(value_)) {
      case PlainType::kNull: keep_ = Keep::kNull; break;
      case PlainType::kBool: keep_ = Keep::kBool; break;
      case PlainType::kInt: keep_ = Keep::kInt; break;
      case PlainType::kFloat: keep_ = Keep::kFloat; break;
      case PlainType::kTimestamp: keep_ = Keep::kTimestamp; break;
      case PlainType::kMerge: keep_ = Keep::kMerge; break;
      case PlainType::kString: keep_ = Keep::kString; break;
    }
  }
  value_ = std::move(value);
  dirty_ = true;
}

void Node::Append(NodePtr item) {
  if (kind_ != Kind::kSequence || !item) return;
  items_.push_back(std::move(item));
  MarkRestructured();
}

void Node::Append(NodePtr key, NodePtr value) {
  if (kind_ != Kind::kMapping || !key || !value) return;
  entries_.emplace_back(std::move(key), std::move(value));
  MarkRestructured();
}

namespace {
bool KeyIs(const Node* key, std::string_view text) {
  const Node* k = key ? key->Resolved() : nullptr;
  return k && k->IsScalar() && k->Value() == text;
}
}  // namespace

void Node::Set(std::string_view key, NodePtr value) {
  if (kind_ != Kind::kMapping || !value) return;
  for (auto& [k, v] : entries_) {
    if (KeyIs(k.get(), key)) {
      v = std::move(value);
      MarkRestructured();
      return;
    }
  }
  Append(NewString(std::string(key)), std::move(value));
}

bool Node::Remove(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (KeyIs(it->first.get(), key)) {
      entries_.erase(it);
      MarkRestructured();
      return true;
    }
  }
  return false;
}

const Node* Node::Get(std::string_view key) const {
  const Node* m = Resolved();
  if (!m || !m->IsMapping()) return nullptr;
  for (const auto& [k, v] : m->entries_)
    if (KeyIs(k.get(), key)) return v->Resolved();
  return nullptr;
}

Node* Node::Get(std::string_view key) { return const_cast<Node*>(std::as_const(*this).Get(key)); }

template <class Path>
const Node* Node::FindPath(const Path& path) const {
  const Node* n = Resolved();
  for (const auto& key : path) {
    if (!n) return nullptr;
    n = n->Get(key);
  }
  return n;
}

const Node* Node::Find(std::initializer_list<std::string_view> path) const { return FindPath(path); }
Node* Node::Find(std::initializer_list<std::string_view> path) { return const_cast<Node*>(FindPath(path)); }
const Node* Node::Find(const std::vector<std::string>& path) const { return FindPath(path); }
Node* Node::Find(const std::vector<std::string>& path) { return const_cast<Node*>(FindPath(path)); }

}  // namespace yaml

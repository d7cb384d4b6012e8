/*
 * Builds and edits Node trees. The factories allocate through Make. Setters record what changed
 * since the node was read in flags: dirty_, restructured_ and props_changed_. Tag, anchor and
 * alias target live in a lazily created Extra. Mappings keep keys and values interleaved in
 * items_, which Set, Remove and Get walk in steps of two, matching keys by scalar text after
 * following aliases.
 */
#include "lib/yaml/node.h"

#include "lib/yaml/scalar.h"

namespace yaml {

// Returned by reference for a tag or anchor when no Extra exists.
const std::string Node::kNone;

Comments& Node::comments() {
  // Allocates only on non-const access; const access shares one empty instance.
  if (!comments_) comments_ = std::make_unique<Comments>();
  return *comments_;
}

const Comments& Node::comments() const {
  static const Comments kEmpty;
  return comments_ ? *comments_ : kEmpty;
}

// One allocation for the node and its shared count.
NodePtr Node::Make(Kind kind) {
  // The local struct can reach Node's private constructor, which make_shared cannot call directly.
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
  // Marking the node as a string makes later SetValue calls keep it reading back as a string.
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
  n->X().target = target;
  // The name is copied at creation; a null target gives an empty name.
  n->value_ = target ? target->Anchor() : "";
  return n;
}

void Node::SetTag(std::string tag) {
  X().tag = std::move(tag);
  // Clearing the source spelling makes the new tag be written in its short form.
  X().tag_text.clear();
  props_changed_ = true;
}

void Node::SetAnchor(std::string anchor) {
  X().anchor = std::move(anchor);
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

void Node::SetIndentless(bool indentless) {
  indentless_ = indentless;
  MarkRestructured();
}

void Node::SetValue(std::string value) {
  if (kind_ != Kind::kScalar) return;
  // Runs once, while keep_ is still kAny, on the old text before it is replaced. For example, an
  // old "true" resolves to kBool, so later values must keep reading as booleans.
  if (style_ == Style::kPlain && Tag().empty() && keep_ == Keep::kAny) {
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
  // Wrong kinds and null items are ignored silently.
  if (kind_ != Kind::kSequence || !item) return;
  items_.push_back(std::move(item));
  MarkRestructured();
}

void Node::Append(NodePtr key, NodePtr value) {
  if (kind_ != Kind::kMapping || !key || !value) return;
  items_.push_back(std::move(key));
  items_.push_back(std::move(value));
  MarkRestructured();
}

namespace {
bool KeyIs(const Node* key, std::string_view text) {
  // Alias keys compare by their target's text; a dangling alias never matches.
  const Node* k = key ? key->Resolved() : nullptr;
  return k && k->IsScalar() && k->Value() == text;
}
}  // namespace

void Node::Set(std::string_view key, NodePtr value) {
  if (kind_ != Kind::kMapping || !value) return;
  // The i + 1 bound skips a trailing key without a value.
  for (size_t i = 0; i + 1 < items_.size(); i += 2) {
    if (KeyIs(items_[i].get(), key)) {
      items_[i + 1] = std::move(value);
      MarkRestructured();
      return;
    }
  }
  Append(NewString(std::string(key)), std::move(value));
}

bool Node::Remove(std::string_view key) {
  if (kind_ != Kind::kMapping) return false;
  for (size_t i = 0; i + 1 < items_.size(); i += 2) {
    if (KeyIs(items_[i].get(), key)) {
      // Key and value are erased together, keeping the interleaving.
      items_.erase(items_.begin() + static_cast<long>(i), items_.begin() + static_cast<long>(i) + 2);
      MarkRestructured();
      return true;
    }
  }
  return false;
}

const Node* Node::Get(std::string_view key) const {
  // The mapping itself is resolved first, so Get also works on an alias of a mapping.
  const Node* m = Resolved();
  if (!m || !m->IsMapping()) return nullptr;
  for (size_t i = 0; i + 1 < m->items_.size(); i += 2)
    if (KeyIs(m->items_[i].get(), key)) return m->items_[i + 1]->Resolved();
  return nullptr;
}

Node* Node::Get(std::string_view key) { return const_cast<Node*>(std::as_const(*this).Get(key)); }

template <class Path>
const Node* Node::FindPath(const Path& path) const {
  const Node* n = Resolved();
  for (const auto& key : path) {
    // The walk stops with null at the first missing key; an empty path yields the resolved node
    // itself.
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

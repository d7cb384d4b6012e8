// A YAML node model that keeps what a reader of the file cares about: key
// order, scalar styles, tags, anchors, aliases, comments, blank lines and
// document markers. Nodes read from a file remember their source text, so that
// an unedited node is written back as it was (re-indented to two spaces), line
// breaks and all.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yaml {

enum class Kind : unsigned char { kScalar, kMapping, kSequence, kAlias };
enum class Style : unsigned char { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };

// A comment line ("# ...") or a blank line (empty text) around a node. The
// indent is counted from the column of the entry the line belongs to and may
// be negative (a comment written further left).
struct CommentLine {
  std::string text;
  int indent = 0;
  bool operator==(const CommentLine&) const = default;
};

struct Comments {
  std::vector<CommentLine> head;  // lines before the node's entry
  std::string line;               // "# ..." at the end of the node's line
  std::vector<CommentLine> foot;  // collections: lines after the last entry
};

class Node;
// Shared so that an alias can tell when the node it names has been removed.
using NodePtr = std::shared_ptr<Node>;

class Node {
 public:
  // A scalar whose text is written as given; a plain one reads back as
  // whatever type its text has ("true", "12", "x").
  static NodePtr NewScalar(std::string value, Style style = Style::kPlain);
  // A string: written plain where that reads back as the same string, else
  // quoted (multi-line strings as literal blocks).
  static NodePtr NewString(std::string value);
  // Collections; an empty one is written in flow style ({} or []).
  static NodePtr NewMapping(bool flow = false);
  static NodePtr NewSequence(bool flow = false);
  // An alias of an anchored node of the same document.
  static NodePtr NewAlias(const NodePtr& target);

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  Kind kind() const { return kind_; }
  bool IsScalar() const { return kind_ == Kind::kScalar; }
  bool IsMapping() const { return kind_ == Kind::kMapping; }
  bool IsSequence() const { return kind_ == Kind::kSequence; }
  bool IsAlias() const { return kind_ == Kind::kAlias; }

  // The resolved tag ("tag:yaml.org,2002:str", "!local"); empty when none is
  // written. Setting one writes it in its short form.
  const std::string& Tag() const { return extra_ ? extra_->tag : kNone; }
  void SetTag(std::string tag);
  const std::string& Anchor() const { return extra_ ? extra_->anchor : kNone; }
  void SetAnchor(std::string anchor);

  // 1-based position of the node in its source; 0 for built nodes.
  int Line() const { return line_; }
  int Column() const { return column_; }

  // Scalars: the value as read (escapes and folding applied).
  const std::string& Value() const { return value_; }
  Style style() const { return style_; }
  void SetStyle(Style style);
  // Replaces the value. The style stays unless it cannot hold the new value,
  // and a plain scalar is quoted when the new text would read back as a
  // different type than before (a string "true" where a string was).
  void SetValue(std::string value);

  // Aliases: the anchor name and the node it refers to.
  const std::string& AliasName() const { return value_; }
  // Null when that node is no longer in any tree.
  const Node* Target() const { return extra_ ? extra_->target.lock().get() : nullptr; }
  // The node itself, or for an alias the node it refers to (null when gone).
  const Node* Resolved() const { return kind_ == Kind::kAlias ? Target() : this; }
  Node* Resolved() { return kind_ == Kind::kAlias ? const_cast<Node*>(Target()) : this; }

  // Collections.
  bool IsFlow() const { return flow_; }
  void SetFlow(bool flow);
  // Block sequences that are a mapping's value: written at the key's column
  // ("key:\n- a") rather than indented under it.
  bool IsIndentless() const { return indentless_; }
  void SetIndentless(bool indentless);
  // Items of a sequence, entries of a mapping.
  size_t Size() const { return kind_ == Kind::kMapping ? items_.size() / 2 : items_.size(); }
  Node* ItemAt(size_t i) { return items_.at(i).get(); }
  const Node* ItemAt(size_t i) const { return items_.at(i).get(); }
  Node* KeyAt(size_t i) { return items_.at(2 * i).get(); }
  const Node* KeyAt(size_t i) const { return items_.at(2 * i).get(); }
  Node* ValueAt(size_t i) { return items_.at(2 * i + 1).get(); }
  const Node* ValueAt(size_t i) const { return items_.at(2 * i + 1).get(); }
  void Append(NodePtr item);
  void Append(NodePtr key, NodePtr value);
  // Replaces the value of the first entry with this key text, or appends one
  // with a string key.
  void Set(std::string_view key, NodePtr value);
  // Removes the first entry with this key text; false when there is none.
  bool Remove(std::string_view key);

  // The value of the first entry whose key is a scalar with this text, with
  // aliases followed (on the mapping and on the value); null when missing.
  const Node* Get(std::string_view key) const;
  Node* Get(std::string_view key);
  // Get along a path of keys.
  const Node* Find(std::initializer_list<std::string_view> path) const;
  Node* Find(std::initializer_list<std::string_view> path);
  const Node* Find(const std::vector<std::string>& path) const;
  Node* Find(const std::vector<std::string>& path);

  // Comments around the node (allocated on first change: most nodes have none).
  Comments& comments();
  const Comments& comments() const;

 private:
  friend class Builder;
  friend class Writer;
  explicit Node(Kind kind) : kind_(kind) {}
  static NodePtr Make(Kind kind);

  template <class Path>
  const Node* FindPath(const Path& path) const;
  void MarkRestructured() { restructured_ = true; }

  // What few nodes have, kept out of line to keep nodes small.
  struct Extra {
    std::string tag;
    std::string tag_text;  // as written in the source
    std::string anchor;
    std::weak_ptr<Node> target;  // aliases
  };
  Extra& X() {
    if (!extra_) extra_ = std::make_unique<Extra>();
    return *extra_;
  }
  static const std::string kNone;

  Kind kind_;
  Style style_ = Style::kPlain;
  // For a plain scalar: the type its text must keep when written plain, or
  // kAny when nothing is checked (text as read, or given verbatim).
  enum class Keep : unsigned char { kAny, kString, kNull, kBool, kInt, kFloat, kTimestamp, kMerge };
  Keep keep_ = Keep::kAny;
  bool flow_ = false;
  std::string value_;
  std::vector<NodePtr> items_;  // mappings: key, value, key, value, ...
  std::unique_ptr<Extra> extra_;
  std::unique_ptr<Comments> comments_;

  // Source bookkeeping. [src_begin_, src_end_) is the content as written in
  // *src_ (scalars, aliases and flow collections); src_indent_ the column of
  // the entries (collections) or of the enclosing entry (scalars); indentless_
  // a sequence written at its key's column.
  int line_ = 0;
  int column_ = 0;
  int src_indent_ = 0;
  int line_gap_ = 1;  // blanks before the line comment as read
  std::shared_ptr<const std::string> src_;
  size_t src_begin_ = 0;
  size_t src_end_ = 0;
  // The anchor and tag as written ("!t &a"), when the node has them.
  size_t src_props_begin_ = 0;
  size_t src_props_end_ = 0;
  bool from_source_ = false;
  bool indentless_ = false;
  bool explicit_key_ = false;   // written after "?"
  bool dirty_ = false;          // value set since it was read
  bool restructured_ = false;   // entries added or removed since it was read
  bool props_changed_ = false;  // tag or anchor set since it was read
};

// One document of a stream.
struct Document {
  NodePtr root;                      // never null for a read document (an empty one holds an empty scalar)
  bool explicit_start = false;       // written with "---"
  bool explicit_end = false;         // written with "..."
  std::string directives;            // "%YAML ..." and "%TAG ..." lines as written
  std::vector<CommentLine> head;     // before the document
  std::string start_comment;         // on the "---" line
  std::vector<CommentLine> foot;     // after the content
  std::string end_comment;           // on the "..." line
  std::vector<CommentLine> trailer;  // after "..." at the end of the stream
  // How the source was written: the break new lines end with ("\r\n" for a
  // file written so), a byte order mark before the first document, and whether
  // the last line of the stream ended with a break.
  std::string line_break = "\n";
  bool byte_order_mark = false;
  bool final_line_break = true;

  const Node* Find(std::initializer_list<std::string_view> path) const { return root ? root->Find(path) : nullptr; }
  Node* Find(std::initializer_list<std::string_view> path) { return root ? root->Find(path) : nullptr; }
};

}  // namespace yaml

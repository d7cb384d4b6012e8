#include "lib/yaml/emitter.h"

#include <algorithm>

#include "lib/yaml/parser.h"
#include "lib/yaml/scalar.h"

namespace yaml {

class Writer {
 public:
  base::Result<void> WriteDocument(const Document& d, bool marker, bool end_marker);
  std::string out;

 private:
  using Keep = Node::Keep;

  void Indent(int n) { out.append(static_cast<size_t>(std::max(n, 0)), ' '); }
  // Content column of a block scalar just written: comment lines after it
  // must stay left of it, or they would read as its text.
  int block_guard_ = -1;
  void Lines(const std::vector<CommentLine>& lines, int base);
  void LineComment(const std::string& c, const Node* owner = nullptr) {
    if (c.empty()) return;
    int gap = owner ? std::max(owner->line_gap_, 1) : 1;
    out.append(static_cast<size_t>(gap), ' ');
    out += c;
  }
  static std::string_view Raw(const Node& n) {
    return std::string_view(*n.src_).substr(n.src_begin_, n.src_end_ - n.src_begin_);
  }
  static bool Clean(const Node& n) { return n.from_source_ && !n.dirty_ && !n.restructured_; }
  static bool IsBlockCollection(const Node& n) {
    return (n.IsMapping() || n.IsSequence()) && !n.flow_ && n.Size() > 0;
  }
  static std::string Props(const Node& n);
  bool QuoteForType(const Node& n) const;
  Style StyleFor(const Node& n, const ScalarContext& ctx) const;
  std::string ScalarText(const Node& n, const ScalarContext& ctx) const;
  base::Result<std::string> FlowText(const Node& n, int depth) const;
  bool FlowSpliceable(const Node& n, int depth) const;
  struct Edit {
    size_t begin, end;
    std::string text;
  };
  void Splice(const Node& n, std::vector<Edit>* edits) const;
  std::string Reindent(std::string_view text, int src_indent, int n, bool scalar) const;
  void BlockScalar(const Node& v, int n, bool root);
  base::Result<std::string> InlineText(const Node& v, const ScalarContext& ctx, int n, int depth) const;
  bool SimpleKey(const Node& k) const;
  static base::Result<std::string> AliasName(const Node& alias);

  base::Result<void> Value(const Node& v, int n, bool in_mapping, int depth, const std::string& extra = "",
                           bool head_done = false);
  base::Result<void> Item(const Node& v, int n, int depth);
  base::Result<void> Mapping(const Node& m, int n, bool inline_first, int depth);
  base::Result<void> Sequence(const Node& s, int n, bool inline_first, int depth);
};

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

base::Error TooDeep() {
  return base::Error("yaml: exceeded max depth of " + std::to_string(kMaxDepth), base::ErrorKind::kInvalidArgument);
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
  return s;
}

int LeadingSpaces(std::string_view s) {
  size_t k = 0;
  while (k < s.size() && s[k] == ' ') k++;
  return static_cast<int>(k);
}

}  // namespace

void Writer::Lines(const std::vector<CommentLine>& lines, int base) {
  for (const auto& l : lines) {
    if (!l.text.empty()) {
      int col = base + l.indent;
      if (block_guard_ >= 0) col = std::min(col, block_guard_ - 1);
      Indent(col);
      out += l.text;
    }
    out += '\n';
  }
}

std::string Writer::Props(const Node& n) {
  std::string p;
  if (!n.extra_) return p;
  const Node::Extra& x = *n.extra_;
  if (!x.anchor.empty() && !n.IsAlias()) p = "&" + x.anchor;
  std::string tag = x.tag_text;
  if (tag.empty() && !x.tag.empty()) {
    if (x.tag.starts_with(kTagPrefix)) tag = "!!" + x.tag.substr(kTagPrefix.size());
    else if (x.tag.starts_with('!')) tag = x.tag;
    else tag = "!<" + x.tag + ">";
  }
  if (!tag.empty()) p += (p.empty() ? "" : " ") + tag;
  return p;
}

bool Writer::QuoteForType(const Node& n) const {
  if (n.style_ != Style::kPlain || !n.Tag().empty() || n.keep_ == Keep::kAny) return false;
  if (!PlainChangesType(n.value_)) return false;
  Keep now = Keep::kString;
  switch (ResolvePlain(n.value_)) {
    case PlainType::kNull: now = Keep::kNull; break;
    case PlainType::kBool: now = Keep::kBool; break;
    case PlainType::kInt: now = Keep::kInt; break;
    case PlainType::kFloat: now = Keep::kFloat; break;
    case PlainType::kTimestamp: now = Keep::kTimestamp; break;
    case PlainType::kMerge: now = Keep::kMerge; break;
    case PlainType::kString: now = Keep::kString; break;
  }
  return n.keep_ == Keep::kString || now != n.keep_;
}

Style Writer::StyleFor(const Node& n, const ScalarContext& ctx) const {
  if (Clean(n)) return n.style_;
  return ChooseStyle(n.value_, n.style_, ctx, QuoteForType(n));
}

// The scalar's own text (without properties), on one line unless it is a
// block scalar or was written over several lines.
std::string Writer::ScalarText(const Node& n, const ScalarContext& ctx) const {
  if (Clean(n)) return std::string(Raw(n));
  // An empty plain scalar cannot stand as a flow item or a key.
  if (n.style_ == Style::kPlain && n.value_.empty() && n.keep_ != Keep::kString && (ctx.flow || ctx.key))
    return n.Tag().empty() ? "null" : "";
  return RenderScalar(n.value_, StyleFor(n, ctx));
}

// Continuation lines keep their offset from the enclosing entry, moved to the
// entry's new column, and stay right of it if they were.
std::string Writer::Reindent(std::string_view text, int src_indent, int n, bool scalar) const {
  if (text.find('\n') == std::string_view::npos) return std::string(text);
  std::string r;
  size_t i = 0;
  bool first = true;
  while (i <= text.size()) {
    size_t nl = text.find('\n', i);
    std::string_view line = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    if (first) {
      r += line;
    } else {
      r += '\n';
      std::string_view body = TrimLeft(line);
      if (!body.empty()) {
        int src_lead = LeadingSpaces(line);
        int lead = src_lead - src_indent + n;
        // Scalar text always stays right of its entry; a flow collection's
        // closing bracket may sit at it.
        if (scalar || src_lead > src_indent) lead = std::max(lead, n + 1);
        // At the left margin these would start a document or be taken for a
        // byte order mark.
        if (body.starts_with("---") || body.starts_with("...") || body.starts_with("\xEF\xBB\xBF")) lead = std::max(lead, 1);
        r.append(static_cast<size_t>(std::max(lead, 0)), ' ');
        r += body;
      }
    }
    first = false;
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return r;
}

// Whether a flow collection read from the source can be written as it was,
// with only the new texts of edited scalars put in.
bool Writer::FlowSpliceable(const Node& n, int depth) const {
  if (depth > kMaxDepth || !n.from_source_ || n.restructured_ || n.props_changed_) return false;
  for (const auto& it : n.items_)
    if (!FlowSpliceable(*it, depth + 1)) return false;
  return true;
}

void Writer::Splice(const Node& n, std::vector<Edit>* edits) const {
  if (n.IsScalar() && n.dirty_) {
    edits->push_back({n.src_begin_, n.src_end_, ScalarText(n, {.flow = true})});
    return;
  }
  for (const auto& it : n.items_) Splice(*it, edits);
}

base::Result<std::string> Writer::FlowText(const Node& n, int depth) const {
  if (depth > kMaxDepth) return base::Fail(TooDeep());
  if (FlowSpliceable(n, depth) && n.flow_) {
    std::vector<Edit> edits;
    Splice(n, &edits);
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
    std::string r;
    size_t at = n.src_begin_;
    const std::string& src = *n.src_;
    for (const auto& e : edits) {
      r.append(src, at, e.begin - at);
      r += e.text;
      at = e.end;
    }
    r.append(src, at, n.src_end_ - at);
    return r;
  }
  std::string r;
  auto item = [&](const Node& c, bool key) -> base::Result<std::string> {
    std::string props = Props(c);
    std::string text;
    if (c.IsAlias()) {
      auto name = AliasName(c);
      if (!name) return name;
      text = "*" + *name + (key ? " " : "");
    } else if (c.IsScalar()) {
      text = ScalarText(c, {.flow = true, .key = key});
    } else {
      auto t = FlowText(c, depth + 1);
      if (!t) return t;
      text = *t;
    }
    if (props.empty()) return text;
    return text.empty() ? props : props + " " + text;
  };
  if (n.IsMapping()) {
    r = "{";
    for (size_t i = 0; i < n.Size(); i++) {
      auto k = item(*n.KeyAt(i), true);
      if (!k) return k;
      auto v = item(*n.ValueAt(i), false);
      if (!v) return v;
      r += (i ? ", " : "") + *k + ": " + *v;
    }
    return r + "}";
  }
  r = "[";
  for (size_t i = 0; i < n.items_.size(); i++) {
    auto v = item(*n.items_[i], false);
    if (!v) return v;
    r += (i ? ", " : "") + *v;
  }
  return r + "]";
}

// The text of a scalar, alias or flow collection as it follows a key or "-".
base::Result<std::string> Writer::InlineText(const Node& v, const ScalarContext& ctx, int n, int depth) const {
  if (v.IsAlias()) {
    auto name = AliasName(v);
    if (!name) return name;
    return "*" + *name + (ctx.key ? " " : "");
  }
  if (v.IsScalar()) {
    std::string t = ScalarText(v, ctx);
    return Clean(v) ? Reindent(t, v.src_indent_, n, true) : t;
  }
  auto t = FlowText(v, depth);
  if (!t) return t;
  return v.from_source_ ? Reindent(*t, v.src_indent_, n, false) : *t;
}

// The anchor the alias's node has now (it may have been renamed).
base::Result<std::string> Writer::AliasName(const Node& alias) {
  const Node* target = alias.Target();
  if (!target) return base::Fail(base::Error("yaml: alias *" + alias.value_ + " refers to no node of the document"));
  if (target->Anchor().empty())
    return base::Fail(base::Error("yaml: alias *" + alias.value_ + " refers to a node without an anchor"));
  return target->Anchor();
}

bool Writer::SimpleKey(const Node& k) const {
  if (k.explicit_key_ && k.from_source_) return false;
  if (k.IsAlias()) return true;
  if (k.IsScalar()) {
    Style s = StyleFor(k, {.key = true});
    if (s == Style::kLiteral || s == Style::kFolded) return false;
    std::string t = ScalarText(k, {.key = true});
    return t.size() <= 1024 && t.find('\n') == std::string::npos;
  }
  if (k.flow_ || k.Size() == 0) {
    auto t = FlowText(k, 0);
    return t && t->size() <= 1024 && t->find('\n') == std::string::npos;
  }
  return false;
}

// A literal or folded scalar after its key or "-": header, comment, content
// lines indented two columns past the entry (n).
void Writer::BlockScalar(const Node& v, int n, bool root) {
  int base = root ? 0 : n;
  std::string_view header, body;
  std::string rendered;
  int src_content = 0;
  int digit = 0;
  if (Clean(v)) {
    std::string_view raw = Raw(v);
    size_t nl = raw.find('\n');
    header = raw.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : raw.substr(nl + 1);
    size_t hash = header.find('#');
    header = header.substr(0, hash);
    while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
    for (char c : header)
      if (c >= '1' && c <= '9') digit = c - '0';
    if (digit) {
      src_content = (root ? 0 : v.src_indent_) + digit;
    } else {
      src_content = -1;
      size_t i = 0;
      while (i < body.size()) {
        size_t e = body.find('\n', i);
        std::string_view line = body.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i);
        if (line.find_first_not_of(' ') != std::string_view::npos) {
          src_content = LeadingSpaces(line);
          break;
        }
        if (e == std::string_view::npos) break;
        i = e + 1;
      }
    }
  } else {
    rendered = RenderScalar(v.value_, StyleFor(v, {}));
    size_t nl = rendered.find('\n');
    // Rendered content has no indentation; every line ends with a break.
    if (nl + 1 < rendered.size()) rendered += '\n';
    header = std::string_view(rendered).substr(0, nl);
    body = std::string_view(rendered).substr(nl + 1);
    src_content = 0;
    if (header.find('2') != std::string_view::npos) digit = 2;
  }
  int content = base + (digit ? digit : 2);
  block_guard_ = content;
  out += header;
  LineComment(v.comments().line, &v);
  out += '\n';
  size_t i = 0;
  while (i < body.size()) {
    size_t e = body.find('\n', i);
    std::string_view line = body.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i);
    int lead = LeadingSpaces(line);
    if (src_content >= 0 && lead >= src_content && !line.empty()) {
      Indent(content);
      out += line.substr(static_cast<size_t>(src_content));
    } else {
      Indent(std::min(lead, content));  // a blank line
    }
    out += '\n';
    if (e == std::string_view::npos) break;
    i = e + 1;
  }
}

// Writes what follows "key:" or "-" on the current line, through the end of
// the value. n is the column of the entry.
base::Result<void> Writer::Value(const Node& v, int n, bool in_mapping, int depth, const std::string& extra,
                                 bool head_done) {
  if (depth > kMaxDepth) return base::Fail(TooDeep());
  std::string props = Props(v);
  std::string comment = extra.empty() ? v.comments().line : v.comments().line.empty() ? extra : extra + " " + v.comments().line;
  if (IsBlockCollection(v)) {
    if (!props.empty()) out += " " + props;
    LineComment(comment, &v);
    out += '\n';
    if (!head_done) Lines(v.comments().head, n + 2);
    if (v.IsMapping()) return Mapping(v, n + 2, false, depth + 1);
    bool indentless = in_mapping && v.indentless_ && v.from_source_;
    return Sequence(v, indentless ? n : n + 2, false, depth + 1);
  }
  if (v.IsScalar() && (StyleFor(v, {}) == Style::kLiteral || StyleFor(v, {}) == Style::kFolded)) {
    out += " ";
    if (!props.empty()) out += props + " ";
    BlockScalar(v, n, false);
    return {};
  }
  auto text = InlineText(v, {}, n, depth);
  if (!text) return base::Fail(text.error());
  std::string body = props.empty() ? *text : text->empty() ? props : props + " " + *text;
  if (!v.comments().head.empty() && !head_done) {
    out += '\n';
    Lines(v.comments().head, n + 2);
    Indent(n + 2);
    out += body;
  } else if (!body.empty()) {
    out += " " + body;
  }
  LineComment(comment, &v);
  out += '\n';
  return {};
}

base::Result<void> Writer::Item(const Node& v, int n, int depth) {
  bool compact = IsBlockCollection(v) && Props(v).empty() && v.comments().line.empty();
  if (compact) {
    const Node& first = *v.items_[0];
    compact = first.comments().head.empty();
  }
  if (!compact) return Value(v, n, false, depth, "", true);
  out += ' ';
  if (v.IsMapping()) return Mapping(v, n + 2, true, depth + 1);
  return Sequence(v, n + 2, true, depth + 1);
}

base::Result<void> Writer::Mapping(const Node& m, int n, bool inline_first, int depth) {
  if (depth > kMaxDepth) return base::Fail(TooDeep());
  for (size_t i = 0; i < m.Size(); i++) {
    const Node& k = *m.KeyAt(i);
    const Node& v = *m.ValueAt(i);
    if (!(inline_first && i == 0)) {
      Lines(k.comments().head, n);
      Indent(n);
    }
    block_guard_ = -1;
    if (SimpleKey(k)) {
      std::string props = Props(k);
      auto text = InlineText(k, {.key = true}, n, depth);
      if (!text) return base::Fail(text.error());
      out += props.empty() ? *text : text->empty() ? props : props + " " + *text;
      out += ':';
      if (auto r = Value(v, n, true, depth, k.comments().line); !r) return r;
      continue;
    } else {
      out += '?';
      if (auto r = Value(k, n, false, depth + 1); !r) return r;
      Indent(n);
      out += ':';
    }
    if (auto r = Value(v, n, true, depth); !r) return r;
  }
  Lines(m.comments().foot, n);
  return {};
}

base::Result<void> Writer::Sequence(const Node& s, int n, bool inline_first, int depth) {
  if (depth > kMaxDepth) return base::Fail(TooDeep());
  for (size_t i = 0; i < s.items_.size(); i++) {
    const Node& v = *s.items_[i];
    if (!(inline_first && i == 0)) {
      Lines(v.comments().head, n);
      Indent(n);
    }
    block_guard_ = -1;
    out += '-';
    if (auto r = Item(v, n, depth); !r) return r;
  }
  Lines(s.comments().foot, n);
  return {};
}

base::Result<void> Writer::WriteDocument(const Document& d, bool marker, bool end_marker) {
  block_guard_ = -1;
  Lines(d.head, 0);
  if (!d.directives.empty()) {
    out += d.directives + "\n";
    marker = true;
  }
  const Node* root = d.root.get();
  static const NodePtr kEmpty = Node::NewScalar("");
  if (!root) root = kEmpty.get();
  bool empty = root->IsScalar() && root->value_.empty() && root->style_ == Style::kPlain && Props(*root).empty() &&
               root->comments().head.empty() && root->comments().line.empty();
  if (empty) marker = true;
  std::string props = Props(*root);
  if (marker) {
    out += "---";
    LineComment(d.start_comment);
  }
  if (empty) {
    out += '\n';
  } else if (IsBlockCollection(*root)) {
    if (!props.empty()) out += (marker ? " " : "") + props;
    LineComment(root->comments().line, root);
    if (marker || !props.empty() || !root->comments().line.empty()) out += '\n';
    Lines(root->comments().head, 0);
    auto r = root->IsMapping() ? Mapping(*root, 0, false, 1) : Sequence(*root, 0, false, 1);
    if (!r) return r;
  } else {
    if (marker && (!root->comments().head.empty() || !d.start_comment.empty())) out += '\n';
    bool own_line = !marker || !root->comments().head.empty() || !d.start_comment.empty();
    Lines(root->comments().head, 0);
    if (root->IsScalar() && (StyleFor(*root, {}) == Style::kLiteral || StyleFor(*root, {}) == Style::kFolded)) {
      if (!own_line) out += ' ';
      if (!props.empty()) out += props + " ";
      BlockScalar(*root, 0, true);
    } else {
      auto text = InlineText(*root, {}, 0, 1);
      if (!text) return base::Fail(text.error());
      if (!own_line) out += ' ';
      out += props.empty() ? *text : text->empty() ? props : props + " " + *text;
      LineComment(root->comments().line, root);
      out += '\n';
    }
  }
  Lines(d.foot, 0);
  if (d.explicit_end || end_marker) {
    out += "...";
    LineComment(d.end_comment);
    out += '\n';
  }
  Lines(d.trailer, 0);
  return {};
}

base::Result<std::string> Emit(const Document& doc) {
  Writer w;
  if (auto r = w.WriteDocument(doc, doc.explicit_start, false); !r) return base::Fail(r.error());
  return std::move(w.out);
}

base::Result<std::string> EmitStream(const std::vector<Document>& docs) {
  Writer w;
  for (size_t i = 0; i < docs.size(); i++) {
    // Directives may only follow a document closed with "...".
    bool end = i + 1 < docs.size() && !docs[i + 1].directives.empty();
    if (auto r = w.WriteDocument(docs[i], docs[i].explicit_start || i > 0, end); !r) return base::Fail(r.error());
  }
  return std::move(w.out);
}

base::Result<std::string> EmitNode(const Node& node) {
  // The caller keeps the node; the document only borrows it.
  Document d;
  d.root = NodePtr(NodePtr(), const_cast<Node*>(&node));
  return Emit(d);
}

}  // namespace yaml

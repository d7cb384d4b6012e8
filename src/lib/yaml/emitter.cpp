#include "lib/yaml/emitter.h"

#include <algorithm>

#include "lib/yaml/parser.h"
#include "lib/yaml/scalar.h"

namespace yaml {

class Writer {
 public:
  base::Result<void> WriteDocument(const Document& d, bool marker, bool end_marker);
  // For a source whose last line had no break: the output's last line has none
  // either, unless that break is part of a value.
  void DropFinalBreak() {
    if (out.size() != value_break_end_ && out.ends_with(nl_)) out.resize(out.size() - nl_.size());
  }
  std::string out;

 private:
  using Keep = Node::Keep;

  // One line of a text and the break that ends it (empty for the last line
  // of a text without a final break).
  struct Line {
    std::string_view text, brk;
  };
  static std::vector<Line> SplitLines(std::string_view text);
  static bool HasBreak(std::string_view text) {
    for (size_t i = 0; i < text.size(); i++)
      if (LineBreakAt(text, i) > 0) return true;
    return false;
  }

  void Indent(int n) { out.append(static_cast<size_t>(std::max(n, 0)), ' '); }
  void Break() { out += nl_; }
  std::string nl_ = "\n";
  size_t value_break_end_ = std::string::npos;  // end of a line break that a block scalar's value holds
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
  static std::string_view Source(const Node& n, size_t begin, size_t end) {
    return std::string_view(*n.src_).substr(begin, end - begin);
  }
  static std::string_view Raw(const Node& n) { return Source(n, n.src_begin_, n.src_end_); }
  static bool Clean(const Node& n) { return n.from_source_ && !n.dirty_ && !n.restructured_; }
  static bool IsBlockCollection(const Node& n) { return (n.IsMapping() || n.IsSequence()) && !n.flow_ && n.Size() > 0; }
  static std::string Props(const Node& n);
  static std::string Joined(const Node& n, const std::string& props, const std::string& text);
  static std::string Separator(const Node& n);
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

base::Error TooDeep() { return base::Error("yaml: exceeded max depth of " + std::to_string(kMaxDepth)); }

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

std::vector<Writer::Line> Writer::SplitLines(std::string_view text) {
  std::vector<Line> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n = LineBreakAt(text, i);
    if (n == 0) {
      i++;
      continue;
    }
    lines.push_back({text.substr(start, i - start), text.substr(i, n)});
    i += n;
    start = i;
  }
  if (start < text.size() || lines.empty()) lines.push_back({text.substr(start), {}});
  return lines;
}

void Writer::Lines(const std::vector<CommentLine>& lines, int base) {
  for (const auto& l : lines) {
    if (!l.text.empty()) {
      int col = base + l.indent;
      if (block_guard_ >= 0) col = std::min(col, block_guard_ - 1);
      Indent(col);
      out += l.text;
    }
    Break();
  }
}

std::string Writer::Props(const Node& n) {
  std::string p;
  if (!n.extra_) return p;
  if (n.from_source_ && !n.props_changed_ && n.src_props_end_ > n.src_props_begin_) {
    std::string_view raw = Source(n, n.src_props_begin_, n.src_props_end_);
    if (!HasBreak(raw)) return std::string(raw);
  }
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

// What stands between a node's properties and its text: as written for an
// unedited scalar ("&a:b" has nothing there), else a blank.
std::string Writer::Separator(const Node& n) {
  if (Clean(n) && n.IsScalar() && !n.props_changed_ && n.src_props_end_ > n.src_props_begin_ &&
      n.src_props_end_ <= n.src_begin_) {
    std::string_view raw = Source(n, n.src_props_end_, n.src_begin_);
    if (!HasBreak(raw)) return std::string(raw);
  }
  return " ";
}

std::string Writer::Joined(const Node& n, const std::string& props, const std::string& text) {
  if (props.empty()) return text;
  if (text.empty()) return props;
  return props + Separator(n) + text;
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
// entry's new column, and stay right of it if they were. They keep their line
// breaks, and an entry that stays where it was keeps its lines as they are.
std::string Writer::Reindent(std::string_view text, int src_indent, int n, bool scalar) const {
  if (src_indent == n || !HasBreak(text)) return std::string(text);
  std::vector<Line> lines = SplitLines(text);
  std::string r;
  bool first = true;
  for (const Line& l : lines) {
    std::string_view line = l.text;
    if (first) {
      r += line;
    } else {
      std::string_view body = TrimLeft(line);
      if (!body.empty()) {
        int src_lead = LeadingSpaces(line);
        int lead = src_lead - src_indent + n;
        // Scalar text always stays right of its entry; a flow collection's
        // closing bracket may sit at it.
        if (scalar || src_lead > src_indent) lead = std::max(lead, n + 1);
        // At the left margin these would start a document or be taken for a
        // byte order mark.
        if (body.starts_with("---") || body.starts_with("...") || body.starts_with("\xEF\xBB\xBF"))
          lead = std::max(lead, 1);
        r.append(static_cast<size_t>(std::max(lead, 0)), ' ');
        r += body;
      } else {
        r += line;  // blanks only: kept, so that a lone CR and an LF around them stay two breaks
      }
    }
    r += l.brk;
    first = false;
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
    return Joined(c, props, text);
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
    return t.size() <= 1024 && !HasBreak(t);
  }
  if (k.flow_ || k.Size() == 0) {
    auto t = FlowText(k, 0);
    return t && t->size() <= 1024 && !HasBreak(*t);
  }
  return false;
}

// A literal or folded scalar after its key or "-": header, comment, content
// lines indented two columns past the entry (n). Lines read from the source
// keep their own line breaks.
void Writer::BlockScalar(const Node& v, int n, bool root) {
  int base = root ? 0 : n;
  std::string_view header;
  std::vector<Line> body;
  std::string rendered;
  int src_content = 0;
  int digit = 0;
  bool clean = Clean(v);
  if (clean) {
    body = SplitLines(Raw(v));
    header = body.front().text;
    body.erase(body.begin());
    size_t hash = header.find('#');
    header = header.substr(0, hash);
    while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
    for (char c : header)
      if (c >= '1' && c <= '9') digit = c - '0';
    if (digit) {
      src_content = (root ? 0 : v.src_indent_) + digit;
    } else {
      src_content = -1;
      for (const Line& l : body) {
        if (l.text.find_first_not_of(' ') != std::string_view::npos) {
          src_content = LeadingSpaces(l.text);
          break;
        }
      }
    }
  } else {
    rendered = RenderScalar(v.value_, StyleFor(v, {}));
    size_t nl = rendered.find('\n');
    // Rendered content has no indentation; every line ends with a break.
    if (nl + 1 < rendered.size()) rendered += '\n';
    header = std::string_view(rendered).substr(0, nl);
    if (nl + 1 < rendered.size()) body = SplitLines(std::string_view(rendered).substr(nl + 1));
    src_content = 0;
    if (header.find('2') != std::string_view::npos) digit = 2;
  }
  int content = base + (digit ? digit : 2);
  block_guard_ = content;
  out += header;
  LineComment(v.comments().line, &v);
  Break();
  for (const Line& l : body) {
    std::string_view line = l.text;
    int lead = LeadingSpaces(line);
    if (src_content >= 0 && lead >= src_content && !line.empty()) {
      Indent(content);
      out += line.substr(static_cast<size_t>(src_content));
    } else {
      Indent(std::min(lead, content));  // a blank line
    }
    // The last line of a stream may have no break; one is written all the
    // same, for whatever follows, and dropped again at the end.
    if (clean && !l.brk.empty()) out += l.brk;
    else Break();
  }
  if (!clean) value_break_end_ = out.size();
}

// Writes what follows "key:" or "-" on the current line, through the end of
// the value. n is the column of the entry.
base::Result<void> Writer::Value(const Node& v, int n, bool in_mapping, int depth, const std::string& extra,
                                 bool head_done) {
  if (depth > kMaxDepth) return base::Fail(TooDeep());
  std::string props = Props(v);
  std::string comment = extra.empty()               ? v.comments().line
                        : v.comments().line.empty() ? extra
                                                    : extra + " " + v.comments().line;
  if (IsBlockCollection(v)) {
    if (!props.empty()) out += " " + props;
    LineComment(comment, &v);
    Break();
    if (!head_done) Lines(v.comments().head, n + 2);
    if (v.IsMapping()) return Mapping(v, n + 2, false, depth + 1);
    bool indentless = in_mapping && v.indentless_;
    return Sequence(v, indentless ? n : n + 2, false, depth + 1);
  }
  if (v.IsScalar() && (StyleFor(v, {}) == Style::kLiteral || StyleFor(v, {}) == Style::kFolded)) {
    out += " ";
    if (!props.empty()) out += props + Separator(v);
    BlockScalar(v, n, false);
    return {};
  }
  auto text = InlineText(v, {}, n, depth);
  if (!text) return base::Fail(text.error());
  std::string body = Joined(v, props, *text);
  if (!v.comments().head.empty() && !head_done) {
    Break();
    Lines(v.comments().head, n + 2);
    Indent(n + 2);
    out += body;
  } else if (!body.empty()) {
    out += " " + body;
  }
  LineComment(comment, &v);
  Break();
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
      out += Joined(k, props, *text);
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
  nl_ = d.line_break.empty() ? "\n" : d.line_break;
  if (d.byte_order_mark && out.empty()) out += "\xEF\xBB\xBF";
  Lines(d.head, 0);
  if (!d.directives.empty()) {
    out += d.directives;
    Break();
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
    Break();
  } else if (IsBlockCollection(*root)) {
    if (!props.empty()) out += (marker ? " " : "") + props;
    LineComment(root->comments().line, root);
    if (marker || !props.empty() || !root->comments().line.empty()) Break();
    Lines(root->comments().head, 0);
    auto r = root->IsMapping() ? Mapping(*root, 0, false, 1) : Sequence(*root, 0, false, 1);
    if (!r) return r;
  } else {
    if (marker && (!root->comments().head.empty() || !d.start_comment.empty())) Break();
    bool own_line = !marker || !root->comments().head.empty() || !d.start_comment.empty();
    Lines(root->comments().head, 0);
    if (root->IsScalar() && (StyleFor(*root, {}) == Style::kLiteral || StyleFor(*root, {}) == Style::kFolded)) {
      if (!own_line) out += ' ';
      if (!props.empty()) out += props + Separator(*root);
      BlockScalar(*root, 0, true);
    } else {
      auto text = InlineText(*root, {}, 0, 1);
      if (!text) return base::Fail(text.error());
      if (!own_line) out += ' ';
      out += Joined(*root, props, *text);
      LineComment(root->comments().line, root);
      Break();
    }
  }
  Lines(d.foot, 0);
  if (d.explicit_end || end_marker) {
    out += "...";
    LineComment(d.end_comment);
    Break();
  }
  Lines(d.trailer, 0);
  return {};
}

base::Result<std::string> Emit(const Document& doc) {
  Writer w;
  if (auto r = w.WriteDocument(doc, doc.explicit_start, false); !r) return base::Fail(r.error());
  if (!doc.final_line_break) w.DropFinalBreak();
  return std::move(w.out);
}

base::Result<std::string> EmitStream(const std::vector<Document>& docs) {
  Writer w;
  for (size_t i = 0; i < docs.size(); i++) {
    // Directives may only follow a document closed with "...".
    bool end = i + 1 < docs.size() && !docs[i + 1].directives.empty();
    if (auto r = w.WriteDocument(docs[i], docs[i].explicit_start || i > 0, end); !r) return base::Fail(r.error());
  }
  if (!docs.empty() && !docs.back().final_line_break) w.DropFinalBreak();
  return std::move(w.out);
}

base::Result<std::string> EmitNode(const Node& node) {
  // The caller keeps the node; the document only borrows it.
  Document d;
  d.root = NodePtr(NodePtr(), const_cast<Node*>(&node));
  return Emit(d);
}

}  // namespace yaml

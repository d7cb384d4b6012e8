// The tree is built from libyaml's events; comments and blank lines are not
// events, so they are taken from the source text between the events' marks
// (the "gaps") and attached to the nodes around them.
//
// libyaml reads the text as it is (less a byte order mark); the scanning here
// works on a copy of the same length in which every line break is a "\n"
// (CR, CR LF, NEL, LS and PS padded with blanks), so that offsets agree and
// nodes keep their exact source bytes.
#include "lib/yaml/parser.h"

#include <yaml.h>

#include <array>
#include <cstring>
#include <map>

#include "lib/yaml/scalar.h"

namespace yaml {

class Builder {
 public:
  explicit Builder(std::string_view input);
  ~Builder() { yaml_parser_delete(&parser_); }

  base::Result<std::optional<Document>> Next();

 private:
  struct Frame {
    NodePtr node;
    NodePtr key;  // mappings: the key waiting for its value
    bool flow;
  };
  // What the source position follows, for a comment later on the same line.
  enum class After { kNothing, kNode, kOpened, kDocStart, kDocEnd };

  base::Result<bool> Fetch(yaml_event_t* ev);
  base::Error ParserError();
  base::Error ErrorAt(size_t offset, const std::string& problem);
  size_t Byte(size_t index) const;
  int ColumnOf(size_t offset);
  int LineOf(size_t offset);
  void Seek(size_t offset);

  void Gap(size_t end);
  std::vector<CommentLine> TakePending(int base);
  void SetPosition(Node& n, size_t offset, size_t begin, size_t end);
  size_t SkipProperties(size_t begin, size_t end, const char* anchor, bool has_tag, std::string* tag_text,
                        size_t* props_end) const;
  base::Result<void> Add(const NodePtr& n, size_t offset);
  int EnclosingIndent() const;
  base::Result<void> OnScalar(const yaml_event_t& ev);
  size_t BlockContentEnd(size_t header_end, size_t e, int indent) const;
  base::Result<void> OnAlias(const yaml_event_t& ev);
  base::Result<void> OnStart(const yaml_event_t& ev, bool mapping);
  void OnEnd(const yaml_event_t& ev);
  base::Result<void> PeekAfterDocument();

  std::shared_ptr<const std::string> src_;  // as written, less a byte order mark
  std::string scan_;                        // the same with "\n" for every line break
  const std::string& text() const { return scan_; }
  std::vector<size_t> char_to_byte_;  // empty for ASCII input
  bool byte_order_mark_ = false;
  bool first_document_ = true;
  std::string line_break_ = "\n";
  yaml_parser_t parser_;
  bool have_peek_ = false;
  yaml_event_t peek_;
  std::optional<base::Error> error_;
  bool done_ = false;

  size_t pos_ = 0;  // source consumed so far
  After after_ = After::kNothing;
  Node* after_node_ = nullptr;
  std::vector<std::pair<int, std::string>> pending_;  // (column, text) of full lines
  std::string pending_intro_;                         // a comment after "-", ":" or "?"
  int pending_intro_gap_ = 1;
  int last_dash_col_ = 0;
  long dash_split_ = -1;
  bool saw_question_ = false;  // pending lines before the last "-" seen
  // A cursor for line numbers and line starts: offsets mostly grow.
  size_t seek_off_ = 0, seek_line_start_ = 0;
  int seek_line_ = 1;

  std::optional<Document> doc_;
  std::vector<Frame> stack_;
  int flow_depth_ = 0;
  size_t flow_begin_ = 0;
  std::map<std::string, NodePtr, std::less<>> anchors_;
};

namespace {

// Whether a line break other than LF may start with this byte.
bool MayStartOtherBreak(char c) { return c == '\r' || c == '\xC2' || c == '\xE2'; }

// The text with each line break turned into blanks and a "\n" of the same
// length in all.
std::string ScanText(std::string_view in) {
  std::string out(in);
  for (size_t i = 0; i < out.size();) {
    size_t n = MayStartOtherBreak(out[i]) ? LineBreakAt(out, i) : 0;
    if (n == 0) {
      i++;
      continue;
    }
    for (size_t k = 0; k + 1 < n; k++) out[i + k] = ' ';
    out[i + n - 1] = '\n';
    i += n;
  }
  return out;
}

// The break that most lines end with (LF on a tie, or with none): what lines
// written anew end with. LS and PS are left out: they break lines for the
// reader but no file is laid out with them.
std::string MainLineBreak(std::string_view in) {
  static constexpr std::array<std::string_view, 4> kBreaks = {"\n", "\r\n", "\r", "\xC2\x85"};
  std::array<size_t, 4> count{};
  for (size_t i = 0; i < in.size();) {
    if (in[i] == '\n') {
      count[0]++;
      i++;
      continue;
    }
    size_t n = MayStartOtherBreak(in[i]) ? LineBreakAt(in, i) : 0;
    if (n == 0) {
      i++;
      continue;
    }
    for (size_t k = 0; k < kBreaks.size(); k++)
      if (in.substr(i, n) == kBreaks[k]) count[k]++;
    i += n;
  }
  size_t best = 0;
  for (size_t k = 1; k < kBreaks.size(); k++)
    if (count[k] > count[best]) best = k;
  return std::string(kBreaks[best]);
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string TrimRight(std::string_view s) {
  while (!s.empty() && (IsSpace(s.back()) || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Builder::Builder(std::string_view input) {
  byte_order_mark_ = input.starts_with("\xEF\xBB\xBF");
  if (byte_order_mark_) input.remove_prefix(3);
  src_ = std::make_shared<const std::string>(input);
  scan_ = ScanText(input);
  line_break_ = MainLineBreak(input);
  const std::string& t = *src_;
  bool ascii = true;
  for (unsigned char c : t)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  if (!ascii) {
    // libyaml's marks count characters.
    char_to_byte_.reserve(t.size() + 1);
    for (size_t i = 0; i < t.size(); i++)
      if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) char_to_byte_.push_back(i);
    char_to_byte_.push_back(t.size());
  }
  yaml_parser_initialize(&parser_);
  yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(t.data()), t.size());
  if (t.size() >= 2 && ((t[0] == '\xFE' && t[1] == '\xFF') || (t[0] == '\xFF' && t[1] == '\xFE')))
    error_ = base::Error("yaml: UTF-16 input is not supported");
}

size_t Builder::Byte(size_t index) const {
  if (char_to_byte_.empty()) return std::min(index, text().size());
  return index < char_to_byte_.size() ? char_to_byte_[index] : text().size();
}

void Builder::Seek(size_t offset) {
  const std::string& t = text();
  offset = std::min(offset, t.size());
  if (offset < seek_off_) {
    seek_off_ = seek_line_start_ = 0;
    seek_line_ = 1;
  }
  for (size_t i = seek_off_; i < offset;) {
    const void* nl = std::memchr(t.data() + i, '\n', offset - i);
    if (!nl) break;
    i = static_cast<size_t>(static_cast<const char*>(nl) - t.data()) + 1;
    seek_line_++;
    seek_line_start_ = i;
  }
  seek_off_ = offset;
}

int Builder::ColumnOf(size_t offset) {
  Seek(offset);
  return static_cast<int>(seek_off_ - seek_line_start_);
}

int Builder::LineOf(size_t offset) {
  Seek(offset);
  return seek_line_;
}

base::Error Builder::ErrorAt(size_t offset, const std::string& problem) {
  return base::Error("yaml: line " + std::to_string(LineOf(offset)) + ", column " +
                     std::to_string(ColumnOf(offset) + 1) + ": " + problem);
}

base::Error Builder::ParserError() {
  std::string problem = parser_.problem ? parser_.problem : "cannot parse";
  if (parser_.error == YAML_MEMORY_ERROR) return base::Error("yaml: out of memory");
  if (parser_.error == YAML_READER_ERROR) return ErrorAt(parser_.problem_offset, problem);
  std::string msg = "yaml: line " + std::to_string(parser_.problem_mark.line + 1) + ", column " +
                    std::to_string(parser_.problem_mark.column + 1) + ": " + problem;
  if (parser_.context)
    msg += std::string(" (") + parser_.context + " that started at line " +
           std::to_string(parser_.context_mark.line + 1) + ", column " +
           std::to_string(parser_.context_mark.column + 1) + ")";
  return base::Error(msg);
}

base::Result<bool> Builder::Fetch(yaml_event_t* ev) {
  if (have_peek_) {
    *ev = peek_;
    have_peek_ = false;
    return true;
  }
  if (!yaml_parser_parse(&parser_, ev)) return base::Fail(ParserError());
  return true;
}

// Splits the source between pos_ and end into comments and blank lines.
void Builder::Gap(size_t end) {
  const std::string& t = text();
  if (end > t.size()) end = t.size();
  if (flow_depth_ > 0 || end <= pos_) {
    pos_ = std::max(pos_, end);
    return;
  }
  size_t i = pos_;
  bool first = true;
  while (i < end) {
    size_t nl = t.find('\n', i);
    bool terminated = nl != std::string::npos && nl < end;
    size_t seg_end = terminated ? nl : end;
    // Only blanks between the line's start and here: a line of its own.
    bool at_line_start = true;
    for (size_t j = i; j > 0 && t[j - 1] != '\n'; j--)
      if (!IsSpace(t[j - 1])) {
        at_line_start = false;
        break;
      }
    bool indicator = false;
    size_t k = i, last_token = i;
    for (; k < seg_end; k++) {
      char c = t[k];
      if (IsSpace(c)) continue;
      if (c == '#') break;
      indicator = true;
      last_token = k + 1;
      if (c == '?') saw_question_ = true;
      if (c == '-') {
        last_dash_col_ = ColumnOf(k);
        dash_split_ = static_cast<long>(pending_.size());
      }
    }
    if (k < seg_end) {
      std::string comment = TrimRight(std::string_view(t).substr(k, seg_end - k));
      int gap = static_cast<int>(k - last_token);
      if (indicator) {
        pending_intro_ = pending_intro_.empty() ? comment : pending_intro_ + " " + comment;
        pending_intro_gap_ = gap;
      } else if (first && !at_line_start && after_ != After::kNothing) {
        switch (after_) {
          case After::kNode:
          case After::kOpened: {
            std::string& line = after_node_->comments().line;
            if (line.empty()) after_node_->line_gap_ = gap;
            line = line.empty() ? comment : line + " " + comment;
            break;
          }
          case After::kDocStart: doc_->start_comment = comment; break;
          case After::kDocEnd: doc_->end_comment = comment; break;
          case After::kNothing: break;
        }
      } else {
        pending_.emplace_back(ColumnOf(k), comment);
      }
    } else if (terminated && at_line_start && !indicator) {
      pending_.emplace_back(0, "");
    }
    first = false;
    i = terminated ? nl + 1 : seg_end;
  }
  pos_ = end;
}

std::vector<CommentLine> Builder::TakePending(int base) {
  std::vector<CommentLine> out;
  for (auto& [col, text] : pending_) {
    int indent = text.empty() ? 0 : col - base;  // blank lines carry no column
    out.push_back({std::move(text), indent});
  }
  pending_.clear();
  dash_split_ = -1;
  return out;
}

void Builder::SetPosition(Node& n, size_t offset, size_t begin, size_t end) {
  n.line_ = LineOf(offset);
  n.column_ = ColumnOf(offset) + 1;
  n.src_ = src_;
  n.src_begin_ = begin;
  n.src_end_ = end;
  n.from_source_ = true;
}

// Skips an anchor and a tag at the start of [begin, end) and the blanks after
// them; returns where the content starts, and in *props_end where the last
// property ends.
size_t Builder::SkipProperties(size_t begin, size_t end, const char* anchor, bool has_tag, std::string* tag_text,
                               size_t* props_end) const {
  const std::string& t = text();
  size_t i = begin;
  auto skip_blank = [&] {
    while (i < end && (IsSpace(t[i]) || t[i] == '\n')) i++;
  };
  auto is_end = [&](char c) {
    return IsSpace(c) || c == '\n' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
  };
  bool has_anchor = anchor != nullptr;
  *props_end = begin;
  for (int round = 0; round < 2; round++) {
    skip_blank();
    if (i >= end) break;
    if (has_anchor && t[i] == '&') {
      has_anchor = false;
      // The name is all of the anchor: "&a:b" is the anchor "a" on ":b".
      i = std::min(end, i + 1 + std::strlen(anchor));
      *props_end = i;
    } else if (has_tag && t[i] == '!') {
      has_tag = false;
      size_t s = i;
      if (i + 1 < end && t[i + 1] == '<') {
        size_t close = t.find('>', i);
        i = close == std::string::npos || close >= end ? end : close + 1;
      } else {
        while (i < end && !is_end(t[i])) i++;
      }
      if (tag_text) *tag_text = src_->substr(s, i - s);
      *props_end = i;
    } else {
      break;
    }
  }
  skip_blank();
  return std::min(i, end);
}

int Builder::EnclosingIndent() const {
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
    if (!it->node->flow_) return it->node->src_indent_;
  return 0;
}

// Places a new node in its parent (or as the document's root) and gives it
// the comments read before it.
base::Result<void> Builder::Add(const NodePtr& n, size_t offset) {
  if (static_cast<int>(stack_.size()) >= kMaxDepth)
    return base::Fail(ErrorAt(offset, "exceeded max depth of " + std::to_string(kMaxDepth)));
  bool block_collection = (n->IsMapping() || n->IsSequence()) && !n->flow_;
  if (stack_.empty()) {
    doc_->root = n;
    if (!block_collection && !pending_.empty()) n->comments().head = TakePending(0);
  } else {
    Frame& f = stack_.back();
    Node& parent = *f.node;
    bool first = parent.Size() == 0 && !f.key;
    if (!parent.flow_ && first) {
      parent.src_indent_ = parent.IsMapping() ? ColumnOf(offset) : last_dash_col_;
      if (parent.line_ == 0) {
        parent.line_ = LineOf(offset);
        parent.column_ = parent.src_indent_ + 1;
      }
      // A sequence at its key's column.
      if (parent.IsSequence() && stack_.size() >= 2) {
        const Node& grand = *stack_[stack_.size() - 2].node;
        parent.indentless_ = grand.IsMapping() && !grand.flow_ && parent.src_indent_ == grand.src_indent_;
      }
    }
    if (!parent.flow_ && parent.IsSequence()) {
      // Lines before the "-" go with the item; those after it, with the
      // first entry of an item that is a collection.
      if (block_collection && dash_split_ >= 0 && dash_split_ < static_cast<long>(pending_.size())) {
        std::vector<std::pair<int, std::string>> rest(pending_.begin() + dash_split_, pending_.end());
        pending_.resize(static_cast<size_t>(dash_split_));
        if (!pending_.empty()) n->comments().head = TakePending(parent.src_indent_);
        pending_ = std::move(rest);
      } else if (!pending_.empty()) {
        n->comments().head = TakePending(parent.src_indent_);
      }
    } else if (!parent.flow_ && !block_collection) {
      bool is_value = parent.IsMapping() && f.key;
      if (!pending_.empty()) n->comments().head = TakePending(parent.src_indent_ + (is_value ? 2 : 0));
    }
    if (parent.IsMapping()) {
      if (!f.key) {
        n->explicit_key_ = saw_question_ && !parent.flow_;
        f.key = n;
      } else {
        parent.items_.push_back(std::move(f.key));
        parent.items_.push_back(n);
        f.key = nullptr;
      }
    } else {
      parent.items_.push_back(n);
    }
  }
  saw_question_ = false;
  if (!pending_intro_.empty()) {
    n->comments().line = std::move(pending_intro_);
    n->line_gap_ = pending_intro_gap_;
    pending_intro_.clear();
  }
  return {};
}

base::Result<void> Builder::OnScalar(const yaml_event_t& ev) {
  const auto& d = ev.data.scalar;
  size_t b = Byte(ev.start_mark.index), e = Byte(ev.end_mark.index);
  Gap(b);
  NodePtr n = Node::NewScalar(std::string(reinterpret_cast<const char*>(d.value), d.length));
  switch (d.style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: n->style_ = Style::kSingleQuoted; break;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: n->style_ = Style::kDoubleQuoted; break;
    case YAML_LITERAL_SCALAR_STYLE: n->style_ = Style::kLiteral; break;
    case YAML_FOLDED_SCALAR_STYLE: n->style_ = Style::kFolded; break;
    default: n->style_ = Style::kPlain;
  }
  size_t c = b, props_end = b;
  const char* anchor = reinterpret_cast<const char*>(d.anchor);
  if (d.anchor || d.tag) {
    Node::Extra& x = n->X();
    if (d.anchor) x.anchor = anchor;
    if (d.tag) x.tag = reinterpret_cast<const char*>(d.tag);
    c = SkipProperties(b, e, anchor, d.tag != nullptr, &x.tag_text, &props_end);
    if (x.tag == "!" && x.tag_text.empty()) x.tag_text = "!";
  } else {
    c = SkipProperties(b, e, nullptr, false, nullptr, &props_end);
  }
  bool block = n->style_ == Style::kLiteral || n->style_ == Style::kFolded;
  bool keep = false;
  int digit = 0;
  size_t header_end = e;
  if (block) {
    const std::string& t = text();
    header_end = t.find('\n', c);
    if (header_end == std::string::npos || header_end > e) header_end = e;
    std::string_view header(t.data() + c, header_end - c);
    size_t hash = header.find('#');
    if (hash != std::string_view::npos) {
      n->comments().line = TrimRight(header.substr(hash));
      size_t ind = header.find_last_not_of(" \t", hash - 1);
      n->line_gap_ = static_cast<int>(hash - (ind == std::string_view::npos ? 0 : ind + 1));
    }
    keep = header.substr(0, hash).find('+') != std::string_view::npos;
    for (char ch : header.substr(0, hash))
      if (ch >= '1' && ch <= '9') digit = ch - '0';
  }
  SetPosition(*n, b, c, e);
  n->src_props_begin_ = b;
  n->src_props_end_ = props_end;
  if (!n->Anchor().empty()) anchors_[n->Anchor()] = n;
  bool root = stack_.empty();
  if (auto r = Add(n, b); !r) return r;
  n->src_indent_ = EnclosingIndent();  // after Add: a first entry sets its parent's
  size_t content_end = e;
  if (block && !keep) {
    content_end = BlockContentEnd(header_end, e, digit ? (root ? 0 : n->src_indent_) + digit : -1);
    n->src_end_ = content_end;
  }
  pos_ = std::max(pos_, content_end);
  after_ = After::kNode;
  after_node_ = n.get();
  return {};
}

// Where the text of a block scalar without "+" ends: blank lines after it
// belong to the document, but a line of more blanks than the indentation
// (`indent`, or -1 when the first lines decide it) holds some of the value.
size_t Builder::BlockContentEnd(size_t header_end, size_t e, int indent) const {
  const std::string& t = text();
  size_t last = e;
  while (last > header_end && (IsSpace(t[last - 1]) || t[last - 1] == '\n')) last--;
  if (last <= header_end) return header_end < e ? header_end + 1 : e;
  auto line_end = [&](size_t i) {
    size_t nl = t.find('\n', i);
    return nl == std::string::npos || nl >= e ? e : nl;
  };
  if (indent < 0) {
    // As the reader finds it: the most leading blanks up to the first line
    // with text.
    indent = 0;
    for (size_t i = header_end + 1; i < e;) {
      size_t le = line_end(i), k = i;
      while (k < le && t[k] == ' ') k++;
      indent = std::max(indent, static_cast<int>(k - i));
      if (k < le) break;
      i = le + 1;
    }
  }
  size_t end = line_end(last);
  end = end < e ? end + 1 : e;
  for (size_t i = end; i < e;) {
    size_t le = line_end(i);
    if (static_cast<int>(le - i) > indent) end = le < e ? le + 1 : e;
    i = le + 1;
  }
  return end;
}

base::Result<void> Builder::OnAlias(const yaml_event_t& ev) {
  size_t b = Byte(ev.start_mark.index), e = Byte(ev.end_mark.index);
  Gap(b);
  std::string name = reinterpret_cast<const char*>(ev.data.alias.anchor);
  auto it = anchors_.find(name);
  if (it == anchors_.end()) return base::Fail(ErrorAt(b, "unknown anchor '" + name + "' referenced"));
  NodePtr n = Node::NewAlias(it->second);
  n->value_ = name;  // the anchor may be defined again later
  SetPosition(*n, b, b, e);
  if (auto r = Add(n, b); !r) return r;
  n->src_indent_ = EnclosingIndent();
  pos_ = std::max(pos_, e);
  after_ = After::kNode;
  after_node_ = n.get();
  return {};
}

base::Result<void> Builder::OnStart(const yaml_event_t& ev, bool mapping) {
  size_t b = Byte(ev.start_mark.index), e = Byte(ev.end_mark.index);
  Gap(b);
  const yaml_char_t* anchor = mapping ? ev.data.mapping_start.anchor : ev.data.sequence_start.anchor;
  const yaml_char_t* tag = mapping ? ev.data.mapping_start.tag : ev.data.sequence_start.tag;
  bool flow = mapping ? ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                      : ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
  NodePtr n = mapping ? Node::NewMapping(flow) : Node::NewSequence(flow);
  n->restructured_ = false;
  size_t props_end = b, last_prop = b;
  if (anchor || tag) {
    Node::Extra& x = n->X();
    if (anchor) x.anchor = reinterpret_cast<const char*>(anchor);
    if (tag) x.tag = reinterpret_cast<const char*>(tag);
    props_end = SkipProperties(b, e, reinterpret_cast<const char*>(anchor), tag != nullptr, &x.tag_text, &last_prop);
    if (x.tag == "!" && x.tag_text.empty()) x.tag_text = "!";
  }
  bool has_props = anchor || tag;
  if (flow) {
    size_t open = e > 0 ? e - 1 : 0;
    SetPosition(*n, open, open, open);
  } else {
    n->src_ = src_;
    n->from_source_ = true;
  }
  n->src_props_begin_ = b;
  n->src_props_end_ = last_prop;
  if (anchor) anchors_[n->Anchor()] = n;
  if (auto r = Add(n, b); !r) return r;
  if (flow) n->src_indent_ = EnclosingIndent();
  stack_.push_back({n, nullptr, flow});
  if (flow) {
    if (flow_depth_++ == 0) flow_begin_ = n->src_begin_;
    pos_ = std::max(pos_, e);
  } else {
    // Only the properties are consumed: the first "-" is read from the gap.
    size_t consumed = has_props ? std::min(props_end, e) : b;
    if (has_props) {
      // Blanks after the properties belong to the next gap.
      while (consumed > b && (IsSpace(text()[consumed - 1]) || text()[consumed - 1] == '\n')) consumed--;
    }
    pos_ = std::max(pos_, consumed);
    if (has_props) {
      after_ = After::kOpened;
      after_node_ = n.get();
    }
  }
  return {};
}

void Builder::OnEnd(const yaml_event_t& ev) {
  size_t b = Byte(ev.start_mark.index), e = Byte(ev.end_mark.index);
  Frame f = std::move(stack_.back());
  stack_.pop_back();
  Node& n = *f.node;
  if (f.flow) {
    n.src_end_ = e;
    if (--flow_depth_ == 0) {
      pos_ = std::max(pos_, e);
      after_ = After::kNode;
      after_node_ = &n;
    }
    return;
  }
  Gap(b);
  // Comments indented at least as far as the entries close the collection;
  // blank lines after the last of them stay for what follows.
  // A sequence at its key's column leaves comments at that column to the
  // mapping.
  int min_col = n.src_indent_ + (n.indentless_ ? 1 : 0);
  size_t take = 0;
  for (size_t i = 0; i < pending_.size(); i++) {
    if (pending_[i].second.empty()) continue;
    if (pending_[i].first < min_col) break;
    take = i + 1;
  }
  for (size_t i = 0; i < take; i++) {
    auto& [col, text] = pending_[i];
    int indent = text.empty() ? 0 : col - n.src_indent_;
    n.comments().foot.push_back({std::move(text), indent});
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(take));
  dash_split_ = -1;
}

// After a document: the comment on its "..." line and, at the end of the
// stream, the lines after it belong to this document.
base::Result<void> Builder::PeekAfterDocument() {
  if (!yaml_parser_parse(&parser_, &peek_)) {
    error_ = ParserError();
    return {};
  }
  have_peek_ = true;
  Gap(Byte(peek_.start_mark.index));
  if (peek_.type == YAML_STREAM_END_EVENT) {
    doc_->trailer = TakePending(0);
    const std::string& t = *src_;
    doc_->final_line_break = t.empty() || t.back() == '\n' || t.back() == '\r' || t.ends_with("\xC2\x85") ||
                             t.ends_with("\xE2\x80\xA8") || t.ends_with("\xE2\x80\xA9");
  }
  return {};
}

base::Result<std::optional<Document>> Builder::Next() {
  if (done_) return std::optional<Document>();
  if (error_ && !have_peek_) return base::Fail(*error_);
  for (;;) {
    yaml_event_t ev;
    auto got = Fetch(&ev);
    if (!got) {
      error_ = got.error();
      return base::Fail(*error_);
    }
    struct Deleter {
      yaml_event_t* e;
      ~Deleter() { yaml_event_delete(e); }
    } deleter{&ev};
    base::Result<void> r;
    switch (ev.type) {
      case YAML_STREAM_START_EVENT: break;
      case YAML_STREAM_END_EVENT: done_ = true; return std::optional<Document>();
      case YAML_DOCUMENT_START_EVENT: {
        size_t b = Byte(ev.start_mark.index), e = Byte(ev.end_mark.index);
        Gap(b);
        doc_.emplace();
        anchors_.clear();
        doc_->line_break = line_break_;
        doc_->byte_order_mark = byte_order_mark_ && first_document_;
        first_document_ = false;
        doc_->head = TakePending(0);
        doc_->explicit_start = !ev.data.document_start.implicit;
        if (doc_->explicit_start) {
          std::string_view raw(text().data() + b, e - b);
          size_t marker = raw.rfind("---");
          if (marker != std::string_view::npos)
            doc_->directives = src_->substr(b, TrimRight(raw.substr(0, marker)).size());
          pos_ = std::max(pos_, e);
          after_ = After::kDocStart;
        } else {
          after_ = After::kNothing;
        }
        break;
      }
      case YAML_DOCUMENT_END_EVENT: {
        size_t b = Byte(ev.start_mark.index), e = Byte(ev.end_mark.index);
        Gap(b);
        pending_intro_.clear();
        doc_->foot = TakePending(0);
        doc_->explicit_end = !ev.data.document_end.implicit;
        if (doc_->explicit_end) {
          pos_ = std::max(pos_, e);
          after_ = After::kDocEnd;
        } else {
          after_ = After::kNothing;
        }
        if (auto p = PeekAfterDocument(); !p) return base::Fail(p.error());
        if (!doc_->root) doc_->root = Node::NewScalar("");
        std::optional<Document> out = std::move(doc_);
        doc_.reset();
        stack_.clear();
        return out;
      }
      case YAML_SCALAR_EVENT: r = OnScalar(ev); break;
      case YAML_ALIAS_EVENT: r = OnAlias(ev); break;
      case YAML_MAPPING_START_EVENT: r = OnStart(ev, true); break;
      case YAML_SEQUENCE_START_EVENT: r = OnStart(ev, false); break;
      case YAML_MAPPING_END_EVENT:
      case YAML_SEQUENCE_END_EVENT: OnEnd(ev); break;
      default: break;
    }
    if (!r) {
      error_ = r.error();
      return base::Fail(*error_);
    }
  }
}

class Parser::Impl : public Builder {
 public:
  using Builder::Builder;
};

Parser::Parser(std::string_view text) : impl_(std::make_unique<Impl>(text)) {}
Parser::~Parser() = default;
base::Result<std::optional<Document>> Parser::Next() { return impl_->Next(); }

base::Result<std::vector<Document>> ParseAll(std::string_view text) {
  Parser p(text);
  std::vector<Document> docs;
  for (;;) {
    auto d = p.Next();
    if (!d) return base::Fail(d.error());
    if (!*d) return docs;
    docs.push_back(std::move(**d));
  }
}

}  // namespace yaml

/*
 * Turns a YAML or JSON stream into json::Value trees, one document per call to Decoder::Next. The
 * constructor picks the mode once: JSON when the first non-blank character opens an object that
 * parses, else YAML through libyaml events. In YAML mode, Impl::NextYaml pulls the events that
 * frame a document, and Impl::Node builds the tree by pulling further events itself. Anchors and
 * the alias count live in Impl and are reset for each document. An error is kept in Impl::failed,
 * so every later Next returns it again.
 */
#include "lib/yaml/generic.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "lib/base/quote.h"
#include "lib/yaml/parser.h"

namespace yaml {
namespace {

// Aliases may repeat a node many times over (the "billion laughs" document);
// beyond this many repeated nodes a document is refused.
constexpr size_t kAliasBudget = 1'000'000;

// The empty text counts as null too, so an empty plain scalar, such as the root of a bare "---"
// document, decodes to null.
bool IsNullWord(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> BoolWord(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Empty text never matches, so a lone sign or a bare "0x" is not an integer.
bool AllOf(std::string_view s, const char* set) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::strchr(set, c)) return false;
  return true;
}

std::optional<json::Value> IntWord(std::string_view s) {
  std::string_view digits = s;
  int base = 10;
  bool neg = false;
  // Only the lower-case "0x" and "0o" prefixes are recognized, and they take no sign; a sign is
  // allowed only before decimal digits.
  if (s.starts_with("0x")) {
    digits = s.substr(2), base = 16;
    if (!AllOf(digits, "0123456789abcdefABCDEF")) return std::nullopt;
  } else if (s.starts_with("0o")) {
    digits = s.substr(2), base = 8;
    if (!AllOf(digits, "01234567")) return std::nullopt;
  } else {
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) neg = digits[0] == '-', digits.remove_prefix(1);
    if (!AllOf(digits, "0123456789")) return std::nullopt;
  }
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  // from_chars fails here only on overflow, because the digits were checked above; the whole text,
  // prefix and sign included, then goes to strtod.
  if (ec != std::errc() || p != digits.data() + digits.size()) {
    return json::Value(
        std::strtod(std::string(s).c_str(), nullptr));  // too large: a float, as the core schema reads it
  }
  // Positive values up to INT64_MAX become int64, and larger ones become uint64.
  if (!neg) {
    if (u <= static_cast<uint64_t>(INT64_MAX)) return json::Value(static_cast<int64_t>(u));
    return json::Value(u);
  }
  // 0 - u wraps in unsigned arithmetic, so "-9223372036854775808" gives u = INT64_MAX + 1 and
  // casts to INT64_MIN; anything below that becomes a double.
  if (u <= static_cast<uint64_t>(INT64_MAX) + 1) return json::Value(static_cast<int64_t>(0 - u));
  return json::Value(-static_cast<double>(u));
}

std::optional<json::Value> FloatWord(std::string_view s) {
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) neg = t[0] == '-', t.remove_prefix(1);
  // Infinity may carry a sign, so "-.inf" gives -HUGE_VAL.
  if (t == ".inf" || t == ".Inf" || t == ".INF") return json::Value(neg ? -HUGE_VAL : HUGE_VAL);
  // NaN is matched against s rather than t, so only an unsigned spelling is accepted.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return json::Value(std::nan(""));
  // [0-9]+(\.[0-9]*)?|\.[0-9]+, then an optional exponent.
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++frac_digits;
  }
  // Rejects a text with no digits on either side of the point, such as "." or "e5"; "1." and ".5"
  // pass.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++exp_digits;
    // An exponent marker must be followed by at least one digit, so "1e" and "1e+" are not floats.
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  return json::Value(std::strtod(std::string(s).c_str(), nullptr));
}

// Counts v itself plus every nested element and member value; a two-item array counts as 3.
size_t CountNodes(const json::Value& v) {
  size_t n = 1;
  if (v.IsArray())
    for (const auto& e : v.AsArray()) n += CountNodes(e);
  if (v.IsObject())
    for (const auto& [k, e] : v.AsObject().Members()) n += CountNodes(e);
  return n;
}

// Owns one libyaml event and frees it on scope exit, but only after a successful parse has set it.
struct Event {
  yaml_event_t e{};
  bool set = false;
  ~Event() {
    if (set) yaml_event_delete(&e);
  }
};

// The end of the JSON value that starts at `pos`, or npos when it never closes.
size_t JsonValueEnd(std::string_view s, size_t pos) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = pos; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      return i;
    }
  }
  // Reaching the end counts as a value end only if every bracket and string was closed.
  return depth == 0 && !in_string ? s.size() : std::string::npos;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Tried in this order, so "123" is an int before FloatWord sees it, and "null" is never a string.
json::Value DecodePlain(std::string_view s) {
  if (IsNullWord(s)) return json::Value();
  if (auto b = BoolWord(s)) return json::Value(*b);
  if (auto i = IntWord(s)) return *i;
  if (auto f = FloatWord(s)) return *f;
  return json::Value(s);
}

// All mutable decoding state. anchors and aliased cover only the current document, failed makes
// errors permanent, and json_pos is the read offset in JSON mode.
struct Decoder::Impl {
  std::string text;
  bool json_mode = false;
  size_t json_pos = 0;
  yaml_parser_t parser{};
  bool started = false, ended = false;
  std::optional<base::Error> failed;
  // An anchored node and its height (0 for a scalar), so that an alias can
  // be checked against the depth limit as if it were written out in full.
  struct Anchored {
    json::Value value;
    int height = 0;
  };
  std::map<std::string, Anchored, std::less<>> anchors;
  size_t aliased = 0;

  // libyaml lines are 0-based; the message reports them 1-based.
  base::Error ParserError() const {
    size_t line = parser.problem_mark.line + 1;
    std::string problem = parser.problem ? parser.problem : "unknown error";
    if (parser.context && parser.error == YAML_PARSER_ERROR) {
      line = parser.problem_mark.line + 1;
    }
    return base::Error("yaml: line " + std::to_string(line) + ": " + problem);
  }

  base::Result<void> NextEvent(Event& ev) {
    if (!yaml_parser_parse(&parser, &ev.e)) return base::Fail(ParserError());
    ev.set = true;
    return {};
  }

  // A later anchor with the same name replaces the earlier one, so each alias gets the most recent
  // definition; the stored value is a copy.
  void Anchor(const unsigned char* anchor, const json::Value& v, int height) {
    if (anchor) anchors[reinterpret_cast<const char*>(anchor)] = Anchored{v, height};
  }

  static base::Error TooDeep() { return base::Error("yaml: exceeded max depth of " + std::to_string(kMaxDepth)); }

  // Resolution under core tags: str and binary keep the text unchanged, and null, bool, int and
  // float require DecodePlain to give that type. The float tag widens an int, so "!!float 3" gives
  // 3.0. Other core tags such as !!timestamp decode as plain. A non-core tag other than "!" also
  // decodes as plain, even when the scalar is quoted. "!" or any quoted style gives the text.
  base::Result<json::Value> Scalar(const yaml_event_t& e) {
    std::string_view s(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    std::string_view tag = e.data.scalar.tag ? reinterpret_cast<const char*>(e.data.scalar.tag) : "";
    auto bad = [&](std::string_view kind) {
      return base::Fail("yaml: line " + std::to_string(e.start_mark.line + 1) + ": cannot decode " + base::Quote(s) +
                        " as " + std::string(kind));
    };
    constexpr std::string_view kCore = "tag:yaml.org,2002:";
    if (tag.starts_with(kCore)) {
      std::string_view t = tag.substr(kCore.size());
      if (t == "str" || t == "binary") return json::Value(s);
      json::Value v = DecodePlain(s);
      if (t == "null" && !v.IsNull()) return bad("null");
      if (t == "bool" && !v.IsBool()) return bad("bool");
      if (t == "int" && !(v.type() == json::Value::Type::kInt || v.type() == json::Value::Type::kUint))
        return bad("int");
      if (t == "float") {
        if (!v.IsNumber()) return bad("float");
        return json::Value(v.AsDouble());
      }
      return v;
    }
    if (!tag.empty() && tag != "!") return DecodePlain(s);  // an unknown tag changes nothing
    if (e.data.scalar.style != YAML_PLAIN_SCALAR_STYLE || tag == "!") return json::Value(s);
    return DecodePlain(s);
  }

  // The node that starts with `e` at `depth`; `height` gets how far its
  // deepest node lies below it.
  base::Result<json::Value> Node(const yaml_event_t& e, int depth, int& height) {
    // Checked before each node, so nesting deeper than kMaxDepth fails instead of recursing
    // further.
    if (depth > kMaxDepth) return base::Fail(TooDeep());
    height = 0;
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        auto v = Scalar(e);
        if (v) Anchor(e.data.scalar.anchor, *v, 0);
        return v;
      }
      case YAML_ALIAS_EVENT: {
        std::string_view name = reinterpret_cast<const char*>(e.data.alias.anchor);
        auto it = anchors.find(name);
        if (it == anchors.end()) return base::Fail("yaml: unknown anchor '" + std::string(name) + "' referenced");
        // Aliases nesting aliases would otherwise build a tree deeper than any
        // document could spell out, and every later walk of it would recurse.
        if (depth + it->second.height > kMaxDepth) return base::Fail(TooDeep());
        // Each alias charges the full node count of its target against kAliasBudget. Aliases to
        // aliased collections therefore add up multiplicatively, and the budget refuses the
        // document once the total passes one million.
        aliased += CountNodes(it->second.value);
        if (aliased > kAliasBudget) return base::Fail("yaml: document contains excessive aliasing");
        height = it->second.height;
        return it->second.value;
      }
      // Consumes events up to the matching end event, recursing for each item; height is one more
      // than the tallest item.
      case YAML_SEQUENCE_START_EVENT: {
        json::Array items;
        for (;;) {
          Event ev;
          if (auto r = NextEvent(ev); !r) return base::Fail(r.error());
          if (ev.e.type == YAML_SEQUENCE_END_EVENT) break;
          int h = 0;
          auto item = Node(ev.e, depth + 1, h);
          if (!item) return item;
          height = std::max(height, h + 1);
          items.push_back(std::move(*item));
        }
        json::Value v(std::move(items));
        // The anchor is registered only once the collection is complete. An alias inside it to its
        // own name therefore cannot refer to it, and fails as unknown unless an earlier node has
        // that anchor.
        Anchor(e.data.sequence_start.anchor, v, height);
        return v;
      }
      case YAML_MAPPING_START_EVENT: {
        json::Object obj;
        std::map<std::string, size_t, std::less<>> lines;
        for (;;) {
          Event kev;
          if (auto r = NextEvent(kev); !r) return base::Fail(r.error());
          if (kev.e.type == YAML_MAPPING_END_EVENT) break;
          size_t line = kev.e.start_mark.line + 1;
          std::string key;
          // The key is the raw scalar text, not its decoded value, so "1" and "01" stay distinct
          // keys. Scalar still runs so that a bad tagged key fails and an anchored key can be
          // aliased.
          if (kev.e.type == YAML_SCALAR_EVENT) {
            key.assign(reinterpret_cast<const char*>(kev.e.data.scalar.value), kev.e.data.scalar.length);
            auto kv = Scalar(kev.e);
            if (!kv) return kv;
            Anchor(kev.e.data.scalar.anchor, *kv, 0);
          } else if (kev.e.type == YAML_ALIAS_EVENT) {
            int kh = 0;
            auto kv = Node(kev.e, depth + 1, kh);
            if (!kv) return kv;
            // An aliased key is accepted only if the anchored value decoded to a string; an alias
            // to a plain number key fails here.
            if (!kv->IsString())
              return base::Fail("yaml: line " + std::to_string(line) + ": mapping key must be a scalar");
            key = kv->AsString();
          } else {
            return base::Fail("yaml: line " + std::to_string(line) + ": mapping key must be a scalar");
          }
          Event vev;
          if (auto r = NextEvent(vev); !r) return base::Fail(r.error());
          int h = 0;
          auto value = Node(vev.e, depth + 1, h);
          if (!value) return value;
          height = std::max(height, h + 1);
          // Duplicates are found by text only after the value has been decoded. The error reports
          // the line of each occurrence of the key.
          if (auto it = lines.find(key); it != lines.end())
            return base::Fail("yaml: line " + std::to_string(line) + ": mapping key " + base::Quote(key) +
                              " already defined at line " + std::to_string(it->second));
          lines.emplace(key, line);
          obj.Set(std::move(key), std::move(*value));
        }
        json::Value v(std::move(obj));
        Anchor(e.data.mapping_start.anchor, v, height);
        return v;
      }
      default: return base::Fail("yaml: unexpected event in document");
    }
  }

  // Whitespace between JSON documents is skipped, and the end of the text means no further
  // document. json_pos moves only after a successful parse.
  base::Result<std::optional<json::Value>> NextJson() {
    while (json_pos < text.size() && IsSpace(text[json_pos])) ++json_pos;
    if (json_pos >= text.size()) return std::optional<json::Value>();
    size_t end = JsonValueEnd(text, json_pos);
    if (end == std::string::npos) return base::Fail("unexpected EOF");
    auto v = json::Parse(std::string_view(text).substr(json_pos, end - json_pos));
    if (!v) return base::Fail(v.error());
    json_pos = end;
    return std::optional<json::Value>(std::move(*v));
  }

  base::Result<std::optional<json::Value>> NextYaml() {
    // The first call consumes the stream-start event.
    if (!started) {
      Event ev;
      if (auto r = NextEvent(ev); !r) return base::Fail(r.error());
      started = true;
    }
    Event ev;
    if (auto r = NextEvent(ev); !r) return base::Fail(r.error());
    // After that, each call sees either the next document-start event or stream end.
    if (ev.e.type == YAML_STREAM_END_EVENT) {
      ended = true;
      return std::optional<json::Value>();
    }
    // Clearing here keeps aliases from reaching anchors of an earlier document.
    anchors.clear();
    aliased = 0;
    Event node;
    if (auto r = NextEvent(node); !r) return base::Fail(r.error());
    int height = 0;
    auto v = Node(node.e, 0, height);
    if (!v) return base::Fail(v.error());
    // The document-end event is consumed and not inspected.
    Event end;
    if (auto r = NextEvent(end); !r) return base::Fail(r.error());
    return std::optional<json::Value>(std::move(*v));
  }
};

Decoder::Decoder(std::string text) : impl_(std::make_unique<Impl>()) {
  impl_->text = std::move(text);
  size_t i = 0;
  while (i < impl_->text.size() && IsSpace(impl_->text[i])) ++i;
  // A leading "{" may also open a YAML flow mapping: JSON only if it parses as such.
  if (i < impl_->text.size() && impl_->text[i] == '{') {
    size_t end = JsonValueEnd(impl_->text, i);
    // A stream starting with "{" whose first value does not parse as JSON falls back to YAML,
    // where "{" opens a flow mapping.
    impl_->json_mode = end != std::string::npos && json::Parse(std::string_view(impl_->text).substr(i, end - i));
  }
  if (!impl_->json_mode) {
    yaml_parser_initialize(&impl_->parser);
    // The parser reads Impl's own copy of the text, which must stay unmodified while the parser
    // lives.
    yaml_parser_set_input_string(&impl_->parser, reinterpret_cast<const unsigned char*>(impl_->text.data()),
                                 impl_->text.size());
  }
}

Decoder::~Decoder() {
  // The parser was initialized only in YAML mode, so only then is it deleted.
  if (!impl_->json_mode) yaml_parser_delete(&impl_->parser);
}

base::Result<std::optional<json::Value>> Decoder::Next() {
  if (impl_->failed) return base::Fail(*impl_->failed);
  if (impl_->ended) return std::optional<json::Value>();
  auto r = impl_->json_mode ? impl_->NextJson() : impl_->NextYaml();
  // A failed parse leaves libyaml unable to continue, so the error is stored and returned by every
  // later call.
  if (!r) impl_->failed = r.error();  // the parser cannot go on after an error
  return r;
}

// One error fails the whole call, and the documents decoded before it are dropped. Empty input
// yields an empty vector.
base::Result<std::vector<json::Value>> DecodeAll(std::string_view text) {
  Decoder d{std::string(text)};
  std::vector<json::Value> docs;
  for (;;) {
    auto doc = d.Next();
    if (!doc) return base::Fail(doc.error());
    if (!*doc) return docs;
    docs.push_back(std::move(**doc));
  }
}

}  // namespace yaml

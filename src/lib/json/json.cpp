/*
 * Holds JSON values as a variant whose arrays and objects sit behind shared pointers, writes them
 * back as text and builds them from nlohmann's event parser. Objects keep their members in
 * insertion order in a vector and find keys by a linear scan, so Set replaces a repeated key where
 * it first stood. Write walks a Value recursively, choosing compact or indented layout, and hands
 * strings to QuoteString and doubles to FormatFloat. Parse feeds the text to a Builder, which
 * keeps one frame per open container, enforces kMaxDepth and turns a parser failure into a message
 * naming only a position and one byte.
 */
#include "lib/json/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "lib/base/quote.h"
#include "lib/base/utf8.h"

namespace json {

// Going through Set collapses repeated keys: {{"a", 1}, {"a", 2}} yields one member "a" with the
// value 2.
Object::Object(std::initializer_list<Member> members) {
  for (const auto& m : members) Set(m.first, m.second);
}

Object& Object::Set(std::string key, Value v) {
  // Find is a linear scan, so building an object of n keys through Set costs O(n²); Builder keeps
  // its own index for large parsed objects instead of calling Set.
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
  } else {
    members_.emplace_back(std::move(key), std::move(v));
  }
  return *this;
}

// Returns the first member whose key matches, or nullptr; the pointer is invalidated once members_
// grows and reallocates.
const Value* Object::Find(std::string_view key) const {
  for (const auto& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

Value* Object::Find(std::string_view key) {
  for (auto& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

namespace {

// Doubles outside the target range saturate; a plain cast would be undefined.
template <class T>
T FromDouble(double d) {
  // NaN has no integer counterpart and maps to 0. The bounds compare as doubles, so for int64_t
  // the maximum rounds to 2^63 and 2^63 itself saturates rather than reaching the cast. For
  // uint64_t the minimum is 0, so -0.5 gives 0, and 1e30 gives the maximum.
  if (std::isnan(d)) return 0;
  if (d <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (d >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(d);
}

}  // namespace

// Doubles truncate toward zero through FromDouble, so 2.9 gives 2 and -2.9 gives -2; null, bool,
// string, array and object throw bad_variant_access.
int64_t Value::AsInt() const {
  switch (type()) {
    case Type::kInt: return std::get<int64_t>(v_);
    case Type::kUint: return static_cast<int64_t>(std::get<uint64_t>(v_));
    case Type::kDouble: return FromDouble<int64_t>(std::get<double>(v_));
    default: throw std::bad_variant_access();
  }
}

uint64_t Value::AsUint() const {
  switch (type()) {
    case Type::kInt: return static_cast<uint64_t>(std::get<int64_t>(v_));
    case Type::kUint: return std::get<uint64_t>(v_);
    case Type::kDouble: return FromDouble<uint64_t>(std::get<double>(v_));
    default: throw std::bad_variant_access();
  }
}

// Unlike AsInt, this never converts a double: the parser reports text without a fraction or
// exponent as an integer, so kDouble means the text had one. 9223372036854775808 arrives as kUint
// above INT64_MAX and yields nullopt.
std::optional<int64_t> Value::AsInt64() const {
  switch (type()) {
    case Type::kInt: return std::get<int64_t>(v_);
    case Type::kUint: {
      uint64_t u = std::get<uint64_t>(v_);
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    default: return std::nullopt;  // a fraction or an exponent was written, or it is no number
  }
}

// Integers beyond 2^53 round to the nearest representable double.
double Value::AsDouble() const {
  switch (type()) {
    case Type::kInt: return static_cast<double>(std::get<int64_t>(v_));
    case Type::kUint: return static_cast<double>(std::get<uint64_t>(v_));
    case Type::kDouble: return std::get<double>(v_);
    default: throw std::bad_variant_access();
  }
}

std::string QuoteString(std::string_view s, const WriteOptions& opts) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Reserves for the common case of no escapes: the input plus two quotes.
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII bytes are handled here one at a time; bytes from 0x80 up begin a multibyte sequence
    // that is decoded below.
    if (c < 0x80) {
      bool html = c == '<' || c == '>' || c == '&';
      if (c >= 0x20 && c != '"' && c != '\\' && !(html && opts.escape_html)) {
        out += static_cast<char>(c);
      } else {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
      }
      ++i;
      continue;
    }
    // DecodeRune gives the code point and its length in bytes, or a negative value for a malformed
    // sequence.
    auto [r, n] = base::DecodeRune(s, i);
    if (r < 0) {
      out += "\\ufffd";
      // Advancing a single byte lets decoding restart at the next one, so each invalid byte yields
      // its own replacement.
      i += 1;
      continue;
    }
    // Both are allowed raw in JSON strings but end lines in JavaScript source, so they are escaped
    // for text that may be embedded in a script.
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      // Valid multibyte sequences are copied byte for byte from the input, not re-encoded.
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string FormatFloat(double f) {
  if (std::isnan(f) || std::isinf(f)) return "null";  // JSON has no form for these; no caller writes them
  double abs = std::fabs(f);
  char buf[64];
  std::to_chars_result res;
  // Zero is kept in fixed form ("0"), since its absolute value would otherwise fall below 1e-6.
  // With no precision given, to_chars writes the shortest digits that read back exactly: 0.1 gives
  // "0.1".
  bool exp_form = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  if (exp_form) {
    res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  } else {
    res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  }
  std::string out(buf, res.ptr);
  if (exp_form) {
    // The exponent's sign always, its leading zeros never: "1e-07" -> "1e-7", "1e21" -> "1e+21".
    size_t e = out.find('e');
    // Example: 1.5e-7 comes out of to_chars as "1.5e-07", splits into "1.5" and "-07", and leaves
    // as "1.5e-7".
    std::string mant = out.substr(0, e);
    std::string ex = out.substr(e + 1);
    char sign = '+';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) {
      sign = ex[0];
      ex.erase(0, 1);
    }
    while (ex.size() > 1 && ex[0] == '0') ex.erase(0, 1);
    out = mant + "e" + sign + ex;
  }
  return out;
}

namespace {

// Appends v to out recursively; depth counts the enclosing containers and sets how many indents
// follow prefix on each new line. With indent "  ", {"a":[1]} becomes "{", then "  \"a\": [", then
// "    1", then "  ]", then "}", each on its own line.
void Write(std::string& out, const Value& v, std::string_view prefix, std::string_view indent, bool pretty, int depth,
           const WriteOptions& opts) {
  auto newline = [&](int d) {
    out += '\n';
    out += prefix;
    for (int i = 0; i < d; ++i) out += indent;
  };
  switch (v.type()) {
    case Value::Type::kNull: out += "null"; break;
    case Value::Type::kBool: out += v.AsBool() ? "true" : "false"; break;
    case Value::Type::kInt: out += std::to_string(v.AsInt()); break;
    case Value::Type::kUint: out += std::to_string(v.AsUint()); break;
    case Value::Type::kDouble: out += FormatFloat(v.AsDouble()); break;
    case Value::Type::kString: out += QuoteString(v.AsString(), opts); break;
    case Value::Type::kArray: {
      const Array& a = v.AsArray();
      out += '[';
      for (size_t i = 0; i < a.size(); ++i) {
        // The comma goes before the line break, so in pretty output lines end with commas rather
        // than starting with them.
        if (i > 0) out += ',';
        if (pretty) newline(depth + 1);
        Write(out, a[i], prefix, indent, pretty, depth + 1, opts);
      }
      // The closing bracket goes on its own line at the parent's level; an empty array emitted no
      // line break inside, so it stays "[]".
      if (pretty && !a.empty()) newline(depth);
      out += ']';
      break;
    }
    case Value::Type::kObject: {
      const Object& o = v.AsObject();
      out += '{';
      bool first = true;
      for (const auto& [k, mv] : o.Members()) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        out += QuoteString(k, opts);
        out += pretty ? ": " : ":";
        Write(out, mv, prefix, indent, pretty, depth + 1, opts);
      }
      if (pretty && !o.empty()) newline(depth);
      out += '}';
      break;
    }
  }
}

// Builds Values straight from the parser's events, one frame per open array
// or object, so that neither building nor the parser recurses per level.
class Builder {
 public:
  using Sax = nlohmann::json;

  // Each callback returns whether parsing should go on; the first false makes sax_parse stop and
  // return false.
  bool null() { return Add(Value()); }
  bool boolean(bool b) { return Add(Value(b)); }
  // Scalars go through Add, which puts them in the innermost open container or, at the top level,
  // into root.
  bool number_integer(Sax::number_integer_t i) { return Add(Value(static_cast<int64_t>(i))); }
  bool number_unsigned(Sax::number_unsigned_t u) { return Add(Value(static_cast<uint64_t>(u))); }
  bool number_float(Sax::number_float_t d, const std::string&) { return Add(Value(d)); }
  // The parser's string buffer is moved from, so no string is copied.
  bool string(std::string& s) { return Add(Value(std::move(s))); }
  bool binary(Sax::binary_t&) { return Add(Value()); }  // not produced by JSON text
  bool start_object(size_t) { return Open(true); }
  bool key(std::string& k) {
    // The key waits in the frame until its value arrives through Add; start_object has already
    // pushed that frame, so stack_ is not empty here.
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(size_t) { return Open(false); }
  bool end_array() { return Close(); }
  // The parser's own message quotes the input around the fault, which may be
  // a password or a token: only where it failed is kept.
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception&) {
    // Returning false stops the parse; Parse turns the offset into a message through SyntaxError
    // after sax_parse has returned.
    failed_at = position;
    return false;
  }

  // Set only when the depth limit is hit; Parse prefers it over failed_at.
  std::optional<std::string> error;
  std::optional<size_t> failed_at;
  // Receives the finished top-level value, either when the outermost container closes or when the
  // document is a single scalar.
  Value root;

 private:
  // object chooses whether array or members is filled; key holds the latest member name until its
  // value is added.
  struct Frame {
    bool object = false;
    Array array;
    Object members;
    std::string key;
    // Positions of the members by key, made once an object grows past a few,
    // so that a document of many keys does not cost quadratic time.
    std::unordered_map<std::string, size_t> index;
  };

  // The check comes before the push, so at most kMaxDepth frames ever exist: 1000 nested brackets
  // are accepted and the 1001st is refused.
  bool Open(bool object) {
    if (stack_.size() >= kMaxDepth) {
      error = "exceeds maximum nesting depth of " + std::to_string(kMaxDepth);
      return false;
    }
    stack_.emplace_back();
    stack_.back().object = object;
    return true;
  }

  bool Close() {
    // The frame is moved out and popped before Add, so the finished container lands in the parent
    // frame, or in root when this was the outermost one.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return f.object ? Add(Value(std::move(f.members))) : Add(Value(std::move(f.array)));
  }

  bool Add(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (!f.object) {
      f.array.push_back(std::move(v));
      return true;
    }
    // A repeated key keeps its first place and takes the last value.
    auto& members = f.members.Members();
    // Below 16 members, scanning for the key is cheaper than hashing. From 16 on, the index is
    // built once from the members gathered so far and is then kept current by each emplace.
    constexpr size_t kScan = 16;
    if (members.size() < kScan) {
      for (auto& m : members) {
        if (m.first == f.key) {
          m.second = std::move(v);
          return true;
        }
      }
    } else {
      if (f.index.empty()) {
        for (size_t i = 0; i < members.size(); ++i) f.index.emplace(members[i].first, i);
      }
      // emplace both looks the key up and records it: if it was added, the new member's position
      // is members.size() before the push below; if not, the earlier member's value is replaced
      // and its place kept.
      auto [it, added] = f.index.emplace(f.key, members.size());
      if (!added) {
        members[it->second].second = std::move(v);
        return true;
      }
    }
    // The key is moved out; key() overwrites it before the next member's value arrives.
    members.emplace_back(std::move(f.key), std::move(v));
    return true;
  }

  // One frame per open container, innermost last, so its size is the current depth.
  std::vector<Frame> stack_;
};

// Where a text stops being JSON, told by its position and the one byte
// there: "invalid character 'x' at line 2, column 7". `read` counts the
// bytes the parser took, the offending one included.
std::string SyntaxError(std::string_view text, size_t read) {
  size_t at = read == 0 ? 0 : read - 1;
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < at && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::string where = " at line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1);
  // A position past the last byte means the text ended early; Parse passes text.size() + 1 when
  // the parser reported no position, which lands here.
  if (at >= text.size()) return "unexpected end of JSON input" + where;
  // A quote or backslash is escaped with a backslash so the quotes around it in the message stay
  // unambiguous; any other byte goes through base::Printable.
  std::string c = text[at] == '\'' || text[at] == '\\' ? "\\" + std::string(1, text[at])
                                                        : base::Printable(text.substr(at, 1));
  return "invalid character '" + c + "'" + where;
}

}  // namespace

std::string Marshal(const Value& v, const WriteOptions& opts) {
  std::string out;
  // Empty prefix and indent with pretty off give no white space anywhere.
  Write(out, v, "", "", false, 0, opts);
  return out;
}

std::string MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent, const WriteOptions& opts) {
  std::string out;
  Write(out, v, prefix, indent, true, 0, opts);
  return out;
}

base::Result<Value> Parse(std::string_view text) {
  Builder b;
  // sax_parse returns false both on a syntax error and when a Builder callback refuses to go on;
  // b.error tells the depth case apart.
  if (!nlohmann::json::sax_parse(text, &b)) {
    std::string why = b.error ? *b.error : SyntaxError(text, b.failed_at.value_or(text.size() + 1));
    return base::Fail(why);
  }
  // On success root holds the whole document.
  return std::move(b.root);
}

}  // namespace json

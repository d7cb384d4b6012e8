#include "lib/json/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "lib/base/format.h"

namespace json {

Object::Object(std::initializer_list<Member> members) {
  for (const auto& m : members) Set(m.first, m.second);
}

Object& Object::Set(std::string key, Value v) {
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
  } else {
    members_.emplace_back(std::move(key), std::move(v));
  }
  return *this;
}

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

int64_t Value::AsInt() const {
  switch (type()) {
    case Type::kInt: return std::get<int64_t>(v_);
    case Type::kUint: return static_cast<int64_t>(std::get<uint64_t>(v_));
    case Type::kDouble: return static_cast<int64_t>(std::get<double>(v_));
    default: throw std::bad_variant_access();
  }
}

uint64_t Value::AsUint() const {
  switch (type()) {
    case Type::kInt: return static_cast<uint64_t>(std::get<int64_t>(v_));
    case Type::kUint: return std::get<uint64_t>(v_);
    case Type::kDouble: return static_cast<uint64_t>(std::get<double>(v_));
    default: throw std::bad_variant_access();
  }
}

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
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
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
    auto [r, n] = base::DecodeRune(s, i);
    if (r < 0) {
      out += "\\ufffd";
      i += 1;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string FormatFloat(double f) {
  if (std::isnan(f) || std::isinf(f)) return "null";  // Go refuses these; we never write them
  double abs = std::fabs(f);
  char buf[64];
  std::to_chars_result res;
  bool exp_form = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  if (exp_form) {
    res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  } else {
    res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  }
  std::string out(buf, res.ptr);
  if (exp_form) {
    // Go writes e-07 as e-7 and keeps the sign: "1e-07" -> "1e-7", "1e21" -> "1e+21".
    size_t e = out.find('e');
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

void Write(std::string& out, const Value& v, std::string_view prefix, std::string_view indent, bool pretty,
           int depth, const WriteOptions& opts) {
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
        if (i > 0) out += ',';
        if (pretty) newline(depth + 1);
        Write(out, a[i], prefix, indent, pretty, depth + 1, opts);
      }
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

Value FromNlohmann(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value();
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return Value(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Array a;
      a.reserve(j.size());
      for (const auto& e : j) a.push_back(FromNlohmann(e));
      return Value(std::move(a));
    }
    case nlohmann::json::value_t::object: {
      Object o;
      for (auto it = j.begin(); it != j.end(); ++it) o.Set(it.key(), FromNlohmann(it.value()));
      return Value(std::move(o));
    }
    default: return Value();
  }
}

}  // namespace

std::string Marshal(const Value& v, const WriteOptions& opts) {
  std::string out;
  Write(out, v, "", "", false, 0, opts);
  return out;
}

std::string MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent,
                          const WriteOptions& opts) {
  std::string out;
  Write(out, v, prefix, indent, true, 0, opts);
  return out;
}

base::Result<Value> Parse(std::string_view text) {
  try {
    return FromNlohmann(nlohmann::ordered_json::parse(text));
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what(), base::ErrorKind::kInvalidArgument);
  }
}

}  // namespace json

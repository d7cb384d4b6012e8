#include "runtime/component/output_yaml.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>

#include "lib/base/format.h"
#include "runtime/component/output_writer.h"

namespace runtime::component {
namespace {

constexpr size_t kIndent = 4;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsYAMLFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  size_t int_start = i;
  while (i < s.size() && IsDigit(s[i])) i++;
  bool int_digits = i > int_start;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t frac_start = i;
    while (i < s.size() && IsDigit(s[i])) i++;
    if (!int_digits && i == frac_start) return false;
  } else if (!int_digits) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t exp_start = i;
    while (i < s.size() && IsDigit(s[i])) i++;
    if (i == exp_start) return false;
  }
  return i == s.size();
}

// Integers in any base a reader accepts: 0x1F, 0o17, 0b101, 017, -12.
bool IsYAMLInt(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  std::string_view body = s.substr(i);
  auto all = [](std::string_view d, auto pred) {
    if (d.empty()) return false;
    for (char c : d)
      if (!pred(c)) return false;
    return true;
  };
  if (body.size() > 2 && body[0] == '0') {
    char b = body[1];
    std::string_view rest = body.substr(2);
    if (b == 'x' || b == 'X') return all(rest, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    if (b == 'o' || b == 'O') return all(rest, [](char c) { return c >= '0' && c <= '7'; });
    if (b == 'b' || b == 'B') return all(rest, [](char c) { return c == '0' || c == '1'; });
  }
  return all(body, [](char c) { return IsDigit(c); });
}

// [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?, the old sexagesimal numbers.
bool IsBase60Float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) i++;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    i++;
    size_t start = i;
    while (i < s.size() && IsDigit(s[i]) && i - start < 2) i++;
    size_t n = i - start;
    if (n == 0 || (n == 2 && s[start] > '5')) return false;
    groups++;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) i++;
  }
  return i == s.size();
}

// Whether a plain scalar with this text would read back as anything but a
// string: null, a boolean (old spellings too), a number or a date.
bool ResolvesAsNonString(std::string_view s) {
  if (OneOf(s, {"", "~", "null", "Null", "NULL", "<<"})) return true;
  if (OneOf(s, {"true", "True", "TRUE", "false", "False", "FALSE", "y", "Y", "yes", "Yes", "YES", "n", "N", "no",
                "No", "NO", "on", "On", "ON", "off", "Off", "OFF"}))
    return true;
  if (OneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN",
                ".NAN"}))
    return true;
  char first = s[0];
  if (!(IsDigit(first) || first == '+' || first == '-' || first == '.')) return false;
  std::string plain;
  for (char c : s)
    if (c != '_') plain += c;
  if (IsYAMLInt(plain) || IsYAMLFloat(plain) || IsBase60Float(s)) return true;
  // A date or timestamp starts with a four-digit year and a dash.
  return s.size() > 4 && AllOf(s.substr(0, 4), IsDigit) && s[4] == '-';
}

bool IsPrintable(int32_t r) {
  return r == 0x0A || (r >= 0x20 && r <= 0x7E) || r == 0x85 || (r >= 0xA0 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD && r != 0xFEFF) || (r >= 0x10000 && r <= 0x10FFFF);
}

bool IsFlowOrBlockBreaker(char c) {
  switch (c) {
    case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*': case '!':
    case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
      return true;
    default:
      return false;
  }
}

// Whether the text, written plain in block context, would parse differently.
bool PlainBreaksSyntax(std::string_view s) {
  if (s.front() == ' ' || s.back() == ' ') return true;
  if (s.size() >= 3 && (s.substr(0, 3) == "---" || s.substr(0, 3) == "...")) return true;
  auto blank_after = [&](size_t i) { return i + 1 >= s.size() || s[i + 1] == ' '; };
  char first = s[0];
  if (IsFlowOrBlockBreaker(first)) return true;
  if ((first == '-' || first == '?' || first == ':') && blank_after(0)) return true;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ':' && blank_after(i)) return true;
    if (s[i] == '#' && i > 0 && s[i - 1] == ' ') return true;
  }
  return false;
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(s, i);
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 0x00: out += "\\0"; continue;
      case 0x07: out += "\\a"; continue;
      case 0x08: out += "\\b"; continue;
      case 0x09: out += "\\t"; continue;
      case 0x0A: out += "\\n"; continue;
      case 0x0B: out += "\\v"; continue;
      case 0x0C: out += "\\f"; continue;
      case 0x0D: out += "\\r"; continue;
      case 0x1B: out += "\\e"; continue;
      case 0x85: out += "\\N"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    if (IsPrintable(r)) {
      base::AppendRune(out, r);
    } else {
      char buf[16];
      if (r <= 0xFF) {
        std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(r));
      } else {
        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r));
      }
      out += buf;
    }
  }
  return out + "\"";
}

std::string Scalar(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::kNull:
      return "null";
    case json::Value::Type::kDouble: {
      double d = v.AsDouble();
      if (std::isnan(d)) return ".nan";
      if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
      return FormatCell(v);
    }
    case json::Value::Type::kString:
      return YAMLString(v.AsString());
    default:
      return FormatCell(v);
  }
}

bool IsEmptyCollection(const json::Value& v) {
  return (v.IsArray() && v.AsArray().empty()) || (v.IsObject() && v.AsObject().empty());
}

void EmitSequence(std::string& out, const json::Array& items, size_t col, bool inline_first);
void EmitMapping(std::string& out, const json::Object& obj, size_t col, bool inline_first);

// A node that follows "- " on the same line, its further lines at col.
void EmitInline(std::string& out, const json::Value& v, size_t col) {
  if (v.IsObject() && !v.AsObject().empty()) return EmitMapping(out, v.AsObject(), col, true);
  if (v.IsArray() && !v.AsArray().empty()) return EmitSequence(out, v.AsArray(), col, true);
  if (IsEmptyCollection(v)) {
    out += v.IsArray() ? "[]\n" : "{}\n";
    return;
  }
  out += Scalar(v) + "\n";
}

void EmitSequence(std::string& out, const json::Array& items, size_t col, bool inline_first) {
  bool first = true;
  for (const auto& item : items) {
    if (!(first && inline_first)) out.append(col, ' ');
    first = false;
    out += "- ";
    EmitInline(out, item, col + 2);
  }
}

void EmitMapping(std::string& out, const json::Object& obj, size_t col, bool inline_first) {
  bool first = true;
  for (const auto& [key, value] : obj.Members()) {
    if (!(first && inline_first)) out.append(col, ' ');
    first = false;
    out += YAMLString(key) + ":";
    if (value.IsObject() && !value.AsObject().empty()) {
      out += "\n";
      EmitMapping(out, value.AsObject(), col + kIndent, false);
    } else if (value.IsArray() && !value.AsArray().empty()) {
      out += "\n";
      EmitSequence(out, value.AsArray(), col + kIndent, false);
    } else if (IsEmptyCollection(value)) {
      out += value.IsArray() ? " []\n" : " {}\n";
    } else {
      out += " " + Scalar(value) + "\n";
    }
  }
}

}  // namespace

std::string YAMLString(std::string_view s) {
  std::string text;
  if (!base::IsValidUTF8(s)) {
    // Same choice as the JSON writer: invalid bytes become U+FFFD.
    for (size_t i = 0; i < s.size();) {
      auto [r, n] = base::DecodeRune(s, i);
      base::AppendRune(text, r);
      i += n;
    }
    s = text;
  }
  bool special = false;
  for (size_t i = 0; i < s.size() && !special;) {
    auto [r, n] = base::DecodeRune(s, i);
    special = !IsPrintable(r) || r == '\n';
    i += n;
  }
  if (special || ResolvesAsNonString(s)) return DoubleQuoted(s);
  if (PlainBreaksSyntax(s)) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }
  return std::string(s);
}

std::string MarshalYAML(const json::Value& v) {
  std::string out;
  EmitInline(out, v, 0);
  return out;
}

}  // namespace runtime::component

#include "runtime/component/output_yaml.h"

#include <cmath>
#include <string>

#include "lib/base/utf8.h"
#include "lib/yaml/scalar.h"
#include "runtime/component/output_writer.h"

namespace runtime::component {
namespace {

constexpr size_t kIndent = 4;

std::string Scalar(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::kNull: return "null";
    case json::Value::Type::kDouble: {
      double d = v.AsDouble();
      if (std::isnan(d)) return ".nan";
      if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
      return FormatCell(v);
    }
    case json::Value::Type::kString: return YAMLString(v.AsString());
    default: return FormatCell(v);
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
  // Rows never hold block scalars: every text is styled as a key would be, so
  // that line breaks go into double quotes. Characters beyond U+FFFF are shown
  // as they are, and whatever any reader may take for another type is quoted.
  yaml::ScalarContext ctx{.key = true, .charset = yaml::Charset::kUnicode};
  yaml::Style style = yaml::ChooseStyle(s, yaml::Style::kPlain, ctx, yaml::PlainMayChangeType(s));
  return yaml::RenderScalar(s, style, ctx.charset);
}

std::string MarshalYAML(const json::Value& v) {
  std::string out;
  EmitInline(out, v, 0);
  return out;
}

}  // namespace runtime::component

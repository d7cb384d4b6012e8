/*
 * Turns a json::Value tree into YAML block text. Encode dispatches on the root, and WriteMap and
 * WriteSeq recurse through WriteAfterIndicator, which picks one form for each value: a nested
 * block, a flow empty collection, a literal block or a one-line scalar. Strings are written plain
 * only when PlainSafe finds they read back as the same string; otherwise they are double-quoted
 * with escapes. EncodeAll joins documents with "---" lines.
 */
#include "lib/yaml/generic.h"

#include <cmath>
#include <cstring>

#include "lib/base/casemap.h"

namespace yaml {
namespace {

// Case-insensitive match against words that older YAML readers may take for booleans or special
// keys, so "Yes" lowers to "yes", matches, and gets quoted.
bool LegacyWord(std::string_view s) {
  static constexpr std::string_view kWords[] = {"y", "n", "yes", "no", "on", "off", "<<", "="};
  std::string lower = base::ToLower(s);
  for (auto w : kWords)
    if (lower == w) return true;
  return false;
}

// Characters that the reader folds or refuses inside a scalar: C0 controls, DEL,
// and NEL, LS, PS and BOM, which YAML treats as line breaks or marks.
bool HasSpecial(std::string_view s, bool allow_newline_tab) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '\n' || c == '\t') {
      if (!allow_newline_tab) return true;
      continue;
    }
    if (c < 0x20 || c == 0x7f) return true;
    // Multi-byte marks are checked only when all their bytes are present; a truncated sequence at
    // the end is not flagged here.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return true;
    if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9))
      return true;
    if (c == 0xef && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xbb &&
        static_cast<unsigned char>(s[i + 2]) == 0xbf)
      return true;
  }
  return false;
}

bool PlainSafe(std::string_view s) {
  // DecodePlain must read the text back as a string, so "true" or "12" are quoted.
  if (s.empty() || !DecodePlain(s).IsString() || LegacyWord(s)) return false;
  // Leading indicators, quotes, digits, signs, dots and blanks could start another token or a
  // number (".5", "+1"). A NUL first byte also matches, since strchr finds the terminator.
  if (std::strchr("-?:,[]{}#&*!|>'\"%@`. +0123456789\t", s.front())) return false;
  if (s.back() == ' ' || s.back() == ':' || s.back() == '\t') return false;
  // ": " or " #" inside the text would start a mapping value or a comment.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos ||
      s.find(":\t") != std::string_view::npos)
    return false;
  // Tabs are refused anywhere, not only at the edges.
  return !HasSpecial(s, false) && s.find('\t') == std::string_view::npos;
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  static const char* kHex = "0123456789abcdef";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    // Remaining controls become two-digit hex escapes, e.g. byte 0x1b gives "\x1b".
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    // Multi-byte breaks and the BOM become YAML's named escapes; i skips the bytes after the
    // first.
    std::string_view rest = s.substr(i);
    if (rest.starts_with("\xc2\x85")) {
      out += "\\N", ++i;
    } else if (rest.starts_with("\xe2\x80\xa8")) {
      out += "\\L", i += 2;
    } else if (rest.starts_with("\xe2\x80\xa9")) {
      out += "\\P", i += 2;
    } else if (rest.starts_with("\xef\xbb\xbf")) {
      out += "\\uFEFF", i += 2;
    } else {
      // All other bytes, including the rest of UTF-8, are copied unchanged.
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Text that a literal block keeps exactly.
bool LiteralSafe(std::string_view s) {
  // Needs at least one newline, and no special character other than newline or tab.
  if (s.find('\n') == std::string_view::npos || HasSpecial(s, true)) return false;
  size_t first = s.find_first_not_of('\n');
  // A first line starting with a blank would change the indentation a reader detects; text of
  // newlines only is also refused.
  if (first == std::string_view::npos || s[first] == ' ' || s[first] == '\t') return false;
  return true;
}

std::string Scalar(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::kNull: return "null";
    case json::Value::Type::kBool: return v.AsBool() ? "true" : "false";
    case json::Value::Type::kInt: return std::to_string(v.AsInt());
    case json::Value::Type::kUint: return std::to_string(v.AsUint());
    case json::Value::Type::kDouble: {
      double d = v.AsDouble();
      if (std::isnan(d)) return ".nan";
      if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
      std::string f = json::FormatFloat(d);
      // Keep a float a float on the way back.
      if (f.find_first_of(".eE") == std::string::npos) f += ".0";
      return f;
    }
    case json::Value::Type::kString: return PlainSafe(v.AsString()) ? v.AsString() : DoubleQuoted(v.AsString());
    // Collections never reach here; callers handle them first.
    default: return "";
  }
}

// The chomping indicator follows the trailing breaks: none gives "|-", one "|", more "|+". For
// "a\nb\n\n" this writes "|+", then "  a", "  b" and an empty line.
void Literal(std::string& out, std::string_view s, int indent) {
  size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
  out += trailing == 0 ? "|-\n" : trailing == 1 ? "|\n" : "|+\n";
  std::string_view body = trailing ? s.substr(0, s.size() - 1) : s;  // the last break ends the last line
  std::string pad(indent, ' ');
  size_t start = 0;
  for (;;) {
    size_t nl = body.find('\n', start);
    std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Empty lines get no padding, so no trailing blanks are written.
    if (!line.empty()) out += pad;
    out += line;
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

bool IsEmptyCollection(const json::Value& v) {
  return (v.IsObject() && v.AsObject().empty()) || (v.IsArray() && v.AsArray().empty());
}

void WriteMap(std::string& out, const json::Object& obj, int indent, bool first_inline);
void WriteSeq(std::string& out, const json::Array& arr, int indent, bool first_inline);

// Writes what follows "key:" or "-".
void WriteAfterIndicator(std::string& out, const json::Value& v, int indent, bool in_seq) {
  if (v.IsObject() && !v.AsObject().empty()) {
    // Inside a sequence a nested collection starts on the dash's line ("- a: 1"), so its first
    // entry is not padded.
    if (in_seq) {
      out += ' ';
      WriteMap(out, v.AsObject(), indent + 2, true);
    } else {
      out += '\n';
      WriteMap(out, v.AsObject(), indent + 2, false);
    }
  } else if (v.IsArray() && !v.AsArray().empty()) {
    if (in_seq) {
      out += ' ';
      WriteSeq(out, v.AsArray(), indent + 2, true);
    } else {
      out += '\n';
      // A sequence under a key stays at the key's indentation ("key:\n- a").
      WriteSeq(out, v.AsArray(), indent, false);
    }
  } else if (IsEmptyCollection(v)) {
    out += v.IsObject() ? " {}\n" : " []\n";
  } else if (v.IsString() && LiteralSafe(v.AsString())) {
    out += ' ';
    // Literal lines sit two columns deeper than the entry that owns them.
    Literal(out, v.AsString(), indent + 2);
  } else {
    out += ' ';
    out += Scalar(v);
    out += '\n';
  }
}

void WriteMap(std::string& out, const json::Object& obj, int indent, bool first_inline) {
  bool first = true;
  for (const auto& [key, value] : obj.Members()) {
    // Only the first entry of an inline collection skips the padding, because it follows "- "
    // directly.
    if (!(first && first_inline)) out.append(indent, ' ');
    first = false;
    // Keys use the same plain-or-quoted test as string values.
    out += PlainSafe(key) ? key : DoubleQuoted(key);
    out += ':';
    WriteAfterIndicator(out, value, indent, false);
  }
}

void WriteSeq(std::string& out, const json::Array& arr, int indent, bool first_inline) {
  bool first = true;
  for (const auto& item : arr) {
    if (!(first && first_inline)) out.append(indent, ' ');
    first = false;
    out += '-';
    WriteAfterIndicator(out, item, indent, true);
  }
}

}  // namespace

std::string Encode(const json::Value& doc) {
  std::string out;
  if (doc.IsObject() && !doc.AsObject().empty()) {
    WriteMap(out, doc.AsObject(), 0, false);
  } else if (doc.IsArray() && !doc.AsArray().empty()) {
    WriteSeq(out, doc.AsArray(), 0, false);
  } else if (IsEmptyCollection(doc)) {
    out = doc.IsObject() ? "{}\n" : "[]\n";
  } else if (doc.IsString() && LiteralSafe(doc.AsString())) {
    // A top-level literal block is indented two columns.
    Literal(out, doc.AsString(), 2);
  } else {
    out = Scalar(doc) + "\n";
  }
  return out;
}

// The separator goes only between documents; an empty vector gives "".
std::string EncodeAll(const std::vector<json::Value>& docs) {
  std::string out;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (i > 0) out += "---\n";
    out += Encode(docs[i]);
  }
  return out;
}

}  // namespace yaml

// Header fields and the syntax of what a request may carry.
#include <cctype>
#include <cstring>

#include "lib/http/internal.h"

namespace http {

// Compares ASCII without regard to case; the unsigned char casts keep tolower defined for bytes
// above 127.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

namespace {

bool IsTokenChar(unsigned char c) { return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr; }

// A registered media type name: a letter or digit, then at most 126 more of
// the name characters.
size_t RestrictedName(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && n < 127) {
    auto c = static_cast<unsigned char>(s[n]);
    // The n > 0 test keeps the first character to a letter or digit: "+json" gives 0, while
    // "vnd.oci+json" is taken whole.
    if (!(std::isalnum(c) || (n > 0 && std::strchr("!#$&-^_.+", c) != nullptr))) break;
    ++n;
  }
  return n;
}

size_t Token(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

// A quoted string at the start of `s`: its length with the quotes, or 0.
size_t QuotedString(std::string_view s) {
  if (s.empty() || s[0] != '"') return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Returns the length with both quotes, so the 6-character input "a\"b" gives 6.
    if (c == '"') return i + 1;
    if (c == '\\') {
      // A backslash at the end leaves the string unterminated. The escaped character is still held
      // to the allowed range below.
      if (++i == s.size()) return 0;
      c = static_cast<unsigned char>(s[i]);
    }
    if ((c < 0x20 && c != '\t') || c >= 0x7f) return 0;
  }
  return 0;
}

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
}

}  // namespace

bool IsHeaderName(std::string_view s) { return !s.empty() && Token(s) == s.size(); }

bool IsHeaderValue(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool IsMediaType(std::string_view s) {
  size_t n = RestrictedName(s);
  // "text/plain; charset=utf-8" passes, while "text" and "text/" fail here or at the next check.
  if (n == 0 || n == s.size() || s[n] != '/') return false;
  s.remove_prefix(n + 1);
  n = RestrictedName(s);
  if (n == 0) return false;
  s.remove_prefix(n);
  for (;;) {
    // Blanks are allowed around each ";" and before the end.
    SkipBlanks(s);
    if (s.empty()) return true;
    if (s[0] != ';') return false;
    s.remove_prefix(1);
    SkipBlanks(s);
    n = Token(s);
    if (n == 0 || n == s.size() || s[n] != '=') return false;
    s.remove_prefix(n + 1);
    // A parameter value is a quoted string when it starts with a quote, and a token otherwise.
    n = !s.empty() && s[0] == '"' ? QuotedString(s) : Token(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
}

void Headers::Set(std::string name, std::string value) {
  // Removing first means the new field goes to the end of the order, whatever position the old
  // ones held.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  // Every field of that name is removed, whatever its case.
  std::erase_if(fields_, [&](const auto& f) { return IEquals(f.first, name); });
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (IEquals(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (IEquals(k, name)) out.push_back(v);
  }
  return out;
}

}  // namespace http

/*
 * Checks that a text is one well-formed JSON value without building anything from it. A Checker
 * walks the bytes once with a single cursor. Each of Value, Object, Array, String, Number and
 * Literal consumes exactly one construct and leaves the cursor on the byte after it. Run skips the
 * whitespace around the top value and refuses anything after it. The first fault stops the walk,
 * with an error that either reports the end of input or quotes the byte under the cursor and says
 * where it stood.
 */
#include "vusk/operations/models/json_check.h"

#include <string>

#include "lib/base/quote.h"
#include "lib/base/utf8.h"

namespace vusk::operations::models {
namespace {

// The top value sits at depth 0 and each opened object or array adds one, so "[[1]]" reaches depth
// 2; the bracket that would make depth 10001 fails with "exceeded max depth" before any recursion
// into it.
constexpr int kMaxDepth = 10000;

// A byte in single quotes, read as the code point of its value and escaped
// as Quote escapes it but for ' written \' and " left bare: 'x', '\'', '"',
// '\n', '\u0080'.
std::string QuoteChar(unsigned char c) {
  // These two bytes are settled before Quote is called, since Quote's own escaping of them differs
  // from what is wanted here.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  // The byte is taken as a code point, so a byte above 0x7F becomes its multi-byte UTF-8 form
  // before quoting.
  base::AppendRune(utf8, c);
  std::string q = base::Quote(utf8);
  // Quote's first and last characters are its enclosing double quotes; they are dropped and single
  // quotes are put in their place.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

class Checker {
 public:
  explicit Checker(std::string_view s) : s_(s) {}

  base::Result<void> Run() {
    SkipSpace();
    if (auto r = Value(0); !r) return r;
    SkipSpace();
    // Only whitespace may follow the top value, so "{} x" fails here on 'x'.
    if (i_ < s_.size()) return Invalid("after top-level value");
    return {};
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }
  bool AtEnd() const { return i_ >= s_.size(); }
  std::unexpected<base::Error> End() const { return base::Fail("unexpected end of JSON input"); }
  // It reads the byte under the cursor, so it must only be called while a byte is there; every
  // caller checks AtEnd (or i_ against the size) first.
  std::unexpected<base::Error> Invalid(const std::string& where) const {
    return base::Fail("invalid character " + QuoteChar(static_cast<unsigned char>(s_[i_])) + " " + where);
  }

  base::Result<void> Value(int depth) {
    if (AtEnd()) return End();
    char c = s_[i_];
    if (c == '{' || c == '[') {
      // Members of a container are read at the container's own depth, so only a nested object or
      // array adds one more.
      if (depth + 1 > kMaxDepth) return base::Fail("exceeded max depth");
      return c == '{' ? Object(depth + 1) : Array(depth + 1);
    }
    if (c == '"') return String();
    if (c == '-' || IsDigit(c)) return Number();
    if (c == 't') return Literal("true");
    if (c == 'f') return Literal("false");
    if (c == 'n') return Literal("null");
    return Invalid("looking for beginning of value");
  }

  // Entered with the cursor on '{'. An empty object returns at once. Otherwise each round reads a
  // key string, a colon and a value, then either '}' ends the object or ',' demands another key,
  // so {"a":1,} fails at '}' as not a key string.
  base::Result<void> Object(int depth) {
    ++i_;
    SkipSpace();
    if (AtEnd()) return End();
    if (s_[i_] == '}') {
      ++i_;
      return {};
    }
    for (;;) {
      if (AtEnd()) return End();
      if (s_[i_] != '"') return Invalid("looking for beginning of object key string");
      if (auto r = String(); !r) return r;
      SkipSpace();
      if (AtEnd()) return End();
      if (s_[i_] != ':') return Invalid("after object key");
      ++i_;
      SkipSpace();
      if (auto r = Value(depth); !r) return r;
      SkipSpace();
      if (AtEnd()) return End();
      if (s_[i_] == '}') {
        ++i_;
        return {};
      }
      if (s_[i_] != ',') return Invalid("after object key:value pair");
      ++i_;
      SkipSpace();
    }
  }

  // Entered with the cursor on '['. A trailing comma, as in "[1,]", fails in Value at ']' as
  // "looking for beginning of value".
  base::Result<void> Array(int depth) {
    ++i_;
    SkipSpace();
    if (AtEnd()) return End();
    if (s_[i_] == ']') {
      ++i_;
      return {};
    }
    for (;;) {
      if (auto r = Value(depth); !r) return r;
      SkipSpace();
      if (AtEnd()) return End();
      if (s_[i_] == ']') {
        ++i_;
        return {};
      }
      if (s_[i_] != ',') return Invalid("after array element");
      ++i_;
      SkipSpace();
    }
  }

  // Entered with the cursor on the opening quote. Raw bytes below 0x20 are refused, and every
  // other byte, including those above 0x7F, is taken as it is.
  base::Result<void> String() {
    ++i_;
    for (;;) {
      if (AtEnd()) return End();
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c < 0x20) return Invalid("in string literal");
      if (c == '\\') {
        ++i_;
        if (AtEnd()) return End();
        char e = s_[i_];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            ++i_;
            if (AtEnd()) return End();
            if (!IsHex(s_[i_])) return Invalid("in \\u hexadecimal character escape");
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return Invalid("in string escape code");
        }
      }
      ++i_;
    }
  }

  void Digits() {
    while (!AtEnd() && IsDigit(s_[i_])) ++i_;
  }

  // Value has already seen '-' or a digit. A leading 0 takes only itself, so in "01" the number
  // ends after the 0 and the caller then refuses the 1, for example as "after top-level value". A
  // fraction needs a digit after '.', and an exponent needs a digit after its optional sign.
  base::Result<void> Number() {
    if (s_[i_] == '-') {
      ++i_;
      if (AtEnd()) return End();
      if (!IsDigit(s_[i_])) return Invalid("in numeric literal");
    }
    if (s_[i_] == '0') {
      ++i_;
    } else {
      Digits();
    }
    if (!AtEnd() && s_[i_] == '.') {
      ++i_;
      if (AtEnd()) return End();
      if (!IsDigit(s_[i_])) return Invalid("after decimal point in numeric literal");
      Digits();
    }
    if (!AtEnd() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (AtEnd()) return End();
      if (s_[i_] == '+' || s_[i_] == '-') {
        ++i_;
        if (AtEnd()) return End();
      }
      if (!IsDigit(s_[i_])) return Invalid("in exponent of numeric literal");
      Digits();
    }
    return {};
  }

  // Value has matched the first letter, and the rest are compared one by one: "tru" ends with
  // "unexpected end of JSON input", and "trux" fails on 'x', naming the expected 'e'.
  base::Result<void> Literal(std::string_view word) {
    ++i_;
    for (size_t k = 1; k < word.size(); ++k, ++i_) {
      if (AtEnd()) return End();
      if (s_[i_] != word[k]) {
        return Invalid("in literal " + std::string(word) + " (expecting " + QuoteChar(word[k]) + ")");
      }
    }
    return {};
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// A fresh Checker per call, so no cursor state carries over between texts.
base::Result<void> checkValidJSON(std::string_view text) { return Checker(text).Run(); }

}  // namespace vusk::operations::models

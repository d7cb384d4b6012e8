/*
 * Classifies YAML plain scalars (null, bool, int, float, timestamp, merge key), converts tagged or
 * plain text to a ScalarValue, and on the output side picks and renders a style for a scalar.
 * ResolvePlain is the core classifier: DecodeScalar pairs its result with the tag, and
 * PlainChangesType and PlainMayChangeType build on it to tell whether text would read as something
 * other than a string. For output, AnalyzeScalar scans the text once to learn which styles can
 * hold it, ChooseStyle lowers the wanted style to one that can, and RenderScalar writes the text
 * in that style. FormatFloatG prints doubles in a %g-like form using the shortest digits that
 * round-trip.
 */
#include "lib/yaml/scalar.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace yaml {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An unsigned 64-bit number in the base its prefix names: "0b" binary, "0o"
// or a bare leading "0" octal, "0x" hexadecimal, else decimal; no sign.
// Without `out`, only the digits are checked, not the range.
bool ParseUintBase0(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  int base = 10;
  if (s[0] == '0') {
    // The prefix letter is only read when at least one character follows it, and "| 0x20"
    // lowercases it, so "0X1F" and "0B1" work; a bare "0" takes the octal branch, leaves nothing
    // to scan and yields 0.
    char l = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (l == 'b') base = 2, s.remove_prefix(2);
    else if (l == 'o') base = 8, s.remove_prefix(2);
    else if (l == 'x') base = 16, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (IsDigit(c)) d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') d = (c | 0x20) - 'a' + 10;
    else return false;
    if (d >= base) return false;
    if (!out) continue;
    // Rejects the digit when n * base + d would pass UINT64_MAX: in decimal with n =
    // 1844674407370955161, d = 5 still fits (giving UINT64_MAX) but d = 6 fails.
    if (n > (UINT64_MAX - d) / base) return false;
    n = n * base + d;
  }
  if (out) *out = n;
  return true;
}

// The same with an optional sign, within the range of int64.
bool ParseIntBase0(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u;
  // A sign followed by nothing, or by a second sign, fails here because the unsigned parse rejects
  // empty text and any non-alphanumeric character.
  if (!ParseUintBase0(s, &u)) return false;
  if (!neg && u > static_cast<uint64_t>(INT64_MAX)) return false;
  // The magnitude may be one more than INT64_MAX when negative, so "-9223372036854775808" negates
  // through unsigned wraparound to INT64_MIN.
  if (neg && u > static_cast<uint64_t>(INT64_MAX) + 1) return false;
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool IsYamlStyleFloat(std::string_view s) {
  // Whole-number texts such as "1" and "1." also match, so callers must test for an integer first;
  // empty text fails at the digit check.
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) i++;
  if (i < n && s[i] == '.') {
    i++;
    size_t d = i;
    while (i < n && IsDigit(s[i])) i++;
    if (i == d) return false;
  } else {
    size_t d = i;
    while (i < n && IsDigit(s[i])) i++;
    if (i == d) return false;
    if (i < n && s[i] == '.') {
      i++;
      while (i < n && IsDigit(s[i])) i++;
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    size_t d = i;
    while (i < n && IsDigit(s[i])) i++;
    if (i == d) return false;
  }
  return i == n;
}

// A decimal float text; false when it overflows, zero when it underflows.
bool ParseDecimalFloat(std::string_view s, double* out) {
  // std::from_chars takes no leading '+', so it is dropped here; a '-' is left for from_chars to
  // read.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is an error.
    size_t e = s.find_first_of("eE");
    // The exponent sign tells the two apart: "1e-400" underflows to 0.0 and "-1e-400" to -0.0,
    // while "1e400", or an over-long mantissa with no exponent, counts as overflow.
    bool overflow = e == std::string_view::npos || s[e + 1] != '-';
    if (overflow) return false;
    d = s[0] == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc() || p != s.data() + s.size()) {
    return false;
  }
  *out = d;
  return true;
}

// Reads 1 or 2 digits into *v.
bool Num12(std::string_view s, size_t* i, int* v) {
  // Advances *i past the digits read; a third digit is left in place for the caller to reject as a
  // bad separator.
  if (*i >= s.size() || !IsDigit(s[*i])) return false;
  *v = s[(*i)++] - '0';
  if (*i < s.size() && IsDigit(s[*i])) *v = *v * 10 + (s[(*i)++] - '0');
  return true;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The texts that resolve as timestamps: a real date "YYYY-M-D" (one or two
// digits of month and day), alone, or followed by "T" or "t", a time "h:m:s"
// (one or two digits each) with an optional fraction and a zone "Z" or
// "+hh:mm"/"-hh:mm", or by a blank and such a time without a zone.
bool IsTimestamp(std::string_view s) {
  // Eight characters is the shortest form, "YYYY-M-D".
  if (s.size() < 8) return false;
  for (int k = 0; k < 4; k++)
    if (!IsDigit(s[k])) return false;
  if (s[4] != '-') return false;
  int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  size_t i = 5;
  int month, day;
  if (!Num12(s, &i, &month) || i >= s.size() || s[i++] != '-' || !Num12(s, &i, &day)) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  // February gets a 29th day only in leap years, so day 29 of month 2 passes for a year divisible
  // by 400 but not for one divisible by 100 alone.
  if (day > kDays[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0)) return false;
  // A date with nothing after it is a timestamp; anything else must begin with a separator.
  if (i == s.size()) return true;
  char sep = s[i++];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  int h, m, sec;
  if (!Num12(s, &i, &h) || h > 23 || i >= s.size() || s[i++] != ':') return false;
  if (!Num12(s, &i, &m) || m > 59 || i >= s.size() || s[i++] != ':') return false;
  if (!Num12(s, &i, &sec) || sec > 59) return false;
  // A fraction, introduced by '.' or ',', is taken only when a digit follows the separator, and it
  // may have any number of digits.
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && IsDigit(s[i + 1])) {
    i++;
    while (i < s.size() && IsDigit(s[i])) i++;
  }
  // A blank-separated time must end here; it never takes a zone.
  if (sep == ' ') return i == s.size();
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  // A "T" time without a zone ends up here and fails, because an offset must be exactly six
  // characters; only digit positions are checked, not the range of hours or minutes.
  if (i + 6 != s.size() || (s[i] != '+' && s[i] != '-')) return false;
  return IsDigit(s[i + 1]) && IsDigit(s[i + 2]) && s[i + 3] == ':' && IsDigit(s[i + 4]) && IsDigit(s[i + 5]);
}

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$
bool IsBase60Float(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) i++;
  if (i >= n || !IsDigit(s[i])) return false;
  while (i < n && (IsDigit(s[i]) || s[i] == '_')) i++;
  int groups = 0;
  while (i < n && s[i] == ':') {
    i++;
    // Each group is two digits with the first 0-5, or else one digit, so "1:20" matches but "1:60"
    // fails: "6" is taken alone and the "0" after it is left over.
    if (i + 1 < n && s[i] >= '0' && s[i] <= '5' && IsDigit(s[i + 1])) i += 2;
    else if (i < n && IsDigit(s[i])) i++;
    else return false;
    groups++;
  }
  if (groups == 0) return false;
  if (i < n && s[i] == '.') {
    i++;
    while (i < n && (IsDigit(s[i]) || s[i] == '_')) i++;
  }
  return i == n;
}

std::string RemoveUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// The prefix of the standard YAML tags; DecodeScalar strips it to compare short names such as
// "int".
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// libyaml's notion of a printable character at s[i] (UTF-8), widened to the
// characters beyond U+FFFF for kUnicode.
bool IsPrintableAt(std::string_view s, size_t i, Charset charset) {
  // Bytes past the end read as 0, so a truncated sequence is judged as non-printable rather than
  // read out of bounds.
  auto b = [&](size_t k) -> unsigned char { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  unsigned char c = b(0);
  // Mostly the lead byte decides: tab and CR are not printable, U+0080..U+009F (C2 with a low
  // second byte) are not, surrogates (ED A0 and up) are not, and in the EF range the byte-order
  // mark and U+FFFE/U+FFFF are excluded.
  return c == 0x0A || (c >= 0x20 && c <= 0x7E) || (c == 0xC2 && b(1) >= 0xA0) || (c > 0xC2 && c < 0xED) ||
         (c == 0xED && b(1) < 0xA0) || c == 0xEE ||
         (c == 0xEF && !(b(1) == 0xBB && b(2) == 0xBF) && !(b(1) == 0xBF && (b(2) == 0xBE || b(2) == 0xBF))) ||
         (charset == Charset::kUnicode && c >= 0xF0 && c <= 0xF4);
}

size_t WidthAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The sequence width comes from the lead byte; a stray continuation byte or an invalid lead
  // counts as one byte, and the width is clipped to what is left of the text.
  size_t w = (c & 0x80) == 0 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  return i + w <= s.size() ? w : s.size() - i;
}

bool IsBreakAt(std::string_view s, size_t i) { return LineBreakAt(s, i) > 0; }

bool IsBlankAt(std::string_view s, size_t i) { return i < s.size() && (s[i] == ' ' || s[i] == '\t'); }

int32_t CodePointAt(std::string_view s, size_t i, size_t w) {
  // Continuation bytes are not validated; the width must come from WidthAt.
  auto u = [&](size_t k) { return static_cast<int32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (w) {
    case 2: return ((u(0) & 0x1F) << 6) | (u(1) & 0x3F);
    case 3: return ((u(0) & 0x0F) << 12) | ((u(1) & 0x3F) << 6) | (u(2) & 0x3F);
    case 4: return ((u(0) & 0x07) << 18) | ((u(1) & 0x3F) << 12) | ((u(2) & 0x3F) << 6) | (u(3) & 0x3F);
    default: return u(0);
  }
}

}  // namespace

PlainType ResolvePlain(std::string_view in) {
  if (in.empty() || in == "~" || in == "null" || in == "Null" || in == "NULL") return PlainType::kNull;
  if (in == "true" || in == "True" || in == "TRUE" || in == "false" || in == "False" || in == "FALSE")
    return PlainType::kBool;
  if (in == "<<") return PlainType::kMerge;
  static const std::string_view kSpecial[] = {".nan",  ".NaN",  ".NAN",  ".inf",  ".Inf",  ".INF",
                                              "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF"};
  for (auto f : kSpecial)
    if (in == f) return PlainType::kFloat;
  // Safe to index: empty text returned null above.
  char c = in[0];
  if (c == '.') {
    // A decimal fraction with an optional exponent (".5", ".5e3"); an
    // underscore makes it a string.
    double d;
    // "." alone or "._5" fails here and stays a string.
    if (in.find('_') == std::string_view::npos && IsYamlStyleFloat(in) && ParseDecimalFloat(in, &d))
      return PlainType::kFloat;
    return PlainType::kString;
  }
  if (!IsDigit(c) && c != '+' && c != '-') return PlainType::kString;
  // The timestamp test sees the text with its underscores; integers and floats are tested with
  // them removed, so "1_000" is an int.
  if (IsTimestamp(in)) return PlainType::kTimestamp;
  std::string plain = RemoveUnderscores(in);
  int64_t i;
  uint64_t u;
  // The unsigned parse admits values past INT64_MAX up to UINT64_MAX; larger ones such as
  // "99999999999999999999" fail both and resolve as floats below.
  if (ParseIntBase0(plain, &i) || ParseUintBase0(plain, &u)) return PlainType::kInt;
  double d;
  if (IsYamlStyleFloat(plain) && ParseDecimalFloat(plain, &d)) return PlainType::kFloat;
  return PlainType::kString;
}

bool PlainChangesType(std::string_view s) {
  // Besides this resolver's own types, counts the older sexagesimal numbers ("1:20") and words
  // such as "yes" or "off" that OldBool reads as booleans.
  return ResolvePlain(s) != PlainType::kString || IsBase60Float(s) || OldBool(s).has_value();
}

bool PlainMayChangeType(std::string_view s) {
  // Wider than PlainChangesType: also true for "=" and for texts that only look numeric or
  // date-like.
  if (s == "=" || PlainChangesType(s)) return true;
  char c = s[0];  // not empty: that is null
  if (!IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  std::string plain = RemoveUnderscores(s);
  std::string_view digits = plain;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  // Digits are checked against the base prefix but not for range, and the float pattern without
  // parsing, so "1e999" counts here even though ResolvePlain calls it a string because it
  // overflows.
  if (ParseUintBase0(digits, nullptr) || IsYamlStyleFloat(plain)) return true;
  // Any text opening with four digits and a hyphen, such as "1234-x", counts as a possible date.
  return s.size() > 4 && IsDigit(s[0]) && IsDigit(s[1]) && IsDigit(s[2]) && IsDigit(s[3]) && s[4] == '-';
}

std::optional<bool> OldBool(std::string_view s) {
  // Checked in order against these lists; a match in either one returns that boolean, and any
  // other text returns nullopt.
  static const std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static const std::string_view kFalse[] = {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  for (auto f : kTrue)
    if (s == f) return true;
  for (auto f : kFalse)
    if (s == f) return false;
  return std::nullopt;
}

ScalarValue DecodeScalar(std::string_view text, std::string_view tag, bool plain) {
  std::string_view t = tag;
  // A tag outside the standard prefix, such as a local tag, keeps the text as it is.
  if (t.starts_with(kTagPrefix)) t.remove_prefix(kTagPrefix.size());
  else if (!t.empty()) return std::string(text);  // a local or non-specific tag: the text
  // Without a tag, quoted and block scalars are strings; only plain text is resolved.
  if (t.empty() && !plain) return std::string(text);
  PlainType type = ResolvePlain(text);
  // Binary and timestamp values are returned as text, not decoded.
  if (t == "str" || t == "binary" || t == "timestamp") return std::string(text);
  if (t == "null") return nullptr;
  if (t.empty() && type == PlainType::kNull) return nullptr;
  // The first letter decides, as ResolvePlain accepts only the true and false spellings here.
  if ((t.empty() || t == "bool") && type == PlainType::kBool) return text[0] == 't' || text[0] == 'T';
  if (t.empty() || t == "int" || t == "float") {
    // A float tag also converts integer-looking text, so "!!float 0x10" becomes 16.0 by way of the
    // integer fallback below.
    if (type == PlainType::kFloat || (t == "float" && type == PlainType::kInt)) {
      std::string_view v = text;
      bool neg = v.starts_with('-');
      if (v.starts_with('+') || neg) v.remove_prefix(1);
      if (v == ".inf" || v == ".Inf" || v == ".INF") return neg ? -INFINITY : INFINITY;
      if (v == ".nan" || v == ".NaN" || v == ".NAN") return NAN;
      double d = 0;
      // Underscores are only stripped when the text does not start with '.', matching
      // ResolvePlain, where a '.'-led text containing an underscore is a string.
      std::string plain_text = text[0] == '.' ? std::string(text) : RemoveUnderscores(text);
      if (ParseDecimalFloat(plain_text, &d)) return d;
      int64_t i;
      if (ParseIntBase0(plain_text, &i)) return static_cast<double>(i);
    }
    if (type == PlainType::kInt) {
      std::string plain_text = RemoveUnderscores(text);
      int64_t i;
      uint64_t u;
      if (ParseIntBase0(plain_text, &i)) {
        if (t == "float") return static_cast<double>(i);
        return i;
      }
      // Integers from INT64_MAX + 1 up to UINT64_MAX come back unsigned, e.g.
      // "18446744073709551615".
      if (ParseUintBase0(plain_text, &u)) return u;
    }
  }
  // Anything else, including text that does not match an explicit bool or int tag, stays a string.
  return std::string(text);
}

ScalarAnalysis AnalyzeScalar(std::string_view v, Charset charset) {
  ScalarAnalysis a;
  // Empty text sets flow_plain and block to false and skips the scan.
  if (v.empty()) {
    a.flow_plain = false;
    a.block = false;
    return a;
  }
  bool block_ind = false, flow_ind = false;
  // A document marker at the start would end or begin a document, so plain is ruled out in both
  // contexts.
  if (v.starts_with("---") || v.starts_with("...")) block_ind = flow_ind = true;
  bool line_breaks = false, special = false, tabs = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false, prev_space = false, prev_break = false;
  bool preceded_by_ws = true;
  for (size_t i = 0; i < v.size();) {
    size_t w = WidthAt(v, i);
    // The end of the text counts as whitespace, so a lone "-" or ":" is treated like one followed
    // by a blank.
    bool followed_by_ws = i + w >= v.size() || IsBlankAt(v, i + w) || IsBreakAt(v, i + w);
    char c = v[i];
    if (i == 0) {
      switch (c) {
        case '#':
        case ',':
        case '[':
        case ']':
        case '{':
        case '}':
        case '&':
        case '*':
        case '!':
        case '|':
        case '>':
        case '\'':
        case '"':
        case '%':
        case '@':
        case '`': flow_ind = block_ind = true; break;
        // '?' and ':' at the start always rule out flow plain, but block plain only when a blank,
        // a break or the end follows.
        case '?':
        case ':':
          flow_ind = true;
          if (followed_by_ws) block_ind = true;
          break;
        case '-':
          // A leading '-' only matters before whitespace, so "-1" can stay plain.
          if (followed_by_ws) flow_ind = block_ind = true;
          break;
      }
    } else {
      switch (c) {
        case ',':
        case '?':
        case '[':
        case ']':
        case '{':
        case '}': flow_ind = true; break;
        case ':':
          flow_ind = true;
          if (followed_by_ws) block_ind = true;
          break;
        case '#':
          // '#' after a blank or break would start a comment.
          if (preceded_by_ws) flow_ind = block_ind = true;
          break;
      }
    }
    bool is_break = IsBreakAt(v, i);
    if (c == '\t') tabs = true;
    else if (!IsPrintableAt(v, i, charset) && !is_break) special = true;
    else if (is_break && c != '\n') special = true;  // only LF is kept as it is in a block
    if (c == ' ') {
      if (i == 0) leading_space = true;
      if (i + w == v.size()) trailing_space = true;
      // break_space records a break followed by a space, space_break a space followed by a break.
      if (prev_break) break_space = true;
      prev_space = true;
      prev_break = false;
    } else if (is_break) {
      line_breaks = true;
      if (i == 0) leading_break = true;
      if (i + w == v.size()) trailing_break = true;
      if (prev_space) space_break = true;
      prev_space = false;
      prev_break = true;
    } else {
      prev_space = prev_break = false;
    }
    // Uses is_break rather than c so that multi-byte breaks such as NEL also count.
    preceded_by_ws = c == ' ' || c == '\t' || is_break;
    i += w;
  }
  a.multiline = line_breaks;
  if (leading_space || leading_break || trailing_space || trailing_break) a.flow_plain = a.block_plain = false;
  if (trailing_space) a.block = false;
  if (break_space) a.flow_plain = a.block_plain = a.single_quoted = false;
  if (space_break || tabs || special) a.flow_plain = a.block_plain = a.single_quoted = false;
  if (space_break || special) a.block = false;
  if (line_breaks) a.flow_plain = a.block_plain = false;
  if (flow_ind) a.flow_plain = false;
  if (block_ind) a.block_plain = false;
  return a;
}

Style ChooseStyle(std::string_view value, Style wanted, const ScalarContext& ctx, bool quote_for_type) {
  ScalarAnalysis a = AnalyzeScalar(value, ctx.charset);
  Style s = wanted;
  if (s == Style::kPlain) {
    // Text with line breaks goes literal in block context but must be double quoted in flow or as
    // a key.
    if (a.multiline) s = ctx.flow || ctx.key ? Style::kDoubleQuoted : Style::kLiteral;
    else if (quote_for_type) s = Style::kDoubleQuoted;
    else if (ctx.flow ? !a.flow_plain : !a.block_plain) s = Style::kSingleQuoted;
    else if (value.empty() && (ctx.flow || ctx.key)) s = Style::kSingleQuoted;
  }
  // Single quotes fold line breaks; keep multi-line values in double quotes.
  if (s == Style::kSingleQuoted && (!a.single_quoted || a.multiline)) s = Style::kDoubleQuoted;
  // Block styles cannot appear in flow or as keys, nor hold text the analysis rules out for them.
  if ((s == Style::kLiteral || s == Style::kFolded) && (!a.block || ctx.flow || ctx.key)) s = Style::kDoubleQuoted;
  if (s == Style::kFolded) {
    // Folding would join the lines of a multi-line value; a literal block
    // keeps them.
    size_t end = value.find_last_not_of('\n');
    // Looks for a newline before the last non-newline character: "a\nb\n" has one and becomes
    // literal, while "ab\n\n" stays folded.
    if (end != std::string_view::npos && value.substr(0, end).find('\n') != std::string_view::npos) s = Style::kLiteral;
  }
  return s;
}

std::string RenderScalar(std::string_view v, Style style, Charset charset) {
  switch (style) {
    case Style::kPlain: return std::string(v);
    case Style::kSingleQuoted: {
      std::string out = "'";
      for (char c : v) {
        // Each single quote is doubled inside single quotes.
        if (c == '\'') out += '\'';
        out += c;
      }
      return out + "'";
    }
    case Style::kDoubleQuoted: {
      std::string out = "\"";
      for (size_t i = 0; i < v.size();) {
        size_t w = WidthAt(v, i);
        char c = v[i];
        bool bom = w == 3 && static_cast<unsigned char>(c) == 0xEF && static_cast<unsigned char>(v[i + 1]) == 0xBB &&
                   static_cast<unsigned char>(v[i + 2]) == 0xBF;
        // Tab is not printable, so it comes out as "\t"; every line break is escaped too.
        if (!IsPrintableAt(v, i, charset) || bom || IsBreakAt(v, i) || c == '"' || c == '\\') {
          int32_t cp = CodePointAt(v, i, w);
          switch (cp) {
            case 0x00: out += "\\0"; break;
            case 0x07: out += "\\a"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0B: out += "\\v"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            case 0x1B: out += "\\e"; break;
            case 0x22: out += "\\\""; break;
            case 0x5C: out += "\\\\"; break;
            case 0x85: out += "\\N"; break;
            case 0xA0: out += "\\_"; break;
            case 0x2028: out += "\\L"; break;
            case 0x2029: out += "\\P"; break;
            default: {
              char buf[16];
              if (cp <= 0xFF) std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(cp));
              else if (cp <= 0xFFFF) std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
              else std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(cp));
              out += buf;
            }
          }
        } else {
          out.append(v.substr(i, w));
        }
        i += w;
      }
      return out + "\"";
    }
    case Style::kLiteral:
    case Style::kFolded: {
      std::string out(1, style == Style::kLiteral ? '|' : '>');
      // An explicit indentation indicator keeps a leading space or newline from being read as the
      // block's indentation.
      if (!v.empty() && (v[0] == ' ' || v[0] == '\n')) out += '2';
      // Chomping: no final newline strips ("-"), exactly one clips (no sign), and two or more, or
      // a value of just "\n", keep ("+").
      if (v.empty() || v.back() != '\n') out += '-';
      else if (v.size() == 1 || v[v.size() - 2] == '\n') out += '+';
      std::string_view body = v;
      // One final newline is dropped because the line that ends the block supplies it; the body is
      // appended with no indentation added.
      if (body.ends_with('\n')) body.remove_suffix(1);
      out += '\n';
      out.append(body);
      return out;
    }
  }
  // Only reached for a Style value outside the cases above; the text comes back as it is.
  return std::string(v);
}

size_t LineBreakAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) -> unsigned char { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (i >= s.size()) return 0;
  // Returns the byte length of the break: CRLF is 2, a lone CR or LF 1, NEL 2, U+2028/2029 3; past
  // the end or on other bytes it is 0.
  if (b(0) == '\r') return b(1) == '\n' ? 2 : 1;
  if (b(0) == '\n') return 1;
  if (b(0) == 0xC2 && b(1) == 0x85) return 2;
  if (b(0) == 0xE2 && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9)) return 3;
  return 0;
}

std::string FormatFloatG(double f) {
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  char buf[64];
  // Scientific std::to_chars without a precision gives the shortest digits that read back as the
  // same double.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, p - buf);
  bool neg = sci.starts_with('-');
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  // Zero prints as "0e+00"; clearing its digit makes the fixed branch print "0" (or "-0").
  if (digits == "0") digits.clear();
  int nd = static_cast<int>(digits.size());
  int dp = nd == 0 ? 0 : exp + 1;
  int x = dp - 1;
  std::string out = neg ? "-" : "";
  // As with %g, scientific form is used when the decimal exponent is below -4 or at least 6: 1e6
  // gives "1e+06", 123456.0 gives "123456", 0.0001 gives "0.0001" and 0.00001 gives "1e-05".
  if (nd > 0 && (x < -4 || x >= 6)) {
    out += digits[0];
    if (nd > 1) out += "." + digits.substr(1);
    out += 'e';
    out += x < 0 ? '-' : '+';
    int ax = x < 0 ? -x : x;
    // The exponent has at least two digits, as %g prints it.
    if (ax < 10) out += '0';
    out += std::to_string(ax);
    return out;
  }
  // %f with exactly the shortest digits.
  if (dp <= 0) {
    out += "0";
    // Zeros fill the gap after the point: for 0.0001, dp = -3, so three zeros precede the "1".
    if (nd > 0) out += "." + std::string(-dp, '0') + digits;
  } else if (dp >= nd) {
    // Integral values get trailing zeros but no decimal point, so 2.0 prints as "2" and 1.5e5 as
    // "150000".
    out += digits + std::string(dp - nd, '0');
  } else {
    out += digits.substr(0, dp) + "." + digits.substr(dp);
  }
  return out;
}

}  // namespace yaml

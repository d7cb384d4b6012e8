/*
 * UTF-8 decoding underlies most of this code: validation, quoting, trimming and field splitting
 * all walk the text one rune at a time through DecodeRune, where an invalid byte counts as a
 * single byte with the value -1. Quote builds a Go-style quoted literal, escaping by rune class.
 * FormatDuration writes its text right to left into a fixed buffer, with FmtFrac and FmtInt each
 * returning the new start position. ParseDuration adds up unsigned nanoseconds, capped at 2^63, so
 * that the most negative duration can still be produced. Split, Join and FormatList work on plain
 * bytes.
 */
#include "lib/base/format.h"

#include <cstdio>

namespace base {

// The caller must pass i < s.size(), since s[i] is read unchecked. Lead bytes C0, C1 and F5 and
// above are rejected outright. For example, C3 A9 gives r = 3, then (3 << 6) | 0x29 = 0xE9, n = 2.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n;
  int32_t r;
  int32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (cc & 0x3F);
  }
  // The `min` check rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800. UTF-16
  // surrogate values and values above U+10FFFF are also refused.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, n};
}

void AppendRune(std::string& out, int32_t r) {
  // Negative values, values out of range and surrogates become U+FFFD, so every append produces
  // valid UTF-8.
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) return false;
    i += n;
  }
  return true;
}

namespace {

// Go's unicode.IsPrint for the code points that reach us in practice: controls,
// non-ASCII spaces, format characters and private use are not printable.
bool IsPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xE0000) return false;
  return true;
}

void AppendHex(std::string& out, const char* prefix, uint32_t v, int width) {
  char buf[16];
  // A 16-byte buffer holds the two-character prefix, up to 8 zero-padded hex digits and the
  // terminating NUL.
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, width, v);
  out += buf;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // Bytes that do not decode are escaped one at a time, so the byte FF becomes \xff and the scan
    // goes on at the next byte.
    if (r < 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        // Printable runes are copied as their original bytes, which DecodeRune has already
        // accepted as valid UTF-8.
        if (IsPrint(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x20 || r == 0x7F) {
          AppendHex(out, "\\x", static_cast<uint32_t>(r), 2);
        } else if (r < 0x10000) {
          AppendHex(out, "\\u", static_cast<uint32_t>(r), 4);
        } else {
          AppendHex(out, "\\U", static_cast<uint32_t>(r), 8);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string FormatList(const std::vector<std::string>& items) { return "[" + Join(items, " ") + "]"; }

namespace {

// Writes the fraction of v/10^prec into buf ending at w, dropping trailing
// zeros and the point when nothing remains; returns the new start and v/10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  // Digits come off least significant first; `print` turns on at the first nonzero digit, so
  // trailing zeros never appear. For v = 1500000000 and prec 9, eight zeros are skipped and then 5
  // is written, giving ".5" with a rest of 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  char buf[32];
  size_t w = sizeof buf;
  bool neg = ns < 0;
  // The magnitude is negated as -(ns+1)+1 in unsigned arithmetic, so INT64_MIN does not overflow.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  constexpr uint64_t kSecond = 1000000000;
  // Below one second, the unit follows the magnitude. For 1500 ns, prec is 3 and the unit is "µs";
  // FmtFrac writes ".5" and leaves 1, which gives "1.5µs".
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // "µ" in UTF-8 is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec, &u);
    w = FmtInt(buf, w, u);
  } else {
    // For 5400 s: there is no fraction, 5400 % 60 = 0 gives "0s", 90 % 60 = 30 gives "30m", and
    // the remaining 1 gives "1h", for "1h30m0s".
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9, &u);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(orig), ErrorKind::kInvalidArgument); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", with or without a sign, is the only form accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  constexpr uint64_t kMax = 1ULL << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // The value is checked both before and after the multiplication, so a digit run above 2^63
      // fails instead of wrapping.
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
    }
    if (overflow) return invalid();
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool over = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Fraction digits beyond what fits in f are skipped rather than rejected, which drops that
        // extra precision.
        if (over) continue;
        if (f > (kMax - 1) / 10) {
          over = true;
          continue;
        }
        f = f * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0) return Fail("time: missing unit in duration " + Quote(orig), ErrorKind::kInvalidArgument);
    std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (unit_text == "ns") unit = 1;
    else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") unit = 1000;
    else if (unit_text == "ms") unit = 1000000;
    else if (unit_text == "s") unit = 1000000000ULL;
    else if (unit_text == "m") unit = 60ULL * 1000000000ULL;
    else if (unit_text == "h") unit = 3600ULL * 1000000000ULL;
    else
      return Fail("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig),
                  ErrorKind::kInvalidArgument);
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5s": v = 1 and f = 5 with scale 10, so v becomes 1e9 + 5 * (1e9 / 10) = 1.5e9.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  // A total of up to 2^63 is negated through total-1, which stays within int64, so -2^63 itself
  // can be returned.
  if (neg) return std::chrono::nanoseconds(-static_cast<int64_t>(total - 1) - 1);
  // A positive total has to fit in int64, so exactly 2^63 is rejected here.
  if (total > kMax - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

namespace {
bool IsSpaceRune(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [r, n] = DecodeRune(s, start);
    // An invalid byte decodes to -1, which is not a space, so trimming stops there.
    if (!IsSpaceRune(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    auto [r, n] = DecodeRune(s, k);
    // If the decode from k does not end exactly at `end`, the tail is broken UTF-8 and is kept.
    if (k + n != end || !IsSpaceRune(r)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool in = false;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // Invalid bytes decode as non-space and are copied into the current field unchanged.
    if (IsSpaceRune(r)) {
      if (in) out.push_back(std::move(cur)), cur.clear();
      in = false;
    } else {
      cur.append(s.substr(i, n));
      in = true;
    }
    i += n;
  }
  if (in) out.push_back(std::move(cur));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // With an empty separator, each byte becomes its own item, and an empty input gives no items.
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    // The search resumes after the separator, so adjacent separators give empty items: "a,,b"
    // split at "," gives "a", "" and "b".
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace base

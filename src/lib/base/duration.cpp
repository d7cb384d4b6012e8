/*
 * Converts between std::chrono::nanoseconds and unit-suffixed text. FormatDuration fills a fixed
 * buffer from its end backwards: first the unit, then FmtFrac's fraction, then FmtInt's integer
 * digits, so nothing needs reversing. ParseDuration reads term after term (number, optional
 * fraction, unit) and sums unsigned nanoseconds capped at 2^63, applying the sign last.
 */
#include "lib/base/duration.h"

#include <cstddef>
#include <cstdint>

#include "lib/base/quote.h"

namespace base {

namespace {

// Writes the fraction of v/10^prec into buf ending at w, dropping trailing
// zeros and the point when nothing remains; returns the new start and v/10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  // Digits come low to high, so trailing zeros are skipped until the first non-zero one: v=1500,
  // prec=3 writes "5" and ".", leaving rest=1.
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
  // Negating ns+1 and adding 1 back keeps the smallest int64 from overflowing; it becomes 2^63 and
  // prints as "-2562047h47m16.854775808s", 25 bytes.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  constexpr uint64_t kSecond = 1000000000;
  // Below a second the unit sets the fraction width: 1500 gives "1.5µs", and 250000000 has six
  // zero digits, giving "250ms".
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
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9, &u);
    // Seconds always print, and minutes print as "0m" when hours exist: 5400 s gives "0s", "30m",
    // "1h", making "1h30m0s".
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
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  // The cap is 2^63 so that the smallest int64 parses; positives are held to 2^63-1 at the end.
  constexpr uint64_t kMax = 1ULL << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // The flag is set before the multiply can wrap, and the loop still consumes the whole digit
      // run.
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
        // Fraction digits past what fits are dropped, not failed; scale stops growing with them.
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
    // A unitless number such as "10" fails here; only a lone "0" is exempt.
    if (k == 0) return Fail("time: missing unit in duration " + Quote(orig));
    std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (unit_text == "ns") unit = 1;
    else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") unit = 1000;
    else if (unit_text == "ms") unit = 1000000;
    else if (unit_text == "s") unit = 1000000000ULL;
    else if (unit_text == "m") unit = 60ULL * 1000000000ULL;
    else if (unit_text == "h") unit = 3600ULL * 1000000000ULL;
    else return Fail("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig));
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // "1.5s" gives f=5, scale=10, adding 5*(1e9/10)=500000000 to 1000000000, truncated.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  if (neg) return std::chrono::nanoseconds(-static_cast<int64_t>(total - 1) - 1);
  if (total > kMax - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace base

/*
 * Parses versions of the form "v" MAJOR[.MINOR[.PATCH[-prerelease][+build]]] into their parts,
 * then validates, orders and rewrites them. Parse walks a string_view from left to right, each
 * helper consuming what it accepts. Short forms fill the missing parts with "0". Build metadata is
 * checked and then dropped. Numbers stay digit strings, so versions of any length compare without
 * overflow.
 */
#include "lib/base/semver.h"

#include <optional>
#include <vector>

namespace semver {
namespace {

struct Parsed {
  std::string major, minor, patch;
  std::string prerelease;  // without the "-"
  bool short_form = false;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// A number without a leading zero; advances `s`.
std::optional<std::string> ParseNum(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  // Rejects no digits and a leading zero: "0" passes because i is 1, while "01" fails.
  if (i == 0 || (i > 1 && s[0] == '0')) return std::nullopt;
  std::string n(s.substr(0, i));
  s.remove_prefix(i);
  return n;
}

// Dot-separated non-empty identifiers up to the end or `stop`; numeric
// identifiers without leading zeros when `numeric_rule`.
bool ParseIdents(std::string_view& s, char stop, bool numeric_rule) {
  // When `stop` is absent, find gives npos and the part runs to the end of the text.
  size_t end = s.find(stop);
  std::string_view part = s.substr(0, end);
  if (part.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = part.find('.', start);
    std::string_view id = part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    bool all_digits = true;
    for (char c : id) {
      if (!IsIdentChar(c)) return false;
      all_digits = all_digits && IsDigit(c);
    }
    // Only all-digit identifiers are held to this: "0" and "0a" pass, "01" fails.
    if (numeric_rule && all_digits && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // `s` advances only on success; on failure it is left as it was.
  s.remove_prefix(part.size());
  return true;
}

std::optional<Parsed> Parse(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  Parsed p;
  auto major = ParseNum(v);
  if (!major) return std::nullopt;
  p.major = *major;
  // "v1" ends here as 1.0.0. "v1-rc" fails below, since '-' is not '.', so short forms take no
  // suffix.
  if (v.empty()) {
    p.minor = p.patch = "0";
    p.short_form = true;
    return p;
  }
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  auto minor = ParseNum(v);
  if (!minor) return std::nullopt;
  p.minor = *minor;
  if (v.empty()) {
    p.patch = "0";
    p.short_form = true;
    return p;
  }
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  auto patch = ParseNum(v);
  if (!patch) return std::nullopt;
  p.patch = *patch;
  if (!v.empty() && v[0] == '-') {
    v.remove_prefix(1);
    std::string_view before = v;
    if (!ParseIdents(v, '+', true)) return std::nullopt;
    // The pre-release is the span ParseIdents consumed. For "rc.1+b", `v` keeps "+b", so 6 - 2 = 4
    // bytes give "rc.1".
    p.prerelease = std::string(before.substr(0, before.size() - v.size()));
  }
  if (!v.empty() && v[0] == '+') {
    v.remove_prefix(1);
    // Build identifiers may have leading zeros and are not stored, so Compare and Canonical ignore
    // them.
    if (!ParseIdents(v, '\0', false)) return std::nullopt;
  }
  // Trailing text such as "v1.2.3x" makes the version invalid.
  if (!v.empty()) return std::nullopt;
  return p;
}

int CompareNum(const std::string& a, const std::string& b) {
  // With no leading zeros, more digits means larger: "10" against "9" gives 1 by size alone. Equal
  // sizes compare as text.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool AllDigits(std::string_view s) {
  for (char c : s)
    if (!IsDigit(c)) return false;
  // An empty identifier counts as non-numeric.
  return !s.empty();
}

int ComparePrerelease(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release ranks above its pre-releases
  if (b.empty()) return -1;
  auto xa = SplitDots(a), xb = SplitDots(b);
  // Ties on every shared identifier fall to the count: "rc.1" against "rc.1.2" gives -1.
  for (size_t i = 0; i < xa.size() && i < xb.size(); ++i) {
    bool na = AllDigits(xa[i]), nb = AllDigits(xb[i]);
    if (na && nb) {
      int c = CompareNum(std::string(xa[i]), std::string(xb[i]));
      if (c != 0) return c;
    } else if (na != nb) {
      return na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (xa[i] != xb[i]) {
      // Plain byte order, so uppercase sorts first: "Beta" < "alpha".
      return xa[i] < xb[i] ? -1 : 1;
    }
  }
  if (xa.size() == xb.size()) return 0;
  return xa.size() < xb.size() ? -1 : 1;
}

}  // namespace

bool IsValid(std::string_view v) { return Parse(v).has_value(); }

int Compare(std::string_view a, std::string_view b) {
  auto pa = Parse(a), pb = Parse(b);
  // Two invalid versions compare equal; an invalid one ranks below any valid one.
  if (!pa && !pb) return 0;
  if (!pa) return -1;
  if (!pb) return 1;
  if (int c = CompareNum(pa->major, pb->major)) return c;
  if (int c = CompareNum(pa->minor, pb->minor)) return c;
  if (int c = CompareNum(pa->patch, pb->patch)) return c;
  return ComparePrerelease(pa->prerelease, pb->prerelease);
}

std::string Major(std::string_view v) {
  auto p = Parse(v);
  return p ? "v" + p->major : "";
}

std::string Canonical(std::string_view v) {
  auto p = Parse(v);
  if (!p) return "";
  // "v1" becomes "v1.0.0", and "v1.2.3-rc+b" becomes "v1.2.3-rc".
  std::string out = "v" + p->major + "." + p->minor + "." + p->patch;
  if (!p->prerelease.empty()) out += "-" + p->prerelease;
  return out;
}

}  // namespace semver

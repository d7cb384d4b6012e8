/*
 * Checks names against the DNS-1123 label and subdomain rules, percent-encodes URL components and
 * header keys, and checks TLS server names. IsPart tests one part that holds no dots, and
 * IsSubdomain splits on dots and tests each part. The Check functions wrap these tests and word
 * their refusals through Refuse. The two escapers share PercentEncode and differ only in which
 * bytes they keep.
 */
#include "lib/kube/names.h"

#include <arpa/inet.h>

#include <cstring>

#include "lib/base/quote.h"

namespace kube {
namespace {

constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxSubdomain = 253;

constexpr const char* kLabelRule =
    "must be a DNS-1123 label (at most 63 characters: lower-case letters, digits and '-', starting and ending with a "
    "letter or digit)";
constexpr const char* kSubdomainRule =
    "must be a DNS-1123 subdomain (at most 253 characters: lower-case letters, digits, '-' and '.', each part "
    "between dots starting and ending with a letter or digit)";

bool LowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One part between dots: letters, digits and "-", starting and ending with a
// letter or digit; no length limit of its own.
bool IsPart(std::string_view s, bool any_case) {
  auto alnum = [any_case](char c) { return LowerAlnum(c) || (any_case && c >= 'A' && c <= 'Z'); };
  if (s.empty() || !alnum(s.front()) || !alnum(s.back())) return false;
  for (char c : s)
    if (!alnum(c) && c != '-') return false;
  return true;
}

bool IsSubdomain(std::string_view s, bool any_case) {
  if (s.empty() || s.size() > kMaxSubdomain) return false;
  for (size_t start = 0;;) {
    size_t dot = s.find('.', start);
    // Each dot ends a part, so a leading, trailing or doubled dot yields an empty part and fails;
    // "a..b" is refused at its middle part.
    if (!IsPart(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start), any_case))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

base::Result<void> Refuse(std::string_view what, std::string_view value, const char* rule) {
  return base::Fail("invalid " + std::string(what) + " " + base::Quote(value) + ": " + rule);
}

}  // namespace

base::Result<void> CheckDNS1123Label(std::string_view what, std::string_view value) {
  // The 63-character limit is tested here because IsPart has no limit of its own.
  if (value.size() > kMaxLabel || !IsPart(value, false)) return Refuse(what, value, kLabelRule);
  return {};
}

base::Result<void> CheckDNS1123Subdomain(std::string_view what, std::string_view value) {
  if (!IsSubdomain(value, false)) return Refuse(what, value, kSubdomainRule);
  return {};
}

namespace {

// Every byte but those `kept` as %XX.
template <class Kept>
std::string PercentEncode(std::string_view value, Kept kept) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Bytes are taken unsigned, so a byte above 127 still splits into two hex digits: a space
  // becomes %20 and a slash becomes %2F.
  for (unsigned char c : value) {
    if (kept(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool Alnum(unsigned char c) { return LowerAlnum(static_cast<char>(c)) || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string EscapeComponent(std::string_view value) {
  return PercentEncode(value, [](unsigned char c) { return Alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; });
}

std::string EscapeHeaderKey(std::string_view key) {
  return PercentEncode(key, [](unsigned char c) {
    // A zero byte is ruled out first, because strchr would match the string's terminator and keep
    // the byte.
    return Alnum(c) || (c != '\0' && std::strchr("!#$&'*+-.^_`|~", c) != nullptr);
  });
}

base::Result<void> CheckServerName(std::string_view name) {
  // Copied so that inet_pton gets a terminated string; addr has room for an IPv6 address.
  std::string text(name);
  unsigned char addr[16];
  if (inet_pton(AF_INET, text.c_str(), addr) == 1 || inet_pton(AF_INET6, text.c_str(), addr) == 1) return {};
  // A name that is neither address form must be a subdomain in any case, so "Example.COM" passes.
  if (IsSubdomain(name, true)) return {};
  return base::Fail("invalid tls-server-name " + base::Quote(name) + ": must be a host name or an IP address");
}

}  // namespace kube

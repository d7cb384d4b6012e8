/*
 * Handles URL text: escaping and unescaping of its parts, a parser that splits a text into scheme,
 * user information, host, path, query and fragment, and an assembler that writes a Url back, with
 * or without its password masked. ParseUrl accepts only texts whose written form parses to the
 * same Url, because URLs travel on as text. ResolveUrl parses both of its inputs that way and
 * removes dot segments from a merged path. The helpers at the end work on raw text that may not
 * parse at all: masking passwords, recognising a scheme prefix and checking a port.
 */
#include <cctype>
#include <charconv>

#include "lib/base/casemap.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/http/http.h"

namespace http {
namespace {

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

enum class Part { kPathSegment, kQueryValue, kUserInfo };

// Every byte that is not kept becomes %XX in upper-case hex. In a query value a space becomes '+'
// and a '+' becomes %2B, so the output cannot be misread. As a path segment "a b/c" gives
// "a%20b%2Fc"; as a query value it gives "a+b%2Fc".
std::string Escape(std::string_view s, Part part) {
  static const char kHex[] = "0123456789ABCDEF";
  // Besides the unreserved characters, each part keeps the reserved ones that
  // cannot end or split it.
  std::string_view kept = part == Part::kPathSegment ? "$&+:=@" : part == Part::kUserInfo ? "$&+,;=" : "";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c) || kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && part == Part::kQueryValue) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' that is not followed by two hex digits is copied unchanged, so "%4" and "%zz" survive as
// written, while "%41" becomes 'A'. A '+' decoded from %2B is added before the plus check runs, so
// it never turns into a space.
std::string UnescapeImpl(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && s[i] == '+') ? ' ' : s[i];
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, Part::kPathSegment); }
std::string QueryEscape(std::string_view s) { return Escape(s, Part::kQueryValue); }
std::string Unescape(std::string_view s) { return UnescapeImpl(s, false); }
std::string QueryUnescape(std::string_view s) { return UnescapeImpl(s, true); }

// For a bracketed host the name is the text inside the brackets, so "[::1]:8080" gives "::1"; with
// no closing bracket it is everything after '['. For any other host, the part after the last colon
// is dropped: "example.com:80" gives "example.com".
std::string Url::Hostname() const {
  if (!host.empty() && host[0] == '[') {
    auto end = host.find(']');
    return end == std::string::npos ? host.substr(1) : host.substr(1, end - 1);
  }
  auto colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

// A port exists only after a colon that follows the last ']', so "[::1]" gives "" and "[::1]:443"
// gives "443". No default port is filled in; callers add 80 or 443 themselves.
std::string Url::Port() const {
  auto close = host.rfind(']');
  auto colon = host.rfind(':');
  if (colon == std::string::npos || (close != std::string::npos && colon < close)) return "";
  return host.substr(colon + 1);
}

static std::string Assemble(const Url& u, bool redact) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  // A path that starts with "//" needs the (empty) authority in front of it,
  // or it would read as one.
  if (!u.scheme.empty() || !u.host.empty() || !u.user.empty() || !u.password.empty() || u.path.starts_with("//")) {
    out += "//";
    if (!u.user.empty() || !u.password.empty()) {
      out += Escape(u.user, Part::kUserInfo);
      if (!u.password.empty()) out += redact ? ":xxxxx" : ":" + Escape(u.password, Part::kUserInfo);
      out += "@";
    }
    out += u.host;
  }
  // Without the '/', a relative path would run into the host name.
  if (!u.path.empty() && u.path[0] != '/' && !u.host.empty()) out += "/";
  out += u.path;
  if (!u.raw_query.empty()) out += "?" + u.raw_query;
  if (!u.fragment.empty()) out += "#" + u.fragment;
  return out;
}

std::string Url::String() const { return Assemble(*this, false); }
std::string Url::Redacted() const { return Assemble(*this, true); }

namespace {

// Pieces are cut off in a fixed order: the fragment at the first '#', then the scheme, the query,
// and the authority. A '?' after the '#' therefore belongs to the fragment. User information is
// split at the last '@' and then at its first ':', and both halves are unescaped. The host is kept
// raw, and its port is only checked for digits; PortInRange checks the range.
base::Result<Url> Parse(std::string_view s) {
  // The text may be a URL with a password that failed to parse.
  auto fail = [&](const std::string& why) { return base::Fail("parse " + base::Quote(MaskUserInfo(s)) + ": " + why); };
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  Url u;
  std::string_view rest = s;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // A scheme is a letter, then letters, digits, "+", "-" or ".", up to a
  // colon; any other character first means there is none.
  for (size_t i = 0; i < rest.size(); i++) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'))) continue;
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = base::AsciiToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.empty() && !rest.starts_with("/")) {
    // "h:host:5" names no host: an opaque text, which no request here can
    // use, and which would print as the different "h://host:5".
    if (!u.scheme.empty()) return fail("opaque URL (no \"//\" after the scheme) is not supported");
    // Without a scheme, a colon in the first segment would read back as a scheme once written.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return fail("first path segment in URL cannot contain colon");
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      auto c = info.find(':');
      u.user = Unescape(info.substr(0, c));
      if (c != std::string_view::npos) u.password = Unescape(info.substr(c + 1));
    }
    for (unsigned char c : authority) {
      if (c == ' ' || c == '%' || c == '\\')
        return fail("invalid character " + base::Quote(std::string(1, c)) + " in host name");
    }
    u.host = std::string(authority);
    if (!u.host.empty() && u.host[0] == '[' && u.host.find(']') == std::string::npos) {
      return fail("missing ']' in host");
    }
    std::string port = u.Port();
    for (unsigned char c : port) {
      if (!std::isdigit(c)) return fail("invalid port " + base::Quote(":" + port) + " after host");
    }
  }
  u.path = std::string(rest);
  return u;
}

bool Same(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.user == b.user && a.password == b.password && a.host == b.host && a.path == b.path &&
         a.raw_query == b.raw_query && a.fragment == b.fragment;
}

}  // namespace

base::Result<Url> ParseUrl(std::string_view s) {
  auto u = Parse(s);
  if (!u) return u;
  // A URL is passed on as its text: what does not read back as the same URL
  // would change meaning on the way.
  auto again = Parse(u->String());
  if (!again || !Same(*again, *u))
    return base::Fail("parse " + base::Quote(s) + ": URL does not read back the same when written");
  return u;
}

base::Result<std::string> ResolveUrl(std::string_view base, std::string_view ref) {
  auto b = ParseUrl(base);
  if (!b) return base::Fail(b.error());
  auto r = ParseUrl(ref);
  if (!r) return base::Fail(r.error());
  if (!r->scheme.empty()) return r->String();
  Url out = *b;
  out.fragment = r->fragment;
  if (ref.starts_with("//")) {
    r->scheme = b->scheme;
    return r->String();
  }
  if (r->path.empty()) {
    if (!r->raw_query.empty() || ref.starts_with("?")) out.raw_query = r->raw_query;
    return out.String();
  }
  out.raw_query = r->raw_query;
  std::string path;
  if (r->path[0] == '/') {
    path = r->path;
  } else {
    // The base path up to and including its last '/', or "/" when the base has none.
    std::string dir = b->path.substr(0, b->path.rfind('/') == std::string::npos ? 0 : b->path.rfind('/') + 1);
    if (dir.empty()) dir = "/";
    path = dir + r->path;
  }
  // Remove dot segments.
  std::vector<std::string> parts;
  // The trailing '/' has to be noted before splitting, which loses it: "/a/." resolves to "/a/",
  // not "/a".
  bool trailing = path.ends_with("/") || path.ends_with("/.") || path.ends_with("/..");
  for (auto& seg : base::Split(path, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  out.path = "/" + base::Join(parts, "/");
  if (trailing && out.path != "/") out.path += "/";
  return out.String();
}

}  // namespace http

namespace http {

std::string MaskUserInfo(std::string_view text) {
  const size_t slashes = text.find("//");
  if (slashes == std::string_view::npos) return std::string(text);
  const size_t start = slashes + 2;
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  const size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + "xxxxx" + std::string(text.substr(at));
}

// Only the first "://" is examined, and the part before it must be a letter followed by letters,
// digits, '+', '-' or '.'. "host:80" is therefore not a scheme.
bool StartsWithScheme(std::string_view s) {
  const size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s.substr(1, sep - 1))
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// Takes one to five characters, all digits that from_chars reads whole, with a value from 1 to
// 65535, so "0" and "65536" are refused.
bool PortInRange(std::string_view port) {
  if (port.size() > 5) return false;
  unsigned n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  return ec == std::errc() && end == port.data() + port.size() && n >= 1 && n <= 65535;
}

bool StartsWithProxyScheme(std::string_view s) {
  if (!StartsWithScheme(s)) return false;
  const std::string scheme = base::AsciiToLower(s.substr(0, s.find("://")));
  for (const char* known : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"})
    if (scheme == known) return true;
  return false;
}

std::string MaskProxyUrl(std::string_view url) {
  if (StartsWithScheme(url)) {
    std::string masked = MaskUserInfo(url);
    // "u://pw@h" may also be the user u with the password //pw, as a text
    // without a scheme: unless a proxy's scheme says otherwise, one whose
    // reading as a URL masks nothing is read that way.
    if (masked != url || StartsWithProxyScheme(url)) return masked;
  }
  // Without a scheme in front, the text may begin with user information.
  return MaskUserInfo("//" + std::string(url)).substr(2);
}

}  // namespace http

#include "lib/kube/proxy.h"

#include <arpa/inet.h>

#include <cstring>

#include "lib/base/casemap.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/http/http.h"

namespace kube {
namespace {

std::string DefaultPort(const std::string& scheme) {
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return "80";
}

// An IPv4 or IPv6 address in 16 bytes (IPv4 mapped), or none.
std::optional<std::array<unsigned char, 16>> ParseIp(const std::string& s) {
  std::array<unsigned char, 16> a{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &v4, 4);
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.data()) == 1) return a;
  return std::nullopt;
}

bool IsLoopback(const std::array<unsigned char, 16>& ip) {
  static const unsigned char v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bool v4 = std::all_of(ip.begin(), ip.begin() + 10, [](unsigned char c) { return c == 0; }) && ip[10] == 0xff &&
            ip[11] == 0xff;
  return (v4 && ip[12] == 127) || std::memcmp(ip.data(), v6_loopback, 16) == 0;
}

// Whether `ip` lies in the range "ADDRESS/BITS"; false when it is not one.
bool InCidr(const std::string& cidr, const std::array<unsigned char, 16>& ip) {
  auto slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  std::string addr = cidr.substr(0, slash), bits_text = cidr.substr(slash + 1);
  auto net = ParseIp(addr);
  if (!net || bits_text.empty() || bits_text.size() > 3 ||
      !std::all_of(bits_text.begin(), bits_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  int bits = std::stoi(bits_text);
  bool v4 = addr.find(':') == std::string::npos;
  if (bits > (v4 ? 32 : 128)) return false;
  if (v4) bits += 96;
  for (int i = 0; i < 128; ++i) {
    if (i >= bits) break;
    unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((ip[i / 8] & mask) != ((*net)[i / 8] & mask)) return false;
  }
  return true;
}

// Whether the environment's proxy applies to host:port, after NO_PROXY.
bool UseProxy(const std::string& no_proxy, const std::string& host, const std::string& port) {
  if (host == "localhost") return false;
  auto ip = ParseIp(host);
  if (ip && IsLoopback(*ip)) return false;
  for (std::string entry : base::Split(no_proxy, ",")) {
    entry = base::AsciiToLower(base::TrimSpace(entry));
    if (entry.empty()) continue;
    if (entry == "*") return false;
    if (entry.find('/') != std::string::npos) {
      if (ip && InCidr(entry, *ip)) return false;
      continue;
    }
    // "host:port", "[v6]:port", or a host alone.
    std::string ehost = entry, eport;
    if (entry.starts_with('[')) {
      auto close = entry.find(']');
      if (close == std::string::npos) continue;
      ehost = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') eport = entry.substr(close + 2);
    } else if (auto colon = entry.find(':');
               colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
      ehost = entry.substr(0, colon);
      eport = entry.substr(colon + 1);
    }
    if (ehost.empty()) continue;
    bool port_ok = eport.empty() || eport == port;
    if (auto eip = ParseIp(ehost)) {
      if (ip && *eip == *ip && port_ok) return false;
      continue;
    }
    if (ehost.starts_with("*.")) ehost = ehost.substr(1);
    bool match_host = ehost[0] != '.';
    if (match_host) ehost = "." + ehost;
    if ((host.ends_with(ehost) || (match_host && host == ehost.substr(1))) && port_ok) return false;
  }
  return true;
}

}  // namespace

std::string Proxy::CurlUrl() const {
  http::Url u;
  u.scheme = scheme == "socks5" ? "socks5h" : scheme;
  u.user = username;
  u.password = password;
  u.host = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  return u.String();
}

namespace {

// A ':' in the host outside brackets is what is left of a password that
// ended early ("http://u:pa://ss@proxy" reads as the host "u:pa:").
bool SaneHost(const http::Url& u) {
  return !u.host.empty() && (u.host.starts_with('[') || u.Hostname().find(':') == std::string::npos);
}

}  // namespace

base::Result<Proxy> ParseProxyUrl(std::string_view url, bool strict) {
  auto u = http::ParseUrl(url);
  // "host:port" names an HTTP proxy; a text that has a scheme is taken as it
  // is, parsed or not.
  if (!strict && !http::StartsWithScheme(url) && (!u || u->scheme.empty() || u->host.empty())) {
    if (auto with_scheme = http::ParseUrl("http://" + std::string(url)); with_scheme && !with_scheme->host.empty())
      u = with_scheme;
  }
  if (!u) {
    // The parser's words quote parts of the text, which may be parts of a
    // password: they are shown only for a text without user information.
    if (std::string(url).find('@') != std::string::npos) return base::Fail("the URL does not parse");
    std::string message = u.error().Message();
    return base::Fail(message);
  }
  std::string scheme = u->scheme == "socks5h" && !strict ? "socks5" : u->scheme;
  if (scheme != "http" && scheme != "https" && scheme != "socks5")
    return base::Fail("unsupported scheme " + base::Quote(u->scheme) + ", must be http, https, or socks5");
  Proxy p;
  p.scheme = scheme;
  p.host = u->Hostname();
  p.port = u->Port().empty() ? DefaultPort(scheme) : u->Port();
  p.username = u->user;
  p.password = u->password;
  if (p.host.empty()) return base::Fail("no host in the proxy URL");
  if (!SaneHost(*u)) return base::Fail("the URL does not parse");
  // libcurl would refuse it later, in words that quote the whole URL.
  if (!http::PortInRange(p.port)) return base::Fail("the port must be a number from 1 to 65535");
  return p;
}

base::Result<std::optional<Proxy>> ProxyFor(const RestConfig& config) {
  if (!config.proxy_url.empty()) {
    auto p = ParseProxyUrl(config.proxy_url, true);
    if (!p)
      return base::Fail(
          base::Error::Wrap(p.error(), "invalid proxy-url " + base::Quote(http::MaskProxyUrl(config.proxy_url))));
    return std::optional<Proxy>(*p);
  }
  auto server = http::ParseUrl(config.host);
  if (!server) return base::Fail(server.error());
  const std::string& raw = server->scheme == "https" ? config.proxy_env.https_proxy : config.proxy_env.http_proxy;
  if (raw.empty()) return std::optional<Proxy>();
  std::string host = base::AsciiToLower(server->Hostname());
  std::string port = server->Port().empty() ? DefaultPort(server->scheme) : server->Port();
  if (!UseProxy(config.proxy_env.no_proxy, host, port)) return std::optional<Proxy>();
  auto p = ParseProxyUrl(raw, false);
  if (!p)
    return base::Fail(base::Error::Wrap(p.error(), "invalid proxy address " + base::Quote(http::MaskProxyUrl(raw))));
  return std::optional<Proxy>(*p);
}

}  // namespace kube

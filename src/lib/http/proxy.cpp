// The environment's proxy variables, read and checked here rather than left
// to libcurl, whose complaint about an address it cannot use quotes the
// address whole, password and all.
#include <algorithm>
#include <cstdlib>
#include <initializer_list>

#include "lib/base/casemap.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/http/internal.h"

namespace http {
namespace {

EnvironmentProxies::Choice FirstSet(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (const char* v = std::getenv(name); v && *v) return {name, v};
  return {};
}

bool IsLoopbackName(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// Whether NO_PROXY names the host, by name (and its subdomains) or as the
// same address; "*" names every host. What this does not recognise libcurl
// still checks once the proxy is known to be valid.
bool NotProxied(const std::string& no_proxy, const std::string& host) {
  for (std::string entry : base::Split(no_proxy, ",")) {
    entry = base::AsciiToLower(base::TrimSpace(entry));
    if (entry == "*") return true;
    if (entry.starts_with('[')) {
      entry = entry.substr(1, entry.find(']') == std::string::npos ? std::string::npos : entry.find(']') - 1);
    } else if (auto colon = entry.find(':'); colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
      entry = entry.substr(0, colon);
    }
    while (entry.starts_with('.')) entry.erase(0, 1);
    if (entry.empty()) continue;
    if (host == entry || host.ends_with("." + entry)) return true;
  }
  return false;
}

// The address in the form libcurl gets it, or why it cannot be one. The
// reasons never quote the address: a password may be any part of it.
base::Result<std::string> CheckedProxy(const std::string& value) {
  const std::string text = StartsWithScheme(value) ? value : "http://" + value;
  auto u = ParseUrl(text);
  if (!u) return base::Fail("it does not parse as a URL");
  static const char* const kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (std::find(std::begin(kSchemes), std::end(kSchemes), u->scheme) == std::end(kSchemes))
    return base::Fail("unsupported scheme " + base::Quote(u->scheme) +
                      " (want http, https, socks4, socks4a, socks5 or socks5h)");
  // A ':' left in the host outside brackets is part of a password cut short.
  if (u->Hostname().empty() || (!u->host.starts_with('[') && u->Hostname().find(':') != std::string::npos))
    return base::Fail("it names no host");
  if (!(u->path.empty() || u->path == "/") || !u->raw_query.empty() || !u->fragment.empty())
    return base::Fail("a proxy address holds no path, query or fragment");
  if (const std::string port = u->Port(); !port.empty() && !PortInRange(port))
    return base::Fail("the port must be a number from 1 to 65535");
  Url out;
  out.scheme = u->scheme;
  out.user = u->user;
  out.password = u->password;
  out.host = u->host;
  return out.String();
}

}  // namespace

EnvironmentProxies EnvironmentProxies::Read() {
  EnvironmentProxies env;
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* v = std::getenv(name); v && *v) {
      env.no_proxy = v;
      break;
    }
  }
  // Loopback is never proxied.
  env.no_proxy += std::string(env.no_proxy.empty() ? "" : ",") + "localhost,127.0.0.1,::1";
  // libcurl's own choice of variables: only the lower-case http_proxy, which
  // a CGI environment cannot set from a request header.
  env.http = FirstSet({"http_proxy", "all_proxy", "ALL_PROXY"});
  env.https = FirstSet({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  return env;
}

base::Result<std::string> ProxyForRequest(const ClientOptions& options, const EnvironmentProxies& env,
                                          const Url& url) {
  if (options.proxy) return *options.proxy;
  const EnvironmentProxies::Choice& choice = url.scheme == "https" ? env.https : env.http;
  if (choice.value.empty()) return std::string();
  const std::string host = base::AsciiToLower(url.Hostname());
  if (IsLoopbackName(host) || NotProxied(env.no_proxy, host)) return std::string();
  auto proxy = CheckedProxy(choice.value);
  if (!proxy)
    return base::Fail("invalid proxy address in " + choice.variable + ": " +
                      base::Quote(MaskProxyUrl(choice.value)) + ": " + proxy.error().Message());
  return proxy;
}

}  // namespace http

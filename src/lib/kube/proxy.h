// The one proxy decision of the REST calls and of exec: the cluster's
// proxy-url when set, else the environment's proxy variables with NO_PROXY.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/kube/config.h"

namespace kube {

struct Proxy {
  std::string scheme;  // "http", "https" or "socks5"
  std::string host;    // without brackets
  std::string port;
  std::string username, password;  // decoded; empty when none
  // The proxy in the form libcurl takes: the port always written, SOCKS5 with
  // the server's name resolved by the proxy, as kubectl has it.
  std::string CurlUrl() const;
};

// A proxy URL as kubeconfig's proxy-url holds it; `strict` refuses a text
// without a scheme, which the environment variables may omit ("host:3128").
base::Result<Proxy> ParseProxyUrl(std::string_view url, bool strict);

// The proxy of every connection to the configuration's server, or none. An
// environment proxy is not used for loopback servers nor for the hosts
// NO_PROXY names (a name and its subdomains, ".name" and "*.name" for
// subdomains only, an address or a CIDR range, optionally with a port; "*"
// for all).
base::Result<std::optional<Proxy>> ProxyFor(const RestConfig& config);

}  // namespace kube

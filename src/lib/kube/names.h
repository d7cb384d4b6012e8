// Kubernetes' own rules for the names that go into API paths, and the escaping
// of every value that goes into a request URL.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace kube {

// A DNS-1123 label (namespaces): at most 63 lower-case letters, digits and
// "-", starting and ending with a letter or digit. Refusals read
// `invalid WHAT "VALUE": must be a DNS-1123 label (...)`.
base::Result<void> CheckDNS1123Label(std::string_view what, std::string_view value);
// A DNS-1123 subdomain (ConfigMaps, Secrets, Pods, ServiceAccounts, ...):
// labels as above joined by ".", at most 253 characters in all.
base::Result<void> CheckDNS1123Subdomain(std::string_view what, std::string_view value);

// A path segment or query value with everything but the unreserved
// characters (letters, digits, "-", ".", "_", "~") percent-encoded, so that
// no value can end a segment, start a query or a fragment.
std::string EscapeComponent(std::string_view value);
// A header name's bytes outside the token characters, and "%", as %XX: how
// a key of impersonation extras goes into its header's name.
std::string EscapeHeaderKey(std::string_view key);

// A TLS server name as a kubeconfig gives it: a host name (letters, digits,
// "-" and "." in DNS-1123 form, any case) or an IP address.
base::Result<void> CheckServerName(std::string_view name);

}  // namespace kube

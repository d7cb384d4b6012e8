// Connection settings of a Kubernetes API server, loaded from kubeconfig files
// by the usual default rules, or from the pod's service account.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/http.h"
#include "lib/kube/credentials.h"

namespace kube {

// The proxy variables of the environment the configuration was loaded in.
struct ProxyEnvironment {
  std::string http_proxy, https_proxy, no_proxy;
};

// Whom the requests act as instead of the authenticated user.
struct Impersonation {
  std::string user, uid;  // no impersonation without a user
  std::vector<std::string> groups;
  std::vector<std::pair<std::string, std::vector<std::string>>> extra;  // by key, in key order
};

struct RestConfig {
  // Scheme, host, port and an optional path prefix; no trailing "/", and no
  // user information (loading moves it into username and password).
  std::string host;
  http::TlsConfig tls;
  std::string tls_server_name;  // name to verify instead of the host's
  std::string bearer_token;
  // The user's tokenFile, read again as it changes; bearer_token is then
  // what it held when loaded, or, while it cannot be read, the kubeconfig's
  // own token.
  std::shared_ptr<TokenFile> token_file;
  std::string username, password;
  Impersonation impersonate;
  std::string user_agent;  // the program's name on every request; none when empty
  std::string proxy_url;   // the cluster's proxy-url; empty: the environment's proxy, if any
  ProxyEnvironment proxy_env;
  // The user's exec plugin, shared by the copies of the configuration so that
  // REST calls and exec reuse one credential. Only for users without a
  // token, a user name or a client certificate.
  std::shared_ptr<ExecPlugin> exec_plugin;
};

// The headers that say who a request comes from, for REST calls and exec
// alike: `plugin`'s token (the exec plugin's current credential), else the
// token (from the token file when there is one), else Basic credentials;
// then the impersonation headers. Gives the bearer token sent, if any.
std::string SetIdentityHeaders(const RestConfig& config, const Credential& plugin, http::Headers& headers);

// The server URL of the configuration, parsed; without user information.
base::Result<http::Url> ServerUrl(const RestConfig& config);

// Where loading looks; tests replace the environment and the service-account
// directory.
struct LoadEnvironment {
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::string home;  // the user's home directory
  std::string service_account_dir = "/var/run/secrets/kubernetes.io/serviceaccount";
};
LoadEnvironment ProcessEnvironment();

// Returned (testable with Is) when no kubeconfig gives any configuration and the
// process does not run in a pod.
const base::Error& ErrEmptyConfig();

// The files KUBECONFIG lists (separated by ":"; missing files skipped), else
// HOME/.kube/config. Names defined in several files take the first file's
// definition; the first current-context set wins. The current context selects
// cluster and user; its namespace is not read. Relative paths in a file are
// relative to that file's directory, and every file is read with a limit.
// A file is read as kubectl reads it (plain yes/no, on/off, y/n are
// booleans) and refused, naming the field, when a field holds a value of
// the wrong type, when two clusters, users or contexts share a name, or when
// it gives an apiVersion other than v1 or a kind other than Config.
// A user's exec plugin is not run here but when a request first needs its
// credential; a cluster's proxy-url must be an http, https or socks5 URL.
// A server reached over plain HTTP gets no credentials at all (no token,
// Basic credentials, client certificate or exec plugin), impersonation
// alone.
base::Result<RestConfig> LoadDefaultConfig(const LoadEnvironment& env = ProcessEnvironment());

// The path the rules fall back to: HOME/.kube/config.
std::string DefaultKubeconfigPath(const LoadEnvironment& env = ProcessEnvironment());

// The pod's service-account configuration, when running inside one.
base::Result<RestConfig> InClusterConfig(const LoadEnvironment& env = ProcessEnvironment());

// Standard base64 with padding, as kubeconfig and Secret data carry it.
base::Result<std::string> DecodeBase64(std::string_view text);

}  // namespace kube

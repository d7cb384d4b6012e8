/*
 * Builds a RestConfig for talking to an API server, from kubeconfig files or, when those give
 * nothing, from the in-cluster service-account environment. It also fills each request's identity
 * headers and checks the server URL. KubeconfigFiles picks the paths, and LoadFiles reads each one
 * through MergeFile into one Merged set. In that set the first definition of a name and the first
 * current-context win. LoadDefaultConfig then resolves the current context: ClusterSettings fills
 * server, TLS and proxy and returns ServerFacts, and only after that can UserSettings add
 * impersonation, static credentials or an exec plugin, because the plugin's cluster info reads the
 * cluster half of the RestConfig. SetIdentityHeaders and ServerUrl are used per request on the
 * finished RestConfig.
 */
#include "lib/kube/config.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "lib/base/base64.h"
#include "lib/base/file.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/crypto/tls.h"
#include "lib/json/json.h"
#include "lib/kube/kubeconfig_file.h"
#include "lib/kube/names.h"
#include "lib/kube/proxy.h"
#include "lib/yaml/generic.h"

namespace kube {
namespace {

namespace fs = std::filesystem;

// Far beyond any kubeconfig of many clusters; a device that never ends is
// refused once it passes this.
constexpr size_t kMaxKubeconfigBytes = 16 << 20;

base::Error Invalid(std::string msg) { return base::Error(std::move(msg)); }

// A missing field and a non-string field both read as "", so absent and empty settings are treated
// alike.
std::string Str(const json::Value* v) { return v && v->IsString() ? v->AsString() : ""; }
// Only a JSON true counts; a string "true" or a number reads as false.
bool Bool(const json::Value* v) { return v && v->IsBool() && v->AsBool(); }

// The proxy variables, the upper-case name first, as kubectl reads them.
ProxyEnvironment ProxyEnvironmentOf(const LoadEnvironment& env) {
  auto any = [&](const char* upper, const char* lower) -> std::string {
    for (const char* n : {upper, lower})
      if (auto v = env.getenv(n); v && !v->empty()) return *v;
    return "";
  };
  return {any("HTTP_PROXY", "http_proxy"), any("HTTPS_PROXY", "https_proxy"), any("NO_PROXY", "no_proxy")};
}

// The defining file's directory is kept so that relative certificate, token and command paths
// resolve against that file, not the working directory.
struct Named {
  json::Value body;
  std::string dir;  // directory of the file that defined it
};

struct Merged {
  // Keyed by entry name; a name seen in an earlier file is never replaced by a later one.
  std::map<std::string, Named> clusters, users, contexts;
  std::string current_context;
  bool Empty() const { return clusters.empty() && users.empty() && contexts.empty() && current_context.empty(); }
};

// Validates the whole file before merging any of it, so a rejected file adds nothing to `m`.
base::Result<void> MergeFile(const std::string& path, const std::string& text, Merged& m) {
  auto fail = [&](const std::string& why) {
    return base::Fail(Invalid("error loading config file " + base::Quote(path) + ": " + why));
  };
  auto decoded = DecodeKubeconfig(text);
  if (!decoded) return fail(decoded.error().Message());
  const json::Value& doc = *decoded;
  // An empty file decodes as null and merges nothing; it is not an error.
  if (doc.IsNull()) return {};
  if (!doc.IsObject()) return fail("a kubeconfig must be a mapping");
  if (auto ok = CheckKubeconfig(doc); !ok) return fail(ok.error().Message());
  std::string dir = fs::path(path).parent_path().string();
  struct Section {
    const char* list;
    const char* item;
    std::map<std::string, Named>* into;
  } sections[] = {
      {"clusters", "cluster", &m.clusters}, {"users", "user", &m.users}, {"contexts", "context", &m.contexts}};
  for (const auto& s : sections) {
    const json::Value* list = doc.Find(s.list);
    if (!list || list->IsNull()) continue;
    for (const auto& entry : list->AsArray()) {
      std::string name = Str(entry.Find("name"));
      const json::Value* body = entry.Find(s.item);
      // Unnamed entries cannot be referenced by a context, so they are dropped.
      if (name.empty()) continue;
      // try_emplace keeps the first: if files A then B both define cluster "prod", A's body and
      // A's directory are used. A missing or non-object body becomes an empty object.
      s.into->try_emplace(name, Named{body && body->IsObject() ? *body : json::Value(json::Object{}), dir});
    }
  }
  // Only the first file that names a current context sets it.
  if (m.current_context.empty()) m.current_context = Str(doc.Find("current-context"));
  return {};
}

std::string Resolve(const std::string& dir, const std::string& p) {
  // Empty and absolute paths, or a missing directory, pass through unchanged; dir "/home/u/.kube"
  // with "certs/ca.crt" gives "/home/u/.kube/certs/ca.crt".
  if (p.empty() || fs::path(p).is_absolute() || dir.empty()) return p;
  return (fs::path(dir) / p).string();
}

// The user's exec plugin as the kubeconfig describes it; it runs when a
// request first needs its credential. `cluster` is what it learns of the
// cluster when it asks (provideClusterInfo).
base::Result<std::shared_ptr<ExecPlugin>> ExecPluginOf(const json::Value& exec, const std::string& user,
                                                       const std::string& dir, json::Value cluster) {
  ExecPlugin::Settings s;
  s.command = Str(exec.Find("command"));
  if (s.command.empty())
    return base::Fail(Invalid("command must be specified for " + user + " to use exec authentication plugin"));
  // Only a command containing '/' is made relative to the kubeconfig's directory; a bare name is
  // left as it is.
  if (s.command.find('/') != std::string::npos) s.command = Resolve(dir, s.command);
  if (const auto* a = exec.Find("args"); a && a->IsArray())
    for (const auto& x : a->AsArray()) s.args.push_back(Str(&x));
  s.api_version = Str(exec.Find("apiVersion"));
  if (s.api_version.empty())
    return base::Fail(Invalid("apiVersion must be specified for " + user + " to use exec authentication plugin"));
  // Only these two API versions are accepted; anything else fails at load time rather than when
  // the plugin runs.
  if (s.api_version != "client.authentication.k8s.io/v1" && s.api_version != "client.authentication.k8s.io/v1beta1")
    return base::Fail(Invalid("exec plugin: invalid apiVersion " + base::Quote(s.api_version)));
  if (const auto* e = exec.Find("env"); e && e->IsArray())
    for (const auto& x : e->AsArray()) s.env.emplace_back(Str(x.Find("name")), Str(x.Find("value")));
  s.install_hint = Str(exec.Find("installHint"));
  const std::string mode = Str(exec.Find("interactiveMode"));
  // An empty mode or "IfAvailable" leaves s.interactive at its initialized value; any other
  // unknown word is an error.
  if (mode == "Never") {
    s.interactive = ExecPlugin::Interactive::kNever;
  } else if (mode == "Always") {
    s.interactive = ExecPlugin::Interactive::kAlways;
  } else if (mode != "IfAvailable" && !mode.empty()) {
    return base::Fail(Invalid("invalid interactiveMode for " + user + ": " + base::Quote(mode)));
  }
  // When provideClusterInfo is not true the cluster description is dropped and the plugin is told
  // nothing of it.
  if (Bool(exec.Find("provideClusterInfo"))) s.cluster = std::move(cluster);
  return std::make_shared<ExecPlugin>(std::move(s));
}

// What an exec plugin that asks is told of the cluster, in the fields and
// order of the ExecCredential's spec.cluster.
base::Result<json::Value> ClusterInfo(const json::Value& c, const RestConfig& cfg) {
  // Reads TLS and proxy values from `cfg`, so ClusterSettings must already have run; optional
  // fields appear only when set.
  json::Object info{{"server", Str(c.Find("server"))}};
  if (!cfg.tls_server_name.empty()) info.Set("tls-server-name", cfg.tls_server_name);
  if (cfg.tls.insecure_skip_verify) info.Set("insecure-skip-tls-verify", true);
  std::string ca = cfg.tls.ca_pem;
  // A CA given as a file is read here so the plugin receives the certificate itself, base64
  // encoded, not a path it may not resolve.
  if (ca.empty() && !cfg.tls.ca_file.empty()) {
    auto file = crypto::ReadPemFile(cfg.tls.ca_file);
    if (!file) return base::Fail(file.error());
    ca = std::move(*file);
  }
  if (!ca.empty()) info.Set("certificate-authority-data", base::Base64Encode(ca));
  if (!cfg.proxy_url.empty()) info.Set("proxy-url", cfg.proxy_url);
  if (Bool(c.Find("disable-compression"))) info.Set("disable-compression", true);
  if (const json::Value* exts = c.Find("extensions"); exts && exts->IsArray()) {
    for (const auto& e : exts->AsArray())
      if (Str(e.Find("name")) == "client.authentication.k8s.io/exec" && e.Find("extension"))
        info.Set("config", *e.Find("extension"));
  }
  return json::Value(std::move(info));
}

// The user's impersonation; none unless it names a user.
base::Result<Impersonation> ImpersonationOf(const json::Value& u, const std::string& user) {
  Impersonation imp;
  imp.user = Str(u.Find("as"));
  if (imp.user.empty()) {
    const json::Value* groups = u.Find("as-groups");
    const json::Value* extra = u.Find("as-user-extra");
    if (!Str(u.Find("as-uid")).empty() || (groups && groups->IsArray() && !groups->AsArray().empty()) ||
        (extra && extra->IsObject() && !extra->AsObject().empty()))
      return base::Fail(
          Invalid("requesting uid, groups or user-extra for " + user + " without impersonating a user"));
    return imp;
  }
  imp.uid = Str(u.Find("as-uid"));
  if (const auto* g = u.Find("as-groups"); g && g->IsArray())
    for (const auto& x : g->AsArray()) imp.groups.push_back(Str(&x));
  if (const auto* extra = u.Find("as-user-extra"); extra && extra->IsObject()) {
    for (const auto& [key, values] : extra->AsObject().Members()) {
      std::vector<std::string> list;
      if (values.IsArray())
        for (const auto& x : values.AsArray()) list.push_back(Str(&x));
      imp.extra.emplace_back(key, std::move(list));
    }
    // Sorting by key, then values, makes the Impersonate-Extra headers come out in a fixed order
    // whatever order the map had.
    std::sort(imp.extra.begin(), imp.extra.end());
  }
  return imp;
}

// File or inline data of one PEM setting; inline data wins, as in kubectl.
base::Result<void> PemSetting(const json::Value& body, const char* file_key, const char* data_key,
                              const std::string& dir, std::string& file, std::string& pem) {
  // When inline data is present the file setting is not looked at, and `file` is left untouched.
  std::string data = Str(body.Find(data_key));
  if (!data.empty()) {
    auto decoded = DecodeBase64(data);
    if (!decoded) return base::Fail(Invalid(std::string(data_key) + ": " + decoded.error().Message()));
    pem = *decoded;
    return {};
  }
  // With neither key set, Resolve returns "" and both outputs stay empty.
  file = Resolve(dir, Str(body.Find(file_key)));
  return {};
}

}  // namespace

const base::Error& ErrEmptyConfig() {
  // A sentinel with kind kNotFound, so callers can tell "nothing configured" from a broken
  // configuration by its kind.
  static const base::Error e =
      base::Error::Sentinel("invalid configuration: no configuration has been provided", base::ErrorKind::kNotFound);
  return e;
}

LoadEnvironment ProcessEnvironment() {
  LoadEnvironment env;
  env.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  // An unset or empty HOME falls back to the password database; if that fails too, home stays
  // empty and the default path becomes the relative ".kube/config".
  if (const char* h = std::getenv("HOME"); h && *h) {
    env.home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    env.home = pw->pw_dir;
  }
  return env;
}

std::string DefaultKubeconfigPath(const LoadEnvironment& env) {
  return (fs::path(env.home) / ".kube" / "config").string();
}

base::Result<std::string> DecodeBase64(std::string_view text) {
  // Data fields may be folded across lines.
  std::string clean;
  // Tabs and other whitespace are not removed and reach the decoder as they are.
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ') clean += c;
  auto out = base::Base64Decode(clean);
  if (!out) return base::Fail(Invalid(out.error().Message()));
  return out;
}

base::Result<RestConfig> InClusterConfig(const LoadEnvironment& env) {
  auto host = env.getenv("KUBERNETES_SERVICE_HOST"), port = env.getenv("KUBERNETES_SERVICE_PORT");
  // Both variables must be present and non-empty.
  if (!host || !port || host->empty() || port->empty())
    return base::Fail(
        Invalid("unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
                "KUBERNETES_SERVICE_PORT must be defined"));
  auto token = ReadTokenFile(env.service_account_dir + "/token");
  if (!token) return base::Fail(token.error());
  RestConfig cfg;
  std::string h = host->find(':') != std::string::npos ? "[" + *host + "]" : *host;
  cfg.host = "https://" + h + ":" + *port;
  cfg.bearer_token = *token;
  // The service account's token is rotated while the pod runs.
  cfg.token_file = std::make_shared<TokenFile>(env.service_account_dir + "/token", cfg.bearer_token);
  // Only the path is stored; unlike ClusterSettings, nothing reads the CA file here.
  cfg.tls.ca_file = env.service_account_dir + "/ca.crt";
  cfg.proxy_env = ProxyEnvironmentOf(env);
  return cfg;
}

namespace {

// The files KUBECONFIG names, each at its first place, or the default one.
std::vector<std::string> KubeconfigFiles(const LoadEnvironment& env) {
  std::vector<std::string> files;
  auto list = env.getenv("KUBECONFIG");
  // A non-empty KUBECONFIG replaces the default path entirely; "a:b::a" gives a, then b, with
  // empty and repeated entries dropped.
  if (list && !list->empty()) {
    std::set<std::string> seen;
    for (const auto& p : base::Split(*list, ":"))
      if (!p.empty() && seen.insert(p).second) files.push_back(p);
  } else {
    files.push_back(DefaultKubeconfigPath(env));
  }
  return files;
}

base::Result<Merged> LoadFiles(const std::vector<std::string>& files) {
  Merged m;
  // Files are merged in list order, which is what makes earlier files win.
  for (const auto& path : files) {
    auto text = base::ReadFile(path, kMaxKubeconfigBytes);
    if (!text) {
      // Only a missing file is skipped; one that cannot be read (a directory,
      // say) is a load error, not an empty configuration.
      if (base::IsNotExist(text.error())) continue;
      return base::Fail(Invalid("error loading config file " + base::Quote(path) + ": " + text.error().Message()));
    }
    if (auto r = MergeFile(path, *text, m); !r) return base::Fail(r.error());
  }
  return m;
}

// What the cluster's server URL tells beyond the host that goes into the
// configuration.
struct ServerFacts {
  // Starts as true; the parsed scheme decides it.
  bool over_tls = true;
  // The user information of the URL: the last resort for credentials, and
  // never shown.
  std::string url_user, url_password;
};

// The cluster's part of the configuration: server, TLS and proxy.
base::Result<ServerFacts> ClusterSettings(const Named& cluster, const std::string& cluster_name,
                                          const LoadEnvironment& env, RestConfig& cfg) {
  const json::Value& c = cluster.body;
  std::string server = Str(c.Find("server"));
  if (server.empty())
    return base::Fail(Invalid("invalid configuration: no server found for cluster " + base::Quote(cluster_name)));
  auto url = http::ParseUrl(server.find("://") == std::string::npos ? "https://" + server : server);
  // A ':' in the host name outside brackets means an unbracketed IPv6 address or a malformed URL,
  // and is refused.
  if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty() ||
      (url->Hostname().find(':') != std::string::npos && !url->host.starts_with('[')))
    return base::Fail(Invalid("invalid configuration: cluster " + base::Quote(cluster_name) +
                              ": the server must be an http or https URL, or a host and port"));
  ServerFacts facts{url->scheme == "https", url->user, url->password};
  // User info, query and fragment never go into cfg.host; the credentials survive only in `facts`.
  url->user.clear(), url->password.clear(), url->raw_query.clear(), url->fragment.clear();
  cfg.host = url->String();
  while (cfg.host.ends_with('/')) cfg.host.pop_back();
  cfg.tls.insecure_skip_verify = Bool(c.Find("insecure-skip-tls-verify"));
  cfg.tls_server_name = Str(c.Find("tls-server-name"));
  if (!cfg.tls_server_name.empty()) {
    if (auto ok = CheckServerName(cfg.tls_server_name); !ok)
      return base::Fail(
          Invalid("invalid configuration: cluster " + base::Quote(cluster_name) + ": " + ok.error().Message()));
  }
  if (auto r = PemSetting(c, "certificate-authority", "certificate-authority-data", cluster.dir, cfg.tls.ca_file,
                          cfg.tls.ca_pem);
      !r)
    return base::Fail(r.error());
  cfg.proxy_url = Str(c.Find("proxy-url"));
  if (!cfg.proxy_url.empty()) {
    if (auto p = ParseProxyUrl(cfg.proxy_url, true); !p)
      return base::Fail(Invalid("invalid 'proxy-url' " + base::Quote(http::MaskProxyUrl(cfg.proxy_url)) +
                                " for cluster " + base::Quote(cluster_name) + ": " + p.error().Message()));
  }
  cfg.proxy_env = ProxyEnvironmentOf(env);
  // Checked after PemSetting, so both inline CA data and a CA file conflict with
  // insecure-skip-tls-verify.
  if (cfg.tls.insecure_skip_verify && (!cfg.tls.ca_file.empty() || !cfg.tls.ca_pem.empty()))
    return base::Fail(
        Invalid("invalid configuration: specifying a root certificates file with the insecure flag "
                "is not allowed"));
  if (!cfg.tls.ca_file.empty()) {
    // An unreadable CA file is a configuration error, found here rather than at
    // the first request.
    if (auto ca = crypto::ReadPemFile(cfg.tls.ca_file); !ca)
      return base::Fail(Invalid("unable to read certificate-authority " + cfg.tls.ca_file + " for " + cluster_name +
                                " due to " + ca.error().Message()));
  }
  return facts;
}

// The user's exec plugin, told of `cluster` when it asks; null when the user
// has none.
base::Result<std::shared_ptr<ExecPlugin>> PluginOf(const Named& user, const std::string& user_name,
                                                   const json::Value& cluster, const RestConfig& cfg) {
  const json::Value* exec = user.body.Find("exec");
  // A missing or non-object exec section means no plugin, returned as null rather than an error.
  if (!exec || !exec->IsObject()) return nullptr;
  json::Value info;
  if (Bool(exec->Find("provideClusterInfo"))) {
    auto made = ClusterInfo(cluster, cfg);
    if (!made) return base::Fail(made.error());
    info = std::move(*made);
  }
  return ExecPluginOf(*exec, user_name, user.dir, std::move(info));
}

// The credentials the kubeconfig gives itself: certificate and key, token,
// user name and password.
base::Result<void> StaticCredentials(const Named& user, const std::string& user_name, RestConfig& cfg) {
  const json::Value& u = user.body;
  const std::string& dir = user.dir;
  // The key's mere presence fails, even with a null value.
  if (u.Find("auth-provider"))
    return base::Fail(Invalid("user " + base::Quote(user_name) + ": auth-provider plugins are not supported"));
  // Certificate and key files are read (with a limit) where TLS is set up.
  if (auto r = PemSetting(u, "client-certificate", "client-certificate-data", dir, cfg.tls.client_cert_file,
                          cfg.tls.client_cert_pem);
      !r)
    return base::Fail(r.error());
  if (auto r = PemSetting(u, "client-key", "client-key-data", dir, cfg.tls.client_key_file, cfg.tls.client_key_pem);
      !r)
    return base::Fail(r.error());
  cfg.bearer_token = Str(u.Find("token"));
  // With inline token "abc" and an unreadable file, "abc" is used; with no inline token and an
  // unreadable file, loading fails; a readable non-empty file always wins.
  if (std::string tf = Resolve(dir, Str(u.Find("tokenFile"))); !tf.empty()) {
    // The file's token goes first; the kubeconfig's own stands in only while
    // the file cannot be read.
    auto t = ReadTokenFile(tf);
    // A file that reads as empty does not count as a file token, so an inline token still stands
    // in for it.
    const bool from_file = t && !t->empty();
    if (cfg.bearer_token.empty()) {
      if (!t) return base::Fail(Invalid("reading token file: " + t.error().Message()));
      cfg.bearer_token = *t;
    } else if (from_file) {
      cfg.bearer_token = *t;
    }
    cfg.token_file = std::make_shared<TokenFile>(tf, cfg.bearer_token);
    // A stand-in token is not kept for a minute: the file is tried again at
    // the next request.
    if (!from_file) cfg.token_file->Refused(cfg.bearer_token);
  }
  cfg.username = Str(u.Find("username"));
  cfg.password = Str(u.Find("password"));
  return {};
}

// The user's part of the configuration: impersonation, and the credentials
// where TLS protects them.
base::Result<void> UserSettings(const Named& user, const std::string& user_name, const json::Value& cluster,
                                const ServerFacts& server, RestConfig& cfg) {
  // Impersonation is set even on plain http, where no credentials are sent.
  auto imp = ImpersonationOf(user.body, user_name);
  if (!imp) return base::Fail(imp.error());
  cfg.impersonate = std::move(*imp);
  // Built before the TLS check, so a malformed exec section fails loading even when the plugin
  // would never be used.
  auto plugin = PluginOf(user, user_name, cluster, cfg);
  if (!plugin) return base::Fail(plugin.error());
  // Credentials go only where TLS protects them.
  if (!server.over_tls) return {};

  if (auto r = StaticCredentials(user, user_name, cfg); !r) return r;
  const bool has_cert = !cfg.tls.client_cert_file.empty() || !cfg.tls.client_cert_pem.empty();
  const bool has_key = !cfg.tls.client_key_file.empty() || !cfg.tls.client_key_pem.empty();
  // A token, a user name or a certificate of the kubeconfig is used as it is:
  // the plugin is not run then.
  const bool has_token = !cfg.bearer_token.empty() || cfg.token_file;
  // The plugin runs only when there is no token, no user name and no complete certificate-and-key
  // pair.
  if (!has_token && cfg.username.empty() && !(has_cert && has_key)) {
    cfg.exec_plugin = std::move(*plugin);
    // Credentials from the server URL are the last resort, used only when there is no plugin
    // either.
    if (!cfg.exec_plugin && (!server.url_user.empty() || !server.url_password.empty()))
      cfg.username = server.url_user, cfg.password = server.url_password;
  }
  // A lone certificate or key is an error only when no plugin was chosen.
  if (has_cert != has_key && !cfg.exec_plugin)
    return base::Fail(Invalid("invalid configuration: client certificate and key must be given together"));
  return {};
}

}  // namespace

base::Result<RestConfig> LoadDefaultConfig(const LoadEnvironment& env) {
  auto m = LoadFiles(KubeconfigFiles(env));
  if (!m) return base::Fail(m.error());
  // The in-cluster configuration is tried only when the files defined nothing at all; its own
  // error is then replaced by ErrEmptyConfig.
  if (m->Empty()) {
    if (auto in = InClusterConfig(env)) return in;
    return base::Fail(ErrEmptyConfig());
  }
  // Files with clusters or users but no current context are treated as no configuration.
  if (m->current_context.empty()) return base::Fail(ErrEmptyConfig());
  auto ctx = m->contexts.find(m->current_context);
  if (ctx == m->contexts.end())
    return base::Fail(
        Invalid("invalid configuration: context was not found for specified context: " + m->current_context));
  std::string cluster_name = Str(ctx->second.body.Find("cluster"));
  std::string user_name = Str(ctx->second.body.Find("user"));
  auto cl = m->clusters.find(cluster_name);
  if (cl == m->clusters.end())
    return base::Fail(Invalid("invalid configuration: cluster " + base::Quote(cluster_name) + " of context " +
                              base::Quote(m->current_context) + " was not found"));

  RestConfig cfg;
  auto server = ClusterSettings(cl->second, cluster_name, env, cfg);
  if (!server) return base::Fail(server.error());
  auto us = m->users.find(user_name);
  // A context whose user is missing or unknown still gives a usable config, just without
  // credentials or impersonation; an unknown cluster is an error.
  if (us == m->users.end()) return cfg;
  if (auto r = UserSettings(us->second, user_name, cl->second.body, *server, cfg); !r) return base::Fail(r.error());
  return cfg;
}

namespace {

// "Impersonate-Extra-Scopes": the capitals after each "-" only, as other
// clients write header names.
std::string CanonicalHeaderKey(std::string key) {
  // Each letter is upper-cased after a '-' and lower-cased elsewhere, including in the escaped
  // key: "impersonate-extra-SCOPES" becomes "Impersonate-Extra-Scopes".
  bool upper = true;
  for (char& c : key) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return key;
}

}  // namespace

std::string SetIdentityHeaders(const RestConfig& config, const Credential& plugin, http::Headers& headers) {
  // A plugin token wins, then the token file's current token, then the static token; Basic auth is
  // used only when all of these are empty.
  std::string token = plugin.bearer_token;
  if (token.empty()) token = config.token_file ? config.token_file->Token() : config.bearer_token;
  if (!token.empty()) {
    headers.Set("Authorization", "Bearer " + token);
  } else if (!config.username.empty()) {
    headers.Set("Authorization", "Basic " + base::Base64Encode(config.username + ":" + config.password));
  }
  const Impersonation& imp = config.impersonate;
  if (!imp.user.empty()) {
    headers.Set("Impersonate-User", imp.user);
    if (!imp.uid.empty()) headers.Set("Impersonate-Uid", imp.uid);
    // Add rather than Set, so each group and each extra value gets a header line of its own.
    for (const auto& g : imp.groups) headers.Add("Impersonate-Group", g);
    for (const auto& [key, values] : imp.extra)
      for (const auto& v : values) headers.Add(CanonicalHeaderKey("Impersonate-Extra-" + EscapeHeaderKey(key)), v);
  }
  // Returns the bearer token actually sent, or "" when Basic auth or no credential was used.
  return token;
}

base::Result<http::Url> ServerUrl(const RestConfig& config) {
  // Repeats the checks ClusterSettings makes, since a RestConfig can also come from elsewhere,
  // such as InClusterConfig.
  auto url = http::ParseUrl(config.host);
  // A ':' in the host outside brackets is what is left of a password that
  // ended early.
  if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty() ||
      (url->Hostname().find(':') != std::string::npos && !url->host.starts_with('['))) {
    // Whatever may be user information goes from the text shown.
    std::string shown = config.host;
    const size_t scheme = shown.find("://"), start = scheme == std::string::npos ? 0 : scheme + 3;
    // rfind finds the last '@', so a password that itself contains '@' is removed whole.
    if (size_t at = shown.rfind('@'); at != std::string::npos && at >= start) shown.erase(start, at + 1 - start);
    return base::Fail("host must be a URL or a host:port pair: " + base::Quote(shown));
  }
  // User information is dropped from the returned URL, so it never becomes part of a request URL
  // built from it.
  url->user.clear(), url->password.clear();
  return url;
}

}  // namespace kube

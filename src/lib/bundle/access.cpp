/*
 * Builds the registry access of one bundle operation. Credentials come from IMGPKG_REGISTRY_*
 * variables, trusted roots come from OpenSSL's default file and directory or their environment
 * overrides, and one HTTP client is shared by every repository. RegistryAccess::New must run
 * first. Repository then settles per registry whether plain HTTP is used, gives each repository's
 * client a callback that tries the variables before the credential store, and caches the
 * repository. The plain_, store_cache_ and repos_ maps are shared between threads under mu_. The
 * lock is released while a value is computed, so racing callers may each compute one, and the last
 * write stays.
 */
#include "lib/bundle/access.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "lib/base/casemap.h"
#include "lib/base/file.h"
#include "lib/base/glob.h"
#include "lib/base/strings.h"
#include "lib/http/http.h"
#include "lib/oci/credstore.h"

extern char** environ;

namespace bundle {
namespace {

constexpr char kEnvPrefix[] = "IMGPKG_REGISTRY_";
constexpr int kStoreAttempts = 5;

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  // `environ` may be null, and the loop then gives an empty list.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::string Lookup(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    // Only an exact name followed by '=' matches. A missing name gives "".
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return "";
}

// "host:port" into its parts; brackets of an IPv6 address are dropped.
std::pair<std::string, std::string> SplitHostPort(std::string_view hostport) {
  // A bracketed host such as "[::1]:5000" gives ("::1", "5000"). Without a closing bracket, the
  // whole text is the host.
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return {std::string(hostport), ""};
    std::string host(hostport.substr(1, close - 1));
    std::string_view rest = hostport.substr(close + 1);
    return {host, rest.starts_with(":") ? std::string(rest.substr(1)) : ""};
  }
  auto colon = hostport.rfind(':');
  // More than one colon without brackets is taken as a bare IPv6 address with no port, so "::1"
  // stays whole.
  if (colon == std::string_view::npos || hostport.find(':') != colon) return {std::string(hostport), ""};
  return {std::string(hostport.substr(0, colon)), std::string(hostport.substr(colon + 1))};
}

// A regular file of at most 16 MiB, or nothing.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  auto text = base::ReadRegularFile(path, 16 << 20);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool ContainsAny(const std::string& text, std::initializer_list<const char*> needles) {
  for (const char* n : needles) {
    if (text.find(n) != std::string::npos) return true;
  }
  return false;
}

std::string NewSessionId() {
  // A decimal number from 0 to 2^31-1, drawn from std::random_device, identifies this access's
  // requests.
  std::random_device rd;
  std::uniform_int_distribution<int32_t> dist(0, 0x7fffffff);
  return std::to_string(dist(rd));
}

}  // namespace

base::Result<std::vector<EnvCredential>> ParseEnvCredentials(const std::vector<std::string>& environment) {
  static const char* const kFields[] = {"HOSTNAME", "USERNAME", "PASSWORD", "IDENTITY_TOKEN", "REGISTRY_TOKEN"};
  struct Raw {
    std::map<std::string, std::string> fields;
  };
  std::map<std::string, Raw> by_suffix;
  for (const auto& entry : environment) {
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : entry.substr(eq + 1);
    if (!name.starts_with(kEnvPrefix)) continue;
    // This one variable under the prefix is skipped instead of being refused as unknown.
    if (name == "IMGPKG_REGISTRY_AZURE_CR_CONFIG") continue;
    std::string rest = name.substr(sizeof kEnvPrefix - 1);
    bool known = false;
    // Each name is tried against the fields in turn. An exact match joins the set with no suffix,
    // and a match of "FIELD_" takes the rest as the suffix. For example,
    // IMGPKG_REGISTRY_USERNAME_1 sets USERNAME of set "1".
    for (const char* field : kFields) {
      std::string f = field;
      if (rest == f) {
        by_suffix[""].fields[f] = value;
        known = true;
      } else if (rest.starts_with(f + "_")) {
        by_suffix[rest.substr(f.size() + 1)].fields[f] = value;
        known = true;
      }
      if (known) break;
    }
    // Any other name under the prefix fails the whole parse.
    if (!known) return base::Fail("Unknown env variable '" + name + "'");
  }
  std::vector<EnvCredential> sets;
  for (auto& [suffix, raw] : by_suffix) {
    auto hostname = raw.fields["HOSTNAME"];
    // A set without HOSTNAME is dropped without an error.
    if (hostname.empty()) continue;
    // A scheme is added when none is written, so that ParseUrl can see the host and path.
    std::string text = hostname.find("://") == std::string::npos ? "https://" + hostname : hostname;
    auto u = http::ParseUrl(text);
    std::string var = std::string(kEnvPrefix) + "HOSTNAME" + (suffix.empty() ? "" : "_" + suffix);
    if (!u || u->host.empty()) {
      return base::Fail("parsing " + var + ": not a valid registry host name");
    }
    EnvCredential c;
    std::string path = u->path;
    // substr(3) keeps the slash, so "/v2/team" becomes "/team".
    if (path.starts_with("/v1/") || path.starts_with("/v2/")) path = path.substr(3);
    // A root path is cleared, so the set matches every repository of the host.
    if (path == "/") path.clear();
    auto [host, port] = SplitHostPort(u->host);
    c.host = base::ToLower(host);
    c.port = port;
    c.path = path;
    // location keeps the port and path behind the lowercased host, which lets sets of one host
    // with different paths order apart.
    c.location = base::ToLower(u->host) + path;
    c.credential.username = raw.fields["USERNAME"];
    c.credential.password = raw.fields["PASSWORD"];
    c.credential.refresh_token = raw.fields["IDENTITY_TOKEN"];
    c.credential.access_token = raw.fields["REGISTRY_TOKEN"];
    sets.push_back(std::move(c));
  }
  // In descending order, a longer path of the same host sorts before its prefix; for example,
  // "reg.io/a/b" comes before "reg.io/a". MatchEnvCredential takes the first hit, so it finds the
  // more specific set first. stable_sort keeps parse order for equal locations.
  std::stable_sort(sets.begin(), sets.end(),
                   [](const EnvCredential& a, const EnvCredential& b) { return a.location > b.location; });
  return sets;
}

const EnvCredential* MatchEnvCredential(const std::vector<EnvCredential>& sets, std::string_view registry,
                                        std::string_view repository) {
  auto [host, port] = SplitHostPort(registry);
  host = base::ToLower(host);
  std::string path = "/" + std::string(repository);
  auto parts = base::Split(host, ".");
  for (const auto& set : sets) {
    if (set.port != port) continue;
    auto patterns = base::Split(set.host, ".");
    // The label counts must agree, so "*.io" matches "reg.io" but not "a.reg.io".
    if (patterns.size() != parts.size()) continue;
    bool all = true;
    for (size_t i = 0; i < parts.size() && all; ++i) {
      auto m = base::GlobMatch(patterns[i], parts[i]);
      // A pattern that GlobMatch cannot use (an empty result) counts as no match.
      all = m && *m;
    }
    if (!all || !path.starts_with(set.path)) continue;
    return &set;
  }
  return nullptr;
}

base::Result<void> CheckNoProtocol(std::string_view reference) {
  for (const char* prefix : {"http://", "https://"}) {
    // A URL may carry a password in its user information.
    if (reference.starts_with(prefix)) {
      return base::Fail("Reference '" + http::MaskUserInfo(reference) + "' should not include " + prefix +
                        " protocol prefix");
    }
  }
  return {};
}

bool IsLoopbackRegistry(std::string_view registry) {
  auto [host, port] = SplitHostPort(registry);
  host = base::ToLower(host);
  // SplitHostPort has already dropped brackets, so "[::1]:5000" arrives here as "::1".
  if (host == "localhost" || host == "::1") return true;
  auto octets = base::Split(host, ".");
  // Only dotted decimal 127.x.x.x qualifies. Each octet must have 1 to 3 digits with a value of at
  // most 255, which also keeps stoi within range.
  if (octets.size() != 4 || octets[0] != "127") return false;
  for (const auto& o : octets) {
    if (o.empty() || o.size() > 3 || !std::all_of(o.begin(), o.end(), ::isdigit) || std::stoi(o) > 255) return false;
  }
  return true;
}

std::string SystemRootsPem(const std::vector<std::string>& environment) {
  // Empty means the process environment, which is bound to a temporary whose lifetime the
  // reference extends.
  const auto& env = environment.empty() ? ProcessEnvironment() : environment;
  std::string file = Lookup(env, X509_get_default_cert_file_env());
  // The variable names come from OpenSSL (SSL_CERT_FILE and SSL_CERT_DIR), and so do the
  // fallbacks.
  if (file.empty()) file = X509_get_default_cert_file();
  std::string dirs = Lookup(env, X509_get_default_cert_dir_env());
  if (dirs.empty()) dirs = X509_get_default_cert_dir();
  // Never empty: an empty set of roots must still replace the built-in ones.
  std::string pem = "\n";
  if (auto text = ReadSmallFile(file)) pem += *text + "\n";
  // The directory list is colon-separated. Files are read in name order so that the text is the
  // same on every run. Hidden names are skipped, and only files holding a certificate header are
  // taken.
  for (const auto& dir : base::Split(dirs, ":")) {
    if (dir.empty()) continue;
    auto entries = base::ReadDirectory(dir);
    if (!entries) continue;
    std::vector<std::string> names;
    for (auto& e : *entries) names.push_back(std::move(e.name));
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (name.starts_with(".")) continue;
      auto text = ReadSmallFile(dir + "/" + name);
      if (text && text->find("-----BEGIN CERTIFICATE-----") != std::string::npos) pem += *text + "\n";
    }
  }
  return pem;
}

base::Result<std::unique_ptr<RegistryAccess>> RegistryAccess::New(const Options& options) {
  std::unique_ptr<RegistryAccess> a(new RegistryAccess());
  a->options_ = options;
  // The environment is stored once, so the credential parse and the roots read the same entries.
  if (a->options_.environment.empty()) a->options_.environment = ProcessEnvironment();
  auto env = ParseEnvCredentials(a->options_.environment);
  if (!env) return base::Fail(env.error());
  a->env_ = std::move(*env);
  a->session_id_ = NewSessionId();
  http::ClientOptions ho;
  ho.tls.ca_pem = SystemRootsPem(a->options_.environment);
  ho.max_redirects = 10;
  a->http_ = std::make_shared<http::Client>(ho);
  return a;
}

base::Result<bool> RegistryAccess::PlainHttp(const base::Context& ctx, const std::string& registry) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A registry's answer is cached for the life of this access, including a false.
    if (auto it = plain_.find(registry); it != plain_.end()) return it->second;
  }
  bool plain = false;
  if (IsLoopbackRegistry(registry)) {
    // A loopback registry may speak plain HTTP. It is asked that way first: a
    // TLS server answers such a request at once (or drops it), while a plain
    // server given a TLS handshake may wait for more. Anything but a TLS
    // server's complaint means plain HTTP.
    http::Request req;
    req.url = "http://" + registry + "/v2/";
    req.headers.Set("imgpkg-session-id", session_id_);
    // The reply body is capped at 64 KiB.
    auto resp = http_->Do(ctx, req, 64 << 10);
    // A cancelled context is an error. Any other failed request is taken as a sign of a TLS
    // server.
    if (!resp && ctx.Err()) return base::Fail(*ctx.Err());
    // A 400 whose body mentions HTTPS is a TLS server refusing plain HTTP. A non-loopback registry
    // always stays on TLS.
    plain = resp && !(resp->status == 400 && resp->body.find("HTTPS") != std::string::npos);
  }
  std::lock_guard<std::mutex> lock(mu_);
  plain_[registry] = plain;
  return plain;
}

base::Result<oci::Credential> RegistryAccess::StoreCredential(const base::Context& ctx, const std::string& host) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Anonymous (empty) credentials are cached as well, so a host without an entry asks the store
    // only once.
    if (auto it = store_cache_.find(host); it != store_cache_.end()) return it->second;
  }
  std::string last;
  for (int attempt = 1; attempt <= kStoreAttempts; ++attempt) {
    // The store is loaded again on each attempt, so a failed load is retried like a failed lookup.
    auto store = oci::CredentialStore::Load(options_.docker_config);
    auto cred = store ? store->Get(ctx, host) : base::Result<oci::Credential>(base::Fail(store.error()));
    if (cred) {
      std::lock_guard<std::mutex> lock(mu_);
      store_cache_[host] = *cred;
      return *cred;
    }
    if (auto err = ctx.Err()) return base::Fail(*err);
    last = cred.error().Message();
    // These messages mean the store has no entry for the host. That is cached as anonymous instead
    // of being retried.
    if (ContainsAny(last, {"credentials not found in native keychain", "no credentials username",
                           "no credentials server URL"})) {
      std::lock_guard<std::mutex> lock(mu_);
      store_cache_[host] = oci::Credential{};
      return oci::Credential{};
    }
    // WaitFor returning true means the context ended during the pause. No pause follows the last
    // attempt.
    if (attempt < kStoreAttempts && ctx.WaitFor(options_.credential_retry_delay)) return base::Fail(*ctx.Err());
  }
  return base::Fail("Retried 5 times: " + last);
}

base::Result<oci::Credential> RegistryAccess::Credential(const base::Context& ctx, const std::string& host,
                                                         const std::string& repository) {
  // Variables win over the store, and their results are not cached.
  if (const auto* set = MatchEnvCredential(env_, host, repository)) return set->credential;
  return StoreCredential(ctx, host);
}

base::Result<std::shared_ptr<oci::Repository>> RegistryAccess::Repository(const base::Context& ctx,
                                                                          const oci::Reference& ref) {
  // The cache key is "registry/repository", so each repository gets its own client and credential
  // callback.
  std::string key = ref.registry + "/" + ref.repository;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = repos_.find(key); it != repos_.end()) return it->second;
  }
  auto plain = PlainHttp(ctx, ref.registry);
  if (!plain) return base::Fail(plain.error());
  oci::AuthClientOptions ao;
  ao.http = http_;
  ao.client_id = options_.client_id;
  // Each repository has its own client, since the variables may give another
  // credential to another path of the same registry.
  ao.credential = [this, repository = ref.repository](const base::Context& c, const std::string& host) {
    return Credential(c, host, repository);
  };
  ao.headers.Add("imgpkg-session-id", session_id_);
  auto client = std::make_shared<oci::AuthClient>(ao);
  auto repo = std::make_shared<oci::Repository>(ref, client, *plain);
  std::lock_guard<std::mutex> lock(mu_);
  // A racing caller may overwrite this entry, and later lookups get the last one stored.
  repos_[key] = repo;
  return repo;
}

}  // namespace bundle

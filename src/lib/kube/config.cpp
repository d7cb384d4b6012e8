#include "lib/kube/config.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "lib/base/base64.h"
#include "lib/base/file.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/kube/names.h"
#include "lib/yaml/generic.h"

extern char** environ;

namespace kube {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kExecPluginTimeout{60};

base::Error Invalid(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument); }

std::string Str(const json::Value* v) { return v && v->IsString() ? v->AsString() : ""; }
bool Bool(const json::Value* v) { return v && v->IsBool() && v->AsBool(); }

struct Named {
  json::Value body;
  std::string dir;  // directory of the file that defined it
};

struct Merged {
  std::map<std::string, Named> clusters, users, contexts;
  std::string current_context;
  bool Empty() const { return clusters.empty() && users.empty() && contexts.empty() && current_context.empty(); }
};

base::Result<void> MergeFile(const std::string& path, const std::string& text, Merged& m) {
  auto fail = [&](const std::string& why) {
    return base::Fail(Invalid("error loading config file " + base::Quote(path) + ": " + why));
  };
  auto docs = yaml::DecodeAll(text);
  if (!docs) return fail(docs.error().Message());
  if (docs->empty() || (*docs)[0].IsNull()) return {};
  const json::Value& doc = (*docs)[0];
  if (!doc.IsObject()) return fail("a kubeconfig must be a mapping");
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
    if (!list->IsArray()) return fail(std::string(s.list) + " must be a list");
    for (const auto& entry : list->AsArray()) {
      std::string name = Str(entry.Find("name"));
      const json::Value* body = entry.Find(s.item);
      if (name.empty()) continue;
      if (body && !body->IsObject() && !body->IsNull())
        return fail(std::string(s.item) + " " + base::Quote(name) + " must be a mapping");
      s.into->try_emplace(name, Named{body && body->IsObject() ? *body : json::Value(json::Object{}), dir});
    }
  }
  if (m.current_context.empty()) m.current_context = Str(doc.Find("current-context"));
  return {};
}

std::string Resolve(const std::string& dir, const std::string& p) {
  if (p.empty() || fs::path(p).is_absolute() || dir.empty()) return p;
  return (fs::path(dir) / p).string();
}

// Runs a credential plugin and reads the ExecCredential it prints.
base::Result<void> RunExecPlugin(const json::Value& exec, const std::string& dir, RestConfig& cfg) {
  std::string command = Str(exec.Find("command"));
  if (command.empty()) return base::Fail(Invalid("exec plugin: no command given"));
  if (command.find('/') != std::string::npos) command = Resolve(dir, command);
  std::vector<std::string> args{command};
  if (const auto* a = exec.Find("args"); a && a->IsArray())
    for (const auto& x : a->AsArray()) args.push_back(Str(&x));
  std::string api_version = Str(exec.Find("apiVersion"));
  if (api_version.empty()) api_version = "client.authentication.k8s.io/v1";
  std::map<std::string, std::string> env_over;
  if (const auto* e = exec.Find("env"); e && e->IsArray())
    for (const auto& x : e->AsArray()) env_over[Str(x.Find("name"))] = Str(x.Find("value"));
  env_over["KUBERNETES_EXEC_INFO"] = json::Marshal(json::Value(json::Object{
      {"kind", "ExecCredential"},
      {"apiVersion", api_version},
      {"spec", json::Value(json::Object{{"interactive", false}})},
  }));
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!env_over.contains(kv.substr(0, kv.find('=')))) env.push_back(kv);
  }
  for (const auto& [k, v] : env_over) env.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("exec plugin: pipe", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The plugin starts with nothing blocked and every signal at its default,
  // whatever the caller blocks or ignores (a caller that takes SIGINT and
  // SIGTERM on a thread of its own blocks them everywhere), so that an
  // interrupt still ends a plugin that hangs.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return base::Fail(base::ErrnoError("exec plugin: executable " + command + " failed", rc));
  }
  // A plugin that never answers must not hang the command.
  std::string output;
  char buf[4096];
  bool timed_out = false;
  auto deadline = std::chrono::steady_clock::now() + kExecPluginTimeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{out[0], POLLIN, 0};
    int ready = left.count() > 0 ? poll(&pfd, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || output.size() > (1u << 20)) break;
    output.append(buf, n);
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out)
    return base::Fail(Invalid("exec plugin: executable " + command + " did not answer within " +
                              std::to_string(kExecPluginTimeout.count()) + "s"));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return base::Fail(Invalid("exec plugin: executable " + command + " failed with exit code " +
                              std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1)));
  auto cred = json::Parse(output);
  if (!cred || !cred->Find("status")) return base::Fail(Invalid("exec plugin: decoding stdout: not an ExecCredential"));
  const json::Value* st = cred->Find("status");
  if (std::string t = Str(st->Find("token")); !t.empty()) cfg.bearer_token = t;
  std::string cert = Str(st->Find("clientCertificateData")), key = Str(st->Find("clientKeyData"));
  if (!cert.empty() || !key.empty()) {
    cfg.tls.client_cert_pem = cert, cfg.tls.client_key_pem = key;
    cfg.tls.client_cert_file.clear(), cfg.tls.client_key_file.clear();
  }
  return {};
}

// File or inline data of one PEM setting; inline data wins, as in kubectl.
base::Result<void> PemSetting(const json::Value& body, const char* file_key, const char* data_key,
                              const std::string& dir, std::string& file, std::string& pem) {
  std::string data = Str(body.Find(data_key));
  if (!data.empty()) {
    auto decoded = DecodeBase64(data);
    if (!decoded) return base::Fail(Invalid(std::string(data_key) + ": " + decoded.error().Message()));
    pem = *decoded;
    return {};
  }
  file = Resolve(dir, Str(body.Find(file_key)));
  return {};
}

}  // namespace

const base::Error& ErrEmptyConfig() {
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
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ') clean += c;
  auto out = base::Base64Decode(clean);
  if (!out) return base::Fail(Invalid(out.error().Message()));
  return out;
}

base::Result<RestConfig> InClusterConfig(const LoadEnvironment& env) {
  auto host = env.getenv("KUBERNETES_SERVICE_HOST"), port = env.getenv("KUBERNETES_SERVICE_PORT");
  if (!host || !port || host->empty() || port->empty())
    return base::Fail(
        Invalid("unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
                "KUBERNETES_SERVICE_PORT must be defined"));
  auto token = base::ReadFile(env.service_account_dir + "/token");
  if (!token) return base::Fail(token.error());
  RestConfig cfg;
  std::string h = host->find(':') != std::string::npos ? "[" + *host + "]" : *host;
  cfg.host = "https://" + h + ":" + *port;
  cfg.bearer_token = std::string(base::TrimSpace(*token));
  cfg.tls.ca_file = env.service_account_dir + "/ca.crt";
  return cfg;
}

base::Result<RestConfig> LoadDefaultConfig(const LoadEnvironment& env) {
  std::vector<std::string> files;
  auto list = env.getenv("KUBECONFIG");
  if (list && !list->empty()) {
    std::set<std::string> seen;
    for (const auto& p : base::Split(*list, ":"))
      if (!p.empty() && seen.insert(p).second) files.push_back(p);
  } else {
    files.push_back(DefaultKubeconfigPath(env));
  }

  Merged m;
  for (const auto& path : files) {
    auto text = base::ReadFile(path);
    if (!text) {
      // Only a missing file is skipped; one that cannot be read (a directory,
      // say) is a load error, not an empty configuration.
      if (base::IsNotExist(text.error())) continue;
      return base::Fail(Invalid("error loading config file " + base::Quote(path) + ": " + text.error().Message()));
    }
    if (auto r = MergeFile(path, *text, m); !r) return base::Fail(r.error());
  }

  if (m.Empty()) {
    if (auto in = InClusterConfig(env)) return in;
    return base::Fail(ErrEmptyConfig());
  }
  if (m.current_context.empty()) return base::Fail(ErrEmptyConfig());
  auto ctx = m.contexts.find(m.current_context);
  if (ctx == m.contexts.end())
    return base::Fail(
        Invalid("invalid configuration: context was not found for specified context: " + m.current_context));
  std::string cluster_name = Str(ctx->second.body.Find("cluster"));
  std::string user_name = Str(ctx->second.body.Find("user"));
  auto cl = m.clusters.find(cluster_name);
  if (cl == m.clusters.end())
    return base::Fail(Invalid("invalid configuration: cluster " + base::Quote(cluster_name) + " of context " +
                              base::Quote(m.current_context) + " was not found"));

  RestConfig cfg;
  const json::Value& c = cl->second.body;
  cfg.host = Str(c.Find("server"));
  while (cfg.host.ends_with('/')) cfg.host.pop_back();
  if (cfg.host.empty())
    return base::Fail(Invalid("invalid configuration: no server found for cluster " + base::Quote(cluster_name)));
  if (!cfg.host.starts_with("https://") && !cfg.host.starts_with("http://")) cfg.host = "https://" + cfg.host;
  cfg.tls.insecure_skip_verify = Bool(c.Find("insecure-skip-tls-verify"));
  cfg.tls_server_name = Str(c.Find("tls-server-name"));
  if (!cfg.tls_server_name.empty()) {
    if (auto ok = CheckServerName(cfg.tls_server_name); !ok)
      return base::Fail(
          Invalid("invalid configuration: cluster " + base::Quote(cluster_name) + ": " + ok.error().Message()));
  }
  if (auto r = PemSetting(c, "certificate-authority", "certificate-authority-data", cl->second.dir, cfg.tls.ca_file,
                          cfg.tls.ca_pem);
      !r)
    return base::Fail(r.error());
  if (cfg.tls.insecure_skip_verify && (!cfg.tls.ca_file.empty() || !cfg.tls.ca_pem.empty()))
    return base::Fail(
        Invalid("invalid configuration: specifying a root certificates file with the insecure flag "
                "is not allowed"));
  if (!cfg.tls.ca_file.empty()) {
    // An unreadable CA file is a configuration error, found here rather than at
    // the first request.
    if (auto ca = base::ReadFile(cfg.tls.ca_file); !ca)
      return base::Fail(Invalid("unable to read certificate-authority " + cfg.tls.ca_file + " for " + cluster_name +
                                " due to " + ca.error().Message()));
  }

  auto us = m.users.find(user_name);
  if (us != m.users.end()) {
    const json::Value& u = us->second.body;
    const std::string& dir = us->second.dir;
    if (auto r = PemSetting(u, "client-certificate", "client-certificate-data", dir, cfg.tls.client_cert_file,
                            cfg.tls.client_cert_pem);
        !r)
      return base::Fail(r.error());
    if (auto r = PemSetting(u, "client-key", "client-key-data", dir, cfg.tls.client_key_file, cfg.tls.client_key_pem);
        !r)
      return base::Fail(r.error());
    cfg.bearer_token = Str(u.Find("token"));
    if (std::string tf = Resolve(dir, Str(u.Find("tokenFile"))); !tf.empty()) {
      auto t = base::ReadFile(tf);
      if (!t) return base::Fail(Invalid("reading token file: " + t.error().Message()));
      cfg.bearer_token = std::string(base::TrimSpace(*t));
    }
    cfg.username = Str(u.Find("username"));
    cfg.password = Str(u.Find("password"));
    if (const json::Value* exec = u.Find("exec"); exec && exec->IsObject()) {
      if (auto r = RunExecPlugin(*exec, dir, cfg); !r) return base::Fail(r.error());
    }
    if (u.Find("auth-provider"))
      return base::Fail(Invalid("user " + base::Quote(user_name) + ": auth-provider plugins are not supported"));
  }
  bool has_cert = !cfg.tls.client_cert_file.empty() || !cfg.tls.client_cert_pem.empty();
  bool has_key = !cfg.tls.client_key_file.empty() || !cfg.tls.client_key_pem.empty();
  if (has_cert != has_key)
    return base::Fail(Invalid("invalid configuration: client certificate and key must be given together"));
  return cfg;
}

}  // namespace kube

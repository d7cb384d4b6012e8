// How the cluster client reaches the API server, beside kubectl 1.32: through
// the proxy it is told of (REST and exec alike, never around it), and with an
// exec plugin's credential that is refreshed once it expires or is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "lib/kube/client.h"
#include "lib/kube/exec.h"
#include "lib/kube/proxy.h"
#include "tests/fixtures/kube/proxy.h"
#include "tests/fixtures/kube/standin.h"
#include "tests/fixtures/shell.h"

namespace {

namespace fs = std::filesystem;
using kubetest::Obj;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kServerName = "kube.invalid";  // only the proxy can resolve it

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ProxyDecision, FollowsProxyUrlElseTheEnvironmentAndNoProxy) {
  struct Case {
    std::string server, proxy_url, https_proxy, no_proxy;
    std::string want;  // the proxy's libcurl URL; empty: none
  } cases[] = {
      {"https://kube.example:6443", "", "", "", ""},
      {"https://kube.example:6443", "", "proxy.example:3128", "", "http://proxy.example:3128"},
      {"https://kube.example", "", "socks5://u:p%40ss@10.0.0.9", "", "socks5h://u:p%40ss@10.0.0.9:1080"},
      {"http://kube.example", "", "http://p", "", ""},  // HTTP_PROXY is for http servers
      {"https://kube.example:6443", "", "http://p:1", "*", ""},
      {"https://kube.example:6443", "", "http://p:1", "other.example, kube.example", ""},
      {"https://kube.example:6443", "", "http://p:1", ".example", ""},
      {"https://example:6443", "", "http://p:1", ".example", "http://p:1"},  // ".x" is for subdomains only
      {"https://a.kube.example:6443", "", "http://p:1", "*.kube.example", ""},
      {"https://kube.example:6443", "", "http://p:1", "kube.example:443", "http://p:1"},
      {"https://kube.example:6443", "", "http://p:1", "kube.example:6443", ""},
      {"https://10.1.2.3:6443", "", "http://p:1", "10.0.0.0/8", ""},
      {"https://10.1.2.3:6443", "", "http://p:1", "10.1.2.4,192.168.0.0/16", "http://p:1"},
      {"https://[fd00::5]:6443", "", "http://p:1", "fd00::/64", ""},
      {"https://127.0.0.1:6443", "", "http://p:1", "", ""},  // loopback never goes through it
      {"https://localhost:6443", "", "http://p:1", "", ""},
      // proxy-url wins over the environment and over NO_PROXY.
      {"https://127.0.0.1:6443", "https://proxy.example", "http://p:1", "*", "https://proxy.example:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " " + c.proxy_url + " " + c.https_proxy + " " + c.no_proxy);
    kube::RestConfig cfg;
    cfg.host = c.server;
    cfg.proxy_url = c.proxy_url;
    cfg.proxy_env = {"http://p:1", c.https_proxy, c.no_proxy};
    if (c.server.starts_with("http:")) cfg.proxy_env.http_proxy.clear();
    auto p = kube::ProxyFor(cfg);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_EQ(*p ? (*p)->CurlUrl() : "", c.want);
  }
  kube::RestConfig bad;
  bad.host = "https://kube.example";
  bad.proxy_env.https_proxy = "ftp://p";
  EXPECT_EQ(kube::ProxyFor(bad).error().Message(),
            "invalid proxy address \"ftp://p\": unsupported scheme \"ftp\", must be http, https, or socks5");
  // A password in a proxy address that is refused is not shown.
  for (auto [raw, shown] :
       {std::pair{"ftp://u:s3cret@p", "ftp://u:xxxxx@p"}, std::pair{"socks4://u:s3:cr@t@p/", "socks4://u:xxxxx@p/"}}) {
    bad.proxy_env.https_proxy = raw;
    auto r = kube::ProxyFor(bad);
    ASSERT_FALSE(r.has_value()) << raw;
    EXPECT_THAT(r.error().Message(), HasSubstr(std::string("\"") + shown + "\"")) << raw;
    EXPECT_THAT(r.error().Message(), ::testing::Not(HasSubstr("s3"))) << raw;
  }
  // Nor one that does not parse, wherever the password ends; the parser's
  // own words, which quote parts of the text, go with it. As proxy-url and
  // from the environment alike.
  const char* unparsable[] = {
      "http://user:Zq9#x@proxy:3128",     "http://user:Zq9/x@proxy:3128", "http://user:Zq9?x@proxy:3128",
      "http://user:x#Zq9@proxy:3128",     "http://user:Zq9@proxy:31x8",   "http://user:Zq9@proxy:31x8/a://b@c",
      "user:Zq9#x@proxy:3128",            "user:Zq9@proxy:31x8/x://y",       "http://u:Zq9://x@proxy:31x8",
  };
  for (const char* raw : unparsable) {
    SCOPED_TRACE(raw);
    kube::RestConfig cfg;
    cfg.host = "https://kube.example";
    cfg.proxy_url = raw;
    auto named = kube::ProxyFor(cfg);
    ASSERT_FALSE(named.has_value());
    EXPECT_THAT(named.error().Message(), ::testing::Not(HasSubstr("Zq9")));
    cfg.proxy_url.clear();
    cfg.proxy_env.https_proxy = raw;
    auto from_env = kube::ProxyFor(cfg);
    ASSERT_FALSE(from_env.has_value());
    EXPECT_THAT(from_env.error().Message(), ::testing::Not(HasSubstr("Zq9")));
  }
  // What has a scheme is read as written: a bad port is an error, not a
  // proxy named "http".
  bad.proxy_env.https_proxy = "http://proxy:31x8";
  EXPECT_EQ(kube::ProxyFor(bad).error().Message(),
            "invalid proxy address \"http://proxy:31x8\": parse \"http://proxy:31x8\": invalid port \":31x8\" after "
            "host");
}

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    json::Value pod = Obj("Pod", "ns", "p", {{"spec", *json::Parse(R"({"containers":[{"name":"c"}]})")}});
    auto s = kubetest::Standin::Start({Obj("Namespace", "", "ns"), pod}, kServerName);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    port_ = server_->Url().substr(server_->Url().rfind(':') + 1);
    server_->PodFile("ns", "p", "/f", "from the pod");
  }

  // A kubeconfig for the server by `server_url`, with `cluster_extra` and
  // `user` lines.
  std::string Kubeconfig(const std::string& name, const std::string& server_url, const std::string& cluster_extra,
                         const std::string& user = "    token: " + std::string(kubetest::Standin::kToken) + "\n") {
    std::string path = server_->Dir() + "/" + name;
    std::ofstream(path) << "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: " << server_url
                        << "\n    certificate-authority: " << server_->CaFile() << "\n"
                        << cluster_extra << "users:\n- name: u\n  user:\n"
                        << user << "contexts:\n- name: c\n  context: {cluster: c, user: u}\ncurrent-context: c\n";
    return path;
  }
  std::string ByName() const { return std::string("https://") + kServerName + ":" + port_; }
  // A certificate for 127.0.0.1 from the stand-in's CA, for an https proxy.
  std::pair<std::string, std::string> LoopbackCertificate() {
    using testshell::Quote;
    std::string tls = server_->Dir() + "/tls";
    std::string cmd = "cd " + Quote(tls) +
                      " && echo 'subjectAltName=IP:127.0.0.1' > proxy.ext"
                      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout proxy.key"
                      " -out proxy.csr -subj /CN=proxy"
                      " && openssl x509 -req -in proxy.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out proxy.crt"
                      " -days 1 -extfile proxy.ext >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return {tls + "/proxy.crt", tls + "/proxy.key"};
  }

  // One namespace read and one exec with the configuration, or the first error.
  base::Result<void> ReadAndExec(const kube::RestConfig& cfg) {
    return kubetest::ReadAndCat(ctx_, cfg, "ns", "p", "/f", "from the pod");
  }

  // kubectl with its own cache and only the proxy variables given; the exit
  // code, with its standard error in stderr_.
  int Kubectl(const std::string& kubeconfig, const std::string& args, const std::string& env = "") {
    using testshell::Quote;
    std::string err = server_->Dir() + "/kubectl.err";
    std::string cmd = "env -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy -u NO_PROXY -u no_proxy " + env +
                      " kubectl --kubeconfig " + Quote(kubeconfig) + " --cache-dir " +
                      Quote(server_->Dir() + "/kubectl-cache") + " " + args + " >/dev/null 2>" + Quote(err);
    int rc = std::system(cmd.c_str());
    stderr_ = ReadAll(err);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  base::Context ctx_;
  std::unique_ptr<kubetest::Standin> server_;
  std::string port_, stderr_;
};

TEST_F(AccessTest, RestAndExecGoThroughTheConfiguredProxyAsKubectlDoes) {
  const std::string tunnel = std::string(kServerName) + ":" + port_;
  struct Case {
    std::string scheme, user;
    // kubectl runs exec through an https proxy over SPDY, which the stand-in
    // does not speak.
    bool kubectl_exec;
  } cases[] = {{"http", "", true},
               {"http", "al:pw", true},
               {"socks5", "", true},
               {"socks5", "al:pw", true},
               {"https", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme + " " + c.user);
    kubetest::ForwardProxy::Options opts{.names = {std::string(kServerName) + "=127.0.0.1"}, .user = c.user};
    if (c.scheme == "https") std::tie(opts.cert_file, opts.key_file) = LoopbackCertificate();
    auto proxy = kubetest::ForwardProxy::Start(opts);
    ASSERT_TRUE(proxy.has_value()) << proxy.error().Message();
    std::string url = c.scheme + "://" + (c.user.empty() ? "" : c.user + "@") + "127.0.0.1:" + (*proxy)->Port();
    std::string kubeconfig = Kubeconfig("kubeconfig-" + c.scheme, ByName(), "    proxy-url: " + url + "\n");
    auto cfg = kube::LoadDefaultConfig(kubetest::Environment({{"KUBECONFIG", kubeconfig}}));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    auto ours = ReadAndExec(*cfg);
    ASSERT_TRUE(ours.has_value()) << ours.error().Message();
    const std::string line = (c.scheme == "socks5" ? "SOCKS5 " : "CONNECT ") + tunnel;
    EXPECT_THAT((*proxy)->Log(), ::testing::ElementsAre(line, line));  // the read, then the exec

    EXPECT_EQ(Kubectl(kubeconfig, "get ns"), 0) << stderr_;
    if (c.kubectl_exec) {
      EXPECT_EQ(Kubectl(kubeconfig, "exec -n ns p -- cat /f"), 0) << stderr_;
    }
    EXPECT_GT((*proxy)->Log().size(), 2u);
    EXPECT_THAT((*proxy)->Log(), ::testing::Each(line));
  }
}

// insecure-skip-tls-verify holds for an https proxy too, on REST as on exec
// and for kubectl: its certificate, from a CA nothing trusts here, is not
// checked.
TEST_F(AccessTest, AnHttpsProxyTakesTheClustersTlsSettings) {
  kubetest::ForwardProxy::Options opts{.names = {std::string(kServerName) + "=127.0.0.1"}};
  std::tie(opts.cert_file, opts.key_file) = LoopbackCertificate();
  auto proxy = kubetest::ForwardProxy::Start(opts);
  ASSERT_TRUE(proxy.has_value()) << proxy.error().Message();
  const std::string path = server_->Dir() + "/insecure-https-proxy";
  std::ofstream(path) << "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: " << ByName()
                      << "\n    insecure-skip-tls-verify: true\n    proxy-url: https://127.0.0.1:" << (*proxy)->Port()
                      << "\nusers:\n- name: u\n  user:\n    token: " << kubetest::Standin::kToken
                      << "\ncontexts:\n- name: c\n  context: {cluster: c, user: u}\ncurrent-context: c\n";
  auto cfg = kube::LoadDefaultConfig(kubetest::Environment({{"KUBECONFIG", path}}));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  auto ours = ReadAndExec(*cfg);
  ASSERT_TRUE(ours.has_value()) << ours.error().Message();
  const std::string line = "CONNECT " + std::string(kServerName) + ":" + port_;
  EXPECT_THAT((*proxy)->Log(), ::testing::ElementsAre(line, line));
  EXPECT_EQ(Kubectl(path, "get ns"), 0) << stderr_;
}

// A SOCKS proxy whose answer is not SOCKS5 opens no tunnel to take for one.
TEST_F(AccessTest, ASocksReplyOfAnotherVersionIsRefused) {
  auto proxy = kubetest::ForwardProxy::Start(
      {.names = {std::string(kServerName) + "=127.0.0.1"}, .socks_reply_version = 4});
  ASSERT_TRUE(proxy.has_value()) << proxy.error().Message();
  std::string kubeconfig =
      Kubeconfig("socks4-reply", ByName(), "    proxy-url: socks5://127.0.0.1:" + (*proxy)->Port() + "\n");
  auto cfg = kube::LoadDefaultConfig(kubetest::Environment({{"KUBECONFIG", kubeconfig}}));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  auto run = kube::Exec(
      ctx_, *cfg, {"ns", "p", "", {"cat", "/f"}}, [](std::string_view) -> base::Result<void> { return {}; }, nullptr);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().Message(), "proxyconnect tcp: socks5: the proxy does not speak SOCKS5");
  EXPECT_NE(Kubectl(kubeconfig, "get ns"), 0);
  EXPECT_THAT(stderr_, HasSubstr("unexpected protocol version 4"));
}

// The environment's proxy serves both as well, unless NO_PROXY names the
// server; a proxy that cannot be reached fails the request, with nothing sent
// to the server around it.
TEST_F(AccessTest, TheEnvironmentsProxyAndADeadOne) {
  auto proxy = kubetest::ForwardProxy::Start({.names = {std::string(kServerName) + "=127.0.0.1"}});
  ASSERT_TRUE(proxy.has_value()) << proxy.error().Message();
  const std::string at = "http://127.0.0.1:" + (*proxy)->Port();
  std::string by_name = Kubeconfig("by-name", ByName(), "");
  auto cfg = kube::LoadDefaultConfig(kubetest::Environment({{"KUBECONFIG", by_name}, {"HTTPS_PROXY", at}}));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  auto ours = ReadAndExec(*cfg);
  ASSERT_TRUE(ours.has_value()) << ours.error().Message();
  EXPECT_EQ((*proxy)->Log().size(), 2u);
  EXPECT_EQ(Kubectl(by_name, "exec -n ns p -- cat /f", "HTTPS_PROXY=" + at), 0) << stderr_;

  // NO_PROXY: straight to a name that only the proxy knows.
  cfg = kube::LoadDefaultConfig(
      kubetest::Environment({{"KUBECONFIG", by_name}, {"https_proxy", at}, {"NO_PROXY", ".invalid"}}));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ours = ReadAndExec(*cfg);
  ASSERT_FALSE(ours.has_value());
  EXPECT_THAT(ours.error().Message(), HasSubstr("kube.invalid"));

  // A dead proxy-url in front of a server that is reachable directly.
  const size_t before = server_->Requests().size();
  std::string dead =
      Kubeconfig("dead", "https://127.0.0.1:" + port_,
                 std::string("    tls-server-name: ") + kServerName + "\n" + "    proxy-url: http://127.0.0.1:1\n");
  cfg = kube::LoadDefaultConfig(kubetest::Environment({{"KUBECONFIG", dead}}));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  auto cs = kube::Clientset::New(*cfg);
  ASSERT_TRUE(cs.has_value());
  auto read = (*cs)->Get<kube::Namespace>(ctx_, "", "ns");
  ASSERT_FALSE(read.has_value());
  auto run = kube::Exec(
      ctx_, *cfg, {"ns", "p", "", {"cat", "/f"}}, [](std::string_view) -> base::Result<void> { return {}; }, nullptr);
  ASSERT_FALSE(run.has_value());
  EXPECT_THAT(run.error().Message(), HasSubstr("proxyconnect tcp: dial tcp 127.0.0.1:1: "));
  EXPECT_NE(Kubectl(dead, "get ns"), 0);
  EXPECT_EQ(server_->Requests().size(), before);

  std::string bad = Kubeconfig("bad", ByName(), "    proxy-url: ftp://127.0.0.1:1\n");
  auto refused = kube::LoadDefaultConfig(kubetest::Environment({{"KUBECONFIG", bad}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "invalid 'proxy-url' \"ftp://127.0.0.1:1\" for cluster \"c\": unsupported scheme \"ftp\", must be "
            "http, https, or socks5");
  EXPECT_NE(Kubectl(bad, "get ns"), 0);
  EXPECT_THAT(stderr_, HasSubstr("unsupported scheme \"ftp\", must be http, https, or socks5"));
}

// A proxy address that cannot be used, as proxy-url or from the environment:
// the run fails with nothing sent to the server, and the password is never
// shown, whatever the address's fault.
TEST_F(AccessTest, AProxyPasswordIsNeverShown) {
  const char* cases[] = {
      "http://proxyuser:S3cretProxyPW@127.0.0.1:99999", "htp://proxyuser:S3cretProxyPW@127.0.0.1:3128",
      "http://proxyuser:S3cret#ProxyPW@127.0.0.1:3128", "http://proxyuser:S3cret ProxyPW@127.0.0.1:1",
      "socks5h://admin:/S3cretProxyPW@127.0.0.1:1080",  "http://proxyuser:S3cretProxyPW@127.0.0.1:0",
  };
  const size_t before = server_->Requests().size();
  int n = 0;
  for (const std::string proxy : cases) {
    SCOPED_TRACE(proxy);
    const std::string named = Kubeconfig("bad-proxy-" + std::to_string(n++), ByName(), "    proxy-url: '" + proxy + "'\n");
    for (const auto& env : {std::map<std::string, std::string>{{"KUBECONFIG", named}},
                            std::map<std::string, std::string>{{"KUBECONFIG", Kubeconfig("env-proxy", ByName(), "")},
                                                               {"HTTPS_PROXY", proxy}}}) {
      auto cfg = kube::LoadDefaultConfig(kubetest::Environment(env));
      base::Result<void> run = cfg ? ReadAndExec(*cfg) : base::Fail(cfg.error());
      ASSERT_FALSE(run.has_value());
      for (const char* part : {"S3cret", "ProxyPW"}) EXPECT_THAT(run.error().Message(), Not(HasSubstr(part)));
    }
    EXPECT_NE(Kubectl(named, "get ns"), 0);
  }
  EXPECT_EQ(server_->Requests().size(), before);
}

// An exec plugin that notes each run in RUNS and answers with the token
// "tok-N" of its Nth run, expiring at EXPIRY when that is set.
std::string PluginUser(const std::string& script, const std::string& runs, const std::string& expiry) {
  return "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: " + script +
         "\n      interactiveMode: Never\n      env:\n      - {name: RUNS, value: " + runs +
         "}\n      - {name: EXPIRY, value: \"" + expiry + "\"}\n";
}

TEST_F(AccessTest, PluginCredentialsAreRenewedWhenExpiredOrRefusedAsKubectlDoes) {
  const std::string script = server_->Dir() + "/plugin.sh";
  std::ofstream(script) << R"(#!/bin/sh
echo run >> "$RUNS"
n=$(wc -l < "$RUNS")
exp=""
[ -n "$EXPIRY" ] && exp=",\"expirationTimestamp\":\"$EXPIRY\""
echo "{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\",\"status\":{\"token\":\"tok-$n\"$exp}}"
)";
  fs::permissions(script, fs::perms::owner_all);
  json::Array any;
  for (int i = 1; i <= 40; ++i) any.push_back(json::Value("tok-" + std::to_string(i)));
  server_->Control(json::Value(json::Object{{"tokens", json::Value(any)}}));
  auto runs_of = [](const std::string& file) {
    std::ifstream in(file);
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  };
  const std::string direct = "https://127.0.0.1:" + port_;
  const std::string sni = std::string("    tls-server-name: ") + kServerName + "\n";

  // Expired from the start: every request runs it again, for kubectl too.
  struct Case {
    std::string expiry;
    int runs;  // of ours, for three reads and one exec
  } cases[] = {{"2020-01-01T00:00:00Z", 4},
               {"2999-01-01T00:00:00+02:00", 1},
               // The zero time, which a plugin may write for none, long
               // before the system clock's first instant.
               {"0001-01-01T00:00:00Z", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiry);
    const std::string runs = server_->Dir() + "/runs-" + c.expiry.substr(0, 4);
    std::string kubeconfig =
        Kubeconfig("plugin-" + c.expiry.substr(0, 4), direct, sni, PluginUser(script, runs, c.expiry));
    auto cfg = kube::LoadDefaultConfig(kubetest::Environment({{"KUBECONFIG", kubeconfig}}));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    auto cs = kube::Clientset::New(*cfg);
    ASSERT_TRUE((*cs)->Get<kube::Namespace>(ctx_, "", "ns").has_value());
    ASSERT_TRUE((*cs)->Get<kube::Namespace>(ctx_, "", "ns").has_value());
    auto ok = ReadAndExec(*cfg);  // a third read, and the exec, on the same plugin
    ASSERT_TRUE(ok.has_value()) << ok.error().Message();
    EXPECT_EQ(runs_of(runs), c.runs);
    const std::string theirs = runs + "-kubectl";
    EXPECT_EQ(Kubectl(Kubeconfig("kubectl-" + c.expiry.substr(0, 4), direct, sni, PluginUser(script, theirs, c.expiry)),
                      "get ns"),
              0)
        << stderr_;
    if (c.runs == 1) {
      EXPECT_EQ(runs_of(theirs), 1);
    } else {
      EXPECT_GT(runs_of(theirs), 2);
    }
  }

  // Refused: the request fails, the plugin runs again at once, and the next
  // request carries the new token; kubectl (its discovery cached by now)
  // fails the same way after running it twice.
  server_->Control(*json::Parse(R"({"tokens": ["tok-2", "tok-3"]})"));
  const std::string runs = server_->Dir() + "/runs-refused";
  std::string kubeconfig = Kubeconfig("refused", direct, sni, PluginUser(script, runs, ""));
  auto cfg = kube::LoadDefaultConfig(kubetest::Environment({{"KUBECONFIG", kubeconfig}}));
  ASSERT_TRUE(cfg.has_value());
  auto cs = kube::Clientset::New(*cfg);
  auto refused = (*cs)->Get<kube::Namespace>(ctx_, "", "ns");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().IsKind(base::ErrorKind::kUnauthorized)) << refused.error().Message();
  EXPECT_EQ(runs_of(runs), 2);
  auto ok = ReadAndExec(*cfg);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(runs_of(runs), 2);
  // The same for exec, refused once tok-2 is no longer taken.
  server_->Control(*json::Parse(R"({"tokens": ["tok-3"]})"));
  auto exec_refused = kube::Exec(
      ctx_, *cfg, {"ns", "p", "", {"cat", "/f"}}, [](std::string_view) -> base::Result<void> { return {}; }, nullptr);
  ASSERT_FALSE(exec_refused.has_value());
  EXPECT_TRUE(exec_refused.error().IsKind(base::ErrorKind::kUnauthorized)) << exec_refused.error().Message();
  EXPECT_EQ(runs_of(runs), 3);
  ok = ReadAndExec(*cfg);
  EXPECT_TRUE(ok.has_value()) << ok.error().Message();

  server_->Control(*json::Parse(R"({"tokens": ["tok-2"]})"));
  const std::string theirs = server_->Dir() + "/runs-refused-kubectl";
  EXPECT_NE(Kubectl(Kubeconfig("kubectl-refused", direct, sni, PluginUser(script, theirs, "")), "get ns"), 0);
  EXPECT_THAT(stderr_, HasSubstr("Unauthorized"));
  EXPECT_EQ(runs_of(theirs), 2);
}

}  // namespace

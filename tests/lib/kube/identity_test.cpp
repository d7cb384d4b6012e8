// Whom a request says it comes from, beside kubectl 1.32 on the same
// kubeconfig: credentials only where TLS protects them, impersonation always,
// the kubeconfig's own token before an exec plugin, and what a plugin that
// asks is told of the cluster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/base/base64.h"
#include "lib/kube/client.h"
#include "lib/kube/exec.h"
#include "tests/fixtures/kube/standin.h"
#include "tests/fixtures/shell.h"

namespace {

namespace fs = std::filesystem;
using kubetest::Obj;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The JSON with every object's members in key order, written out.
std::string Canonical(const json::Value& v) {
  if (v.IsObject()) {
    json::Object sorted;
    auto members = v.AsObject().Members();
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "{";
    for (const auto& [k, x] : members) out += (out.size() > 1 ? "," : "") + json::QuoteString(k) + ":" + Canonical(x);
    return out + "}";
  }
  if (v.IsArray()) {
    std::string out = "[";
    for (const auto& x : v.AsArray()) out += (out.size() > 1 ? "," : "") + Canonical(x);
    return out + "]";
  }
  return json::Marshal(v);
}

// A plugin that notes the KUBERNETES_EXEC_INFO of each run in $RUNS and
// answers with the stand-in's token.
constexpr const char* kPlugin = R"(#!/bin/sh
printf '%s\n' "$KUBERNETES_EXEC_INFO" >> "$RUNS"
echo '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"standin-token"}}'
)";

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    json::Value pod = Obj("Pod", "ns", "p", {{"spec", *json::Parse(R"({"containers":[{"name":"c"}]})")}});
    for (bool plain : {false, true}) {
      auto s = kubetest::Standin::Start({Obj("Namespace", "", "ns"), pod}, "", plain);
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      (*s)->PodFile("ns", "p", "/f", "from the pod");
      (plain ? plain_ : tls_) = std::move(*s);
    }
    dir_ = tls_->Dir();
    std::ofstream(dir_ + "/plugin.sh") << kPlugin;
    fs::permissions(dir_ + "/plugin.sh", fs::perms::owner_all);
  }

  std::string Kubeconfig(const std::string& name, const std::string& server, const std::string& user,
                         const std::string& cluster_extra = "") {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: " << server
                        << "\n    certificate-authority: " << tls_->CaFile() << "\n"
                        << cluster_extra << "users:\n- name: u\n  user:\n"
                        << user << "contexts:\n- name: c\n  context: {cluster: c, user: u}\ncurrent-context: c\n";
    return path;
  }
  std::string PluginUser(const std::string& runs, const std::string& more = "") {
    return "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: " + dir_ +
           "/plugin.sh\n      interactiveMode: Never\n" + more + "      env:\n      - {name: RUNS, value: " + runs +
           "}\n";
  }

  // The identity headers of the last request whose line starts with `what`.
  static json::Value LastIdentity(const kubetest::Standin& s, const std::string& what) {
    auto requests = s.Requests();
    auto identities = s.Identities();
    for (size_t i = requests.size(); i-- > 0;)
      if (requests[i].starts_with(what) && i < identities.size()) return identities[i];
    return json::Value("no such request");
  }

  // kubectl reads the namespace; its exit code.
  int Kubectl(const std::string& kubeconfig) {
    using testshell::Quote;
    std::string cmd = "kubectl --kubeconfig " + Quote(kubeconfig) + " --cache-dir " + Quote(dir_ + "/kubectl-cache") +
                      " get ns ns -o name </dev/null >/dev/null 2>" + Quote(dir_ + "/kubectl.err");
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  // We read the namespace and run `cat` in the pod; the first error.
  base::Result<void> Ours(const std::string& kubeconfig) {
    auto cfg = kube::LoadDefaultConfig(kubetest::Environment({{"KUBECONFIG", kubeconfig}}));
    if (!cfg) return base::Fail(cfg.error());
    return kubetest::ReadAndCat(base::Context(), *cfg, "ns", "p", "/f", "from the pod");
  }

  static int Lines(const std::string& file) {
    std::ifstream in(file);
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }

  std::unique_ptr<kubetest::Standin> tls_, plain_;
  std::string dir_;
};

TEST_F(IdentityTest, SendsWhatKubectlSendsForEachKubeconfig) {
  const std::string token = "    token: " + std::string(kubetest::Standin::kToken) + "\n";
  const std::string impersonation =
      "    as: read-only-user\n    as-uid: uid-1\n    as-groups: [g1, g2]\n"
      "    as-user-extra:\n      scopes: [a, b]\n      'weird key/x%': [v]\n";
  struct Case {
    std::string name;
    bool plain;
    std::string user;  // RUNS stands for the plugin's log
    std::string want;  // the namespace GET's identity headers
    bool plugin_runs;
  } cases[] = {
      {"token and impersonation", false, token + impersonation,
       R"({"Authorization":["Bearer standin-token"],"Impersonate-Extra-Scopes":["a","b"],)"
       R"("Impersonate-Extra-Weird%20key%2fx%25":["v"],"Impersonate-Group":["g1","g2"],)"
       R"("Impersonate-Uid":["uid-1"],"Impersonate-User":["read-only-user"]})",
       false},
      {"no token over plain HTTP", true, token + "    as: read-only-user\n", R"({"Impersonate-User":["read-only-user"]})",
       false},
      {"no Basic credentials over plain HTTP", true, "    username: bob\n    password: pw\n", "{}", false},
      {"no plugin over plain HTTP", true, "RUNS", "{}", false},
      {"the kubeconfig's token before the plugin", false, token + "RUNS", R"({"Authorization":["Bearer standin-token"]})",
       false},
      {"the plugin's token", false, "RUNS", R"({"Authorization":["Bearer standin-token"]})", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const kubetest::Standin& server = c.plain ? *plain_ : *tls_;
    std::map<std::string, std::string> runs;
    std::map<std::string, int> status;
    for (std::string_view name : {"kubectl", "ours"}) {
      const std::string who(name);
      runs[who] = dir_ + "/runs-" + std::to_string(n) + "-" + who;
      std::string user = c.user;
      if (auto at = user.find("RUNS"); at != std::string::npos) user.replace(at, 4, PluginUser(runs[who]));
      std::string kubeconfig = Kubeconfig("kubeconfig-" + std::to_string(n) + "-" + who, server.Url(), user);
      if (who == "kubectl") {
        ASSERT_EQ(Kubectl(kubeconfig), 0) << ReadAll(dir_ + "/kubectl.err");
        EXPECT_EQ(Canonical(LastIdentity(server, "GET /api/v1/namespaces/ns")), c.want);
      } else {
        auto ours = Ours(kubeconfig);
        ASSERT_TRUE(ours.has_value()) << ours.error().Message();
        EXPECT_EQ(Canonical(LastIdentity(server, "GET /api/v1/namespaces/ns")), c.want);
        EXPECT_EQ(Canonical(LastIdentity(server, "GET /api/v1/namespaces/ns/pods/p/exec")), c.want);
      }
      EXPECT_EQ(Lines(runs[who]) > 0, c.plugin_runs) << who;
    }
    ++n;
  }
}

TEST_F(IdentityTest, APluginThatAsksLearnsWhatKubectlTellsIt) {
  // The proxy is dead: both run the plugin, then fail to reach the server.
  const std::string cluster =
      "    tls-server-name: localhost\n    proxy-url: http://u:p@127.0.0.1:1\n"
      "    extensions:\n    - name: client.authentication.k8s.io/exec\n      extension: {audience: vusk}\n"
      "    - name: other\n      extension: {a: b}\n";
  std::map<std::string, json::Value> info;
  for (std::string_view name : {"kubectl", "ours"}) {
      const std::string who(name);
    const std::string runs = dir_ + "/plugin-runs-" + who;
    std::string kubeconfig =
        Kubeconfig("cluster-info-" + who, tls_->Url(), PluginUser(runs, "      provideClusterInfo: true\n"), cluster);
    if (who == "kubectl") {
      EXPECT_NE(Kubectl(kubeconfig), 0);
    } else {
      EXPECT_FALSE(Ours(kubeconfig).has_value());
    }
    std::ifstream in(runs);
    std::string first;
    std::getline(in, first);
    auto parsed = json::Parse(first);
    ASSERT_TRUE(parsed.has_value()) << who << ": " << first;
    info[who] = *parsed;
  }
  EXPECT_EQ(Canonical(info["ours"]), Canonical(info["kubectl"]));
  EXPECT_EQ(kube::LookupString(info["ours"], {"spec", "cluster", "certificate-authority-data"}),
            base::Base64Encode(ReadAll(tls_->CaFile())));
  EXPECT_EQ(Canonical(*kube::Lookup(info["ours"], {"spec", "cluster", "config"})), R"({"audience":"vusk"})");
}

// The password of a server URL is sent as kubectl sends it, over TLS only,
// and shows in no message.
TEST_F(IdentityTest, UserInformationInTheServerUrlIsNeverShown) {
  const std::string port = tls_->Url().substr(tls_->Url().rfind(':') + 1);
  const std::string secret = "S3CRETPW";
  // The stand-in takes the token, not the URL's password: with both, ours
  // sends the token.
  std::string both = Kubeconfig("url-and-token", "https://admin:" + secret + "@127.0.0.1:" + port,
                                "    token: " + std::string(kubetest::Standin::kToken) + "\n");
  auto ok = Ours(both);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  std::string url_only = Kubeconfig("url-only", "https://admin:" + secret + "@127.0.0.1:" + port, "    as: x\n");
  EXPECT_FALSE(Ours(url_only).has_value());
  EXPECT_EQ(Canonical(LastIdentity(*tls_, "GET ")),
            R"({"Authorization":["Basic YWRtaW46UzNDUkVUUFc="],"Impersonate-User":["x"]})");
  EXPECT_EQ(Kubectl(url_only), 1);  // kubectl sends the same, and is refused the same
  EXPECT_EQ(Canonical(LastIdentity(*tls_, "GET ")),
            R"({"Authorization":["Basic YWRtaW46UzNDUkVUUFc="],"Impersonate-User":["x"]})");
  // Over plain HTTP it stays home.
  const std::string plain_port = plain_->Url().substr(plain_->Url().rfind(':') + 1);
  ASSERT_TRUE(Ours(Kubeconfig("plain-url", "http://admin:" + secret + "@127.0.0.1:" + plain_port, "")).has_value());
  EXPECT_EQ(Canonical(LastIdentity(*plain_, "GET /api/v1/namespaces/ns")), "{}");
  EXPECT_EQ(Canonical(LastIdentity(*plain_, "GET /api/v1/namespaces/ns/pods/p/exec")), "{}");

  // Where nothing answers, and where the URL does not parse, the errors of
  // loading, REST calls and exec name no part of it.
  for (const std::string& server : {"https://admin:" + secret + "@127.0.0.1:1", "https://admin:" + secret + "@[::1"}) {
    SCOPED_TRACE(server);
    auto failed = Ours(Kubeconfig("unreachable", server, "    token: t\n"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error().Message(), Not(HasSubstr(secret)));
    EXPECT_THAT(failed.error().Message(), Not(HasSubstr("admin")));
    kube::RestConfig by_hand = tls_->Config();
    by_hand.host = server;
    auto run = kube::Exec(
        base::Context(), by_hand, {"ns", "p", "", {"cat", "/f"}},
        [](std::string_view) -> base::Result<void> { return {}; }, nullptr);
    ASSERT_FALSE(run.has_value());
    EXPECT_THAT(run.error().Message(), Not(HasSubstr(secret)));
    EXPECT_THAT(run.error().Message(), Not(HasSubstr("admin")));
  }
}

}  // namespace

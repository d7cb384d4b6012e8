// A kubeconfig read as kubectl 1.32 reads it, beside kubectl on the same
// files: a mistyped field, a duplicate name, another apiVersion or kind
// refuse the file before any request; the older boolean words count; a token
// file's token goes out before the kubeconfig's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lib/kube/config.h"
#include "lib/kube/kubeconfig_file.h"
#include "tests/fixtures/kube/standin.h"
#include "tests/fixtures/shell.h"

namespace {

using kubetest::Obj;
using ::testing::HasSubstr;
using ::testing::Not;

class KubeconfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    json::Value pod = Obj("Pod", "ns", "p", {{"spec", *json::Parse(R"({"containers":[{"name":"c"}]})")}});
    auto s = kubetest::Standin::Start({Obj("Namespace", "", "ns"), pod});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    server_->PodFile("ns", "p", "/f", "from the pod");
  }

  // A kubeconfig reaching the stand-in: `cluster` and `user` replace the
  // default body lines of the cluster (the CA) and of the user (the token);
  // the `more_*` entries follow the first of each list.
  struct File {
    std::string user{}, cluster{};
    std::string head{"apiVersion: v1\nkind: Config\n"};
    std::string more_clusters{}, more_users{}, more_contexts{};
  };
  std::string Kubeconfig(const std::string& name, const File& f) {
    std::string path = server_->Dir() + "/" + name;
    std::ofstream(path) << f.head << "clusters:\n- name: c\n  cluster:\n    server: " << server_->Url() << "\n"
                        << (f.cluster.empty() ? "    certificate-authority: " + server_->CaFile() + "\n" : f.cluster)
                        << f.more_clusters << "users:\n- name: u\n  user:\n"
                        << (f.user.empty() ? "    token: " + std::string(kubetest::Standin::kToken) + "\n" : f.user)
                        << f.more_users << "contexts:\n- name: c\n  context: {cluster: c, user: u}\n"
                        << f.more_contexts << "current-context: c\n";
    return path;
  }

  base::Result<void> Ours(const std::string& kubeconfig) {
    auto cfg = kube::LoadDefaultConfig(kubetest::Environment({{"KUBECONFIG", kubeconfig}}));
    if (!cfg) return base::Fail(cfg.error());
    return kubetest::ReadAndCat(base::Context(), *cfg, "ns", "p", "/f", "from the pod");
  }

  // kubectl reads the namespace; its exit code, its standard error in stderr_.
  int Kubectl(const std::string& kubeconfig) {
    using testshell::Quote;
    const std::string err = server_->Dir() + "/kubectl.err";
    std::string cmd = "kubectl --kubeconfig " + Quote(kubeconfig) + " --cache-dir " +
                      Quote(server_->Dir() + "/kubectl-cache") + " get ns ns -o name </dev/null >/dev/null 2>" +
                      Quote(err);
    int rc = std::system(cmd.c_str());
    std::ifstream in(err);
    std::stringstream ss;
    ss << in.rdbuf();
    stderr_ = ss.str();
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  std::unique_ptr<kubetest::Standin> server_;
  std::string stderr_;
};

TEST_F(KubeconfigFileTest, AFileKubectlRefusesIsRefusedBeforeAnyRequest) {
  const std::string token = "    token: " + std::string(kubetest::Standin::kToken) + "\n";
  const std::string ca = "    certificate-authority: " + server_->CaFile() + "\n";
  struct Case {
    std::string name;
    File file;
    std::string error;  // after the file's name
  } cases[] = {
      {"as-number", {.user = token + "    as: 1000\n"}, "users[0].user.as must be a string, not a number"},
      {"as-list", {.user = token + "    as: [a]\n"}, "users[0].user.as must be a string, not a list"},
      {"as-yes", {.user = token + "    as: yes\n"}, "users[0].user.as must be a string, not a boolean"},
      {"token-number", {.user = "    token: 12345\n"}, "users[0].user.token must be a string, not a number"},
      {"password-number", {.user = "    username: bob\n    password: 1\n"},
       "users[0].user.password must be a string, not a number"},
      {"group-number", {.user = token + "    as: x\n    as-groups: [g, 7]\n"},
       "users[0].user.as-groups[1] must be a string, not a number"},
      {"exec-args", {.user = "    exec: {command: p, apiVersion: client.authentication.k8s.io/v1, args: x}\n"},
       "users[0].user.exec.args must be a list, not a string"},
      {"insecure-quoted", {.cluster = "    insecure-skip-tls-verify: \"true\"\n"},
       "clusters[0].cluster.insecure-skip-tls-verify must be a boolean, not a string"},
      {"insecure-word", {.cluster = "    insecure-skip-tls-verify: maybe\n"},
       "clusters[0].cluster.insecure-skip-tls-verify must be a boolean, not a string"},
      {"server-name-number", {.cluster = ca + "    tls-server-name: 1.5\n"},
       "clusters[0].cluster.tls-server-name must be a string, not a number"},
      {"context-user", {.more_contexts = "- name: d\n  context: {cluster: c, user: [u]}\n"},
       "contexts[1].context.user must be a string, not a list"},
      {"api-version", {.head = "apiVersion: v2\nkind: Config\n"}, "unsupported apiVersion \"v2\""},
      {"kind", {.head = "apiVersion: v1\nkind: Pod\n"}, "unsupported kind \"Pod\""},
      {"duplicate-user", {.more_users = "- name: u\n  user: {token: Dup2Secret}\n"}, "duplicate name \"u\" in users"},
      {"duplicate-cluster", {.more_clusters = "- name: c\n  cluster: {server: 'https://b'}\n"},
       "duplicate name \"c\" in clusters"},
      {"duplicate-context", {.more_contexts = "- name: c\n  context: {cluster: c, user: u}\n"},
       "duplicate name \"c\" in contexts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Kubeconfig(c.name, c.file);
    const size_t before = server_->Requests().size();
    auto ours = Ours(path);
    ASSERT_FALSE(ours.has_value());
    EXPECT_EQ(ours.error().Message(), "error loading config file \"" + path + "\": " + c.error +
                                          (c.error.starts_with("unsupported") ? ": a kubeconfig is apiVersion v1, kind Config" : ""));
    // Neither the value nor a duplicate entry's token is shown.
    EXPECT_THAT(ours.error().Message(), Not(HasSubstr("12345")));
    EXPECT_THAT(ours.error().Message(), Not(HasSubstr("Secret")));
    EXPECT_THAT(ours.error().Message(), Not(HasSubstr(kubetest::Standin::kToken)));
    EXPECT_EQ(Kubectl(path), 1) << stderr_;
    EXPECT_THAT(stderr_, HasSubstr(path));
    EXPECT_EQ(server_->Requests().size(), before);
  }
}

// Aliases share what they name, but what they would spell out counts: an
// anchor inside itself, a "billion laughs" extension (which an exec plugin
// would get written out whole) and aliases nesting past the depth limit are
// refused, as the Kubernetes client refuses the first two.
TEST_F(KubeconfigFileTest, AliasesThatWouldSpellOutTooMuchRefuseTheFile) {
  std::string laughs = "laughs: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < 10; ++i) {
    laughs += "l" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1);
    for (int j = 1; j < 10; ++j) laughs += ", *a" + std::to_string(i - 1);
    laughs += "]\n";
  }
  std::string deep = "deep: &d0 " + std::string(600, '[') + std::string(600, ']') + "\ndeeper: &d1 " +
                     std::string(600, '[') + "*d0" + std::string(600, ']') + "\n";
  const std::string exec = "    exec: {command: /bin/true, apiVersion: client.authentication.k8s.io/v1, "
                           "provideClusterInfo: true}\n";
  const std::string head = "apiVersion: v1\nkind: Config\n";
  struct Case {
    std::string name;
    File file;
    int line;
    std::string problem;
    bool kubectl_refuses;
  } cases[] = {
      {"self", {.head = head + "x: &s [a, *s]\n"}, 3, "anchor 's' value contains itself", true},
      {"laughs",
       {.user = exec,
        .cluster = "    extensions: [{name: client.authentication.k8s.io/exec, extension: *a9}]\n",
        .head = head + laughs},
       6, "document contains excessive aliasing", true},
      {"deep", {.head = head + deep}, 4, "exceeded max depth of 1000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Kubeconfig(c.name, c.file);
    const size_t before = server_->Requests().size();
    auto ours = Ours(path);
    ASSERT_FALSE(ours.has_value());
    EXPECT_EQ(ours.error().Message(),
              "error loading config file \"" + path + "\": yaml: line " + std::to_string(c.line) + ": " + c.problem);
    EXPECT_EQ(server_->Requests().size(), before);
    if (c.kubectl_refuses) {
      EXPECT_EQ(Kubectl(path), 1) << stderr_;
      EXPECT_THAT(stderr_, HasSubstr("yaml: " + c.problem));
    }
  }
}

TEST_F(KubeconfigFileTest, TheOlderBooleanWordsCountAsKubectlReadsThem) {
  for (std::string word : {"yes", "on", "y", "True", "ON"}) {
    SCOPED_TRACE(word);
    std::string path = Kubeconfig("insecure-" + word, {.cluster = "    insecure-skip-tls-verify: " + word + "\n"});
    auto ours = Ours(path);
    EXPECT_TRUE(ours.has_value()) << ours.error().Message();
    EXPECT_EQ(Kubectl(path), 0) << stderr_;
  }
  // And "no" is false: the certificate is checked, against no CA that knows it.
  std::string path = Kubeconfig("insecure-no", {.cluster = "    insecure-skip-tls-verify: no\n"});
  EXPECT_FALSE(Ours(path).has_value());
  EXPECT_NE(Kubectl(path), 0);
}

TEST_F(KubeconfigFileTest, ATokenFilesTokenGoesOutBeforeTheKubeconfigsOwn) {
  const std::string file = server_->Dir() + "/token";
  std::ofstream(file) << kubetest::Standin::kToken << "\n";
  const std::string user = "    token: stale-inline-token\n    tokenFile: " + file + "\n";
  std::string path = Kubeconfig("token-file", {.user = user});
  const size_t before = server_->Requests().size();
  auto ours = Ours(path);
  ASSERT_TRUE(ours.has_value()) << ours.error().Message();
  auto ids = server_->Identities();
  ASSERT_GT(ids.size(), before);
  for (size_t i = before; i < ids.size(); ++i)
    EXPECT_EQ(json::Marshal(ids[i]), R"({"Authorization":["Bearer standin-token"]})") << i;
  EXPECT_EQ(Kubectl(path), 0) << stderr_;

  // While the file cannot be read, the kubeconfig's own token stands in, and
  // the file is tried again at the next request.
  const std::string missing = server_->Dir() + "/later-token";
  auto cfg = kube::LoadDefaultConfig(kubetest::Environment(
      {{"KUBECONFIG", Kubeconfig("token-later", {.user = "    token: " + std::string(kubetest::Standin::kToken) +
                                                             "\n    tokenFile: " + missing + "\n"})}}));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ASSERT_TRUE(cfg->token_file);
  EXPECT_EQ(cfg->token_file->Token(), kubetest::Standin::kToken);
  std::ofstream(missing) << "rotated\n";
  EXPECT_EQ(cfg->token_file->Token(), "rotated");
}

// 20000 users naming one body with 20000 groups spell out 4e8 nodes: refused
// as excessive aliasing, as the Kubernetes client refuses it. Merge keys
// apply, the mapping's own entries first.
TEST(KubeconfigSchema, AliasesAreCheckedOnceAndMergeKeysApply) {
  std::string heavy = "groups: &g [g";
  for (int i = 0; i < 20000; ++i) heavy += ", g";
  heavy += "]\nusers:\n- {name: u0, user: &u {token: t, as: me, as-groups: *g}}\n";
  for (int i = 1; i < 20000; ++i) heavy += "- {name: u" + std::to_string(i) + ", user: *u}\n";
  auto refused = kube::DecodeKubeconfig(heavy);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "yaml: line 27: document contains excessive aliasing");
  std::string text = "users:\n- {name: u0, user: &u {token: t, as: me}}\n- {name: u1, user: *u}\n";
  text += "- name: merged\n  user:\n    <<: {as: 7, token: t}\n    as: me\n";
  auto doc = kube::DecodeKubeconfig(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  EXPECT_TRUE(kube::CheckKubeconfig(*doc).has_value());
  EXPECT_EQ(json::Marshal(doc->Find("users")->AsArray().back()), R"({"name":"merged","user":{"as":"me","token":"t"}})");
  text += "- name: v\n  user:\n    <<: {as: 7}\n";
  doc = kube::DecodeKubeconfig(text);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(kube::CheckKubeconfig(*doc).error().Message(), "users[3].user.as must be a string, not a number");
}

}  // namespace

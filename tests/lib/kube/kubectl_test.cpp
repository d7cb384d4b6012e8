// The stand-in must speak the real protocol: the real kubectl drives it here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "lib/kube/client.h"
#include "tests/fixtures/kube/standin.h"
#include "tests/fixtures/shell.h"

namespace {

using ::testing::HasSubstr;

class KubectlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = kubetest::Standin::Start({kubetest::Obj("Namespace", "", "demo")});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }

  // Runs kubectl with its own cache; returns the exit code, output in `out`.
  int Kubectl(const std::string& args, std::string* out, const std::string& input = "") {
    std::string in = server_->Dir() + "/stdin", o = server_->Dir() + "/stdout", e = server_->Dir() + "/stderr";
    std::ofstream(in) << input;
    using testshell::Quote;
    std::string cmd = "kubectl --kubeconfig " + Quote(server_->Kubeconfig()) + " --cache-dir " +
                      Quote(server_->Dir() + "/kubectl-cache") + " " + args + " <" + Quote(in) + " >" + Quote(o) +
                      " 2>" + Quote(e);
    int rc = std::system(cmd.c_str());
    std::ifstream os(o, std::ios::binary), es(e);
    std::stringstream ss, se;
    ss << os.rdbuf();
    se << es.rdbuf();
    *out = ss.str();
    stderr_ = se.str();
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  std::unique_ptr<kubetest::Standin> server_;
  std::string stderr_;
};

TEST_F(KubectlTest, CreatesGetsAndExecs) {
  std::string out;
  ASSERT_EQ(Kubectl("create --validate=false -f -", &out,
                    "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: cm, namespace: demo, labels: {app: x}}\n"
                    "data: {k: v}\n---\napiVersion: v1\nkind: Pod\nmetadata: {name: p, namespace: demo}\n"
                    "spec:\n  containers: [{name: c, image: busybox}]\n"),
            0)
      << stderr_;
  EXPECT_THAT(out, HasSubstr("configmap/cm created"));
  EXPECT_THAT(out, HasSubstr("pod/p created"));

  ASSERT_EQ(Kubectl("get configmaps -n demo -l app=x -o jsonpath={.items[*].data.k}", &out), 0) << stderr_;
  EXPECT_EQ(out, "v");
  ASSERT_EQ(Kubectl("get ns", &out), 0) << stderr_;
  EXPECT_THAT(out, HasSubstr("demo"));
  EXPECT_NE(Kubectl("get pod nope -n demo", &out), 0);
  EXPECT_THAT(stderr_, HasSubstr("pods \"nope\" not found"));
  EXPECT_NE(Kubectl("create --validate=false -f -", &out,
                    "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: cm, namespace: demo}\n"),
            0);
  EXPECT_THAT(stderr_, HasSubstr("already exists"));

  std::string data(6 << 20, '\0');
  std::mt19937 rng(1);
  for (auto& c : data) c = static_cast<char>(rng());
  server_->PodFile("demo", "p", "/data/b.bin", data);
  ASSERT_EQ(Kubectl("exec -n demo p -- cat /data/b.bin", &out), 0) << stderr_;
  EXPECT_TRUE(out == data) << "got " << out.size() << " bytes";

  EXPECT_EQ(Kubectl("exec -n demo p -- cat /data/missing", &out), 1);
  EXPECT_THAT(stderr_, HasSubstr("cat: /data/missing: No such file or directory"));
}

// What a name names: kubectl and our client, each escaping as it does, get the
// same answer from the stand-in, for names that exist and for names that
// would retarget an unescaped request.
TEST_F(KubectlTest, AgreesWithOurClientOnWhatANameNames) {
  std::string out;
  ASSERT_EQ(Kubectl("create --validate=false -f -", &out,
                    "apiVersion: v1\nkind: Namespace\nmetadata: {name: tenant-1}\n---\n"
                    "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: cfg.v1-a, namespace: tenant-1}\ndata: {k: v}\n"),
            0)
      << stderr_;
  kube::LoadEnvironment env;
  env.getenv = [this](const std::string& k) -> std::optional<std::string> {
    if (k == "KUBECONFIG") return server_->Kubeconfig();
    return std::nullopt;
  };
  auto cs = kube::Clientset::New(*kube::LoadDefaultConfig(env));
  ASSERT_TRUE(cs.has_value());
  struct Case {
    std::string ns, name;
    bool found;
  } cases[] = {
      {"tenant-1", "cfg.v1-a", true},    {"tenant-1", "cfg.v1-a#x", false}, {"tenant-1", "cfg.v1-a?x", false},
      {"tenant-1", "cfg.v1-a x", false}, {"tenant-1#x", "cfg.v1-a", false},
  };
  // The object GET each client sent, escapes as they came.
  auto last_get = [this](size_t from) {
    auto log = server_->Requests();
    std::string found;
    for (size_t i = from; i < log.size(); ++i)
      if (log[i].starts_with("GET /api/v1/namespaces/") && log[i].find("/configmaps/") != std::string::npos)
        found = log[i];
    return found;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns + " " + c.name);
    size_t before = server_->Requests().size();
    int rc = Kubectl("get configmap '" + c.name + "' -n '" + c.ns + "' -o jsonpath={.data.k}", &out);
    std::string theirs = last_get(before);
    before = server_->Requests().size();
    auto ours = (*cs)->Get<kube::ConfigMap>(base::Context(), c.ns, c.name);
    EXPECT_EQ(last_get(before), theirs);
    EXPECT_EQ(rc == 0, c.found) << stderr_;
    EXPECT_EQ(ours.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(out, "v");
      EXPECT_EQ(ours->Data("k"), "v");
    } else {
      ASSERT_FALSE(ours.has_value());
      EXPECT_TRUE(base::IsNotFound(ours.error()));
      EXPECT_THAT(stderr_, HasSubstr("Error from server (NotFound)"));
    }
  }
}

// The stand-in's certificate for a name other than its address is what a real
// client accepts with that tls-server-name, and only then.
TEST_F(KubectlTest, ReachesAServerCertifiedForAnotherName) {
  auto s = kubetest::Standin::Start({kubetest::Obj("Namespace", "", "demo")}, "api.standin.test");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  server_ = std::move(*s);
  std::string out;
  ASSERT_EQ(Kubectl("get ns demo -o name", &out), 0) << stderr_;
  EXPECT_EQ(out, "namespace/demo\n");
  EXPECT_NE(Kubectl("--tls-server-name=other.standin.test get ns demo", &out), 0);
  EXPECT_THAT(stderr_, HasSubstr("certificate is valid for api.standin.test, not other.standin.test"));
}

}  // namespace

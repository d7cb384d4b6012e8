// The stand-in must speak the real protocol: the real kubectl drives it here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/fixtures/kube/standin.h"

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
    std::string cmd = "kubectl --kubeconfig " + server_->Kubeconfig() + " --cache-dir " + server_->Dir() +
                      "/kubectl-cache " + args + " <" + in + " >" + o + " 2>" + e;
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

}  // namespace

// A collection against a cluster that misbehaves the ways real ones do: a
// download stream that stalls, a token that stops being accepted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/fixtures/shell.h"
#include "tests/vusk/operations/support/helpers.h"
#include "vusk/operations/support/collector.h"

namespace {

namespace fs = std::filesystem;
using kubetest::Obj;
using supporttest::J;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const json::Object kTrelvimondLabels{{"vusk.quavix.com/component", "trelvimond-service"},
                                     {"korventhal.quavix.com/serviceId", "vusk"}};

bool Exists(const kubetest::Standin& s, const kube::ResourceInfo& info, const std::string& name) {
  auto cs = kube::Clientset::New(s.Config());
  return (*cs)->GetRaw(base::Context(), info, "tv", name).has_value();
}

// Waits until the stand-in has served, after its first `from` requests, a
// poll of the pod that carried `token`.
bool SawPoll(const kubetest::Standin& s, size_t from, const std::string& pod, const std::string& token) {
  const std::string poll = "GET /api/v1/namespaces/ns/pods/" + pod;
  const std::string identity = R"({"Authorization":["Bearer )" + token + R"("]})";
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    const auto requests = s.Requests();
    const auto identities = s.Identities();
    for (size_t i = from; i < std::min(requests.size(), identities.size()); ++i)
      if (requests[i] == poll && json::Marshal(identities[i]) == identity) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The idle limit of the download runs on the run's clock, 3 s here: a stalled
// stream fails within it, and the final clean-up still removes the objects.
TEST(ClusterRunTest, AStalledDownloadFailsWithinTheIdleLimitAndIsCleanedUp) {
  auto s = kubetest::Standin::Start(
      {Obj("Namespace", "", "tv", {}, kTrelvimondLabels),
       Obj("Deployment", "tv", "controller-manager",
           {{"spec", J(R"({"template":{"spec":{"containers":[{"name":"manager","image":"reg/c:1"}]}}})")}})});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto& server = **s;
  server.Control(J(R"({"collector": {"pad": 300000}, "exec": {"fault": "stall", "after": 65536}})"));
  setenv("KUBECONFIG", server.Kubeconfig().c_str(), 1);

  vusk::support::ScaledClock clock(20);
  std::ostringstream out, err;
  const std::string bundle = server.Dir() + "/b.tgz";
  auto collector = vusk::support::NewBundleCollector("tv", bundle, "", "");
  collector.out = &out;
  collector.err = &err;
  collector.clock = &clock;
  auto start = std::chrono::steady_clock::now();
  auto r = collector.Collect(base::Context());
  auto took = std::chrono::steady_clock::now() - start;
  unsetenv("KUBECONFIG");
  ASSERT_FALSE(r.has_value()) << out.str();
  EXPECT_EQ(r.error().Message(),
            "downloading bundle: failed to copy file: reading the exec stream: i/o timeout: nothing arrived for 3s, "
            "not even an answer to a ping\nstderr: ");
  EXPECT_LT(took, 15s);
  EXPECT_THAT(out.str(), ::testing::EndsWith("Downloading support bundle to: " + bundle +
                                             "\n"
                                             "Cleaning up support bundle pod...\n"
                                             "Cleaning up support bundle resources from namespace: tv\n"));
  EXPECT_EQ(fs::file_size(bundle), 65536u);
  EXPECT_FALSE(Exists(server, kube::Pod::Info(), "vusk-support"));
  EXPECT_FALSE(Exists(server, kube::ConfigMap::Info(), "support-bundle-config"));
  EXPECT_FALSE(Exists(server, kube::ServiceAccount::Info(), "vusk-support-service-account"));
  EXPECT_FALSE(Exists(server, kube::Role::Info(), "vusk-support-role"));
  EXPECT_FALSE(Exists(server, kube::RoleBinding::Info(), "vusk-support-role-binding"));
}

// A token that the server stops taking mid-wait, a cloud plugin's or one
// in a rotated token file: the poll that is refused prints its dot, the
// plugin runs again or the file is read again, and the wait goes on to the
// pod's readiness instead of to the time limit; the download then carries
// the new token too.
TEST(ClusterRunTest, TheReadyWaitRenewsARefusedToken) {
  auto s = kubetest::Standin::Start(
      {Obj("Namespace", "", "ns"),
       Obj("Pod", "ns", "vusk-support", {{"spec", J(R"({"containers":[{"name":"c","image":"i"}]})")}})});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto& server = **s;
  server.PodFile("ns", "vusk-support", "/data/vusk-support-bundle-ready", "/data/b.tgz\n");
  const std::string runs = server.Dir() + "/runs", script = server.Dir() + "/plugin.sh";
  std::ofstream(script) << "#!/bin/sh\necho run >> " << testshell::Quote(runs) << R"(
echo "{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\",\"status\":{\"token\":\"tok-$(wc -l < )"
                        << testshell::Quote(runs) << R"()\"}}"
)";
  fs::permissions(script, fs::perms::owner_all);
  const std::string token_file = server.Dir() + "/token";
  struct Case {
    std::string name, user;
    std::function<void()> rotate;  // what changes beside the server
  } cases[] = {
      {"plugin", "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: " + script, [] {}},
      {"token file", "    tokenFile: " + token_file,
       [&] {
         std::ofstream(token_file + ".new") << "tok-2\n";
         fs::rename(token_file + ".new", token_file);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(token_file) << "tok-1\n";
    const std::string kubeconfig = server.Dir() + "/kubeconfig-" + c.name;
    std::ifstream in(server.Kubeconfig());
    std::string text(std::istreambuf_iterator<char>(in), {});
    text.replace(text.find("    token: "), text.find("\ncontexts:") - text.find("    token: "), c.user);
    std::ofstream(kubeconfig) << text;

    server.Control(J(R"({"tokens": ["tok-1"], "pods": {"ns/vusk-support": {"status": {"phase": "Running"}}}})"));
    std::ostringstream out;
    auto client = vusk::support::K8sClient::NewK8sClient("ns", supporttest::EnvWithKubeconfig(kubeconfig));
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    (*client)->SetOutput(&out);
    vusk::support::ScaledClock clock(20);  // polls every 0.5 s
    (*client)->SetClock(&clock);
    // The server stops taking the first token once a poll has carried it,
    // and the pod becomes ready once a poll carries the new one.
    const size_t before = server.Requests().size();
    std::thread cluster([&] {
      if (!SawPoll(server, before, "vusk-support", "tok-1")) return;
      c.rotate();
      server.Control(J(R"({"tokens": ["tok-2"], "pods": {"ns/vusk-support": {"status": {"phase": "Running"}}}})"));
      if (!SawPoll(server, before, "vusk-support", "tok-2")) return;
      server.Control(J(R"({"tokens": ["tok-2"], "pods": {"ns/vusk-support": {"status": {"phase": "Running",
          "conditions": [{"type": "Ready", "status": "True"}]}}}})"));
    });
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
    auto r = (*client)->waitForPodReady(ctx, "vusk-support");
    cluster.join();
    ASSERT_TRUE(r.has_value()) << r.error().Message() << "\n" << out.str();
    EXPECT_THAT(out.str(), ::testing::MatchesRegex("\\.+\n"));
    auto bundle = (*client)->findBundleInPod(ctx, "vusk-support");
    ASSERT_TRUE(bundle.has_value()) << bundle.error().Message();
    EXPECT_EQ(*bundle, "/data/b.tgz");
    const auto identities = server.Identities();
    ASSERT_FALSE(identities.empty());
    EXPECT_EQ(json::Marshal(identities.back()), R"({"Authorization":["Bearer tok-2"]})");
  }
  std::ifstream counted(runs);
  int n = 0;
  for (std::string l; std::getline(counted, l);) ++n;
  EXPECT_EQ(n, 2);  // the plugin ran once more after the refusal, and only then
}

}  // namespace

/*
 * Exercises K8sClient against a kubetest::Standin server seeded with namespaces, deployments and
 * config maps. The tests cover building the client from a kubeconfig, verifying a namespace,
 * detecting the Trelvimond namespace by its labels, choosing the collector image, and applying a
 * rendered manifest. They steer the server through Control, using a forbid list of verb and
 * resource pairs that an empty object clears. They then check both the results and which calls
 * were made through Requests, the server's log of method-and-path lines. A separate admin
 * Clientset built from the server's config reads and edits objects outside the client under test,
 * and the fixture's TakeOutput drains what clients print into out_.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/vusk/operations/support/helpers.h"
#include "vusk/operations/support/collector.h"
#include "vusk/operations/support/embedded.h"

namespace {

namespace fs = std::filesystem;
using kubetest::Obj;
using supporttest::J;
using ::testing::HasSubstr;
using vusk::support::K8sClient;

// Detection needs both labels: the namespace 0-one-label below carries only the first one and is
// never chosen, even though its name sorts first.
const json::Object kTrelvimondLabels{{"vusk.quavix.com/component", "trelvimond-service"},
                                     {"korventhal.quavix.com/serviceId", "vusk"}};

// Puts podSpec at spec.template.spec of the controller-manager Deployment in ns, which is where
// the image lookup reads the containers.
json::Value Deployment(const std::string& ns, const char* podSpec) {
  return Obj("Deployment", ns, "controller-manager",
             {{"spec", json::Value(json::Object{{"template", json::Value(json::Object{{"spec", J(podSpec)}})}})}});
}

// Counts the lines that start with prefix. On the server's request log this counts how often a
// given method and path was called.
size_t CountMatching(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

TEST(NewK8sClient, ReportsMissingAndInvalidKubeconfigs) {
  fs::path home = fs::temp_directory_path() / ("k8sclient-home-" + std::to_string(getpid()));
  fs::create_directories(home);
  // The fallback location is built from the home passed in the environment, so the message names
  // the temporary home and not the user's real one.
  std::string expected = "kubeconfig not found. Please set the KUBECONFIG environment variable or ensure " +
                         (home / ".kube" / "config").string() + " exists";
  auto none = K8sClient::NewK8sClient("ns", supporttest::EnvWithKubeconfig("", home.string()));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), expected);
  // KUBECONFIG holds a colon-separated list; when none of the listed files exists, the error is
  // the same not-found message as when the variable is empty.
  auto missing = K8sClient::NewK8sClient(
      "ns", supporttest::EnvWithKubeconfig((home / "a").string() + ":" + (home / "b").string(), home.string()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), expected);

  std::string bad = (home / "bad").string();
  // The unclosed flow mapping makes the file fail to parse. The error starts with a fixed prefix
  // and includes the file's path.
  std::ofstream(bad) << "clusters: {\n";
  auto invalid = K8sClient::NewK8sClient("ns", supporttest::EnvWithKubeconfig(bad, home.string()));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_THAT(invalid.error().Message(), ::testing::StartsWith("failed to load kubeconfig: "));
  EXPECT_THAT(invalid.error().Message(), HasSubstr(bad));

  // The context's namespace is not read; an unreachable server fails only at the first call.
  std::string good = (home / "good").string();
  std::ofstream(good) << "clusters: [{name: c, cluster: {server: 'https://127.0.0.1:1'}}]\n"
                         "users: [{name: u, user: {token: t}}]\n"
                         "contexts: [{name: x, context: {cluster: c, user: u, namespace: from-context}}]\n"
                         "current-context: x\n";
  auto c = K8sClient::NewK8sClient("", supporttest::EnvWithKubeconfig(good, home.string()));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ((*c)->Namespace(), "");
  // Port 1 on loopback is expected to refuse connections, so the first request fails, and the
  // wrapped error quotes the empty namespace the client was given.
  auto v = (*c)->verifyNamespace(base::Context());
  ASSERT_FALSE(v.has_value());
  EXPECT_THAT(v.error().Message(), ::testing::StartsWith("failed to access namespace '': "));
  fs::remove_all(home);
}

class K8sClientTest : public ::testing::Test {
 protected:
  // Starts a fresh server seeded with the given objects. Each test calls this once, before Client.
  void Start(std::vector<json::Value> seed) {
    auto s = kubetest::Standin::Start(seed);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }
  // Every call builds a new client, so anything a client caches does not carry over between calls;
  // all clients print into the shared out_.
  std::unique_ptr<K8sClient> Client(const std::string& ns) { return supporttest::ClientFor(*server_, ns, out_); }
  // Returns what clients have printed and clears it, so each check sees only the output of its own
  // step.
  std::string TakeOutput() {
    std::string s = out_.str();
    out_.str("");
    return s;
  }

  base::Context ctx_;
  std::ostringstream out_;
  std::unique_ptr<kubetest::Standin> server_;
};

TEST_F(K8sClientTest, VerifiesTheNamespace) {
  Start({Obj("Namespace", "", "ns")});
  EXPECT_TRUE(Client("ns")->verifyNamespace(ctx_).has_value());
  auto missing = Client("nope")->verifyNamespace(ctx_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "namespace 'nope' not found");
  // Forbidding get on namespaces makes the server refuse the read. The message gets the access
  // prefix, but base::IsForbidden still recognises the error.
  server_->Control(J(R"({"forbid": [["get", "namespaces"]]})"));
  auto forbidden = Client("ns")->verifyNamespace(ctx_);
  ASSERT_FALSE(forbidden.has_value());
  EXPECT_THAT(forbidden.error().Message(),
              ::testing::StartsWith("failed to access namespace 'ns': namespaces \"ns\" is forbidden"));
  EXPECT_TRUE(base::IsForbidden(forbidden.error()));
}

TEST_F(K8sClientTest, DetectsTheTrelvimondNamespaceOnceAndCachesIt) {
  // a-first is chosen over b-second although it is seeded after it.
  Start({Obj("Namespace", "", "b-second", {}, kTrelvimondLabels),
         Obj("Namespace", "", "a-first", {}, kTrelvimondLabels),
         Obj("Namespace", "", "0-one-label", {}, {{"vusk.quavix.com/component", "trelvimond-service"}})});
  auto c = Client("");
  // Both passes print the found message, but the label-selector list reaches the server only once,
  // so the second answer comes from the client's cache.
  for (int i = 0; i < 2; ++i) {
    auto ns = c->DetectTrelvimondNamespace(ctx_);
    ASSERT_TRUE(ns.has_value()) << ns.error().Message();
    EXPECT_EQ(*ns, "a-first");
    EXPECT_EQ(TakeOutput(), "Found VUSK Trelvimond Service in namespace: a-first\n");
  }
  EXPECT_EQ(CountMatching(server_->Requests(), "GET /api/v1/namespaces?labelSelector="), 1u);

  server_->Control(J(R"({"forbid": [["list", "namespaces"]]})"));
  auto other = Client("");
  // With listing forbidden, getControllerManagerNamespace returns the list error, while
  // DetectTrelvimondNamespace replaces it with a fixed hint about the controller-manager
  // deployment.
  auto failed = other->getControllerManagerNamespace(ctx_);
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("failed to list namespaces: "));
  auto d = other->DetectTrelvimondNamespace(ctx_);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(
      d.error().Message(),
      "could not find VUSK Trelvimond Service namespace. Ensure controller-manager deployment exists with VUSK labels");
  // An empty control object lifts the forbid list again.
  server_->Control(J("{}"));
  EXPECT_EQ(other->getControllerManagerNamespace(ctx_).value(), "a-first");  // failures are not cached
}

TEST_F(K8sClientTest, ChoosesTheCollectorImage) {
  // Only ConfigMaps with this label in the client's namespace can override the image; the
  // unlabelled one in t-first is never read.
  const json::Object override_label{{"vusk.quavix.com/component", "support-bundle-config"}};
  Start({
      Obj("Namespace", "", "tv", {}, kTrelvimondLabels),
      Deployment(
          "tv",
          R"({"containers":[{"name":"sidecar","image":"only/one:1"}],"imagePullSecrets":[{"name":"pull-a"},{"name":"pull-b"}]})"),
      Obj("Namespace", "", "t-image"),
      Obj("ConfigMap", "t-image", "o", {{"data", J(R"({"image":"over/ride:1"})")}}, override_label),
      Obj("Namespace", "", "t-empty"),
      Obj("ConfigMap", "t-empty", "o", {{"data", J(R"({"image":"","imagePullSecretName":"x"})")}}, override_label),
      Obj("Namespace", "", "t-first"),
      Obj("ConfigMap", "t-first", "a", {{"data", J(R"({"other":"x"})")}}, override_label),
      Obj("ConfigMap", "t-first", "b", {{"data", J(R"({"image":"later/one:1"})")}}, override_label),
      Obj("ConfigMap", "t-first", "unlabelled", {{"data", J(R"({"image":"never:1"})")}}),
  });
  // The cases fix these rules. Any image set in the first labelled ConfigMap wins, with no pull
  // secret. An empty image, or a first map without one (t-first, where b's later/one:1 is not
  // used), falls back to the deployment, whose first imagePullSecret becomes the secret. A single
  // container is used whatever its name; among several, the first named manager wins (m:1 over
  // m:2). A container without an image gives an empty image, and init containers do not count.
  struct Case {
    std::string ns;
    const char* pod_spec;  // replaces the deployment's pod spec, when set
    std::string image, secret, output, error;
  } cases[] = {
      {"t-image", nullptr, "over/ride:1", "",
       "Using image from support-bundle-config ConfigMap in namespace: t-image\n", ""},
      {"t-empty", nullptr, "only/one:1", "pull-a", "Using image from trelvimond namespace: tv\n", ""},
      {"t-first", nullptr, "only/one:1", "pull-a", "Using image from trelvimond namespace: tv\n", ""},
      {"t-none",
       R"({"containers":[{"name":"x","image":"a:1"},{"name":"manager","image":"m:1"},{"name":"manager","image":"m:2"}]})",
       "m:1", "", "Using image from trelvimond namespace: tv\n", ""},
      {"t-none", R"({"containers":[{"name":"solo"}]})", "", "", "Using image from trelvimond namespace: tv\n", ""},
      {"t-none", R"({"containers":[{"name":"a","image":"a:1"},{"name":"b","image":"b:1"}]})", "", "", "",
       "the controller-manager deployment in trelvimond namespace tv has no 'manager' container"},
      {"t-none", R"({"containers":[],"initContainers":[{"name":"manager","image":"init:1"}]})", "", "", "",
       "controller-manager deployment in trelvimond namespace tv has no containers"},
  };
  auto admin = kube::Clientset::New(server_->Config());
  // Cases with a pod_spec rewrite the one shared deployment through the admin client, so later
  // cases see the last spec written and the order of the table matters.
  for (const auto& c : cases) {
    if (c.pod_spec) {
      auto dep = (*admin)->Get<kube::Deployment>(ctx_, "tv", "controller-manager");
      ASSERT_TRUE(dep.has_value());
      // Replaces the whole pod spec, which also drops imagePullSecrets, so the t-none cases expect
      // an empty secret.
      kube::Ensure(dep->Json(), {"spec", "template"}).Set("spec", J(c.pod_spec));
      ASSERT_TRUE((*admin)->Update(ctx_, "tv", *dep).has_value());
    }
    auto img = Client(c.ns)->getControllerImage(ctx_);
    if (!c.error.empty()) {
      ASSERT_FALSE(img.has_value()) << c.ns << " " << c.pod_spec;
      EXPECT_EQ(img.error().Message(), c.error);
    } else {
      ASSERT_TRUE(img.has_value()) << c.ns << ": " << img.error().Message();
      EXPECT_EQ(img->image, c.image) << c.ns;
      EXPECT_EQ(img->pull_secret_name, c.secret) << c.ns;
    }
    EXPECT_EQ(TakeOutput(), c.output) << c.ns;
  }

  // A forbidden override list falls through to the deployment silently; a
  // missing deployment is an error naming the namespace.
  auto dep = (*admin)->Get<kube::Deployment>(ctx_, "tv", "controller-manager");
  kube::Ensure(dep->Json(), {"spec", "template"}).Set("spec", J(R"({"containers":[{"name":"c","image":"c:1"}]})"));
  ASSERT_TRUE((*admin)->Update(ctx_, "tv", *dep).has_value());
  // With configmap listing forbidden, the override in t-image is not seen. The lookup falls
  // through to the deployment without printing anything about the failure.
  server_->Control(J(R"({"forbid": [["list", "configmaps"]]})"));
  auto img = Client("t-image")->getControllerImage(ctx_);
  ASSERT_TRUE(img.has_value()) << img.error().Message();
  EXPECT_EQ(img->image, "c:1");
  EXPECT_EQ(TakeOutput(), "Using image from trelvimond namespace: tv\n");
  // After the deployment is deleted, the get error keeps its not-found kind under the wrapping
  // message that names the trelvimond namespace.
  ASSERT_TRUE((*admin)->Delete<kube::Deployment>(ctx_, "tv", "controller-manager").has_value());
  auto gone = Client("t-none")->getControllerImage(ctx_);
  ASSERT_FALSE(gone.has_value());
  EXPECT_THAT(gone.error().Message(),
              ::testing::StartsWith("failed to get controller-manager deployment in trelvimond namespace tv: "));
  EXPECT_TRUE(base::IsNotFound(gone.error()));
}

TEST_F(K8sClientTest, AppliesTheRenderedManifestThenUpdatesAndRefusesAnExistingPod) {
  Start({Obj("Namespace", "", "ns"),
         Obj("ConfigMap", "ns", "support-bundle-config", {{"data", J(R"({"image":"user/override:1"})")}},
             {{"vusk.quavix.com/component", "support-bundle-config"}})});
  vusk::support::BundleCollector bc("ns", "", "", "");
  // Renders the embedded template with config cfg: 1 and image img:1; the empty secret leaves the
  // template's own pull secret in place.
  auto manifest = bc.renderManifestFromTemplate(std::string(vusk::support::kEmbeddedTemplate), "cfg: 1\n", "img:1", "");
  ASSERT_TRUE(manifest.has_value());
  auto c = Client("ns");
  // The seeded ConfigMap already exists, so it is updated with a PUT, while the service account,
  // role, role binding and pod are created with POSTs.
  ASSERT_TRUE(c->applyManifest(ctx_, *manifest).has_value());

  auto admin = std::move(*kube::Clientset::New(server_->Config()));
  auto cm = admin->Get<kube::ConfigMap>(ctx_, "ns", "support-bundle-config");
  ASSERT_TRUE(cm.has_value());
  // data is replaced as a whole: the image key of the seeded override is gone, and only config.yml
  // remains.
  EXPECT_EQ(json::Marshal(*kube::Lookup(cm->Json(), {"data"})), R"({"config.yml":"cfg: 1\n"})");  // override replaced
  for (auto [kind, path] : std::vector<std::pair<std::string, std::string>>{
           {"serviceaccounts", "/api/v1/namespaces/ns/serviceaccounts"},
           {"roles", "/apis/rbac.authorization.k8s.io/v1/namespaces/ns/roles"},
           {"rolebindings", "/apis/rbac.authorization.k8s.io/v1/namespaces/ns/rolebindings"},
           {"pods", "/api/v1/namespaces/ns/pods"}})
    EXPECT_EQ(CountMatching(server_->Requests(), "POST " + path), 1u) << kind;
  EXPECT_EQ(CountMatching(server_->Requests(), "PUT /api/v1/namespaces/ns/configmaps/support-bundle-config"), 1u);
  auto pod = admin->Get<kube::Pod>(ctx_, "ns", "vusk-support");
  ASSERT_TRUE(pod.has_value());
  EXPECT_EQ(kube::LookupString(pod->Json(), {"spec", "serviceAccountName"}), "vusk-support-service-account");

  // Again: four updates carrying the live version, then the pod is refused.
  auto again = c->applyManifest(ctx_, *manifest);
  ASSERT_FALSE(again.has_value());
  // The pod is never updated. Once the three RBAC and account objects have been updated again, an
  // existing pod makes the apply fail with an instruction to clean up.
  EXPECT_EQ(again.error().Message(), "pod vusk-support already exists in namespace ns. Please run cleanup manually");
  for (const char* path : {"/api/v1/namespaces/ns/serviceaccounts/vusk-support-service-account",
                           "/apis/rbac.authorization.k8s.io/v1/namespaces/ns/roles/vusk-support-role",
                           "/apis/rbac.authorization.k8s.io/v1/namespaces/ns/rolebindings/vusk-support-role-binding"})
    EXPECT_EQ(CountMatching(server_->Requests(), std::string("PUT ") + path), 1u) << path;
  // The second apply made no further pod POST, so the refusal came from reading the existing pod.
  EXPECT_EQ(CountMatching(server_->Requests(), "POST /api/v1/namespaces/ns/pods"), 1u);
}

TEST_F(K8sClientTest, ApplyHandlesKindsNamespacesFieldsAndFailures) {
  Start({Obj("Namespace", "", "ns")});
  auto c = Client("ns");
  auto admin = std::move(*kube::Clientset::New(server_->Config()));
  // Other kinds and kind-less documents are skipped, every object lands in the
  // client's namespace, unknown fields are dropped.
  ASSERT_TRUE(
      c->applyManifest(ctx_,
                       "kind: Deployment\nmetadata: {name: d}\n---\nkind: Service\nmetadata: {name: s}\n"
                       "---\nmetadata: {name: nokind}\n---\n---\nkind: configmap\nmetadata: {name: lower}\n---\n"
                       "kind: ConfigMap\nmetadata: {name: cm, namespace: elsewhere}\ndata: {a: b}\n"
                       "shiny: new-field\n")
          .has_value());
  // The ConfigMap declared namespace elsewhere, but it was written to the client's ns, and no
  // request mentions elsewhere.
  auto cm = admin->Get<kube::ConfigMap>(ctx_, "ns", "cm");
  ASSERT_TRUE(cm.has_value()) << cm.error().Message();
  EXPECT_EQ(cm->Json().Find("shiny"), nullptr);
  for (const auto& l : server_->Requests()) {
    EXPECT_THAT(l, ::testing::Not(HasSubstr("deployments")));
    EXPECT_THAT(l, ::testing::Not(HasSubstr("elsewhere")));
    EXPECT_THAT(l, ::testing::Not(HasSubstr("lower")));
  }

  // Typed decoding rejects a field of the wrong type and reports the field's path. A YAML syntax
  // error in a later document fails only after the earlier documents were applied, and plain text
  // is not accepted as a manifest.
  struct Case {
    std::string manifest, error;
  } cases[] = {
      {"kind: Pod\nmetadata: {name: p}\nspec: {containers: [{name: c, ports: [{containerPort: http}]}]}\n",
       "failed to decode Pod: error unmarshaling JSON: json: cannot unmarshal string into field "
       "spec.containers[0].ports[0].containerPort of type int32"},
      {"kind: RoleBinding\nmetadata: {name: rb}\nroleRef: [x]\n",
       "failed to decode RoleBinding: error unmarshaling JSON: "},
      {"kind: Role\nmetadata: {name: first}\n---\nkind: Role\nmetadata: {name: [\n",
       "failed to decode manifest: yaml: line"},
      {"just text\n", "failed to decode manifest: "},
  };
  for (const auto& cs : cases) {
    auto r = c->applyManifest(ctx_, cs.manifest);
    ASSERT_FALSE(r.has_value()) << cs.manifest;
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(cs.error)) << cs.manifest;
  }
  EXPECT_TRUE(admin->Get<kube::Role>(ctx_, "ns", "first").has_value());  // applied before the broken document

  // Reading the pod is forbidden but creating it is allowed: it is created.
  server_->Control(J(R"({"forbid": [["get", "pods"]]})"));
  ASSERT_TRUE(c->applyManifest(ctx_, "kind: Pod\nmetadata: {name: p2}\nspec: {containers: [{name: c}]}\n").has_value());
  server_->Control(J("{}"));
  EXPECT_TRUE(admin->Get<kube::Pod>(ctx_, "ns", "p2").has_value());

  // API errors of create-or-update come back unchanged; a failed pod create is wrapped.
  auto other = Client("missing-ns");
  auto r = other->applyManifest(ctx_, "kind: ServiceAccount\nmetadata: {name: sa}\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "namespaces \"missing-ns\" not found");
  // With get forbidden on service accounts, the apply stops at the read and never attempts a
  // create, so create-or-update reads before it writes.
  server_->Control(J(R"({"forbid": [["get", "serviceaccounts"]]})"));
  r = c->applyManifest(ctx_, "kind: ServiceAccount\nmetadata: {name: sa}\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::IsForbidden(r.error()));
  EXPECT_EQ(CountMatching(server_->Requests(), "POST /api/v1/namespaces/ns/serviceaccounts"), 0u);
  r = other->applyManifest(ctx_, "kind: Pod\nmetadata: {name: p}\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "failed to create pod: namespaces \"missing-ns\" not found");
}

TEST_F(K8sClientTest, ManifestNamesFollowTheirKindsRuleBeforeAnyRequest) {
  Start({Obj("Namespace", "", "ns"), Obj("ConfigMap", "ns", "support-bundle-config")});
  auto c = Client("ns");
  // Every refused name must fail before any request is sent, which the unchanged request count
  // shows.
  const std::string subdomain = ": must be a DNS-1123 subdomain (";
  struct Case {
    std::string kind, name, error;  // no error: applied
  } cases[] = {
      {"ConfigMap", "support-bundle-config?x", "invalid ConfigMap name \"support-bundle-config?x\"" + subdomain},
      {"ConfigMap", "support-bundle-config#", "invalid ConfigMap name \"support-bundle-config#\"" + subdomain},
      {"ServiceAccount", "Vusk", "invalid ServiceAccount name \"Vusk\"" + subdomain},
      {"Pod", "vusk support", "invalid Pod name \"vusk support\"" + subdomain},
      {"Pod", "", "invalid Pod name \"\"" + subdomain},
      {"Role", "a/b", "invalid Role name \"a/b\": may not contain '/'"},
      {"RoleBinding", "..", "invalid RoleBinding name \"..\": may not be '.' or '..'"},
      {"Role", "system:vusk-support", ""},  // RBAC names are path segments, as in Kubernetes
      {"ConfigMap", "cfg.v1-a", ""},
  };
  // ConfigMap, ServiceAccount and Pod names must be DNS-1123 subdomains, so ?, #, upper case,
  // spaces and the empty name are refused. Role and RoleBinding names only may not contain / or be
  // . or .., so a colon passes.
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.kind + " " + cs.name);
    size_t before = server_->Requests().size();
    // The name is single-quoted in the YAML, so spaces, colons and # reach the client as part of
    // the name rather than ending it.
    auto r = c->applyManifest(ctx_, "kind: " + cs.kind + "\nmetadata: {name: '" + cs.name + "'}\n");
    if (cs.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_GT(server_->Requests().size(), before);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(cs.error));
    EXPECT_EQ(server_->Requests().size(), before);
  }
  auto admin = std::move(*kube::Clientset::New(server_->Config()));
  EXPECT_TRUE(admin->Get<kube::Role>(ctx_, "ns", "system:vusk-support").has_value());
  // A name like support-bundle-config?x would end the URL path at the ?, so it could address the
  // seeded object. It is refused first, and the seeded ConfigMap is still there.
  EXPECT_TRUE(admin->Get<kube::ConfigMap>(ctx_, "ns", "support-bundle-config").has_value());
}

TEST_F(K8sClientTest, ADetectedNamespaceMustBeANamespaceName) {
  // Only a server that is not Kubernetes could answer this.
  Start({Obj("Namespace", "", "tv?x", {}, kTrelvimondLabels)});
  auto c = Client("");
  // The detected name is checked as a DNS-1123 label before it is used, and the error quotes it.
  auto ns = c->getControllerManagerNamespace(ctx_);
  ASSERT_FALSE(ns.has_value());
  EXPECT_THAT(ns.error().Message(), ::testing::StartsWith("invalid namespace \"tv?x\": must be a DNS-1123 label"));
  auto d = c->DetectTrelvimondNamespace(ctx_);
  ASSERT_FALSE(d.has_value());
  // A detection that fails this check prints nothing.
  EXPECT_EQ(TakeOutput(), "");
  // getControllerImage wraps the detection error and never reaches the deployments endpoint, as
  // the request check below confirms.
  auto img = c->getControllerImage(ctx_);
  ASSERT_FALSE(img.has_value());
  EXPECT_THAT(img.error().Message(),
              ::testing::StartsWith("failed to find VUSK Trelvimond Service namespace: invalid namespace \"tv?x\""));
  for (const auto& l : server_->Requests()) EXPECT_THAT(l, ::testing::Not(HasSubstr("deployments")));
}

}  // namespace

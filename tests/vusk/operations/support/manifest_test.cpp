/*
 * Tests how support-bundle manifests are built. The embedded template and config are decoded and
 * checked field by field. renderManifestFromTemplate is run on the embedded template and on
 * hand-written ones, and renderManifest is run with files on disk and a client for a
 * kubetest::Standin server. Docs decodes multi-document YAML into JSON values and At marshals the
 * value at a path, so expectations are compact JSON strings. The last test gives the rendered
 * manifest to kubectl and compares the pod spec that was created, ignoring member order, with the
 * rendered one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lib/yaml/generic.h"
#include "tests/fixtures/shell.h"
#include "tests/vusk/operations/support/helpers.h"
#include "vusk/operations/support/collector.h"
#include "vusk/operations/support/embedded.h"

namespace {

using supporttest::J;
using ::testing::HasSubstr;
using vusk::support::BundleCollector;
using vusk::support::NewBundleCollector;

// A decode failure becomes a test failure and yields no documents, so the size checks that follow
// fail instead of indexing an empty list.
std::vector<json::Value> Docs(const std::string& text) {
  auto d = yaml::DecodeAll(text);
  EXPECT_TRUE(d.has_value()) << d.error().Message() << "\n" << text;
  return d.value_or(std::vector<json::Value>{});
}

// Marshals the value at path so whole subtrees compare as one string; an absent path gives
// <missing>, which is not valid JSON and so cannot match an expected value.
std::string At(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* x = kube::Lookup(v, path);
  return x ? json::Marshal(*x) : "<missing>";
}

TEST(EmbeddedTemplate, HoldsTheFiveCollectorObjects) {
  auto docs = Docs(std::string(vusk::support::kEmbeddedTemplate));
  // The template opens with a document separator, yet it decodes to exactly five documents, so
  // nothing empty is counted before the first object.
  ASSERT_TRUE(vusk::support::kEmbeddedTemplate.starts_with("---\n"));
  ASSERT_EQ(docs.size(), 5u);
  std::vector<std::string> kinds;
  for (const auto& d : docs)
    kinds.push_back(kube::LookupString(d, {"kind"}) + "/" + kube::LookupString(d, {"metadata", "name"}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"ConfigMap/support-bundle-config",
                                             "ServiceAccount/vusk-support-service-account", "Role/vusk-support-role",
                                             "RoleBinding/vusk-support-role-binding", "Pod/vusk-support"}));
  // config.yml is null in the template, and rendering fills it with the configuration text.
  EXPECT_EQ(At(docs[0], {"data"}), R"({"config.yml":null})");
  const json::Value& rules = *kube::Lookup(docs[2], {"rules"});
  // Of the eleven rules, only the first, the second and the last are compared in full.
  ASSERT_EQ(rules.AsArray().size(), 11u);
  EXPECT_EQ(
      json::Marshal(rules.AsArray()[0]),
      R"({"apiGroups":[""],"resources":["pods","pods/log","services","configmaps","persistentvolumeclaims","secrets","events","namespaces"],"verbs":["get","list"]})");
  EXPECT_EQ(json::Marshal(rules.AsArray()[1]),
            R"({"apiGroups":[""],"resources":["pods/exec"],"verbs":["create","get"]})");
  EXPECT_EQ(
      json::Marshal(rules.AsArray()[10]),
      R"({"apiGroups":["cluster.x-k8s.io"],"resources":["clusters","machinedeployments","machinesets","machines"],"verbs":["get","list"]})");
  EXPECT_EQ(At(docs[3], {"roleRef"}),
            R"({"apiGroup":"rbac.authorization.k8s.io","kind":"Role","name":"vusk-support-role"})");
  EXPECT_EQ(At(docs[3], {"subjects"}), R"([{"kind":"ServiceAccount","name":"vusk-support-service-account"}])");
  const json::Value& pod = docs[4];
  // vusk-reg-creds is the pull secret the pod keeps when rendering is given no secret.
  EXPECT_EQ(At(pod, {"spec", "imagePullSecrets"}), R"([{"name":"vusk-reg-creds"}])");
  EXPECT_EQ(At(pod, {"spec", "restartPolicy"}), R"("Never")");
  EXPECT_EQ(
      At(pod, {"spec", "volumes"}),
      R"([{"name":"data-volume","emptyDir":{"sizeLimit":"5Gi"}},{"name":"config-volume","configMap":{"name":"support-bundle-config"}}])");
  const json::Value& c = kube::Lookup(pod, {"spec", "containers"})->AsArray().at(0);
  // The image is empty until rendering sets it, and the whole container is compared, so any change
  // to it shows up.
  EXPECT_EQ(
      json::Marshal(c),
      R"j({"name":"vusk-support-collect-bundle","image":"","env":[{"name":"VUSK_NAMESPACES","valueFrom":{"fieldRef":{"fieldPath":"metadata.namespace"}}}],)j"
      R"j("command":["/vusk-support"],"args":["collect-bundle","--config-file=/etc/vusk-support/config.yml","--output-dir=/data",)j"
      R"j("--namespaces=$(VUSK_NAMESPACES)","--collection-ready-file=/data/vusk-support-bundle-ready","--collect-and-sleep"],)j"
      R"j("resources":{"requests":{"cpu":"100m","memory":"128Mi"},"limits":{"cpu":"250m","memory":"256Mi"}},)j"
      R"j("volumeMounts":[{"name":"data-volume","mountPath":"/data"},{"name":"config-volume","mountPath":"/etc/vusk-support"}],)j"
      R"j("readinessProbe":{"exec":{"command":["bash","-c","test -s /data/vusk-support-bundle-ready"]},)j"
      R"j("initialDelaySeconds":10,"periodSeconds":60,"failureThreshold":300,"timeoutSeconds":10}})j");
}

TEST(EmbeddedConfig, ListsTheDefaultCollection) {
  auto docs = Docs(std::string(vusk::support::kEmbeddedConfig));
  ASSERT_EQ(docs.size(), 1u);
  const json::Value& c = docs[0];
  // At returns JSON, so booleans compare as the text true.
  EXPECT_EQ(At(c, {"collectIndexingErrors"}), "true");
  EXPECT_EQ(At(c, {"collectPodLogs"}), "true");
  const auto& res = kube::Lookup(c, {"resources"})->AsArray();
  ASSERT_EQ(res.size(), 10u);
  EXPECT_EQ(
      json::Marshal(res[0]),
      R"({"groupVersion":"v1","apiResources":["pods","services","configmaps","persistentvolumes","persistentvolumeclaims","secrets","events"]})");
  std::vector<std::string> gvs;
  for (const auto& r : res) gvs.push_back(kube::LookupString(r, {"groupVersion"}));
  EXPECT_EQ(gvs,
            (std::vector<std::string>{"v1", "batch/v1", "apps/v1", "vusk.quavix.com/v1alpha1",
                                      "data.packaging.carvel.dev/v1alpha1", "packaging.carvel.dev/v1alpha1",
                                      "kappctrl.k14s.io/v1alpha1", "quavix.infrastructure.cluster.x-k8s.io/v1beta1",
                                      "strunabell.quavix.com/v1alpha3", "cluster.x-k8s.io/v1beta2"}));
  EXPECT_EQ(At(c, {"collectQOJ", "namespaces"}), R"(["gpu-operator","vusk","prometheus"])");
  EXPECT_EQ(At(c, {"collectQOJ", "collectPodLogs"}), "true");
  const auto& qres = kube::Lookup(c, {"collectQOJ", "resources"})->AsArray();
  ASSERT_EQ(qres.size(), 4u);
  // The first QOJ resource is the same as the first top-level resource.
  EXPECT_EQ(json::Marshal(qres[0]), json::Marshal(res[0]));
  EXPECT_EQ(json::Marshal(qres[3]), R"({"groupVersion":"nvidia.com/v1alpha1","apiResources":["nvidiadrivers"]})");
}

TEST(Render, BuiltInTemplateGetsImagePullSecretAndConfiguration) {
  BundleCollector bc = NewBundleCollector("ns", "", "", "");
  // An empty secret keeps the template's vusk-reg-creds, while a given secret replaces the whole
  // list with one entry of that name.
  for (std::string secret : {"", "my-secret"}) {
    auto out = bc.renderManifestFromTemplate(std::string(vusk::support::kEmbeddedTemplate),
                                             std::string(vusk::support::kEmbeddedConfig), "reg/collector:1", secret);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    auto docs = Docs(*out);
    ASSERT_EQ(docs.size(), 5u);
    // config.yml holds the configuration text byte for byte, not a re-encoded copy.
    EXPECT_EQ(kube::LookupString(docs[0], {"data", "config.yml"}), vusk::support::kEmbeddedConfig);
    EXPECT_EQ(At(docs[4], {"spec", "containers"}).find(R"("image":"reg/collector:1")") != std::string::npos, true);
    EXPECT_EQ(At(docs[4], {"spec", "imagePullSecrets"}),
              secret.empty() ? R"([{"name":"vusk-reg-creds"}])" : R"([{"name":"my-secret"}])");
    // Everything else survives the round trip.
    auto templ = Docs(std::string(vusk::support::kEmbeddedTemplate));
    // The Role and the pod volumes come out equal to the template's, so rendering changes only the
    // data, the image and the pull secrets.
    EXPECT_EQ(json::Marshal(docs[2]), json::Marshal(templ[2]));
    EXPECT_EQ(At(docs[4], {"spec", "volumes"}), At(templ[4], {"spec", "volumes"}));
  }
}

TEST(Render, CustomTemplatesFollowTheDocumentRules) {
  BundleCollector bc = NewBundleCollector("ns", "", "", "");
  struct Case {
    const char* name;
    std::string templ;
    std::string config;
    std::string secret;
    std::string want;  // JSON of the rendered documents
  } cases[] = {
      {"kinds that are not text and empty documents are left out",
       "---\nkind: ServiceAccount\nmetadata: {name: a}\n---\n---\n{}\n---\nmetadata: {name: nokind}\n---\nkind: "
       "5\n---\n"
       "kind: [Pod]\n---\nkind: Service\nspec: {ports: []}\n",
       "", "", R"([{"kind":"ServiceAccount","metadata":{"name":"a"}},{"kind":"Service","spec":{"ports":[]}}])"},
      {"a pod without spec is untouched; empty containers still get the pull secret",
       "kind: Pod\nmetadata: {name: a}\n---\nkind: Pod\nspec: {containers: [], imagePullSecrets: [{name: x}, {name: "
       "y}]}\n",
       "", "s",
       R"([{"kind":"Pod","metadata":{"name":"a"}},{"kind":"Pod","spec":{"containers":[],"imagePullSecrets":[{"name":"s"}]}}])"},
      {"only the first container gets the image",
       "kind: Pod\nspec:\n  containers: [{name: a}, {name: b, image: keep}]\n", "", "",
       R"([{"kind":"Pod","spec":{"containers":[{"name":"a","image":"img"},{"name":"b","image":"keep"}]}}])"},
      {"config placed verbatim, even when it is not YAML; other data stays; a ConfigMap without data is untouched",
       "kind: ConfigMap\ndata: {other: x}\n---\nkind: ConfigMap\nmetadata: {name: nodata}\n---\nkind: ConfigMap\ndata: "
       "[1]\n",
       "key: [unclosed\n\t: not yaml", "",
       R"([{"kind":"ConfigMap","data":{"other":"x","config.yml":"key: [unclosed\n\t: not yaml"}},{"kind":"ConfigMap","metadata":{"name":"nodata"}},{"kind":"ConfigMap","data":[1]}])"},
      {"documents keep their order", "kind: Pod\nspec: {}\n---\nkind: Role\n---\nkind: ConfigMap\ndata: {}\n", "c", "",
       R"([{"kind":"Pod","spec":{}},{"kind":"Role"},{"kind":"ConfigMap","data":{"config.yml":"c"}}])"},
  };
  // The rendered text is decoded and marshalled again before comparing, so only document content
  // and order matter, not how the YAML was laid out.
  for (const auto& c : cases) {
    auto out = bc.renderManifestFromTemplate(c.templ, c.config, "img", c.secret);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().Message();
    EXPECT_EQ(json::Marshal(json::Value(json::Array(Docs(*out)))), c.want) << c.name << "\n" << *out;
  }
}

TEST(Render, UndecodableTemplatesFail) {
  BundleCollector bc = NewBundleCollector("ns", "", "", "");
  // Each template contains a document that is not a mapping: plain text, a list, or broken YAML.
  // That one document fails the whole render even after valid ones, and the error gets the
  // rendering prefix.
  for (const char* templ : {"kind: Pod\n---\njust some text\n", "- a\n- b\n", "kind: Pod\n---\nkind: [\n"}) {
    auto out = bc.renderManifestFromTemplate(templ, "", "img", "");
    ASSERT_FALSE(out.has_value()) << templ;
    EXPECT_THAT(out.error().Message(),
                ::testing::StartsWith("rendering manifest from template: failed to decode manifest: "))
        << templ;
  }
}

class RenderWithCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("render-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // The override ConfigMap seeded in ns supplies both image and pull secret, so renderManifest
    // needs no deployment for the image.
    auto s = kubetest::Standin::Start({
        kubetest::Obj("Namespace", "", "ns"),
        kubetest::Obj("ConfigMap", "ns", "override",
                      {{"data", J(R"({"image":"override/img:2","imagePullSecretName":"ps"})")}},
                      {{"vusk.quavix.com/component", "support-bundle-config"}}),
    });
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = (dir_ / name).string();
    std::ofstream(p) << text;
    return p;
  }

  std::filesystem::path dir_;
  std::unique_ptr<kubetest::Standin> server_;
};

TEST_F(RenderWithCluster, ReadsFilesThenLooksUpTheImage) {
  std::ostringstream out;
  std::string templ = Write("t.yml", "kind: ConfigMap\ndata: {}\n---\nkind: Pod\nspec: {containers: [{name: c}]}\n");
  std::string config = Write("c.yml", "custom: true\n");
  // The third and fourth arguments are the config path and the template path.
  BundleCollector bc = NewBundleCollector("ns", "", config, templ);
  // The client is set directly, so the image lookup goes to the test server.
  bc.k8sClient = supporttest::ClientFor(*server_, "ns", out);
  auto m = bc.renderManifest(base::Context());
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(
      json::Marshal(json::Value(json::Array(Docs(*m)))),
      R"([{"kind":"ConfigMap","data":{"config.yml":"custom: true\n"}},{"kind":"Pod","spec":{"containers":[{"name":"c","image":"override/img:2"}],"imagePullSecrets":[{"name":"ps"}]}}])");
  EXPECT_EQ(out.str(), "Using image from support-bundle-config ConfigMap in namespace: ns\n");

  // Unreadable files: the template first, and no image lookup.
  size_t requests = server_->Requests().size();
  struct Case {
    std::string templ, config, error;
  } cases[] = {
      {(dir_ / "missing.yml").string(), (dir_ / "missing2.yml").string(),
       "failed to read template file at " + (dir_ / "missing.yml").string() + ": open " +
           (dir_ / "missing.yml").string() + ": no such file or directory"},
      {"", dir_.string(),
       "failed to read config file at " + dir_.string() + ": read " + dir_.string() + ": is a directory"},
  };
  for (const auto& c : cases) {
    BundleCollector b = NewBundleCollector("ns", "", c.config, c.templ);
    b.k8sClient = supporttest::ClientFor(*server_, "ns", out);
    auto r = b.renderManifest(base::Context());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_EQ(server_->Requests().size(), requests);

  // A failed lookup is wrapped.
  server_->Control(J(R"({"forbid": [["list", "namespaces"]]})"));
  BundleCollector other = NewBundleCollector("elsewhere", "", "", "");
  other.k8sClient = supporttest::ClientFor(*server_, "elsewhere", out);
  auto r = other.renderManifest(base::Context());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("getting controller image: failed to find VUSK Trelvimond "
                                                         "Service namespace: failed to list namespaces: "));
}

// Objects with their members sorted, to compare what kubectl sent with ours.
json::Value Sorted(json::Value v) {
  if (v.IsArray())
    for (auto& e : v.AsArray()) e = Sorted(e);
  if (v.IsObject()) {
    auto& m = v.AsObject().Members();
    for (auto& [k, e] : m) e = Sorted(e);
    std::sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return v;
}

// The real kubectl reads what we write back to the same objects.
TEST_F(RenderWithCluster, KubectlCreatesTheRenderedObjects) {
  BundleCollector bc = NewBundleCollector("ns", "", "", "");
  auto m = bc.renderManifestFromTemplate(std::string(vusk::support::kEmbeddedTemplate),
                                         std::string(vusk::support::kEmbeddedConfig), "reg/img:1", "ps");
  ASSERT_TRUE(m.has_value());
  std::string file = Write("rendered.yml", *m);
  using testshell::Quote;
  // --validate=false skips kubectl's schema validation, the cache directory sits inside the test
  // directory, and all output goes to a file that is shown if the command fails.
  std::string cmd = "kubectl --kubeconfig " + Quote(server_->Kubeconfig()) + " --cache-dir " + Quote(dir_ / "cache") +
                    " create --validate=false -n ns -f " + Quote(file) + " >" + Quote(dir_ / "out") + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << std::ifstream(dir_ / "out").rdbuf();
  auto admin = std::move(*kube::Clientset::New(server_->Config()));
  auto cm = admin->Get<kube::ConfigMap>(base::Context(), "ns", "support-bundle-config");
  ASSERT_TRUE(cm.has_value()) << cm.error().Message();
  // The config text survives kubectl's create byte for byte.
  EXPECT_EQ(cm->Data("config.yml"), vusk::support::kEmbeddedConfig);
  auto pod = admin->Get<kube::Pod>(base::Context(), "ns", "vusk-support");
  ASSERT_TRUE(pod.has_value()) << pod.error().Message();
  auto want = Docs(*m)[4];
  // Only spec is compared; metadata and status are left out of the comparison.
  EXPECT_EQ(json::Marshal(Sorted(*kube::Lookup(pod->Json(), {"spec"}))),
            json::Marshal(Sorted(*kube::Lookup(want, {"spec"}))));
}

}  // namespace

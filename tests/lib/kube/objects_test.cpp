/*
 * Checks how YAML becomes typed Kubernetes objects: DecodeToType takes the text and a type's
 * ResourceInfo, keeps only the fields that type knows at every depth, and refuses values of the
 * wrong kind with a message naming the field path and type. The accessors on a decoded object read
 * and write the same JSON that Marshal prints, so edits can be checked as exact JSON text.
 */
#include "lib/kube/objects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;

TEST(Decode, DropsUnknownFieldsAndKeepsTheTypesOwn) {
  struct Case {
    // A reference to the object each Info() returns, so the table copies no type descriptions.
    const kube::ResourceInfo& info;
    const char* yaml;
    const char* json;
  } cases[] = {
      {kube::ConfigMap::Info(), "kind: ConfigMap\nmetadata: {name: c, bogus: 1}\ndata: {a: b}\nspec: {x: 1}\n",
       R"({"kind":"ConfigMap","metadata":{"name":"c"},"data":{"a":"b"}})"},
      {kube::RoleBinding::Info(),
       "roleRef: {kind: Role, name: r, extra: x}\nsubjects: [{kind: ServiceAccount, name: sa, color: red}]\n",
       R"({"roleRef":{"kind":"Role","name":"r"},"subjects":[{"kind":"ServiceAccount","name":"sa"}]})"},
      {kube::Pod::Info(),
       "spec:\n  nodeSelector: {disk: ssd}\n  tolerations: [{key: k, operator: Exists, effect: NoSchedule}]\n"
       "  affinity: {nodeAffinity: {requiredDuringSchedulingIgnoredDuringExecution: {nodeSelectorTerms: []}}}\n"
       "  securityContext: {runAsNonRoot: true, fsGroup: 2000}\n"
       "  containers:\n  - name: c\n    image: i\n    unknown: 1\n"
       "    securityContext: {capabilities: {drop: [ALL]}}\n"
       "    resources: {limits: {cpu: 250m, memory: 256Mi}, requests: {cpu: 1}}\n"
       "    env: [{name: N, valueFrom: {fieldRef: {fieldPath: metadata.namespace}}}]\n"
       "    readinessProbe: {exec: {command: [bash, -c, test]}, periodSeconds: 60}\n"
       "  volumes: [{name: d, emptyDir: {sizeLimit: 5Gi}}, {name: c, configMap: {name: cm}}]\n"
       "  frobnicate: true\n",
       R"({"spec":{"nodeSelector":{"disk":"ssd"},"tolerations":[{"key":"k","operator":"Exists","effect":"NoSchedule"}],)"
       R"("affinity":{"nodeAffinity":{"requiredDuringSchedulingIgnoredDuringExecution":{"nodeSelectorTerms":[]}}},)"
       R"("securityContext":{"runAsNonRoot":true,"fsGroup":2000},)"
       R"("containers":[{"name":"c","image":"i","securityContext":{"capabilities":{"drop":["ALL"]}},)"
       R"("resources":{"limits":{"cpu":"250m","memory":"256Mi"},"requests":{"cpu":1}},)"
       R"("env":[{"name":"N","valueFrom":{"fieldRef":{"fieldPath":"metadata.namespace"}}}],)"
       R"("readinessProbe":{"exec":{"command":["bash","-c","test"]},"periodSeconds":60}}],)"
       R"("volumes":[{"name":"d","emptyDir":{"sizeLimit":"5Gi"}},{"name":"c","configMap":{"name":"cm"}}]}})"},
      {kube::Deployment::Info(), "spec: {replicas: 2, template: {spec: {containers: [{name: m, image: x, q: 1}]}}}\n",
       R"({"spec":{"replicas":2,"template":{"spec":{"containers":[{"name":"m","image":"x"}]}}}})"},
      {kube::Role::Info(), "{\"rules\": [{\"apiGroups\": [\"\"], \"verbs\": [\"get\"], \"x\": null}]}",
       R"({"rules":[{"apiGroups":[""],"verbs":["get"]}]})"},
  };
  for (const auto& c : cases) {
    auto v = kube::DecodeToType(c.yaml, c.info);
    ASSERT_TRUE(v.has_value()) << c.yaml << ": " << v.error().Message();
    // Comparing exact strings also checks that kept fields stay in their input order.
    EXPECT_EQ(json::Marshal(*v), c.json) << c.yaml;
  }
}

TEST(Decode, RefusesMistypedValues) {
  struct Case {
    const kube::ResourceInfo& info;
    const char* yaml;
    const char* error;
  } cases[] = {
      {kube::ConfigMap::Info(), "data: {a: 1}\n", "cannot unmarshal number into field data.a of type string"},
      {kube::ConfigMap::Info(), "data: [a]\n", "cannot unmarshal array into field data of type map[string]string"},
      {kube::ConfigMap::Info(), "metadata: {labels: {a: true}}\n", "field metadata.labels.a"},
      {kube::Pod::Info(), "spec: {containers: [{name: c, ports: [{containerPort: http}]}]}\n",
       "field spec.containers[0].ports[0].containerPort of type int32"},
      {kube::Pod::Info(), "spec: {restartPolicy: [Never]}\n", "of type string"},
      {kube::Pod::Info(), "spec: {containers: [{resources: {limits: {cpu: lots}}}]}\n", "quantities must match"},
      {kube::Pod::Info(), "spec: {hostNetwork: \"yes\"}\n", "of type bool"},
      {kube::Pod::Info(), "spec: {priority: 4294967296}\n", "of type int32"},
      {kube::Role::Info(), "rules: {verbs: [get]}\n", "field rules of type []PolicyRule"},
      {kube::Pod::Info(), "spec: [\n", "error converting YAML to JSON: yaml: line"},
      {kube::Pod::Info(), "- a\n", "cannot unmarshal array into field Pod of type Pod"},
  };
  for (const auto& c : cases) {
    auto v = kube::DecodeToType(c.yaml, c.info);
    // If decoding wrongly succeeds, the accepted value is printed to show what got through.
    ASSERT_FALSE(v.has_value()) << c.yaml << " gave " << json::Marshal(*v);
    EXPECT_THAT(v.error().Message(), HasSubstr(c.error)) << c.yaml;
  }
  auto e = kube::DecodeToType("data: {a: 1}", kube::ConfigMap::Info());
  // The same mistyped input without a trailing newline also fails, and its message carries the
  // JSON-unmarshaling prefix.
  EXPECT_THAT(e.error().Message(), ::testing::StartsWith("error unmarshaling JSON: "));
}

TEST(Objects, AccessorsReadAndWriteTheJson) {
  auto cm = kube::Decode<kube::ConfigMap>("metadata: {name: c, namespace: other}\ndata: {image: img}\n");
  ASSERT_TRUE(cm.has_value());
  EXPECT_EQ(cm->Data("image"), "img");
  EXPECT_EQ(cm->Data("imagePullSecretName"), std::nullopt);
  // The setters edit the JSON in place: an existing key such as "namespace" keeps its position,
  // while new keys like "resourceVersion" and "config.yml" are appended after the present ones.
  cm->SetNamespace("mine");
  cm->SetResourceVersion("42");
  cm->SetData("config.yml", "x");
  EXPECT_EQ(
      json::Marshal(cm->Json()),
      R"({"metadata":{"name":"c","namespace":"mine","resourceVersion":"42"},"data":{"image":"img","config.yml":"x"}})");
  // Secret values are base64 in the JSON; Data decodes them, so the test expects "hello" from the
  // stored text.
  kube::Secret s(*json::Parse(R"({"data":{"value":"aGVsbG8=","bad":"***"}})"));
  EXPECT_EQ(s.Data("value").value(), "hello");
  // Text that is not valid base64 yields an error rather than a value.
  EXPECT_FALSE(s.Data("bad").has_value());
  // A missing key is not an error: the result holds an empty optional, unlike the failure for
  // "bad".
  EXPECT_EQ(s.Data("none").value(), std::nullopt);
}

}  // namespace

/*
 * Describes a subset of Kubernetes v1 kinds as trees of TypeSchema nodes and checks a generic JSON
 * document against one of them, giving back a copy with unknown fields dropped, nulls removed and
 * float-typed integers turned into integers. Each kind's ResourceInfo points at its schema, so
 * DecodeToType and ConvertToType need only the info to find the type. Convert walks the value and
 * the schema together and builds the path of the current field, which goes into every type error.
 * The Object classes keep the JSON form as it is; Lookup reads paths from it and Ensure creates
 * them for the setters, and Secret::Data base64-decodes on read.
 */
#include "lib/kube/objects.h"

#include <cmath>
#include <memory>

#include "lib/base/quote.h"
#include "lib/kube/config.h"
#include "lib/yaml/generic.h"

namespace kube {

// One node of a type: a scalar, a list or map of an element type, a structure
// with named fields, or anything at all (kept as it is).
struct Field;
// A node is read by kind: kObject uses fields, kArray and kMap use elem, and every other kind uses
// neither. name is the type name shown in error messages.
struct TypeSchema {
  // kAnyObject accepts any JSON object without looking inside it; kAny accepts any value at all.
  enum Kind { kString, kBool, kInt32, kInt64, kIntOrString, kQuantity, kAny, kAnyObject, kObject, kArray, kMap };
  Kind kind;
  std::string name;
  // Searched linearly by Convert; when two fields share a name, the later one is the one used.
  std::vector<Field> fields;
  // Shared so that one element schema can be copied cheaply into several tables; null for every
  // kind but kArray and kMap.
  std::shared_ptr<const TypeSchema> elem;
};
struct Field {
  std::string name;
  TypeSchema type;
};

namespace {

using T = TypeSchema;
// These builders only fill in the kind and the display name used in error messages, such as
// "int32" or "resource.Quantity".
T Str() { return {T::kString, "string", {}, nullptr}; }
T Bool() { return {T::kBool, "bool", {}, nullptr}; }
T I32() { return {T::kInt32, "int32", {}, nullptr}; }
T I64() { return {T::kInt64, "int64", {}, nullptr}; }
T IntOrStr() { return {T::kIntOrString, "intstr.IntOrString", {}, nullptr}; }
T Qty() { return {T::kQuantity, "resource.Quantity", {}, nullptr}; }
// Timestamps are checked only as strings; their format is not validated.
T Time() { return Str(); }
// The name is used only in messages; the contents of such a field pass through unchecked.
T AnyObj(std::string name) { return {T::kAnyObject, std::move(name), {}, nullptr}; }
// The name is derived from the element's name, so Arr(Str()) is called "[]string" and Map(Qty())
// is called "map[string]resource.Quantity".
T Arr(T elem) {
  std::string name = "[]" + elem.name;
  return {T::kArray, std::move(name), {}, std::make_shared<const T>(std::move(elem))};
}
T Map(T elem) {
  std::string name = "map[string]" + elem.name;
  return {T::kMap, std::move(name), {}, std::make_shared<const T>(std::move(elem))};
}
T Obj(std::string name, std::vector<Field> fields) { return {T::kObject, std::move(name), std::move(fields), nullptr}; }
T StrArr() { return Arr(Str()); }
T StrMap() { return Map(Str()); }

// ---- the field tables, after the Kubernetes v1 types

// Several fields to a line keep the tables short enough to read.
// clang-format off
const T& ObjectMetaT() {
  // Function-local statics are built on first call. This matters because the namespace-level kind
  // constants below call these functions during static initialisation, and a plain global table
  // might not have been built yet at that point.
  static const T t = Obj("ObjectMeta", {
      {"name", Str()}, {"generateName", Str()}, {"namespace", Str()}, {"selfLink", Str()}, {"uid", Str()},
      {"resourceVersion", Str()}, {"generation", I64()}, {"creationTimestamp", Time()},
      {"deletionTimestamp", Time()}, {"deletionGracePeriodSeconds", I64()}, {"labels", StrMap()},
      {"annotations", StrMap()}, {"ownerReferences", Arr(AnyObj("OwnerReference"))}, {"finalizers", StrArr()},
      {"managedFields", Arr(AnyObj("ManagedFieldsEntry"))},
  });
  return t;
}

const T& LocalRefT() {
  static const T t = Obj("LocalObjectReference", {{"name", Str()}});
  return t;
}

const T& ProbeT() {
  static const T t = Obj("Probe", {
      {"exec", Obj("ExecAction", {{"command", StrArr()}})},
      {"httpGet", Obj("HTTPGetAction", {{"path", Str()}, {"port", IntOrStr()}, {"host", Str()}, {"scheme", Str()},
                                        {"httpHeaders", Arr(Obj("HTTPHeader", {{"name", Str()}, {"value", Str()}}))}})},
      {"tcpSocket", Obj("TCPSocketAction", {{"port", IntOrStr()}, {"host", Str()}})},
      {"grpc", Obj("GRPCAction", {{"port", I32()}, {"service", Str()}})},
      {"initialDelaySeconds", I32()}, {"timeoutSeconds", I32()}, {"periodSeconds", I32()},
      {"successThreshold", I32()}, {"failureThreshold", I32()}, {"terminationGracePeriodSeconds", I64()},
  });
  return t;
}

const T& SecurityContextT() {
  static const T t = Obj("SecurityContext", {
      {"capabilities", Obj("Capabilities", {{"add", StrArr()}, {"drop", StrArr()}})},
      {"privileged", Bool()}, {"seLinuxOptions", AnyObj("SELinuxOptions")},
      {"windowsOptions", AnyObj("WindowsSecurityContextOptions")}, {"runAsUser", I64()}, {"runAsGroup", I64()},
      {"runAsNonRoot", Bool()}, {"readOnlyRootFilesystem", Bool()}, {"allowPrivilegeEscalation", Bool()},
      {"procMount", Str()}, {"seccompProfile", Obj("SeccompProfile", {{"type", Str()}, {"localhostProfile", Str()}})},
      {"appArmorProfile", AnyObj("AppArmorProfile")},
  });
  return t;
}

const T& PodSecurityContextT() {
  static const T t = Obj("PodSecurityContext", {
      {"seLinuxOptions", AnyObj("SELinuxOptions")}, {"windowsOptions", AnyObj("WindowsSecurityContextOptions")},
      {"runAsUser", I64()}, {"runAsGroup", I64()}, {"runAsNonRoot", Bool()}, {"supplementalGroups", Arr(I64())},
      {"supplementalGroupsPolicy", Str()}, {"fsGroup", I64()},
      {"sysctls", Arr(Obj("Sysctl", {{"name", Str()}, {"value", Str()}}))}, {"fsGroupChangePolicy", Str()},
      {"seccompProfile", Obj("SeccompProfile", {{"type", Str()}, {"localhostProfile", Str()}})},
      {"appArmorProfile", AnyObj("AppArmorProfile")}, {"seLinuxChangePolicy", Str()},
  });
  return t;
}

const T& ContainerT() {
  static const T t = Obj("Container", {
      {"name", Str()}, {"image", Str()}, {"command", StrArr()}, {"args", StrArr()}, {"workingDir", Str()},
      {"ports", Arr(Obj("ContainerPort", {{"name", Str()}, {"hostPort", I32()}, {"containerPort", I32()},
                                           {"protocol", Str()}, {"hostIP", Str()}}))},
      {"envFrom", Arr(AnyObj("EnvFromSource"))},
      {"env", Arr(Obj("EnvVar", {{"name", Str()}, {"value", Str()},
                                 {"valueFrom", Obj("EnvVarSource", {
                                                   {"fieldRef", Obj("ObjectFieldSelector", {{"apiVersion", Str()},
                                                                                            {"fieldPath", Str()}})},
                                                   {"resourceFieldRef", AnyObj("ResourceFieldSelector")},
                                                   {"configMapKeyRef", AnyObj("ConfigMapKeySelector")},
                                                   {"secretKeyRef", AnyObj("SecretKeySelector")},
                                               })}}))},
      {"resources", Obj("ResourceRequirements", {{"limits", Map(Qty())}, {"requests", Map(Qty())},
                                                 {"claims", Arr(AnyObj("ResourceClaim"))}})},
      {"resizePolicy", Arr(AnyObj("ContainerResizePolicy"))}, {"restartPolicy", Str()},
      {"volumeMounts", Arr(Obj("VolumeMount", {{"name", Str()}, {"readOnly", Bool()}, {"recursiveReadOnly", Str()},
                                               {"mountPath", Str()}, {"subPath", Str()}, {"mountPropagation", Str()},
                                               {"subPathExpr", Str()}}))},
      {"volumeDevices", Arr(AnyObj("VolumeDevice"))}, {"livenessProbe", ProbeT()}, {"readinessProbe", ProbeT()},
      {"startupProbe", ProbeT()}, {"lifecycle", AnyObj("Lifecycle")}, {"terminationMessagePath", Str()},
      {"terminationMessagePolicy", Str()}, {"imagePullPolicy", Str()}, {"securityContext", SecurityContextT()},
      {"stdin", Bool()}, {"stdinOnce", Bool()}, {"tty", Bool()},
  });
  return t;
}

const T& VolumeT() {
  // One KeyToPath list schema is reused by both the configMap and the secret volume sources.
  static const T items = Arr(Obj("KeyToPath", {{"key", Str()}, {"path", Str()}, {"mode", I32()}}));
  static const T t = Obj("Volume", {
      {"name", Str()},
      {"emptyDir", Obj("EmptyDirVolumeSource", {{"medium", Str()}, {"sizeLimit", Qty()}})},
      {"configMap", Obj("ConfigMapVolumeSource", {{"name", Str()}, {"items", items}, {"defaultMode", I32()},
                                                  {"optional", Bool()}})},
      {"secret", Obj("SecretVolumeSource", {{"secretName", Str()}, {"items", items}, {"defaultMode", I32()},
                                            {"optional", Bool()}})},
      {"persistentVolumeClaim", Obj("PersistentVolumeClaimVolumeSource", {{"claimName", Str()}, {"readOnly", Bool()}})},
      {"hostPath", Obj("HostPathVolumeSource", {{"path", Str()}, {"type", Str()}})},
      {"projected", AnyObj("ProjectedVolumeSource")}, {"downwardAPI", AnyObj("DownwardAPIVolumeSource")},
      {"csi", AnyObj("CSIVolumeSource")}, {"ephemeral", AnyObj("EphemeralVolumeSource")},
      {"nfs", AnyObj("NFSVolumeSource")}, {"image", AnyObj("ImageVolumeSource")},
  });
  return t;
}

const T& PodSpecT() {
  static const T t = Obj("PodSpec", {
      {"volumes", Arr(VolumeT())}, {"initContainers", Arr(ContainerT())}, {"containers", Arr(ContainerT())},
      {"ephemeralContainers", Arr(AnyObj("EphemeralContainer"))}, {"restartPolicy", Str()},
      {"terminationGracePeriodSeconds", I64()}, {"activeDeadlineSeconds", I64()}, {"dnsPolicy", Str()},
      {"nodeSelector", StrMap()}, {"serviceAccountName", Str()}, {"serviceAccount", Str()},
      {"automountServiceAccountToken", Bool()}, {"nodeName", Str()}, {"hostNetwork", Bool()}, {"hostPID", Bool()},
      {"hostIPC", Bool()}, {"shareProcessNamespace", Bool()}, {"securityContext", PodSecurityContextT()},
      {"imagePullSecrets", Arr(LocalRefT())}, {"hostname", Str()}, {"subdomain", Str()},
      {"affinity", Obj("Affinity", {{"nodeAffinity", AnyObj("NodeAffinity")}, {"podAffinity", AnyObj("PodAffinity")},
                                    {"podAntiAffinity", AnyObj("PodAntiAffinity")}})},
      {"schedulerName", Str()},
      {"tolerations", Arr(Obj("Toleration", {{"key", Str()}, {"operator", Str()}, {"value", Str()}, {"effect", Str()},
                                             {"tolerationSeconds", I64()}}))},
      {"hostAliases", Arr(Obj("HostAlias", {{"ip", Str()}, {"hostnames", StrArr()}}))}, {"priorityClassName", Str()},
      {"priority", I32()}, {"dnsConfig", AnyObj("PodDNSConfig")}, {"readinessGates", Arr(AnyObj("PodReadinessGate"))},
      {"runtimeClassName", Str()}, {"enableServiceLinks", Bool()}, {"preemptionPolicy", Str()},
      {"overhead", Map(Qty())}, {"topologySpreadConstraints", Arr(AnyObj("TopologySpreadConstraint"))},
      {"setHostnameAsFQDN", Bool()}, {"os", Obj("PodOS", {{"name", Str()}})}, {"hostUsers", Bool()},
      {"schedulingGates", Arr(Obj("PodSchedulingGate", {{"name", Str()}}))},
      {"resourceClaims", Arr(AnyObj("PodResourceClaim"))}, {"resources", AnyObj("ResourceRequirements")},
  });
  return t;
}

const T& ContainerStatusT() {
  // Used for both state and lastState, so the two fields share one definition.
  static const T state = Obj("ContainerState", {
      {"waiting", Obj("ContainerStateWaiting", {{"reason", Str()}, {"message", Str()}})},
      {"running", Obj("ContainerStateRunning", {{"startedAt", Time()}})},
      {"terminated", Obj("ContainerStateTerminated", {{"exitCode", I32()}, {"signal", I32()}, {"reason", Str()},
                                                      {"message", Str()}, {"startedAt", Time()},
                                                      {"finishedAt", Time()}, {"containerID", Str()}})},
  });
  static const T t = Obj("ContainerStatus", {
      {"name", Str()}, {"state", state}, {"lastState", state}, {"ready", Bool()}, {"restartCount", I32()},
      {"image", Str()}, {"imageID", Str()}, {"containerID", Str()}, {"started", Bool()},
      {"allocatedResources", Map(Qty())}, {"resources", AnyObj("ResourceRequirements")},
      {"volumeMounts", Arr(AnyObj("VolumeMountStatus"))}, {"user", AnyObj("ContainerUser")},
      {"allocatedResourcesStatus", Arr(AnyObj("ResourceStatus"))},
  });
  return t;
}

const T& PodStatusT() {
  static const T t = Obj("PodStatus", {
      {"phase", Str()},
      {"conditions", Arr(Obj("PodCondition", {{"type", Str()}, {"status", Str()}, {"lastProbeTime", Time()},
                                              {"lastTransitionTime", Time()}, {"reason", Str()},
                                              {"message", Str()}}))},
      {"message", Str()}, {"reason", Str()}, {"nominatedNodeName", Str()}, {"hostIP", Str()},
      {"hostIPs", Arr(AnyObj("HostIP"))}, {"podIP", Str()}, {"podIPs", Arr(AnyObj("PodIP"))}, {"startTime", Time()},
      {"initContainerStatuses", Arr(ContainerStatusT())}, {"containerStatuses", Arr(ContainerStatusT())},
      {"qosClass", Str()}, {"ephemeralContainerStatuses", Arr(ContainerStatusT())}, {"resize", Str()},
      {"resourceClaimStatuses", Arr(AnyObj("PodResourceClaimStatus"))},
  });
  return t;
}

const T& PodTemplateT() {
  static const T t = Obj("PodTemplateSpec", {{"metadata", ObjectMetaT()}, {"spec", PodSpecT()}});
  return t;
}

// The top level of a kind: type fields, metadata, then the kind's own.
T Kind(const char* name, std::vector<Field> fields) {
  // Every kind therefore accepts apiVersion, kind and metadata. The kind's own fields follow them,
  // so a kind-specific field with the same name would take precedence in Convert's lookup.
  std::vector<Field> all{{"apiVersion", Str()}, {"kind", Str()}, {"metadata", ObjectMetaT()}};
  for (auto& f : fields) all.push_back(std::move(f));
  return Obj(name, std::move(all));
}

// Each kX T constant is picked up by name in VUSK_RESOURCE through k##Type##T. A new kind
// therefore needs a constant spelled exactly kTypeT.
const T kNamespaceT = Kind("Namespace", {{"spec", Obj("NamespaceSpec", {{"finalizers", StrArr()}})},
                                         {"status", Obj("NamespaceStatus", {{"phase", Str()},
                                                                            {"conditions", Arr(AnyObj("NamespaceCondition"))}})}});
const T kConfigMapT = Kind("ConfigMap", {{"immutable", Bool()}, {"data", StrMap()}, {"binaryData", StrMap()}});
const T kSecretT = Kind("Secret", {{"immutable", Bool()}, {"data", StrMap()}, {"stringData", StrMap()}, {"type", Str()}});
const T kServiceAccountT = Kind("ServiceAccount", {{"secrets", Arr(AnyObj("ObjectReference"))},
                                                   {"imagePullSecrets", Arr(LocalRefT())},
                                                   {"automountServiceAccountToken", Bool()}});
const T kRoleT = Kind("Role", {{"rules", Arr(Obj("PolicyRule", {{"verbs", StrArr()}, {"apiGroups", StrArr()},
                                                                {"resources", StrArr()}, {"resourceNames", StrArr()},
                                                                {"nonResourceURLs", StrArr()}}))}});
const T kRoleBindingT = Kind("RoleBinding", {
    {"subjects", Arr(Obj("Subject", {{"kind", Str()}, {"apiGroup", Str()}, {"name", Str()}, {"namespace", Str()}}))},
    {"roleRef", Obj("RoleRef", {{"apiGroup", Str()}, {"kind", Str()}, {"name", Str()}})}});
const T kPodT = Kind("Pod", {{"spec", PodSpecT()}, {"status", PodStatusT()}});
const T kDeploymentT = Kind("Deployment", {
    {"spec", Obj("DeploymentSpec", {{"replicas", I32()}, {"selector", AnyObj("LabelSelector")},
                                    {"template", PodTemplateT()}, {"strategy", AnyObj("DeploymentStrategy")},
                                    {"minReadySeconds", I32()}, {"revisionHistoryLimit", I32()}, {"paused", Bool()},
                                    {"progressDeadlineSeconds", I32()}})},
    {"status", AnyObj("DeploymentStatus")}});

// clang-format on
// ---- conversion

std::string JsonTypeName(const json::Value& v) {
  // Convert returns early on null, so null never reaches this function. Any value that is not a
  // string, bool, number or array is reported as "object".
  if (v.IsString()) return "string";
  if (v.IsBool()) return "bool";
  if (v.IsNumber()) return "number";
  if (v.IsArray()) return "array";
  return "object";
}

bool FitsInt(const json::Value& v, int bits) {
  if (!v.IsNumber()) return false;
  // The bounds are powers of two held as doubles; for bits=32, lo is -2147483648 and hi is
  // 2147483648. The upper bound is exclusive, so 2147483647 fits and 2147483648 does not.
  double lo = -std::ldexp(1.0, bits - 1), hi = std::ldexp(1.0, bits - 1);
  switch (v.type()) {
    case json::Value::Type::kInt: return v.AsInt() >= lo && v.AsInt() < hi;
    // An unsigned value cannot be below lo, so only the upper bound is checked.
    case json::Value::Type::kUint: return v.AsUint() < hi;
    default: {
      double d = v.AsDouble();
      // A double must be integral, so 3.0 passes and 3.5 fails. NaN also fails, because it is not
      // equal to itself.
      return std::floor(d) == d && d >= lo && d < hi;
    }
  }
}

// The quantity grammar: a signed decimal, then a binary or decimal SI suffix
// or an exponent.
bool IsQuantity(std::string_view s) {
  // Trace for "-1.5Gi": the sign is skipped, then digits=2 and dots=1, leaving the suffix "Gi",
  // which is in the table. The input "." has no digits and is refused, as is "1.2.3", which has
  // two dots.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0, dots = 0;
  for (; i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.'); ++i)
    (s[i] == '.' ? dots : digits)++;
  if (digits == 0 || dots > 1) return false;
  std::string_view suf = s.substr(i);
  // The empty entry accepts a bare number such as "100". Because this loop runs first, the suffix
  // is never empty when suf[0] is read below.
  static constexpr std::string_view kSuffixes[] = {"",  "Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "n",
                                                   "u", "m",  "k",  "M",  "G",  "T",  "P",  "E"};
  for (auto k : kSuffixes)
    if (suf == k) return true;
  // Otherwise only an exponent remains: "1e3" and "2E-6" pass, while "1e" (no digits after the e)
  // and "1ex" are refused.
  if (suf[0] != 'e' && suf[0] != 'E') return false;
  suf.remove_prefix(1);
  if (!suf.empty() && (suf[0] == '+' || suf[0] == '-')) suf.remove_prefix(1);
  if (suf.empty()) return false;
  for (char c : suf)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

base::Error Mistyped(const json::Value& v, const std::string& path, const T& t) {
  return base::Error("error unmarshaling JSON: json: cannot unmarshal " + JsonTypeName(v) + " into field " +
                     (path.empty() ? t.name : path) + " of type " + t.name);
}

// Object and map keys are joined with dots, as in "metadata.labels.app"; array indexes are
// appended by Convert as "[i]" without a dot.
std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Null stands for "unset" and is dropped by the caller.
base::Result<json::Value> Convert(const json::Value& v, const T& t, const std::string& path) {
  // A null comes back as null for every kind, including required-looking ones. The kObject case
  // drops such members, so "spec": null ends up with spec absent.
  if (v.IsNull()) return json::Value();
  switch (t.kind) {
    case T::kAny: return v;
    case T::kString:
      if (!v.IsString()) return base::Fail(Mistyped(v, path, t));
      return v;
    case T::kBool:
      if (!v.IsBool()) return base::Fail(Mistyped(v, path, t));
      return v;
    case T::kInt32:
    case T::kInt64:
      if (!FitsInt(v, t.kind == T::kInt32 ? 32 : 64)) return base::Fail(Mistyped(v, path, t));
      // JSON parsers may give 3.0 as a double. Once FitsInt has proved the value integral and in
      // range, the cast gives the integer 3 without loss; int and uint values are passed through
      // unchanged.
      return v.type() == json::Value::Type::kDouble ? json::Value(static_cast<int64_t>(v.AsDouble())) : v;
    case T::kIntOrString:
      if (!v.IsString() && !FitsInt(v, 32)) return base::Fail(Mistyped(v, path, t));
      return v;
    case T::kQuantity:
      // Numbers are accepted without the grammar check; only string quantities are parsed by
      // IsQuantity.
      if (v.IsNumber()) return v;
      if (!v.IsString()) return base::Fail(Mistyped(v, path, t));
      // The message quotes a pattern, but the actual test is IsQuantity's table of suffixes; the
      // field path and the quoted value are appended to it.
      if (!IsQuantity(v.AsString()))
        return base::Fail(
            "error unmarshaling JSON: quantities must match the regular expression "
            "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$' (field " +
            path + ": " + base::Quote(v.AsString()) + ")");
      return v;
    case T::kAnyObject:
      if (!v.IsObject()) return base::Fail(Mistyped(v, path, t));
      return v;
    case T::kArray: {
      if (!v.IsArray()) return base::Fail(Mistyped(v, path, t));
      json::Array out;
      for (size_t i = 0; i < v.AsArray().size(); ++i) {
        // Elements are converted in order and the first failure is returned as is. An element path
        // looks like "spec.containers[0].ports[1]".
        auto e = Convert(v.AsArray()[i], *t.elem, path + "[" + std::to_string(i) + "]");
        if (!e) return e;
        out.push_back(std::move(*e));
      }
      return json::Value(std::move(out));
    }
    case T::kMap: {
      if (!v.IsObject()) return base::Fail(Mistyped(v, path, t));
      json::Object out;
      // Unlike the object case, map entries whose value converts to null are kept, as null.
      for (const auto& [k, e] : v.AsObject().Members()) {
        auto c = Convert(e, *t.elem, Join(path, k));
        if (!c) return c;
        out.Set(k, std::move(*c));
      }
      return json::Value(std::move(out));
    }
    case T::kObject: {
      if (!v.IsObject()) return base::Fail(Mistyped(v, path, t));
      json::Object out;
      for (const auto& [k, e] : v.AsObject().Members()) {
        const Field* f = nullptr;
        // There is no break, so with duplicate field names the last match wins.
        for (const auto& cand : t.fields)
          if (cand.name == k) f = &cand;
        // Unknown keys are silently skipped, so {"metadata":{"name":"a","x":1}} comes out as
        // {"metadata":{"name":"a"}}.
        if (!f) continue;  // not a field of the type: dropped
        auto c = Convert(e, f->type, Join(path, k));
        if (!c) return c;
        // Members that converted to null are left out, so the output never holds null fields at
        // object level.
        if (!c->IsNull()) out.Set(k, std::move(*c));
      }
      return json::Value(std::move(out));
    }
  }
  return v;
}

}  // namespace

// Each Info() returns a function-local static pointing at the matching kXT table. The #Type string
// becomes the kind name, so Pod gives the kind "Pod".
#define VUSK_RESOURCE(Type, group, version, resource, namespaced)                             \
  const ResourceInfo& Type::Info() {                                                          \
    static const ResourceInfo info{group, version, resource, #Type, namespaced, &k##Type##T}; \
    return info;                                                                              \
  }
VUSK_RESOURCE(Namespace, "", "v1", "namespaces", false)
VUSK_RESOURCE(ConfigMap, "", "v1", "configmaps", true)
VUSK_RESOURCE(Secret, "", "v1", "secrets", true)
VUSK_RESOURCE(ServiceAccount, "", "v1", "serviceaccounts", true)
VUSK_RESOURCE(Pod, "", "v1", "pods", true)
VUSK_RESOURCE(Role, "rbac.authorization.k8s.io", "v1", "roles", true)
VUSK_RESOURCE(RoleBinding, "rbac.authorization.k8s.io", "v1", "rolebindings", true)
VUSK_RESOURCE(Deployment, "apps", "v1", "deployments", true)
#undef VUSK_RESOURCE

const json::Value* Lookup(const json::Value& v, std::initializer_list<std::string_view> path) {
  // Each step calls Find on the current value. An empty path returns v itself, and a missing key
  // at any step gives null.
  const json::Value* cur = &v;
  for (auto key : path) {
    cur = cur->Find(key);
    if (!cur) return nullptr;
  }
  return cur;
}

std::string LookupString(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* x = Lookup(v, path);
  // Both a missing value and a non-string value read as the empty string, so callers cannot tell
  // them apart from a field that is set to "".
  return x && x->IsString() ? x->AsString() : "";
}

json::Object& Ensure(json::Value& v, std::initializer_list<std::string_view> path) {
  // Any non-object root, including null or an array, is discarded and replaced by an empty object
  // before the walk starts.
  if (!v.IsObject()) v = json::Value(json::Object{});
  json::Value* cur = &v;
  for (auto key : path) {
    json::Object& obj = cur->AsObject();
    json::Value* next = obj.Find(key);
    // A member that exists but is not an object, such as "labels": "x", is overwritten with an
    // empty object, and whatever it held is lost.
    if (!next || !next->IsObject()) {
      obj.Set(std::string(key), json::Value(json::Object{}));
      // Looks the key up again to get a pointer to the value now stored in the object, rather than
      // to the temporary that was passed to Set.
      next = obj.Find(key);
    }
    cur = next;
  }
  return cur->AsObject();
}

// Each of these setters creates metadata (and labels) as needed through Ensure, so they also work
// on an Object built from an empty or non-object value.
void Object::SetName(std::string name) { Ensure(v_, {"metadata"}).Set("name", std::move(name)); }
void Object::SetNamespace(std::string ns) { Ensure(v_, {"metadata"}).Set("namespace", std::move(ns)); }
void Object::SetResourceVersion(std::string rv) { Ensure(v_, {"metadata"}).Set("resourceVersion", std::move(rv)); }
void Object::SetLabel(std::string key, std::string value) {
  Ensure(v_, {"metadata", "labels"}).Set(std::move(key), std::move(value));
}

std::optional<std::string> ConfigMap::Data(std::string_view key) const {
  const json::Value* x = Lookup(v_, {"data", key});
  // A present but non-string value is treated the same as an absent key.
  if (!x || !x->IsString()) return std::nullopt;
  return x->AsString();
}

void ConfigMap::SetData(std::string key, std::string value) {
  Ensure(v_, {"data"}).Set(std::move(key), std::move(value));
}

base::Result<std::optional<std::string>> Secret::Data(std::string_view key) const {
  const json::Value* x = Lookup(v_, {"data", key});
  // An absent key, or a value that is not a string, yields an empty optional rather than an error.
  // Only text that fails to decode makes the whole call fail.
  if (!x || !x->IsString()) return std::optional<std::string>();
  auto bytes = DecodeBase64(x->AsString());
  if (!bytes) return base::Fail(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

base::Result<void> CheckPathSegment(std::string_view what, std::string_view value) {
  auto bad = [&](const std::string& why) {
    return base::Fail("invalid " + std::string(what) + " " + base::Quote(value) + ": " + why);
  };
  // Examples: "" is refused as empty, ".." as a path step, "a/b" for its slash and "a%2F" for its
  // percent sign; "my-pod" passes.
  if (value.empty()) return bad("may not be empty");
  if (value == "." || value == "..") return bad("may not be '.' or '..'");
  if (value.find('/') != std::string_view::npos) return bad("may not contain '/'");
  if (value.find('%') != std::string_view::npos) return bad("may not contain '%'");
  return {};
}

base::Result<json::Value> ConvertToType(const json::Value& doc, const ResourceInfo& info) {
  // The root path is empty, so top-level type errors are named by the kind's type name instead of
  // a field path.
  return Convert(doc, *info.schema, "");
}

base::Result<json::Value> DecodeToType(std::string_view text, const ResourceInfo& info) {
  // Every document in the text is decoded, so a syntax error in a later document also fails the
  // call, even though only the first document is used.
  auto docs = yaml::DecodeAll(text);
  if (!docs) return base::Fail("error converting YAML to JSON: " + docs.error().Message());
  // Empty text yields no documents and is treated as null.
  json::Value doc = docs->empty() ? json::Value() : (*docs)[0];
  // A null document becomes an empty object, so empty text converts to {} instead of failing with
  // a type error against the kind's object schema.
  if (doc.IsNull()) doc = json::Value(json::Object{});
  return ConvertToType(doc, info);
}

}  // namespace kube

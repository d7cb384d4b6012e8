/*
 * Implements the cluster access used by the support commands: building a client from the
 * kubeconfig, finding the controller namespace and the collector image, and applying a rendered
 * manifest. applyManifest decodes the YAML stream document by document, applyObject picks a typed
 * path by kind, and the typed apply methods force every object into the client's namespace. Four
 * kinds are created or updated through applyOrUpdate, while an existing Pod is refused.
 * getControllerManagerNamespace caches a successful answer in trelvimondNS_, which
 * DetectTrelvimondNamespace and getControllerImage both rely on, and all progress lines go to
 * out().
 */
#include "vusk/operations/support/k8s_client.h"

#include "lib/kube/names.h"
#include "lib/yaml/generic.h"
#include "vusk/identity.h"

namespace vusk::support {
namespace {

// A comma in a label selector means both labels must match, so a namespace needs both labels to
// count as the controller's namespace.
constexpr const char* kTrelvimondSelector =
    "vusk.quavix.com/component=trelvimond-service,korventhal.quavix.com/serviceId=vusk";
// Label of an optional ConfigMap in the target namespace whose "image" and "imagePullSecretName"
// data take precedence over the controller-manager deployment's values.
constexpr const char* kOverrideSelector = "vusk.quavix.com/component=support-bundle-config";

base::Error Wrapped(const std::string& message, const base::Error& cause) {
  return base::Error::Wrapped(message, cause);
}

}  // namespace

base::Result<std::unique_ptr<K8sClient>> K8sClient::NewK8sClient(std::string ns) {
  // The process environment decides where the kubeconfig is looked for.
  return NewK8sClient(std::move(ns), kube::ProcessEnvironment());
}

base::Result<std::unique_ptr<K8sClient>> K8sClient::NewK8sClient(std::string ns, const kube::LoadEnvironment& env) {
  auto cfg = kube::LoadDefaultConfig(env);
  if (!cfg) {
    // Only an empty or absent configuration gets the message naming KUBECONFIG and the default
    // path; any other load failure is wrapped as it is.
    if (cfg.error().Is(kube::ErrEmptyConfig()))
      return base::Fail("kubeconfig not found. Please set the KUBECONFIG environment variable or ensure " +
                            kube::DefaultKubeconfigPath(env) + " exists",
                        base::ErrorKind::kNotFound);
    return base::Fail(base::Error::Wrap(cfg.error(), "failed to load kubeconfig"));
  }
  // Set before the clientset is built, so every request sent through this client carries it.
  cfg->user_agent = kClientName;
  auto cs = kube::Clientset::New(*cfg);
  if (!cs) return base::Fail(base::Error::Wrap(cs.error(), "failed to create kubernetes client"));
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<K8sClient> c(new K8sClient());
  c->clientset_ = std::move(*cs);
  c->restConfig_ = std::move(*cfg);
  c->namespace_ = std::move(ns);
  return c;
}

base::Result<void> K8sClient::verifyNamespace(const base::Context& ctx) {
  // Namespaces are cluster-scoped, hence the empty namespace argument.
  auto ns = clientset_->Get<kube::Namespace>(ctx, "", namespace_);
  if (ns) return {};
  if (base::IsNotFound(ns.error()))
    return base::Fail("namespace '" + namespace_ + "' not found", base::ErrorKind::kNotFound);
  // Errors other than NotFound, such as a forbidden read, keep their cause through Wrapped, so
  // callers can still test the error's kind.
  return base::Fail(Wrapped("failed to access namespace '" + namespace_ + "': " + ns.error().Message(), ns.error()));
}

base::Result<std::string> K8sClient::getControllerManagerNamespace(const base::Context& ctx) {
  // An empty cache means no successful lookup yet; a failed lookup stores nothing, so the next
  // call lists again.
  if (!trelvimondNS_.empty()) return trelvimondNS_;
  // Only the first item counts: nothing else of a long list is kept.
  std::optional<kube::Namespace> first;
  auto listed = clientset_->ListEach<kube::Namespace>(ctx, "", {kTrelvimondSelector}, [&](kube::Namespace n) {
    if (!first) first = std::move(n);
  });
  if (!listed) return base::Fail(base::Error::Wrap(listed.error(), "failed to list namespaces"));
  if (!first) return base::Fail("could not find namespace with VUSK labels", base::ErrorKind::kNotFound);
  // The server's answer goes into later paths and output lines: it must be a
  // namespace name too.
  std::string name = first->Name();
  // The check comes before caching, so a name that fails it is never stored and the error repeats
  // on each call.
  if (auto ok = kube::CheckDNS1123Label("namespace", name); !ok) return base::Fail(ok.error());
  trelvimondNS_ = std::move(name);
  return trelvimondNS_;
}

base::Result<std::string> K8sClient::DetectTrelvimondNamespace(const base::Context& ctx) {
  auto ns = getControllerManagerNamespace(ctx);
  // The lookup's own error is dropped here and only this fixed message is returned.
  if (!ns)
    return base::Fail(
        "could not find VUSK Trelvimond Service namespace. Ensure controller-manager deployment exists with VUSK "
        "labels");
  out() << "Found VUSK Trelvimond Service in namespace: " << *ns << "\n";
  return ns;
}

base::Result<ControllerImage> K8sClient::getControllerImage(const base::Context& ctx) {
  // An override ConfigMap in the target namespace; any failure to read it
  // falls through to the deployment silently.
  std::optional<kube::ConfigMap> first;
  auto listed = clientset_->ListEach<kube::ConfigMap>(ctx, namespace_, {kOverrideSelector}, [&](kube::ConfigMap cm) {
    if (!first) first = std::move(cm);
  });
  // A failed listing, no labelled ConfigMap, or an empty "image" all fall through to the
  // deployment; the ConfigMap's pull secret name may be empty.
  if (listed && first) {
    const kube::ConfigMap& cm = *first;
    std::string image = cm.Data("image").value_or("");
    if (!image.empty()) {
      out() << "Using image from support-bundle-config ConfigMap in namespace: " << namespace_ << "\n";
      return ControllerImage{image, cm.Data("imagePullSecretName").value_or("")};
    }
  }

  auto tns = getControllerManagerNamespace(ctx);
  if (!tns) return base::Fail(base::Error::Wrap(tns.error(), "failed to find VUSK Trelvimond Service namespace"));
  auto dep = clientset_->Get<kube::Deployment>(ctx, *tns, "controller-manager");
  if (!dep)
    return base::Fail(
        base::Error::Wrap(dep.error(), "failed to get controller-manager deployment in trelvimond namespace " + *tns));

  // Missing or non-array containers count as an empty list, which gives the "has no containers"
  // error below.
  const json::Value* containers = kube::Lookup(dep->Json(), {"spec", "template", "spec", "containers"});
  const json::Array empty;
  const json::Array& list = containers && containers->IsArray() ? containers->AsArray() : empty;
  const json::Value* chosen = nullptr;
  if (list.empty())
    return base::Fail("controller-manager deployment in trelvimond namespace " + *tns + " has no containers");
  // A single container is used whatever its name. With several, for example "sidecar" and
  // "manager", only the first one named "manager" is chosen.
  if (list.size() == 1) {
    chosen = &list[0];
  } else {
    for (const auto& c : list) {
      if (kube::LookupString(c, {"name"}) == "manager") {
        chosen = &c;
        break;
      }
    }
    if (!chosen)
      return base::Fail("the controller-manager deployment in trelvimond namespace " + *tns +
                        " has no 'manager' container");
  }
  std::string secret;
  // Only the first pull secret of the pod template is used; with none, the secret name stays
  // empty.
  if (const json::Value* ps = kube::Lookup(dep->Json(), {"spec", "template", "spec", "imagePullSecrets"});
      ps && ps->IsArray() && !ps->AsArray().empty())
    secret = kube::LookupString(ps->AsArray()[0], {"name"});
  out() << "Using image from trelvimond namespace: " << *tns << "\n";
  return ControllerImage{kube::LookupString(*chosen, {"image"}), secret};
}

base::Result<void> K8sClient::applyManifest(const base::Context& ctx, std::string_view manifest) {
  yaml::Decoder decoder{std::string(manifest)};
  for (;;) {
    // Next gives an error, an empty optional at the end of the stream, or the next document.
    auto doc = decoder.Next();
    if (!doc) return base::Fail(base::Error::Wrap(doc.error(), "failed to decode manifest"));
    if (!*doc) return {};
    const json::Value& d = **doc;
    if (!d.IsObject()) {
      // A null document, such as one with nothing after "---", is skipped; arrays, strings and
      // other scalars stop the whole apply.
      if (d.IsNull()) continue;
      return base::Fail("failed to decode manifest: error unmarshaling JSON: json: cannot unmarshal " +
                        std::string(d.IsArray()    ? "array"
                                    : d.IsString() ? "string"
                                                   : "value") +
                        " into a document of type map[string]interface {}");
    }
    // Empty objects and documents without a string "kind" are skipped rather than treated as
    // errors.
    if (d.AsObject().empty()) continue;
    const json::Value* kind = d.Find("kind");
    if (!kind || !kind->IsString()) continue;
    if (auto r = applyObject(ctx, kind->AsString(), d); !r) return r;
  }
}

namespace {

template <class T>
base::Result<T> DecodeAs(const json::Value& doc, const std::string& kind) {
  // The typed decoder reads YAML text, so the tree is encoded back to text first.
  std::string text = yaml::Encode(doc);
  auto obj = kube::Decode<T>(text);
  if (!obj) return base::Fail(base::Error::Wrap(obj.error(), "failed to decode " + kind));
  return obj;
}

// A name from the manifest, held to the rule Kubernetes has for its kind before
// it goes into a request: DNS-1123 subdomains, except the path-segment names
// of RBAC objects (which may hold ":", for instance).
base::Result<void> CheckObjectName(const std::string& kind, const std::string& name) {
  std::string what = kind + " name";
  // Role and RoleBinding names are held to the path-segment rule, and every other kind to the
  // DNS-1123 subdomain rule.
  if (kind == "Role" || kind == "RoleBinding") return kube::CheckPathSegment(what, name);
  return kube::CheckDNS1123Subdomain(what, name);
}

template <class T>
base::Result<T> DecodeChecked(const json::Value& doc, const std::string& kind) {
  auto obj = DecodeAs<T>(doc, kind);
  if (!obj) return obj;
  // The name is checked only after a successful decode, so a malformed object reports its decode
  // error first.
  if (auto ok = CheckObjectName(kind, obj->Name()); !ok) return base::Fail(ok.error());
  return obj;
}

}  // namespace

base::Result<void> K8sClient::applyObject(const base::Context& ctx, const std::string& kind, const json::Value& doc) {
  // Encoding our own tree cannot fail; "failed to marshal object" has no cause here.
  if (kind == "ConfigMap") {
    auto o = DecodeChecked<kube::ConfigMap>(doc, kind);
    if (!o) return base::Fail(o.error());
    return applyConfigMap(ctx, std::move(*o));
  }
  if (kind == "ServiceAccount") {
    auto o = DecodeChecked<kube::ServiceAccount>(doc, kind);
    if (!o) return base::Fail(o.error());
    return applyServiceAccount(ctx, std::move(*o));
  }
  if (kind == "Role") {
    auto o = DecodeChecked<kube::Role>(doc, kind);
    if (!o) return base::Fail(o.error());
    return applyRole(ctx, std::move(*o));
  }
  if (kind == "RoleBinding") {
    auto o = DecodeChecked<kube::RoleBinding>(doc, kind);
    if (!o) return base::Fail(o.error());
    return applyRoleBinding(ctx, std::move(*o));
  }
  if (kind == "Pod") {
    auto o = DecodeChecked<kube::Pod>(doc, kind);
    if (!o) return base::Fail(o.error());
    return applyPod(ctx, std::move(*o));
  }
  // Any other kind, such as a Service added to a template, is skipped without an error and without
  // being applied.
  return {};  // kinds the collector does not use are skipped
}

base::Result<void> applyOrUpdate(const std::function<base::Result<std::string>()>& get,
                                 const std::function<base::Result<void>()>& create,
                                 const std::function<void(const std::string&)>& setResourceVersion,
                                 const std::function<base::Result<void>()>& update) {
  auto rv = get();
  if (!rv) {
    // Only NotFound leads to a create; any other read error is returned without trying to write.
    if (base::IsNotFound(rv.error())) return create();
    return base::Fail(rv.error());
  }
  // The update carries the live resource version, so if the object changes between the get and the
  // update, the server rejects the update and that error comes back unchanged.
  setResourceVersion(*rv);
  return update();
}

namespace {

template <class T>
base::Result<void> CreateOrUpdate(const base::Context& ctx, kube::Clientset& cs, const std::string& ns, T& obj) {
  // The manifest's own namespace is overwritten: objects always land in the client's namespace.
  obj.SetNamespace(ns);
  return applyOrUpdate(
      [&]() -> base::Result<std::string> {
        auto live = cs.Get<T>(ctx, ns, obj.Name());
        if (!live) return base::Fail(live.error());
        return live->ResourceVersion();
      },
      [&]() -> base::Result<void> {
        auto r = cs.Create<T>(ctx, ns, obj);
        if (!r) return base::Fail(r.error());
        return {};
      },
      [&](const std::string& rv) { obj.SetResourceVersion(rv); },
      [&]() -> base::Result<void> {
        auto r = cs.Update<T>(ctx, ns, obj);
        if (!r) return base::Fail(r.error());
        return {};
      });
}

}  // namespace

base::Result<void> K8sClient::applyConfigMap(const base::Context& ctx, kube::ConfigMap obj) {
  return CreateOrUpdate(ctx, *clientset_, namespace_, obj);
}
base::Result<void> K8sClient::applyServiceAccount(const base::Context& ctx, kube::ServiceAccount obj) {
  return CreateOrUpdate(ctx, *clientset_, namespace_, obj);
}
base::Result<void> K8sClient::applyRole(const base::Context& ctx, kube::Role obj) {
  return CreateOrUpdate(ctx, *clientset_, namespace_, obj);
}
base::Result<void> K8sClient::applyRoleBinding(const base::Context& ctx, kube::RoleBinding obj) {
  return CreateOrUpdate(ctx, *clientset_, namespace_, obj);
}

base::Result<void> K8sClient::applyPod(const base::Context& ctx, kube::Pod pod) {
  // As with the other kinds, the pod is placed in the client's namespace whatever the manifest
  // says.
  pod.SetNamespace(namespace_);
  // Any failure to read it (not only NotFound) leads to the create: reading
  // may be forbidden where creating is allowed.
  if (auto live = clientset_->Get<kube::Pod>(ctx, namespace_, pod.Name()); live)
    return base::Fail("pod " + pod.Name() + " already exists in namespace " + namespace_ +
                      ". Please run cleanup manually");
  // A single create with no retry; a name conflict here ends the apply with the wrapped error.
  auto created = clientset_->Create(ctx, namespace_, pod);
  if (!created) return base::Fail(base::Error::Wrap(created.error(), "failed to create pod"));
  return {};
}

}  // namespace vusk::support

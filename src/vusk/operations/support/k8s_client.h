// The support commands' access to the cluster: one client per target namespace
// and command run.
#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/json/json.h"
#include "lib/kube/client.h"
#include "lib/kube/config.h"

namespace vusk::support {

struct ControllerImage {
  std::string image;
  std::string pullSecretName;  // may be empty
};

class K8sClient {
 public:
  // Loads the kubeconfig by the default rules; sends no request.
  static base::Result<std::unique_ptr<K8sClient>> NewK8sClient(std::string ns);
  // The same from a loading environment of the caller's (tests).
  static base::Result<std::unique_ptr<K8sClient>> NewK8sClient(std::string ns, const kube::LoadEnvironment& env);

  const std::string& Namespace() const { return namespace_; }
  kube::Clientset& clientset() { return *clientset_; }
  const kube::RestConfig& restConfig() const { return restConfig_; }
  // Where progress lines go (standard output unless replaced).
  void SetOutput(std::ostream* out) { out_ = out; }
  std::ostream& out() { return *out_; }

  base::Result<void> verifyNamespace(const base::Context& ctx);
  base::Result<std::string> DetectTrelvimondNamespace(const base::Context& ctx);
  base::Result<std::string> getControllerManagerNamespace(const base::Context& ctx);
  base::Result<ControllerImage> getControllerImage(const base::Context& ctx);

  base::Result<void> applyManifest(const base::Context& ctx, std::string_view manifest);
  base::Result<void> applyObject(const base::Context& ctx, const std::string& kind, const json::Value& doc);
  base::Result<void> applyConfigMap(const base::Context& ctx, kube::ConfigMap obj);
  base::Result<void> applyServiceAccount(const base::Context& ctx, kube::ServiceAccount obj);
  base::Result<void> applyRole(const base::Context& ctx, kube::Role obj);
  base::Result<void> applyRoleBinding(const base::Context& ctx, kube::RoleBinding obj);
  base::Result<void> applyPod(const base::Context& ctx, kube::Pod pod);

  // The managed QOJ cluster of the namespace and its kubeconfig.
  base::Result<std::string> DetectClusterID(const base::Context& ctx);
  base::Result<std::string> GetQOJKubeconfig(const base::Context& ctx, const std::string& clusterID);

 private:
  K8sClient() = default;

  std::unique_ptr<kube::Clientset> clientset_;
  kube::RestConfig restConfig_;
  std::string namespace_;
  std::string trelvimondNS_;
  std::ostream* out_ = &std::cout;
};

inline base::Result<std::unique_ptr<K8sClient>> NewK8sClient(std::string ns) {
  return K8sClient::NewK8sClient(std::move(ns));
}

// Create-or-update of one object: get gives the live resource version, a
// NotFound get leads to create, anything else to an update carrying that
// version. Errors come back unchanged.
base::Result<void> applyOrUpdate(const std::function<base::Result<std::string>()>& get,
                                 const std::function<base::Result<void>()>& create,
                                 const std::function<void(const std::string&)>& setResourceVersion,
                                 const std::function<base::Result<void>()>& update);

}  // namespace vusk::support

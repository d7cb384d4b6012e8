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
#include "lib/kube/objects.h"
#include "vusk/operations/support/clock.h"

namespace vusk::support {

// The collector's fixed names.
inline constexpr const char* kCollectorPodName = "vusk-support";
inline constexpr const char* kReadyFilePath = "/data/vusk-support-bundle-ready";

struct PodPresence {
  bool exists = false;
  std::string phase;  // the pod's status phase; empty when it does not exist
};

struct ControllerImage {
  std::string image;
  std::string pull_secret_name;  // may be empty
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
  // Intervals of the waits and limits of the clean-ups (RealClock() unless replaced).
  void SetClock(const Clock* clock) { clock_ = clock; }
  const Clock& clock() const { return *clock_; }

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

  // Pod waits: one "." per poll that does not end the wait, a line end when
  // the wait succeeds.
  base::Result<void> waitForPodRunning(const base::Context& ctx, const std::string& podName,
                                       std::chrono::nanoseconds timeout);
  base::Result<void> waitForPodReady(const base::Context& ctx, const std::string& podName);
  // Diagnosis of a pod as read: failed, or pending and unschedulable.
  base::Result<void> checkPodFailure(const kube::Pod& pod, const std::string& podName) const;
  base::Error podFailedError(const kube::Pod& pod, const std::string& podName) const;
  base::Result<void> checkPendingSchedulingFailure(const kube::Pod& pod, const std::string& podName) const;

  // The bundle's path from the ready file, and a file read out of the pod.
  base::Result<std::string> findBundleInPod(const base::Context& ctx, const std::string& podName);
  base::Result<void> copyFileFromPod(const base::Context& ctx, const std::string& podName, const std::string& podPath,
                                     const std::string& localPath);
  base::Result<PodPresence> podExists(const base::Context& ctx, const std::string& podName);
  // Removes a collector pod of an earlier run with the other four objects and
  // waits for the pod to go. Never fails; problems show only as warnings.
  void cleanupLeftovers(const base::Context& ctx);
  // Deletes the collector's five objects; failures are printed as warnings.
  void cleanup(const base::Context& ctx);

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
  const Clock* clock_ = &RealClock();
};

inline base::Result<std::unique_ptr<K8sClient>> NewK8sClient(std::string ns) {
  return K8sClient::NewK8sClient(std::move(ns));
}

// Makes the directories of a local bundle path and checks that the file can
// be created there and that whatever stands there is a regular file, with the
// errors the download would meet: so that a bad path is found before the
// collector, the bundle's only copy, exists.
base::Result<void> prepareOutputFile(const std::string& localPath);

// Create-or-update of one object: get gives the live resource version, a
// NotFound get leads to create, anything else to an update carrying that
// version. Errors come back unchanged.
base::Result<void> applyOrUpdate(const std::function<base::Result<std::string>()>& get,
                                 const std::function<base::Result<void>()>& create,
                                 const std::function<void(const std::string&)>& setResourceVersion,
                                 const std::function<base::Result<void>()>& update);

}  // namespace vusk::support

// One collection run of `support collect-bundle` and the rendering of the
// collector's manifest.
#pragma once

#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/json/json.h"
#include "vusk/operations/support/k8s_client.h"

namespace vusk::support {

class BundleCollector {
 public:
  BundleCollector(std::string ns, std::string outputPath, std::string configFilePath, std::string templateFilePath)
      : namespace_(std::move(ns)),
        outputPath(std::move(outputPath)),
        configFilePath(std::move(configFilePath)),
        templateFilePath(std::move(templateFilePath)) {}

  void SetSkipCleanup(bool skip) { skipCleanup = skip; }

  // The whole collection: deploy (or adopt) the collector, wait for it,
  // download and check the bundle, remove the collector's objects.
  base::Result<void> Collect(const base::Context& ctx);
  base::Result<void> reuseExistingPod(const base::Context& ctx);
  base::Result<void> deployAndWaitForPod(const base::Context& ctx);
  void cleanupResources(const base::Context& ctx);

  // The manifest from the template and configuration (files or built-in), with
  // the collector image looked up in the cluster.
  base::Result<std::string> renderManifest(const base::Context& ctx);
  base::Result<std::string> renderManifestFromContent(const base::Context& ctx, const std::string& templ,
                                                      const std::string& config);
  // Uses no cluster access.
  base::Result<std::string> renderManifestFromTemplate(const std::string& templ, const std::string& config,
                                                       const std::string& image,
                                                       const std::string& pullSecretName) const;

  std::string namespace_;
  std::string outputPath;
  std::string configFilePath;
  std::string templateFilePath;
  std::unique_ptr<K8sClient> k8sClient;
  bool resourcesCreated = false;
  bool skipCleanup = false;
  bool usingExistingPod = false;

  // Where progress and warnings go, and the time the waits and limits run on.
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
  const Clock* clock = &RealClock();
};

inline BundleCollector NewBundleCollector(std::string ns, std::string outputPath, std::string configFilePath,
                                          std::string templateFilePath) {
  return BundleCollector(std::move(ns), std::move(outputPath), std::move(configFilePath), std::move(templateFilePath));
}

// The file's bytes, or the built-in ones for an empty path. `kind` ("template"
// or "config") names the file in the error.
base::Result<std::string> readFileOrEmbedded(const std::string& path, std::string_view embedded, std::string_view kind);

// Prints whether the bundle is complete: 0 complete, 1 partial (the names of
// its ".errors.txt" entries on `err`), 2 not verified.
int reportBundleIntegrity(std::ostream& out, std::ostream& err, const std::string& bundlePath);
// The full names of the bundle's entries that end in ".errors.txt", in archive order.
base::Result<std::vector<std::string>> findPartialErrorFiles(const std::string& bundlePath);

void patchPodDocument(json::Value& doc, const std::string& image, const std::string& pullSecretName);
void patchConfigMapDocument(json::Value& doc, const std::string& config);
base::Result<std::string> encodeYAMLDocuments(const std::vector<json::Value>& docs);

}  // namespace vusk::support

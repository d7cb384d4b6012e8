// The YAML files mirroring writes into the local store: what `pull` leaves for
// `push` ("push-metadata.yaml") and the service configuration for the
// destination registry ("yaml-svc-cfg.yaml").
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "amt/bundles/reference.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/json/json.h"

namespace amt::renderer {

inline constexpr char kPushMetadataFile[] = "push-metadata.yaml";
inline constexpr char kServiceConfigFile[] = "yaml-svc-cfg.yaml";

struct PushMetadata {
  std::string VUSKBundleRepoPath;
  std::string EnginesRepoPath;
  std::string GPUOperatorOSSRepoPath;    // left out when empty
  std::string GPUOperatorNVAIERepoPath;  // left out when empty

  json::Value ToRecord() const;
};

struct ServiceBundleRef {
  std::string Registry;
};

struct ModelRuntimeConfig {
  ServiceBundleRef EnginesRepo;
  std::unique_ptr<ServiceBundleRef> GPUOperatorOSSRepo;
  std::unique_ptr<ServiceBundleRef> GPUOperatorNVAIERepo;
};

struct GPUOperatorConfig {
  std::string UbuntuRepoList;
};

struct NvidiaConfig {
  GPUOperatorConfig GPUOperator;
};

struct ServiceConfig {
  ModelRuntimeConfig ModelRuntime;
  std::unique_ptr<NvidiaConfig> Nvidia;

  json::Value ToRecord() const;
};

using SaveToYAMLFn = std::function<base::Result<void>(const std::string& path, const json::Value& value)>;
using CreateYamlServiceConfigFn =
    std::function<base::Result<void>(const base::Context&, const std::string& store, const std::string& registry,
                                     const std::string& ubuntu_repo_list, const PushMetadata&)>;

struct YAML {
  SaveToYAMLFn SaveToYAMLFunc;
  CreateYamlServiceConfigFn CreateYamlServiceConfigFunc;
};

YAML New();

// One YAML document, two-space indentation. The file is replaced in one
// step, so a failed write leaves the old one; a new file has mode 0600, a
// replaced one keeps its mode and owner, and a link in its place is refused.
base::Result<void> SaveToYAML(const std::string& path, const json::Value& value);

base::Result<void> CreateYamlServiceConfig(const base::Context& ctx, const std::string& store,
                                           const std::string& registry, const std::string& ubuntu_repo_list,
                                           const PushMetadata& metadata);

base::Result<void> SavePushMetadata(const std::string& store, const std::string& vusk_bundle_repo_path,
                                    const bundles::ModelRuntimeBundles& refs);
base::Result<PushMetadata> LoadPushMetadata(const std::string& store);

}  // namespace amt::renderer

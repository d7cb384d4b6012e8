/*
 * Builds, writes and reads the store's YAML records. SavePushMetadata turns the repository paths
 * of the model-runtime bundles into a PushMetadata record, and LoadPushMetadata reads it back.
 * CreateYamlServiceConfig uses such a record to decide which registry references the service
 * configuration lists. Both writers go through SaveToYAML, which marshals a JSON value as YAML and
 * replaces the target file. New packs the two writers as callables in a YAML value.
 */
#include "amt/renderer/renderer.h"

#include <filesystem>

#include "amt/logging/logger.h"
#include "lib/base/file.h"
#include "lib/base/replace_file.h"
#include "lib/yaml/convert.h"
#include "lib/yaml/generic.h"

namespace amt::renderer {
namespace {

std::string Join(const std::string& dir, const char* name) { return (std::filesystem::path(dir) / name).string(); }

json::Value RefRecord(const ServiceBundleRef& r) { return json::Object{{"registry", r.Registry}}; }

}  // namespace

json::Value PushMetadata::ToRecord() const {
  // The two leading paths are always written, even when empty. The GPU operator paths are written
  // only when set, so their keys are absent rather than empty.
  json::Object o{{"vusk_bundle_repo_path", VUSKBundleRepoPath}, {"engines_repo_path", EnginesRepoPath}};
  if (!GPUOperatorOSSRepoPath.empty()) o.Set("gpu_operator_oss_repo_path", GPUOperatorOSSRepoPath);
  if (!GPUOperatorNVAIERepoPath.empty()) o.Set("gpu_operator_nvaie_repo_path", GPUOperatorNVAIERepoPath);
  return o;
}

json::Value ServiceConfig::ToRecord() const {
  // The engines reference is always present. Each GPU operator reference, and the nvidia section,
  // appears only when its pointer is set, so a plain config holds just
  // model_runtime.engines_repo.registry.
  json::Object mr{{"engines_repo", RefRecord(ModelRuntime.EnginesRepo)}};
  if (ModelRuntime.GPUOperatorOSSRepo) mr.Set("gpu_operator_oss_repo", RefRecord(*ModelRuntime.GPUOperatorOSSRepo));
  if (ModelRuntime.GPUOperatorNVAIERepo) {
    mr.Set("gpu_operator_nvaie_repo", RefRecord(*ModelRuntime.GPUOperatorNVAIERepo));
  }
  json::Object o{{"model_runtime", std::move(mr)}};
  if (Nvidia) {
    o.Set("nvidia",
          json::Object{{"gpuOperator", json::Object{{"ubuntuRepoList", Nvidia->GPUOperator.UbuntuRepoList}}}});
  }
  return o;
}

YAML New() { return YAML{SaveToYAML, CreateYamlServiceConfig}; }

base::Result<void> SaveToYAML(const std::string& path, const json::Value& value) {
  auto text = yaml::MarshalRecord(value);
  // A value that cannot be marshalled fails before the file is touched.
  if (!text) return base::Fail(text.error());
  return base::ReplaceFile(path, *text, 0600);
}

base::Result<void> CreateYamlServiceConfig(const base::Context& ctx, const std::string& store,
                                           const std::string& registry, const std::string& ubuntu_repo_list,
                                           const PushMetadata& metadata) {
  ServiceConfig cfg;
  cfg.ModelRuntime.EnginesRepo.Registry = registry;
  // Every reference points at the same destination registry. A GPU operator reference is added
  // only when the push metadata holds a path for it.
  if (!metadata.GPUOperatorOSSRepoPath.empty()) {
    cfg.ModelRuntime.GPUOperatorOSSRepo = std::make_unique<ServiceBundleRef>(ServiceBundleRef{registry});
  }
  if (!metadata.GPUOperatorNVAIERepoPath.empty()) {
    cfg.ModelRuntime.GPUOperatorNVAIERepo = std::make_unique<ServiceBundleRef>(ServiceBundleRef{registry});
  }
  if (!ubuntu_repo_list.empty()) {
    cfg.Nvidia = std::make_unique<NvidiaConfig>();
    cfg.Nvidia->GPUOperator.UbuntuRepoList = ubuntu_repo_list;
  }
  std::string path = Join(store, kServiceConfigFile);
  // The success line is logged only after the file is replaced; on failure the error is returned
  // without a log line.
  if (auto ok = SaveToYAML(path, cfg.ToRecord()); !ok) return ok;
  logging::LoggerFromContext(ctx)->Print("Service configuration YAML file '" + path + "' created successfully.");
  return {};
}

base::Result<void> SavePushMetadata(const std::string& store, const std::string& vusk_bundle_repo_path,
                                    const bundles::ModelRuntimeBundles& refs) {
  PushMetadata md{vusk_bundle_repo_path, refs.EnginesRepo.RepoPath, refs.GPUOperatorOSSRepo.RepoPath,
                  refs.GPUOperatorNVAIERepo.RepoPath};
  return SaveToYAML(Join(store, kPushMetadataFile), md.ToRecord());
}

base::Result<PushMetadata> LoadPushMetadata(const std::string& store) {
  auto text = base::ReadFile(Join(store, kPushMetadataFile));
  if (!text) return base::Fail(text.error());
  // A missing or unreadable file has already failed above. From here on only the first YAML
  // document is read.
  yaml::Decoder dec(*text);
  auto doc = dec.Next();
  if (!doc) return base::Fail(doc.error());
  PushMetadata md;
  // An empty or null document yields all-empty metadata rather than an error.
  if (!*doc || (*doc)->IsNull()) return md;
  if (!(*doc)->IsObject()) return base::Fail("push metadata is not a mapping");
  const std::pair<const char*, std::string*> fields[] = {
      {"vusk_bundle_repo_path", &md.VUSKBundleRepoPath},
      {"engines_repo_path", &md.EnginesRepoPath},
      {"gpu_operator_oss_repo_path", &md.GPUOperatorOSSRepoPath},
      {"gpu_operator_nvaie_repo_path", &md.GPUOperatorNVAIERepoPath}};
  // Missing or null keys leave their field empty. Scalars that YAML typed as bool or number are
  // kept as their JSON text, so a path written as 42 comes back as "42" and true as "true". A list
  // or mapping fails the whole load.
  for (const auto& [key, dst] : fields) {
    const json::Value* v = (*doc)->Find(key);
    if (v == nullptr || v->IsNull()) continue;
    if (v->IsString()) {
      *dst = v->AsString();
    } else if (v->IsBool() || v->IsNumber()) {
      *dst = json::Marshal(*v);
    } else {
      return base::Fail(std::string("push metadata: ") + key + " is not a string");
    }
  }
  return md;
}

}  // namespace amt::renderer

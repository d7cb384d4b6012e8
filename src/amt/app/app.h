// The mirroring flow: `pull` copies the platform bundle and its model-runtime
// bundles into tar files of a local store, `push` imports them into one
// destination registry and writes the files that point at it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "amt/bundles/moves.h"
#include "amt/config/config.h"
#include "amt/renderer/renderer.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace amt::app {

struct GPUOperatorVariant {
  std::string value;
  base::Result<void> Validate() const;
};

// Filled field by field by the command that runs it.
struct VUSK {
  std::shared_ptr<config::ConfigLoader> configLoader;
  renderer::YAML yamlRenderer;
  std::optional<bundles::Puller> puller;
  std::optional<bundles::Pusher> pusher;

  base::Result<void> OrchestratePull(const base::Context& ctx, const std::string& yaml_path, const std::string& store,
                                     const GPUOperatorVariant& variant, const std::string& engines_registry,
                                     const std::string& gpu_operator_registry) const;
  base::Result<void> OrchestratePush(const base::Context& ctx, const std::string& store, const std::string& registry,
                                     const std::string& ubuntu_repo_list) const;
};

// Pushes a tar file of the store unless it does not exist.
base::Result<void> pushBundleIfExists(const base::Context& ctx, const bundles::Pusher& pusher, const std::string& store,
                                      const std::string& tar_name, const std::string& repository);

}  // namespace amt::app

// The two YAML inputs of mirroring: the product YAML, whose imgpkgBundle.image
// entry names the platform bundle, and the platform bundle's schema.yml, which
// names the model-runtime bundles mirrored with it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "amt/bundles/moves.h"
#include "amt/bundles/reference.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace amt::config {

using bundles::BundleRef;
using bundles::ModelRuntimeBundles;
using bundles::OCIImage;

const base::Error& ErrSchemaNoModelRuntime();
const base::Error& ErrNoImgpkgBundleImage();

struct BundleInfo {
  OCIImage image;
  std::string bytes;  // the file as read
};

struct RewriteResult {
  std::string bytes;
  std::string reference;
};

// Every step is a replaceable function; the loader's own steps reach each
// other only through these fields.
struct ConfigLoader {
  std::function<base::Result<ModelRuntimeBundles>(const std::string& path)> LoadBundleRefsFromSchemaFunc;
  std::function<base::Result<ModelRuntimeBundles>(const base::Context&, const OCIImage&, const std::string& store)>
      LoadBundleRefsFunc;
  std::function<base::Result<BundleInfo>(const std::string& path)> GetBundleInfoFunc;
  bundles::BundlePullFn BundlePullFunc;
  std::function<base::Result<RewriteResult>(const std::string& bytes, const std::string& registry)>
      SetImgpkgBundleRefFunc;

  // Pulls the bundle into a private temporary directory, reads its schema.yml
  // and removes the directory again. The store is not used.
  base::Result<ModelRuntimeBundles> loadBundleRefsFromBundle(const base::Context& ctx, const OCIImage& image,
                                                             const std::string& store) const;
};

// Shared, so that the bound LoadBundleRefsFunc sees fields replaced later.
std::shared_ptr<ConfigLoader> NewLoader();

base::Result<BundleInfo> GetVUSKBundleInfo(const std::string& path);

// Finds imgpkgBundle.image in every document (the last one found wins) and,
// with a registry, moves each to that registry and writes the stream back.
base::Result<RewriteResult> SetImgpkgBundleRef(const std::string& bytes, const std::string& registry);

base::Result<ModelRuntimeBundles> LoadBundleRefsFromSchema(const std::string& path);

}  // namespace amt::config

// Image and bundle references as mirroring names them: the platform bundle's
// reference from the product YAML, and the dependency bundles of schema.yml.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace amt::bundles {

const base::Error& ErrOCIImageRepositoryRequired();
const base::Error& ErrOCIImageTagOrDigestRequired();
const base::Error& ErrDestinationRegistryEmpty();
const base::Error& ErrLocalStoreNotFound();

struct OCIImage {
  std::string Repository;  // the registry host, with its port
  std::string Name;        // the repository path within the registry
  std::string Tag;
  std::string Digest;
  std::string OSName;
  std::string LocalStore;  // file name in the local store once copied there
  std::string Type;
  std::string YamlPath;

  base::Result<void> Validate() const;
  // registry/name, then "@digest", or ":tag" with "-os", or nothing.
  std::string GetReference() const;
};

base::Result<OCIImage> NewOCIImage(std::string repository, std::string name, std::string tag, std::string digest,
                                   std::string os_name, std::string local_store, std::string type);

// "registry/repo[:tag|@digest]". Errors wrap oci::ErrInvalidReference, except
// that a reference without tag and digest gives ErrOCIImageTagOrDigestRequired.
base::Result<OCIImage> ParseImageReference(std::string_view text);

struct BundleRef {
  std::string Registry;
  std::string RepoPath;
  std::string Digest;

  std::string Reference() const;
};

struct ModelRuntimeBundles {
  BundleRef EnginesRepo;
  BundleRef GPUOperatorOSSRepo;
  BundleRef GPUOperatorNVAIERepo;
};

}  // namespace amt::bundles

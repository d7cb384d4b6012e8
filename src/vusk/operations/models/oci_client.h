// The model store's access to one model in a registry: push a directory as a
// revision, pull a revision into an empty directory, fetch manifests, delete
// a revision.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/oci/auth.h"
#include "lib/oci/reference.h"
#include "lib/oci/target.h"
#include "lib/oci/types.h"
#include "vusk/operations/models/model_store.h"

namespace vusk::operations::models {

// The repository handle of a client.
class DeletableTarget : public oci::Target {
 public:
  virtual base::Result<void> Delete(const base::Context& ctx, const oci::Descriptor& desc) = 0;
  // A manifest by tag or digest, read whole and checked.
  virtual base::Result<std::pair<oci::Descriptor, std::string>> FetchManifest(const base::Context& ctx,
                                                                              const std::string& reference) = 0;
};

class OciClient {
 public:
  oci::Reference RemoteReference() const { return remoteRef; }
  base::Result<oci::Manifest> GetManifest(const base::Context& ctx);
  base::Result<oci::Manifest> GetManifestByDigest(const base::Context& ctx, const std::string& reference);
  base::Result<oci::Descriptor> PushFromLocalDir(const base::Context& ctx, const std::string& dir,
                                                 const std::vector<std::string>& exclude, bool skip_validation,
                                                 const std::string& format_version);
  // `warn` receives the warnings of an accepted manifest; it must be set.
  base::Result<oci::Descriptor> PullToLocalDir(const base::Context& ctx, const std::string& dir,
                                               const std::function<void(const std::string&)>& warn);
  base::Result<oci::Descriptor> DeleteModelRevision(const base::Context& ctx);

  std::shared_ptr<DeletableTarget> remote;
  oci::Reference remoteRef;
  std::string modelName;
  bool disableProgressBar = true;

 private:
  base::Result<std::pair<oci::Descriptor, oci::Manifest>> fetchManifest(const base::Context& ctx,
                                                                        const std::string& reference);
};

base::Result<OciClient> NewOciClient(const ModelStore& store, const std::string& model_name, const std::string& tag,
                                     const std::string& digest, const std::string& username,
                                     const std::string& password);
base::Result<OciClient> newOciClient(const ModelStore& store, const std::string& model_name, const std::string& tag,
                                     const std::string& digest, oci::CredentialFunc credential);

// For `registry`, given credentials when both are set; else, and for any
// other host, those stored for the host in the credentials file, else the
// Docker-style store's.
oci::CredentialFunc credentialFunc(std::string registry, std::string username, std::string password);

}  // namespace vusk::operations::models

// The kubeconfig of a managed QOJ workload cluster, kept in a Secret of the
// tenant namespace, saved to a local file.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <ostream>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace vusk::support {

// "vusk-" and the cluster ID.
std::string ClusterName(const std::string& clusterID);
base::Result<std::string> ClusterIDFromName(const std::string& clusterName);
// ClusterName of the ID followed by "-kubeconfig".
std::string KubeconfigSecretName(const std::string& clusterID);
// KubeconfigSecretName, refused unless it is a DNS-1123 subdomain: the ID has
// no rule of its own, but a name that Kubernetes could not hold is never
// asked for, and the default output file built from it holds no "/".
base::Result<std::string> checkedSecretName(const std::string& clusterID);

class qojConfigClient {
 public:
  virtual ~qojConfigClient() = default;
  virtual base::Result<std::string> DetectClusterID(const base::Context& ctx) = 0;
  virtual base::Result<std::string> GetQOJKubeconfig(const base::Context& ctx, const std::string& clusterID) = 0;
  virtual const std::string& Namespace() const = 0;
};

// Writes the bytes with the given mode. `exclusive`: the file must not exist
// yet (it is created with O_EXCL; one that exists is an error that
// Is(base::ErrFileExists())); an existing file is otherwise truncated and
// given the mode too.
using WriteFileFunc =
    std::function<base::Result<void>(const std::string& path, const std::string& data, mode_t mode, bool exclusive)>;
// The file's status; a missing file gives an error of kind kNotExist
// (base::IsNotExist).
using StatFunc = std::function<base::Result<struct stat>(const std::string& path)>;

base::Result<void> WriteFileMode(const std::string& path, const std::string& data, mode_t mode, bool exclusive);
base::Result<struct stat> StatFile(const std::string& path);

base::Result<void> doGetQOJConfig(const base::Context& ctx, const std::string& ns, const std::string& clusterName,
                                  const std::string& outputPath);
base::Result<void> doGetQOJConfigWithDeps(const base::Context& ctx, std::ostream& out, qojConfigClient& client,
                                          const std::string& clusterName, const WriteFileFunc& write,
                                          const std::string& outputPath, const StatFunc& stat);

}  // namespace vusk::support

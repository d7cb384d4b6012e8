// Registry access of one bundle operation: one session id on every request,
// the system's roots for TLS, plain HTTP only towards loopback registries, and
// credentials from IMGPKG_REGISTRY_* variables, then the Docker-style store,
// then none.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/bundle/bundle.h"
#include "lib/http/http.h"
#include "lib/oci/auth.h"
#include "lib/oci/reference.h"
#include "lib/oci/registry.h"

namespace bundle {

// One set of IMGPKG_REGISTRY_* variables (those sharing a suffix).
struct EnvCredential {
  std::string location;  // host, port and path: what the sets are ordered by
  std::string host;      // host name, without the port
  std::string port;
  std::string path;  // "" or "/a/b"
  oci::Credential credential;
};

// The sets of `environment` ("NAME=value" entries), in descending order of
// location. Names that are not ours give "Unknown env variable 'NAME'".
base::Result<std::vector<EnvCredential>> ParseEnvCredentials(const std::vector<std::string>& environment);

// The first set that matches a registry ("host[:port]") and repository path.
const EnvCredential* MatchEnvCredential(const std::vector<EnvCredential>& sets, std::string_view registry,
                                        std::string_view repository);

// Refuses a reference written with a URL scheme in front.
base::Result<void> CheckNoProtocol(std::string_view reference);

// Whether a registry ("host[:port]") is on a loopback address.
bool IsLoopbackRegistry(std::string_view registry);

// The PEM text of the trusted roots: SSL_CERT_FILE and SSL_CERT_DIR of the
// environment, else OpenSSL's default file and directory.
std::string SystemRootsPem(const std::vector<std::string>& environment);

class RegistryAccess {
 public:
  static base::Result<std::unique_ptr<RegistryAccess>> New(const Options& options);

  // The repository of `ref`, with the scheme its registry speaks and the
  // credentials that apply to its path.
  base::Result<std::shared_ptr<oci::Repository>> Repository(const base::Context& ctx, const oci::Reference& ref);

 private:
  RegistryAccess() = default;
  base::Result<bool> PlainHttp(const base::Context& ctx, const std::string& registry);
  base::Result<oci::Credential> Credential(const base::Context& ctx, const std::string& host,
                                           const std::string& repository);
  base::Result<oci::Credential> StoreCredential(const base::Context& ctx, const std::string& host);

  Options options_;
  std::string session_id_;
  std::shared_ptr<http::Client> http_;
  std::vector<EnvCredential> env_;
  std::mutex mu_;
  std::map<std::string, bool> plain_;
  std::map<std::string, oci::Credential> store_cache_;
  std::map<std::string, std::shared_ptr<oci::Repository>> repos_;
};

}  // namespace bundle

#include "vusk/operations/registry_http.h"

#include "lib/base/file.h"
#include "vusk/config/config.h"

namespace vusk::operations {

base::Result<std::shared_ptr<http::Client>> HTTPClientForRegistry(const std::string& server) {
  auto ca = config::GetRepoCACert(server);
  if (!ca) return base::FailWrap(ca.error(), "failed to get CA certificate");
  auto insecure = config::GetRepoInsecure(server);
  if (!insecure) return base::FailWrap(insecure.error(), "failed to get insecure flag");
  if (ca->empty() && !*insecure) return http::DefaultClient();

  http::ClientOptions options;
  if (!ca->empty()) {
    auto pem = base::ReadFile(*ca);
    if (!pem) return base::FailWrap(pem.error(), "failed to read CA certificate");
    // Never empty, so that a file without certificates still replaces the
    // system's roots (and then nothing verifies).
    options.tls.ca_pem = *pem + "\n";
  }
  options.tls.insecure_skip_verify = *insecure;
  return std::make_shared<http::Client>(options);
}

}  // namespace vusk::operations

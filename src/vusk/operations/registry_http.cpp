#include "vusk/operations/registry_http.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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
    int fd = open(ca->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::FailWrap(base::ErrnoError("open " + *ca, errno), "failed to read CA certificate");
    std::string pem;
    char buf[16384];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0) {
        int err = errno;
        close(fd);
        return base::FailWrap(base::ErrnoError("read " + *ca, err), "failed to read CA certificate");
      }
      if (n == 0) break;
      pem.append(buf, n);
    }
    close(fd);
    // Never empty, so that a file without certificates still replaces the
    // system's roots (and then nothing verifies).
    options.tls.ca_pem = pem + "\n";
  }
  options.tls.insecure_skip_verify = *insecure;
  return std::make_shared<http::Client>(options);
}

}  // namespace vusk::operations

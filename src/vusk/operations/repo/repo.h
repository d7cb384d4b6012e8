// Procedures of the `repo` commands: log in (check the credentials against
// the registry, then store them), log out, list the stored servers.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/oci/registry.h"

namespace vusk::operations::repo {

class registryPinger {
 public:
  virtual ~registryPinger() = default;
  // No error: the registry accepted the request.
  virtual base::Result<void> Ping(const base::Context& ctx) = 0;
};

class passwordReader {
 public:
  virtual ~passwordReader() = default;
  // `prompt` runs once the terminal no longer echoes.
  virtual base::Result<std::string> ReadPassword(int fd, const std::function<void()>& prompt) = 0;
};

// Reads a line from the terminal behind the descriptor without echo.
class terminalReader : public passwordReader {
 public:
  base::Result<std::string> ReadPassword(int fd, const std::function<void()>& prompt) override;
};

// The registry client of the OCI facility as a pinger.
class ociRegistryPinger : public registryPinger {
 public:
  ociRegistryPinger(std::string server, bool plain_http) : server_(std::move(server)), plain_http_(plain_http) {}
  static base::Result<std::shared_ptr<ociRegistryPinger>> New(const std::string& server, bool plain_http);
  void SetClient(std::shared_ptr<oci::AuthClient> client) { client_ = std::move(client); }
  base::Result<void> Ping(const base::Context& ctx) override;

 private:
  std::string server_;
  bool plain_http_;
  std::shared_ptr<oci::AuthClient> client_;
};

using registryPingerFactory =
    std::function<base::Result<std::shared_ptr<registryPinger>>(const std::string& server, bool plain_http)>;
// Replaceable; makes an ociRegistryPinger.
extern registryPingerFactory newRegistryPinger;

// Runs the save of the credentials that ends a successful login (given
// it), and returns its result; a caller that must not be interrupted while
// the file is written wraps it. None: the save runs as it is.
using loginSave = std::function<base::Result<void>(const std::function<base::Result<void>()>& save)>;

base::Result<void> DoLogin(const base::Context& ctx, const std::string& server, const std::string& username,
                           const std::string& password, std::ostream& out, const loginSave& saving = nullptr);
base::Result<void> doLogin(const base::Context& ctx, const std::string& server, std::string username,
                           std::string password, std::istream& username_source, passwordReader& passwords,
                           std::ostream& out, const loginSave& saving = nullptr);
// An empty server removes every entry.
base::Result<void> DoLogout(const std::string& server, std::ostream& out);
base::Result<void> DoList(std::ostream& out);

}  // namespace vusk::operations::repo

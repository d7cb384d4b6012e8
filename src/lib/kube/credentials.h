// Credentials from a kubeconfig user's exec plugin, run when a request needs
// them: again once the credential has expired, and once more after the server
// refused it (401).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace kube {

struct Credential {
  std::string bearer_token;
  std::string client_cert_pem, client_key_pem;  // both or neither
  bool operator==(const Credential&) const = default;
};

class ExecPlugin {
 public:
  struct Settings {
    std::string command;  // found on PATH unless it holds a "/"
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // over the process's environment
    std::string api_version = "client.authentication.k8s.io/v1";
    std::chrono::nanoseconds time_limit = std::chrono::seconds(60);
  };
  explicit ExecPlugin(Settings settings) : settings_(std::move(settings)) {}

  // The credential of the last run while it has not expired, else a new run's.
  base::Result<Credential> Get(const base::Context& ctx);
  // The server refused `used` (401): the plugin runs again now, unless a run
  // since has replaced it. A failure of that run is not reported here: the
  // refused request fails on its own and the next one tries again.
  void Refused(const base::Context& ctx, const Credential& used);

  // How often the plugin has run.
  int Runs() const;

 private:
  base::Result<void> RunLocked(const base::Context& ctx);

  const Settings settings_;
  mutable std::mutex mu_;
  std::optional<Credential> cached_;
  std::optional<std::chrono::system_clock::time_point> expiry_;
  int runs_ = 0;
};

// An RFC 3339 time ("2024-05-01T10:00:00Z", fractions and offsets allowed).
base::Result<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text);

}  // namespace kube

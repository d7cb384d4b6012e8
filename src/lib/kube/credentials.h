// Credentials that change while the program runs: a kubeconfig user's token
// file, and its exec plugin, run when a request needs it, again once the
// credential has expired, and once more after the server refused it (401).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/json/json.h"

namespace kube {

struct Credential {
  std::string bearer_token;
  std::string client_cert_pem, client_key_pem;  // both or neither
  bool operator==(const Credential&) const = default;
};

// A bearer token kept in a file that something else rotates: read again once
// the copy in hand is older than `max_age`, and after the server refused it.
// A file that cannot be read then keeps the token in hand.
class TokenFile {
 public:
  TokenFile(std::string path, std::string token, std::chrono::nanoseconds max_age = std::chrono::minutes(1));
  std::string Token();
  // The server refused `used` (401): the next Token() reads the file again.
  void Refused(const std::string& used);
  const std::string& Path() const { return path_; }

 private:
  const std::string path_;
  const std::chrono::nanoseconds max_age_;
  std::mutex mu_;
  std::string token_;
  std::chrono::steady_clock::time_point read_at_;
  bool stale_ = false;  // refused: read again whatever its age
};

// A token file's token: its text without surrounding white space. Errors
// name the file; a file larger than 1 MiB (no header could carry it) is
// refused as soon as that is known.
base::Result<std::string> ReadTokenFile(const std::string& path);

class ExecPlugin {
 public:
  enum class Interactive { kNever, kIfAvailable, kAlways };
  struct Settings {
    std::string command;  // found on PATH unless it holds a "/"
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // over the process's environment
    std::string api_version = "client.authentication.k8s.io/v1";
    std::string install_hint;  // shown when the command is not found
    // The plugin never gets the terminal here: one that must have it
    // (kAlways) is refused.
    Interactive interactive = Interactive::kIfAvailable;
    // What the plugin learns of the cluster when it asked for it
    // (provideClusterInfo): KUBERNETES_EXEC_INFO's spec.cluster.
    std::optional<json::Value> cluster;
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

}  // namespace kube

// The credentials file "vusk-cli-config.json" in the plugin configuration
// directory: per registry server (as the user typed it) the basic-auth
// credentials and the TLS settings. Every accessor reads the file afresh;
// every setter writes it whole again.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace vusk::config {

inline constexpr char kConfigFileName[] = "vusk-cli-config.json";
// A file of a few hundred bytes per server; a larger one is refused unread
// ("file too large") rather than taken into memory.
inline constexpr size_t kMaxConfigFileBytes = 1u << 20;
// How long a change waits for another command's change to finish before it
// fails naming the lock file.
inline constexpr std::chrono::seconds kLockWait{30};

struct Repository {
  std::string Auth;  // base64 of "user:password"
  bool NoTLS = false;
  std::string CACert;
  bool InsecureSkipVerify = false;
};

struct Config {
  std::map<std::string, Repository> Repositories;

  // Writes the whole file: a 0600 file beside it, renamed over it; a file
  // that a rename would split from its other names or cannot replace (a
  // mount point, a directory closed to writing) is rewritten in place. The
  // setters below hold the file's lock across their load and save.
  base::Result<void> Save() const;
};

// The file's text and back: indented by two blanks, servers in byte order,
// empty fields left out, "<", ">" and "&" escaped, no final line end.
std::string MarshalConfig(const Config& cfg);
// Keys matched without regard to case, unknown keys ignored, null as empty.
base::Result<Config> UnmarshalConfig(std::string_view text);

base::Result<std::string> getConfigFilePath();
base::Result<Config> Load();

base::Result<std::string> GetRepoCACert(const std::string& server);
base::Result<void> SetRepoCACert(const std::string& server, const std::string& path);
base::Result<bool> GetRepoInsecure(const std::string& server);
base::Result<void> SetRepoInsecure(const std::string& server, bool insecure);
base::Result<bool> GetRepoNoTLS(const std::string& server);
base::Result<void> SetRepoNoTLS(const std::string& server, bool no_tls);
// User name and password; two empty texts when nothing is stored.
base::Result<std::pair<std::string, std::string>> GetRepoCredentials(const std::string& server);
base::Result<void> SetRepoCredentials(const std::string& server, const std::string& username,
                                      const std::string& password);
base::Result<void> ClearRepoCredentials(const std::string& server);
base::Result<void> ClearAllRepoCredentials();
base::Result<std::vector<std::string>> ListRepoServerAddresses();

// Forgets the remembered path (tests change HOME between cases).
void ResetConfigFilePathForTesting();
// Shortens the wait for the lock (tests of a lock that is never let go).
void SetLockWaitForTesting(std::chrono::nanoseconds wait);

}  // namespace vusk::config

// The Docker-style credential store: the client configuration file
// (DOCKER_CONFIG/config.json, else ~/.docker/config.json) with its "auths"
// entries, and the credential programs named by "credsStore" and
// "credHelpers" (docker-credential-NAME).
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/oci/auth.h"

namespace oci {

class CredentialStore {
 public:
  // A file of a few entries; a larger one is refused unread.
  static constexpr size_t kMaxConfigBytes = 1u << 20;

  // `config_path` empty: the default location. A missing file is an empty
  // store; a file that cannot be read or decoded, or is no regular file, is
  // an error.
  static base::Result<CredentialStore> Load(const std::string& config_path = "");
  static std::string DefaultConfigPath();

  // The credential for a registry host; empty (anonymous) when the store
  // knows nothing of it.
  base::Result<Credential> Get(const base::Context& ctx, const std::string& host) const;

  // As a credential callback.
  CredentialFunc AsFunc() const;

 private:
  struct Entry {
    std::string auth, username, password, identity_token, registry_token;
  };
  std::map<std::string, Entry> auths_;
  std::string creds_store_;
  std::map<std::string, std::string> cred_helpers_;
  std::string path_;
};

// Runs `docker-credential-NAME get` (found on PATH, no shell) with the server
// on its standard input and decodes its answer. A NAME that is empty or holds
// a "/" is refused before anything runs; of a failing helper's output, the
// error shows the first line, at most 256 bytes, escaped.
base::Result<Credential> CredentialHelperGet(const base::Context& ctx, const std::string& name,
                                             const std::string& server);

}  // namespace oci

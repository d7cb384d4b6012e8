/*
 * Answers registry credential requests from the Docker client configuration. Load reads the file
 * within a size limit and keeps its auths entries, its credsStore and its per-host credHelpers,
 * matching keys without regard to case. Get asks a per-host helper first, then the global helper,
 * and only then looks for an auths entry, matched exactly or by the host part of its key; a base64
 * auth field takes precedence over separate username and password fields. CredentialHelperGet runs
 * the helper program with a time limit and turns its JSON answer, or its "not found" reply, into a
 * credential.
 */
#include "lib/oci/credstore.h"

#include <algorithm>
#include <cstdlib>

#include "lib/base/casemap.h"
#include "lib/base/file.h"
#include "lib/base/process.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/oci/types.h"

namespace oci {
namespace {

// A helper that exits nonzero with exactly this output reports absence, which becomes an anonymous
// credential rather than an error.
const char kNotFound[] = "credentials not found in native keychain";
// A helper that never answers must not hold the command.
constexpr std::chrono::seconds kHelperTimeLimit{60};
// Of a failing helper's output, the most an error shows.
constexpr size_t kMaxShownOutput = 256;

// A missing key, a value that is not a string, and a value that is not an object all give "", so a
// non-string value counts as absent; among keys that differ only in case, the first one holding a
// string wins.
std::string StringMember(const json::Value& v, std::string_view key) {
  // Keys of this file are matched without regard to case, as its writers do.
  if (!v.IsObject()) return "";
  for (const auto& [k, val] : v.AsObject().Members()) {
    if (base::ToLower(k) == base::ToLower(key) && val.IsString()) return val.AsString();
  }
  return "";
}

// Unlike StringMember, the last key matching without regard to case wins, because found is
// overwritten on every match.
const json::Value* Member(const json::Value& v, std::string_view key) {
  if (!v.IsObject()) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& [k, val] : v.AsObject().Members()) {
    if (base::ToLower(k) == base::ToLower(key)) found = &val;
  }
  return found;
}

// "https://host/v1/" -> "host": how older clients wrote the server.
std::string HostOf(std::string key) {
  if (auto p = key.find("://"); p != std::string::npos) key = key.substr(p + 3);
  if (auto slash = key.find('/'); slash != std::string::npos) key = key.substr(0, slash);
  return key;
}

}  // namespace

std::string CredentialStore::DefaultConfigPath() {
  // A DOCKER_CONFIG that is set but empty is ignored; with HOME unset the path becomes
  // "/.docker/config.json".
  if (const char* dir = std::getenv("DOCKER_CONFIG"); dir && *dir) return std::string(dir) + "/config.json";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.docker/config.json";
}

base::Result<CredentialStore> CredentialStore::Load(const std::string& config_path) {
  CredentialStore store;
  store.path_ = config_path.empty() ? DefaultConfigPath() : config_path;
  auto text = base::ReadRegularFile(store.path_, kMaxConfigBytes);
  // path_ is set even when the file is missing, and the result is a store with no entries.
  if (!text && base::IsNotExist(text.error())) return store;
  if (!text) return base::Fail(base::Error::Wrap(text.error(), "failed to read config file"));
  // A file holding only whitespace counts as empty, not as a decoding error.
  if (base::TrimSpace(*text).empty()) return store;
  auto v = json::Parse(*text);
  if (!v) return base::Fail(base::Error::Wrap(v.error(), "failed to decode config file " + store.path_));
  if (!v->IsObject()) return base::Fail("failed to decode config file " + store.path_ + ": not a JSON object");
  // An "auths" value that is not an object is ignored, with no error.
  if (const auto* auths = Member(*v, "auths"); auths && auths->IsObject()) {
    for (const auto& [server, e] : auths->AsObject().Members()) {
      store.auths_[server] = Entry{StringMember(e, "auth"), StringMember(e, "username"), StringMember(e, "password"),
                                   StringMember(e, "identitytoken"), StringMember(e, "registrytoken")};
    }
  }
  store.creds_store_ = StringMember(*v, "credsStore");
  if (const auto* helpers = Member(*v, "credHelpers"); helpers && helpers->IsObject()) {
    for (const auto& [server, name] : helpers->AsObject().Members()) {
      // Helper names that are not strings are skipped.
      if (name.IsString()) store.cred_helpers_[server] = name.AsString();
    }
  }
  return store;
}

base::Result<Credential> CredentialStore::Get(const base::Context& ctx, const std::string& host) const {
  // A per-host helper comes before credsStore, and with credsStore set the auths entries are never
  // consulted for any host; a helper's error is returned as it is.
  if (auto it = cred_helpers_.find(host); it != cred_helpers_.end()) return CredentialHelperGet(ctx, it->second, host);
  if (!creds_store_.empty()) return CredentialHelperGet(ctx, creds_store_, host);
  const Entry* entry = nullptr;
  if (auto it = auths_.find(host); it != auths_.end()) {
    entry = &it->second;
  } else {
    // The fallback scans keys in map order and takes the first whose host part matches; a request
    // for docker.io also accepts a key for index.docker.io.
    for (const auto& [key, e] : auths_) {
      if (HostOf(key) == host || (host == "docker.io" && HostOf(key) == "index.docker.io")) {
        entry = &e;
        break;
      }
    }
  }
  // No entry means an empty credential, not an error.
  if (!entry) return Credential{};
  Credential cred;
  cred.username = entry->username;
  cred.password = entry->password;
  cred.refresh_token = entry->identity_token;
  cred.access_token = entry->registry_token;
  if (!entry->auth.empty()) {
    auto decoded = Base64Decode(entry->auth);
    if (!decoded) return base::Fail(base::Error::Wrap(decoded.error(), "failed to decode auth field for " + host));
    // Split at the first colon, so the password may contain colons: "user:pa:ss" gives user "user"
    // and password "pa:ss".
    auto colon = decoded->find(':');
    if (colon == std::string::npos) return base::Fail("invalid auth configuration for " + host);
    cred.username = decoded->substr(0, colon);
    cred.password = decoded->substr(colon + 1);
  }
  return cred;
}

CredentialFunc CredentialStore::AsFunc() const {
  // The callback captures a copy of the store, so it stays valid after this object is gone and
  // never reads the file again.
  return [store = *this](const base::Context& ctx, const std::string& host) { return store.Get(ctx, host); };
}

base::Result<Credential> CredentialHelperGet(const base::Context& ctx, const std::string& name,
                                             const std::string& server) {
  // The name comes from a file and is looked up on PATH: a "/" in it would
  // make it a path, reaching a program of whoever shaped the directory.
  if (name.empty() || name.find('/') != std::string::npos) {
    return base::Fail("error getting credentials - invalid credential helper name " + base::Quote(name));
  }
  std::string program = "docker-credential-" + name;
  // argv runs the program without a shell, and the server name travels on standard input, never on
  // the command line.
  base::ProgramRun run{.argv = {program, "get"}, .input = server};
  run.time_limit = kHelperTimeLimit;
  auto ran = base::RunProgram(ctx, run);
  if (!ran) {
    // When the context has ended, its error comes back unwrapped instead of being described as a
    // failure to run the program.
    if (ctx.Err()) return base::Fail(ran.error());
    return base::Fail(base::Error::Wrap(ran.error(), "error getting credentials - exec " + base::Printable(program)));
  }
  const std::string& output = ran->output;
  const int status_code = ran->exit_code;
  std::string trimmed(base::TrimSpace(output));
  if (status_code != 0) {
    // The comparison is made after trimming, so a trailing newline still matches.
    if (trimmed == kNotFound) return Credential{};
    // What a failing helper says may hold a token or drive the terminal:
    // its first line only, cut short and escaped.
    std::string said = trimmed.substr(0, std::min(trimmed.find('\n'), kMaxShownOutput));
    // Only a positive code is shown as an exit status; any other nonzero code is reported as
    // killed.
    std::string why = status_code > 0 ? "exit status " + std::to_string(status_code) : "killed";
    return base::Fail("error getting credentials - err: " + why + ", out: `" + base::Printable(said) + "`");
  }
  auto v = json::Parse(trimmed);
  if (!v || !v->IsObject()) {
    return base::Fail("error getting credentials - invalid answer from " + base::Printable(program));
  }
  Credential cred;
  std::string user = StringMember(*v, "Username"), secret = StringMember(*v, "Secret");
  // The username "<token>" marks Secret as an identity token, which becomes the refresh token and
  // leaves username and password empty.
  if (user == "<token>") {
    cred.refresh_token = secret;
  } else {
    cred.username = user;
    cred.password = secret;
  }
  return cred;
}

}  // namespace oci

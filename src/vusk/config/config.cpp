#include "vusk/config/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/base/casemap.h"
#include "lib/base/duration.h"
#include "lib/base/file.h"
#include "lib/json/json.h"
#include "lib/oci/types.h"
#include "runtime/config/config.h"

namespace vusk::config {
namespace {

std::mutex g_path_mu;
std::optional<std::string> g_path;
std::chrono::nanoseconds g_lock_wait = kLockWait;

std::string KindName(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::kBool: return "bool";
    case json::Value::Type::kString: return "string";
    case json::Value::Type::kArray: return "array";
    case json::Value::Type::kObject: return "object";
    case json::Value::Type::kNull: return "null";
    default: return "number";
  }
}

base::Error TypeError(const json::Value& v, const std::string& where, const std::string& type) {
  return base::Error("json: cannot unmarshal " + KindName(v) + " into " + where + " of type " + type);
}

base::Result<void> DecodeRepository(const json::Value& v, Repository& r) {
  for (const auto& [key, val] : v.AsObject().Members()) {
    std::string k = base::ToLower(key);
    std::string where = "Go struct field Repository.repositories." + k;
    if (val.IsNull()) continue;  // leaves the field as it is
    if (k == "auth" || k == "ca_cert") {
      if (!val.IsString()) return base::Fail(TypeError(val, where, "string"));
      (k == "auth" ? r.Auth : r.CACert) = val.AsString();
    } else if (k == "no_tls" || k == "insecure_skip_verify") {
      if (!val.IsBool()) return base::Fail(TypeError(val, where, "bool"));
      (k == "no_tls" ? r.NoTLS : r.InsecureSkipVerify) = val.AsBool();
    }
  }
  return {};
}

// Held across each load-change-save, so that commands changing the file at
// once each keep the other's change. The lock is a file of its own beside
// the file a save really writes (a link's target), which a save replaces;
// the kernel drops it with the process, however that ends. Where no file
// can be made beside it, or the file has more than one name, the file
// itself is locked: a save there rewrites it in place.
class FileLock {
 public:
  // `shared` is a reader's lock: it waits out a change in progress and
  // makes no lock file.
  static base::Result<FileLock> Take(const std::string& path, bool shared = false) {
    auto target = base::FollowLinks(path);
    if (!target) return base::FailWrap(target.error(), "open " + path);
    // A file of several names is locked itself: the lock files beside its
    // names would be as many locks, and a save rewrites it in place.
    struct stat file {};
    const bool named_often = ::stat(target->c_str(), &file) == 0 && S_ISREG(file.st_mode) && file.st_nlink > 1;
    std::string lock_path = named_often ? *target : *target + ".lock";
    auto opened = named_often || shared ? base::OpenAt(AT_FDCWD, lock_path, O_RDONLY | O_NONBLOCK)
                                        : base::OpenAt(AT_FDCWD, lock_path, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
    if (!opened) {
      const base::Error cause = opened.error();
      if (base::DirectoryOfClosedToWriting(*target)) {
        if (auto itself = base::OpenAt(AT_FDCWD, *target, O_RDONLY | O_NONBLOCK)) {
          opened = std::move(itself);
          lock_path = *target;
        }
      }
      if (!opened) return base::FailWrap(cause, "open " + lock_path);
    }
    base::UniqueFd fd = std::move(*opened);
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + lock_path, errno));
    if (!S_ISREG(st.st_mode)) return base::Fail("open " + lock_path + ": not a regular file");
    // A holder that never lets go must not hold every later command too.
    const auto deadline = std::chrono::steady_clock::now() + g_lock_wait;
    auto pause = std::chrono::milliseconds(1);
    while (flock(fd.get(), (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return base::Fail(base::ErrnoError("lock " + lock_path, errno));
      if (std::chrono::steady_clock::now() >= deadline) {
        return base::Fail(base::Error("lock " + lock_path + ": still held by another process after " +
                                          base::FormatDuration(g_lock_wait),
                                      base::ErrorKind::kDeadlineExceeded));
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return FileLock(std::move(fd));
  }

 private:
  explicit FileLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

// `unreadable_text` tells a text that does not parse, which a change
// rewriting the file in place may have left half written for a moment,
// from a file that cannot be read at all.
base::Result<Config> Read(const std::string& path, bool* unreadable_text = nullptr) {
  auto text = base::ReadRegularFile(path, kMaxConfigFileBytes);
  if (!text && base::IsNotExist(text.error())) return Config{};
  if (!text) return base::FailWrap(text.error(), "failed to read config file");
  if (text->empty()) return Config{};
  auto cfg = UnmarshalConfig(*text);
  if (!cfg) {
    if (unreadable_text) *unreadable_text = true;
    return base::FailWrap(cfg.error(), "failed to unmarshal config");
  }
  return cfg;
}

// Loads the file, lets `change` change it and saves it, all under the lock;
// `change` returns whether there is anything to save. When there is nothing
// to change, nothing is written, not even the lock, so that a directory
// that cannot be written to does not fail a change that writes nothing.
base::Result<void> Update(const std::function<bool(Config&)>& change, bool wrap_load_error = false) {
  auto path = getConfigFilePath();
  if (!path) return base::Fail(path.error());
  bool unreadable_text = false;
  auto load = [&] {
    auto cfg = Read(*path, &unreadable_text);
    if (!cfg && wrap_load_error) return base::Result<Config>(base::FailWrap(cfg.error(), "failed to load config"));
    return cfg;
  };
  // A look without the lock may catch a change rewriting the file in place:
  // a text that does not parse is read again under the lock, which decides.
  auto before = load();
  if (!before && !unreadable_text) return base::Fail(before.error());
  if (before && !change(*before)) return {};
  auto lock = FileLock::Take(*path);
  if (!lock) return base::FailWrap(lock.error(), "failed to lock config file");
  auto cfg = load();
  if (!cfg) return base::Fail(cfg.error());
  if (!change(*cfg)) return {};
  return cfg->Save();
}

base::Result<Config> LoadWrapped() {
  auto cfg = Load();
  if (!cfg) return base::FailWrap(cfg.error(), "failed to load config");
  return cfg;
}

}  // namespace

std::string MarshalConfig(const Config& cfg) {
  json::Object root;
  if (!cfg.Repositories.empty()) {
    json::Object repos;
    for (const auto& [server, r] : cfg.Repositories) {
      json::Object e;
      if (!r.Auth.empty()) e.Set("auth", r.Auth);
      if (r.NoTLS) e.Set("no_tls", true);
      if (!r.CACert.empty()) e.Set("ca_cert", r.CACert);
      if (r.InsecureSkipVerify) e.Set("insecure_skip_verify", true);
      repos.Set(server, json::Value(std::move(e)));
    }
    root.Set("repositories", json::Value(std::move(repos)));
  }
  return json::MarshalIndent(json::Value(std::move(root)), "", "  ");
}

base::Result<Config> UnmarshalConfig(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return base::Fail(v.error());
  Config cfg;
  if (v->IsNull()) return cfg;
  if (!v->IsObject()) return base::Fail(TypeError(*v, "Go value", "config.Config"));
  for (const auto& [key, val] : v->AsObject().Members()) {
    if (base::ToLower(key) != "repositories") continue;
    if (val.IsNull()) {
      cfg.Repositories.clear();
      continue;
    }
    if (!val.IsObject()) {
      return base::Fail(TypeError(val, "Go struct field Config.repositories", "map[string]config.Repository"));
    }
    for (const auto& [server, entry] : val.AsObject().Members()) {
      Repository r;
      if (!entry.IsNull()) {
        if (!entry.IsObject()) {
          return base::Fail(TypeError(entry, "Go struct field Config.repositories", "config.Repository"));
        }
        if (auto ok = DecodeRepository(entry, r); !ok) return base::Fail(ok.error());
      }
      cfg.Repositories[server] = r;
    }
  }
  return cfg;
}

base::Result<std::string> getConfigFilePath() {
  std::lock_guard<std::mutex> lock(g_path_mu);
  if (g_path) return *g_path;
  auto dir = runtime::config::GetQelPluginConfigDir();
  if (!dir) return base::FailWrap(dir.error(), "failed to get QEL plugin config directory");
  g_path = *dir + "/" + kConfigFileName;
  return *g_path;
}

void ResetConfigFilePathForTesting() {
  std::lock_guard<std::mutex> lock(g_path_mu);
  g_path.reset();
}

void SetLockWaitForTesting(std::chrono::nanoseconds wait) { g_lock_wait = wait; }

base::Result<Config> Load() {
  auto path = getConfigFilePath();
  if (!path) return base::Fail(path.error());
  bool unreadable_text = false;
  auto cfg = Read(*path, &unreadable_text);
  // A file rewritten in place can be caught half written: read it again once
  // the change has let go. Where no lock can be had, the first answer stands.
  if (unreadable_text) {
    if (auto lock = FileLock::Take(*path, true)) return Read(*path);
  }
  return cfg;
}

base::Result<void> Config::Save() const {
  auto path = getConfigFilePath();
  if (!path) return base::Fail(path.error());
  // Written whole beside the old file and renamed over it, so that a failed
  // or killed write leaves the old file as it was; a link is followed to its
  // target, which stays the file every change reaches; the new file is
  // owner-only whatever the old one's mode was. Where no rename can do (see
  // WriteFileAtomic) the file is rewritten in place under the lock. Nothing
  // is written that could not be read back.
  std::string text = MarshalConfig(*this);
  if (text.size() > kMaxConfigFileBytes) {
    return base::Fail("failed to marshal config: more than " + std::to_string(kMaxConfigFileBytes) + " bytes");
  }
  return base::WriteFileAtomic(*path, text, 0600);
}

base::Result<std::string> GetRepoCACert(const std::string& server) {
  auto cfg = LoadWrapped();
  if (!cfg) return base::Fail(cfg.error());
  auto it = cfg->Repositories.find(server);
  return it == cfg->Repositories.end() ? std::string() : it->second.CACert;
}

base::Result<void> SetRepoCACert(const std::string& server, const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return base::FailWrap(base::ErrnoError("stat " + path, errno), "ca-cert-path is not a valid path");
  }
  return Update(
      [&](Config& cfg) {
        cfg.Repositories[server].CACert = path;
        return true;
      },
      true);
}

base::Result<bool> GetRepoInsecure(const std::string& server) {
  auto cfg = LoadWrapped();
  if (!cfg) return base::Fail(cfg.error());
  auto it = cfg->Repositories.find(server);
  return it != cfg->Repositories.end() && it->second.InsecureSkipVerify;
}

base::Result<void> SetRepoInsecure(const std::string& server, bool insecure) {
  return Update(
      [&](Config& cfg) {
        cfg.Repositories[server].InsecureSkipVerify = insecure;
        return true;
      },
      true);
}

base::Result<bool> GetRepoNoTLS(const std::string& server) {
  auto cfg = Load();
  if (!cfg) return base::Fail(cfg.error());
  auto it = cfg->Repositories.find(server);
  return it != cfg->Repositories.end() && it->second.NoTLS;
}

base::Result<void> SetRepoNoTLS(const std::string& server, bool no_tls) {
  return Update([&](Config& cfg) {
    cfg.Repositories[server].NoTLS = no_tls;
    return true;
  });
}

base::Result<std::pair<std::string, std::string>> GetRepoCredentials(const std::string& server) {
  auto cfg = Load();
  if (!cfg) return base::Fail(cfg.error());
  auto it = cfg->Repositories.find(server);
  if (it == cfg->Repositories.end() || it->second.Auth.empty()) return std::pair<std::string, std::string>{};
  auto decoded = oci::Base64Decode(it->second.Auth);
  if (!decoded) {
    return base::Fail(base::Error::Wrapped(
        "failed to decode credentials for " + server + ": " + decoded.error().Message(), decoded.error()));
  }
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return base::Fail("invalid credentials format for " + server);
  return std::pair{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

base::Result<void> SetRepoCredentials(const std::string& server, const std::string& username,
                                      const std::string& password) {
  return Update([&](Config& cfg) {
    cfg.Repositories[server].Auth = oci::Base64Encode(username + ":" + password);
    return true;
  });
}

base::Result<void> ClearRepoCredentials(const std::string& server) {
  return Update([&](Config& cfg) { return cfg.Repositories.erase(server) > 0; });
}

base::Result<void> ClearAllRepoCredentials() {
  return Update([](Config& cfg) {
    cfg.Repositories.clear();
    return true;
  });
}

base::Result<std::vector<std::string>> ListRepoServerAddresses() {
  auto cfg = Load();
  if (!cfg) return base::Fail(cfg.error());
  std::vector<std::string> out;
  for (const auto& [server, r] : cfg->Repositories) out.push_back(server);
  return out;
}

}  // namespace vusk::config

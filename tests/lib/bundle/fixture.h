// Fixture bundles pushed into a real registry with our own registry client.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/bundle/bundle.h"
#include "lib/oci/registry.h"
#include "peer.h"

namespace fixture {

struct File {
  std::string name, content;
  char type = '0';
  std::string linkname = {};
  int64_t mode = 0644;
};

// A gzip-compressed tar of `files` and its uncompressed digest.
struct Layer {
  std::string gz, diff_id;
};
Layer TarGz(const std::vector<File>& files);

struct Pushed {
  std::string repository;  // registry/repo
  std::string digest, raw, config;
  std::vector<std::string> layers;
  std::string Ref() const { return repository + "@" + digest; }
};

class Source {
 public:
  explicit Source(const testpeer::Registry& reg);
  std::shared_ptr<oci::Repository> Repo(const std::string& name) const;

  // An image with these layers and configuration labels, tagged when `tag` is given.
  Pushed Image(const std::string& repo, const std::vector<Layer>& layers,
               const std::map<std::string, std::string>& labels = {}, const std::string& tag = "",
               bool docker = true) const;
  // A bundle whose layer holds `files` and, unless `lock` is empty, the lock.
  Pushed Bundle(const std::string& repo, const std::string& lock, std::vector<File> files,
                const std::string& tag = "") const;
  // An OCI index over images of the same repository.
  Pushed Index(const std::string& repo, const std::vector<Pushed>& children, const std::string& tag = "") const;
  // The manifest `m` under `tag` (or its digest), its blobs already in `repo`.
  Pushed Manifest(const std::string& repo, const oci::Manifest& m, const std::string& tag = "") const;
  // Tags content already in `repo`.
  void Tag(const std::string& repo, const Pushed& p, const std::string& tag) const;

  std::string host;

 private:
  std::string PushBlob(oci::Repository& repo, const std::string& media_type, const std::string& bytes) const;
  std::shared_ptr<oci::AuthClient> client_;
  bool tls_ = false;
};

// An images lock listing `refs`.
std::string Lock(const std::vector<std::string>& refs);

// A random layer of about `size` bytes.
Layer RandomLayer(size_t size, unsigned seed);

// Messages the facility logs, kept for checks.
class Captured : public bundle::Logger {
 public:
  void Log(bundle::LogLevel, std::string_view message) override;
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

std::string Slurp(const std::string& path);

}  // namespace fixture

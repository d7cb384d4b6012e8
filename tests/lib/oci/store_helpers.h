// Small helpers of the copy and file store tests: an in-memory target,
// descriptors, crafted tar+gzip archives, directory snapshots.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/crypto/sha256.h"
#include "lib/oci/copy.h"
#include "lib/oci/file_store.h"
#include "lib/oci/registry.h"
#include "lib/oci/target.h"

namespace ocitest {

inline oci::Descriptor Blob(const std::string& media_type, const std::string& bytes, const std::string& title = "") {
  oci::Descriptor d;
  d.media_type = media_type;
  d.digest = crypto::Sha256Digest(bytes);
  d.size = static_cast<int64_t>(bytes.size());
  if (!title.empty()) d.annotations[oci::kAnnotationTitle] = title;
  return d;
}

// An in-memory source and destination.
class MemoryTarget : public oci::Target {
 public:
  base::Result<oci::Descriptor> Resolve(const base::Context&, const std::string& ref) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = tags_.find(ref); it != tags_.end()) return it->second;
    return base::Fail(ref + ": not found", base::ErrorKind::kNotFound);
  }
  base::Result<std::unique_ptr<oci::ReadStream>> Fetch(const base::Context&, const oci::Descriptor& d) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++fetches_;
    if (fail_digest == d.digest) return base::Fail("injected failure for " + d.digest);
    auto it = blobs_.find(d.digest);
    if (it == blobs_.end()) return base::Fail(d.digest + ": not found", base::ErrorKind::kNotFound);
    return std::unique_ptr<oci::ReadStream>(std::make_unique<oci::StringReadStream>(it->second));
  }
  base::Result<bool> Exists(const base::Context&, const oci::Descriptor& d) override {
    std::lock_guard<std::mutex> lock(mu_);
    return blobs_.contains(d.digest);
  }
  base::Result<void> Push(const base::Context&, const oci::Descriptor& d, oci::ReadStream& in) override {
    auto bytes = oci::ReadAllLimited(in, 1 << 30);
    if (!bytes) return base::Fail(bytes.error());
    std::lock_guard<std::mutex> lock(mu_);
    blobs_[d.digest] = *bytes;
    return {};
  }
  base::Result<void> Tag(const base::Context&, const oci::Descriptor& d, const std::string& ref) override {
    std::lock_guard<std::mutex> lock(mu_);
    tags_[ref] = d;
    return {};
  }

  void Add(const oci::Descriptor& d, const std::string& bytes) { blobs_[d.digest] = bytes; }
  // Adds a manifest of `layers` (and an empty config) under `tag`.
  oci::Descriptor AddManifest(const std::vector<std::pair<oci::Descriptor, std::string>>& layers,
                              const std::string& tag) {
    oci::Manifest m;
    m.media_type = oci::kMediaTypeImageManifest;
    m.config = Blob("application/vnd.example.config+json", "{}");
    Add(m.config, "{}");
    for (const auto& [d, bytes] : layers) {
      m.layers.push_back(d);
      Add(d, bytes);
    }
    std::string json = json::Marshal(oci::ManifestToJson(m));
    auto d = Blob(oci::kMediaTypeImageManifest, json);
    Add(d, json);
    tags_[tag] = d;
    return d;
  }

  std::string fail_digest;
  int fetches() {
    std::lock_guard<std::mutex> lock(mu_);
    return fetches_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> blobs_;
  std::map<std::string, oci::Descriptor> tags_;
  int fetches_ = 0;
};

// One entry of a crafted archive.
struct TarEntry {
  enum Type { kFile, kDir, kSymlink, kHardlink, kFifo, kCharDev } type = kFile;
  std::string name;
  std::string data;  // content, or link target
  int mode = 0644;
};

inline std::string TarGz(const std::vector<TarEntry>& entries, std::string* tar_out = nullptr) {
  auto write = [&](bool gzip) {
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    if (gzip) archive_write_add_filter_gzip(a);
    std::vector<char> buf(1 << 20);
    size_t used = 0;
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open_memory(a, buf.data(), buf.size(), &used);
    for (const auto& e : entries) {
      struct archive_entry* ae = archive_entry_new();
      archive_entry_set_pathname(ae, e.name.c_str());
      archive_entry_set_perm(ae, e.mode);
      archive_entry_set_mtime(ae, 946684800, 0);
      switch (e.type) {
        case TarEntry::kFile:
          archive_entry_set_filetype(ae, AE_IFREG);
          archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
          break;
        case TarEntry::kDir:
          archive_entry_set_filetype(ae, AE_IFDIR);
          break;
        case TarEntry::kSymlink:
          archive_entry_set_filetype(ae, AE_IFLNK);
          archive_entry_set_symlink(ae, e.data.c_str());
          break;
        case TarEntry::kHardlink:
          archive_entry_set_filetype(ae, AE_IFREG);
          archive_entry_set_hardlink(ae, e.data.c_str());
          break;
        case TarEntry::kFifo:
          archive_entry_set_filetype(ae, AE_IFIFO);
          break;
        case TarEntry::kCharDev:
          archive_entry_set_filetype(ae, AE_IFCHR);
          archive_entry_set_rdev(ae, makedev(1, 3));
          break;
      }
      archive_write_header(a, ae);
      if (e.type == TarEntry::kFile) archive_write_data(a, e.data.data(), e.data.size());
      archive_entry_free(ae);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buf.data(), used);
  };
  if (tar_out) *tar_out = write(false);
  return write(true);
}

// An archive layer descriptor as pushes make them.
inline oci::Descriptor ArchiveLayer(const std::string& title, const std::string& gz, const std::string& tar) {
  auto d = Blob(oci::kMediaTypeImageLayerGzip, gz, title);
  d.annotations[oci::kAnnotationUnpack] = "true";
  d.annotations[oci::kAnnotationContentDigest] = crypto::Sha256Digest(tar);
  return d;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "/oci-XXXXXX";
    path_ = std::filesystem::canonical(mkdtemp(tmpl.data()));
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Points TMPDIR somewhere for one scope.
class ScopedTmpDir {
 public:
  explicit ScopedTmpDir(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpDir() {
    if (old_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_.c_str(), 1);
    }
  }

 private:
  std::string old_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below `root`: "f name mode content", "d name mode", "l name target".
inline std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  namespace fs = std::filesystem;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    struct stat st;
    lstat(it->path().c_str(), &st);
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "l " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = std::string("d ") + mode;
    } else if (S_ISREG(st.st_mode)) {
      out[rel] = std::string("f ") + mode + " " + ReadFile(it->path());
    } else {
      out[rel] = "other";
    }
  }
  return out;
}

}  // namespace ocitest

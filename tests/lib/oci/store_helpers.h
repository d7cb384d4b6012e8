// Small helpers of the copy and file store tests: an in-memory target,
// descriptors, crafted tar+gzip archives, directory snapshots.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "lib/archive/gzip.h"
#include "lib/archive/tar.h"
#include "lib/crypto/sha256.h"
#include "lib/oci/copy.h"
#include "lib/oci/file_store.h"
#include "lib/oci/registry.h"
#include "lib/oci/target.h"

namespace ocitest {

// Digest and size are computed from `bytes`, so the descriptor always matches the content given
// with it. The title annotation is set only for a non-empty title.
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
  // Looks up the exact reference string among the tags; an unknown one fails with kNotFound.
  base::Result<oci::Descriptor> Resolve(const base::Context&, const std::string& ref) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = tags_.find(ref); it != tags_.end()) return it->second;
    return base::Fail(ref + ": not found", base::ErrorKind::kNotFound);
  }
  // Each call is counted, including calls that then fail, so fetches() tells how often a copy went
  // back to the source.
  base::Result<std::unique_ptr<oci::ReadStream>> Fetch(const base::Context&, const oci::Descriptor& d) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++fetches_;
    // A test sets fail_digest to make the fetch of one digest fail with a plain error, not
    // kNotFound.
    if (fail_digest == d.digest) return base::Fail("injected failure for " + d.digest);
    auto it = blobs_.find(d.digest);
    if (it == blobs_.end()) return base::Fail(d.digest + ": not found", base::ErrorKind::kNotFound);
    return std::unique_ptr<oci::ReadStream>(std::make_unique<oci::StringReadStream>(it->second));
  }
  // Asks about stored blobs only; tags are not consulted.
  base::Result<bool> Exists(const base::Context&, const oci::Descriptor& d) override {
    std::lock_guard<std::mutex> lock(mu_);
    return blobs_.contains(d.digest);
  }
  // The stream is read whole, up to 1 << 30 bytes, before the lock is taken, so a slow stream does
  // not block other calls. The bytes are stored under the digest the descriptor names.
  base::Result<void> Push(const base::Context&, const oci::Descriptor& d, oci::ReadStream& in) override {
    auto bytes = oci::ReadAllLimited(in, 1 << 30);
    if (!bytes) return base::Fail(bytes.error());
    std::lock_guard<std::mutex> lock(mu_);
    blobs_[d.digest] = *bytes;
    return {};
  }
  // A reference that is already tagged is moved to the new descriptor.
  base::Result<void> Tag(const base::Context&, const oci::Descriptor& d, const std::string& ref) override {
    std::lock_guard<std::mutex> lock(mu_);
    tags_[ref] = d;
    return {};
  }

  // Replaces any bytes already stored under the same digest.
  void Add(const oci::Descriptor& d, const std::string& bytes) { blobs_[d.digest] = bytes; }
  // Adds a manifest of `layers` (and an empty config) under `tag`.
  oci::Descriptor AddManifest(const std::vector<std::pair<oci::Descriptor, std::string>>& layers,
                              const std::string& tag) {
    // The config is the two-byte body "{}". The manifest's digest and size come from its own
    // marshalled JSON, and those exact bytes are stored.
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
    // Tags the manifest directly, replacing any earlier descriptor under `tag`.
    tags_[tag] = d;
    return d;
  }

  // Compared with each fetched digest; see Fetch.
  std::string fail_digest;
  // Read under the lock, as Fetch may run on other threads.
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
  // For kFile the entry's content; for kSymlink and kHardlink its link target. The other types
  // leave it unused.
  std::string data;  // content, or link target
  // The permission bits written for every type, directories and links included.
  int mode = 0644;
};

// Writes `entries` in order into an in-memory tar and returns it gzip-compressed. `tar_out`, when
// given, receives the uncompressed tar; ArchiveLayer needs it for the content digest.
inline std::string TarGz(const std::vector<TarEntry>& entries, std::string* tar_out = nullptr) {
  std::string tar;
  archive::StringWriter sink(tar);
  archive::TarWriter tw(sink);
  for (const auto& e : entries) {
    archive::TarHeader h;
    h.name = e.name;
    h.mode = e.mode;
    // A fixed mtime makes the same entries give the same tar bytes, and so the same digests.
    h.mtime = 946684800;
    switch (e.type) {
      case TarEntry::kFile:
        h.typeflag = archive::kTypeReg;
        h.size = static_cast<int64_t>(e.data.size());
        break;
      case TarEntry::kDir: h.typeflag = archive::kTypeDir; break;
      case TarEntry::kSymlink:
        h.typeflag = archive::kTypeSymlink;
        h.linkname = e.data;
        break;
      case TarEntry::kHardlink:
        h.typeflag = archive::kTypeLink;
        h.linkname = e.data;
        break;
      case TarEntry::kFifo: h.typeflag = archive::kTypeFifo; break;
      case TarEntry::kCharDev:
        h.typeflag = archive::kTypeChar;
        h.devmajor = 1;
        h.devminor = 3;
        break;
    }
    EXPECT_TRUE(tw.WriteHeader(h));
    // Only regular files carry a body; links keep their target in linkname.
    if (e.type == TarEntry::kFile) {
      EXPECT_TRUE(tw.Write(e.data));
    }
  }
  EXPECT_TRUE(tw.Close());
  if (tar_out) *tar_out = tar;
  return archive::GzipCompress(tar).value();
}

// An archive layer descriptor as pushes make them.
inline oci::Descriptor ArchiveLayer(const std::string& title, const std::string& gz, const std::string& tar) {
  // The layer digest and size are those of the gzip bytes, while the content-digest annotation
  // holds the SHA-256 of the uncompressed tar.
  auto d = Blob(oci::kMediaTypeImageLayerGzip, gz, title);
  d.annotations[oci::kAnnotationUnpack] = "true";
  d.annotations[oci::kAnnotationContentDigest] = crypto::Sha256Digest(tar);
  return d;
}

class TempDir {
 public:
  // mkdtemp replaces the XXXXXX with a unique name and creates the directory. canonical resolves
  // any symlinks in the test temp path, so paths compare equal to resolved ones.
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "/oci-XXXXXX";
    path_ = std::filesystem::canonical(mkdtemp(tmpl.data()));
  }
  // Removes the whole tree, whatever a test left in it.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Points TMPDIR somewhere for one scope.
class ScopedTmpDir {
 public:
  // Remembers the current TMPDIR so that the destructor can put it back.
  explicit ScopedTmpDir(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpDir() {
    // A TMPDIR that was unset, or set to an empty string, is left unset.
    if (old_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_.c_str(), 1);
    }
  }

 private:
  std::string old_;
};

// A missing or unreadable file gives an empty string.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below `root`: "f name mode content", "d name mode", "l name target".
inline std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  namespace fs = std::filesystem;
  // A missing root gives an empty map instead of letting the iterator throw.
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    struct stat st;
    // lstat describes a symlink itself, not its target, so links are reported as "l" entries.
    lstat(it->path().c_str(), &st);
    char mode[8];
    // The low twelve bits, setuid, setgid and sticky included, as four octal digits, for example
    // "0755".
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

// `n` bytes that differ with `seed`, the same for one seed.
inline std::string RandomBytes(size_t n, unsigned seed) {
  // A fixed seed gives the same sequence, so one seed always gives the same bytes; each draw fills
  // 8 bytes.
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// rel -> "d", "l TARGET" or "f SHA256" of everything below dir.
inline std::map<std::string, std::string> Entries(const std::string& dir) {
  namespace fs = std::filesystem;
  // Unlike Snapshot, it ignores modes and gives file digests rather than contents. The symlink
  // test comes first because is_directory and is_regular_file follow links.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      out[rel] = "l " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "d";
    } else if (it->is_regular_file()) {
      // A file that cannot be hashed is marked "unreadable" instead of failing the listing.
      auto d = crypto::DigestFile(it->path());
      out[rel] = "f " + (d ? d->digest : "unreadable");
    } else {
      out[rel] = "other";
    }
  }
  return out;
}

}  // namespace ocitest

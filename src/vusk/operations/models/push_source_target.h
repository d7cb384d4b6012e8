// Layer building for a push and the read-only copy source that serves the
// result: one raw layer per file (hashed by streaming, read again at upload),
// a reproducible tar+gzip layer per empty directory and one for all symbolic
// links, the config and the manifest held in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/archive/tar.h"
#include "lib/archive/writer.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/oci/target.h"
#include "lib/oci/types.h"
#include "vusk/operations/models/push_source.h"

namespace vusk::operations::models {

inline constexpr char kLocalSourceReference[] = "local";

// The not-found error of content lookups, testable with IsNotFound().
const base::Error& errNotFound();

struct layerInfo {
  std::string path;  // the file or empty directory; the model directory for the link layer
  oci::Descriptor descriptor;
  bool isDir = false;
  std::shared_ptr<const std::string> content;  // archive layers only; a file's bytes stay in the file
};

struct symlinkEntry {
  std::string relPath;
  std::string target;  // as stored in the link
  uint32_t mode = 0;   // the link's own permission bits
  int64_t modTime = 0;
};

// Counts the bytes its destination accepted.
class counterWriter : public archive::Writer {
 public:
  explicit counterWriter(archive::Writer& tee) : tee_(tee) {}
  base::Result<void> Write(std::string_view data) override;
  int64_t Count() const { return count_; }

 private:
  archive::Writer& tee_;
  int64_t count_ = 0;
};

// Read-only after copySourceV1 returns it, so concurrent Fetch and Exists
// calls need no locks: every Fetch gets its own stream.
class pushSourceTarget : public oci::ReadOnlyTarget {
 public:
  explicit pushSourceTarget(PushSource ps) : ps_(std::move(ps)) {}

  base::Result<oci::Descriptor> Resolve(const base::Context& ctx, const std::string& reference) override;
  base::Result<std::unique_ptr<oci::ReadStream>> Fetch(const base::Context& ctx, const oci::Descriptor& desc) override;
  base::Result<bool> Exists(const base::Context& ctx, const oci::Descriptor& desc) override;
  std::string ref() const { return kLocalSourceReference; }

  // Building; a later layer of the same digest replaces an earlier one.
  void addLayer(const layerInfo& layer);
  void addConfig(const oci::Descriptor& config);
  void addManifest(const oci::Descriptor& manifest);

  const std::map<std::string, layerInfo>& layers() const { return layers_; }
  const oci::Descriptor& manifestDescriptor() const { return manifestDescriptor_; }
  const std::string& manifestJSON() const { return *manifestJSON_; }

 private:
  std::map<std::string, layerInfo> layers_;
  oci::Descriptor manifestDescriptor_;
  std::shared_ptr<const std::string> manifestJSON_ = std::make_shared<const std::string>();
  oci::Descriptor configDescriptor_;
  std::shared_ptr<const std::string> configJSON_ = std::make_shared<const std::string>();
  PushSource ps_;
};

std::shared_ptr<pushSourceTarget> newEmptyPushSourceTarget(PushSource ps);

struct CopySource {
  std::shared_ptr<pushSourceTarget> target;
  std::string reference;        // "local"
  std::string manifest_digest;  // the destination reference of an untagged push
};

// `dir` is absolute, as VerifyRootDir left it; only the native format is built.
base::Result<CopySource> copySource(const base::Context& ctx, const std::string& model_name, const std::string& dir,
                                    const std::vector<std::string>& exclude, bool skip_validation,
                                    const std::string& format_version);
base::Result<CopySource> copySourceV1(const base::Context& ctx, const std::string& model_name, const std::string& dir,
                                      const std::vector<std::string>& exclude, bool skip_validation);

// Called once the walk is done and before any file is read, with every
// layer's descriptor as large as it will be (a file's digest not yet known);
// an error ends the build.
using plannedLayersCheck = std::function<base::Result<void>(const std::vector<const oci::Descriptor*>& planned)>;

// Files and empty directories in walk order, then the symbolic-link layer.
// Names that are not valid UTF-8 are refused.
base::Result<std::vector<layerInfo>> layersFromDirectory(const base::Context& ctx, const std::string& dir,
                                                         const std::vector<std::string>& exclude, bool skip_validation,
                                                         const plannedLayersCheck& before_hashing = nullptr);

base::Result<oci::Descriptor> computeFileDescriptor(const base::Context& ctx, const std::string& path,
                                                    const std::string& rel_path);

struct archiveLayer {
  std::string bytes;
  oci::Descriptor descriptor;
};
base::Result<archiveLayer> emptyDirDescriptor(const std::string& rel_path, uint32_t mode);
base::Result<archiveLayer> symlinksLayerDescriptor(const std::vector<symlinkEntry>& links);

// Runs `write_entries` into a tar stream, gzips it into `out` and describes
// the result: digest and size of the compressed bytes, the tar stream's own
// digest in an annotation, the title.
base::Result<oci::Descriptor> writeToTarGzipLayer(
    const std::string& title, const std::function<base::Result<void>(archive::TarWriter&)>& write_entries,
    std::string& out);

}  // namespace vusk::operations::models

// What the bundle operations share: the images they move, reading them from
// a registry, and the bundle checks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/archive/reader.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/bundle/access.h"
#include "lib/bundle/bundle.h"
#include "lib/bundle/lock.h"
#include "lib/json/json.h"
#include "lib/oci/registry.h"

namespace bundle {

inline constexpr char kDockerLayerGzip[] = "application/vnd.docker.image.rootfs.diff.tar.gzip";
inline constexpr char kDockerConfig[] = "application/vnd.docker.container.image.v1+json";
inline constexpr int64_t kMaxConfigBytes = 64 << 20;
// An images lock names each image in a line or three (some 200 bytes with an
// annotation: 10,000 images take 2 MiB), and its parsed YAML takes some
// sixty times the bytes of a hostile text.
inline constexpr int64_t kMaxLockBytes = 4 << 20;

inline oci::Descriptor Desc(std::string media_type, std::string digest, int64_t size) {
  oci::Descriptor d;
  d.media_type = std::move(media_type);
  d.digest = std::move(digest);
  d.size = size;
  return d;
}

bool IsLayerMediaType(const std::string& media_type);
bool IsDistributable(const std::string& media_type);
using oci::IsIndexMediaType;

struct Layer {
  std::string media_type, digest, diff_id;
  int64_t size = 0;
};

struct Image {
  std::string ref;  // where it was read from, by digest
  std::shared_ptr<oci::Repository> repo;
  std::string media_type, digest, raw;
  std::string config_digest, config_raw;
  std::string config_error;  // why the configuration is not JSON, when it is not
  std::vector<Layer> layers;
  std::string tag, orig_ref;
  std::map<std::string, std::string> labels;  // empty: null
  bool is_bundle = false;
};

struct Index {
  std::string ref;
  std::shared_ptr<oci::Repository> repo;
  std::string media_type, digest, raw;
  std::vector<Image> images;
  std::vector<Index> indexes;
  std::string tag, orig_ref;
  std::map<std::string, std::string> labels;
};

// One element of a bundle tar's manifest.json.
struct Item {
  std::optional<Image> image;
  std::optional<Index> index;
  const std::string& Digest() const { return image ? image->digest : index->digest; }
  std::string SortKey() const { return image ? image->digest + "/" + image->config_digest : index->digest; }
  void SetCopyInfo(const std::string& tag, const std::string& orig_ref,
                   const std::map<std::string, std::string>& labels);
};

json::Value ItemToJson(const Item& item);
base::Result<Item> ItemFromJson(const json::Value& v);

// Reads a bundle tar's manifest.json from `in`, handing each element to
// `take` as soon as it is read; fails once the elements would hold more
// memory than any real bundle needs.
base::Result<void> ReadManifestJson(archive::Reader& in, const std::function<base::Result<void>(Item)>& take);

// Whether a configuration carries the bundle label.
bool HasBundleLabel(const std::string& config_raw);

// What one bundle tar may hold: the descriptors of its images and indexes,
// each counted as often as it is written (an index repeats its children),
// and the bytes of their manifests and configurations. The second is what a
// tar file's manifest.json may take on import.
inline constexpr int64_t kMaxCopyDescriptors = 100000;
inline constexpr int64_t kMaxCopyDescriptorBytes = int64_t{256} << 20;

// Reads the images and indexes of one bundle operation. Each distinct
// manifest is fetched once and each distinct image read once, however often
// the bundle and its indexes name them; an index lists each of its children
// once. The descriptors built stay within the limits above.
class ItemLoader {
 public:
  // The manifest `digest` of `repo`, from the registry the first time, with
  // the media type its body gives.
  base::Result<oci::Repository::Fetched> Fetch(const base::Context& ctx, oci::Repository& repo,
                                               const std::string& digest);
  // Whether a manifest's body is that of an index; refused when it is
  // neither an image nor an index.
  static base::Result<bool> NamesIndex(const oci::Repository::Fetched& fetched);
  // The image or index `digest` of `repo` with its configuration and
  // children; `fetched` when its manifest is already at hand.
  base::Result<Item> Load(const base::Context& ctx, const std::shared_ptr<oci::Repository>& repo,
                          const std::string& digest, const oci::Repository::Fetched* fetched = nullptr);

 private:
  // What an item adds to a copy, its children counted as often as they are
  // named; the height is the depth of the indexes below it.
  struct Size {
    int64_t descriptors = 0, bytes = 0;
    int height = 0;
  };
  static constexpr int kMaxIndexDepth = 16;

  // Of a manifest that Fetch or Load has settled.
  static std::string MediaType(const oci::Repository::Fetched& fetched);
  base::Result<Size> Measure(const base::Context& ctx, const std::shared_ptr<oci::Repository>& repo,
                             const oci::Repository::Fetched& fetched, int depth);
  base::Result<Item> Build(const base::Context& ctx, const std::shared_ptr<oci::Repository>& repo,
                           const oci::Repository::Fetched& fetched);
  base::Result<Image> ReadImage(const base::Context& ctx, const std::shared_ptr<oci::Repository>& repo,
                                const oci::Repository::Fetched& fetched, const std::string& media_type);

  std::map<std::string, oci::Repository::Fetched> manifests_;  // by "registry/repository@digest"
  std::map<std::string, Image> images_;                        // the same
  std::map<std::string, Size> sizes_;                          // the same
  int64_t descriptors_ = 0, bytes_ = 0;
};

// The single layer of a bundle image, or the reason it is not a bundle.
base::Result<Layer> BundleLayer(const Image& image, const std::string& reference);

// Reads the images lock out of a bundle layer stream (gzip tar).
base::Result<ImagesLock> LockFromLayer(oci::ReadStream& layer);
// The content of one file of a gzip tar stream, or none.
base::Result<std::optional<std::string>> FileFromLayer(oci::ReadStream& layer, const std::string& path, int64_t limit);

// "sha256-<hex>" of "sha256:<hex>".
std::string DigestTag(const std::string& digest);

// A reference's default tag when it names none.
base::Result<oci::Reference> ParseBundleReference(const std::string& text);

void Log(Logger* logger, LogLevel level, const std::string& message);

// The two halves of a copy, on one registry access: the tar is written to
// the file `fd` and read from it (from `tar_path` when `fd` is -1); the path
// names it in messages.
base::Result<void> WriteBundleTar(const base::Context& ctx, const Options& options, RegistryAccess& access,
                                  const std::string& bundle_ref, int fd, const std::string& tar_path);
base::Result<void> ImportTar(const base::Context& ctx, const Options& options, RegistryAccess& access,
                             const std::string& tar_path, const std::string& repository, int fd = -1);

}  // namespace bundle

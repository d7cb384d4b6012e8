/*
 * Writes a bundle into a tar stream, together with every image its lock names (following nested
 * bundles recursively) and, optionally, their signature images. The stream holds manifest.json,
 * listing one descriptor per item, then one entry per distinct distributable layer. TarCopy
 * gathers items into items_ by digest and records discovery order in order_. Write then sorts them
 * by SortKey, collects their layers and streams each one from its repository through a 1 MiB
 * buffered FileWriter. CopyToTar writes through a file replacement that is committed only after
 * success. CopyBundleToRepository writes to an unnamed scratch file and hands it to ImportTar.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "lib/archive/tar.h"
#include "lib/base/file.h"
#include "lib/base/quote.h"
#include "lib/base/replace_file.h"
#include "lib/bundle/internal.h"

namespace bundle {
namespace {

// Buffered writes to a file descriptor.
class FileWriter : public archive::Writer {
 public:
  explicit FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) { buf_.reserve(kSize); }
  base::Result<void> Write(std::string_view data) override {
    // Flushes when the data would overflow the buffer. Data of 1 MiB or more then goes straight
    // out, and smaller data is buffered. For example, with 900 KiB buffered, 200 KiB flushes the
    // 900 KiB and then buffers the 200 KiB.
    if (buf_.size() + data.size() > kSize) {
      if (auto ok = Flush(); !ok) return ok;
    }
    if (data.size() >= kSize) return WriteOut(data);
    buf_.append(data);
    return {};
  }
  base::Result<void> Flush() {
    auto ok = WriteOut(buf_);
    // The buffer is emptied even when the write failed.
    buf_.clear();
    return ok;
  }

 private:
  static constexpr size_t kSize = 1 << 20;
  base::Result<void> WriteOut(std::string_view data) {
    if (auto ok = base::WriteAll(fd_, data); !ok) return base::FailWrap(ok.error(), "writing " + path_);
    return {};
  }
  int fd_;
  std::string path_;
  std::string buf_;
};

archive::TarHeader EntryHeader(const std::string& name, int64_t size) {
  archive::TarHeader h;
  h.name = name;
  h.typeflag = archive::kTypeReg;
  // The entry is a regular file with mode 0644, and the header's other fields keep their defaults.
  h.mode = 0644;
  h.size = size;
  return h;
}

std::string LayerEntryName(const std::string& digest) { return DigestTag(digest) + ".tar.gz"; }

struct LayerSource {
  Layer layer;
  std::shared_ptr<oci::Repository> repo;
};

void CollectLayers(const Image& img, std::map<std::string, LayerSource>& out) {
  for (const auto& l : img.layers) {
    // The first image that names a digest decides which repository the layer is fetched from.
    // Non-distributable layers are left out.
    if (IsDistributable(l.media_type) && !out.count(l.digest)) out[l.digest] = LayerSource{l, img.repo};
  }
}
void CollectLayers(const Index& idx, std::map<std::string, LayerSource>& out) {
  for (const auto& i : idx.images) CollectLayers(i, out);
  for (const auto& i : idx.indexes) CollectLayers(i, out);
}

class TarCopy {
 public:
  TarCopy(const base::Context& ctx, const Options& options, RegistryAccess& access)
      : ctx_(ctx), options_(options), access_(access) {}

  base::Result<void> Run(const std::string& bundle_ref, int fd, const std::string& tar_path) {
    auto ref = ParseBundleReference(bundle_ref);
    if (!ref) return base::Fail(ref.error());
    auto repo = access_.Repository(ctx_, *ref);
    if (!repo) return base::Fail(repo.error());
    auto fetched = (*repo)->FetchReference(ctx_, ref->reference);
    if (!fetched) return base::Fail(base::Error::Wrap(fetched.error(), "fetching bundle " + bundle_ref));
    // An index is refused before anything below it is read.
    auto names_index = ItemLoader::NamesIndex(*fetched);
    if (!names_index) return base::Fail(base::Error::Wrap(names_index.error(), "reading bundle " + bundle_ref));
    if (*names_index) {
      return base::Fail(base::Quote(bundle_ref) + " is not a bundle: it names an index");
    }
    auto root = loader_.Load(ctx_, *repo, fetched->desc.digest, &*fetched);
    if (!root) return base::Fail(root.error());
    std::string by_digest = ref->registry + "/" + ref->repository + "@" + root->Digest();
    Log(options_.logger, LogLevel::kInfo, "copy | exporting bundle " + by_digest);
    // The tag is recorded only for a copy by tag. The root alone gets the root-bundle label.
    root->SetCopyInfo(ref->HasDigest() ? "" : ref->reference, by_digest, {{kRootBundleLabel, ""}});
    // Copied before the item is moved into items_, because AddBundle still needs the image.
    Image root_image = *root->image;
    // order_ keeps discovery order. AddSignatures walks it, and Write sorts independently of it.
    order_.push_back(root->Digest());
    items_[root->Digest()] = std::move(*root);
    if (auto ok = AddBundle(root_image, by_digest, 0); !ok) return ok;
    if (options_.signatures) {
      if (auto ok = AddSignatures(); !ok) return ok;
    }
    return Write(fd, tar_path);
  }

 private:
  base::Result<void> AddBundle(const Image& bundle, const std::string& reference, int depth) {
    // Bounds the recursion depth. Digests already in items_ are skipped below, which also ends
    // cycles.
    if (depth > 1000) return base::Fail("bundles nested too deeply at " + reference);
    auto layer = BundleLayer(bundle, reference);
    if (!layer) return base::Fail(layer.error());
    oci::Descriptor d = Desc(layer->media_type, layer->digest, layer->size);
    auto stream = bundle.repo->Fetch(ctx_, d);
    if (!stream) return base::Fail(base::Error::Wrap(stream.error(), "fetching bundle layer of " + reference));
    auto lock = LockFromLayer(**stream);
    if (!lock) return base::Fail(lock.error());
    auto locations = Locations(bundle);
    if (!locations) return base::Fail(locations.error());
    Log(options_.image_logger, LogLevel::kInfo,
        "bundle " + reference + " lists " + std::to_string(lock->images.size()) + " images");
    for (const auto& li : lock->images) {
      std::string digest = DigestOf(li.image);
      // An image listed in several locks, or twice in one, is loaded and written once.
      if (items_.count(digest)) continue;
      auto item = Locate(bundle, li.image, digest);
      if (!item) return base::Fail(item.error());
      item->SetCopyInfo("", li.image, {});
      // An image is followed as a nested bundle if its label says so or if the locations record
      // marks its digest.
      bool nested = item->image && (item->image->is_bundle || locations->count(digest));
      std::optional<Image> nested_image;
      if (nested) nested_image = *item->image;
      order_.push_back(digest);
      items_[digest] = std::move(*item);
      if (nested_image) {
        if (auto ok = AddBundle(*nested_image, li.image, depth + 1); !ok) return ok;
      }
    }
    return {};
  }

  // Digests that the bundle's image-locations record marks as bundles; the
  // record is optional, but one that is there must be valid.
  base::Result<std::set<std::string>> Locations(const Image& bundle) {
    std::set<std::string> bundles;
    auto f = bundle.repo->FetchReference(ctx_, DigestTag(bundle.digest) + ".image-locations.imgpkg");
    if (!f) {
      if (base::IsNotFound(f.error())) return bundles;
      return base::Fail(base::Error::Wrap(f.error(), "fetching image locations of " + bundle.ref));
    }
    auto m = oci::ParseManifest(f->bytes);
    if (!m || m->layers.size() != 1)
      return base::Fail("image locations of " + bundle.ref + ": not a single-layer image");
    auto stream = bundle.repo->Fetch(ctx_, m->layers[0]);
    if (!stream) return base::Fail(stream.error());
    auto text = FileFromLayer(**stream, "image-locations.yml", kMaxLockBytes);
    if (!text) return base::Fail(base::Error::Wrap(text.error(), "reading image locations of " + bundle.ref));
    if (!*text) return base::Fail("image locations of " + bundle.ref + " hold no image-locations.yml");
    auto locs = ParseImageLocations(**text);
    if (!locs) return base::Fail(locs.error());
    for (const auto& l : *locs) {
      if (l.is_bundle) bundles.insert(DigestOf(l.image));
    }
    return bundles;
  }

  // The image from the first place that holds it: the bundle's own
  // repository, then the reference in the lock.
  base::Result<Item> Locate(const Image& bundle, const std::string& lock_ref, const std::string& digest) {
    auto f = loader_.Fetch(ctx_, *bundle.repo, digest);
    if (f) return loader_.Load(ctx_, bundle.repo, digest, &*f);
    // Only not-found and denied errors from the bundle's own repository fall back to the lock's
    // reference. Other errors stop the copy.
    if (!base::IsNotFound(f.error()) && !Denied(f.error())) return base::Fail(f.error());
    auto ref = oci::ParseReference(lock_ref);
    if (!ref) return base::Fail(ref.error());
    auto repo = access_.Repository(ctx_, *ref);
    if (!repo) return base::Fail(repo.error());
    auto g = loader_.Fetch(ctx_, **repo, digest);
    if (!g) return base::Fail(base::Error::Wrap(g.error(), "fetching image " + lock_ref));
    return loader_.Load(ctx_, *repo, digest, &*g);
  }

  static bool Denied(const base::Error& e) {
    return e.IsKind(base::ErrorKind::kUnauthorized) || e.IsKind(base::ErrorKind::kForbidden);
  }

  base::Result<void> AddSignatures() {
    // Iterates a copy, because the loop appends to order_. Signatures found here are not searched
    // for signatures themselves.
    std::vector<std::string> digests = order_;
    for (const auto& digest : digests) {
      const Item& item = items_.at(digest);
      auto repo = item.image ? item.image->repo : item.index->repo;
      // The signature is looked up as a tag derived from the signed digest, plus ".sig", in the
      // same repository.
      std::string tag = DigestTag(digest) + ".sig";
      auto f = repo->FetchReference(ctx_, tag);
      if (!f) {
        if (base::IsNotFound(f.error())) continue;
        if (Denied(f.error())) {
          Log(options_.logger, LogLevel::kWarn, "skipping signature of " + digest + ": " + f.error().Message());
          continue;
        }
        return base::Fail(base::Error::Wrap(f.error(), "looking up signature " + tag));
      }
      // A signature whose manifest is already an item is not added again.
      if (items_.count(f->desc.digest)) continue;
      auto sig = loader_.Load(ctx_, repo, f->desc.digest, &*f);
      if (!sig) return base::Fail(sig.error());
      sig->SetCopyInfo(tag, "", {});
      order_.push_back(f->desc.digest);
      items_[f->desc.digest] = std::move(*sig);
    }
    return {};
  }

  base::Result<void> Write(int fd, const std::string& tar_path) {
    std::vector<const Item*> sorted;
    for (const auto& [d, item] : items_) sorted.push_back(&item);
    // Sorting by SortKey makes the manifest's order independent of the order in which items were
    // found.
    std::sort(sorted.begin(), sorted.end(), [](const Item* a, const Item* b) { return a->SortKey() < b->SortKey(); });
    json::Array descriptors;
    std::map<std::string, LayerSource> layers;
    for (const Item* item : sorted) {
      descriptors.push_back(ItemToJson(*item));
      if (item->image) {
        CollectLayers(*item->image, layers);
      } else {
        CollectLayers(*item->index, layers);
      }
    }
    std::string manifest = json::Marshal(json::Value(std::move(descriptors)));
    return WriteTo(fd, tar_path, manifest, layers, sorted.size());
  }

  base::Result<void> WriteTo(int fd, const std::string& path, const std::string& manifest,
                             const std::map<std::string, LayerSource>& layers, size_t images) {
    FileWriter out(fd, path);
    archive::TarWriter tar(out);
    // manifest.json is the first entry, written with its exact size.
    if (auto ok = tar.WriteHeader(EntryHeader("manifest.json", static_cast<int64_t>(manifest.size()))); !ok) return ok;
    if (auto ok = tar.Write(manifest); !ok) return ok;
    Log(options_.image_logger, LogLevel::kInfo,
        "writing " + std::to_string(images) + " images and " + std::to_string(layers.size()) + " layers to " + path);
    std::vector<char> buf(1 << 20);
    for (const auto& [digest, src] : layers) {
      Log(options_.image_logger, LogLevel::kDebug, "writing layer " + digest);
      oci::Descriptor d = Desc(src.layer.media_type, digest, src.layer.size);
      auto stream = src.repo->Fetch(ctx_, d);
      if (!stream) return base::Fail(base::Error::Wrap(stream.error(), "fetching layer " + digest));
      // The header takes its size from the descriptor, so the body must match it exactly. Extra or
      // missing bytes fail the copy instead of shifting later entries.
      if (auto ok = tar.WriteHeader(EntryHeader(LayerEntryName(digest), d.size)); !ok) return ok;
      int64_t written = 0;
      for (;;) {
        auto n = (*stream)->Read(buf.data(), buf.size());
        if (!n) return base::Fail(base::Error::Wrap(n.error(), "fetching layer " + digest));
        if (*n == 0) break;
        written += static_cast<int64_t>(*n);
        // Checked before writing, so no more than the declared size ever reaches the tar.
        if (written > d.size) return base::Fail("layer " + digest + " is larger than its descriptor says");
        if (auto ok = tar.Write(std::string_view(buf.data(), *n)); !ok) return ok;
      }
      if (written != d.size) return base::Fail("layer " + digest + " ended early");
    }
    // Close writes the tar's end through `out`, so Flush must come after it to push that tail to
    // the file.
    if (auto ok = tar.Close(); !ok) return ok;
    return out.Flush();
  }

  const base::Context& ctx_;
  const Options& options_;
  RegistryAccess& access_;
  ItemLoader loader_;
  // Each digest appears once, and together with order_ it holds every root, image, index and
  // signature to write.
  std::map<std::string, Item> items_;  // by digest
  std::vector<std::string> order_;
};

}  // namespace

base::Result<void> WriteBundleTar(const base::Context& ctx, const Options& options, RegistryAccess& access,
                                  const std::string& bundle_ref, int fd, const std::string& tar_path) {
  TarCopy copy(ctx, options, access);
  return copy.Run(bundle_ref, fd, tar_path);
}

base::Result<void> CopyToTar(const base::Context& ctx, const std::string& bundle_ref, const std::string& tar_path,
                             const Options& options) {
  auto access = RegistryAccess::New(options);
  if (!access) return base::Fail(access.error());
  // The tar is written unnamed beside its place and takes its name only once
  // it is complete, in one step: a copy that fails or is killed leaves the
  // tar that was there before, or none. A link in its place is refused, not
  // followed: the tar lands where it is named and nowhere else.
  auto out = base::FileReplacement::Begin(tar_path, 0666, /*exact_mode=*/false);
  if (!out) return base::Fail(base::Error::Wrap(out.error(), "creating " + tar_path));
  // On failure the replacement is never committed, so the tar already at the path is left in
  // place.
  if (auto ok = WriteBundleTar(ctx, options, **access, bundle_ref, out->fd(), tar_path); !ok) return ok;
  if (auto ok = out->Commit(); !ok) return base::Fail(base::Error::Wrap(ok.error(), "creating " + tar_path));
  return {};
}

base::Result<void> CopyBundleToRepository(const base::Context& ctx, const std::string& bundle_ref,
                                          const std::string& repository, const Options& options) {
  auto access = RegistryAccess::New(options);
  if (!access) return base::Fail(access.error());
  // Spooled to an unnamed file: nothing of it outlives the copy, a kill included.
  auto spool = base::OpenScratchFile(base::TempDirectory());
  if (!spool) return base::Fail(spool.error());
  // This name appears only in messages, since the spool file has no path.
  const std::string name = "the tar file of " + bundle_ref;
  if (auto ok = WriteBundleTar(ctx, options, **access, bundle_ref, spool->get(), name); !ok) return ok;
  // The same access and scratch descriptor serve the import, so its credentials, roots and session
  // id carry over.
  return ImportTar(ctx, options, **access, name, repository, spool->get());
}

}  // namespace bundle

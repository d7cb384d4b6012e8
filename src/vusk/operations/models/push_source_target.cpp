/*
 * Builds the in-memory source a push copies from. copySourceV1 runs layersFromDirectory, which
 * makes each regular file a layer read from disk on demand, and each empty directory and the set
 * of symbolic links a gzip tar layer held in memory. It then records the config and manifest in a
 * pushSourceTarget, which serves all of them by digest. The manifest's size is checked twice: once
 * on planned descriptors before any file is hashed, and again on the hashed ones. File hashing
 * runs after the walk on up to four threads.
 */
#include "vusk/operations/models/push_source_target.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "lib/archive/gzip.h"
#include "lib/base/file.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/crypto/sha256.h"
#include "vusk/operations/models/format.h"
#include "vusk/operations/models/paths.h"

namespace vusk::operations::models {
namespace {

class HashWriter : public archive::Writer {
 public:
  // Writes never fail; every byte only updates the SHA-256 state, and Digest adds the algorithm
  // prefix.
  base::Result<void> Write(std::string_view data) override {
    h_.Update(data);
    return {};
  }
  std::string Digest() { return "sha256:" + h_.HexDigest(); }

 private:
  crypto::Sha256 h_;
};

// A stream over bytes shared by every stream of the same blob.
class SharedBytesStream : public oci::ReadStream {
 public:
  explicit SharedBytesStream(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  base::Result<size_t> Read(char* buf, size_t size) override {
    // A read at the end returns 0; each stream keeps its own position over the shared bytes.
    size_t n = std::min(size, bytes_->size() - pos_);
    std::memcpy(buf, bytes_->data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::shared_ptr<const std::string> bytes_;
  size_t pos_ = 0;
};

class FileStream : public oci::ReadStream {
 public:
  FileStream(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  base::Result<size_t> Read(char* buf, size_t size) override {
    auto n = base::ReadSome(fd_.get(), buf, size);
    // Read errors carry the file path.
    if (!n) return base::FailWrap(n.error(), "read " + path_);
    return n;
  }

 private:
  base::UniqueFd fd_;
  std::string path_;
};

// Opens a file for reading its bytes. Opening does not wait (a named pipe
// swapped in after the walk would otherwise block), and anything but a
// regular file is refused before a byte is read.
base::Result<base::UniqueFd> rawFileReader(const std::string& path) {
  return base::OpenRegularFile(path, 0, [&](mode_t type) {
    if (S_ISDIR(type)) return base::Error("file is a directory: " + path);
    return base::Error(path + " is " + describeEntryType(entryTypeOfMode(type)) + ", not a regular file");
  });
}

std::unique_ptr<archive::GzipWriter> newGzipWriter(archive::Writer& out) {
  // kBestSpeed trades compression ratio for time.
  return std::make_unique<archive::GzipWriter>(out, archive::kBestSpeed);
}

base::Result<archiveLayer> TarGzipLayer(const std::string& title,
                                        const std::function<base::Result<void>(archive::TarWriter&)>& entries) {
  archiveLayer layer;
  // The layer bytes go into the layer itself, and the descriptor is returned separately.
  auto d = writeToTarGzipLayer(title, entries, layer.bytes);
  if (!d) return base::Fail(d.error());
  layer.descriptor = std::move(*d);
  return layer;
}

}  // namespace

const base::Error& errNotFound() {
  // One shared instance, which Resolve and Fetch wrap with the reference or digest they could not
  // find.
  static const base::Error err = base::Error::Sentinel("not found", base::ErrorKind::kNotFound);
  return err;
}

base::Result<void> counterWriter::Write(std::string_view data) {
  // The count grows only after the wrapped write succeeds, so a failed write leaves it unchanged.
  if (auto r = tee_.Write(data); !r) return r;
  count_ += static_cast<int64_t>(data.size());
  return {};
}

std::shared_ptr<pushSourceTarget> newEmptyPushSourceTarget(PushSource ps) {
  return std::make_shared<pushSourceTarget>(std::move(ps));
}

// Keyed by digest, so files with identical content share one entry, and the last one added keeps
// its path.
void pushSourceTarget::addLayer(const layerInfo& layer) { layers_[layer.descriptor.digest] = layer; }

void pushSourceTarget::addConfig(const oci::Descriptor& config) {
  configDescriptor_ = config;
  // The bytes are held behind a shared pointer, so every fetch stream reads the same string.
  configJSON_ = std::make_shared<const std::string>(config.data);
}

void pushSourceTarget::addManifest(const oci::Descriptor& manifest) {
  manifestDescriptor_ = manifest;
  manifestJSON_ = std::make_shared<const std::string>(manifest.data);
}

base::Result<oci::Descriptor> pushSourceTarget::Resolve(const base::Context&, const std::string& reference) {
  // An empty reference also resolves to the manifest.
  if (reference.empty() || reference == kLocalSourceReference) return manifestDescriptor_;
  return base::Fail(base::Error::Wrap(errNotFound(), "unknown reference " + reference));
}

base::Result<std::unique_ptr<oci::ReadStream>> pushSourceTarget::Fetch(const base::Context& ctx,
                                                                       const oci::Descriptor& desc) {
  // A cancelled context stops a fetch before any file is opened.
  if (auto done = ctx.Err()) return base::Fail(*done);
  if (desc.digest == manifestDescriptor_.digest) return std::make_unique<SharedBytesStream>(manifestJSON_);
  if (desc.digest == configDescriptor_.digest) return std::make_unique<SharedBytesStream>(configJSON_);
  auto it = layers_.find(desc.digest);
  if (it == layers_.end()) return base::Fail(base::Error::Wrap(errNotFound(), desc.digest));
  const layerInfo& layer = it->second;
  // Directory and link layers are served from memory; a file layer reopens its file on each fetch.
  if (layer.content) return std::make_unique<SharedBytesStream>(layer.content);
  auto fd = rawFileReader(layer.path);
  if (!fd) return base::Fail(fd.error());
  // The read-ahead hint only affects performance, so its result is ignored.
  posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::make_unique<FileStream>(std::move(*fd), layer.path);
}

base::Result<bool> pushSourceTarget::Exists(const base::Context&, const oci::Descriptor& desc) {
  return desc.digest == manifestDescriptor_.digest || desc.digest == configDescriptor_.digest ||
         layers_.contains(desc.digest);
}

base::Result<CopySource> copySource(const base::Context& ctx, const std::string& model_name, const std::string& dir,
                                    const std::vector<std::string>& exclude, bool skip_validation,
                                    const std::string& format_version) {
  // Only the native format version is accepted; any other string, empty included, fails.
  if (format_version == kNativeFormatVersion) return copySourceV1(ctx, model_name, dir, exclude, skip_validation);
  return base::Fail("invalid format: " + format_version);
}

base::Result<CopySource> copySourceV1(const base::Context& ctx, const std::string& model_name, const std::string& dir,
                                      const std::vector<std::string>& exclude, bool skip_validation) {
  auto target = newEmptyPushSourceTarget(PushSource{dir, exclude, skip_validation});
  // Known from the walk alone, before a single file is read.
  std::optional<base::Error> too_many;
  auto layers =
      layersFromDirectory(ctx, dir, exclude, skip_validation, [&](const std::vector<const oci::Descriptor*>& planned) {
        auto fits = checkManifestFitsV1(model_name, planned);
        if (!fits) too_many = fits.error();
        return fits;
      });
  if (!layers && too_many) return base::Fail(*too_many);
  if (!layers) return base::FailWrap(layers.error(), "building layers");
  std::vector<oci::Descriptor> descriptors;
  descriptors.reserve(layers->size());
  // Descriptors keep walk order, with the symlinks layer, if any, last.
  for (const layerInfo& layer : *layers) {
    target->addLayer(layer);
    descriptors.push_back(layer.descriptor);
  }
  // Files that grew since the walk may still make it too large.
  std::vector<const oci::Descriptor*> built;
  built.reserve(descriptors.size());
  for (const auto& d : descriptors) built.push_back(&d);
  if (auto fits = checkManifestFitsV1(model_name, built); !fits) return base::Fail(fits.error());
  oci::Manifest manifest = buildManifestV1(model_name, descriptors);
  // The config descriptor is taken from the built manifest and registered from there.
  target->addConfig(manifest.config);
  auto desc = manifestDescriptor(manifest);
  if (!desc) return base::FailWrap(desc.error(), "building manifest descriptor");
  target->addManifest(*desc);
  return CopySource{target, kLocalSourceReference, desc->digest};
}

namespace {

// A name the manifest (as a layer title) or a layer's tar entries record.
// Both hold text: bytes that are not UTF-8 would be recorded as something
// else, and the pull would write another name, or two files to one.
base::Result<void> checkRecordableName(const std::string& rel, mode_t mode) {
  if (base::IsValidUTF8(rel)) return {};
  // The word for a name that is not UTF-8 is chosen by the entry's mode.
  const char* what = S_ISDIR(mode) ? "directory" : S_ISLNK(mode) ? "symbolic link" : "file";
  return base::Fail(std::string(what) + " name " + base::Quote(rel) +
                    " is not valid UTF-8 and cannot be recorded in the model as it is: rename it or exclude it");
}

struct fileToHash {
  size_t layer;
  std::string rel;
};

// Hashes the files of `jobs` on up to four threads; the first failure in walk
// order is the one reported.
base::Result<void> hashFiles(const base::Context& ctx, std::vector<layerInfo>& layers,
                             const std::vector<fileToHash>& jobs) {
  // One slot per job, so once all threads end, the first filled slot is the earliest failing job
  // in walk order.
  std::vector<std::optional<base::Error>> errors(jobs.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    // Jobs are claimed through an atomic counter. After a failure no new jobs are claimed, but
    // ones already running finish and may record their own errors.
    for (size_t i; (i = next.fetch_add(1)) < jobs.size() && !failed.load();) {
      layerInfo& layer = layers[jobs[i].layer];
      auto desc = computeFileDescriptor(ctx, layer.path, jobs[i].rel);
      if (!desc) {
        errors[i] = base::Error::Wrap(desc.error(), "computing file descriptor");
        failed = true;
        continue;
      }
      // Each job indexes a different layer, so threads never write the same element.
      layer.descriptor = std::move(*desc);
    }
  };
  // The calling thread is one of the workers, so n-1 extra threads start; with no jobs none start
  // and work does nothing.
  size_t n = std::min<size_t>(jobs.size(), 4);
  std::vector<std::thread> threads;
  for (size_t t = 1; t < n; ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  for (auto& e : errors) {
    if (e) return base::Fail(*e);
  }
  return {};
}

}  // namespace

base::Result<std::vector<layerInfo>> layersFromDirectory(const base::Context& ctx, const std::string& dir,
                                                         const std::vector<std::string>& exclude, bool skip_validation,
                                                         const plannedLayersCheck& before_hashing) {
  // Walk makes ps.Dir absolute, but the paths below are built from dir as given.
  PushSource ps{dir, exclude, skip_validation};
  std::vector<layerInfo> layers;
  std::vector<symlinkEntry> links;
  std::vector<fileToHash> to_hash;
  auto walked = ps.Walk([&](const std::string& rel, const WalkEntry& entry) -> base::Result<void> {
    if (auto done = ctx.Err()) return base::Fail(*done);
    std::string path = joinPath(dir, rel);
    struct stat st;
    // lstat again for mode and size, since the walk's entry type may come from the listing alone.
    if (lstat(path.c_str(), &st) != 0) {
      return base::FailWrap(base::ErrnoError("lstat " + path, errno), "stat " + path);
    }
    if (auto ok = checkRecordableName(rel, st.st_mode); !ok) return ok;
    if (S_ISLNK(st.st_mode)) {
      // isValidSymlink either accepts or fails, so only its failure needs handling.
      if (auto valid = isValidSymlink(path, dir); !valid) {
        return base::FailWrap(valid.error(), "failed to determine symlink validity");
      }
      std::string target(PATH_MAX, '\0');
      ssize_t n = readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return base::Fail(base::ErrnoError("readlink " + path, errno));
      target.resize(static_cast<size_t>(n));
      if (!base::IsValidUTF8(target)) {
        return base::Fail("symbolic link " + base::Quote(rel) + " has the target " + base::Quote(target) +
                          ", which is not valid UTF-8 and cannot be recorded in the model as it is");
      }
      // A link keeps only its permission bits and a fixed time, so when it was made does not enter
      // the layer.
      links.push_back({rel, std::move(target), static_cast<uint32_t>(st.st_mode & 0777), kFixedInstantUnix});
      return {};
    }
    if (entry.IsDir()) {
      // Each empty directory becomes its own tar layer, which carries its permission bits.
      auto layer = emptyDirDescriptor(rel, static_cast<uint32_t>(st.st_mode & 0777));
      if (!layer) return base::FailWrap(layer.error(), "computing dir descriptor");
      layers.push_back(
          {path, std::move(layer->descriptor), true, std::make_shared<const std::string>(std::move(layer->bytes))});
      return {};
    }
    if (!S_ISREG(st.st_mode)) {
      // Reading a pipe, socket or device would hang or push something that
      // is not part of the model.
      return base::Fail("computing file descriptor: " + path + " is " + describeEntryType(entryTypeOfMode(st.st_mode)) +
                        ", not a regular file");
    }
    // Hashed below, a few files at a time; the layer keeps its place. Until
    // then its descriptor is as large as it will be.
    to_hash.push_back({layers.size(), rel});
    oci::Descriptor planned;
    planned.media_type = kFileLayerMediaType;
    planned.digest = "sha256:" + std::string(64, '0');
    planned.size = static_cast<int64_t>(st.st_size);
    planned.annotations = {{kTitleAnnotation, rel}};
    layers.push_back({path, std::move(planned), false, nullptr});
    return {};
  });
  // The links layer is built before the planned check so that the check counts it; its failure is
  // reported only after hashing.
  std::optional<base::Result<archiveLayer>> link_layer;
  if (walked && !links.empty()) link_layer = symlinksLayerDescriptor(links);
  // A failed walk or links layer skips the planned check; hashing still runs for the files already
  // met.
  if (walked && before_hashing && (!link_layer || *link_layer)) {
    std::vector<const oci::Descriptor*> planned;
    planned.reserve(layers.size() + 1);
    for (const layerInfo& layer : layers) planned.push_back(&layer.descriptor);
    if (link_layer) planned.push_back(&(*link_layer)->descriptor);
    if (auto ok = before_hashing(planned); !ok) return base::Fail(ok.error());
  }
  // The files met before a failing entry come first in walk order: one of
  // them that cannot be read is the failure to report.
  if (auto hashed = hashFiles(ctx, layers, to_hash); !hashed) return base::Fail(hashed.error());
  if (!walked) return base::Fail(walked.error());
  if (link_layer) {
    if (!*link_layer) return base::FailWrap(link_layer->error(), "computing symlinks layer");
    // The links layer is recorded with the root directory as its path and appended last.
    layers.push_back({dir, std::move((*link_layer)->descriptor), false,
                      std::make_shared<const std::string>(std::move((*link_layer)->bytes))});
  }
  return layers;
}

base::Result<oci::Descriptor> computeFileDescriptor(const base::Context& ctx, const std::string& path,
                                                    const std::string& rel_path) {
  // Opened without waiting and refused unless regular, so a file replaced by a pipe after the walk
  // fails here.
  auto fd = rawFileReader(path);
  if (!fd) return base::Fail(fd.error());
  // The size comes from the bytes actually hashed, not the earlier stat, so growth since the walk
  // is counted.
  auto digest = crypto::DigestFd(ctx, fd->get(), path);
  if (!digest) return base::Fail(digest.error());
  oci::Descriptor d;
  d.media_type = kFileLayerMediaType;
  d.digest = digest->digest;
  d.size = static_cast<int64_t>(digest->size);
  d.annotations = {{kTitleAnnotation, rel_path}};
  return d;
}

base::Result<archiveLayer> emptyDirDescriptor(const std::string& rel_path, uint32_t mode) {
  // The entry name ends in a slash, marking a directory in tar; the layer title is the bare
  // relative path.
  return TarGzipLayer(rel_path, [&](archive::TarWriter& tw) {
    archive::TarHeader h;
    h.name = rel_path + "/";
    h.typeflag = archive::kTypeDir;
    h.mode = mode;
    h.mtime = kFixedInstantUnix;
    return tw.WriteHeader(h);
  });
}

base::Result<archiveLayer> symlinksLayerDescriptor(const std::vector<symlinkEntry>& links) {
  // All links share one layer titled ".", with one header each in walk order.
  return TarGzipLayer(".", [&](archive::TarWriter& tw) -> base::Result<void> {
    for (const symlinkEntry& link : links) {
      archive::TarHeader h;
      h.name = link.relPath;
      h.linkname = link.target;
      h.typeflag = archive::kTypeSymlink;
      h.mode = link.mode;
      h.mtime = link.modTime;
      if (auto r = tw.WriteHeader(h); !r) return base::FailWrap(r.error(), "writing tar header for " + link.relPath);
    }
    return {};
  });
}

base::Result<oci::Descriptor> writeToTarGzipLayer(
    const std::string& title, const std::function<base::Result<void>(archive::TarWriter&)>& write_entries,
    std::string& out) {
  // Two hashes: the gzip output gives the layer digest, and the raw tar stream gives the archive
  // digest annotation.
  HashWriter compressed_hash, tar_hash;
  archive::StringWriter output(out);
  counterWriter counter(output);
  // Compressed bytes go to the output string through the counter and to their hash; tar bytes go
  // to gzip and to the uncompressed hash.
  archive::MultiWriter gzip_out({&counter, &compressed_hash});
  auto gz = newGzipWriter(gzip_out);
  archive::MultiWriter tar_out({gz.get(), &tar_hash});
  archive::TarWriter tw(tar_out);
  if (auto r = write_entries(tw); !r) return base::FailWrap(r.error(), "writing to tar");
  // The tar writer closes first so that its trailer reaches gzip before gzip writes its end; both
  // digests and the size then cover every byte.
  if (auto r = tw.Close(); !r) return base::Fail(r.error());
  if (auto r = gz->Close(); !r) return base::Fail(r.error());
  oci::Descriptor d;
  d.media_type = kArchiveLayerMediaType;
  d.digest = compressed_hash.Digest();
  // The size counts compressed bytes, the same bytes the digest covers.
  d.size = counter.Count();
  d.annotations = {
      {kArchiveDigestAnnotation, tar_hash.Digest()},
      {kUnpackAnnotation, "true"},
      {kTitleAnnotation, title},
  };
  return d;
}

}  // namespace vusk::operations::models

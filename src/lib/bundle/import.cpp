/*
 * Imports a bundle tar file into a registry repository. IndexTar maps each regular file entry to
 * where its bytes lie, and ReadBundleTar reads manifest.json from that map, handing each
 * descriptor to a callback and requiring exactly one root bundle. Import::Run verifies every
 * manifest, index and layer entry before it opens the destination. It then streams layers into
 * staged uploads while hashing them and reads the bundle locks; only if all of that passes does it
 * commit the staged blobs and push configurations, manifests, image-locations records and tags.
 * ReadRootBundle reuses the same reading path just to report the root bundle.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "lib/archive/gzip.h"
#include "lib/archive/reader.h"
#include "lib/archive/tar.h"
#include "lib/base/casemap.h"
#include "lib/base/file.h"
#include "lib/base/quote.h"
#include "lib/bundle/internal.h"
#include "lib/bundle/streams.h"
#include "lib/crypto/sha256.h"
#include "lib/oci/types.h"
#include "lib/oci/verify.h"

namespace bundle {
namespace {

// What manifest.json may take in the file; what its descriptors take in
// memory is bounded by ReadManifestJson.
constexpr int64_t kMaxManifestJson = int64_t{256} << 20;

// Where an entry's data starts in the file, as TarReader::Offset gives it right after Next, and
// how many bytes it has.
struct Entry {
  int64_t offset = 0, size = 0;
};

// Reads headers until Next yields an empty result. Only regular and contiguous files are kept, so
// directories and links never appear in the map. Leading "./" is stripped first, so "./a" and "a"
// are the same name and fail as a duplicate.
base::Result<std::map<std::string, Entry>> IndexTar(int fd, const std::string& path) {
  archive::FileReader file(fd);
  archive::TarReader tar(file);
  std::map<std::string, Entry> entries;
  for (;;) {
    auto e = tar.Next();
    if (!e) return base::Fail(base::Error::Wrap(e.error(), "reading " + path));
    // An empty entry marks the end of the archive.
    if (!*e) break;
    if ((*e)->typeflag != archive::kTypeReg && (*e)->typeflag != archive::kTypeCont) continue;
    std::string name = (*e)->name;
    while (name.starts_with("./")) name = name.substr(2);
    // A reader that took the first or the last of two would see another file.
    if (!entries.emplace(name, Entry{tar.Offset(), (*e)->size}).second) {
      return base::Fail(path + " is not a bundle tar file: it holds " + base::Quote(name) + " more than once");
    }
  }
  return entries;
}

// Only an image item can be a root bundle: it must be marked as a bundle and carry
// kRootBundleLabel, whatever the label's value.
bool IsRootBundle(const Item& item) {
  return item.image && item.image->is_bundle && item.image->labels.count(kRootBundleLabel);
}

// The entries of a bundle tar file into `entries`, then each descriptor of
// its manifest.json handed to `take` as soon as it is read; the file must
// hold exactly one root bundle, which goes to `root`.
base::Result<void> ReadBundleTar(int fd, const std::string& path, std::map<std::string, Entry>& entries,
                                 const std::function<base::Result<void>(Item)>& take, RootBundle* root) {
  auto indexed = IndexTar(fd, path);
  if (!indexed) return base::Fail(indexed.error());
  // `entries` is replaced before manifest.json is looked up, so the caller holds the index even
  // when a later check fails.
  entries = std::move(*indexed);
  auto it = entries.find("manifest.json");
  if (it == entries.end()) return base::Fail(path + " is not a bundle tar file: it has no manifest.json");
  // Checked before any of manifest.json is read; 256 << 20 is 268435456 bytes.
  if (it->second.size > kMaxManifestJson) return base::Fail("manifest.json is too large");
  // A reader confined to manifest.json's own bytes, so parsing cannot run into the next entry.
  archive::FileReader region(fd, it->second.offset, it->second.size);
  int roots = 0;
  auto read = ReadManifestJson(region, [&](Item item) -> base::Result<void> {
    // Each root overwrites `root`; with two or more, the last one wins but the count check below
    // then fails the whole read.
    if (IsRootBundle(item)) {
      ++roots;
      *root = RootBundle{item.image->digest, item.image->tag, item.image->orig_ref};
    }
    // Root items are passed on to `take` as well, and take's failure is what this callback
    // returns.
    return take(std::move(item));
  });
  if (!read) return base::Fail(read.error());
  // Counted only after the whole manifest is read, so `take` has already seen every item; two
  // roots give "holds 2 root bundles, not exactly one".
  if (roots != 1) {
    return base::Fail(path + " is not a bundle tar file: it holds " +
                      (roots == 0 ? std::string("no root bundle") : std::to_string(roots) + " root bundles") +
                      ", not exactly one");
  }
  return {};
}

// The format check comes first, so a malformed digest gets its own message instead of a mismatch;
// VerifyContent is given no size, so only the hash is compared.
base::Result<void> CheckDigest(const std::string& what, const std::string& digest, std::string_view bytes) {
  if (!crypto::IsSha256Digest(digest)) return base::Fail(what + ": invalid digest " + base::Quote(digest));
  if (auto ok = oci::VerifyContent(digest, oci::kUnknownSize, bytes); !ok) {
    return base::Fail(what + ": digest mismatch: expected " + digest + ", got " + ok.error().got_digest);
  }
  return {};
}

// No registry serves a larger manifest, and each is parsed on import, at a
// cost of many times its size.
base::Result<void> CheckSize(const std::string& what, std::string_view bytes, int64_t limit) {
  // A body of exactly `limit` bytes passes.
  if (static_cast<int64_t>(bytes.size()) <= limit) return {};
  return base::Fail(what + " is larger than " + std::to_string(limit) + " bytes");
}

// The media type a manifest goes to the destination with: the one its body
// gives, which the file must record (or leave empty).
base::Result<void> SettleMediaType(const std::string& what, std::string& recorded, const std::string& raw) {
  // The type comes from the manifest body itself, not from what the file records.
  auto type = oci::ManifestMediaType(raw);
  if (!type) return base::Fail(base::Error::Wrap(type.error(), what));
  // An empty recorded type is accepted and filled in from the body; a recorded type that differs
  // fails.
  if (!recorded.empty() && recorded != *type) {
    return base::Fail(what + " is recorded as " + base::Quote(recorded) + ", but its body is " + base::Quote(*type));
  }
  recorded = *type;
  return {};
}

// A layer's bytes in the file, checked against `digest` as they are read;
// the entry's size is the layer's, so the digest is what is left to check.
class HashingStream : public oci::ReadStream {
 public:
  // file_ reads only the entry's region; check_ hashes with no size expectation, since VerifyLayer
  // already matched the entry's size.
  HashingStream(int fd, int64_t offset, int64_t size, const std::string& digest, const base::Context& ctx)
      : file_(fd, offset, size), ctx_(ctx), check_(digest, oci::kUnknownSize) {}
  base::Result<size_t> Read(char* buf, size_t size) override {
    // Cancellation is checked on every read, so a long layer upload stops at the next chunk.
    if (auto err = ctx_.Err()) return base::Fail(*err);
    auto n = file_.Read(buf, size);
    if (n) {
      // Bytes are hashed as they pass to the caller; a failed read is returned unhashed.
      if (auto ok = oci::Checked(check_.Update(std::string_view(buf, *n))); !ok) return base::Fail(ok.error());
    }
    return n;
  }
  base::Result<void> ReadToEnd() {
    // Drains the stream through a 1 MiB buffer until Read returns 0, so the bytes are hashed even
    // when nothing is uploaded.
    std::vector<char> buf(1 << 20);
    for (;;) {
      auto n = Read(buf.data(), buf.size());
      if (!n) return base::Fail(n.error());
      if (*n == 0) return {};
    }
  }
  // Once read to the end.
  oci::ContentCheck Finish() { return check_.Finish(); }

 private:
  archive::FileReader file_;
  // Held by reference: the context must outlive the stream.
  const base::Context& ctx_;
  oci::ContentVerifier check_;
};

// Keeps state across one Run: fields are filled as it goes and never cleared, so each object
// serves a single import. The context, options and access it holds by reference must outlive it.
class Import {
 public:
  Import(const base::Context& ctx, const Options& options, RegistryAccess& access)
      : ctx_(ctx), options_(options), access_(access) {}

  base::Result<void> Run(const std::string& tar_path, const std::string& repository, int fd) {
    // The repository must be a plain reference, not a URL with a scheme.
    if (auto ok = CheckNoProtocol(repository); !ok) return base::Fail(ok.error());
    auto dest = oci::ParseReference(repository);
    if (!dest) return base::Fail(dest.error());
    // A non-empty reference means the caller gave a tag or digest, which would collide with the
    // tags the import sets.
    if (!dest->reference.empty()) {
      return base::Fail("destination " + base::Quote(repository) + " must name a repository without tag or digest");
    }
    base::UniqueFd own;
    // A negative fd makes Run open the file itself; `own` closes it when Run returns.
    if (fd < 0) {
      auto opened = base::Open(tar_path, O_RDONLY);
      if (!opened) return base::FailWrap(opened.error(), "opening " + tar_path);
      own = std::move(*opened);
      fd = own.get();
    }
    // Kept for the layer streams opened later by SendLayer, PushImageContent and LockOf.
    fd_ = fd;
    // Everything is checked before anything is stored, so that a damaged
    // file leaves nothing behind in the destination; each descriptor as soon
    // as it is read. The layers, which hold nearly all the bytes, are checked
    // as they are sent: into upload sessions that store nothing until every
    // layer of the file has passed.
    RootBundle root;
    auto read = ReadBundleTar(
        fd, tar_path, entries_,
        [&](Item item) -> base::Result<void> {
          // An item without an image is taken to be an index; depth 0 starts the nesting count.
          auto ok = item.image ? VerifyImage(*item.image) : VerifyIndex(*item.index, 0);
          if (!ok) return base::Fail(base::Error::Wrap(ok.error(), "checking " + tar_path));
          items_.push_back(std::move(item));
          return {};
        },
        &root);
    // On failure here the destination has not even been opened.
    if (!read) return read;
    auto repo = access_.Repository(ctx_, *dest);
    if (!repo) return base::Fail(repo.error());
    repo_ = *repo;
    Log(options_.image_logger, LogLevel::kInfo,
        "importing " + std::to_string(items_.size()) + " images into " + repository);
    auto sent = SendLayers(tar_path);
    // Locks are read only after the layers passed, since LockOf reads bundle layers out of the
    // file.
    if (sent) sent = ReadBundleLocks();
    if (!sent) {
      // WithoutCancel lets the cleanup run even when ctx_ itself was cancelled; CancelBlob's
      // results are not checked.
      for (const auto& staged : staged_) repo_->CancelBlob(base::WithoutCancel(ctx_), staged);
      return sent;
    }
    // Staged layers become visible only here, after every layer hash and every lock read has
    // passed.
    for (const auto& staged : staged_) {
      if (auto ok = repo_->CommitBlob(ctx_, staged); !ok) {
        return base::Fail(base::Error::Wrap(ok.error(), "pushing blob " + staged.desc.digest));
      }
    }
    // Each item's content, then its manifest under a tag derived from its digest with ".imgpkg"
    // appended.
    for (const auto& item : items_) {
      auto ok = item.image ? PushImageContent(*item.image) : PushIndex(*item.index);
      if (!ok) return ok;
      const std::string& mt = item.image ? item.image->media_type : item.index->media_type;
      const std::string& raw = item.image ? item.image->raw : item.index->raw;
      if (auto t = PutTagged(mt, raw, DigestTag(item.Digest()) + ".imgpkg"); !t) return t;
    }
    // Only bundles whose locks ReadBundleLocks read get an image-locations record.
    for (const auto& item : items_) {
      if (item.image && locks_.count(item.image->digest)) {
        if (auto ok = PushLocations(*item.image); !ok) return ok;
      }
    }
    // Named tags are set last, so a tag appears only once all content and digest tags are in
    // place; items without a tag are skipped.
    for (const auto& item : items_) {
      const std::string& tag = item.image ? item.image->tag : item.index->tag;
      if (tag.empty()) continue;
      const std::string& mt = item.image ? item.image->media_type : item.index->media_type;
      const std::string& raw = item.image ? item.image->raw : item.index->raw;
      if (auto t = PutTagged(mt, raw, tag); !t) return t;
    }
    Log(options_.logger, LogLevel::kInfo, "imported " + tar_path + " into " + repository);
    return {};
  }

 private:
  // The layer's entry is there with the declared size; its bytes are
  // checked by SendLayer.
  base::Result<void> VerifyLayer(const Layer& l) {
    // Non-distributable layers are not carried in the file, so there is nothing to look for.
    if (!IsDistributable(l.media_type)) return {};
    // A layer's entry is named after its digest tag with ".tar.gz" appended.
    auto it = entries_.find(DigestTag(l.digest) + ".tar.gz");
    if (it == entries_.end()) return base::Fail("layer " + base::Printable(l.digest) + " is missing");
    if (it->second.size != l.size) {
      return base::Fail("layer " + base::Printable(l.digest) + " has " + std::to_string(it->second.size) + " bytes, " +
                        std::to_string(l.size) + " expected");
    }
    return {};
  }

  // Every layer of the file, image by image, hashed from the file while it
  // is sent into an upload session (or hashed alone when the destination
  // already holds it).
  base::Result<void> SendLayers(const std::string& tar_path) {
    // Follows the order of items_, which is the order of manifest.json.
    for (const auto& item : items_) {
      if (item.image) {
        Log(options_.image_logger, LogLevel::kInfo, "importing " + base::Printable(item.image->ref));
        if (auto ok = SendLayersOf(*item.image, tar_path); !ok) return ok;
      } else {
        Log(options_.image_logger, LogLevel::kInfo, "importing " + base::Printable(item.index->ref));
        if (auto ok = SendLayersOf(*item.index, tar_path); !ok) return ok;
      }
    }
    return {};
  }
  base::Result<void> SendLayersOf(const Image& img, const std::string& tar_path) {
    for (const auto& l : img.layers) {
      if (auto ok = SendLayer(l, tar_path); !ok) return ok;
    }
    return {};
  }
  // An index's images first, then its nested indexes, to any depth VerifyIndex allowed.
  base::Result<void> SendLayersOf(const Index& idx, const std::string& tar_path) {
    for (const auto& i : idx.images) {
      if (auto ok = SendLayersOf(i, tar_path); !ok) return ok;
    }
    for (const auto& i : idx.indexes) {
      if (auto ok = SendLayersOf(i, tar_path); !ok) return ok;
    }
    return {};
  }

  base::Result<void> SendLayer(const Layer& l, const std::string& tar_path) {
    // verified_ makes a layer that several images share be hashed and staged only once.
    if (!IsDistributable(l.media_type) || verified_.count(l.digest)) return {};
    // at() cannot miss here: VerifyLayer already found this entry for every distributable layer.
    const Entry& e = entries_.at(DigestTag(l.digest) + ".tar.gz");
    oci::Descriptor d = Desc(l.media_type, l.digest, l.size);
    HashingStream content(fd_, e.offset, e.size, l.digest, ctx_);
    // An existing blob is not uploaded again, but its bytes in the file are still hashed below.
    auto exists = repo_->Exists(ctx_, d);
    if (!exists) return base::Fail(base::Error::Wrap(exists.error(), "checking blob " + d.digest));
    if (*exists) {
      if (auto ok = content.ReadToEnd(); !ok) return base::Fail(ok.error());
    } else {
      Log(options_.image_logger, LogLevel::kDebug, "pushing blob " + d.digest);
      // StageBlob consumes the stream, which hashes the bytes as they are sent.
      auto staged = repo_->StageBlob(ctx_, d, content);
      if (!staged) return base::Fail(base::Error::Wrap(staged.error(), "pushing blob " + d.digest));
      // Recorded before the hash is finished, so a mismatch below still leaves this upload for Run
      // to cancel.
      staged_.push_back(*staged);
    }
    // Comparing the hash needs the whole stream read, which both branches above ensure.
    if (auto ok = content.Finish(); !ok) {
      return base::Fail(base::Error::Wrap(
          base::Error("layer " + base::Printable(l.digest) + ": digest mismatch: got " + ok.error().got_digest),
          "checking " + tar_path));
    }
    verified_.insert(l.digest);
    return {};
  }

  // Size first, so an oversized body is rejected before it is hashed or parsed; SettleMediaType
  // may fill in img.media_type.
  base::Result<void> VerifyImage(Image& img) {
    if (auto ok = CheckSize("manifest " + base::Printable(img.digest), img.raw, oci::kMaxManifestBytes); !ok) return ok;
    if (auto ok = CheckDigest("manifest " + base::Printable(img.digest), img.digest, img.raw); !ok) return ok;
    if (auto ok = SettleMediaType("manifest " + base::Printable(img.digest), img.media_type, img.raw); !ok) return ok;
    if (auto ok = CheckDigest("configuration " + base::Printable(img.config_digest), img.config_digest, img.config_raw);
        !ok)
      return ok;
    // The parsed body must agree with what the file records: the same configuration digest and,
    // position by position, the same layer digests, sizes and media types.
    auto m = oci::ParseManifest(img.raw);
    if (!m) return base::Fail(base::Error::Wrap(m.error(), "manifest " + base::Printable(img.digest)));
    if (m->config.digest != img.config_digest) {
      return base::Fail("manifest " + base::Printable(img.digest) + " names configuration " +
                        base::Printable(m->config.digest));
    }
    if (m->layers.size() != img.layers.size())
      return base::Fail("manifest " + base::Printable(img.digest) + ": layers do not match");
    for (size_t i = 0; i < m->layers.size(); ++i) {
      const auto& want = m->layers[i];
      const auto& got = img.layers[i];
      if (want.digest != got.digest || want.size != got.size || want.media_type != got.media_type) {
        return base::Fail("manifest " + base::Printable(img.digest) + ": layer " + std::to_string(i) +
                          " does not match");
      }
      // Every layer's entry is checked here, which SendLayer, PushImageContent and LockOf rely on
      // when they call at().
      if (auto ok = VerifyLayer(got); !ok) return ok;
    }
    return {};
  }

  base::Result<void> VerifyIndex(Index& idx, int depth) {
    // The top index is depth 0, so up to 17 levels of indexes pass and an 18th fails.
    if (depth > 16) return base::Fail("indexes nested too deeply");
    if (auto ok = CheckSize("index " + base::Printable(idx.digest), idx.raw, oci::kMaxManifestBytes); !ok) return ok;
    if (auto ok = CheckDigest("index " + base::Printable(idx.digest), idx.digest, idx.raw); !ok) return ok;
    if (auto ok = SettleMediaType("index " + base::Printable(idx.digest), idx.media_type, idx.raw); !ok) return ok;
    auto parsed = oci::ParseIndex(idx.raw);
    if (!parsed) return base::Fail(base::Error::Wrap(parsed.error(), "index " + base::Printable(idx.digest)));
    // Digests of the children the file carries for this index, after each passed its own checks.
    std::set<std::string> have;
    for (auto& i : idx.images) {
      if (auto ok = VerifyImage(i); !ok) return ok;
      have.insert(i.digest);
    }
    for (auto& i : idx.indexes) {
      if (auto ok = VerifyIndex(i, depth + 1); !ok) return ok;
      have.insert(i.digest);
    }
    // Every manifest the index body names must be among those children.
    for (const auto& m : parsed->manifests) {
      if (!have.count(m.digest))
        return base::Fail("index " + base::Printable(idx.digest) + ": manifest " + base::Printable(m.digest) +
                          " is missing");
    }
    return {};
  }

  // Blobs the destination already holds are skipped.
  base::Result<void> PushBlob(const oci::Descriptor& d, oci::ReadStream& content) {
    auto exists = repo_->Exists(ctx_, d);
    if (!exists) return base::Fail(base::Error::Wrap(exists.error(), "checking blob " + d.digest));
    if (*exists) return {};
    Log(options_.image_logger, LogLevel::kDebug, "pushing blob " + d.digest);
    if (auto ok = repo_->Push(ctx_, d, content); !ok) {
      return base::Fail(base::Error::Wrap(ok.error(), "pushing blob " + d.digest));
    }
    return {};
  }

  base::Result<void> PushImageContent(const Image& img) {
    // The configuration is pushed from memory, with its size taken from the bytes already checked
    // against its digest.
    oci::Descriptor cd = Desc(kDockerConfig, img.config_digest, static_cast<int64_t>(img.config_raw.size()));
    oci::StringReadStream config(img.config_raw);
    if (auto ok = PushBlob(cd, config); !ok) return ok;
    for (const auto& l : img.layers) {
      if (!IsDistributable(l.media_type)) continue;
      // The entry is known to exist from VerifyLayer.
      const Entry& e = entries_.at(DigestTag(l.digest) + ".tar.gz");
      FileStream region(fd_, e.offset, e.size);
      if (auto ok = PushBlob(Desc(l.media_type, l.digest, l.size), region); !ok) return ok;
    }
    return {};
  }

  // Each child once, however often the file's indexes repeat it.
  base::Result<void> PushIndex(const Index& idx) {
    for (const auto& i : idx.images) {
      if (!children_.insert(i.digest).second) continue;
      if (auto ok = PushImageContent(i); !ok) return ok;
      if (auto ok = PutTagged(i.media_type, i.raw, i.digest); !ok) return ok;
    }
    for (const auto& i : idx.indexes) {
      if (!children_.insert(i.digest).second) continue;
      if (auto ok = PushIndex(i); !ok) return ok;
      if (auto ok = PutTagged(i.media_type, i.raw, i.digest); !ok) return ok;
    }
    return {};
  }

  // A manifest under a tag or its digest. A tag the registry keeps immutable
  // counts as done when the manifest already under it can be read.
  base::Result<void> PutTagged(const std::string& media_type, const std::string& raw, const std::string& reference) {
    // The descriptor's digest is computed from the bytes being sent.
    oci::Descriptor d = Desc(media_type, crypto::Sha256Digest(raw), static_cast<int64_t>(raw.size()));
    auto ok = repo_->PushReference(ctx_, d, raw, reference);
    if (ok) return {};
    // The message is lowercased first, so "Immutable" and "IMMUTABLE" match as well.
    if (base::ToLower(ok.error().Message()).find("immutable") != std::string::npos) {
      if (repo_->FetchReference(ctx_, reference)) {
        Log(options_.logger, LogLevel::kWarn,
            "tag " + base::Printable(reference) + " is immutable and already set; keeping it");
        return {};
      }
    }
    return base::Fail(base::Error::Wrap(ok.error(), "pushing " + d.digest + " as " + base::Printable(reference)));
  }

  // BundleLayer picks the bundle's layer; its bytes are read from the file to parse the images
  // lock.
  base::Result<ImagesLock> LockOf(const Image& bundle) {
    auto layer = BundleLayer(bundle, bundle.ref);
    if (!layer) return base::Fail(layer.error());
    const Entry& e = entries_.at(DigestTag(layer->digest) + ".tar.gz");
    FileStream region(fd_, e.offset, e.size);
    return LockFromLayer(region);
  }

  // The locks of the root bundle and of the bundles its lock names, to any
  // depth: the bundles that get an image-locations record. Any other image
  // with the bundle label (a bundle's signature may carry it) is copied as
  // it is.
  base::Result<void> ReadBundleLocks() {
    // Bundle images of the file by digest; emplace keeps the first of two items with the same
    // digest.
    std::map<std::string, const Image*> images;
    std::vector<const Image*> todo;
    for (const auto& item : items_) {
      if (!item.image) continue;
      images.emplace(item.image->digest, &*item.image);
      // ReadBundleTar allows exactly one root, so the walk starts from a single bundle.
      if (IsRootBundle(item)) todo.push_back(&*item.image);
    }
    while (!todo.empty()) {
      const Image* bundle = todo.back();
      todo.pop_back();
      // A bundle whose lock is already read is skipped, so a lock that names its own bundle, or
      // bundles that name each other, still end the walk.
      if (locks_.count(bundle->digest)) continue;
      auto lock = LockOf(*bundle);
      if (!lock) {
        return base::Fail(
            base::Error::Wrap(lock.error(), "reading the images lock of " + base::Printable(bundle->ref)));
      }
      for (const auto& li : lock->images) {
        auto it = images.find(DigestOf(li.image));
        // Only images present in the file and marked as bundles are followed; other lock entries
        // are left out of the walk.
        if (it != images.end() && it->second->is_bundle) todo.push_back(it->second);
      }
      locks_.emplace(bundle->digest, std::move(*lock));
    }
    return {};
  }

  base::Result<void> PushLocations(const Image& bundle) {
    const ImagesLock& lock = locks_.at(bundle.digest);
    std::vector<ImageLocation> locations;
    // A location is marked as a bundle only when that image's own lock was read.
    for (const auto& li : lock.images) locations.push_back({li.image, locks_.count(DigestOf(li.image)) > 0});
    std::string yaml = WriteImageLocations(std::move(locations));

    std::string layer_tar;
    archive::StringWriter sw(layer_tar);
    archive::TarWriter tw(sw);
    // The layer holds a directory "." with mode 0700 and image-locations.yml with mode 0600 inside
    // it.
    archive::TarHeader dir;
    dir.name = ".";
    dir.typeflag = archive::kTypeDir;
    dir.mode = 0700;
    archive::TarHeader file;
    file.name = "image-locations.yml";
    file.mode = 0600;
    file.size = static_cast<int64_t>(yaml.size());
    if (auto ok = tw.WriteHeader(dir); !ok) return ok;
    if (auto ok = tw.WriteHeader(file); !ok) return ok;
    if (auto ok = tw.Write(yaml); !ok) return ok;
    if (auto ok = tw.Close(); !ok) return ok;
    auto gz = archive::GzipCompress(layer_tar);
    if (!gz) return base::Fail(gz.error());
    // The diff ID hashes the uncompressed tar, while the layer descriptor below hashes the gzip
    // bytes.
    std::string diff_id = crypto::Sha256Digest(layer_tar);

    // Fixed epoch timestamps, so the configuration depends only on the layer's diff ID.
    json::Value config = json::Object{
        {"architecture", ""},
        {"created", "1970-01-01T00:00:00Z"},
        {"history", json::Array{json::Object{
                        {"created", "1970-01-01T00:00:00Z"}, {"author", "imgpkg"}, {"created_by", "imgpkg"}}}},
        {"os", ""},
        {"rootfs", json::Object{{"type", "layers"}, {"diff_ids", json::Array{diff_id}}}},
        {"config", json::Object{}},
    };
    std::string config_raw = json::Marshal(config);
    oci::Manifest m;
    m.media_type = oci::kMediaTypeDockerManifest;
    m.config = Desc(kDockerConfig, crypto::Sha256Digest(config_raw), static_cast<int64_t>(config_raw.size()));
    oci::Descriptor ld = Desc(kDockerLayerGzip, crypto::Sha256Digest(*gz), static_cast<int64_t>(gz->size()));
    m.layers.push_back(ld);
    std::string raw = json::Marshal(oci::ManifestToJson(m));

    // Configuration and layer are pushed before the manifest that names them.
    oci::StringReadStream cs(config_raw), ls(*gz);
    if (auto ok = PushBlob(m.config, cs); !ok) return ok;
    if (auto ok = PushBlob(ld, ls); !ok) return ok;
    // The record goes under a tag derived from the bundle's digest, then under one derived from
    // its own manifest digest.
    std::string tag = DigestTag(bundle.digest) + ".image-locations.imgpkg";
    Log(options_.image_logger, LogLevel::kDebug, "pushing image locations " + tag);
    if (auto ok = PutTagged(m.media_type, raw, tag); !ok) return ok;
    return PutTagged(m.media_type, raw, DigestTag(crypto::Sha256Digest(raw)) + ".imgpkg");
  }

  const base::Context& ctx_;
  const Options& options_;
  RegistryAccess& access_;
  int fd_ = -1;
  std::map<std::string, Entry> entries_;
  std::vector<Item> items_;
  // Filled by SendLayer and read to skip layers that repeat.
  std::set<std::string> verified_;           // layers whose bytes passed
  std::set<std::string> children_;           // index children pushed
  std::map<std::string, ImagesLock> locks_;  // of the bundles, by digest
  // Uploads committed by Run only after everything passed, or cancelled on failure.
  std::vector<oci::Repository::StagedBlob> staged_;
  // Null until Run opens the destination after verification; every method that uses it runs after
  // that.
  std::shared_ptr<oci::Repository> repo_;
};

}  // namespace

// The one entry point that runs Import; a negative fd makes it open tar_path itself.
base::Result<void> ImportTar(const base::Context& ctx, const Options& options, RegistryAccess& access,
                             const std::string& tar_path, const std::string& repository, int fd) {
  Import import(ctx, options, access);
  return import.Run(tar_path, repository, fd);
}

// Reads the manifest of a bundle tar file just to report its root bundle, closing the file on
// return; the entry index is discarded.
base::Result<RootBundle> ReadRootBundle(const base::Context& ctx, const std::string& tar_path) {
  auto fd = base::Open(tar_path, O_RDONLY);
  if (!fd) return base::FailWrap(fd.error(), "opening " + tar_path);
  std::map<std::string, Entry> entries;
  RootBundle root;
  auto read = ReadBundleTar(
      fd->get(), tar_path, entries,
      [&](Item item) -> base::Result<void> {
        // Cancellation is checked once per descriptor.
        if (auto err = ctx.Err()) return base::Fail(*err);
        if (!IsRootBundle(item)) return {};
        // Only the root's manifest digest is checked; other items are passed over without
        // verification.
        auto ok = CheckDigest("manifest " + base::Printable(item.image->digest), item.image->digest, item.image->raw);
        if (!ok) return base::Fail(base::Error::Wrap(ok.error(), "checking " + tar_path));
        return {};
      },
      &root);
  if (!read) return base::Fail(read.error());
  return root;
}

// Builds registry access from the options and imports with it; the access lives only for this
// call.
base::Result<void> CopyToRepository(const base::Context& ctx, const std::string& tar_path,
                                    const std::string& repository, const Options& options) {
  auto access = RegistryAccess::New(options);
  if (!access) return base::Fail(access.error());
  return ImportTar(ctx, options, **access, tar_path, repository);
}

}  // namespace bundle

/*
 * Converts bundle items between Image and Index trees, the JSON objects of a bundle's
 * manifest.json, and a registry. ItemToJson and ItemFromJson write and read the JSON form.
 * ItemLoader::Load settles the fetched manifest's media type from its body, sizes the whole tree
 * with Measure before Build expands it, and fails once running totals across all its loads pass
 * kMaxCopyDescriptors or kMaxCopyDescriptorBytes. Fetch, Measure and ReadImage each cache by
 * repository-qualified digest, so a manifest named many times is fetched, sized and read once per
 * loader. FileFromLayer and LockFromLayer pull one file out of a gzip tar layer, and
 * HasBundleLabel scans a configuration for kBundleLabel without building its tree.
 */
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "lib/archive/gzip.h"
#include "lib/archive/tar.h"
#include "lib/base/quote.h"
#include "lib/bundle/internal.h"
#include "lib/bundle/streams.h"
#include "lib/crypto/sha256.h"
#include "lib/http/http.h"
#include "lib/oci/types.h"

namespace bundle {
namespace {

// Strips every leading "./", so "././etc/x" becomes "etc/x" and compares equal to the path
// FileFromLayer is asked for.
std::string CleanName(std::string name) {
  while (name.starts_with("./")) name = name.substr(2);
  return name;
}

// An empty map becomes null rather than {}; LabelsFromJson reads null back as an empty map, so the
// round trip keeps it empty.
json::Value Labels(const std::map<std::string, std::string>& labels) {
  if (labels.empty()) return nullptr;
  json::Object o;
  for (const auto& [k, v] : labels) o.Set(k, v);
  return o;
}

// Refs is written as a one-element list, and FirstRef reads back only that first element.
json::Value Refs(const std::string& ref) { return json::Array{ref}; }

// Empty Layers is written as null, which ImageFromJson accepts as no layers. repo and is_bundle
// are not written; is_bundle is recomputed from Config.Raw on reading.
json::Value ImageToJson(const Image& img) {
  json::Array layers;
  for (const auto& l : img.layers) {
    layers.push_back(
        json::Object{{"MediaType", l.media_type}, {"Digest", l.digest}, {"DiffID", l.diff_id}, {"Size", l.size}});
  }
  return json::Object{
      {"Refs", Refs(img.ref)},
      {"Layers", layers.empty() ? json::Value(nullptr) : json::Value(std::move(layers))},
      {"Config", json::Object{{"Digest", img.config_digest}, {"Raw", img.config_raw}}},
      {"Manifest", json::Object{{"MediaType", img.media_type}, {"Digest", img.digest}, {"Raw", img.raw}}},
      {"Tag", img.tag},
      {"OrigRef", img.orig_ref},
      {"Labels", Labels(img.labels)},
  };
}

// Nested indexes are written recursively, so the JSON mirrors the Index tree; IndexFromJsonValue
// caps the depth it reads back.
json::Value IndexToJson(const Index& idx) {
  json::Array images, indexes;
  for (const auto& i : idx.images) images.push_back(ImageToJson(i));
  for (const auto& i : idx.indexes) indexes.push_back(IndexToJson(i));
  return json::Object{
      {"Refs", Refs(idx.ref)},
      {"Images", images.empty() ? json::Value(nullptr) : json::Value(std::move(images))},
      {"Indexes", indexes.empty() ? json::Value(nullptr) : json::Value(std::move(indexes))},
      {"MediaType", idx.media_type},
      {"Digest", idx.digest},
      {"Raw", idx.raw},
      {"Tag", idx.tag},
      {"OrigRef", idx.orig_ref},
      {"Labels", Labels(idx.labels)},
  };
}

// A missing key and a non-string value both read as empty text, so optional text fields never
// fail.
std::string Text(const json::Value& v, std::string_view key) {
  const auto* m = v.Find(key);
  return m && m->IsString() ? m->AsString() : "";
}

// Absent or null Labels gives an empty map; any other non-object, or any label whose value is not
// a string, fails the whole descriptor.
base::Result<std::map<std::string, std::string>> LabelsFromJson(const json::Value& v) {
  std::map<std::string, std::string> out;
  const auto* l = v.Find("Labels");
  if (!l || l->IsNull()) return out;
  if (!l->IsObject()) return base::Fail("Labels is not an object");
  for (const auto& [k, val] : l->AsObject().Members()) {
    if (!val.IsString()) return base::Fail("label " + base::Quote(k) + " is not a text");
    out[k] = val.AsString();
  }
  return out;
}

// Media types of the file reach the destination registry as Content-Type.
base::Result<std::string> MediaType(const json::Value& v, const std::string& what) {
  // An empty or missing MediaType passes; only a non-empty value must satisfy http::IsMediaType.
  std::string mt = Text(v, "MediaType");
  if (!mt.empty() && !http::IsMediaType(mt)) {
    return base::Fail(what + " MediaType " + base::Quote(mt) + " is not a media type");
  }
  return mt;
}

// Returns "" when Refs is missing, not a list, empty, or starts with a non-string.
std::string FirstRef(const json::Value& v) {
  const auto* r = v.Find("Refs");
  if (r && r->IsArray() && !r->AsArray().empty() && r->AsArray()[0].IsString()) return r->AsArray()[0].AsString();
  return "";
}

// Manifest and Config must both be objects, but their fields default to empty text; each layer
// needs a non-negative integer Size, and a non-empty layer MediaType must be a media type.
base::Result<Image> ImageFromJson(const json::Value& v) {
  if (!v.IsObject()) return base::Fail("image descriptor is not an object");
  Image img;
  img.ref = FirstRef(v);
  const auto* m = v.Find("Manifest");
  const auto* c = v.Find("Config");
  if (!m || !m->IsObject() || !c || !c->IsObject()) return base::Fail("image descriptor lacks Manifest or Config");
  auto mt = MediaType(*m, "image");
  if (!mt) return base::Fail(mt.error());
  img.media_type = *mt;
  img.digest = Text(*m, "Digest");
  img.raw = Text(*m, "Raw");
  img.config_digest = Text(*c, "Digest");
  img.config_raw = Text(*c, "Raw");
  // Missing or null Layers means no layers; anything else must be a list.
  if (const auto* ls = v.Find("Layers"); ls && !ls->IsNull()) {
    if (!ls->IsArray()) return base::Fail("Layers is not a list");
    for (const auto& l : ls->AsArray()) {
      const auto* size = l.Find("Size");
      std::optional<int64_t> n = size ? size->AsInt64() : std::nullopt;
      if (!n || *n < 0) return base::Fail("layer without a valid Size");
      auto lmt = MediaType(l, "layer");
      if (!lmt) return base::Fail(lmt.error());
      img.layers.push_back(Layer{*lmt, Text(l, "Digest"), Text(l, "DiffID"), *n});
    }
  }
  img.tag = Text(v, "Tag");
  img.orig_ref = Text(v, "OrigRef");
  auto labels = LabelsFromJson(v);
  if (!labels) return base::Fail(labels.error());
  img.labels = *labels;
  // Derived from the configuration text, so no field of the JSON sets it.
  img.is_bundle = HasBundleLabel(img.config_raw);
  return img;
}

base::Result<Index> IndexFromJsonValue(const json::Value& v, int depth) {
  if (!v.IsObject()) return base::Fail("index descriptor is not an object");
  // depth is 0 for the top-level ImageIndex, so at most 17 levels are read and deeper input fails
  // instead of recursing further.
  if (depth > 16) return base::Fail("indexes nested too deeply");
  Index idx;
  idx.ref = FirstRef(v);
  auto mt = MediaType(v, "index");
  if (!mt) return base::Fail(mt.error());
  idx.media_type = *mt;
  idx.digest = Text(v, "Digest");
  idx.raw = Text(v, "Raw");
  idx.tag = Text(v, "Tag");
  idx.orig_ref = Text(v, "OrigRef");
  auto labels = LabelsFromJson(v);
  if (!labels) return base::Fail(labels.error());
  idx.labels = *labels;
  // Images or Indexes that are not lists are skipped, not refused.
  if (const auto* is = v.Find("Images"); is && is->IsArray()) {
    for (const auto& i : is->AsArray()) {
      auto img = ImageFromJson(i);
      if (!img) return base::Fail(img.error());
      idx.images.push_back(std::move(*img));
    }
  }
  if (const auto* is = v.Find("Indexes"); is && is->IsArray()) {
    for (const auto& i : is->AsArray()) {
      auto child = IndexFromJsonValue(i, depth + 1);
      if (!child) return base::Fail(child.error());
      idx.indexes.push_back(std::move(*child));
    }
  }
  return idx;
}

// Pushes the same tag, original reference and labels to every image and index in the tree,
// recursing into nested indexes.
void SetIndexInfo(Index& idx, const std::string& tag, const std::string& orig_ref,
                  const std::map<std::string, std::string>& labels) {
  idx.tag = tag;
  idx.orig_ref = orig_ref;
  idx.labels = labels;
  for (auto& i : idx.images) {
    i.tag = tag;
    i.orig_ref = orig_ref;
    i.labels = labels;
  }
  for (auto& i : idx.indexes) SetIndexInfo(i, tag, orig_ref, labels);
}

// Looks for the bundle label among config.Labels of a configuration as
// its parser's events go by, without building its tree: a configuration in a
// bundle tar may be large. As with a parsed tree, a repeated key counts with
// its last value, and text nested deeper than json::kMaxDepth counts as
// unreadable.
class LabelFinder {
 public:
  using Sax = nlohmann::json;

  // Every scalar event goes through Scalar, so a non-object value for config or Labels ends that
  // step of the path.
  bool null() { return Scalar(); }
  bool boolean(bool) { return Scalar(); }
  bool number_integer(Sax::number_integer_t) { return Scalar(); }
  bool number_unsigned(Sax::number_unsigned_t) { return Scalar(); }
  bool number_float(Sax::number_float_t, const std::string&) { return Scalar(); }
  bool string(std::string&) { return Scalar(); }
  bool binary(Sax::binary_t&) { return Scalar(); }
  // Only keys of the container at the end of the path matter: inside config.Labels (path 3) the
  // bundle label key sets labels_ whatever its value, and at paths 1 and 2 the key decides whether
  // the following value continues the path.
  bool key(std::string& k) {
    if (depth_ == path_) {
      if (path_ == 3 && k == kBundleLabel) labels_ = true;
      on_key_ = (path_ == 1 && k == "config") || (path_ == 2 && k == "Labels");
    }
    return true;
  }
  bool start_object(size_t) { return Open(true); }
  bool start_array(size_t) { return Open(false); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  // Returning false stops sax_parse, which then returns false, so malformed text counts as having
  // no label.
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // Settled only when a config object closes, from labels_; any later config value resets it, so
  // the last config decides.
  bool found = false;

 private:
  // A value at the end of the path so far: the path's next step when it
  // is under the next key and an object, otherwise the end of that step.
  void Value(bool object) {
    // Only a value directly under the path's current end counts, and only when it is the root or
    // the value of a key that key() selected.
    if (depth_ != path_ || !(on_key_ || path_ == 0)) return;
    on_key_ = false;
    // A new value for config or Labels discards what an earlier one found; this is how a repeated
    // key counts with its last value.
    if (path_ == 1) found = false;
    if (path_ == 2) labels_ = false;
    if (object) ++path_;
  }
  bool Scalar() {
    Value(false);
    return true;
  }
  bool Open(bool object) {
    // Refusing to open past json::kMaxDepth aborts the parse, so HasBundleLabel returns false for
    // such text.
    if (depth_ >= json::kMaxDepth) return false;
    Value(object);
    ++depth_;
    return true;
  }
  bool Close() {
    // Closing the container at the path's end steps back one; closing config (path 2) copies
    // labels_ into found. For {"config":{"Labels":{kBundleLabel:""}}} the path reaches 3, the key
    // sets labels_, and closing config sets found.
    if (depth_ == path_) {
      if (path_ == 2) found = labels_;
      --path_;
    }
    --depth_;
    return true;
  }

  size_t depth_ = 0;  // containers open
  size_t path_ = 0;   // of those, how many lie on the path: the root, config, Labels
  bool on_key_ = false;
  bool labels_ = false;
};

// Hashes the decompressed content of a gzip layer to get its diff ID, in 64 KiB chunks, so the
// layer is never held whole in memory.
base::Result<std::string> GzipDiffId(const base::Context& ctx, oci::Repository& repo, const oci::Descriptor& d) {
  auto stream = repo.Fetch(ctx, d);
  if (!stream) return base::Fail(stream.error());
  StreamReader in(**stream);
  archive::GzipReader gz(in);
  crypto::Sha256 h;
  char buf[64 << 10];
  for (;;) {
    auto n = gz.Read(buf, sizeof buf);
    if (!n) return base::Fail(base::Error::Wrap(n.error(), "reading layer " + d.digest));
    if (*n == 0) break;
    h.Update(buf, *n);
  }
  // After gzip reports its end, the rest of the fetched stream is read too, as FileFromLayer does,
  // so the stream reaches its end.
  if (auto ok = archive::Drain(in); !ok) return base::Fail(ok.error());
  return "sha256:" + h.HexDigest();
}

}  // namespace

// Membership in this fixed set decides whether ReadImage works out a diff ID for a layer; other
// media types keep an empty one.
bool IsLayerMediaType(const std::string& mt) {
  static const std::set<std::string> types = {
      "application/vnd.docker.image.rootfs.diff.tar.gzip",
      "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip",
      "application/vnd.docker.image.rootfs.diff.tar",
      "application/vnd.oci.image.layer.v1.tar",
      "application/vnd.oci.image.layer.v1.tar+gzip",
      "application/vnd.oci.image.layer.v1.tar+zstd",
      "application/vnd.oci.image.layer.nondistributable.v1.tar",
      "application/vnd.oci.image.layer.nondistributable.v1.tar+gzip",
      "application/vnd.oci.image.layer.nondistributable.v1.tar+zstd",
  };
  return types.count(mt) > 0;
}

// Foreign Docker layers and any type containing ".nondistributable." count as not distributable,
// so ReadImage does not fetch them to hash.
bool IsDistributable(const std::string& mt) {
  return mt != "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip" &&
         mt.find(".nondistributable.") == std::string::npos;
}

// Sets the same copy information on whichever of image or index the item holds; index is
// dereferenced whenever image is empty.
void Item::SetCopyInfo(const std::string& tag, const std::string& orig_ref,
                       const std::map<std::string, std::string>& labels) {
  if (image) {
    image->tag = tag;
    image->orig_ref = orig_ref;
    image->labels = labels;
  } else {
    SetIndexInfo(*index, tag, orig_ref, labels);
  }
}

// The member the item lacks is written as null, which ItemFromJson requires for all but one of the
// two keys.
json::Value ItemToJson(const Item& item) {
  return json::Object{{"ImageIndex", item.index ? IndexToJson(*item.index) : json::Value(nullptr)},
                      {"Image", item.image ? ImageToJson(*item.image) : json::Value(nullptr)}};
}

base::Result<Item> ItemFromJson(const json::Value& v) {
  if (!v.IsObject()) return base::Fail("manifest.json: an element is not an object");
  const auto* idx = v.Find("ImageIndex");
  const auto* img = v.Find("Image");
  bool has_idx = idx && !idx->IsNull(), has_img = img && !img->IsNull();
  // Both present, or both missing or null, fails, so every Item read here holds exactly one of
  // image and index.
  if (has_idx == has_img) return base::Fail("manifest.json: an element must hold exactly one of Image and ImageIndex");
  Item item;
  if (has_img) {
    auto i = ImageFromJson(*img);
    if (!i) return base::Fail(base::Error::Wrap(i.error(), "manifest.json"));
    item.image = std::move(*i);
  } else {
    auto i = IndexFromJsonValue(*idx, 0);
    if (!i) return base::Fail(base::Error::Wrap(i.error(), "manifest.json"));
    item.index = std::move(*i);
  }
  return item;
}

// True only if the whole text parses and the finder saw the label under config.Labels; a parse
// error anywhere, even after the label, gives false.
bool HasBundleLabel(const std::string& config_raw) {
  LabelFinder finder;
  return nlohmann::json::sax_parse(config_raw, &finder) && finder.found;
}

// Cache key for all of ItemLoader's maps: registry/repository@digest, so equal digests in
// different repositories are kept apart.
static std::string RefOf(const oci::Repository& repo, const std::string& digest) {
  return repo.Ref().registry + "/" + repo.Ref().repository + "@" + digest;
}

// The registry's Content-Type may say anything: the body decides what the
// manifest is, and one that contradicts itself is refused.
static base::Result<void> Settle(const oci::Repository& repo, oci::Repository::Fetched& fetched) {
  auto type = oci::ManifestMediaType(fetched.bytes);
  if (!type) return base::Fail(base::Error::Wrap(type.error(), "manifest " + RefOf(repo, fetched.desc.digest)));
  // Replaces the registry's type with the one the body states, which ItemLoader::MediaType then
  // reports everywhere.
  fetched.desc.media_type = *type;
  return {};
}

base::Result<oci::Repository::Fetched> ItemLoader::Fetch(const base::Context& ctx, oci::Repository& repo,
                                                         const std::string& digest) {
  std::string ref = RefOf(repo, digest);
  // A cached manifest is already settled, so FetchReference and Settle run once per reference.
  if (auto it = manifests_.find(ref); it != manifests_.end()) return it->second;
  auto f = repo.FetchReference(ctx, digest);
  if (!f) return base::Fail(f.error());
  if (auto ok = Settle(repo, *f); !ok) return base::Fail(ok.error());
  manifests_.emplace(ref, *f);
  return f;
}

base::Result<Item> ItemLoader::Load(const base::Context& ctx, const std::shared_ptr<oci::Repository>& repo,
                                    const std::string& digest, const oci::Repository::Fetched* fetched) {
  // A caller-supplied manifest did not come through Fetch, so it is copied and settled here.
  oci::Repository::Fetched own;
  if (fetched) {
    own = *fetched;
    if (auto ok = Settle(*repo, own); !ok) return base::Fail(ok.error());
  } else {
    auto f = Fetch(ctx, *repo, digest);
    if (!f) return base::Fail(f.error());
    own = std::move(*f);
  }
  fetched = &own;
  // What the item would add is known before any of it is built: a few
  // manifests that name each other over and over must not cost the time and
  // memory of what they would expand to.
  auto size = Measure(ctx, repo, *fetched, 0);
  if (!size) return base::Fail(size.error());
  // Totals accumulate over every Load on this loader, so all items loaded by it share the limits.
  // Measure caps its sums at one past each limit, which is enough to trip these checks.
  descriptors_ += size->descriptors;
  bytes_ += size->bytes;
  if (descriptors_ > kMaxCopyDescriptors) {
    return base::Fail("the bundle names more than " + std::to_string(kMaxCopyDescriptors) +
                      " images and indexes, counted as often as they are named: more than one bundle tar holds");
  }
  if (bytes_ > kMaxCopyDescriptorBytes) {
    return base::Fail(
        "the manifests and configurations the bundle names, counted as often as they are named, take "
        "more than " +
        std::to_string(kMaxCopyDescriptorBytes >> 20) + " MiB: more than one bundle tar holds");
  }
  return Build(ctx, repo, *fetched);
}

// The media type Settle stored, not the one the registry sent.
std::string ItemLoader::MediaType(const oci::Repository::Fetched& fetched) { return fetched.desc.media_type; }

// Judged from the body alone, bypassing the loader's caches.
base::Result<bool> ItemLoader::NamesIndex(const oci::Repository::Fetched& fetched) {
  auto type = oci::ManifestMediaType(fetched.bytes);
  if (!type) return base::Fail(type.error());
  return IsIndexMediaType(*type);
}

// Each child once, in the order the index first names it.
static base::Result<std::vector<std::string>> Children(const oci::Repository::Fetched& fetched,
                                                       const std::string& ref) {
  // Repeated digests within one index are dropped, so Measure and Build visit each child of a
  // given index once; the same child under other indexes is still counted there.
  auto parsed = oci::ParseIndex(fetched.bytes);
  if (!parsed) return base::Fail(base::Error::Wrap(parsed.error(), "parsing index " + ref));
  std::vector<std::string> out;
  std::set<std::string> listed;
  for (const auto& child : parsed->manifests) {
    if (listed.insert(child.digest).second) out.push_back(child.digest);
  }
  return out;
}

// Gives one descriptor per image or index, bytes of manifests and configurations (an index its own
// manifest, an image its manifest plus configuration), and height, the nesting below. Cached per
// reference, so a child named by several indexes is measured once but its size is added under
// every parent.
base::Result<ItemLoader::Size> ItemLoader::Measure(const base::Context& ctx,
                                                   const std::shared_ptr<oci::Repository>& repo,
                                                   const oci::Repository::Fetched& fetched, int depth) {
  if (depth > kMaxIndexDepth) return base::Fail("indexes nested too deeply");
  std::string ref = RefOf(*repo, fetched.desc.digest);
  if (auto it = sizes_.find(ref); it != sizes_.end()) {
    // A cached result reached at a new depth still needs its height checked: at depth 2 with
    // height 3 the tree reaches 5, compared against kMaxIndexDepth.
    if (depth + it->second.height > kMaxIndexDepth) return base::Fail("indexes nested too deeply");
    return it->second;
  }
  Size size;
  if (!IsIndexMediaType(MediaType(fetched))) {
    // ReadImage fetches the configuration here and caches the image, so Build reuses it.
    auto img = ReadImage(ctx, repo, fetched, MediaType(fetched));
    if (!img) return base::Fail(img.error());
    size = Size{1, static_cast<int64_t>(img->raw.size() + img->config_raw.size()), 0};
  } else {
    auto children = Children(fetched, ref);
    if (!children) return base::Fail(children.error());
    size = Size{1, static_cast<int64_t>(fetched.bytes.size()), 0};
    for (const auto& digest : *children) {
      auto f = Fetch(ctx, *repo, digest);
      if (!f) return base::Fail(f.error());
      auto child = Measure(ctx, repo, *f, depth + 1);
      if (!child) return base::Fail(child.error());
      // Held just past the limits: sums of what repeats could overflow.
      size.descriptors = std::min(size.descriptors + child->descriptors, kMaxCopyDescriptors + 1);
      size.bytes = std::min(size.bytes + child->bytes, kMaxCopyDescriptorBytes + 1);
      // Height is one more than the tallest child; an image has height 0.
      size.height = std::max(size.height, child->height + 1);
    }
  }
  sizes_.emplace(ref, size);
  return size;
}

// Expands the tree after Measure has accepted it; the fetches and images here come from caches
// Measure filled for the same references.
base::Result<Item> ItemLoader::Build(const base::Context& ctx, const std::shared_ptr<oci::Repository>& repo,
                                     const oci::Repository::Fetched& fetched) {
  Item item;
  std::string media_type = MediaType(fetched);
  if (!IsIndexMediaType(media_type)) {
    auto img = ReadImage(ctx, repo, fetched, media_type);
    if (!img) return base::Fail(img.error());
    item.image = std::move(*img);
    return item;
  }
  Index idx;
  idx.ref = RefOf(*repo, fetched.desc.digest);
  idx.repo = repo;
  idx.media_type = media_type;
  idx.digest = fetched.desc.digest;
  idx.raw = fetched.bytes;
  auto children = Children(fetched, idx.ref);
  if (!children) return base::Fail(children.error());
  for (const auto& digest : *children) {
    auto f = Fetch(ctx, *repo, digest);
    if (!f) return base::Fail(f.error());
    auto c = Build(ctx, repo, *f);
    if (!c) return base::Fail(c.error());
    // A child Build returns holds exactly one of image and index, so one branch always applies.
    if (c->image) {
      idx.images.push_back(std::move(*c->image));
    } else {
      idx.indexes.push_back(std::move(*c->index));
    }
  }
  item.index = std::move(idx);
  return item;
}

// An image, read from the registry the first time: its configuration, and
// the digests of its layers' contents where the configuration lacks them.
base::Result<Image> ItemLoader::ReadImage(const base::Context& ctx, const std::shared_ptr<oci::Repository>& repo,
                                          const oci::Repository::Fetched& fetched, const std::string& media_type) {
  std::string ref = RefOf(*repo, fetched.desc.digest);
  // An image named under several indexes is parsed, and its configuration fetched, once per
  // loader.
  if (auto it = images_.find(ref); it != images_.end()) return it->second;
  auto m = oci::ParseManifest(fetched.bytes);
  if (!m) return base::Fail(base::Error::Wrap(m.error(), "parsing manifest " + ref));
  Image img;
  img.ref = ref;
  img.repo = repo;
  img.media_type = media_type;
  img.digest = fetched.desc.digest;
  img.raw = fetched.bytes;
  img.config_digest = m->config.digest;
  // The declared size is checked before fetching, and ReadAllLimited bounds the bytes actually
  // read, since the declared size may not match them.
  if (m->config.size > kMaxConfigBytes) return base::Fail("configuration of " + ref + " is too large");
  auto cs = repo->Fetch(ctx, m->config);
  if (!cs) return base::Fail(base::Error::Wrap(cs.error(), "fetching configuration of " + ref));
  auto config = oci::ReadAllLimited(**cs, kMaxConfigBytes);
  if (!config) return base::Fail(base::Error::Wrap(config.error(), "fetching configuration of " + ref));
  img.config_raw = std::move(*config);
  std::vector<std::string> diff_ids;
  // A configuration that is not JSON is kept as raw text with its parse error recorded for
  // BundleLayer, and no layer then has a diff_ids entry.
  if (auto cj = json::Parse(img.config_raw); !cj) {
    img.config_error = cj.error().Message();
  } else if (const auto* rootfs = cj->Find("rootfs")) {
    if (const auto* ids = rootfs->Find("diff_ids"); ids && ids->IsArray()) {
      // Non-string entries become empty, so positions still line up with the manifest's layers.
      for (const auto& id : ids->AsArray()) diff_ids.push_back(id.IsString() ? id.AsString() : "");
    }
  }
  for (size_t i = 0; i < m->layers.size(); ++i) {
    const auto& l = m->layers[i];
    Layer layer{l.media_type, l.digest, "", l.size};
    if (IsLayerMediaType(l.media_type)) {
      // Precedence: the configuration's diff_ids entry at the same position; otherwise an
      // uncompressed layer's digest, already the digest of its content; otherwise, for a
      // distributable gzip layer, a hash of its decompressed content. zstd and non-distributable
      // gzip layers without an entry keep an empty diff ID.
      if (i < diff_ids.size() && !diff_ids[i].empty()) {
        layer.diff_id = diff_ids[i];
      } else if (l.media_type.ends_with(".tar") || l.media_type.ends_with("diff.tar")) {
        layer.diff_id = l.digest;
      } else if (l.media_type.ends_with("gzip") && IsDistributable(l.media_type)) {
        auto id = GzipDiffId(ctx, *repo, l);
        if (!id) return base::Fail(id.error());
        layer.diff_id = *id;
      }
    }
    img.layers.push_back(std::move(layer));
  }
  img.is_bundle = HasBundleLabel(img.config_raw);
  images_.emplace(ref, img);
  return img;
}

// A bundle image must carry kBundleLabel, have exactly one layer, and that layer must be
// kDockerLayerGzip; the error names the first rule broken, and prefers a configuration parse error
// over a missing label.
base::Result<Layer> BundleLayer(const Image& image, const std::string& reference) {
  if (!image.is_bundle) {
    std::string why = image.config_error.empty() ? "its configuration has no label " + base::Quote(kBundleLabel)
                                                 : "its configuration cannot be read: " + image.config_error;
    return base::Fail(base::Quote(reference) + " is not a bundle: " + why);
  }
  if (image.layers.size() != 1) {
    return base::Fail("bundle " + base::Quote(reference) + " has " + std::to_string(image.layers.size()) +
                      " layers; a bundle has exactly one");
  }
  const auto& l = image.layers[0];
  if (l.media_type != kDockerLayerGzip) {
    return base::Fail("bundle " + base::Quote(reference) + " has a layer of media type " + base::Quote(l.media_type) +
                      "; a bundle layer is " + base::Quote(kDockerLayerGzip));
  }
  return l;
}

// Returns the content of the last regular or contiguous-file entry whose cleaned name equals path,
// or nullopt if none; other entry types with that name are ignored, and each match is read under
// limit.
base::Result<std::optional<std::string>> FileFromLayer(oci::ReadStream& layer, const std::string& path, int64_t limit) {
  StreamReader in(layer);
  archive::GzipReader gz(in);
  archive::TarReader tar(gz);
  std::optional<std::string> found;
  for (;;) {
    auto e = tar.Next();
    if (!e) return base::Fail(e.error());
    if (!*e) break;
    const char type = (*e)->typeflag;
    if (CleanName((*e)->name) == path && (type == archive::kTypeReg || type == archive::kTypeCont)) {
      auto content = archive::ReadEntryContent(tar, **e, limit);
      if (!content) return base::Fail(content.error());
      found = std::move(*content);
    }
  }
  // Read to the end, so that gzip checks its trailer and the stream the
  // layer's digest.
  if (auto ok = archive::Drain(gz); !ok) return base::Fail(ok.error());
  if (auto ok = archive::Drain(in); !ok) return base::Fail(ok.error());
  return found;
}

base::Result<ImagesLock> LockFromLayer(oci::ReadStream& layer) {
  // A missing lock file is its own error, apart from read failures, which are wrapped.
  auto text = FileFromLayer(layer, kLockPath, kMaxLockBytes);
  if (!text) return base::Fail(base::Error::Wrap(text.error(), "reading bundle layer"));
  if (!*text) return base::Fail(std::string("bundle has no ") + kLockPath);
  return ParseImagesLock(**text);
}

// Replaces only the first colon, so "sha256:ab" becomes "sha256-ab".
std::string DigestTag(const std::string& digest) {
  std::string tag = digest;
  if (auto c = tag.find(':'); c != std::string::npos) tag[c] = '-';
  return tag;
}

// Text with a protocol is refused before parsing, and a reference with no tag or digest gets
// "latest".
base::Result<oci::Reference> ParseBundleReference(const std::string& text) {
  if (auto ok = CheckNoProtocol(text); !ok) return base::Fail(ok.error());
  auto ref = oci::ParseReference(text);
  if (!ref) return base::Fail(ref.error());
  if (ref->reference.empty()) ref->reference = "latest";
  return *ref;
}

// A null logger drops the message.
void Log(Logger* logger, LogLevel level, const std::string& message) {
  if (logger) logger->Log(level, message);
}

}  // namespace bundle

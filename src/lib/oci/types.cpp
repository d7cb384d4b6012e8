/*
 * Converts descriptors, image manifests and indexes between their structs and JSON, and works out
 * the media type of a manifest body. Reading goes through small getters that treat a missing or
 * null field as empty and most mistyped fields as errors; DescriptorFromJson handles every nested
 * descriptor. The manifest and index parsers each refuse a body that has the fields of the other
 * kind, or that names the other kind's media type. ManifestMediaType parses a body once, infers a
 * missing mediaType from its fields, and then checks the whole body as that kind.
 */
#include "lib/oci/types.h"

#include <limits>

#include "lib/base/quote.h"
#include "lib/http/http.h"

namespace oci {
namespace {

json::Value StringMap(const std::map<std::string, std::string>& m) {
  json::Object o;
  for (const auto& [k, v] : m) o.Set(k, v);
  return o;
}

json::Value StringList(const std::vector<std::string>& l) {
  json::Array a;
  for (const auto& s : l) a.push_back(s);
  return a;
}

// Missing and null both read as an empty string, so callers cannot tell an absent field from "".
base::Result<std::string> GetString(const json::Value& obj, std::string_view key, std::string_view what) {
  const json::Value* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return std::string();
  if (!v->IsString()) return base::Fail("invalid " + std::string(what) + ": " + std::string(key) + " is not a string");
  return v->AsString();
}

// Each value must be a string; the first one that is not fails the whole map.
base::Result<std::map<std::string, std::string>> GetStringMap(const json::Value& obj, std::string_view key) {
  std::map<std::string, std::string> out;
  const json::Value* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return out;
  if (!v->IsObject()) return base::Fail("invalid " + std::string(key) + ": not an object");
  for (const auto& [k, mv] : v->AsObject().Members()) {
    if (!mv.IsString()) return base::Fail("invalid " + std::string(key) + ": value of " + k + " is not a string");
    out[k] = mv.AsString();
  }
  return out;
}

base::Result<std::vector<std::string>> GetStringList(const json::Value& obj, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return out;
  if (!v->IsArray()) return base::Fail("invalid " + std::string(key) + ": not a list");
  for (const auto& e : v->AsArray()) {
    if (!e.IsString()) return base::Fail("invalid " + std::string(key) + ": item is not a string");
    out.push_back(e.AsString());
  }
  return out;
}

// One invalid descriptor fails the whole list.
base::Result<std::vector<Descriptor>> GetDescriptors(const json::Value& obj, std::string_view key) {
  std::vector<Descriptor> out;
  const json::Value* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return out;
  if (!v->IsArray()) return base::Fail("invalid " + std::string(key) + ": not a list");
  for (const auto& e : v->AsArray()) {
    auto d = DescriptorFromJson(e);
    if (!d) return base::Fail(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

// A size, a count or a version: an integer written as such, in range.
base::Result<int64_t> GetInteger(const json::Value& v, std::string_view what, int64_t lo, int64_t hi) {
  // A number that AsInt64 does not give as an integer fails, as does one outside [lo, hi]: with lo
  // 0, a size of -1 is refused.
  if (!v.IsNumber()) return base::Fail("invalid " + std::string(what) + ": not a number");
  auto i = v.AsInt64();
  if (!i || *i < lo || *i > hi) {
    return base::Fail("invalid " + std::string(what) + ": " + json::Marshal(v) + " is not an integer from " +
                      std::to_string(lo) + " to " + std::to_string(hi));
  }
  return *i;
}

base::Result<int> GetSchemaVersion(const json::Value& v) {
  const json::Value* sv = v.Find("schemaVersion");
  // A missing or null schemaVersion reads as 0 rather than failing.
  if (sv == nullptr || sv->IsNull()) return 0;
  auto i = GetInteger(*sv, "schemaVersion", 0, std::numeric_limits<int>::max());
  if (!i) return base::Fail(i.error());
  return static_cast<int>(*i);
}

// A media type from outside goes into request headers later: it must be one.
base::Result<std::string> GetMediaType(const json::Value& obj, std::string_view what) {
  auto mt = GetString(obj, "mediaType", what);
  if (!mt) return mt;
  // An empty media type is allowed through here; only a non-empty one must have media-type form.
  if (!mt->empty() && !http::IsMediaType(*mt)) {
    return base::Fail("invalid " + std::string(what) + ": mediaType " + base::Quote(*mt) + " is not a media type");
  }
  return mt;
}

// Null counts as absent, as it does in the getters.
bool Has(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Find(key);
  return v != nullptr && !v->IsNull();
}

}  // namespace

bool IsImageMediaType(const std::string& mt) { return mt == kMediaTypeImageManifest || mt == kMediaTypeDockerManifest; }
bool IsIndexMediaType(const std::string& mt) {
  return mt == kMediaTypeImageIndex || mt == kMediaTypeDockerManifestList;
}

json::Value DescriptorToJson(const Descriptor& d) {
  json::Object o;
  // mediaType, digest and size are always written, even when empty; every other field is written
  // only when set.
  o.Set("mediaType", d.media_type);
  o.Set("digest", d.digest);
  o.Set("size", static_cast<int64_t>(d.size));
  if (!d.urls.empty()) o.Set("urls", StringList(d.urls));
  if (!d.annotations.empty()) o.Set("annotations", StringMap(d.annotations));
  // Inline data is written as base64.
  if (!d.data.empty()) o.Set("data", Base64Encode(d.data));
  if (d.platform) {
    json::Object p;
    // A platform always gets architecture and os, even when they are empty.
    p.Set("architecture", d.platform->architecture);
    p.Set("os", d.platform->os);
    if (!d.platform->os_version.empty()) p.Set("os.version", d.platform->os_version);
    if (!d.platform->os_features.empty()) p.Set("os.features", StringList(d.platform->os_features));
    if (!d.platform->variant.empty()) p.Set("variant", d.platform->variant);
    o.Set("platform", std::move(p));
  }
  if (!d.artifact_type.empty()) o.Set("artifactType", d.artifact_type);
  return o;
}

json::Value ManifestToJson(const Manifest& m) {
  json::Object o;
  o.Set("schemaVersion", m.schema_version);
  if (!m.media_type.empty()) o.Set("mediaType", m.media_type);
  if (!m.artifact_type.empty()) o.Set("artifactType", m.artifact_type);
  // Config and layers are always written, layers as an empty list when there are none, because
  // ManifestFromJson requires both.
  o.Set("config", DescriptorToJson(m.config));
  json::Array layers;
  for (const auto& l : m.layers) layers.push_back(DescriptorToJson(l));
  o.Set("layers", std::move(layers));
  if (m.subject) o.Set("subject", DescriptorToJson(*m.subject));
  if (!m.annotations.empty()) o.Set("annotations", StringMap(m.annotations));
  return o;
}

json::Value IndexToJson(const Index& i) {
  json::Object o;
  o.Set("schemaVersion", i.schema_version);
  if (!i.media_type.empty()) o.Set("mediaType", i.media_type);
  if (!i.artifact_type.empty()) o.Set("artifactType", i.artifact_type);
  json::Array ms;
  for (const auto& d : i.manifests) ms.push_back(DescriptorToJson(d));
  // manifests is always written, even when empty, because IndexFromJson requires it.
  o.Set("manifests", std::move(ms));
  if (i.subject) o.Set("subject", DescriptorToJson(*i.subject));
  if (!i.annotations.empty()) o.Set("annotations", StringMap(i.annotations));
  return o;
}

base::Result<Descriptor> DescriptorFromJson(const json::Value& v) {
  if (!v.IsObject()) return base::Fail("invalid descriptor: not an object");
  Descriptor d;
  auto mt = GetMediaType(v, "descriptor");
  if (!mt) return base::Fail(mt.error());
  d.media_type = *mt;
  auto dg = GetString(v, "digest", "descriptor");
  if (!dg) return base::Fail(dg.error());
  d.digest = *dg;
  // An absent or null size leaves d.size at its default; a present size must be an integer from 0
  // upward.
  if (const json::Value* s = v.Find("size"); s != nullptr && !s->IsNull()) {
    auto size = GetInteger(*s, "descriptor size", 0, std::numeric_limits<int64_t>::max());
    if (!size) return base::Fail(size.error());
    d.size = *size;
  }
  auto urls = GetStringList(v, "urls");
  if (!urls) return base::Fail(urls.error());
  d.urls = *urls;
  auto ann = GetStringMap(v, "annotations");
  if (!ann) return base::Fail(ann.error());
  d.annotations = *ann;
  auto data = GetString(v, "data", "descriptor");
  if (!data) return base::Fail(data.error());
  if (!data->empty()) {
    // Bad base64 fails the whole descriptor.
    auto raw = Base64Decode(*data);
    if (!raw) return base::Fail(raw.error());
    d.data = *raw;
  }
  // Platform is read leniently, unlike the rest of the descriptor: a non-object value is ignored,
  // and a mistyped field reads as empty.
  if (const json::Value* p = v.Find("platform"); p != nullptr && p->IsObject()) {
    Platform pl;
    pl.architecture = GetString(*p, "architecture", "platform").value_or("");
    pl.os = GetString(*p, "os", "platform").value_or("");
    pl.os_version = GetString(*p, "os.version", "platform").value_or("");
    pl.variant = GetString(*p, "variant", "platform").value_or("");
    pl.os_features = GetStringList(*p, "os.features").value_or(std::vector<std::string>{});
    d.platform = pl;
  }
  auto at = GetString(v, "artifactType", "descriptor");
  if (!at) return base::Fail(at.error());
  d.artifact_type = *at;
  return d;
}

base::Result<Manifest> ManifestFromJson(const json::Value& v) {
  if (!v.IsObject()) return base::Fail("invalid manifest: not an object");
  Manifest m;
  auto sv = GetSchemaVersion(v);
  if (!sv) return base::Fail(sv.error());
  m.schema_version = *sv;
  auto mt = GetMediaType(v, "manifest");
  if (!mt) return base::Fail(mt.error());
  m.media_type = *mt;
  // A body that is, or says it is, an index read as an image would lose
  // everything it names.
  if (IsIndexMediaType(m.media_type)) {
    return base::Fail("invalid manifest: mediaType " + base::Quote(m.media_type) + " is that of an index");
  }
  // Even without a mediaType, a manifests field marks the body as an index.
  if (Has(v, "manifests")) return base::Fail("invalid manifest: it has manifests, as an index has");
  // A null config or a null layers field counts as missing.
  if (!Has(v, "config")) return base::Fail("invalid manifest: it has no config");
  if (!Has(v, "layers")) return base::Fail("invalid manifest: it has no layers");
  auto at = GetString(v, "artifactType", "manifest");
  if (!at) return base::Fail(at.error());
  m.artifact_type = *at;
  // Find cannot return null here, because Has has just seen config.
  auto config = DescriptorFromJson(*v.Find("config"));
  if (!config) return base::Fail(config.error());
  m.config = *config;
  auto layers = GetDescriptors(v, "layers");
  if (!layers) return base::Fail(layers.error());
  m.layers = *layers;
  if (const json::Value* s = v.Find("subject"); s != nullptr && !s->IsNull()) {
    auto d = DescriptorFromJson(*s);
    if (!d) return base::Fail(d.error());
    m.subject = *d;
  }
  auto ann = GetStringMap(v, "annotations");
  if (!ann) return base::Fail(ann.error());
  m.annotations = *ann;
  return m;
}

base::Result<Index> IndexFromJson(const json::Value& v) {
  if (!v.IsObject()) return base::Fail("invalid index: not an object");
  Index i;
  auto sv = GetSchemaVersion(v);
  if (!sv) return base::Fail(sv.error());
  i.schema_version = *sv;
  auto mt = GetMediaType(v, "index");
  if (!mt) return base::Fail(mt.error());
  i.media_type = *mt;
  // Both image types, OCI and Docker, are refused; an empty or unknown type passes.
  if (IsImageMediaType(i.media_type)) {
    return base::Fail("invalid index: mediaType " + base::Quote(i.media_type) + " is that of an image");
  }
  if (Has(v, "config") || Has(v, "layers"))
    return base::Fail("invalid index: it has config or layers, as an image has");
  if (!Has(v, "manifests")) return base::Fail("invalid index: it has no manifests");
  // Unlike in a manifest, an artifactType of the wrong type reads as empty instead of failing.
  i.artifact_type = GetString(v, "artifactType", "index").value_or("");
  auto ms = GetDescriptors(v, "manifests");
  if (!ms) return base::Fail(ms.error());
  i.manifests = *ms;
  if (const json::Value* s = v.Find("subject"); s != nullptr && !s->IsNull()) {
    auto d = DescriptorFromJson(*s);
    if (!d) return base::Fail(d.error());
    i.subject = *d;
  }
  auto ann = GetStringMap(v, "annotations");
  if (!ann) return base::Fail(ann.error());
  i.annotations = *ann;
  return i;
}

base::Result<Manifest> ParseManifest(std::string_view bytes) {
  auto v = json::Parse(bytes);
  if (!v) return base::Fail(v.error());
  return ManifestFromJson(*v);
}

base::Result<Index> ParseIndex(std::string_view bytes) {
  auto v = json::Parse(bytes);
  if (!v) return base::Fail(v.error());
  return IndexFromJson(*v);
}

base::Result<std::string> ManifestMediaType(std::string_view bytes) {
  auto v = json::Parse(bytes);
  if (!v) return base::Fail(v.error());
  if (!v->IsObject()) return base::Fail("invalid manifest: not an object");
  auto mt = GetMediaType(*v, "manifest");
  if (!mt) return base::Fail(mt.error());
  std::string type = *mt;
  if (type.empty()) {
    // Only the OCI types may leave it out; the content tells which.
    bool index = Has(*v, "manifests"), image = Has(*v, "config") || Has(*v, "layers");
    // A body with both kinds of field, or with neither, is ambiguous. {"manifests":[]} gives the
    // OCI index type, {"config":{},"layers":[]} gives the OCI image type, and a body with all
    // three fields fails.
    if (index == image) {
      return base::Fail(
          "invalid manifest: it has no mediaType, and its content is neither that of an image (config and layers) "
          "nor that of an index (manifests)");
    }
    type = index ? kMediaTypeImageIndex : kMediaTypeImageManifest;
  }
  // The body is then parsed fully as the kind its type names, so a type that contradicts the
  // content fails.
  if (IsImageMediaType(type)) {
    if (auto m = ManifestFromJson(*v); !m) return base::Fail(m.error());
  } else if (IsIndexMediaType(type)) {
    if (auto i = IndexFromJson(*v); !i) return base::Fail(i.error());
  } else {
    // Any type outside the four known ones fails, even a well-formed one.
    return base::Fail("invalid manifest: mediaType " + base::Quote(type) +
                      " is neither that of an image nor that of an index");
  }
  return type;
}

}  // namespace oci

/*
 * Builds test content for bundle copy tests and pushes it into a live registry through the
 * project's own OCI client. TarGz and RandomLayer produce gzip layers together with their diff
 * IDs. Source turns layers into config blobs, manifests, bundles and indexes, and pushes blobs
 * before the manifest that names them. Each push returns a Pushed record with the exact manifest
 * bytes and digest, which Index and Tag reuse later. Captured gathers log lines under a mutex for
 * assertions, and Slurp reads a whole file back.
 */
#include "fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "lib/archive/gzip.h"
#include "lib/archive/tar.h"
#include "lib/crypto/sha256.h"
#include "lib/json/json.h"

namespace fixture {

// Builds the tar in memory, gzips it, and pairs the compressed bytes with the SHA-256 of the
// uncompressed tar, which serves as the diff ID.
Layer TarGz(const std::vector<File>& files) {
  std::string tar;
  archive::StringWriter w(tar);
  archive::TarWriter tw(w);
  for (const auto& f : files) {
    archive::TarHeader h;
    h.name = f.name;
    h.typeflag = f.type;
    h.mode = f.mode;
    h.linkname = f.linkname;
    // Only regular files ('0') carry content. Links and other types get size 0 and no body, so a
    // File{"a","xy"} becomes a 2-byte entry.
    h.size = f.type == '0' ? static_cast<int64_t>(f.content.size()) : 0;
    EXPECT_TRUE(tw.WriteHeader(h));
    if (h.size) {
      EXPECT_TRUE(tw.Write(f.content));
    }
  }
  EXPECT_TRUE(tw.Close());
  auto gz = archive::GzipCompress(tar);
  EXPECT_TRUE(gz);
  return Layer{*gz, crypto::Sha256Digest(tar)};
}

// A fixed seed always yields the same single file "data-<seed>", and therefore the same digests.
// Random bytes barely compress, so the gzip stays close to `size` plus the tar overhead.
Layer RandomLayer(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return TarGz({{"data-" + std::to_string(seed), s}});
}

std::string Lock(const std::vector<std::string>& refs) {
  std::string out = "apiVersion: imgpkg.carvel.dev/v1alpha1\nkind: ImagesLock\n";
  // With no refs the lock still needs an images key, so it gets an empty list.
  if (refs.empty()) return out + "images: []\n";
  out += "images:\n";
  for (const auto& r : refs) out += "- image: " + r + "\n  annotations:\n    note: fixture\n";
  return out;
}

Source::Source(const testpeer::Registry& reg) : host(reg.host) {
  oci::AuthClientOptions o;
  // Credentials are attached only for registries that require them. Anonymous ones get none.
  if (reg.mode != testpeer::Registry::kAnonymous) {
    oci::Credential c;
    c.username = reg.user;
    c.password = reg.password;
    o.credential = oci::StaticCredential(reg.host, c);
  }
  http::ClientOptions ho;
  ho.tls.ca_file = reg.ca_file;
  o.http = std::make_shared<http::Client>(ho);
  client_ = std::make_shared<oci::AuthClient>(o);
  tls_ = reg.tls;
}

std::shared_ptr<oci::Repository> Source::Repo(const std::string& name) const {
  // The third argument is the negation of the registry's tls flag.
  return std::make_shared<oci::Repository>(oci::Reference{host, name, ""}, client_, !tls_);
}

std::string Source::PushBlob(oci::Repository& repo, const std::string& media_type, const std::string& bytes) const {
  oci::Descriptor d;
  d.media_type = media_type;
  // The digest is computed locally so the descriptor matches the bytes. The returned digest is
  // what the manifest references.
  d.digest = crypto::Sha256Digest(bytes);
  d.size = static_cast<int64_t>(bytes.size());
  oci::StringReadStream in(bytes);
  auto ok = repo.Push(base::Context(), d, in);
  EXPECT_TRUE(ok) << ok.error().Message();
  return d.digest;
}

Pushed Source::Image(const std::string& name, const std::vector<Layer>& layers,
                     const std::map<std::string, std::string>& labels, const std::string& tag, bool docker) const {
  auto repo = Repo(name);
  json::Array diff_ids;
  for (const auto& l : layers) diff_ids.push_back(l.diff_id);
  json::Object cfg_labels;
  for (const auto& [k, v] : labels) cfg_labels.Set(k, v);
  // The diff_ids follow the order of the layers, matching the order of the pushed layer blobs. A
  // "config" section is added only when there are labels.
  json::Object config{{"architecture", "amd64"}, {"os", "linux"}};
  if (!labels.empty()) config.Set("config", json::Object{{"Labels", cfg_labels}});
  config.Set("rootfs", json::Object{{"type", "layers"}, {"diff_ids", diff_ids}});
  std::string config_raw = json::Marshal(config);
  oci::Manifest m;
  // `docker` picks the Docker or the OCI media types consistently for the manifest, the config and
  // every layer.
  m.media_type = docker ? oci::kMediaTypeDockerManifest : oci::kMediaTypeImageManifest;
  m.config.media_type = docker ? "application/vnd.docker.container.image.v1+json" : oci::kMediaTypeImageConfig;
  m.config.digest = PushBlob(*repo, m.config.media_type, config_raw);
  m.config.size = static_cast<int64_t>(config_raw.size());
  std::vector<std::string> layer_digests;
  for (const auto& l : layers) {
    oci::Descriptor d;
    d.media_type = docker ? "application/vnd.docker.image.rootfs.diff.tar.gzip" : oci::kMediaTypeImageLayerGzip;
    d.digest = PushBlob(*repo, d.media_type, l.gz);
    d.size = static_cast<int64_t>(l.gz.size());
    m.layers.push_back(d);
    layer_digests.push_back(d.digest);
  }
  // Layers are pushed under the digest of their gzip bytes, while the config lists the
  // uncompressed diff IDs.
  Pushed p = Manifest(name, m, tag);
  p.config = config_raw;
  p.layers = layer_digests;
  return p;
}

Pushed Source::Manifest(const std::string& name, const oci::Manifest& m, const std::string& tag) const {
  Pushed p;
  p.repository = host + "/" + name;
  // The same marshaled bytes are hashed, pushed and returned, so the digest stays valid for Ref(),
  // Index and Tag.
  p.raw = json::Marshal(oci::ManifestToJson(m));
  p.digest = crypto::Sha256Digest(p.raw);
  oci::Descriptor md;
  md.media_type = m.media_type;
  md.digest = p.digest;
  md.size = static_cast<int64_t>(p.raw.size());
  // Without a tag the manifest is pushed under its own digest.
  auto ok = Repo(name)->PushReference(base::Context(), md, p.raw, tag.empty() ? p.digest : tag);
  EXPECT_TRUE(ok) << ok.error().Message();
  return p;
}

Pushed Source::Bundle(const std::string& name, const std::string& lock, std::vector<File> files,
                      const std::string& tag) const {
  // `files` is taken by value, so appending the lock leaves the caller's vector untouched.
  if (!lock.empty()) files.push_back({".imgpkg/images.yml", lock});
  // The label marks the image as a bundle. The layer keeps the default Docker media types.
  return Image(name, {TarGz(files)}, {{"dev.carvel.imgpkg.bundle", "true"}}, tag);
}

Pushed Source::Index(const std::string& name, const std::vector<Pushed>& children, const std::string& tag) const {
  auto repo = Repo(name);
  oci::Index idx;
  idx.media_type = oci::kMediaTypeImageIndex;
  for (const auto& c : children) {
    oci::Descriptor d;
    // Each child's media type is read back from its raw manifest, so OCI and Docker children are
    // described correctly. Children are named only by digest, so they must already be in this
    // repository.
    d.media_type = json::Parse(c.raw)->Find("mediaType")->AsString();
    d.digest = c.digest;
    d.size = static_cast<int64_t>(c.raw.size());
    idx.manifests.push_back(d);
  }
  Pushed p;
  p.repository = host + "/" + name;
  p.raw = json::Marshal(oci::IndexToJson(idx));
  p.digest = crypto::Sha256Digest(p.raw);
  oci::Descriptor md;
  md.media_type = idx.media_type;
  md.digest = p.digest;
  md.size = static_cast<int64_t>(p.raw.size());
  auto ok = repo->PushReference(base::Context(), md, p.raw, tag.empty() ? p.digest : tag);
  EXPECT_TRUE(ok) << ok.error().Message();
  return p;
}

void Source::Tag(const std::string& name, const Pushed& p, const std::string& tag) const {
  oci::Descriptor md;
  // Re-pushes the stored raw bytes, so the digest under the new tag is unchanged.
  md.media_type = json::Parse(p.raw)->Find("mediaType")->AsString();
  md.digest = p.digest;
  md.size = static_cast<int64_t>(p.raw.size());
  auto ok = Repo(name)->PushReference(base::Context(), md, p.raw, tag);
  EXPECT_TRUE(ok) << ok.error().Message();
}

void Captured::Log(bundle::LogLevel, std::string_view message) {
  // The lock lets Log and Text run from different threads. Each message ends with a newline.
  std::lock_guard<std::mutex> lock(mu_);
  text_ += std::string(message) + "\n";
}

std::string Captured::Text() const {
  std::lock_guard<std::mutex> lock(mu_);
  return text_;
}

std::string Slurp(const std::string& path) {
  // Binary mode keeps bytes as they are. A file that cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace fixture

/*
 * Checks the model manifest format: the exact serialized bytes of a manifest built from layer
 * descriptors, the descriptor computed over those bytes, version compatibility between a found
 * format string and the native one, and what ValidateModelManifest accepts and refuses. Each test
 * builds a manifest with buildManifestV1. It then serializes it with marshalManifest or
 * manifestDescriptor, validates it, or parses it back with oci::ParseManifest and serializes it
 * again to show the bytes survive. The expected strings are compared byte for byte, so key order,
 * escaping and number formatting are all part of what is checked.
 */
#include "vusk/operations/models/format.h"

#include <gtest/gtest.h>

#include <functional>

#include "lib/crypto/sha256.h"

namespace vusk::operations::models {
namespace {

// The config descriptor that every expected manifest embeds unchanged, whatever the name or
// layers; DecodedManifestRoundTrips shows its data parses back as {}, which agrees with its size
// of 2.
constexpr char kConfigJSON[] =
    R"("config":{"mediaType":"application/vnd.quavix.vusk.model.config.v1+json",)"
    R"("digest":"sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a","size":2,"data":"e30="})";

TEST(ManifestTest, SerializedBytes) {
  oci::Descriptor file;
  file.media_type = kFileLayerMediaType;
  file.digest = "sha256:" + std::string(64, 'a');
  // Larger than 2^32 (4294967296), so the size must survive as a 64-bit integer and be written out
  // in full digits.
  file.size = 12345678901;
  // Every kind of escape the format fixes, in a title.
  file.annotations = {{kTitleAnnotation, "d/a<b>&c \"q\" back\\slash\t\x01 caf\xc3\xa9 \xe2\x80\xa8 \xff.bin"}};
  // An archive layer whose three annotations are given in one order; the expected text shows them
  // written sorted by key instead.
  oci::Descriptor dir;
  dir.media_type = kArchiveLayerMediaType;
  dir.digest = "sha256:" + std::string(64, 'b');
  dir.size = 90;
  dir.annotations = {{kTitleAnnotation, "e"},
                     {kUnpackAnnotation, "true"},
                     {kArchiveDigestAnnotation, "sha256:" + std::string(64, 'c')}};
  // The model name also holds an ampersand, so the manifest-level annotations go through the same
  // escaping as the layer titles.
  auto bytes = marshalManifest(buildManifestV1("org/m&m", {file, dir}));
  ASSERT_TRUE(bytes);
  std::string want =
      std::string(R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)") +
      R"("artifactType":"application/vnd.quavix.vusk.model.v1+json",)" + kConfigJSON +
      R"(,"layers":[{"mediaType":"application/octet-stream","digest":"sha256:)" + std::string(64, 'a') +
      R"(","size":12345678901,"annotations":{"org.opencontainers.image.title":)"
      R"("d/a\u003cb\u003e\u0026c \"q\" back\\slash\t\u0001 caf)"
      "\xc3\xa9"
      R"( \u2028 \ufffd.bin"}},)"
      R"({"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"sha256:)" +
      std::string(64, 'b') + R"(","size":90,"annotations":{"io.deis.oras.content.digest":"sha256:)" +
      std::string(64, 'c') +
      R"(","io.deis.oras.content.unpack":"true","org.opencontainers.image.title":"e"}}],)"
      R"("annotations":{"com.quavix.vusk.model.format":"v1.0.0","com.quavix.vusk.model.name":"org/m\u0026m",)"
      R"("org.opencontainers.image.created":"2000-01-01T00:00:00Z"}})";
  EXPECT_EQ(*bytes, want);
}

TEST(ManifestTest, EmptyLayerListAndDescriptor) {
  // With no layers the array is still written, as [], rather than left out or written as null.
  oci::Manifest m = buildManifestV1("m", {});
  auto d = manifestDescriptor(m);
  ASSERT_TRUE(d);
  std::string want = std::string(R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)") +
                     R"("artifactType":"application/vnd.quavix.vusk.model.v1+json",)" + kConfigJSON +
                     R"(,"layers":[],"annotations":{"com.quavix.vusk.model.format":"v1.0.0",)"
                     R"("com.quavix.vusk.model.name":"m","org.opencontainers.image.created":"2000-01-01T00:00:00Z"}})";
  EXPECT_EQ(d->data, want);
  EXPECT_EQ(d->media_type, kManifestMediaType);
  // The digest is the SHA-256 of exactly the serialized bytes and the size is their length, so any
  // change in serialization changes the digest.
  EXPECT_EQ(d->digest, crypto::Sha256Digest(want));
  EXPECT_EQ(d->size, static_cast<int64_t>(want.size()));
  EXPECT_TRUE(d->annotations.empty());
  // A manifest built twice is the same bytes.
  EXPECT_EQ(manifestDescriptor(buildManifestV1("m", {}))->digest, d->digest);
  // Success carries a warning string, empty for the native version; value_or turns a failure into
  // a text that can never equal the empty string.
  EXPECT_EQ(ValidateModelManifest(m).value_or("error"), "");
}

// Outcomes traced from the table: the native version gives no warning; a lower major or minor,
// another patch, a pre-release or build suffix, or a shortened form gives the "differs" warning; a
// higher minor gives the "newer" warning even with a suffix; a higher major is an error; a missing
// or uppercase v, a leading zero or an empty suffix is an invalid-model error.
TEST(VersionTest, CompatibilityRules) {
  const std::string differs =
      " differs from this program's native format v1.0.0: a re-push may give a different digest";
  const std::string newer =
      " is newer than this program's native format v1.0.0: a re-push may not preserve all data, please upgrade.";
  struct Case {
    std::string found, warning, error;
  } cases[] = {
      {"v1.0.0", "", ""},
      {"v1.0.1", "model format v1.0.1" + differs, ""},
      {"v1.0.0-rc.1", "model format v1.0.0-rc.1" + differs, ""},
      {"v1.0.0+build.5", "model format v1.0.0+build.5" + differs, ""},
      {"v1", "model format v1" + differs, ""},
      {"v1.0", "model format v1.0" + differs, ""},
      {"v0.9.0", "model format v0.9.0" + differs, ""},
      {"v1.1.0", "model format v1.1.0" + newer, ""},
      {"v1.2", "model format v1.2" + newer, ""},
      {"v1.10.0-alpha", "model format v1.10.0-alpha" + newer, ""},
      {"v2.0.0", "", "model format v2.0.0 is not supported: upgrade this program"},
      {"v2", "", "model format v2 is not supported: upgrade this program"},
      {"v10.0.0", "", "model format v10.0.0 is not supported: upgrade this program"},
      {"1.0.0", "", R"(invalid model: unexpected format version "1.0.0")"},
      {"latest", "", R"(invalid model: unexpected format version "latest")"},
      {"v01.0.0", "", R"(invalid model: unexpected format version "v01.0.0")"},
      {"v1.0.0-", "", R"(invalid model: unexpected format version "v1.0.0-")"},
      {"V1.0.0", "", R"(invalid model: unexpected format version "V1.0.0")"},
  };
  for (const Case& c : cases) {
    auto got = checkVersionCompatibility(c.found, kNativeFormatVersion);
    // An empty expected error means the call must succeed, and its value is then the warning,
    // which may be empty.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.found << ": " << got.error().Message();
      EXPECT_EQ(*got, c.warning) << c.found;
    } else {
      ASSERT_FALSE(got) << c.found;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// Each case starts from a fresh valid manifest built by the lambda, changes it, and expects either
// one exact error or success with no warning.
TEST(VersionTest, ValidateModelManifestChecksInOrder) {
  auto model = [] { return buildManifestV1("m", {}); };
  struct Case {
    const char* what;
    std::function<void(oci::Manifest&)> change;
    std::string error;
  } cases[] = {
      {"image manifest", [](oci::Manifest& m) { m.artifact_type.clear(); },
       R"(invalid model: unexpected artifactType "")"},
      {"type case", [](oci::Manifest& m) { m.artifact_type = "application/vnd.quavix.vusk.model.V1+json"; },
       R"(invalid model: unexpected artifactType "application/vnd.quavix.vusk.model.V1+json")"},
      {"config type", [](oci::Manifest& m) { m.config.media_type = "application/vnd.oci.empty.v1+json"; },
       R"(invalid model: unexpected config.mediaType "application/vnd.oci.empty.v1+json")"},
      {"no name, no format",
       [](oci::Manifest& m) {
         // Both are removed and the name error is the one reported, so the name is checked before
         // the format version.
         m.annotations.erase(kModelNameAnnotation);
         m.annotations.erase(kFormatVersionAnnotation);
       },
       "invalid model: empty or missing model name"},
      {"empty name", [](oci::Manifest& m) { m.annotations[kModelNameAnnotation] = ""; },
       "invalid model: empty or missing model name"},
      {"no format", [](oci::Manifest& m) { m.annotations.erase(kFormatVersionAnnotation); },
       "invalid model: empty or missing format version"},
      {"bad format", [](oci::Manifest& m) { m.annotations[kFormatVersionAnnotation] = "1.0.0"; },
       R"(invalid model: unexpected format version "1.0.0")"},
      {"ignored fields",
       [](oci::Manifest& m) {
         // None of these is checked: the manifest mediaType, schemaVersion, config digest, the
         // created annotation and unknown annotations may all change and validation still succeeds
         // with no warning.
         m.media_type.clear();
         m.schema_version = 1;
         m.config.digest = "sha256:0";
         m.annotations.erase(kCreatedAnnotation);
         m.annotations["other"] = "x";
       },
       ""},
  };
  for (const Case& c : cases) {
    oci::Manifest m = model();
    c.change(m);
    auto got = ValidateModelManifest(m);
    if (c.error.empty()) {
      EXPECT_TRUE(got && got->empty()) << c.what;
    } else {
      // ASSERT ends the test at the first case that validates when it should not.
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().Message(), c.error) << c.what;
    }
  }
  oci::Manifest newer = model();
  newer.annotations[kFormatVersionAnnotation] = "v1.1.0";
  // A newer minor version is not a validation error: the manifest passes and the warning comes
  // back as the value.
  EXPECT_TRUE(ValidateModelManifest(newer)->starts_with("model format v1.1.0 is newer"));
}

// Parsing the serialized bytes and serializing them again must give the same bytes, so what
// ParseManifest reads, including the config's inline data, is enough to rebuild the same digest.
TEST(ManifestTest, DecodedManifestRoundTrips) {
  oci::Descriptor layer;
  layer.media_type = kFileLayerMediaType;
  layer.digest = crypto::Sha256Digest("x");
  layer.size = 1;
  layer.annotations = {{kTitleAnnotation, "x"}};
  auto d = manifestDescriptor(buildManifestV1("m", {layer}));
  ASSERT_TRUE(d);
  auto parsed = oci::ParseManifest(d->data);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->config.data, "{}");
  EXPECT_EQ(manifestDescriptor(*parsed)->data, d->data);
}

}  // namespace
}  // namespace vusk::operations::models

/*
 * Checks how manifest bodies are classified and decoded. Body builds a minimal JSON object from a
 * media type and raw members. A table of bodies maps each one either to the type ManifestMediaType
 * should report or to a piece of the error it should give. Then ParseManifest and ParseIndex are
 * given bodies of the other kind, and one valid image is decoded to check its config.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "lib/oci/types.h"

namespace {

using ::testing::HasSubstr;

// A complete config member whose digest is "sha256:" plus 64 'a' characters and whose size is 2;
// the decoded size is checked against this value at the end of the test.
const std::string kConfig = R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:)" +
                            std::string(64, 'a') + R"(","size":2})";
const std::string kLayers = R"("layers":[])";
const std::string kManifests = R"("manifests":[])";

// Always opens with schemaVersion 2 and adds mediaType and the other members only when they are
// non-empty, so Body("", "") gives {"schemaVersion":2}, the body of the "untyped, neither" case.
std::string Body(const std::string& media_type, const std::string& members) {
  std::string out = R"({"schemaVersion":2)";
  if (!media_type.empty()) out += R"(,"mediaType":")" + media_type + "\"";
  if (!members.empty()) out += "," + members;
  return out + "}";
}

// What a body is, whatever a registry's Content-Type says of it: the type it
// declares, or the OCI type its content shows; a body whose content is not
// that of the type is refused, by the decoders too.
TEST(ManifestMediaType, TheBodyDecidesAndMustAgreeWithItself) {
  // An empty layers array with a config is enough for an image; the cases below show that a
  // missing or null layers member is refused.
  const std::string image = kConfig + "," + kLayers;
  struct Case {
    std::string name, body, type, error;
  } cases[] = {
      {"OCI image", Body(oci::kMediaTypeImageManifest, image), oci::kMediaTypeImageManifest, ""},
      {"Docker image", Body(oci::kMediaTypeDockerManifest, image), oci::kMediaTypeDockerManifest, ""},
      {"OCI index", Body(oci::kMediaTypeImageIndex, kManifests), oci::kMediaTypeImageIndex, ""},
      {"Docker list", Body(oci::kMediaTypeDockerManifestList, kManifests), oci::kMediaTypeDockerManifestList, ""},
      {"image without a type", Body("", image), oci::kMediaTypeImageManifest, ""},
      {"index without a type", Body("", kManifests), oci::kMediaTypeImageIndex, ""},
      {"image without layers", Body(oci::kMediaTypeDockerManifest, kConfig), "", "invalid manifest: it has no layers"},
      {"image with null layers", Body(oci::kMediaTypeImageManifest, kConfig + R"(,"layers":null)"), "",
       "it has no layers"},
      {"image without config", Body(oci::kMediaTypeImageManifest, kLayers), "", "invalid manifest: it has no config"},
      {"image with manifests", Body(oci::kMediaTypeImageManifest, image + "," + kManifests), "",
       "invalid manifest: it has manifests, as an index has"},
      {"index without manifests", Body(oci::kMediaTypeImageIndex, ""), "", "invalid index: it has no manifests"},
      {"index with layers", Body(oci::kMediaTypeDockerManifestList, kManifests + "," + kLayers), "",
       "invalid index: it has config or layers, as an image has"},
      {"untyped, both", Body("", image + "," + kManifests), "", "neither that of an image"},
      {"untyped, neither", Body("", ""), "", "neither that of an image"},
      {"another type", Body("application/vnd.oci.image.config.v1+json", image), "",
       "mediaType \"application/vnd.oci.image.config.v1+json\" is neither that of an image nor that of an index"},
      {"not an object", "[]", "", "invalid manifest: not an object"},
  };
  // A case with an empty error must parse to exactly c.type; any other case must fail with c.error
  // somewhere in its message, so the table can name either a whole message or only its telling
  // part.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto type = oci::ManifestMediaType(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(type) << type.error().Message();
      EXPECT_EQ(*type, c.type);
    } else {
      // On an unexpected success the failure message shows the type that was reported.
      ASSERT_FALSE(type) << *type;
      EXPECT_THAT(type.error().Message(), HasSubstr(c.error));
    }
  }
  // Each decoder refuses the other kind, whatever its type says.
  EXPECT_THAT(oci::ParseManifest(Body(oci::kMediaTypeImageIndex, kManifests)).error().Message(),
              HasSubstr("is that of an index"));
  // Without a mediaType the decoder judges by content, so a body holding manifests is refused for
  // that content rather than for its type.
  EXPECT_THAT(oci::ParseManifest(Body("", kManifests)).error().Message(), HasSubstr("it has manifests"));
  EXPECT_THAT(oci::ParseIndex(Body(oci::kMediaTypeDockerManifest, image)).error().Message(),
              HasSubstr("is that of an image"));
  EXPECT_THAT(oci::ParseIndex(Body("", image)).error().Message(), HasSubstr("it has config or layers"));
  // A valid typed image with an empty layers array decodes to a manifest with no layers.
  auto m = oci::ParseManifest(Body(oci::kMediaTypeImageManifest, image));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->config.size, 2);
  EXPECT_TRUE(m->layers.empty());
}

}  // namespace

/*
 * Builds the model manifest and judges one that was pulled. buildManifestV1 puts fixed fields and
 * annotations around the given layers. manifestDescriptor serializes it through marshalManifest,
 * so the digest, the size and the bytes carried in `data` all come from one serialization.
 * checkManifestFitsV1 estimates the serialized size from the parts, without the full document, and
 * on failure says how many layers would fit. ValidateModelManifest checks the artifact type, the
 * config media type and two annotations in that order, then leaves the format version to
 * checkVersionCompatibility, which fails or returns a warning that is empty on an exact match.
 */
#include "vusk/operations/models/format.h"

#include "lib/base/quote.h"
#include "lib/base/semver.h"
#include "lib/crypto/sha256.h"
#include "lib/json/json.h"
#include "lib/oci/registry.h"

namespace vusk::operations::models {

const oci::Descriptor& modelConfigDescriptor() {
  // Built on the first call and shared after that; the digest is that of the two bytes "{}", and
  // the size of 2 is their length.
  static const oci::Descriptor d = [] {
    oci::Descriptor c;
    c.media_type = kModelConfigMediaType;
    c.digest = crypto::Sha256Digest(kModelConfigJSON);
    c.size = 2;
    c.data = kModelConfigJSON;
    return c;
  }();
  return d;
}

oci::Manifest buildManifestV1(const std::string& model_name, const std::vector<oci::Descriptor>& layers) {
  oci::Manifest m;
  m.schema_version = 2;
  m.media_type = kManifestMediaType;
  m.artifact_type = kModelArtifactType;
  m.config = modelConfigDescriptor();
  m.layers = layers;
  // The creation time is the fixed instant, not the current time, so the serialized bytes depend
  // only on the model name and the layers.
  m.annotations = {
      {kFormatVersionAnnotation, kNativeFormatVersion},
      {kModelNameAnnotation, model_name},
      {kCreatedAnnotation, kFixedInstantText},
  };
  return m;
}

base::Result<void> checkManifestFitsV1(const std::string& model_name,
                                       const std::vector<const oci::Descriptor*>& layers) {
  // The manifest's bytes are those without layers plus each layer's own and
  // the commas between them: counted without building the whole document.
  const int64_t base = static_cast<int64_t>(json::Marshal(oci::ManifestToJson(buildManifestV1(model_name, {}))).size());
  int64_t per_layer = 0;
  for (const auto* l : layers) per_layer += static_cast<int64_t>(json::Marshal(oci::DescriptorToJson(*l)).size()) + 1;
  const int64_t n = static_cast<int64_t>(layers.size());
  // n layers need n-1 commas, but one was counted per layer, so one comes off; with no layers the
  // size is just the base.
  const int64_t size = base + per_layer - (n > 0 ? 1 : 0);
  if (size <= oci::kMaxManifestBytes) return {};
  // The room left after the base is shared out at the average cost per layer. For example, with a
  // limit of 4,000,000, a base of 400 and 5,000 layers costing 4,500,000 in all, fit is
  // 3,999,600*5000/4,500,000 = 4444; a step of 100 rounds that down to 4400.
  int64_t fit = (oci::kMaxManifestBytes - base) * n / per_layer;
  const int64_t step = fit >= 1000 ? 100 : fit >= 100 ? 10 : 1;
  fit -= fit % step;
  return base::Fail("the model has too many files for one manifest: its " + std::to_string(n) +
                    " layers (one per file and empty directory) need a manifest of " + std::to_string(size) +
                    " bytes, over the limit of " + std::to_string(oci::kMaxManifestBytes) + " bytes; about " +
                    std::to_string(fit) + " such layers fit");
}

base::Result<std::string> marshalManifest(const oci::Manifest& manifest) {
  return json::Marshal(oci::ManifestToJson(manifest));
}

base::Result<oci::Descriptor> manifestDescriptor(const oci::Manifest& manifest) {
  // The same bytes are digested, measured and kept in `data`, so a push of `data` matches the
  // descriptor.
  auto bytes = marshalManifest(manifest);
  if (!bytes) return base::FailWrap(bytes.error(), "marshaling manifest");
  oci::Descriptor d;
  d.media_type = kManifestMediaType;
  d.digest = crypto::Sha256Digest(*bytes);
  d.size = static_cast<int64_t>(bytes->size());
  d.data = std::move(*bytes);
  return d;
}

base::Result<ModelManifestWarning> ValidateModelManifest(const oci::Manifest& manifest) {
  // The first check that fails is the one reported; the name and format annotations count as
  // absent when their text is empty.
  if (manifest.artifact_type != kModelArtifactType) {
    return base::Fail("invalid model: unexpected artifactType " + base::Quote(manifest.artifact_type));
  }
  if (manifest.config.media_type != kModelConfigMediaType) {
    return base::Fail("invalid model: unexpected config.mediaType " + base::Quote(manifest.config.media_type));
  }
  auto name = manifest.annotations.find(kModelNameAnnotation);
  if (name == manifest.annotations.end() || name->second.empty()) {
    return base::Fail("invalid model: empty or missing model name");
  }
  auto format = manifest.annotations.find(kFormatVersionAnnotation);
  if (format == manifest.annotations.end() || format->second.empty()) {
    return base::Fail("invalid model: empty or missing format version");
  }
  return checkVersionCompatibility(format->second, kNativeFormatVersion);
}

base::Result<ModelManifestWarning> checkVersionCompatibility(std::string_view found, std::string_view native) {
  // Outcomes, with native v1.0.0: v1.0.0 gives no warning; an invalid text fails; v2.0.0 fails
  // (newer major); v1.1.0 warns of a newer format; v1.0.1 or v0.9.0 warns that the digest may
  // change.
  if (found == native) return ModelManifestWarning();
  if (!semver::IsValid(found)) {
    return base::Fail("invalid model: unexpected format version " + base::Quote(found));
  }
  std::string v(found), n(native);
  int major = semver::Compare(semver::Major(found), semver::Major(native));
  if (major > 0) return base::Fail("model format " + v + " is not supported: upgrade this program");
  if (major == 0) {
    // Precedence of major.minor alone: patch, pre-release and build do not count.
    auto major_minor = [](std::string_view x) {
      // The text up to the second dot of the canonical form, so v1.3.2-rc.1 gives v1.3.
      std::string c = semver::Canonical(x);
      return c.substr(0, c.find('.', c.find('.') + 1));
    };
    if (semver::Compare(major_minor(found), major_minor(native)) > 0) {
      return "model format " + v + " is newer than this program's native format " + n +
             ": a re-push may not preserve all data, please upgrade.";
    }
  }
  // Reached when the major is older, or the major matches and major.minor is not newer: only a
  // patch, pre-release or build difference, or an older minor.
  return "model format " + v + " differs from this program's native format " + n +
         ": a re-push may give a different digest";
}

}  // namespace vusk::operations::models

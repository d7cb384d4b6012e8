// The model artifact: an OCI image manifest with an empty config of the
// model's own media type, one layer per file, per empty directory and for all
// symbolic links, and fixed annotations; plus the rules by which a pulled
// manifest is accepted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/oci/types.h"

namespace vusk::operations::models {

inline constexpr char kManifestMediaType[] = "application/vnd.oci.image.manifest.v1+json";
inline constexpr char kModelArtifactType[] = "application/vnd.quavix.vusk.model.v1+json";
inline constexpr char kModelConfigMediaType[] = "application/vnd.quavix.vusk.model.config.v1+json";
inline constexpr char kFileLayerMediaType[] = "application/octet-stream";
inline constexpr char kArchiveLayerMediaType[] = "application/vnd.oci.image.layer.v1.tar+gzip";
inline constexpr char kModelNameAnnotation[] = "com.quavix.vusk.model.name";
inline constexpr char kFormatVersionAnnotation[] = "com.quavix.vusk.model.format";
inline constexpr char kCreatedAnnotation[] = "org.opencontainers.image.created";
inline constexpr char kTitleAnnotation[] = "org.opencontainers.image.title";
inline constexpr char kArchiveDigestAnnotation[] = "io.deis.oras.content.digest";
inline constexpr char kUnpackAnnotation[] = "io.deis.oras.content.unpack";
inline constexpr char kNativeFormatVersion[] = "v1.0.0";

// Every time stamp written into an artifact: 2000-01-01T00:00:00Z, never the
// time of the push, so that pushes are reproducible.
inline constexpr int64_t kFixedInstantUnix = 946684800;
inline constexpr char kFixedInstantText[] = "2000-01-01T00:00:00Z";

// The config blob: the empty JSON object.
inline constexpr char kModelConfigJSON[] = "{}";
const oci::Descriptor& modelConfigDescriptor();

// Empty means no warning.
using ModelManifestWarning = std::string;

oci::Manifest buildManifestV1(const std::string& model_name, const std::vector<oci::Descriptor>& layers);

// Fails, saying that the model has too many files, when the manifest of these
// layers would exceed what a registry accepts and a pull reads
// (oci::kMaxManifestBytes).
base::Result<void> checkManifestFitsV1(const std::string& model_name,
                                       const std::vector<const oci::Descriptor*>& layers);

// The bytes the registry stores and the manifest digest covers.
base::Result<std::string> marshalManifest(const oci::Manifest& manifest);

// Digest and size of the serialized manifest, which it carries in `data`.
base::Result<oci::Descriptor> manifestDescriptor(const oci::Manifest& manifest);

// An error refuses the manifest; a non-empty warning accepts it with a warning.
base::Result<ModelManifestWarning> ValidateModelManifest(const oci::Manifest& manifest);

base::Result<ModelManifestWarning> checkVersionCompatibility(std::string_view found, std::string_view native);

}  // namespace vusk::operations::models

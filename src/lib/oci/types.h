// OCI content descriptors, image manifests and indexes, with their JSON forms
// (members in the image specification's order, optional ones left out when
// empty, map keys ascending).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/base64.h"
#include "lib/base/error.h"
#include "lib/json/json.h"

namespace oci {

inline constexpr char kMediaTypeImageManifest[] = "application/vnd.oci.image.manifest.v1+json";
inline constexpr char kMediaTypeImageIndex[] = "application/vnd.oci.image.index.v1+json";
inline constexpr char kMediaTypeImageConfig[] = "application/vnd.oci.image.config.v1+json";
inline constexpr char kMediaTypeImageLayerGzip[] = "application/vnd.oci.image.layer.v1.tar+gzip";
inline constexpr char kMediaTypeEmptyJSON[] = "application/vnd.oci.empty.v1+json";
inline constexpr char kMediaTypeDockerManifest[] = "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr char kMediaTypeDockerManifestList[] = "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr char kAnnotationTitle[] = "org.opencontainers.image.title";
inline constexpr char kAnnotationCreated[] = "org.opencontainers.image.created";

struct Platform {
  std::string architecture, os, os_version, variant;
  std::vector<std::string> os_features;
};

struct Descriptor {
  std::string media_type;
  std::string digest;
  int64_t size = 0;
  std::vector<std::string> urls;
  std::map<std::string, std::string> annotations;  // ascending byte order
  std::string data;                                // raw bytes; base64 in JSON
  std::optional<Platform> platform;
  std::string artifact_type;

  // Identity for "same content": media type, digest and size.
  bool SameContent(const Descriptor& o) const {
    return media_type == o.media_type && digest == o.digest && size == o.size;
  }
};

struct Manifest {
  int schema_version = 2;
  std::string media_type;
  std::string artifact_type;
  Descriptor config;
  std::vector<Descriptor> layers;
  std::optional<Descriptor> subject;
  std::map<std::string, std::string> annotations;
};

struct Index {
  int schema_version = 2;
  std::string media_type;
  std::string artifact_type;
  std::vector<Descriptor> manifests;
  std::optional<Descriptor> subject;
  std::map<std::string, std::string> annotations;
};

// The types of an image manifest (OCI or Docker v2) and of an index (OCI or
// Docker list).
bool IsImageMediaType(const std::string& media_type);
bool IsIndexMediaType(const std::string& media_type);

json::Value DescriptorToJson(const Descriptor& d);
json::Value ManifestToJson(const Manifest& m);
json::Value IndexToJson(const Index& i);

base::Result<Descriptor> DescriptorFromJson(const json::Value& v);
base::Result<Manifest> ManifestFromJson(const json::Value& v);
base::Result<Index> IndexFromJson(const json::Value& v);
// Decodes manifest bytes; errors read like "invalid character ..." of a JSON parser.
base::Result<Manifest> ParseManifest(std::string_view bytes);
base::Result<Index> ParseIndex(std::string_view bytes);
// The media type of a manifest as its body gives it: its own mediaType, or,
// where it has none, the OCI type its content shows. A body that is neither
// an image nor an index of that type is refused: whatever a registry's
// Content-Type says, the body is what a copy holds and pushes.
base::Result<std::string> ManifestMediaType(std::string_view bytes);

using base::Base64Decode;
using base::Base64Encode;

}  // namespace oci

// The images lock inside a bundle (".imgpkg/images.yml") and the
// image-locations record kept beside a relocated bundle.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace bundle {

inline constexpr char kLockPath[] = ".imgpkg/images.yml";
inline constexpr char kApiVersion[] = "imgpkg.carvel.dev/v1alpha1";
inline constexpr char kBundleLabel[] = "dev.carvel.imgpkg.bundle";
inline constexpr char kRootBundleLabel[] = "dev.carvel.imgpkg.copy.root-bundle";

struct LockImage {
  std::string image;  // a reference by digest
  std::map<std::string, std::string> annotations;
};

struct ImagesLock {
  std::vector<LockImage> images;
};

base::Result<ImagesLock> ParseImagesLock(std::string_view yaml);

struct ImageLocation {
  std::string image;
  bool is_bundle = false;
};

base::Result<std::vector<ImageLocation>> ParseImageLocations(std::string_view yaml);
// The text of "image-locations.yml": sorted by image, each image once.
std::string WriteImageLocations(std::vector<ImageLocation> images);

// The digest part of a reference "registry/repo@sha256:...".
std::string DigestOf(std::string_view reference);

}  // namespace bundle

#include "lib/bundle/lock.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>

#include "lib/oci/reference.h"

namespace bundle {
namespace {

base::Result<YAML::Node> Load(std::string_view text, const char* what) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return base::Fail(std::string("unmarshaling ") + what + ": " + e.what());
  }
}

base::Result<void> CheckHead(const YAML::Node& doc, const char* what, const char* kind) {
  if (!doc.IsMap()) return base::Fail(std::string("unmarshaling ") + what + ": not a mapping");
  std::string api = doc["apiVersion"] && doc["apiVersion"].IsScalar() ? doc["apiVersion"].Scalar() : "";
  std::string k = doc["kind"] && doc["kind"].IsScalar() ? doc["kind"].Scalar() : "";
  if (api != kApiVersion) {
    return base::Fail(std::string("validating ") + what + ": expected apiVersion to be '" + kApiVersion +
                      "', got '" + api + "'");
  }
  if (k != kind) {
    return base::Fail(std::string("validating ") + what + ": expected kind to be '" + kind + "', got '" + k + "'");
  }
  return {};
}

}  // namespace

std::string DigestOf(std::string_view reference) {
  auto at = reference.rfind('@');
  return at == std::string_view::npos ? "" : std::string(reference.substr(at + 1));
}

base::Result<ImagesLock> ParseImagesLock(std::string_view yaml) {
  auto doc = Load(yaml, "images lock");
  if (!doc) return base::Fail(doc.error());
  if (auto ok = CheckHead(*doc, "images lock", "ImagesLock"); !ok) return base::Fail(ok.error());
  ImagesLock lock;
  const YAML::Node images = (*doc)["images"];
  if (images && !images.IsNull()) {
    if (!images.IsSequence()) return base::Fail("unmarshaling images lock: images is not a list");
    for (const auto& item : images) {
      if (!item.IsMap()) return base::Fail("unmarshaling images lock: an image is not a mapping");
      LockImage li;
      if (item["image"] && item["image"].IsScalar()) li.image = item["image"].Scalar();
      auto ref = oci::ParseReference(li.image);
      if (!ref || !ref->HasDigest()) {
        return base::Fail("Expected ref to be in digest form, got '" + li.image + "'",
                          base::ErrorKind::kInvalidArgument);
      }
      if (const YAML::Node ann = item["annotations"]; ann && !ann.IsNull()) {
        if (!ann.IsMap()) return base::Fail("unmarshaling images lock: annotations is not a mapping");
        for (const auto& kv : ann) {
          if (!kv.second.IsScalar() && !kv.second.IsNull()) {
            return base::Fail("unmarshaling images lock: annotation values must be text");
          }
          li.annotations[kv.first.Scalar()] = kv.second.IsNull() ? "" : kv.second.Scalar();
        }
      }
      lock.images.push_back(std::move(li));
    }
  }
  return lock;
}

base::Result<std::vector<ImageLocation>> ParseImageLocations(std::string_view yaml) {
  auto doc = Load(yaml, "image locations");
  if (!doc) return base::Fail(doc.error());
  if (auto ok = CheckHead(*doc, "image locations", "ImageLocations"); !ok) return base::Fail(ok.error());
  std::vector<ImageLocation> out;
  const YAML::Node images = (*doc)["images"];
  if (images && images.IsSequence()) {
    for (const auto& item : images) {
      ImageLocation l;
      if (item["image"] && item["image"].IsScalar()) l.image = item["image"].Scalar();
      try {
        l.is_bundle = item["isBundle"] && item["isBundle"].as<bool>();
      } catch (const YAML::Exception&) {
        return base::Fail("unmarshaling image locations: isBundle is not a boolean");
      }
      out.push_back(std::move(l));
    }
  }
  return out;
}

std::string WriteImageLocations(std::vector<ImageLocation> images) {
  std::sort(images.begin(), images.end(),
            [](const ImageLocation& a, const ImageLocation& b) { return a.image < b.image; });
  std::string out = "---\napiVersion: " + std::string(kApiVersion) + "\n";
  std::set<std::string> seen;
  std::string items;
  for (const auto& l : images) {
    if (!seen.insert(DigestOf(l.image)).second) continue;
    items += "- image: " + l.image + "\n  isBundle: " + (l.is_bundle ? "true" : "false") + "\n";
  }
  out += items.empty() ? "images: []\n" : "images:\n" + items;
  out += "kind: ImageLocations\n";
  return out;
}

}  // namespace bundle

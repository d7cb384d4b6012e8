/*
 * Builds, checks and prints image and bundle references. ParseImageReference splits
 * "registry/repo[:tag|@digest]" text, checks each part with the oci validators and passes the
 * pieces to NewOCIImage, which applies OCIImage::Validate. GetReference and BundleRef::Reference
 * turn the structs back into text. The four accessors each return one static sentinel error that
 * callers can compare against.
 */
#include "amt/bundles/reference.h"

#include "lib/oci/reference.h"

namespace amt::bundles {
namespace {

// Puts the oci invalid-reference text in front and wraps that same sentinel, so a caller matching
// oci::ErrInvalidReference still matches while the message names the part that is wrong.
base::Error Invalid(const std::string& what) {
  return base::Error::Wrapped(oci::ErrInvalidReference().Message() + ": " + what, oci::ErrInvalidReference());
}

}  // namespace

const base::Error& ErrOCIImageRepositoryRequired() {
  static const base::Error e = base::Error::Sentinel("OCIImage Repository is required but empty");
  return e;
}
const base::Error& ErrOCIImageTagOrDigestRequired() {
  static const base::Error e =
      base::Error::Sentinel("OCIImage must have either Tag or Digest specified, but both are empty");
  return e;
}
const base::Error& ErrDestinationRegistryEmpty() {
  static const base::Error e = base::Error::Sentinel("destination registry cannot be empty");
  return e;
}
const base::Error& ErrLocalStoreNotFound() {
  static const base::Error e = base::Error::Sentinel("local store not found", base::ErrorKind::kNotFound);
  return e;
}

base::Result<void> OCIImage::Validate() const {
  // Only presence is checked here; Name may be empty, and the text of each part is not validated.
  if (Repository.empty()) return base::Fail(ErrOCIImageRepositoryRequired());
  if (Tag.empty() && Digest.empty()) return base::Fail(ErrOCIImageTagOrDigestRequired());
  return {};
}

// Example: Repository "reg:5000", Name "a/b", Tag "1.0", OSName "linux" gives
// "reg:5000/a/b:1.0-linux"; with Digest "d" as well, Tag and OSName are ignored and the result is
// "reg:5000/a/b@d".
std::string OCIImage::GetReference() const {
  std::string out = Repository;
  if (!Name.empty()) out += "/" + Name;
  if (!Digest.empty()) return out + "@" + Digest;
  if (!Tag.empty()) {
    out += ":" + Tag;
    // OSName is appended only after a tag, so with neither tag nor digest it is dropped as well.
    if (!OSName.empty()) out += "-" + OSName;
  }
  return out;
}

base::Result<OCIImage> NewOCIImage(std::string repository, std::string name, std::string tag, std::string digest,
                                   std::string os_name, std::string local_store, std::string type) {
  OCIImage img{std::move(repository), std::move(name),        std::move(tag),  std::move(digest),
               std::move(os_name),    std::move(local_store), std::move(type), {}};
  if (auto ok = img.Validate(); !ok) return base::Fail(ok.error());
  return img;
}

base::Result<OCIImage> ParseImageReference(std::string_view text) {
  // The registry is everything before the first slash, so "host:5000/team/app:v1" gives registry
  // "host:5000" and path "team/app:v1", and the port's colon never reaches the tag search below.
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return base::Fail(Invalid("missing registry or repository"));
  std::string registry(text.substr(0, slash));
  if (auto ok = oci::ValidateRegistry(registry); !ok) return base::Fail(ok.error());

  std::string_view path = text.substr(slash + 1), repository = path;
  std::string tag, digest;
  // The '@' is looked for first, so a digest that itself contains a colon is not split as if it
  // were a tag.
  if (auto at = path.find('@'); at != std::string_view::npos) {
    digest = std::string(path.substr(at + 1));
    repository = path.substr(0, at);
    // A tag written in front of a digest is dropped.
    if (auto colon = repository.find(':'); colon != std::string_view::npos) repository = repository.substr(0, colon);
  } else if (auto colon = path.find(':'); colon != std::string_view::npos) {
    // The first colon of the path splits off the tag: "team/app:v1" gives repository "team/app"
    // and tag "v1".
    tag = std::string(path.substr(colon + 1));
    repository = path.substr(0, colon);
  }
  if (auto ok = oci::ValidateRepository(repository); !ok) return base::Fail(ok.error());
  // The separator decides, not only the value: "repo@" or "repo:" gives an empty digest or tag
  // that is still handed to the validator rather than skipped.
  if (!digest.empty() || path.find('@') != std::string_view::npos) {
    if (auto ok = oci::ValidateDigest(digest); !ok) return base::Fail(ok.error());
  } else if (!tag.empty() || path.find(':') != std::string_view::npos) {
    if (auto ok = oci::ValidateTag(tag); !ok) return base::Fail(ok.error());
  }
  // The registry becomes Repository and the path becomes Name, the field meanings GetReference
  // relies on; with neither tag nor digest, NewOCIImage fails with ErrOCIImageTagOrDigestRequired.
  return NewOCIImage(std::move(registry), std::string(repository), std::move(tag), std::move(digest), "", "", "bundle");
}

std::string BundleRef::Reference() const {
  // Without a digest, the result is just registry and path, with no tag.
  if (Digest.empty()) return Registry + "/" + RepoPath;
  return Registry + "/" + RepoPath + "@" + Digest;
}

}  // namespace amt::bundles

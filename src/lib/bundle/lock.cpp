/*
 * Reads the images lock and the image-locations record from YAML and writes the image-locations
 * record back. Both parsers read only the first YAML document through Load and check its
 * apiVersion and kind with CheckHead before they look at the "images" list. In both, a plain null
 * counts the same as a missing key. ParseImagesLock is strict: every image must be a mapping whose
 * reference carries a digest, and every annotation value must be a scalar. ParseImageLocations is
 * lenient: an images value that is not a list gives no entries, and an item that is neither text
 * nor a mapping gives an entry with no image. WriteImageLocations sorts the entries, keeps one per
 * digest and emits the keys in a fixed order.
 */
#include "lib/bundle/lock.h"

#include <algorithm>
#include <optional>
#include <set>

#include "lib/base/quote.h"
#include "lib/oci/reference.h"
#include "lib/yaml/emitter.h"
#include "lib/yaml/node.h"
#include "lib/yaml/parser.h"
#include "lib/yaml/scalar.h"

namespace bundle {
namespace {

// The first document; later ones are never read. An empty text gives a
// document without content.
base::Result<yaml::Document> Load(std::string_view text, const char* what) {
  yaml::Parser parser(text);
  auto doc = parser.Next();
  if (!doc) return base::Fail(std::string("unmarshaling ") + what + ": " + base::Printable(doc.error().Message()));
  // When there is no document, the returned Document has no root, so CheckHead later fails it with
  // "not a mapping". An empty text therefore fails as "unmarshaling images lock: not a mapping".
  if (!*doc) return yaml::Document{};
  return std::move(**doc);
}

// A plain null ("", "~", "null"): no value, the same as a missing key.
bool IsNull(const yaml::Node* n) {
  // Only an untagged plain scalar can be null. A quoted "" or "null", or a tagged one, is text.
  return n && n->IsScalar() && n->style() == yaml::Style::kPlain && n->Tag().empty() &&
         yaml::ResolvePlain(n->Value()) == yaml::PlainType::kNull;
}

bool IsText(const yaml::Node* n) { return n && n->IsScalar() && !IsNull(n); }

// The text of a scalar value, "" for anything else.
std::string TextOf(const yaml::Node* n) { return IsText(n) ? n->Value() : ""; }

bool IsMapping(const yaml::Node* n) { return n && n->IsMapping(); }

base::Result<void> CheckHead(const yaml::Node* doc, const char* what, const char* kind) {
  if (!IsMapping(doc)) return base::Fail(std::string("unmarshaling ") + what + ": not a mapping");
  // TextOf gives "" for a missing key, a null or a non-scalar, so any of these fails the
  // comparison and is reported as ''.
  std::string api = TextOf(doc->Get("apiVersion"));
  std::string k = TextOf(doc->Get("kind"));
  if (api != kApiVersion) {
    return base::Fail(std::string("validating ") + what + ": expected apiVersion to be '" + kApiVersion + "', got '" +
                      base::Printable(api) + "'");
  }
  if (k != kind) {
    return base::Fail(std::string("validating ") + what + ": expected kind to be '" + kind + "', got '" +
                      base::Printable(k) + "'");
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
  const yaml::Node* root = doc->root ? doc->root->Resolved() : nullptr;
  if (auto ok = CheckHead(root, "images lock", "ImagesLock"); !ok) return base::Fail(ok.error());
  ImagesLock lock;
  // Once CheckHead has passed, root is a non-null mapping.
  const yaml::Node* images = root->Get("images");
  // A missing or null images key gives a lock with no images.
  if (images && !IsNull(images)) {
    if (!images->IsSequence()) return base::Fail("unmarshaling images lock: images is not a list");
    for (size_t i = 0; i < images->Size(); i++) {
      const yaml::Node* item = images->ItemAt(i)->Resolved();
      if (!IsMapping(item)) return base::Fail("unmarshaling images lock: an image is not a mapping");
      LockImage li;
      li.image = TextOf(item->Get("image"));
      auto ref = oci::ParseReference(li.image);
      // A missing image key gives "", which fails here just as a reference by tag alone does.
      if (!ref || !ref->HasDigest()) {
        return base::Fail("Expected ref to be in digest form, got '" + base::Printable(li.image) + "'");
      }
      if (const yaml::Node* ann = item->Get("annotations"); ann && !IsNull(ann)) {
        if (!ann->IsMapping()) return base::Fail("unmarshaling images lock: annotations is not a mapping");
        for (size_t j = 0; j < ann->Size(); j++) {
          // A null or non-scalar key becomes "". When keys repeat, including two that both become
          // "", the later value overwrites the earlier one in the map.
          const yaml::Node* key = ann->KeyAt(j)->Resolved();
          const yaml::Node* value = ann->ValueAt(j)->Resolved();
          // A plain null value passes this check because it is a scalar, and TextOf then stores it
          // as "".
          if (!value || !value->IsScalar())
            return base::Fail("unmarshaling images lock: annotation values must be text");
          li.annotations[TextOf(key)] = TextOf(value);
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
  const yaml::Node* root = doc->root ? doc->root->Resolved() : nullptr;
  if (auto ok = CheckHead(root, "image locations", "ImageLocations"); !ok) return base::Fail(ok.error());
  std::vector<ImageLocation> out;
  const yaml::Node* images = root->Get("images");
  // Unlike ParseImagesLock, an images value that is missing, null, a mapping or text gives an
  // empty result with no error.
  if (images && images->IsSequence()) {
    for (size_t i = 0; i < images->Size(); i++) {
      const yaml::Node* item = images->ItemAt(i)->Resolved();
      if (IsText(item)) return base::Fail("unmarshaling image locations: an image is not a mapping");
      ImageLocation l;
      if (IsMapping(item)) {
        l.image = TextOf(item->Get("image"));
        // When isBundle is absent, is_bundle stays false. When it is present, it must be non-null
        // text that yaml::OldBool accepts.
        if (const yaml::Node* b = item->Get("isBundle")) {
          std::optional<bool> v = IsText(b) ? yaml::OldBool(b->Value()) : std::nullopt;
          if (!v) return base::Fail("unmarshaling image locations: isBundle is not a boolean");
          l.is_bundle = *v;
        }
      }
      out.push_back(std::move(l));
    }
  }
  return out;
}

std::string WriteImageLocations(std::vector<ImageLocation> images) {
  // Sorting by the whole reference comes before removing duplicates. Among entries that share a
  // digest, the one with the smallest image text is kept, together with its is_bundle. For
  // example, "b/x@sha256:1" and "a/y@sha256:1" keep "a/y@sha256:1".
  std::sort(images.begin(), images.end(),
            [](const ImageLocation& a, const ImageLocation& b) { return a.image < b.image; });
  yaml::NodePtr list = yaml::Node::NewSequence();
  list->SetIndentless(true);
  std::set<std::string> seen;
  for (const auto& l : images) {
    // DigestOf gives "" for a reference without '@', so all such entries share one key and only
    // the first of them in sorted order is written.
    if (!seen.insert(DigestOf(l.image)).second) continue;
    yaml::NodePtr item = yaml::Node::NewMapping();
    item->Append(yaml::Node::NewString("image"), yaml::Node::NewString(l.image));
    item->Append(yaml::Node::NewString("isBundle"), yaml::Node::NewScalar(l.is_bundle ? "true" : "false"));
    list->Append(std::move(item));
  }
  yaml::Document doc;
  doc.explicit_start = true;
  // The keys are appended as apiVersion, images, kind, which is the order they are emitted in.
  doc.root = yaml::Node::NewMapping();
  doc.root->Append(yaml::Node::NewString("apiVersion"), yaml::Node::NewString(kApiVersion));
  doc.root->Append(yaml::Node::NewString("images"), std::move(list));
  doc.root->Append(yaml::Node::NewString("kind"), yaml::Node::NewString("ImageLocations"));
  // Plain data without aliases or deep nesting: the emitter cannot refuse it.
  return yaml::Emit(doc).value();
}

}  // namespace bundle

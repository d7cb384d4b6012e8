/*
 * Reads the two YAML inputs of mirroring. SetImgpkgBundleRef parses every document of the product
 * YAML, rejects duplicate keys, finds the imgpkgBundle image scalar depth-first and, given a
 * registry, rewrites it in place before emitting the stream again; GetVUSKBundleInfo runs it with
 * no registry just to read the reference. LoadBundleRefsFromSchema turns schema.yml documents into
 * JSON values and decodes the three model_runtime bundle references, each of which must be
 * complete and parseable. loadBundleRefsFromBundle pulls the bundle into a locked scratch
 * directory and reads its schema through the loader's replaceable function fields, which NewLoader
 * fills with the functions here.
 */
#include "amt/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <vector>

#include "amt/files/files.h"
#include "amt/logging/logger.h"
#include "lib/base/file.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"
#include "lib/yaml/convert.h"
#include "lib/yaml/emitter.h"
#include "lib/yaml/parser.h"

namespace amt::config {

const base::Error& ErrSchemaNoModelRuntime() {
  static const base::Error e =
      base::Error::Sentinel("schema.yml does not contain a model_runtime section with bundle references");
  return e;
}

const base::Error& ErrNoImgpkgBundleImage() {
  static const base::Error e =
      base::Error::Sentinel("provided yaml file did not include a valid document with ImgpkgBundle.image");
  return e;
}

namespace {

// A null or non-scalar key never matches, so complex keys are passed over.
bool KeyIs(const yaml::Node* key, std::string_view text) { return key && key->IsScalar() && key->Value() == text; }

// The first "image" key with a scalar value is used; one whose value is not a scalar is skipped,
// and the search goes on with later keys.
base::Result<std::string> updateImageField(yaml::Node* mapping, const std::string& registry) {
  for (size_t i = 0; i < mapping->Size(); ++i) {
    yaml::Node* value = mapping->ValueAt(i);
    if (!KeyIs(mapping->KeyAt(i), "image") || !value->IsScalar()) continue;
    // An empty registry means read only: the existing text is returned unchanged.
    if (registry.empty()) return value->Value();
    auto img = bundles::ParseImageReference(value->Value());
    if (!img) {
      return base::Fail(
          base::Error::Wrap(img.error(), "failed to parse image reference " + base::Quote(value->Value())));
    }
    // Example: "old.io/team/bundle:v1" with registry "new.io:5000" becomes
    // "new.io:5000/team/bundle:v1"; path, tag and digest are kept.
    img->Repository = registry;
    std::string ref = img->GetReference();
    value->SetValue(ref);
    return ref;
  }
  // An empty string means no image was found here, so the caller keeps searching; errors travel
  // separately.
  return std::string();
}

base::Result<std::string> updateImageInImgpkgBundle(yaml::Node* node, const std::string& registry) {
  for (size_t i = 0; i < node->Size(); ++i) {
    // Only a mapping value counts; an imgpkgBundle key with another kind of value yields nothing.
    if (KeyIs(node->KeyAt(i), "imgpkgBundle") && node->ValueAt(i)->IsMapping()) {
      return updateImageField(node->ValueAt(i), registry);
    }
  }
  return std::string();
}

// Any mapping holding the key is taken, even if its value is not a mapping; the search then
// returns empty for that node and does not look deeper into it.
bool isImgpkgBundleNode(const yaml::Node* node) {
  if (!node->IsMapping()) return false;
  for (size_t i = 0; i < node->Size(); ++i) {
    if (KeyIs(node->KeyAt(i), "imgpkgBundle")) return true;
  }
  return false;
}

// Searches depth-first in document order, bounded by yaml::kMaxDepth, so a deeply nested document
// fails instead of exhausting the stack.
base::Result<std::string> findAndUpdateImgpkgBundle(yaml::Node* node, const std::string& registry, int depth = 0) {
  if (node == nullptr) return std::string();
  if (depth > yaml::kMaxDepth) return base::Fail("document nested too deeply");
  if (node->IsSequence() || node->IsMapping()) {
    if (isImgpkgBundleNode(node)) return updateImageInImgpkgBundle(node, registry);
    for (size_t i = 0; i < node->Size(); ++i) {
      // Mappings are searched through their values only and sequences through their items; keys
      // are never entered.
      auto ref = findAndUpdateImgpkgBundle(node->IsMapping() ? node->ValueAt(i) : node->ItemAt(i), registry, depth + 1);
      // Stops at the first error or the first non-empty reference, so at most one imgpkgBundle per
      // document is visited and rewritten.
      if (!ref || !ref->empty()) return ref;
    }
  }
  // Scalars hold none, and aliases are not followed.
  return std::string();
}

// Two equal keys in one mapping of the product YAML: the search would take
// the first and the rewrite leave the second naming the source registry.
// Merge keys may repeat; aliases are not followed, as in the search.
base::Result<void> checkUniqueKeys(const yaml::Node* node, int depth = 0) {
  if (node == nullptr || !(node->IsMapping() || node->IsSequence())) return {};
  if (depth > yaml::kMaxDepth) return base::Fail("document nested too deeply");
  if (node->IsSequence()) {
    for (size_t i = 0; i < node->Size(); ++i) {
      if (auto ok = checkUniqueKeys(node->ItemAt(i), depth + 1); !ok) return ok;
    }
    return {};
  }
  std::map<std::string, int> lines;
  for (size_t i = 0; i < node->Size(); ++i) {
    const yaml::Node* key = node->KeyAt(i)->Resolved();
    // Only a plain << is a merge key; a quoted "<<" is an ordinary key and must be unique.
    bool merge = key && key->IsScalar() && key->style() == yaml::Style::kPlain && key->Value() == "<<";
    if (key && key->IsScalar() && !merge) {
      auto [at, fresh] = lines.emplace(key->Value(), node->KeyAt(i)->Line());
      if (!fresh) {
        return base::Fail("yaml: line " + std::to_string(node->KeyAt(i)->Line()) + ": mapping key " +
                          base::Quote(key->Value()) + " already defined at line " + std::to_string(at->second));
      }
    }
    // Values are checked even under merge keys and non-scalar keys.
    if (auto ok = checkUniqueKeys(node->ValueAt(i), depth + 1); !ok) return ok;
  }
  return {};
}

// A schema field: text, or the text of another scalar.
base::Result<std::string> FieldText(const json::Value& v, const std::string& where) {
  // A null field decodes to an empty string, which validateBundleRefs later reports as missing.
  if (v.IsNull()) return std::string();
  if (v.IsString()) return v.AsString();
  // A number or boolean becomes its JSON text: 12 gives "12" and true gives "true".
  if (v.IsBool() || v.IsNumber()) return json::Marshal(v);
  return base::Fail(where + ": cannot decode a collection into a string");
}

base::Result<BundleRef> DecodeRef(const json::Value* v, const std::string& key) {
  BundleRef ref;
  // An absent or null entry gives an empty ref, which validateBundleRefs rejects.
  if (v == nullptr || v->IsNull()) return ref;
  if (!v->IsObject()) return base::Fail("model_runtime." + key + ": cannot decode into a mapping");
  const std::pair<const char*, std::string*> fields[] = {
      {"registry", &ref.Registry}, {"repo_path", &ref.RepoPath}, {"digest", &ref.Digest}};
  for (const auto& [name, dst] : fields) {
    // Unknown keys are ignored, and a missing one leaves its field empty.
    if (const json::Value* f = v->Find(name)) {
      auto text = FieldText(*f, "model_runtime." + key + "." + name);
      if (!text) return base::Fail(text.error());
      *dst = *text;
    }
  }
  return ref;
}

base::Result<void> validateBundleRefs(const ModelRuntimeBundles& b) {
  const std::pair<const char*, const BundleRef*> refs[] = {{"engines_repo", &b.EnginesRepo},
                                                           {"gpu_operator_oss_repo", &b.GPUOperatorOSSRepo},
                                                           {"gpu_operator_nvaie_repo", &b.GPUOperatorNVAIERepo}};
  for (const auto& [key, ref] : refs) {
    // The first gap is reported in order: engines, oss, then nvaie, and within each registry,
    // repo_path, then digest.
    if (ref->Registry.empty())
      return base::Fail("model_runtime." + std::string(key) + ".registry is missing from schema.yml");
    if (ref->RepoPath.empty())
      return base::Fail("model_runtime." + std::string(key) + ".repo_path is missing from schema.yml");
    if (ref->Digest.empty())
      return base::Fail("model_runtime." + std::string(key) + ".digest is missing from schema.yml");
  }
  // Each is logged and then pulled: text that is no reference goes no further.
  for (const auto& [key, ref] : refs) {
    // The assembled "registry/repo_path@digest" goes through the parser, so a malformed path or
    // digest in schema.yml fails here.
    if (auto img = bundles::ParseImageReference(ref->Reference()); !img) {
      return base::Fail(
          base::Error::Wrap(img.error(), "model_runtime." + std::string(key) + " of schema.yml is not a reference"));
    }
  }
  return {};
}

}  // namespace

base::Result<RewriteResult> SetImgpkgBundleRef(const std::string& bytes, const std::string& registry) {
  // All documents are kept because the whole stream is emitted again, not only the one that
  // changed.
  yaml::Parser parser(bytes);
  std::vector<yaml::Document> docs;
  std::string found;
  for (;;) {
    auto doc = parser.Next();
    if (!doc) return base::Fail(base::Error::Wrap(doc.error(), "failed to decode vusk.yml"));
    // An empty optional marks the end of the stream.
    if (!*doc) break;
    docs.push_back(std::move(**doc));
    // Each document is checked as it is read, so a duplicate in any document fails the whole file.
    if (auto ok = checkUniqueKeys(docs.back().root.get()); !ok) {
      return base::Fail(base::Error::Wrap(ok.error(), "failed to decode vusk.yml"));
    }
    auto ref = findAndUpdateImgpkgBundle(docs.back().root.get(), registry);
    if (!ref) return base::Fail(base::Error::Wrap(ref.error(), "failed to process imgpkgBundle"));
    // A reference from a later document replaces an earlier one, yet every document's image has
    // been rewritten.
    if (!ref->empty()) found = *ref;
  }
  if (found.empty()) return base::Fail(ErrNoImgpkgBundleImage());
  // Emitted even with an empty registry; GetVUSKBundleInfo discards these bytes and keeps the file
  // as read.
  auto out = yaml::EmitStream(docs);
  if (!out) return base::Fail(base::Error::Wrap(out.error(), "failed to encode YAML"));
  return RewriteResult{std::move(*out), std::move(found)};
}

base::Result<BundleInfo> GetVUSKBundleInfo(const std::string& path) {
  auto bytes = base::ReadFile(path);
  if (!bytes) return base::Fail(bytes.error());
  auto found = SetImgpkgBundleRef(*bytes, "");
  if (!found) return base::Fail(found.error());
  // The found text is parsed again, so it must be a full registry/repo reference with a tag or a
  // digest.
  auto img = bundles::ParseImageReference(found->reference);
  if (!img) return base::Fail(img.error());
  return BundleInfo{std::move(*img), std::move(*bytes)};
}

base::Result<ModelRuntimeBundles> LoadBundleRefsFromSchema(const std::string& path) {
  // It comes from a pulled bundle: a link in its place is refused rather than
  // followed, and so is anything but a regular file.
  auto text = base::ReadRegularFile(path, base::kNoSizeLimit, O_NOFOLLOW,
                                    [&](mode_t) { return base::Error("open " + path + ": not a regular file"); });
  if (!text) return base::Fail(base::Error::Wrap(text.error(), "failed to open schema file " + path));
  yaml::Parser parser(*text);
  for (;;) {
    auto doc = parser.Next();
    if (!doc) return base::Fail(base::Error::Wrap(doc.error(), "failed to decode schema.yml"));
    if (!*doc) return base::Fail(ErrSchemaNoModelRuntime());
    // The first document whose model_runtime is set is used, and the documents after it are never
    // read.
    auto data = yaml::ToJson(*(*doc)->root);
    if (!data) return base::Fail(base::Error::Wrap(data.error(), "failed to decode schema.yml"));
    // Empty documents and documents without model_runtime are skipped; running out of documents
    // gives ErrSchemaNoModelRuntime.
    if (data->IsNull()) continue;
    if (!data->IsObject()) {
      return base::Fail(base::Error("failed to decode schema.yml: the document is not a mapping"));
    }
    const json::Value* mr = data->Find("model_runtime");
    if (mr == nullptr || mr->IsNull()) continue;
    if (!mr->IsObject()) return base::Fail(base::Error("failed to decode schema.yml: model_runtime is not a mapping"));
    ModelRuntimeBundles out;
    const std::pair<const char*, BundleRef*> refs[] = {{"engines_repo", &out.EnginesRepo},
                                                       {"gpu_operator_oss_repo", &out.GPUOperatorOSSRepo},
                                                       {"gpu_operator_nvaie_repo", &out.GPUOperatorNVAIERepo}};
    for (const auto& [key, dst] : refs) {
      auto ref = DecodeRef(mr->Find(key), key);
      if (!ref) return base::Fail(base::Error::Wrap(ref.error(), "failed to decode schema.yml"));
      *dst = *ref;
    }
    if (auto ok = validateBundleRefs(out); !ok) return base::Fail(ok.error());
    return out;
  }
}

base::Result<ModelRuntimeBundles> ConfigLoader::loadBundleRefsFromBundle(const base::Context& ctx,
                                                                         const OCIImage& image,
                                                                         const std::string& /*store*/) const {
  logging::LoggerPtr logger = logging::LoggerFromContext(ctx);
  std::string parent = base::TempDirectory();
  // Runs that were killed could not remove theirs.
  files::ScratchDir::Sweep(parent, "vusk-bundle-");
  // The new directory is locked, which keeps a concurrent Sweep from removing it while the pull
  // runs.
  auto tmp = files::ScratchDir::Create(parent, "vusk-bundle-");
  if (!tmp) {
    // The message shows the name template: the prefix followed by six X characters.
    std::string pattern = (std::filesystem::path(parent) / "vusk-bundle-XXXXXX").string();
    return base::Fail(base::Error::Wrap(tmp.error(), "mkdtemp " + pattern));
  }
  // A pull replaces its directory, and the new one would not be private:
  // the bundle goes one level down, inside the directory only we can enter.
  std::string dir = tmp->path() + "/bundle";
  // Goes through BundlePullFunc, so a replaced pull function is used here.
  if (auto ok = BundlePullFunc(ctx, image.GetReference(), dir); !ok) {
    return base::Fail(base::Error::Wrap(ok.error(), "failed to pull VUSK bundle for schema inspection"));
  }
  std::string schema = dir + "/schema.yml";
  struct stat st {};
  // lstat only confirms that something is at the path; rejecting a link or a non-regular file is
  // left to LoadBundleRefsFromSchemaFunc.
  if (::lstat(schema.c_str(), &st) != 0) {
    return base::Fail(
        base::Error::Wrap(base::ErrnoError("stat " + schema, errno), "schema.yml not found in VUSK bundle"));
  }
  auto refs = LoadBundleRefsFromSchemaFunc(schema);
  if (!refs) return base::Fail(refs.error());
  logger->Print("Loaded bundle refs from VUSK bundle schema.yml: engines=" + refs->EnginesRepo.Reference() +
                ", gpu-oss=" + refs->GPUOperatorOSSRepo.Reference() +
                ", gpu-nvaie=" + refs->GPUOperatorNVAIERepo.Reference());
  return refs;
}

std::shared_ptr<ConfigLoader> NewLoader() {
  auto l = std::make_shared<ConfigLoader>();
  // Plain functions are stored directly; only LoadBundleRefsFunc needs the loader itself.
  l->LoadBundleRefsFromSchemaFunc = LoadBundleRefsFromSchema;
  // A weak pointer avoids a cycle: the loader owns this function, which would otherwise own the
  // loader.
  std::weak_ptr<ConfigLoader> self = l;
  l->LoadBundleRefsFunc = [self](const base::Context& ctx, const OCIImage& image,
                                 const std::string& store) -> base::Result<ModelRuntimeBundles> {
    auto loader = self.lock();
    // Reached only when the function is called after every shared owner of the loader has let it
    // go.
    if (!loader) return base::Fail("loader is gone");
    return loader->loadBundleRefsFromBundle(ctx, image, store);
  };
  l->GetBundleInfoFunc = GetVUSKBundleInfo;
  l->BundlePullFunc = bundles::PullBundle;
  l->SetImgpkgBundleRefFunc = SetImgpkgBundleRef;
  return l;
}

}  // namespace amt::config

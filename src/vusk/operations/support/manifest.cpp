/*
 * Renders the support-bundle manifest from a YAML template, a config text and the controller image
 * that the cluster reports. The template and the config are each read from a file, or taken from
 * embedded text when no path is set. Both then pass through renderManifestFromContent to
 * renderManifestFromTemplate. That last step decodes the template one document at a time, puts the
 * image and an optional pull secret into Pod documents and the config into ConfigMap documents,
 * and encodes the kept documents again as one multi-document YAML text. Each layer can be called
 * on its own, so a caller can skip the file reads or the cluster lookup.
 */
#include "lib/base/file.h"
#include "lib/yaml/generic.h"
#include "vusk/operations/support/collector.h"
#include "vusk/operations/support/embedded.h"

namespace vusk::support {

base::Result<std::string> readFileOrEmbedded(const std::string& path, std::string_view embedded,
                                             std::string_view kind) {
  // Only an empty path selects the embedded text; a path naming an empty file yields an empty
  // string, not the embedded content.
  if (path.empty()) return std::string(embedded);
  auto data = base::ReadFile(path);
  if (!data)
    return base::Fail(base::Error::Wrap(data.error(), "failed to read " + std::string(kind) + " file at " + path));
  return data;
}

base::Result<std::string> BundleCollector::renderManifest(const base::Context& ctx) {
  auto templ = readFileOrEmbedded(templateFilePath, kEmbeddedTemplate, "template");
  if (!templ) return base::Fail(templ.error());
  auto config = readFileOrEmbedded(configFilePath, kEmbeddedConfig, "config");
  if (!config) return base::Fail(config.error());
  return renderManifestFromContent(ctx, *templ, *config);
}

base::Result<std::string> BundleCollector::renderManifestFromContent(const base::Context& ctx, const std::string& templ,
                                                                     const std::string& config) {
  auto image = k8sClient->getControllerImage(ctx);
  if (!image) return base::Fail(base::Error::Wrap(image.error(), "getting controller image"));
  return renderManifestFromTemplate(templ, config, image->image, image->pull_secret_name);
}

base::Result<std::string> BundleCollector::renderManifestFromTemplate(const std::string& templ,
                                                                      const std::string& config,
                                                                      const std::string& image,
                                                                      const std::string& pullSecretName) const {
  auto fail = [](const base::Error& e) {
    return base::Fail(
        base::Error::Wrap(base::Error::Wrap(e, "failed to decode manifest"), "rendering manifest from template"));
  };
  yaml::Decoder decoder(templ);
  std::vector<json::Value> docs;
  // n counts every decoded document from 1, skipped ones included, so an error names the
  // document's position in the template.
  for (int n = 1;; ++n) {
    auto doc = decoder.Next();
    if (!doc) return fail(doc.error());
    // An empty value from Next marks the end of the stream; a decode error has already returned
    // above.
    if (!*doc) break;
    json::Value d = std::move(**doc);
    // A document with no content decodes as null and is dropped rather than rejected.
    if (d.IsNull()) continue;
    // For example, a second document holding "- a" fails with "yaml: document 2: cannot decode a
    // list into a mapping".
    if (!d.IsObject())
      return fail(base::Error("yaml: document " + std::to_string(n) + ": cannot decode " +
                              (d.IsArray() ? std::string("a list") : "the scalar " + json::Marshal(d)) +
                              " into a mapping"));
    if (d.AsObject().empty()) continue;
    const json::Value* kind = d.Find("kind");
    // Empty mappings and documents without a string kind are left out of the output, not passed
    // through.
    if (!kind || !kind->IsString()) continue;
    // Only Pod and ConfigMap documents are changed; every other kind is kept as it is.
    if (kind->AsString() == "Pod") patchPodDocument(d, image, pullSecretName);
    if (kind->AsString() == "ConfigMap") patchConfigMapDocument(d, config);
    docs.push_back(std::move(d));
  }
  auto text = encodeYAMLDocuments(docs);
  if (!text) return base::Fail(base::Error::Wrap(text.error(), "rendering manifest from template"));
  return text;
}

void patchPodDocument(json::Value& doc, const std::string& image, const std::string& pullSecretName) {
  json::Value* spec = doc.AsObject().Find("spec");
  if (!spec || !spec->IsObject()) return;
  json::Value* containers = spec->AsObject().Find("containers");
  // Only the first container gets the image; if it is missing or not a mapping, nothing is
  // changed, but the pull secret below is still set.
  if (containers && containers->IsArray() && !containers->AsArray().empty() && containers->AsArray()[0].IsObject())
    containers->AsArray()[0].AsObject().Set("image", image);
  // A non-empty name replaces any imagePullSecrets list from the template with a single entry; an
  // empty name leaves the template's list alone.
  if (!pullSecretName.empty())
    spec->AsObject().Set("imagePullSecrets",
                         json::Value(json::Array{json::Value(json::Object{{"name", pullSecretName}})}));
}

void patchConfigMapDocument(json::Value& doc, const std::string& config) {
  json::Value* data = doc.AsObject().Find("data");
  if (!data || !data->IsObject()) return;
  // The config is set only when data is already a mapping; a ConfigMap without data is kept
  // unchanged.
  data->AsObject().Set("config.yml", config);
}

base::Result<std::string> encodeYAMLDocuments(const std::vector<json::Value>& docs) {
  // The writer has no failure of its own: every json::Value has a YAML form.
  return yaml::EncodeAll(docs);
}

}  // namespace vusk::support

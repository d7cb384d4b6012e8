/*
 * Builds and uses a registry client for one model revision. newOciClient checks the model name and
 * tag, forms "<registry>/<project>/<model>" with an optional ":tag" or "@digest", and puts an
 * authenticating oci::Repository behind repositoryTarget, which forwards each target call to it.
 * credentialFunc chooses credentials for each host the client reaches. The OciClient methods then
 * push a local directory, pull into an empty, locked directory, fetch manifests, or delete a
 * revision, all through that remote target; progress trackers wrap it when stdout is a terminal.
 * The descriptors they return carry only media type, digest and size.
 */
#include "vusk/operations/models/oci_client.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <set>
#include <stdexcept>

#include "lib/base/casemap.h"
#include "lib/base/file.h"
#include "lib/base/quote.h"
#include "lib/oci/copy.h"
#include "lib/oci/credstore.h"
#include "lib/oci/file_store.h"
#include "lib/oci/registry.h"
#include "lib/term/tty.h"
#include "vusk/config/config.h"
#include "vusk/identity.h"
#include "vusk/operations/models/format.h"
#include "vusk/operations/models/progress.h"
#include "vusk/operations/models/push_source.h"
#include "vusk/operations/models/push_source_target.h"
#include "vusk/operations/registry_http.h"

namespace vusk::operations::models {
namespace {

const RE2& modelNamePattern() {
  // Lower-case path components joined by '/', where runs of letters and digits are joined by one
  // '.' or '_', by "__", or by any run of dashes: "a/b-c" and "a__b" match, while "a..b" and "a/"
  // do not.
  static const RE2 re("^[a-z0-9]+(?:(?:[._]|__|[-]*)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:[._]|__|[-]*)[a-z0-9]+)*)*$");
  return re;
}

const RE2& tagPattern() {
  // A word character first, then at most 127 more word characters, dots or dashes, so a tag is 1
  // to 128 characters.
  static const RE2 re("^[\\w][\\w.-]{0,127}$");
  return re;
}

// Adapts oci::Repository to the target interfaces. Every call goes straight to the repository:
// PushManifestAs becomes PushReference, and FetchManifest splits the fetched reference into its
// descriptor and raw bytes.
class repositoryTarget : public DeletableTarget, public oci::ReferencePusher {
 public:
  explicit repositoryTarget(std::shared_ptr<oci::Repository> repo) : repo_(std::move(repo)) {}
  base::Result<oci::Descriptor> Resolve(const base::Context& ctx, const std::string& reference) override {
    return repo_->Resolve(ctx, reference);
  }
  base::Result<std::unique_ptr<oci::ReadStream>> Fetch(const base::Context& ctx, const oci::Descriptor& desc) override {
    return repo_->Fetch(ctx, desc);
  }
  base::Result<bool> Exists(const base::Context& ctx, const oci::Descriptor& desc) override {
    return repo_->Exists(ctx, desc);
  }
  base::Result<void> Push(const base::Context& ctx, const oci::Descriptor& desc, oci::ReadStream& content) override {
    return repo_->Push(ctx, desc, content);
  }
  base::Result<void> Tag(const base::Context& ctx, const oci::Descriptor& desc, const std::string& reference) override {
    return repo_->Tag(ctx, desc, reference);
  }
  base::Result<void> PushManifestAs(const base::Context& ctx, const oci::Descriptor& desc, std::string_view bytes,
                                    const std::string& reference) override {
    return repo_->PushReference(ctx, desc, bytes, reference);
  }
  base::Result<void> Delete(const base::Context& ctx, const oci::Descriptor& desc) override {
    return repo_->Delete(ctx, desc);
  }
  base::Result<std::pair<oci::Descriptor, std::string>> FetchManifest(const base::Context& ctx,
                                                                      const std::string& reference) override {
    auto f = repo_->FetchReference(ctx, reference);
    if (!f) return base::Fail(f.error());
    return std::pair{f->desc, std::move(f->bytes)};
  }

 private:
  std::shared_ptr<oci::Repository> repo_;
};

// Runs `fn` on every way out of a scope.
template <class F>
class finally {
 public:
  explicit finally(F fn) : fn_(std::move(fn)) {}
  ~finally() { fn_(); }
  finally(const finally&) = delete;
  finally& operator=(const finally&) = delete;

 private:
  F fn_;
};

// Only one pull may write into a directory: the lock is taken on the opened
// directory before it is found empty and held until the pull ends; the
// kernel drops it with the process, however that ends.
base::Result<base::UniqueFd> lockForPull(const std::string& dir) {
  auto fd = base::OpenDirectory(dir);
  if (!fd) {
    // What is wrong with it reads as the emptiness check tells it.
    if (auto empty = isDirectoryEmpty(dir); !empty) return base::Fail(empty.error());
    return base::FailWrap(fd.error(), "open " + dir);
  }
  // A file system that cannot lock at all does not keep the pull out.
  if (flock(fd->get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    // LOCK_NB makes a lock held by another pull fail at once with EWOULDBLOCK instead of waiting
    // for it.
    return base::Fail("refusing to pull into " + dir + ": another pull into it is running");
  }
  // The lock lives with this descriptor, so the caller must keep it open for the whole pull.
  return fd;
}

// Only media type, digest and size are copied; every other descriptor field is left at its
// default.
oci::Descriptor plainDescriptor(const oci::Descriptor& d) {
  oci::Descriptor out;
  out.media_type = d.media_type;
  out.digest = d.digest;
  out.size = d.size;
  return out;
}

}  // namespace

// Credentials for a host are tried in this order: the given pair, used only for the model store's
// own registry and only when both parts are set; then the pair stored in the config for that host;
// then the Docker credential store. If that store cannot be read, the result is an error, not
// anonymous access.
oci::CredentialFunc credentialFunc(std::string registry, std::string username, std::string password) {
  return [registry = std::move(registry), username = std::move(username), password = std::move(password)](
             const base::Context& ctx, const std::string& host) -> base::Result<oci::Credential> {
    // The given ones are the model store's: a host a redirect leads to gets its own.
    if (host == registry && !username.empty() && !password.empty()) {
      return oci::Credential{username, password, "", ""};
    }
    // A failed lookup, or a stored pair with an empty part, falls through to the Docker store.
    if (auto stored = config::GetRepoCredentials(host); stored && !stored->first.empty() && !stored->second.empty()) {
      return oci::Credential{stored->first, stored->second, "", ""};
    }
    auto store = oci::CredentialStore::Load();
    if (!store)
      return base::FailWrap(store.error(), "no credentials provided and failed to read docker credential store");
    return store->Get(ctx, host);
  };
}

base::Result<OciClient> NewOciClient(const ModelStore& store, const std::string& model_name, const std::string& tag,
                                     const std::string& digest, const std::string& username,
                                     const std::string& password) {
  // The given username and password are bound to store.Registry, so they go only to that host.
  return newOciClient(store, model_name, tag, digest, credentialFunc(store.Registry, username, password));
}

base::Result<OciClient> newOciClient(const ModelStore& store, const std::string& model_name, const std::string& tag,
                                     const std::string& digest, oci::CredentialFunc credential) {
  // Checked apart from the pattern, which also rejects upper case, so that such a name gets its
  // own message.
  if (model_name != base::ToLower(model_name)) return base::Fail("model name must not contain uppercase letters");
  if (!RE2::FullMatch(model_name, modelNamePattern())) {
    return base::Fail("model name must be a valid OCI repository name (cannot contain tag or digest)");
  }
  auto http_client = HTTPClientForRegistry(store.Registry);
  if (!http_client) return base::Fail(http_client.error());
  std::string suffix;
  // A tag takes precedence over a digest when both are given; with neither, the reference carries
  // no tag or digest, for example "reg:5000/proj/llama".
  if (!tag.empty()) {
    if (!RE2::FullMatch(tag, tagPattern())) return base::Fail("tag must be a valid OCI tag");
    suffix = ":" + tag;
  } else if (!digest.empty()) {
    suffix = "@" + digest;
  }
  std::string text = store.Registry + "/" + store.Project + "/" + model_name + suffix;
  auto ref = oci::ParseReference(text);
  if (!ref) return base::FailWrap(ref.error(), "parsing OCI reference " + text);

  oci::AuthClientOptions options;
  options.http = *http_client;
  options.credential = std::move(credential);
  // Each client gets its own token cache, so tokens are not shared between clients.
  options.cache = std::make_shared<oci::TokenCache>();
  options.client_id = kClientName;
  auto auth = std::make_shared<oci::AuthClient>(options);

  // The no-TLS setting is looked up by the registry host parsed from the reference.
  auto no_tls = config::GetRepoNoTLS(ref->registry);
  if (!no_tls) return base::FailWrap(no_tls.error(), "failed to get no-tls flag");

  OciClient c;
  c.remote = std::make_shared<repositoryTarget>(std::make_shared<oci::Repository>(*ref, auth, *no_tls));
  c.remoteRef = *ref;
  c.modelName = model_name;
  // Progress bars are shown only when stdout is a character device, so piped output stays free of
  // them.
  c.disableProgressBar = !term::IsCharDevice(STDOUT_FILENO);
  return c;
}

base::Result<std::pair<oci::Descriptor, oci::Manifest>> OciClient::fetchManifest(const base::Context& ctx,
                                                                                 const std::string& reference) {
  auto fetched = remote->FetchManifest(ctx, reference);
  if (!fetched) {
    // A not-found error keeps its cause but is reported as a missing manifest, naming the
    // reference.
    if (base::IsNotFound(fetched.error())) {
      return base::Fail(base::Error::Wrapped("manifest not found in registry: " + reference, fetched.error()));
    }
    return base::FailWrap(fetched.error(), "fetching manifest " + reference);
  }
  auto manifest = oci::ParseManifest(fetched->second);
  if (!manifest) return base::FailWrap(manifest.error(), "unmarshalling manifest");
  return std::pair{plainDescriptor(fetched->first), std::move(*manifest)};
}

base::Result<oci::Manifest> OciClient::GetManifestByDigest(const base::Context& ctx, const std::string& reference) {
  auto m = fetchManifest(ctx, reference);
  if (!m) return base::Fail(m.error());
  return std::move(m->second);
}

base::Result<oci::Manifest> OciClient::GetManifest(const base::Context& ctx) {
  // Uses the tag or digest the client was made with.
  return GetManifestByDigest(ctx, remoteRef.reference);
}

base::Result<oci::Descriptor> OciClient::PushFromLocalDir(const base::Context& ctx, const std::string& dir,
                                                          const std::vector<std::string>& exclude, bool skip_validation,
                                                          const std::string& format_version) {
  // A push may name a tag or nothing; a reference that fails tag validation, such as a digest, is
  // refused before any local work.
  if (!remoteRef.reference.empty()) {
    if (auto ok = oci::ValidateTag(remoteRef.reference); !ok) {
      return base::FailWrap(ok.error(), "remote reference cannot be a digest");
    }
  }
  PushSource ps{dir, exclude, skip_validation};
  // The root directory is checked even when skip_validation is set; only the content checks are
  // skipped.
  if (auto ok = ps.VerifyRootDir(); !ok) return base::Fail(ok.error());
  if (!skip_validation) {
    if (auto ok = ps.ValidateModelContent(); !ok) return base::Fail(ok.error());
  }
  auto spin = newSpinner("Preparing model " + modelName + " from " + ps.Dir);
  auto source = copySource(ctx, modelName, ps.Dir, exclude, skip_validation, format_version);
  // The spinner is stopped before the result is checked, so it also stops when copySource fails.
  spin->stop();
  if (!source) return base::FailWrap(source.error(), "failed to create copy source");

  std::unique_ptr<trackedTarget> tracked;
  oci::Target* dst = remote.get();
  if (!disableProgressBar) {
    tracked = newTrackedTarget(*remote, std::cout);
    dst = tracked.get();
  }
  finally wait([&] {
    // Runs on every return, including a failed copy, so progress reporting never outlives the
    // push.
    if (tracked) tracked->stopReporting();
  });
  // With no reference given, the revision is pushed under its own manifest digest.
  std::string dst_ref = remoteRef.reference.empty() ? source->manifest_digest : remoteRef.reference;
  auto pushed = oci::Copy(ctx, *source->target, source->reference, *dst, dst_ref);
  if (!pushed) return base::FailWrap(pushed.error(), "pushing");
  return plainDescriptor(*pushed);
}

namespace {

// Two file layers that name one file cannot both be written there: the
// revision is refused before anything is, naming the file.
base::Result<void> checkTitlesUnique(const oci::Manifest& manifest) {
  // Layers without a title, and those marked for unpacking, are skipped. Titles are compared after
  // normalising, so "a/./b", "a/b/" and "x/../a/b" all count as "a/b".
  std::set<std::string> seen;
  for (const auto& layer : manifest.layers) {
    auto title = layer.annotations.find(oci::kAnnotationTitle);
    if (title == layer.annotations.end() || title->second.empty()) continue;
    if (auto u = layer.annotations.find(oci::kAnnotationUnpack); u != layer.annotations.end() && u->second == "true") {
      continue;
    }
    std::string file = std::filesystem::path(title->second).lexically_normal().string();
    while (file.size() > 1 && file.back() == '/') file.pop_back();
    if (!seen.insert(file).second) {
      return base::Fail("invalid model: more than one file layer titled " + base::Quote(title->second));
    }
  }
  return {};
}

}  // namespace

base::Result<oci::Descriptor> OciClient::PullToLocalDir(const base::Context& ctx, const std::string& dir,
                                                        const std::function<void(const std::string&)>& warn) {
  // A missing warn callback is a programming error, so it throws instead of returning an error.
  if (!warn) throw std::logic_error("programmer error: set the warnFunc");
  auto locked = lockForPull(dir);
  if (!locked) return base::Fail(locked.error());
  auto empty = base::IsDirectoryEmpty(locked->get(), dir);
  if (!empty) return base::Fail(empty.error());
  if (!*empty) return base::Fail("refusing to pull into non-empty directory " + dir);
  // The duplicate shares the open directory, and its flock lock, with the store, so the lock lasts
  // until both descriptors are closed. CLOEXEC keeps child processes from inheriting it.
  int store_fd = fcntl(locked->get(), F_DUPFD_CLOEXEC, 0);
  if (store_fd < 0) return base::FailWrap(base::ErrnoError("dup " + dir, errno), "creating filestore");
  auto store = oci::FileStore::Open(dir, base::UniqueFd(store_fd));

  std::unique_ptr<spinner> spin;
  std::unique_ptr<trackedSource> tracked;
  finally cleanup([&] {
    if (tracked) tracked->stopReporting();
    if (spin) spin->stop();
    store->Close();
  });

  // The manifest is fetched and fully validated before anything is written into the directory; a
  // validation warning reaches warn only after every check has passed.
  auto manifest = fetchManifest(ctx, remoteRef.reference);
  if (!manifest) return base::Fail(manifest.error());
  spin = newSpinner("Preparing download");
  auto warning = ValidateModelManifest(manifest->second);
  if (!warning) return base::Fail(warning.error());
  if (auto unique = checkTitlesUnique(manifest->second); !unique) return base::Fail(unique.error());
  if (!warning->empty()) warn("model validation: " + *warning);
  spin->stop();

  oci::ReadOnlyTarget* src = remote.get();
  if (!disableProgressBar) {
    tracked = newTrackedSource(*remote, std::cout);
    src = tracked.get();
  }
  // By digest: what is copied is the manifest just checked, even if the tag moves.
  auto pulled = oci::Copy(ctx, *src, manifest->first.digest, *store, "");
  if (!pulled) return base::FailWrap(pulled.error(), "pulling");
  // The descriptor of the fetched manifest is returned, not the copy's result; both name the same
  // digest.
  return manifest->first;
}

base::Result<oci::Descriptor> OciClient::DeleteModelRevision(const base::Context& ctx) {
  // The reference is resolved to a descriptor first, so a tag is deleted as the revision it names
  // at this moment.
  auto desc = remote->Resolve(ctx, remoteRef.reference);
  if (!desc) return base::FailWrap(desc.error(), "resolving the remote reference");
  if (auto ok = remote->Delete(ctx, *desc); !ok) return base::FailWrap(ok.error(), "deleting");
  return plainDescriptor(*desc);
}

}  // namespace vusk::operations::models

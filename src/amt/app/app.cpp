/*
 * Runs the two halves of mirroring against one local store directory. Pull creates the store and
 * takes its lock, then writes input-vusk.yml, copies the platform bundle and the chosen
 * model-runtime bundles into tar files, and writes the push metadata last. Push needs the store to
 * exist and takes the same lock before loading that metadata. It checks that input-vusk.yml, the
 * metadata and the root bundle of vusk.tar name one bundle, pushes each tar file, renders the
 * service config, and writes vusk.yml only at the end.
 */
#include "amt/app/app.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "amt/files/files.h"
#include "amt/logging/logger.h"
#include "lib/base/file.h"
#include "lib/base/quote.h"
#include "lib/base/replace_file.h"

namespace amt::app {
namespace {

std::string Join(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

// What a push learns of the store before it writes vusk.yml: whether the
// files could be read that far, and if so whether they agree.
struct StoreCheck {
  std::optional<base::Error> unreadable;
  std::string mismatch;  // empty: they agree
};

// The rewritten product YAML names the platform bundle where this push puts
// it: the repository path of the push metadata, with the digest or tag that
// the root bundle of vusk.tar has, copied from the repository that
// input-vusk.yml names. A store whose files disagree (a pull that failed
// after it wrote input-vusk.yml, an edited metadata file, the files of two
// pulls) would otherwise put one bundle where the product YAML names
// another.
StoreCheck checkPushedVUSKBundle(const base::Context& ctx, const config::ConfigLoader& loader, const std::string& store,
                                 const std::string& input_bytes, const renderer::PushMetadata& md) {
  // Called with an empty registry, its reference is taken as the bundle input-vusk.yml names,
  // parsed below into repository, name and tag or digest.
  auto named = loader.SetImgpkgBundleRefFunc(input_bytes, "");
  if (!named) return {named.error(), ""};
  auto image = bundles::ParseImageReference(named->reference);
  if (!image) return {image.error(), ""};
  auto root = bundles::ReadTarRoot(ctx, Join(store, "vusk.tar"));
  if (!root) return {root.error(), ""};
  // The repository path must match the metadata, then the version. A tag reference needs vusk.tar
  // copied by that same tag, so a root copied by digest (empty Tag) never matches a tag reference,
  // whatever its content. A digest reference needs equal manifest digests.
  bool same = image->Name == md.VUSKBundleRepoPath &&
              (image->Digest.empty() ? !root->Tag.empty() && image->Tag == root->Tag : image->Digest == root->Digest);
  if (!same) {
    // Each side is shown the way it is pinned: wanted by its tag or digest, pushed by the root's
    // tag when it has one and otherwise by its digest.
    std::string wanted = image->Name + (image->Digest.empty() ? ":" + image->Tag : "@" + image->Digest);
    std::string pushed = md.VUSKBundleRepoPath + (root->Tag.empty() ? "@" + root->Digest : ":" + root->Tag);
    return {std::nullopt, "input-vusk.yml names the VUSK bundle " + base::Quote(wanted) + ", but the store pushed " +
                              base::Quote(pushed) + " (" + renderer::kPushMetadataFile +
                              " and vusk.tar); pull the VUSK artifacts again"};
  }
  // The root must come from exactly the repository and name input-vusk.yml names; an OrigRef that
  // does not parse counts as a mismatch, not as unreadable.
  auto origin = bundles::ParseImageReference(root->OrigRef);
  if (!origin || origin->Repository != image->Repository || origin->Name != image->Name) {
    // The version already matched, so the root's tag or digest stands for both sides; from falls
    // back to the raw OrigRef when it did not parse.
    const std::string at = image->Digest.empty() ? ":" + root->Tag : "@" + root->Digest;
    std::string from = origin ? origin->Repository + "/" + origin->Name + at : root->OrigRef;
    return {std::nullopt,
            "input-vusk.yml names the VUSK bundle " + base::Quote(image->Repository + "/" + image->Name + at) +
                ", but vusk.tar holds one copied from " + base::Quote(from) + "; pull the VUSK artifacts again"};
  }
  return {};
}

base::Error refuseStore(const std::string& mismatch) {
  return base::Error("failed to check vusk.yml against the local store: " + mismatch);
}

}  // namespace

base::Result<void> GPUOperatorVariant::Validate() const {
  // Exact, case-sensitive comparison of the three values OrchestratePull branches on.
  if (value == "oss" || value == "nvaie" || value == "both") return {};
  return base::Fail("invalid --gpu-operator-variant " + base::Quote(value) +
                    ": must be \"oss\", \"nvaie\", or \"both\"");
}

base::Result<void> VUSK::OrchestratePull(const base::Context& ctx, const std::string& yaml_path,
                                         const std::string& store, const GPUOperatorVariant& variant,
                                         const std::string& engines_registry,
                                         const std::string& gpu_operator_registry) const {
  logging::LoggerPtr logger = logging::LoggerFromContext(ctx);
  // The store is created before its lock is taken, and the lock object stays in scope through
  // every step below.
  if (auto ok = base::MkdirAll(store, 0755); !ok) return ok;
  auto lock = files::StoreLock::Take(store);
  if (!lock) return base::Fail(lock.error());

  auto info = configLoader->GetBundleInfoFunc(yaml_path);
  if (!info) return base::Fail(base::Error::Wrap(info.error(), "failed to get VUSK bundle info"));
  std::string input = Join(store, "input-vusk.yml");
  // Written before any bundle is pulled, so a pull that fails later leaves it beside the tars and
  // metadata of an earlier pull; the check in OrchestratePush refuses such a store.
  if (auto ok = base::ReplaceFile(input, info->bytes, 0600); !ok) {
    return base::Fail(base::Error::Wrap(ok.error(), "failed to write " + input));
  }

  auto refs = configLoader->LoadBundleRefsFunc(ctx, info->image, store);
  if (!refs) return base::Fail(refs.error());
  // Only the registry part of each reference changes, and SavePushMetadata below receives the
  // overridden references.
  if (!engines_registry.empty()) {
    refs->EnginesRepo.Registry = engines_registry;
    logger->Print("Overriding engines registry to: " + engines_registry);
  }
  if (!gpu_operator_registry.empty()) {
    refs->GPUOperatorOSSRepo.Registry = gpu_operator_registry;
    refs->GPUOperatorNVAIERepo.Registry = gpu_operator_registry;
    logger->Print("Overriding GPU operator registry to: " + gpu_operator_registry);
  }

  // A copy, because PullVUSKBundle records LocalStore in it; its Name goes into the push metadata.
  bundles::OCIImage image = info->image;
  if (auto ok = puller->PullVUSKBundle(ctx, store, image); !ok) {
    return base::Fail(base::Error::Wrap(ok.error(), "failed to pull VUSK bundle"));
  }
  if (auto ok = puller->PullBundleToTar(ctx, store, refs->EnginesRepo.Reference(), "engines-repo.tar"); !ok) {
    return base::Fail(base::Error::Wrap(ok.error(), "failed to pull engines bundle"));
  }
  const std::string& v = variant.value;
  // "both" takes both branches; a value other than the three that Validate accepts takes neither.
  if (v == "oss" || v == "both") {
    if (auto ok = puller->PullBundleToTar(ctx, store, refs->GPUOperatorOSSRepo.Reference(), "gpu-operator-oss.tar");
        !ok) {
      return base::Fail(base::Error::Wrap(ok.error(), "failed to pull GPU operator OSS bundle"));
    }
  }
  if (v == "nvaie" || v == "both") {
    if (auto ok = puller->PullBundleToTar(ctx, store, refs->GPUOperatorNVAIERepo.Reference(), "gpu-operator-nvaie.tar");
        !ok) {
      return base::Fail(base::Error::Wrap(ok.error(), "failed to pull GPU operator NVAIE bundle"));
    }
  }
  // Written last, after every pull succeeded; a failed pull returns before this and leaves any
  // earlier metadata in place.
  if (auto ok = renderer::SavePushMetadata(store, image.Name, *refs); !ok) {
    return base::Fail(base::Error::Wrap(ok.error(), "failed to save push metadata"));
  }
  logger->Print("Successfully pulled VUSK artifacts to " + store);
  return {};
}

base::Result<void> pushBundleIfExists(const base::Context& ctx, const bundles::Pusher& pusher, const std::string& store,
                                      const std::string& tar_name, const std::string& repository) {
  struct stat st {};
  // Only ENOENT counts as absent; any other stat failure falls through to PushBundle, which stats
  // again and reports it.
  if (::stat(Join(store, tar_name).c_str(), &st) != 0 && errno == ENOENT) {
    logging::LoggerFromContext(ctx)->Print("skipping push of " + tar_name + ": not found in local store");
    return {};
  }
  return pusher.PushBundle(ctx, store, tar_name, repository);
}

base::Result<void> VUSK::OrchestratePush(const base::Context& ctx, const std::string& store,
                                         const std::string& registry, const std::string& ubuntu_repo_list) const {
  logging::LoggerPtr logger = logging::LoggerFromContext(ctx);
  struct stat st {};
  if (::stat(store.c_str(), &st) != 0) {
    // errno is saved at once, before the calls that build the error can change it.
    int err = errno;
    if (err == ENOENT) {
      return base::Fail(base::Error::Wrapped(bundles::ErrLocalStoreNotFound().Message() + ": " + store,
                                             bundles::ErrLocalStoreNotFound()));
    }
    return base::Fail(base::Error::Wrap(base::ErrnoError("stat " + store, err), "failed to stat local store " + store));
  }
  // A path that is not a directory gets the same ErrLocalStoreNotFound, so one error test covers
  // both cases.
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(base::Error::Wrapped(bundles::ErrLocalStoreNotFound().Message() + " (not a directory): " + store,
                                           bundles::ErrLocalStoreNotFound()));
  }

  auto lock = files::StoreLock::Take(store);
  if (!lock) return base::Fail(lock.error());

  auto md = renderer::LoadPushMetadata(store);
  if (!md) return base::Fail(base::Error::Wrap(md.error(), "failed to load push metadata"));
  // Files that disagree are refused before the destination receives
  // anything. A store that cannot be read that far fails at the step that
  // reads it, as it would without the check.
  std::optional<StoreCheck> check;
  // With input-vusk.yml unreadable here, the check waits until after the pushes. An unreadable
  // result is likewise kept and reported only then, so such a store first fails at the step that
  // reads the broken file.
  if (auto input = base::ReadFile(Join(store, "input-vusk.yml")); input) {
    check = checkPushedVUSKBundle(ctx, *configLoader, store, *input, *md);
    if (!check->mismatch.empty()) return base::Fail(refuseStore(check->mismatch));
  }

  // vusk.tar is required, since PushBundle fails when it is missing, while the tars below are
  // skipped when absent.
  if (auto ok = pusher->PushBundle(ctx, store, "vusk.tar", registry + "/" + md->VUSKBundleRepoPath); !ok) {
    return base::Fail(base::Error::Wrap(ok.error(), "failed to push VUSK bundle"));
  }
  if (auto ok = pushBundleIfExists(ctx, *pusher, store, "engines-repo.tar", registry + "/" + md->EnginesRepoPath);
      !ok) {
    return ok;
  }
  // With an empty path the tar is not looked for, even if it exists in the store.
  if (!md->GPUOperatorOSSRepoPath.empty()) {
    if (auto ok = pushBundleIfExists(ctx, *pusher, store, "gpu-operator-oss.tar",
                                     registry + "/" + md->GPUOperatorOSSRepoPath);
        !ok) {
      return ok;
    }
  }
  if (!md->GPUOperatorNVAIERepoPath.empty()) {
    if (auto ok = pushBundleIfExists(ctx, *pusher, store, "gpu-operator-nvaie.tar",
                                     registry + "/" + md->GPUOperatorNVAIERepoPath);
        !ok) {
      return ok;
    }
  }
  if (auto ok = yamlRenderer.CreateYamlServiceConfigFunc(ctx, store, registry, ubuntu_repo_list, *md); !ok) return ok;

  std::string input = Join(store, "input-vusk.yml");
  auto bytes = base::ReadFile(input);
  if (!bytes) return base::Fail(base::Error::Wrap(bytes.error(), "failed to read " + input));
  // The same function as in the check, now with the destination registry, gives the bytes and
  // reference written to vusk.yml.
  auto rewritten = configLoader->SetImgpkgBundleRefFunc(*bytes, registry);
  if (!rewritten) return base::Fail(base::Error::Wrap(rewritten.error(), "failed to replace base URL in vusk.yml"));
  // Computed here only when input-vusk.yml could not be read before the pushes; any unreadable or
  // mismatched result stops before vusk.yml is written.
  if (!check) check = checkPushedVUSKBundle(ctx, *configLoader, store, *bytes, *md);
  if (check->unreadable) {
    return base::Fail(base::Error::Wrap(*check->unreadable, "failed to check vusk.yml against the local store"));
  }
  if (!check->mismatch.empty()) return base::Fail(refuseStore(check->mismatch));
  std::string out = Join(store, "vusk.yml");
  // vusk.yml is the last file written, only after every push, the rendering and the check
  // succeeded.
  if (auto ok = base::ReplaceFile(out, rewritten->bytes, 0600); !ok) {
    return base::Fail(base::Error::Wrap(ok.error(), "failed to write updated " + out));
  }
  logger->Print("Replaced imgpkgBundle.image in vusk.yml with: " + rewritten->reference);
  logger->Print("Successfully pushed VUSK artifacts to " + registry);
  return {};
}

}  // namespace amt::app

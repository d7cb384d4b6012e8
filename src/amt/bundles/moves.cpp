/*
 * Wraps the bundle facility for the mirroring flow. CopyBundle requires exactly one source and one
 * destination. It fills the facility's options with loggers, the signature flag and the client ID
 * carried in the context, then copies into a tar or into a repository. The tarball and registry
 * helpers fix its options for the store's two directions. Puller and Pusher call their function
 * fields with paths built from the store directory, and NewPuller and NewPusher fill those fields
 * with this file's helpers.
 */
#include "amt/bundles/moves.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "amt/logging/logger.h"
#include "lib/base/quote.h"
#include "lib/bundle/bundle.h"

namespace amt::bundles {
namespace {

// Only the address matters, as a context key that no other file can name; the value is never read.
const int clientIDKey = 0;

std::string clientIDFromContext(const base::Context& ctx) {
  // The cast holds because ContextWithClientID is the only code that stores under this key, always
  // a std::string; with nothing stored the ID is empty.
  if (auto v = ctx.Value(&clientIDKey)) return *std::static_pointer_cast<std::string>(v);
  return "";
}

// Comparing the two emptiness tests means exactly one is set: both empty or both set gives false.
bool hasOneSrc(const CopyBundleOptions& o) { return o.bundle_ref.empty() != o.tar_src.empty(); }
bool hasOneDst(const CopyBundleOptions& o) { return o.tar_dst.empty() != o.repo_dst.empty(); }

base::Result<void> copyToTar(const base::Context& ctx, const CopyBundleOptions& o, const bundle::Options& fo) {
  return bundle::CopyToTar(ctx, o.bundle_ref, o.tar_dst, fo);
}

base::Result<void> copyToRepository(const base::Context& ctx, const CopyBundleOptions& o, const bundle::Options& fo) {
  // A tar source takes precedence; otherwise the bundle is copied from its reference straight into
  // the repository.
  if (!o.tar_src.empty()) return bundle::CopyToRepository(ctx, o.tar_src, o.repo_dst, fo);
  return bundle::CopyBundleToRepository(ctx, o.bundle_ref, o.repo_dst, fo);
}

}  // namespace

base::Context ContextWithClientID(const base::Context& ctx, std::string client_id) {
  return base::WithValue(ctx, &clientIDKey, std::make_shared<std::string>(std::move(client_id)));
}

base::Result<void> CopyBundle(const base::Context& ctx, const CopyBundleOptions& opts) {
  logging::LoggerPtr logger = logging::LoggerFromContext(ctx);
  if (!hasOneSrc(opts)) return base::Fail("expected one source");
  if (!hasOneDst(opts)) return base::Fail("expected one destination");
  // The loggers live on this frame and fo holds only their addresses, so they last through the
  // copy below.
  logging::basicImageSetLogger image_logger(logger, 2);
  logging::basicBundleLogger bundle_logger(logger, 2);
  bundle::Options fo;
  fo.logger = &bundle_logger;
  fo.image_logger = &image_logger;
  fo.signatures = opts.include_signatures;
  fo.client_id = clientIDFromContext(ctx);
  // A tar destination decides the direction; otherwise the repository branch runs.
  if (!opts.tar_dst.empty()) return copyToTar(ctx, opts, fo);
  return copyToRepository(ctx, opts, fo);
}

base::Result<void> CopyBundleToTarball(const base::Context& ctx, const std::string& tar_path,
                                       const std::string& bundle_ref) {
  CopyBundleOptions o;
  o.bundle_ref = bundle_ref;
  o.tar_dst = tar_path;
  // Signatures travel with the bundle in both directions: into the tar here and from it into the
  // registry below.
  o.include_signatures = true;
  o.concurrency = 1;
  return CopyBundle(ctx, o);
}

base::Result<void> CopyBundleToRegistry(const base::Context& ctx, const std::string& tar_path,
                                        const std::string& repository) {
  CopyBundleOptions o;
  o.tar_src = tar_path;
  o.repo_dst = repository;
  o.include_signatures = true;
  o.concurrency = 1;
  return CopyBundle(ctx, o);
}

namespace {

base::Result<void> pullBundle(const base::Context& ctx, const std::string& ref, const std::string& directory) {
  logging::LoggerPtr logger = logging::LoggerFromContext(ctx);
  logging::basicBundleLogger bundle_logger(logger, 2);
  logger->Print("Pulling bundle " + base::Quote(ref) + " into " + directory);
  bundle::Options fo;
  fo.logger = &bundle_logger;
  fo.client_id = clientIDFromContext(ctx);
  if (auto ok = bundle::Pull(ctx, ref, directory, fo); !ok) {
    return base::Fail(
        base::Error::Wrap(ok.error(), "failed to pull bundle " + base::Quote(ref) + " into " + directory));
  }
  logger->Print("Pulled bundle into " + directory);
  return {};
}

}  // namespace

base::Result<void> PullBundle(const base::Context& ctx, const std::string& bundle_ref, const std::string& directory) {
  return pullBundle(ctx, bundle_ref, directory);
}

base::Result<TarRoot> ReadTarRoot(const base::Context& ctx, const std::string& tar_path) {
  auto root = bundle::ReadRootBundle(ctx, tar_path);
  if (!root) return base::Fail(root.error());
  return TarRoot{root->digest, root->tag, root->origin};
}

// The methods call only these fields, so any callable with the same signature can take the place
// of the real transfers.
Puller NewPuller() { return Puller{CopyBundleToTarball, PullBundle}; }
Pusher NewPusher() { return Pusher{CopyBundleToRegistry}; }

base::Result<void> Puller::PullVUSKBundle(const base::Context& ctx, const std::string& store, OCIImage& image) const {
  logging::LoggerPtr logger = logging::LoggerFromContext(ctx);
  std::string tar = (std::filesystem::path(store) / "vusk.tar").string();
  std::string ref = image.GetReference();
  logger->Print("Downloading VUSK bundle " + base::Quote(ref));
  if (auto ok = CopyToTarFunc(ctx, tar, ref); !ok) return ok;
  // Recorded only after the copy succeeded, as the file name within the store rather than the full
  // path.
  image.LocalStore = "vusk.tar";
  logger->Print("Successfully copied VUSK bundle to: " + tar);
  return {};
}

base::Result<void> Puller::PullBundleToTar(const base::Context& ctx, const std::string& store, const std::string& ref,
                                           const std::string& tar_name) const {
  logging::LoggerPtr logger = logging::LoggerFromContext(ctx);
  std::string tar = (std::filesystem::path(store) / tar_name).string();
  logger->Print("Downloading bundle " + base::Quote(ref) + " to " + tar);
  if (auto ok = CopyToTarFunc(ctx, tar, ref); !ok) return ok;
  logger->Print("Successfully copied bundle to: " + tar);
  return {};
}

base::Result<void> Pusher::PushBundle(const base::Context& ctx, const std::string& store, const std::string& tar_name,
                                      const std::string& repository) const {
  // An empty repository is refused before the file system is touched.
  if (repository.empty()) return base::Fail(ErrDestinationRegistryEmpty());
  logging::LoggerPtr logger = logging::LoggerFromContext(ctx);
  std::string tar = (std::filesystem::path(store) / tar_name).string();
  struct stat st {};
  // Any stat failure, not only a missing file, is reported as "bundle tar not found", with the
  // errno text wrapped inside.
  if (::stat(tar.c_str(), &st) != 0) {
    return base::Fail(base::Error::Wrap(base::ErrnoError("stat " + tar, errno), "bundle tar not found"));
  }
  logger->Print("Pushing bundle " + tar_name + " to " + repository);
  if (auto ok = PushBundleFunc(ctx, tar, repository); !ok) {
    return base::Fail(base::Error::Wrap(ok.error(), "failed to push bundle " + tar_name));
  }
  logger->Print("Successfully pushed bundle " + tar_name + " to " + repository);
  return {};
}

}  // namespace amt::bundles

// Moving bundles for mirroring: into tar files in the local store, from there
// into a registry, and a bundle's files into a directory.
#pragma once

#include <functional>
#include <string>

#include "amt/bundles/reference.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace amt::bundles {

struct CopyBundleOptions {
  // Source: exactly one of these.
  std::string bundle_ref;
  std::string tar_src;
  // Destination: exactly one of these.
  std::string tar_dst;
  std::string repo_dst;
  bool include_signatures = false;
  // Transfers the facility may run at once; it moves one image or layer at a
  // time, which keeps within any value of 1 or more.
  int concurrency = 1;
};

// The program's name for registry token exchanges, carried down from the
// command to every bundle transfer it starts.
base::Context ContextWithClientID(const base::Context& ctx, std::string client_id);

base::Result<void> CopyBundle(const base::Context& ctx, const CopyBundleOptions& opts);
base::Result<void> CopyBundleToTarball(const base::Context& ctx, const std::string& tar_path,
                                       const std::string& bundle_ref);
base::Result<void> CopyBundleToRegistry(const base::Context& ctx, const std::string& tar_path,
                                        const std::string& repository);
base::Result<void> PullBundle(const base::Context& ctx, const std::string& bundle_ref, const std::string& directory);

using CopyToTarFn =
    std::function<base::Result<void>(const base::Context&, const std::string& tar_path, const std::string& bundle_ref)>;
using BundlePullFn = std::function<base::Result<void>(const base::Context&, const std::string& bundle_ref,
                                                      const std::string& directory)>;
using PushBundleFn =
    std::function<base::Result<void>(const base::Context&, const std::string& tar_path, const std::string& repository)>;

struct Puller {
  CopyToTarFn CopyToTarFunc;
  BundlePullFn BundlePullFunc;

  // Copies the platform bundle into "vusk.tar" of the store and records that
  // in `image`.
  base::Result<void> PullVUSKBundle(const base::Context& ctx, const std::string& store, OCIImage& image) const;
  base::Result<void> PullBundleToTar(const base::Context& ctx, const std::string& store, const std::string& ref,
                                     const std::string& tar_name) const;
};

struct Pusher {
  PushBundleFn PushBundleFunc;

  base::Result<void> PushBundle(const base::Context& ctx, const std::string& store, const std::string& tar_name,
                                const std::string& repository) const;
};

Puller NewPuller();
Pusher NewPusher();

// The root bundle of a tar file of the local store: the digest of its
// manifest, the tag it was copied by (empty when it was copied by digest)
// and the reference by digest it was copied from.
struct TarRoot {
  std::string Digest;
  std::string Tag;
  std::string OrigRef;
};
base::Result<TarRoot> ReadTarRoot(const base::Context& ctx, const std::string& tar_path);

}  // namespace amt::bundles

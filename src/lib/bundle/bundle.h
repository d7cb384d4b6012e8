// Image-bundle relocation: a bundle (an image whose configuration carries the
// bundle label, with one layer holding its files and its images lock) is
// copied with every image it references and their signatures into a tar file,
// such a tar file is imported into one repository, and a bundle's files are
// pulled into a directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace bundle {

enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError };

// Where the facility's messages go; the caller adapts it to its own logger.
// May be called from any thread.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(LogLevel level, std::string_view message) = 0;
};

struct Options {
  // Messages about the bundle operation, and progress of the image set
  // (which images and layers move). Either may be null: nothing is logged.
  Logger* logger = nullptr;
  Logger* image_logger = nullptr;
  // Look for each image's signature image and copy it too.
  bool signatures = true;

  // Environment the access reads (IMGPKG_REGISTRY_*, SSL_CERT_FILE,
  // SSL_CERT_DIR) as "NAME=value" entries; empty: the process environment.
  std::vector<std::string> environment;
  // The Docker-style client configuration; empty: its default location.
  std::string docker_config;
  // The program's name, sent with refresh-token exchanges.
  std::string client_id;
  // Pause between attempts of a failing credential store.
  std::chrono::milliseconds credential_retry_delay{2000};

  // Limits on what a pull extracts from a bundle layer.
  int64_t max_extract_bytes = int64_t{8} << 30;
  int64_t max_extract_entries = 1000000;
};

// Copies the bundle `bundle_ref`, the images of its lock (nested bundles to
// any depth) and their signatures into a tar file at `tar_path`, one image or
// layer at a time. The file takes that name only once it is complete,
// replacing the one there in one step, with that file's mode and owner; on
// failure the old one stays. A symbolic link at `tar_path` is refused.
base::Result<void> CopyToTar(const base::Context& ctx, const std::string& bundle_ref, const std::string& tar_path,
                             const Options& options = {});

// Imports a tar file written by CopyToTar into the repository `repository`
// ("registry/path"), after checking every digest in it; a file with an entry
// name twice or without exactly one root bundle is refused.
base::Result<void> CopyToRepository(const base::Context& ctx, const std::string& tar_path,
                                    const std::string& repository, const Options& options = {});

// Copies the bundle `bundle_ref` with everything CopyToTar would take
// straight into `repository`, through a tar file that has no name.
base::Result<void> CopyBundleToRepository(const base::Context& ctx, const std::string& bundle_ref,
                                          const std::string& repository, const Options& options = {});

// The root bundle of a tar file that CopyToTar wrote: its manifest's digest,
// the tag it was copied by (empty for a copy by digest) and the reference by
// digest it was copied from.
struct RootBundle {
  std::string digest, tag, origin;
};

// Reads the root bundle of the tar file `tar_path`, which must pass the
// checks of an import on its layout: every entry once, exactly one root
// bundle, the root's manifest matching its digest.
base::Result<RootBundle> ReadRootBundle(const base::Context& ctx, const std::string& tar_path);

// Removes `directory`, creates it again and extracts the bundle's files into it.
base::Result<void> Pull(const base::Context& ctx, const std::string& bundle_ref, const std::string& directory,
                        const Options& options = {});

}  // namespace bundle

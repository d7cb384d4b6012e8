// Graph copy: a manifest and everything it names, from a source to a
// destination, blobs first and the root last, a few transfers at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/oci/target.h"
#include "lib/oci/types.h"

namespace oci {

// A destination that stores a manifest under a tag (or its digest) in one
// step, rather than by digest and then tagged.
class ReferencePusher {
 public:
  virtual ~ReferencePusher() = default;
  virtual base::Result<void> PushManifestAs(const base::Context& ctx, const Descriptor& desc, std::string_view bytes,
                                            const std::string& reference) = 0;
};

// Observers of one copy, called from the transfer threads. Every transfer
// that starts ends with exactly one of on_done and on_fail.
struct CopyHooks {
  std::function<void(const Descriptor&)> on_start;
  std::function<void(const Descriptor&, int64_t bytes)> on_bytes;
  std::function<void(const Descriptor&)> on_done;
  std::function<void(const Descriptor&, const base::Error&)> on_fail;
  // The destination already holds it: nothing is transferred.
  std::function<void(const Descriptor&)> on_skipped;
};

// A copy holds the manifests of its graph in memory, at most this many bytes
// of them in all.
inline constexpr int64_t kMaxGraphManifestBytes = int64_t{16} << 20;

struct CopyOptions {
  int concurrency = 3;
  CopyHooks hooks;
};

// The successors of a manifest or index node, in order: config then layers,
// or the index's manifests; none for anything else.
base::Result<std::vector<Descriptor>> Successors(const Descriptor& node, std::string_view bytes);

// Resolves `src_ref` in `src`, copies every successor the destination lacks
// (content equal in media type, digest and size once), then stores the root,
// under `dst_ref` when it is not empty. The first failure cancels the other
// transfers; the copy returns once every transfer has ended. Nothing already
// stored is removed.
base::Result<Descriptor> Copy(const base::Context& ctx, ReadOnlyTarget& src, const std::string& src_ref, Target& dst,
                              const std::string& dst_ref, const CopyOptions& options = {});

}  // namespace oci

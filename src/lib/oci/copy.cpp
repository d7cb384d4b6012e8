/*
 * Copies a manifest and every blob and manifest it names from a source target to a destination.
 * Copy hands the work to a Copier, which resolves and fetches the root, then walks its successors
 * depth first. The walk skips content already met, keeps blobs in one list and nested manifests in
 * post-order in another, and bounds the manifest bytes held in memory. Blobs then go through a
 * pool of worker threads that share an atomic index, and the first failure is kept under a mutex
 * and cancels the rest. Only when every blob has succeeded are nested manifests pushed, children
 * first, and the root last.
 */
#include "lib/oci/copy.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "lib/base/quote.h"
#include "lib/oci/registry.h"

namespace oci {
namespace {

// Feeds the byte counts of a transfer to the hooks.
class HookedStream : public ReadStream {
 public:
  // Holds references only: the inner stream, descriptor and hooks must outlive it, as they do for
  // the stack objects Send builds around each push.
  HookedStream(ReadStream& inner, const Descriptor& desc, const CopyHooks& hooks)
      : inner_(inner), desc_(desc), hooks_(hooks) {}
  base::Result<size_t> Read(char* buf, size_t size) override {
    auto n = inner_.Read(buf, size);
    // Only a successful read of at least one byte reaches on_bytes; an error or the end of the
    // stream reports nothing.
    if (n && *n > 0 && hooks_.on_bytes) hooks_.on_bytes(desc_, static_cast<int64_t>(*n));
    return n;
  }
  // Passes the question on, so a destination asking what the stream was verified against gets the
  // inner stream's answer through the wrapper.
  const Descriptor* VerifiedAgainst() const override { return inner_.VerifiedAgainst(); }

 private:
  ReadStream& inner_;
  const Descriptor& desc_;
  const CopyHooks& hooks_;
};

using ContentKey = std::tuple<std::string, std::string, int64_t>;
// The identity used to skip duplicates: two descriptors with one digest but a different media type
// or size are both copied.
ContentKey KeyOf(const Descriptor& d) { return {d.media_type, d.digest, d.size}; }

// A manifest keeps its fetched bytes, so pushing it later needs no second fetch from the source.
struct Node {
  Descriptor desc;
  std::string bytes;  // manifests only
};

class Copier {
 public:
  Copier(ReadOnlyTarget& src, Target& dst, const CopyOptions& options) : src_(src), dst_(dst), options_(options) {}

  base::Result<Descriptor> Run(const base::Context& parent, const std::string& src_ref, const std::string& dst_ref) {
    auto root = src_.Resolve(parent, src_ref);
    if (!root) return base::Fail(root.error());
    if (!IsManifestMediaType(root->media_type)) {
      return base::Fail("copying " + src_ref + ": root of media type " + base::Quote(root->media_type) +
                        " is not a manifest");
    }
    auto root_bytes = FetchManifest(parent, *root);
    if (!root_bytes) return base::Fail(root_bytes.error());
    root_digest_ = root->digest;
    // The root's bytes count against the graph limit from the start, so Plan's budget covers the
    // root as well.
    held_ = static_cast<int64_t>(root_bytes->size());
    // Marking the root as seen means a graph that names the root again does not queue it as its
    // own child.
    seen_.insert(KeyOf(*root));
    if (auto ok = Plan(parent, *root, *root_bytes, 0); !ok) return base::Fail(ok.error());

    // Blob transfers run under a child context, so a failing worker can stop its peers without
    // cancelling the caller's context.
    auto [ctx, cancel] = base::WithCancel(parent);
    TransferAll(ctx, cancel);
    cancel();
    // A transfer's own error is reported ahead of the parent context's, which is only reported
    // when no transfer failed.
    if (first_error_) return base::Fail(*first_error_);
    if (auto err = parent.Err()) return base::Fail(*err);

    // Nested manifests, children before parents, then the root.
    for (const auto& m : manifests_) {
      // manifests_ is in post-order, so every manifest's children are already stored when it is
      // pushed; each one is still checked for existence first.
      auto ok = Transfer(parent, m.desc, &m.bytes, "");
      if (!ok) return base::Fail(ok.error());
    }
    Node r{*root, std::move(*root_bytes)};
    // The root skips the existence check, so the reference is written even when the destination
    // already holds the content; an empty dst_ref stores it by digest only.
    if (auto ok = Transfer(parent, r.desc, &r.bytes, dst_ref.empty() ? "" : dst_ref, /*check_exists=*/false); !ok) {
      return base::Fail(ok.error());
    }
    return r.desc;
  }

 private:
  base::Result<std::string> FetchManifest(const base::Context& ctx, const Descriptor& desc) {
    // The declared size is refused before any fetch, and ReadAllLimited also bounds the bytes
    // actually read, in case the stream runs longer than declared.
    if (desc.size > kMaxManifestBytes) {
      return base::Fail("manifest " + desc.digest + " of " + std::to_string(desc.size) +
                        " bytes exceeds the limit of " + std::to_string(kMaxManifestBytes) + " bytes");
    }
    auto in = src_.Fetch(ctx, desc);
    if (!in) return base::Fail(in.error());
    return ReadAllLimited(**in, kMaxManifestBytes);
  }

  // Orders the graph below `node`: blobs into blobs_, manifests (post-order)
  // into manifests_.
  base::Result<void> Plan(const base::Context& ctx, const Descriptor& node, const std::string& bytes, int depth) {
    // The root is depth 0, so manifests at depths 0 through 16 are allowed; a manifest at depth 17
    // fails here only after it has been fetched.
    if (depth > 16) return base::Fail("manifest graph nested too deeply at " + node.digest);
    auto succ = Successors(node, bytes);
    if (!succ) return base::Fail(succ.error());
    for (const auto& d : *succ) {
      // seen_ spans the whole graph, so a layer shared by several manifests is queued once, and a
      // graph that names a manifest again does not recurse into it a second time.
      if (!seen_.insert(KeyOf(d)).second) continue;
      if (IsManifestMediaType(d.media_type)) {
        // Written as a subtraction so that adding a large size cannot overflow held_. With 15 MiB
        // already held, a 2 MiB child is refused before it is fetched.
        if (d.size > kMaxGraphManifestBytes - held_) {
          return base::Fail("manifests of " + root_digest_ + " exceed the limit of " +
                            std::to_string(kMaxGraphManifestBytes) + " bytes in all");
        }
        auto child = FetchManifest(ctx, d);
        if (!child) return base::Fail(child.error());
        // The bytes actually read are charged, not the declared size.
        held_ += static_cast<int64_t>(child->size());
        if (auto ok = Plan(ctx, d, *child, depth + 1); !ok) return ok;
        // Appended only after its own subtree, which gives the post-order Run relies on.
        manifests_.push_back(Node{d, std::move(*child)});
      } else {
        blobs_.push_back(d);
      }
    }
    return {};
  }

  void TransferAll(const base::Context& ctx, const base::CancelFunc& cancel) {
    // At least one worker even when concurrency is 0 or negative, and never more workers than
    // blobs. With concurrency 3 and two blobs, two threads start; with no blobs, none start.
    size_t workers = std::min<size_t>(blobs_.size(), static_cast<size_t>(std::max(1, options_.concurrency)));
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (size_t w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        for (;;) {
          // fetch_add hands each index to exactly one worker; a worker stops once the index runs
          // past the list or the context is done.
          size_t i = next.fetch_add(1);
          if (i >= blobs_.size() || ctx.Done()) return;
          auto ok = Transfer(ctx, blobs_[i], nullptr, "");
          if (!ok) {
            std::lock_guard<std::mutex> lock(mu_);
            // Only the first error is kept; later ones, often caused by the cancellation itself,
            // are dropped.
            if (!first_error_) first_error_ = ok.error();
            cancel();
            return;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
  }

  base::Result<void> Transfer(const base::Context& ctx, const Descriptor& desc, const std::string* bytes,
                              const std::string& reference, bool check_exists = true) {
    const auto& hooks = options_.hooks;
    if (check_exists) {
      // An Exists error fails the transfer before on_start, so no hook hears of it at all.
      auto exists = dst_.Exists(ctx, desc);
      if (!exists) return base::Fail(exists.error());
      if (*exists) {
        if (hooks.on_skipped) hooks.on_skipped(desc);
        return {};
      }
    }
    if (hooks.on_start) hooks.on_start(desc);
    auto ok = Send(ctx, desc, bytes, reference);
    if (!ok) {
      if (hooks.on_fail) hooks.on_fail(desc, ok.error());
      return ok;
    }
    if (hooks.on_done) hooks.on_done(desc);
    return {};
  }

  base::Result<void> Send(const base::Context& ctx, const Descriptor& desc, const std::string* bytes,
                          const std::string& reference) {
    if (bytes) {
      if (!reference.empty()) {
        if (auto* rp = dynamic_cast<ReferencePusher*>(&dst_)) {
          // The whole manifest is reported to on_bytes in one call, before the push and whatever
          // its outcome.
          if (options_.hooks.on_bytes) options_.hooks.on_bytes(desc, static_cast<int64_t>(bytes->size()));
          return rp->PushManifestAs(ctx, desc, *bytes, reference);
        }
      }
      // Without a ReferencePusher, or without a reference, the manifest is pushed by digest as a
      // stream and then tagged, unless the reference is the digest itself.
      StringReadStream in(*bytes);
      HookedStream hooked(in, desc, options_.hooks);
      if (auto ok = dst_.Push(ctx, desc, hooked); !ok) return ok;
      if (!reference.empty() && reference != desc.digest) return dst_.Tag(ctx, desc, reference);
      return {};
    }
    // A blob streams straight from the source into the destination; nothing is buffered here.
    auto in = src_.Fetch(ctx, desc);
    if (!in) return base::Fail(in.error());
    HookedStream hooked(**in, desc, options_.hooks);
    return dst_.Push(ctx, desc, hooked);
  }

  ReadOnlyTarget& src_;
  Target& dst_;
  const CopyOptions& options_;
  std::set<ContentKey> seen_;
  std::string root_digest_;
  int64_t held_ = 0;  // bytes of the manifests in memory
  std::vector<Descriptor> blobs_;
  std::vector<Node> manifests_;
  std::mutex mu_;
  std::optional<base::Error> first_error_;
};

}  // namespace

// Any media type other than the four manifest kinds has no successors, as with a config or a
// layer. Every successor's digest and size is checked here, so a malformed manifest fails during
// planning rather than during a transfer.
base::Result<std::vector<Descriptor>> Successors(const Descriptor& node, std::string_view bytes) {
  std::vector<Descriptor> out;
  if (node.media_type == kMediaTypeImageManifest || node.media_type == kMediaTypeDockerManifest) {
    auto m = ParseManifest(bytes);
    if (!m) return base::FailWrap(m.error(), "decoding manifest " + node.digest);
    out.push_back(m->config);
    out.insert(out.end(), m->layers.begin(), m->layers.end());
  } else if (node.media_type == kMediaTypeImageIndex || node.media_type == kMediaTypeDockerManifestList) {
    auto i = ParseIndex(bytes);
    if (!i) return base::FailWrap(i.error(), "decoding index " + node.digest);
    out = i->manifests;
  }
  for (const auto& d : out) {
    if (auto ok = ValidateDigest(d.digest); !ok) return base::FailWrap(ok.error(), "manifest " + node.digest);
    if (d.size < 0) return base::Fail("manifest " + node.digest + ": negative size for " + d.digest);
  }
  return out;
}

base::Result<Descriptor> Copy(const base::Context& ctx, ReadOnlyTarget& src, const std::string& src_ref, Target& dst,
                              const std::string& dst_ref, const CopyOptions& options) {
  // A Copier carries the state of one call and keeps a reference to options, so it cannot outlive
  // the call.
  Copier copier(src, dst, options);
  return copier.Run(ctx, src_ref, dst_ref);
}

}  // namespace oci

// The distribution protocol under /v2/ of a registry: ping, manifests, blobs,
// tags. Repository is the registry side of graph copies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/http/http.h"
#include "lib/oci/auth.h"
#include "lib/oci/copy.h"
#include "lib/oci/reference.h"
#include "lib/oci/target.h"
#include "lib/oci/types.h"

namespace oci {

// Manifests are read whole and never beyond this.
inline constexpr int64_t kMaxManifestBytes = 4 << 20;

// The Content-Length of an answer when it has one that HTTP allows: decimal
// digits only, within range.
std::optional<int64_t> ContentLength(const http::Response& resp);

// The Accept list of manifest requests.
const std::vector<std::string>& ManifestMediaTypes();
bool IsManifestMediaType(const std::string& media_type);

class Registry {
 public:
  // `host` is a registry host name or address with an optional port; it is
  // checked here.
  static base::Result<Registry> New(std::string host, std::shared_ptr<AuthClient> client);

  // GET /v2/: success only on 200 from this registry, not from wherever a
  // redirect led.
  base::Result<void> Ping(const base::Context& ctx);

  bool plain_http = false;
  const std::string& Host() const { return host_; }
  std::string BaseUrl() const { return (plain_http ? "http://" : "https://") + host_; }

 private:
  Registry(std::string host, std::shared_ptr<AuthClient> client) : host_(std::move(host)), client_(std::move(client)) {}
  std::string host_;
  std::shared_ptr<AuthClient> client_;
};

class Repository : public Target, public ReferencePusher {
 public:
  // `ref` names the registry and repository; its reference part is ignored.
  Repository(const Reference& ref, std::shared_ptr<AuthClient> client, bool plain_http = false);

  base::Result<Descriptor> Resolve(const base::Context& ctx, const std::string& reference) override;
  // Blobs stream; manifests are read whole (at most kMaxManifestBytes). The
  // stream checks size and digest at its end.
  base::Result<std::unique_ptr<ReadStream>> Fetch(const base::Context& ctx, const Descriptor& desc) override;
  // Held only when the registry answers 200 with the descriptor's size (and,
  // when it names one, its digest).
  base::Result<bool> Exists(const base::Context& ctx, const Descriptor& desc) override;
  // Manifests (by their media type) go to /manifests/<digest>; anything else
  // is a blob upload: POST, then PUT to the returned location. A location
  // that leads from HTTPS to plain HTTP is refused, as a redirect would be.
  base::Result<void> Push(const base::Context& ctx, const Descriptor& desc, ReadStream& content) override;
  base::Result<void> Tag(const base::Context& ctx, const Descriptor& desc, const std::string& reference) override;

  // A blob sent into an upload session that the registry keeps apart until
  // CommitBlob stores it under its digest (which the registry checks then);
  // CancelBlob drops it. Until the commit nothing of it is in the repository,
  // so that content can be sent before every check of a set has passed.
  struct StagedBlob {
    Descriptor desc;
    std::string location;  // the session, as the registry last named it
  };
  base::Result<StagedBlob> StageBlob(const base::Context& ctx, const Descriptor& desc, ReadStream& content);
  base::Result<void> CommitBlob(const base::Context& ctx, const StagedBlob& staged);
  // Best effort: a session left behind is the registry's to expire.
  void CancelBlob(const base::Context& ctx, const StagedBlob& staged);

  // A manifest under a tag (or its digest) in one request.
  base::Result<void> PushReference(const base::Context& ctx, const Descriptor& desc, std::string_view manifest,
                                   const std::string& reference);
  base::Result<void> PushManifestAs(const base::Context& ctx, const Descriptor& desc, std::string_view bytes,
                                    const std::string& reference) override {
    return PushReference(ctx, desc, bytes, reference);
  }
  // A manifest by tag or digest: its descriptor and bytes, checked.
  struct Fetched {
    Descriptor desc;
    std::string bytes;
  };
  base::Result<Fetched> FetchReference(const base::Context& ctx, const std::string& reference);
  // Deletes a manifest or a blob by digest.
  base::Result<void> Delete(const base::Context& ctx, const Descriptor& desc);

  const Reference& Ref() const { return ref_; }

 private:
  std::string Url(const std::string& suffix) const;
  // POST of a new upload session; its URL.
  base::Result<std::string> StartUpload(const base::Context& ctx);
  std::vector<std::string> Scope(const std::string& actions) const;
  base::Result<Fetched> GetManifest(const base::Context& ctx, const std::string& reference, const Descriptor* expected);

  Reference ref_;
  std::shared_ptr<AuthClient> client_;
  bool plain_http_;
};

}  // namespace oci

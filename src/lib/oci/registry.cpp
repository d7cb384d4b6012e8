/*
 * Speaks the registry's /v2/ HTTP protocol for a Registry host and for a Repository within it,
 * sending each request through the shared AuthClient with a pull, push or delete scope on the
 * repository. Manifests are read whole, capped at kMaxManifestBytes, and checked against their
 * digest by GetManifest, which Resolve, Fetch, FetchReference and Tag all rely on. Blobs are
 * fetched through BlobStream, whose pipe checks size and digest as the reader drains it. Manifest
 * pushes are single PUTs; blobs go through an upload session opened by StartUpload, either
 * finished in one PUT or held open by StageBlob until CommitBlob or CancelBlob. Any URL the
 * registry names for a later request is resolved against the answering URL and refused if it leads
 * from HTTPS to plain HTTP.
 */
#include "lib/oci/registry.h"

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/crypto/sha256.h"
#include "lib/oci/blob_pipe.h"
#include "lib/oci/verify.h"

namespace oci {
namespace {

// Cap on the bytes kept from a non-success answer body, used only to explain the failure: 64 KiB.
constexpr size_t kMaxErrorBody = 64u << 10;

// A Content-Type of "application/json; charset=utf-8" gives "application/json"; with no header the
// result is an empty string.
std::string MediaTypeOf(const http::Response& r) {
  std::string ct = r.headers.Get("Content-Type").value_or("");
  if (auto semi = ct.find(';'); semi != std::string::npos) ct = ct.substr(0, semi);
  return std::string(base::TrimSpace(ct));
}

// Error label: the method and the quoted URL in its redacted form, or the raw URL when it does not
// parse.
std::string Where(const std::string& method, const std::string& url) {
  auto u = http::ParseUrl(url);
  return method + " " + base::Quote(u ? u->Redacted() : url);
}

// A blob's response body, received on a thread of its own into a pipe that
// hashes it beside the reader; size and digest are checked before the reader
// sees the end.
class BlobStream : public ReadStream {
 public:
  // The pipe is built from the descriptor, so the size and digest the bytes are held to are fixed
  // before any byte arrives.
  explicit BlobStream(const Descriptor& desc) : pipe_(desc) {}
  // Lets a destination skip hashing the bytes again, since the pipe already checks them.
  const Descriptor* VerifiedAgainst() const override { return &pipe_.descriptor(); }
  ~BlobStream() override {
    // A transfer waiting for room in the pipe gives up, then the connection.
    pipe_.Close();
    if (cancel_) cancel_();
    // The transfer thread holds `this`, so it must have returned before the members it touches go;
    // closing and cancelling first keep this join from waiting on a stalled transfer.
    if (thread_.joinable()) thread_.join();
  }

  // Runs the transfer; gives once the response head is in (or the transfer
  // has failed before it).
  base::Result<void> Start(const base::Context& parent, std::shared_ptr<AuthClient> client, http::Request req,
                           std::vector<std::string> scopes) {
    // The transfer runs under its own cancellable child of `parent`, so the destructor can stop it
    // without cancelling the caller's context.
    auto [ctx, cancel] = base::WithCancel(parent);
    cancel_ = cancel;
    // The context, request and scopes are captured by value, because Start returns while the
    // transfer is still running.
    thread_ = std::thread([this, ctx = ctx, client, req = std::move(req), scopes = std::move(scopes)] {
      std::string error_body;
      int status = 0;
      auto resp = client->Stream(
          ctx, req, scopes,
          [&](const http::Response& head) -> base::Result<void> {
            // Only a 200 head releases Start early; for any other status Start waits until the
            // whole answer, body included, is in.
            status = head.status;
            if (status == 200) SetHead(true, std::nullopt);
            return {};
          },
          [&](std::string_view chunk) -> base::Result<void> {
            // A non-200 body never reaches the pipe; it is kept for the error message, and
            // appending stops once the kept text reaches kMaxErrorBody.
            if (status != 200) {
              if (error_body.size() < kMaxErrorBody) error_body.append(chunk);
              return {};
            }
            // Success bytes go to the pipe; a full pipe holds the transfer here until the reader
            // makes room or the context is cancelled.
            return pipe_.Put(ctx, chunk);
          });
      // A transport failure or a non-200 status becomes the error the pipe is ended with.
      std::optional<base::Error> err;
      if (!resp) {
        err = resp.error();
      } else if (resp->status != 200) {
        err = ResponseError(req, *resp, error_body);
      }
      pipe_.End(err);
      // The finished mark is set even after a 200 head, so a Start that is still waiting is woken
      // in every case.
      SetHead(false, err);
    });
    std::unique_lock<std::mutex> lock(mu_);
    // Waits for whichever comes first: a 200 head or the end of the transfer.
    cv_.wait(lock, [&] { return head_ok_ || finished_; });
    // A failure before any 200 head becomes Start's error. Once the head was 200, later failures
    // reach the caller only through Read.
    if (!head_ok_ && err_) return base::Fail(*err_);
    return {};
  }

  // The size and digest checks live in the pipe; this stream adds none of its own.
  base::Result<size_t> Read(char* buf, size_t size) override { return pipe_.Read(buf, size); }

 private:
  // `ok` records a 200 head; otherwise it records the transfer's end together with its error, if
  // any. Both cases wake Start.
  void SetHead(bool ok, std::optional<base::Error> err) {
    std::lock_guard<std::mutex> lock(mu_);
    if (ok) {
      head_ok_ = true;
    } else {
      finished_ = true;
      err_ = std::move(err);
    }
    cv_.notify_all();
  }

  BlobPipe pipe_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Written only under mu_; these flags are what Start's wait watches.
  bool head_ok_ = false, finished_ = false;
  std::optional<base::Error> err_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

// A URL that the answer to `req` names (an upload location, the next page),
// already resolved against the URL that answered. Like a redirect, it may not
// lead from HTTPS to plain HTTP, where the request it names would carry
// credentials and content in clear.
base::Result<void> StaysOnHttps(const http::Request& req, const http::Response& resp, const std::string& named,
                                const std::string& what) {
  // The origin is the URL that finally answered, after redirects, or the request's own URL when
  // the response gives none.
  auto from = http::ParseUrl(resp.url.empty() ? req.url : resp.url);
  auto to = http::ParseUrl(named);
  // A URL that does not parse is let through here; only a parsed step from HTTPS to plain HTTP is
  // refused.
  if (from && to && http::LeavesHttps(*from, *to)) {
    return base::Fail(Where(req.method, req.url) + ": " + what + " " + base::Quote(to->Redacted()) +
                      " refused: it is plain HTTP, and credentials and content for a registry reached over HTTPS "
                      "never travel in clear");
  }
  return {};
}

// The upload location that the answer to `req` names.
base::Result<std::string> UploadLocation(const http::Request& req, const http::Response& resp,
                                         const std::string& location) {
  // A relative Location such as "/v2/lib/app/blobs/uploads/abc" is resolved against the answering
  // URL, which gives a full URL on that host.
  auto url = http::ResolveUrl(resp.url.empty() ? req.url : resp.url, location);
  if (!url) return base::Fail(url.error());
  if (auto ok = StaysOnHttps(req, resp, *url, "upload location"); !ok) return base::Fail(ok.error());
  return url;
}

}  // namespace

// A length that does not fit is no length: read as anything else, it would
// pass for a small one.
std::optional<int64_t> ContentLength(const http::Response& resp) {
  auto text = resp.headers.Get("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  int64_t n = 0;
  const char* end = text->data() + text->size();
  // from_chars accepts a leading minus, so the first character must be a digit; "-1" therefore
  // gives no length.
  if (!std::isdigit(static_cast<unsigned char>((*text)[0]))) return std::nullopt;
  auto [stop, ec] = std::from_chars(text->data(), end, n);
  // Trailing text such as "12 bytes" also gives no length, as does a value outside the int64
  // range.
  if (ec != std::errc{} || stop != end) return std::nullopt;
  return n;
}

const std::vector<std::string>& ManifestMediaTypes() {
  // Built once. This order is the order of the Accept header sent with every manifest request.
  static const std::vector<std::string> types = {kMediaTypeImageManifest, kMediaTypeImageIndex,
                                                 kMediaTypeDockerManifest, kMediaTypeDockerManifestList};
  return types;
}

bool IsManifestMediaType(const std::string& media_type) {
  // An exact match against the four types, so a value that carries parameters does not match.
  for (const auto& t : ManifestMediaTypes()) {
    if (t == media_type) return true;
  }
  return false;
}

base::Result<Registry> Registry::New(std::string host, std::shared_ptr<AuthClient> client) {
  // A malformed host fails before any request is made; a null client is replaced by one with
  // default options.
  if (auto ok = ValidateRegistry(host); !ok) return base::Fail(ok.error());
  if (!client) client = std::make_shared<AuthClient>(AuthClientOptions{});
  return Registry(std::move(host), std::move(client));
}

base::Result<void> Registry::Ping(const base::Context& ctx) {
  http::Request req;
  req.url = BaseUrl() + "/v2/";
  // No scope is asked for; any body of a non-200 answer is capped at kMaxErrorBody for the error
  // message.
  auto resp = client_->Do(ctx, req, {}, kMaxErrorBody);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Fail(ResponseError(req, *resp, resp->body));
  // A 200 from wherever a redirect led says nothing of this registry, nor
  // of the credentials it was to check.
  auto asked = http::ParseUrl(req.url);
  auto answered = http::ParseUrl(resp->url);
  // Origins are compared, so a redirect that stays within the registry's own origin still passes.
  if (asked && answered && http::Origin(*answered) != http::Origin(*asked)) {
    return base::Fail(Where(req.method, req.url) + ": answered by " + base::Quote(answered->Redacted()) +
                      " after a redirect, not by the registry");
  }
  return {};
}

Repository::Repository(const Reference& ref, std::shared_ptr<AuthClient> client, bool plain_http)
    : ref_{ref.registry, ref.repository, ""}, client_(std::move(client)), plain_http_(plain_http) {
  // As in Registry::New, a null client becomes a default one.
  if (!client_) client_ = std::make_shared<AuthClient>(AuthClientOptions{});
}

std::string Repository::Url(const std::string& suffix) const {
  return std::string(plain_http_ ? "http://" : "https://") + ref_.registry + "/v2/" + ref_.repository + suffix;
}

std::vector<std::string> Repository::Scope(const std::string& actions) const {
  // One scope per request: this repository with comma-separated actions such as "pull,push".
  return {RepositoryScope(ref_.repository, actions)};
}

base::Result<Descriptor> Repository::Resolve(const base::Context& ctx, const std::string& reference) {
  // A reference that passes the digest check is treated as a digest; anything else must be a valid
  // tag.
  bool by_digest = CheckDigest(reference).has_value();
  if (!by_digest) {
    if (auto ok = ValidateTag(reference); !ok) return base::Fail(ok.error());
  }
  http::Request req;
  // HEAD yields the descriptor without the body; Accept lists every manifest type this code can
  // read.
  req.method = "HEAD";
  req.url = Url("/manifests/" + reference);
  req.headers.Set("Accept", base::Join(ManifestMediaTypes(), ", "));
  auto resp = client_->Do(ctx, req, Scope("pull"), kMaxErrorBody);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) {
    auto err = ResponseError(req, *resp, resp->body);
    // A 404 is rewrapped with the kNotFound kind, so callers can tell absence apart from other
    // failures.
    if (resp->status == 404) {
      return base::Fail(base::Error::Wrap(err, reference + ": not found").SetKind(base::ErrorKind::kNotFound));
    }
    return base::Fail(err);
  }
  Descriptor d;
  d.media_type = MediaTypeOf(*resp);
  d.digest = resp->headers.Get("Docker-Content-Digest").value_or("");
  auto length = ContentLength(*resp);
  // The full GET is also used when the length is missing or unusable. Its descriptor, hashed and
  // sized from the body itself, is returned as it is.
  if (d.digest.empty() || !length) {
    // Without the digest in the head, the manifest itself tells.
    auto f = GetManifest(ctx, reference, nullptr);
    if (!f) return base::Fail(f.error());
    return f->desc;
  }
  // When asked by digest, the answer must name that same digest.
  if (by_digest && d.digest != reference) {
    return base::Fail(Where(req.method, req.url) + ": registry answered digest " + base::Quote(d.digest) + " for " +
                      reference);
  }
  // A tag's answer is accepted only if the digest it names is well formed.
  if (auto ok = CheckDigest(d.digest); !ok) {
    return base::Fail(Where(req.method, req.url) + ": invalid digest " + base::Quote(d.digest));
  }
  d.size = *length;
  // A manifest over the cap is refused here already, since GetManifest would refuse to read it.
  if (d.size > kMaxManifestBytes) {
    return base::Fail(Where(req.method, req.url) + ": manifest size " + std::to_string(d.size) +
                      " exceeds the limit of " + std::to_string(kMaxManifestBytes) + " bytes");
  }
  return d;
}

base::Result<Repository::Fetched> Repository::GetManifest(const base::Context& ctx, const std::string& reference,
                                                          const Descriptor* expected) {
  bool by_digest = CheckDigest(reference).has_value();
  if (!by_digest) {
    if (auto ok = ValidateTag(reference); !ok) return base::Fail(ok.error());
  }
  // A known expected size over the cap fails before any request is sent.
  if (expected && expected->size > kMaxManifestBytes) {
    return base::Fail("manifest size " + std::to_string(expected->size) + " exceeds the limit of " +
                      std::to_string(kMaxManifestBytes) + " bytes");
  }
  http::Request req;
  req.url = Url("/manifests/" + reference);
  req.headers.Set("Accept", base::Join(ManifestMediaTypes(), ", "));
  std::string where = Where(req.method, req.url);
  int status = 0;
  std::string body;
  // The body cap starts at the manifest limit and drops to kMaxErrorBody once the head shows a
  // status other than 200.
  size_t limit = kMaxManifestBytes;
  auto resp = client_->Stream(
      ctx, req, Scope("pull"),
      [&](const http::Response& head) -> base::Result<void> {
        status = head.status;
        if (status != 200) {
          limit = kMaxErrorBody;
          return {};
        }
        // A declared length over the cap stops the transfer at the head, before any body is read.
        // With no declared length, the chunk check below applies instead.
        if (auto len = ContentLength(head); len && *len > kMaxManifestBytes) {
          return base::Fail(where + ": manifest size " + std::to_string(*len) + " exceeds the limit of " +
                            std::to_string(kMaxManifestBytes) + " bytes");
        }
        return {};
      },
      [&](std::string_view chunk) -> base::Result<void> {
        // On a 200 answer, the first chunk that would pass the cap stops the transfer with an
        // error. On an error answer, a chunk that would pass the smaller cap is dropped and the
        // transfer goes on.
        if (body.size() + chunk.size() > limit) {
          if (status != 200) return {};
          return base::Fail(where + ": manifest exceeds the limit of " + std::to_string(kMaxManifestBytes) + " bytes");
        }
        body.append(chunk);
        return {};
      });
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) {
    auto err = ResponseError(req, *resp, body);
    if (resp->status == 404) {
      return base::Fail(base::Error::Wrap(err, reference + ": not found").SetKind(base::ErrorKind::kNotFound));
    }
    return base::Fail(err);
  }
  std::string want;
  // By digest, the body must hash to the reference. By tag, a declared sha256 digest becomes the
  // target, and a declared digest of any other algorithm is ignored.
  if (by_digest) {
    want = reference;
  } else if (auto declared = resp->headers.Get("Docker-Content-Digest"); declared && declared->starts_with("sha256:")) {
    want = *declared;
  }
  // Named by a tag that the registry gives no digest for, the manifest has
  // nothing to be held to: its size is unknown then as well.
  auto digest = want.empty() ? crypto::Sha256Digest(body)
                             : VerifyContent(want, expected ? expected->size : kUnknownSize, body);
  // A digest or size mismatch is reported as a content error, labelled with the request.
  if (!digest) return base::Fail(base::Error::Wrap(ContentError(digest.error()), where));
  Fetched f;
  f.desc.media_type = MediaTypeOf(*resp);
  f.desc.digest = std::move(*digest);
  // The size is what was actually read, not the declared length.
  f.desc.size = static_cast<int64_t>(body.size());
  f.bytes = std::move(body);
  // A caller's expected media type takes precedence over Content-Type, so content fetched by
  // descriptor keeps the type the caller gave.
  if (expected && !expected->media_type.empty()) f.desc.media_type = expected->media_type;
  return f;
}

base::Result<Repository::Fetched> Repository::FetchReference(const base::Context& ctx, const std::string& reference) {
  // A fetch by reference has no descriptor to check against, only the digest the reference or
  // registry provides.
  return GetManifest(ctx, reference, nullptr);
}

base::Result<std::unique_ptr<ReadStream>> Repository::Fetch(const base::Context& ctx, const Descriptor& desc) {
  // Both paths need a well-formed digest, which also goes into the URL.
  if (auto ok = ValidateDigest(desc.digest); !ok) return base::Fail(ok.error());
  // Manifests are fetched whole and verified before the stream is made. The in-memory stream
  // reports no VerifiedAgainst descriptor.
  if (IsManifestMediaType(desc.media_type)) {
    auto f = GetManifest(ctx, desc.digest, &desc);
    if (!f) return base::Fail(f.error());
    return std::unique_ptr<ReadStream>(std::make_unique<StringReadStream>(std::move(f->bytes)));
  }
  // Start returns once a 200 head is in; the rest of the body arrives as the caller reads.
  auto stream = std::make_unique<BlobStream>(desc);
  http::Request req;
  req.url = Url("/blobs/" + desc.digest);
  if (auto ok = stream->Start(ctx, client_, req, Scope("pull")); !ok) {
    // A kNotFound error from the transfer is rewrapped with the digest and keeps its kind.
    if (ok.error().IsKind(base::ErrorKind::kNotFound)) {
      return base::Fail(base::Error::Wrap(ok.error(), desc.digest + ": not found").SetKind(base::ErrorKind::kNotFound));
    }
    return base::Fail(ok.error());
  }
  return std::unique_ptr<ReadStream>(std::move(stream));
}

base::Result<bool> Repository::Exists(const base::Context& ctx, const Descriptor& desc) {
  if (auto ok = ValidateDigest(desc.digest); !ok) return base::Fail(ok.error());
  http::Request req;
  req.method = "HEAD";
  bool manifest = IsManifestMediaType(desc.media_type);
  // The media type picks the path: manifest types use /manifests/ and anything else uses /blobs/.
  req.url = Url((manifest ? "/manifests/" : "/blobs/") + desc.digest);
  if (manifest) req.headers.Set("Accept", base::Join(ManifestMediaTypes(), ", "));
  auto resp = client_->Do(ctx, req, Scope("pull"), kMaxErrorBody);
  if (!resp) return base::Fail(resp.error());
  // A 404 is a plain no, not an error.
  if (resp->status == 404) return false;
  if (resp->status != 200) return base::Fail(ResponseError(req, *resp, resp->body));
  // A 200 counts only for the content asked about: a registry that answers
  // with another size or digest does not hold it, whatever it says.
  if (desc.size >= 0 && ContentLength(*resp) != desc.size) return false;
  // A missing digest header is accepted; only a different digest makes the answer a no.
  if (auto digest = resp->headers.Get("Docker-Content-Digest"); digest && *digest != desc.digest) return false;
  return true;
}

base::Result<void> Repository::PushReference(const base::Context& ctx, const Descriptor& desc,
                                             std::string_view manifest, const std::string& reference) {
  // A digest reference must be this manifest's own digest; a tag reference must be a valid tag.
  if (CheckDigest(reference).has_value()) {
    if (reference != desc.digest) return base::Fail("reference " + reference + " is not the manifest's digest");
  } else if (auto ok = ValidateTag(reference); !ok) {
    return base::Fail(ok.error());
  }
  // The bytes are checked against the descriptor before upload, so mismatched content is never
  // sent.
  if (auto ok = VerifyContent(desc.digest, desc.size, manifest); !ok) return base::Fail(ContentError(ok.error()));
  http::Request req;
  req.method = "PUT";
  req.url = Url("/manifests/" + reference);
  req.headers.Set("Content-Type", desc.media_type);
  req.body = std::string(manifest);
  auto resp = client_->Do(ctx, req, Scope("pull,push"), kMaxErrorBody);
  if (!resp) return base::Fail(resp.error());
  // Only 201 Created counts as success.
  if (resp->status != 201) return base::Fail(ResponseError(req, *resp, resp->body));
  return {};
}

namespace {

std::string WithDigest(std::string url, const std::string& digest) {
  url += (url.find('?') == std::string::npos ? "?" : "&");
  return url + "digest=" + http::QueryEscape(digest);
}

// A request body of exactly desc.size bytes of `content`.
http::BodyReader BodyOf(ReadStream& content, const Descriptor& desc) {
  // The count lives in shared storage, so every copy of the returned reader adds to one tally.
  auto sent = std::make_shared<int64_t>(0);
  return [&content, &desc, sent](char* buf, size_t size) -> base::Result<size_t> {
    // Each read asks for no more than the bytes still owed: with desc.size 10 and 6 already sent,
    // a 64 KiB buffer gets 4.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), desc.size - *sent));
    // Once desc.size bytes are sent, the body ends, whatever is left in `content`.
    if (want == 0) return size_t{0};
    auto n = content.Read(buf, want);
    if (!n) return base::Fail(n.error());
    // Content that runs out early fails the request instead of sending a short body.
    if (*n == 0) {
      return base::Fail("content ended after " + std::to_string(*sent) + " of " + std::to_string(desc.size) +
                        " bytes of " + desc.digest);
    }
    *sent += static_cast<int64_t>(*n);
    return *n;
  };
}

}  // namespace

base::Result<std::string> Repository::StartUpload(const base::Context& ctx) {
  http::Request start;
  start.method = "POST";
  start.url = Url("/blobs/uploads/");
  auto started = client_->Do(ctx, start, Scope("pull,push"), kMaxErrorBody);
  if (!started) return base::Fail(started.error());
  // Opening a session must be answered with 202 Accepted.
  if (started->status != 202) {
    return base::Fail(ResponseError(start, *started, started->body));
  }
  auto location = started->headers.Get("Location");
  if (!location || location->empty()) return base::Fail(Where(start.method, start.url) + ": no upload location");
  return UploadLocation(start, *started, *location);
}

base::Result<void> Repository::Push(const base::Context& ctx, const Descriptor& desc, ReadStream& content) {
  if (auto ok = ValidateDigest(desc.digest); !ok) return base::Fail(ok.error());
  if (IsManifestMediaType(desc.media_type)) {
    // A manifest is read into memory, at most kMaxManifestBytes, and pushed under its own digest.
    auto bytes = ReadAllLimited(content, kMaxManifestBytes);
    if (!bytes) return base::Fail(bytes.error());
    return PushReference(ctx, desc, *bytes, desc.digest);
  }
  // A blob goes whole in a single PUT to the session URL with its digest, which finishes the
  // upload.
  auto url = StartUpload(ctx);
  if (!url) return base::Fail(url.error());
  http::Request put;
  put.method = "PUT";
  put.url = WithDigest(*url, desc.digest);
  put.headers.Set("Content-Type", "application/octet-stream");
  // The length is declared up front, and BodyOf sends exactly that many bytes.
  put.content_length = desc.size;
  put.body_reader = BodyOf(content, desc);
  auto done = client_->Do(ctx, put, Scope("pull,push"), kMaxErrorBody);
  if (!done) return base::Fail(done.error());
  if (done->status != 201) return base::Fail(ResponseError(put, *done, done->body));
  return {};
}

base::Result<Repository::StagedBlob> Repository::StageBlob(const base::Context& ctx, const Descriptor& desc,
                                                           ReadStream& content) {
  if (auto ok = ValidateDigest(desc.digest); !ok) return base::Fail(ok.error());
  auto url = StartUpload(ctx);
  if (!url) return base::Fail(url.error());
  // The POST's session URL stays in use unless the PATCH answer names a newer one.
  StagedBlob staged{desc, *url};
  http::Request patch;
  patch.method = "PATCH";
  patch.url = *url;
  patch.headers.Set("Content-Type", "application/octet-stream");
  patch.content_length = desc.size;
  patch.body_reader = BodyOf(content, desc);
  // One PATCH carries the whole blob; nothing is stored in the repository yet.
  auto sent = client_->Do(ctx, patch, Scope("pull,push"), kMaxErrorBody);
  std::optional<base::Error> err;
  if (!sent) {
    err = sent.error();
  } else if (sent->status != 202) {
    err = ResponseError(patch, *sent, sent->body);
  } else if (auto location = sent->headers.Get("Location"); location && !location->empty()) {
    // The session's next URL carries its state.
    if (auto next = UploadLocation(patch, *sent, *location); next) {
      staged.location = *next;
    } else {
      err = next.error();
    }
  }
  if (err) {
    // Cleanup runs on a context freed from ctx's cancellation, so the session is still deleted
    // when the caller was cancelled; the outcome of the cleanup is ignored.
    CancelBlob(base::WithoutCancel(ctx), staged);
    return base::Fail(*err);
  }
  return staged;
}

base::Result<void> Repository::CommitBlob(const base::Context& ctx, const StagedBlob& staged) {
  http::Request put;
  put.method = "PUT";
  // The PUT has no body, because StageBlob already sent every byte; the digest parameter is what
  // the registry checks those bytes against.
  put.url = WithDigest(staged.location, staged.desc.digest);
  put.headers.Set("Content-Type", "application/octet-stream");
  auto done = client_->Do(ctx, put, Scope("pull,push"), kMaxErrorBody);
  if (!done) return base::Fail(done.error());
  // Only 201 Created counts as stored.
  if (done->status != 201) return base::Fail(ResponseError(put, *done, done->body));
  return {};
}

void Repository::CancelBlob(const base::Context& ctx, const StagedBlob& staged) {
  http::Request del;
  del.method = "DELETE";
  // Any answer to the DELETE, or any failure of it, is dropped.
  del.url = staged.location;
  (void)client_->Do(ctx, del, Scope("pull,push"), kMaxErrorBody);
}

base::Result<void> Repository::Tag(const base::Context& ctx, const Descriptor& desc, const std::string& reference) {
  // Re-reads the manifest by digest and verifies it against desc, so the bytes sent under the new
  // reference are those the digest names.
  auto f = GetManifest(ctx, desc.digest, &desc);
  if (!f) return base::Fail(f.error());
  // f->desc carries the verified digest and size, and desc's media type when desc had one.
  return PushReference(ctx, f->desc, f->bytes, reference);
}

base::Result<void> Repository::Delete(const base::Context& ctx, const Descriptor& desc) {
  if (auto ok = ValidateDigest(desc.digest); !ok) return base::Fail(ok.error());
  http::Request req;
  req.method = "DELETE";
  // As in Exists, the media type picks the manifest path or the blob path.
  req.url = Url((IsManifestMediaType(desc.media_type) ? "/manifests/" : "/blobs/") + desc.digest);
  // Only the delete action is asked for.
  auto resp = client_->Do(ctx, req, Scope("delete"), kMaxErrorBody);
  if (!resp) return base::Fail(resp.error());
  // Only 202 Accepted counts as success; a 404 keeps the kNotFound kind.
  if (resp->status != 202) {
    auto err = ResponseError(req, *resp, resp->body);
    if (resp->status == 404) {
      return base::Fail(base::Error::Wrap(err, desc.digest + ": not found").SetKind(base::ErrorKind::kNotFound));
    }
    return base::Fail(err);
  }
  return {};
}

}  // namespace oci

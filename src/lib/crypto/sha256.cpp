/*
 * Wraps an OpenSSL EVP digest context in a streaming SHA-256 object and builds the digest helpers
 * on it. Sha256 owns one context through Impl and feeds bytes to it in Update; HexDigest finalises
 * the context and then re-initialises it so the object can hash anew. Sha256Hex, Sha256Digest and
 * DigestFd each drive one such object, and DigestFd does so in 1 MiB reads that check the context
 * for cancellation before each read.
 */
#include "lib/crypto/sha256.h"

#include <fcntl.h>

#include <stdexcept>
#include <vector>

#include <openssl/evp.h>

#include "lib/base/file.h"

namespace crypto {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

namespace {
void Init(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256 init failed");
}
}  // namespace

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr) throw std::bad_alloc();
  Init(impl_->ctx);
}

// A moved-from object has no Impl, so the context is freed only when impl_ is set.
Sha256::~Sha256() {
  if (impl_) EVP_MD_CTX_free(impl_->ctx);
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&& o) noexcept {
  if (this != &o) {
    // The target frees its own context before it takes over the source's Impl, which leaves the
    // source with none.
    if (impl_) EVP_MD_CTX_free(impl_->ctx);
    impl_ = std::move(o.impl_);
  }
  return *this;
}

void Sha256::Update(const void* data, size_t size) {
  if (size > 0) EVP_DigestUpdate(impl_->ctx, data, size);
}

std::string Sha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  Init(impl_->ctx);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: a byte 0xA7 gives "a7".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

std::string Sha256Digest(std::string_view data) { return "sha256:" + Sha256Hex(data); }

base::Result<FileDigest> DigestFile(const std::string& path) {
  auto fd = base::OpenFile(path);
  if (!fd) return base::Fail(fd.error());
  return DigestFd(base::Context::Background(), fd->get(), path);
}

base::Result<FileDigest> DigestFd(const base::Context& ctx, int fd, const std::string& path) {
  // Large reads and sequential read-ahead keep the hash, not the system
  // calls, the bottleneck; the buffer size bounds the memory used.
  constexpr size_t kBufferSize = 1 << 20;
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 h;
  std::unique_ptr<char[]> buf(new char[kBufferSize]);
  FileDigest out;
  for (;;) {
    // Cancellation is checked before every read, so it is seen within one buffer's worth of data.
    // An empty file ends on the first read with the empty-input digest and size 0.
    if (auto done = ctx.Err()) return base::Fail(*done);
    auto n = base::ReadSome(fd, buf.get(), kBufferSize);
    if (!n) return base::FailWrap(n.error(), "read " + path);
    if (*n == 0) break;
    h.Update(buf.get(), *n);
    out.size += *n;
  }
  out.digest = "sha256:" + h.HexDigest();
  return out;
}

bool IsSha256Digest(std::string_view d) {
  // 71 is the 7 characters of "sha256:" plus 64 hex digits for the 32-byte hash; upper-case hex is
  // refused.
  if (d.size() != 71 || d.substr(0, 7) != "sha256:") return false;
  for (char c : d.substr(7))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace crypto

/*
 * Checks content against an expected digest and size, either streamed through ContentVerifier
 * (Update for each chunk, then Finish once) or held whole through VerifyContent, and turns any
 * mismatch into an error message. A negative expected size skips the size checks. The streamed
 * digest is "sha256:" followed by the hex SHA-256 of every byte seen.
 */
#include "lib/oci/verify.h"

#include "lib/base/quote.h"

namespace oci {

// Only the expected digest is escaped. The digest that was got comes from this code's own hashing,
// so it goes in as it is. kDigest leaves the switch and reaches the last return.
base::Error ContentError(const ContentMismatch& m) {
  const std::string want = base::Printable(m.want_digest);
  switch (m.kind) {
    case ContentMismatch::Kind::kTooLong:
      return base::Error("content size mismatch for " + want + ": more than the expected " +
                         std::to_string(m.want_size) + " bytes");
    case ContentMismatch::Kind::kSize:
      return base::Error("content size mismatch for " + want + ": expected " + std::to_string(m.want_size) +
                         " bytes, got " + std::to_string(m.got_size));
    case ContentMismatch::Kind::kDigest: break;
  }
  return base::Error("content digest mismatch: expected " + want + ", got " + m.got_digest);
}

base::Result<void> Checked(const ContentCheck& check) {
  if (check) return {};
  return base::Fail(ContentError(check.error()));
}

ContentVerifier::ContentVerifier(std::string digest, int64_t size, bool hash)
    : digest_(std::move(digest)), size_(size), hashing_(hash) {}

ContentCheck ContentVerifier::Update(std::string_view chunk) {
  // Bytes are counted before the check, so a chunk that crosses the size fails at once. For
  // example, with size 10 and two chunks of 6, seen_ becomes 12 on the second chunk, which fails
  // as kTooLong and is never hashed.
  seen_ += static_cast<int64_t>(chunk.size());
  if (size_ >= 0 && seen_ > size_) {
    return std::unexpected(ContentMismatch{ContentMismatch::Kind::kTooLong, digest_, size_, seen_, ""});
  }
  if (hashing_) hash_.Update(chunk);
  return {};
}

ContentCheck ContentVerifier::Finish() {
  // Content that is too short is caught only here. With hashing off, this size check is the only
  // one made.
  if (size_ >= 0 && seen_ != size_) {
    return std::unexpected(ContentMismatch{ContentMismatch::Kind::kSize, digest_, size_, seen_, ""});
  }
  if (!hashing_) return {};
  if (std::string got = "sha256:" + hash_.HexDigest(); got != digest_) {
    return std::unexpected(ContentMismatch{ContentMismatch::Kind::kDigest, digest_, size_, seen_, std::move(got)});
  }
  return {};
}

std::expected<std::string, ContentMismatch> VerifyContent(const std::string& digest, int64_t size,
                                                          std::string_view bytes) {
  // The size is checked before any hashing, so a body of the wrong length is refused without
  // computing its digest. On success the computed digest, equal to the expected one, is returned.
  const auto got_size = static_cast<int64_t>(bytes.size());
  if (size >= 0 && got_size != size) {
    return std::unexpected(ContentMismatch{ContentMismatch::Kind::kSize, digest, size, got_size, ""});
  }
  std::string got = crypto::Sha256Digest(bytes);
  if (got != digest) return std::unexpected(ContentMismatch{ContentMismatch::Kind::kDigest, digest, size, got_size, got});
  return got;
}

}  // namespace oci

// Content checked against the size and digest it should have, whether it is
// held whole in memory or streams by in chunks. A negative size is unknown
// and only the digest counts; the digest always counts (an empty one matches
// nothing) unless its check is left to someone else.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/crypto/sha256.h"

namespace oci {

inline constexpr int64_t kUnknownSize = -1;

// How content differs from what was expected of it.
struct ContentMismatch {
  enum class Kind {
    kTooLong,  // more bytes than the size, seen while they stream
    kSize,     // another size at the end
    kDigest,   // the size right, the digest not
  };
  Kind kind = Kind::kDigest;
  std::string want_digest;
  int64_t want_size = -1;
  int64_t got_size = 0;    // the bytes seen
  std::string got_digest;  // for kDigest
};

using ContentCheck = std::expected<void, ContentMismatch>;

// The words for a mismatch wherever content is fetched or stored. The
// expected digest may be a peer's, so it is escaped.
base::Error ContentError(const ContentMismatch& m);
// A check's outcome in those words.
base::Result<void> Checked(const ContentCheck& check);

class ContentVerifier {
 public:
  // `hash` false: the digest is checked elsewhere (by a stream that checks
  // itself), and only the size counts.
  ContentVerifier(std::string digest, int64_t size, bool hash = true);
  // Fails as soon as more bytes than the size have come.
  ContentCheck Update(std::string_view chunk);
  // Once the content has ended.
  ContentCheck Finish();

 private:
  std::string digest_;
  int64_t size_;
  crypto::Sha256 hash_;
  int64_t seen_ = 0;
  bool hashing_;
};

// Bytes held whole; their digest once they match.
std::expected<std::string, ContentMismatch> VerifyContent(const std::string& digest, int64_t size,
                                                          std::string_view bytes);

}  // namespace oci

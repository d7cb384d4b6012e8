#include "lib/oci/verify.h"

#include <gtest/gtest.h>

#include <optional>

namespace oci {
namespace {

const std::string kContent = "twelve bytes";
const std::string kDigest = crypto::Sha256Digest(kContent);
const std::string kOther = crypto::Sha256Digest("something else");

// The verdict on `content` as a stream in pieces of `piece` bytes: the
// message of the first failure, and whether it came before the end.
std::pair<std::optional<std::string>, bool> Streamed(ContentVerifier& v, std::string_view content, size_t piece) {
  for (size_t at = 0; at < content.size(); at += piece) {
    if (auto ok = v.Update(content.substr(at, piece)); !ok) return {ContentError(ok.error()).Message(), true};
  }
  if (auto ok = v.Finish(); !ok) return {ContentError(ok.error()).Message(), false};
  return {std::nullopt, false};
}

// Held whole or streamed, content passes only with the size (when known)
// and the digest it should have, and a mismatch reads the same either way
// but for a stream that runs long, which fails at the byte too many.
TEST(ContentVerifier, HoldsContentToItsSizeAndDigest) {
  const std::string size_12 = "content size mismatch for " + kDigest + ": expected 12 bytes, got ";
  struct Case {
    std::string name, digest;
    int64_t size;
    std::string content;
    std::optional<std::string> whole, streamed;  // none: it passes
  } cases[] = {
      {"matches", kDigest, 12, kContent, std::nullopt, std::nullopt},
      {"size_unknown", kDigest, -1, kContent, std::nullopt, std::nullopt},
      {"empty", crypto::Sha256Digest(""), 0, "", std::nullopt, std::nullopt},
      {"short", kDigest, 12, "twelve byte", size_12 + "11", size_12 + "11"},
      {"long", kDigest, 12, kContent + "s", size_12 + "13",
       "content size mismatch for " + kDigest + ": more than the expected 12 bytes"},
      {"corrupt", kDigest, 12, "twelve bytez", "content digest mismatch: expected " + kDigest + ", got " +
       crypto::Sha256Digest("twelve bytez"), "content digest mismatch: expected " + kDigest + ", got " +
       crypto::Sha256Digest("twelve bytez")},
      {"corrupt_size_unknown", kOther, -1, kContent, "content digest mismatch: expected " + kOther + ", got " + kDigest,
       "content digest mismatch: expected " + kOther + ", got " + kDigest},
      {"no_digest", "", 12, kContent, "content digest mismatch: expected , got " + kDigest,
       "content digest mismatch: expected , got " + kDigest},
      // A digest a peer named cannot drive the terminal it is shown on.
      {"hostile_digest", "sha256:\x1b[2J\r", -1, kContent,
       "content digest mismatch: expected sha256:\\x1b[2J\\r, got " + kDigest,
       "content digest mismatch: expected sha256:\\x1b[2J\\r, got " + kDigest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = VerifyContent(c.digest, c.size, c.content);
    if (c.whole) {
      ASSERT_FALSE(whole);
      EXPECT_EQ(ContentError(whole.error()).Message(), *c.whole);
    } else {
      ASSERT_TRUE(whole) << ContentError(whole.error()).Message();
      EXPECT_EQ(*whole, crypto::Sha256Digest(c.content));
    }
    for (size_t piece : {size_t{1}, size_t{5}, size_t{64}}) {
      SCOPED_TRACE(piece);
      ContentVerifier v(c.digest, c.size);
      auto [error, early] = Streamed(v, c.content, piece);
      EXPECT_EQ(error, c.streamed);
      EXPECT_EQ(early, c.name == "long");
    }
  }
}

// A stream that checks its own digest leaves only the size to count.
TEST(ContentVerifier, WithoutHashingOnlyTheSizeCounts) {
  ContentVerifier corrupt(kOther, 12, /*hash=*/false);
  EXPECT_EQ(Streamed(corrupt, kContent, 5).first, std::nullopt);
  ContentVerifier shorter(kOther, 12, /*hash=*/false);
  EXPECT_EQ(Streamed(shorter, "eleven byte", 5).first,
            "content size mismatch for " + kOther + ": expected 12 bytes, got 11");
}

}  // namespace
}  // namespace oci

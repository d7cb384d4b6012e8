/*
 * Checks reference parsing and the auth helpers. ParseReference splits a text into registry,
 * repository and tag or digest, and String() prints it back in canonical form. Malformed parts are
 * refused with exact messages that count as ErrInvalidReference. ParseChallenge and CleanScopes
 * turn a challenge header and lists of scopes into values that can be compared.
 */
#include <gtest/gtest.h>

#include "lib/oci/auth.h"
#include "lib/oci/reference.h"

namespace {

// A well-formed sha256 digest: the algorithm name, a colon and 64 lowercase hex characters.
const std::string kDigest = "sha256:" + std::string(64, 'a');

TEST(ReferenceTest, Parses) {
  // Each case gives the input, the three parts expected and the canonical text that String() must
  // print back.
  struct Case {
    std::string in, registry, repository, reference, text;
  } cases[] = {
      {"localhost:5000/proj/model", "localhost:5000", "proj/model", "", "localhost:5000/proj/model"},
      {"r.example/p/meta-llama/llama-3-8b:v1.0", "r.example", "p/meta-llama/llama-3-8b", "v1.0",
       "r.example/p/meta-llama/llama-3-8b:v1.0"},
      {"127.0.0.1:1/a/b@" + kDigest, "127.0.0.1:1", "a/b", kDigest, "127.0.0.1:1/a/b@" + kDigest},
      {"h/a:tag@" + kDigest, "h", "a", kDigest, "h/a@" + kDigest},
      {"[::1]:5000/a__b/c---d", "[::1]:5000", "a__b/c---d", "", "[::1]:5000/a__b/c---d"},
  };
  // When both a tag and a digest are given, as in h/a:tag@digest, the digest wins: reference holds
  // only the digest and String() drops the tag.
  for (const auto& c : cases) {
    auto r = oci::ParseReference(c.in);
    // ASSERT rather than EXPECT, since the later checks dereference r, which holds no value on
    // failure.
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->registry, c.registry) << c.in;
    EXPECT_EQ(r->repository, c.repository) << c.in;
    EXPECT_EQ(r->reference, c.reference) << c.in;
    EXPECT_EQ(r->String(), c.text) << c.in;
  }
}

TEST(ReferenceTest, Refuses) {
  // Each refused input must fail with exactly its message. A registry part with user info has the
  // text after its colon masked in the message, and 129 characters is one too many for a tag.
  struct Case {
    std::string in, message;
  } cases[] = {
      {"model", "invalid reference: missing registry or repository"},
      {"host/", "invalid reference: missing registry or repository"},
      {"https://host/a", "invalid reference: invalid registry \"https:\""},
      {"ho st/a", "invalid reference: invalid registry \"ho st\""},
      {"user:s3cr3t@host:5000/a:v1", "invalid reference: invalid registry \"user:xxxxx@host:5000\""},
      {"host/Upper", "invalid reference: invalid repository \"Upper\""},
      {"host/a//b", "invalid reference: invalid repository \"a//b\""},
      {"host/a:.tag", "invalid reference: invalid tag \".tag\""},
      {"host/a:" + std::string(129, 't'), "invalid reference: invalid tag \"" + std::string(129, 't') + "\""},
      {"host/a@sha256:abc", "invalid reference: invalid digest \"sha256:abc\": invalid checksum digest length"},
      {"host/a@md5:" + std::string(32, 'a'),
       "invalid reference: invalid digest \"md5:" + std::string(32, 'a') + "\": unsupported digest algorithm"},
      {"host/a@sha256:" + std::string(64, 'A'),
       "invalid reference: invalid digest \"sha256:" + std::string(64, 'A') + "\": invalid checksum digest format"},
      {"host/a:tag@", "invalid reference: invalid digest \"\": invalid checksum digest format"},
  };
  for (const auto& c : cases) {
    auto r = oci::ParseReference(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_TRUE(r.error().Is(oci::ErrInvalidReference()));
  }
  // 128 characters is the longest tag accepted, one below the refused case above.
  EXPECT_TRUE(oci::ValidateTag(std::string(128, 't')));
}

TEST(AuthTest, ParsesChallengesAndCleansScopes) {
  auto ch = oci::ParseChallenge(
      R"(Bearer realm="https://auth.example/token",service="registry",scope="repository:b:push,pull repository:a:pull",error="insufficient_scope")");
  // The scheme comes back lowercased, whatever case the header used.
  EXPECT_EQ(ch.scheme, "bearer");
  EXPECT_EQ(ch.params["realm"], "https://auth.example/token");
  EXPECT_EQ(ch.params["service"], "registry");
  EXPECT_EQ(ch.params["error"], "insufficient_scope");
  // Quoted values lose their quotes and backslash escapes.
  EXPECT_EQ(oci::ParseChallenge(R"(Basic realm="a \"quoted\" realm")").params["realm"], R"(a "quoted" realm)");

  // One set of scopes gives one text, whatever its order or repetitions.
  auto a = oci::CleanScopes({"repository:b:push,pull", "repository:a:pull", "repository:b:pull"});
  auto b = oci::CleanScopes({"repository:a:pull", "repository:b:pull,push"});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, (std::vector<std::string>{"repository:a:pull", "repository:b:pull,push"}));
  // A wildcard action absorbs the other actions on the same resource. Results are sorted as text,
  // so the registry scope comes before the repository one.
  EXPECT_EQ(oci::CleanScopes({"repository:a:pull,*", "registry:catalog:*"}),
            (std::vector<std::string>{"registry:catalog:*", "repository:a:*"}));
}

}  // namespace

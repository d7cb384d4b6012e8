/*
 * Tests the bundle-reference layer through its public calls. ParseImageReference turns reference
 * text into an OCIImage or a typed error, and GetReference renders an OCIImage back to text.
 * NewOCIImage and BundleRef build references from parts, and CopyBundle and Pusher reject bad
 * arguments before any transfer starts. Each test runs a table of cases, and SCOPED_TRACE names
 * the input of a failing case.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "amt/bundles/moves.h"
#include "amt/bundles/reference.h"
#include "lib/oci/reference.h"

namespace amt::bundles {
namespace {

using ::testing::HasSubstr;

// A digest of the accepted shape: "sha256:" and 64 hex characters. ParseErrors shows that a
// shorter digest is rejected for its length.
const std::string kDigest = "sha256:" + std::string(64, 'a');

TEST(ImageReferenceTest, Parse) {
  // want lists all eight OCIImage fields in order, but only Repository, Name, Tag and Digest are
  // compared. Type is compared with "bundle" in every case.
  struct Case {
    std::string text;
    OCIImage want;
    std::string reference;  // GetReference of the result
  };
  // A port stays part of the registry ("reg.example.com:5000"). A reference with both a tag and a
  // digest keeps only the digest, so its GetReference differs from its text.
  const Case cases[] = {
      {"reg.example.com:5000/platform/vusk:v1.2.3",
       {"reg.example.com:5000", "platform/vusk", "v1.2.3", "", "", "", "bundle", ""},
       "reg.example.com:5000/platform/vusk:v1.2.3"},
      {"127.0.0.1:5000/a/b@" + kDigest,
       {"127.0.0.1:5000", "a/b", "", kDigest, "", "", "bundle", ""},
       "127.0.0.1:5000/a/b@" + kDigest},
      // A tag in front of a digest is dropped.
      {"host/a:v1@" + kDigest, {"host", "a", "", kDigest, "", "", "bundle", ""}, "host/a@" + kDigest},
      {"localhost/x_y.z--w:latest",
       {"localhost", "x_y.z--w", "latest", "", "", "", "bundle", ""},
       "localhost/x_y.z--w:latest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto img = ParseImageReference(c.text);
    ASSERT_TRUE(img) << img.error().Message();
    EXPECT_EQ(img->Repository, c.want.Repository);
    EXPECT_EQ(img->Name, c.want.Name);
    EXPECT_EQ(img->Tag, c.want.Tag);
    EXPECT_EQ(img->Digest, c.want.Digest);
    EXPECT_EQ(img->Type, "bundle");
    EXPECT_EQ(img->GetReference(), c.reference);
  }
}

// invalid_reference says whether the error is of the oci::ErrInvalidReference kind. Syntax faults
// are of that kind. A well-formed reference with neither tag nor digest fails only the OCIImage
// rule.
TEST(ImageReferenceTest, ParseErrors) {
  struct Case {
    std::string text, message;
    bool invalid_reference;
  };
  // One syntax rule per case: a registry and a repository are required, the repository is lower
  // case, the registry has no space, a tag is neither empty nor starts with '-', a sha256 digest
  // has its full length, and only known algorithms pass.
  const Case cases[] = {
      {"vusk:v1", "invalid reference: missing registry or repository", true},
      {"host/Platform/Vusk:v1", "invalid reference: invalid repository \"Platform/Vusk\"", true},
      {"ho st/a:v1", "invalid reference: invalid registry \"ho st\"", true},
      {"host/a:-bad", "invalid reference: invalid tag \"-bad\"", true},
      {"host/a:", "invalid reference: invalid tag \"\"", true},
      {"host/a@sha256:abc", "invalid reference: invalid digest \"sha256:abc\": invalid checksum digest length", true},
      {"host/a@md5:" + std::string(32, 'a'),
       "invalid reference: invalid digest \"md5:" + std::string(32, 'a') + "\": unsupported digest algorithm", true},
      {"host/platform/vusk", "OCIImage must have either Tag or Digest specified, but both are empty", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto img = ParseImageReference(c.text);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().Message(), c.message);
    EXPECT_EQ(img.error().Is(oci::ErrInvalidReference()), c.invalid_reference);
  }
  EXPECT_TRUE(ParseImageReference("host/a").error().Is(ErrOCIImageTagOrDigestRequired()));
}

// The rendering rules: a digest wins over both the tag and the fifth field. With a tag and no
// digest, the fifth field follows the tag after a '-' ("v1-linux"). An empty Name gives "h:v1",
// and with neither tag nor digest only registry and name remain.
TEST(ImageReferenceTest, GetReferenceAndValidate) {
  struct Case {
    OCIImage img;
    std::string want;
  };
  const Case cases[] = {
      {{"h:1", "a/b", "v1", kDigest, "linux", "", "", ""}, "h:1/a/b@" + kDigest},
      {{"h:1", "a/b", "v1", "", "linux", "", "", ""}, "h:1/a/b:v1-linux"},
      {{"h", "a", "v1", "", "", "", "", ""}, "h/a:v1"},
      {{"h", "", "v1", "", "", "", "", ""}, "h:v1"},
      {{"h", "a", "", "", "linux", "", "", ""}, "h/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.img.GetReference(), c.want);

  EXPECT_TRUE(NewOCIImage("", "a", "v1", "", "", "", "").error().Is(ErrOCIImageRepositoryRequired()));
  // All-empty input fails both checks, yet the repository message is reported, so the repository
  // is checked first.
  EXPECT_EQ(NewOCIImage("", "", "", "", "", "", "").error().Message(), "OCIImage Repository is required but empty");
  EXPECT_TRUE(NewOCIImage("h", "a", "", "", "", "", "").error().Is(ErrOCIImageTagOrDigestRequired()));
  auto ok = NewOCIImage("h", "a", "", kDigest, "os", "vusk.tar", "bundle");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->LocalStore, "vusk.tar");

  // With an empty digest, Reference leaves out the whole "@" part.
  EXPECT_EQ((BundleRef{"r:5000", "p/q", kDigest}).Reference(), "r:5000/p/q@" + kDigest);
  EXPECT_EQ((BundleRef{"r", "p/q", ""}).Reference(), "r/p/q");
}

// Fills only the four fields that CopyBundle's argument checks read.
CopyBundleOptions Options(std::string bundle_ref, std::string tar_src, std::string tar_dst, std::string repo_dst) {
  CopyBundleOptions o;
  o.bundle_ref = std::move(bundle_ref);
  o.tar_src = std::move(tar_src);
  o.tar_dst = std::move(tar_dst);
  o.repo_dst = std::move(repo_dst);
  return o;
}

TEST(BundleMovesTest, ChecksBeforeAnyTransfer) {
  base::Context ctx;
  // Exactly one of bundle_ref and tar_src must be set, and exactly one of tar_dst and repo_dst.
  // These four lines give two sources, no source, no destination and two destinations.
  EXPECT_EQ(CopyBundle(ctx, Options("h/a:v1", "x.tar", "y.tar", "")).error().Message(), "expected one source");
  EXPECT_EQ(CopyBundle(ctx, Options("", "", "y.tar", "")).error().Message(), "expected one source");
  EXPECT_EQ(CopyBundle(ctx, Options("h/a:v1", "", "", "")).error().Message(), "expected one destination");
  EXPECT_EQ(CopyBundle(ctx, Options("", "x.tar", "y.tar", "h/a")).error().Message(), "expected one destination");

  bool called = false;
  Pusher p{[&](const base::Context&, const std::string&, const std::string&) -> base::Result<void> {
    called = true;
    return {};
  }};
  // An empty destination is refused before the store is looked at, even though this store path
  // does not exist.
  auto err = p.PushBundle(ctx, "/nonexistent-store", "vusk.tar", "");
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Is(ErrDestinationRegistryEmpty()));
  // Once a destination is given, the tar is looked up as store + "/" + name, and a failed stat is
  // reported with that path.
  err = p.PushBundle(ctx, "/nonexistent-store", "vusk.tar", "h/a");
  EXPECT_EQ(err.error().Message(), "bundle tar not found: stat /nonexistent-store/vusk.tar: no such file or directory");
  // The push function never ran, so both failures happen before any transfer.
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace amt::bundles

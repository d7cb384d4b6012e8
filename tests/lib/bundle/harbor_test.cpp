#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "harbor_fixture.h"
#include "lib/bundle/bundle.h"

namespace {

using ::testing::HasSubstr;

// Harbor refuses to move a tag that a rule keeps immutable. Such a refusal
// counts as done when the manifest already under the tag can be read.
TEST(ImmutableTags, RefusedTagThatIsAlreadyThereCountsAsDone) {
  // The source registry is anonymous. The bundle is first exported to a tar from there.
  auto src = testpeer::Registry::Start(testpeer::Registry::kAnonymous);
  ASSERT_TRUE(src) << src.error().Message();
  fixture::Source s(**src);
  auto one = s.Image("apps/one", {fixture::RandomLayer(300, 1)});
  s.Bundle("bundles/p", fixture::Lock({one.Ref()}), {{"schema.yml", "x: 1\n"}}, "v1");
  testpeer::TempDir dir;
  bundle::Options o;
  std::string tar = dir.path() + "/p.tar";
  // HOME points at the temporary directory for each copy.
  o.environment = {"HOME=" + dir.path()};
  auto ok = bundle::CopyToTar(base::Context(), s.host + "/bundles/p:v1", tar, o);
  ASSERT_TRUE(ok) << ok.error().Message();

  auto harbor = fixtures::HarborStandin::Start();
  ASSERT_TRUE(harbor) << harbor.error().Message();
  const auto& user = (*harbor)->Users()[0];
  // Harbor credentials reach the copy only through the IMGPKG_REGISTRY_* variables.
  o.environment = {"HOME=" + dir.path(), "IMGPKG_REGISTRY_HOSTNAME=" + (*harbor)->HostPort(),
                   "IMGPKG_REGISTRY_USERNAME=" + user.name, "IMGPKG_REGISTRY_PASSWORD=" + user.password};
  std::string dest = (*harbor)->HostPort() + "/models/p";
  // A first copy without faults puts the manifests in place, so they can be read back once tags
  // are refused.
  ok = bundle::CopyToRepository(base::Context(), tar, dest, o);
  ASSERT_TRUE(ok) << ok.error().Message();

  auto refuse = [&](const std::string& repo) {
    // Matches PUTs of the v1 tag and of any tag containing image-locations. With times set to 100,
    // every retry is refused with 412.
    std::string body = R"({"method":"PUT","path_regex":"^/v2/)" + repo +
                       R"(/manifests/(v1|.*image-locations.*)$","status":412,"times":100,)"
                       R"("message":"Failed to process request due to 'v1' configured as immutable."})";
    auto r = (*harbor)->Request("POST", "/_standin/faults", nullptr, body, {{"Content-Type", "application/json"}});
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->status, 200) << r->body;
  };
  refuse("models/p");
  fixture::Captured log;
  o.logger = &log;
  // The manifests are already under the refused tags, so the copy succeeds and logs each refusal.
  ok = bundle::CopyToRepository(base::Context(), tar, dest, o);
  EXPECT_TRUE(ok) << ok.error().Message();
  EXPECT_THAT(log.Text(), HasSubstr("tag v1 is immutable and already set"));
  EXPECT_THAT(log.Text(), HasSubstr(".image-locations.imgpkg is immutable and already set"));

  // Nothing exists yet under the tags in models/fresh, so the same refusal must fail the copy.
  refuse("models/fresh");
  ok = bundle::CopyToRepository(base::Context(), tar, (*harbor)->HostPort() + "/models/fresh", o);
  ASSERT_FALSE(ok);
  EXPECT_THAT(ok.error().Message(), HasSubstr("immutable"));
}

// Signature lookups that the registry refuses are passed over; any other
// failure of a lookup ends the copy.
TEST(Signatures, RefusedLookupsAreToleratedOthersAreNot) {
  auto harbor = fixtures::HarborStandin::Start();
  ASSERT_TRUE(harbor) << harbor.error().Message();
  const auto& user = (*harbor)->Users()[0];
  testpeer::Registry peer;
  peer.mode = testpeer::Registry::kBasic;
  peer.host = (*harbor)->HostPort();
  peer.user = user.name;
  peer.password = user.password;
  fixture::Source s(peer);
  auto one = s.Image("models/one", {fixture::RandomLayer(300, 1)});
  // substr(7) drops the "sha256:" prefix, so the tag takes the form "sha256-<hex>.sig" for the
  // image's digest.
  s.Image("models/one", {fixture::RandomLayer(50, 2)}, {}, "sha256-" + one.digest.substr(7) + ".sig");
  s.Bundle("models/p", fixture::Lock({one.Ref()}), {{"schema.yml", "x: 1\n"}}, "v1");

  testpeer::TempDir dir;
  fixture::Captured log;
  bundle::Options o;
  o.logger = &log;
  o.environment = {"HOME=" + dir.path(), "IMGPKG_REGISTRY_HOSTNAME=" + peer.host,
                   "IMGPKG_REGISTRY_USERNAME=" + user.name, "IMGPKG_REGISTRY_PASSWORD=" + user.password};
  auto fault = [&](int status) {
    // Faults only GETs of signature tags, and only for one request.
    std::string body = R"({"method":"GET","path_regex":"^/v2/models/one/manifests/sha256-.*\\.sig$","status":)" +
                       std::to_string(status) + R"(,"times":1})";
    auto r = (*harbor)->Request("POST", "/_standin/faults", nullptr, body, {{"Content-Type", "application/json"}});
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->status, 200) << r->body;
  };
  std::string tar = dir.path() + "/p.tar";
  // A 403 is a refusal: the copy goes on and logs the skip.
  fault(403);
  auto ok = bundle::CopyToTar(base::Context(), peer.host + "/models/p:v1", tar, o);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_THAT(log.Text(), HasSubstr("skipping signature of " + one.digest));
  // A 500 is any other failure, so the copy stops.
  fault(500);
  ok = bundle::CopyToTar(base::Context(), peer.host + "/models/p:v1", tar, o);
  ASSERT_FALSE(ok);
  EXPECT_THAT(ok.error().Message(), HasSubstr("looking up signature"));
  // The single-use fault is already spent, so this copy finds the signature and writes its tag
  // into the tar.
  ok = bundle::CopyToTar(base::Context(), peer.host + "/models/p:v1", tar, o);
  EXPECT_TRUE(ok) << ok.error().Message();
  EXPECT_THAT(fixture::Slurp(tar), HasSubstr(".sig\""));
}

}  // namespace

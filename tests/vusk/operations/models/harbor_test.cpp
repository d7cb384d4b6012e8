/*
 * Exercises the Harbor model-store client: parsing of the store string and of Harbor timestamps,
 * Link-header paging, and listing, inspecting and deleting models against fixtures::HarborStandin.
 * HarborStandin serves Harbor's API with a real registry behind it, records each request with its
 * user, status and query, and can be told to fail chosen requests. HarborHome points HOME and
 * DOCKER_CONFIG at a temporary directory, so credential files written by one test never reach
 * another; HarborClientTest adds a fresh HarborStandin per test and marks its address as using no
 * TLS. Most tests seed repositories, clear the request log, make one client call, then check both
 * the result and the exact requests it caused. A raw socket server at the end checks that endless
 * paging is cut off.
 */
#include "vusk/operations/models/harbor.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "harbor_fixture.h"
#include "lib/base/quote.h"
#include "peer.h"
#include "vusk/config/config.h"

namespace models = vusk::operations::models;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// One background context shared by every call; none of these tests cancel a call or set a
// deadline.
const base::Context kCtx = base::Context::Background();

// A store is exactly registry/project, with both parts non-empty and nothing after the project.
// The registry keeps its case and port, while a project with uppercase letters is refused. Every
// error, whatever its reason, begins by quoting the whole input.
TEST(ParseModelStoreTest, AcceptsTwoPartsAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::string registry, project;  // empty: refused
    std::string error;
  } cases[] = {
      {"harbor.example.com/models", "harbor.example.com", "models", ""},
      {"Harbor.Example.com:8443/my-project", "Harbor.Example.com:8443", "my-project", ""},
      {"h/p/x", "", "", "please use the following format: <registry>/<projectName>"},
      {"h/p/", "", "", "please use the following format"},
      {"/p", "", "", "please use the following format"},
      {"h/", "", "", "please use the following format"},
      {"h", "", "", "please use the following format"},
      {"h/Models", "", "", "invalid modelStore \"h/Models\", Harbor project names are lowercase"},
  };
  for (const auto& c : cases) {
    auto got = models::ParseModelStore(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(got->Registry, c.registry);
      EXPECT_EQ(got->Project, c.project);
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error)) << c.text;
      EXPECT_THAT(got.error().Message(), StartsWith("invalid modelStore \"" + c.text + "\""));
    }
  }
}

// Accepted forms include a lowercase t separator, up to nine fractional digits and offsets on
// either side of UTC. Leap days follow the full rule, so a year divisible by 100 but not by 400
// has no February 29. Refused: an hour, minute or second at its upper bound, a 24-hour offset, a
// missing zone, a dot with no digits, a space separator, empty text, a trailing newline and year
// zero.
TEST(HarborTimeTest, RealInstantsOnly) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  } cases[] = {
      {"2024-03-05T14:07:09.120Z", ""},
      {"2024-02-29t23:59:59.999999999+14:00", ""},
      {"2000-02-29T00:00:00-00:30", ""},
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"1900-02-29T00:00:00Z", "day out of range"},
      {"2024-04-31T00:00:00Z", "day out of range"},
      {"2024-13-01T00:00:00Z", "month out of range"},
      {"2024-00-01T00:00:00Z", "month out of range"},
      {"2024-03-05T24:00:00Z", "hour out of range"},
      {"2024-03-05T14:60:00Z", "minute out of range"},
      {"2024-03-05T14:07:60Z", "second out of range"},
      {"2024-03-05T14:07:09+24:00", "time zone offset out of range"},
      {"2024-03-05T14:07:09", "not RFC 3339"},
      {"2024-03-05T14:07:09.Z", "not RFC 3339"},
      {"2024-03-05 14:07:09Z", "not RFC 3339"},
      {"", "not RFC 3339"},
      {"2024-03-05T14:07:09Z\n", "not RFC 3339"},
      {"0000-01-01T00:00:00Z", "year out of range"},
  };
  for (const auto& c : cases) {
    auto t = models::parseHarborTime(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(t.has_value()) << c.text << ": " << t.error().Message();
    } else {
      ASSERT_FALSE(t.has_value()) << c.text;
      // Every failure message quotes the input with base::Quote, so an empty or newline-ended text
      // still shows up in the message.
      EXPECT_EQ(t.error().Message(), "parsing time " + base::Quote(c.text) + ": " + c.error);
    }
  }
  // A one-digit fraction is padded to three millisecond digits and a zero offset comes back as Z.
  auto t = models::parseHarborTime("2024-02-29t23:59:59.9+00:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->date + "T" + t->clock + "." + t->millis + t->zone, "2024-02-29T23:59:59.900Z");
  // The smallest accepted year, with a half second padded to 500 and a non-zero offset kept as
  // written rather than turned into Z.
  t = models::parseHarborTime("0001-01-01T00:00:00.5-00:30");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->date + "T" + t->clock + "." + t->millis + t->zone, "0001-01-01T00:00:00.500-00:30");
}

// A home of its own for the credentials file and the Docker-style store.
class HarborHome : public ::testing::Test {
 protected:
  // Both variables are overwritten and never restored, so every test in this fixture and its
  // subclasses runs against the temporary home; the Docker directory exists only once a test
  // creates it.
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    setenv("DOCKER_CONFIG", (home_.path() + "/docker").c_str(), 1);
    // Called after HOME changes, so the config file the client uses is looked for under the
    // temporary home.
    vusk::config::ResetConfigFilePathForTesting();
  }
  // Leaves a Docker config that cannot be parsed, so any attempt to read the credential store
  // fails with a recognisable error.
  void BreakDockerConfig() {
    std::filesystem::create_directories(home_.path() + "/docker");
    std::ofstream(home_.path() + "/docker/config.json") << "{not json";
  }
  testpeer::TempDir home_;
};

// Invalid names fail with "invalid modelName" even though the Docker store is broken, which shows
// the name is checked first. A valid name gets past that check, then fails on the store because no
// user or password is given.
TEST_F(HarborHome, RefusesModelNamesWithTagOrDigestBeforeLookingForCredentials) {
  BreakDockerConfig();
  // A colon marks a tag and an at sign a digest; either one, alone or both together, makes the
  // name invalid.
  for (std::string name : {"llama:8b", "llama@sha256:00", "a:b@c"}) {
    auto c = models::NewHarborClient(kCtx, "127.0.0.1:1", "models", name, "", "");
    ASSERT_FALSE(c.has_value()) << name;
    EXPECT_EQ(c.error().Message(), "invalid modelName");
  }
  auto c = models::NewHarborClient(kCtx, "127.0.0.1:1", "models", "llama", "", "");
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(
      c.error().Message(),
      StartsWith("getting harbor client: no credentials provided and failed to read docker credential store: "));
}

// Only a link whose rel is the quoted next counts, wherever it sits in a comma-separated list; the
// unbracketed text rel=next does not. The repo-name helper strips the project prefix only when it
// is the given project.
TEST(HarborLinkTest, OnlyRelNextContinues) {
  EXPECT_TRUE(models::isNextLink("</x?page=2>; rel=\"next\""));
  EXPECT_TRUE(models::isNextLink("</x?page=1>; rel=\"prev\" , </x?page=3>; rel=\"next\""));
  EXPECT_FALSE(models::isNextLink("</x?page=1>; rel=\"prev\""));
  EXPECT_FALSE(models::isNextLink(""));
  EXPECT_FALSE(models::isNextLink("rel=next"));
  EXPECT_EQ(models::modelNameFromRepoName("models", "models/a/b"), "a/b");
  EXPECT_EQ(models::modelNameFromRepoName("models", "other/a"), "other/a");
}

// Against the Harbor stand-in with the real registry behind it.
class HarborClientTest : public HarborHome {
 protected:
  // Each test gets its own HarborStandin with an admin user, a user whose role is none and one
  // project, so seeded data and the request log never carry over between tests.
  void SetUp() override {
    HarborHome::SetUp();
    auto h = fixtures::HarborStandin::Start(
        {.users = {{"alice", "alice-pw", "admin"}, {"nobody", "nobody-pw", "none"}}, .projects = {"models"}});
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    harbor_ = std::move(*h);
    // Written to the config under the temporary home, so the client reaches this address without
    // TLS.
    ASSERT_TRUE(vusk::config::SetRepoNoTLS(harbor_->HostPort(), true).has_value());
  }
  // A failed construction is recorded as a non-fatal failure and a default client is returned, so
  // the test goes on and its own checks report as well.
  models::HarborClient Client(const std::string& model, const std::string& user = "alice",
                              const std::string& pass = "alice-pw") {
    auto c = models::NewHarborClient(kCtx, harbor_->HostPort(), "models", model, user, pass);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c.has_value() ? std::move(*c) : models::HarborClient{};
  }
  // The default prefix keeps only Harbor API calls and leaves out the registry and token requests
  // made alongside them.
  std::vector<fixtures::HarborLoggedRequest> Log(std::string_view prefix = "/api/") {
    auto log = harbor_->Requests();
    EXPECT_TRUE(log.has_value());
    std::vector<fixtures::HarborLoggedRequest> out;
    for (auto& r : *log) {
      if (r.path.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
  std::unique_ptr<fixtures::HarborStandin> harbor_;
};

// The listing is project-wide: big, org/mixed and mixed2 hold 250 + 3 + 1 = 254 model artifacts,
// which at 100 per page is three requests (100, 100, 54). img holds another artifact type and is
// left out, leaving three names.
TEST_F(HarborClientTest, ListModelsReadsEveryPageAndGroupsFormats) {
  ASSERT_TRUE(harbor_->Seed({.repository = "models/big", .count = 250}).has_value());
  ASSERT_TRUE(
      harbor_->Seed({.repository = "models/org/mixed", .count = 3, .formats = {"v1.0.0", std::nullopt}}).has_value());
  // Seeded with an empty format and no annotations; it is reported as unknown.
  ASSERT_TRUE(harbor_->Seed({.repository = "models/mixed2", .count = 1, .format = "", .annotations = {}}).has_value());
  ASSERT_TRUE(
      harbor_
          ->Seed({.repository = "models/img", .count = 2, .artifact_type = "application/vnd.oci.image.config.v1+json"})
          .has_value());
  ASSERT_TRUE(harbor_->ResetRequests().has_value());

  auto c = Client("");
  auto list = c.ListModels(kCtx);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  std::map<std::string, models::ModelListEntry> byName;
  for (auto& e : *list) byName[e.Name] = e;
  ASSERT_EQ(byName.size(), 3u);
  // RevisionCount counts artifacts across all pages, so a count above the page size shows the
  // pages were merged.
  EXPECT_EQ(byName["big"].RevisionCount, 250);
  EXPECT_THAT(byName["big"].Formats, ElementsAre("v1.0.0"));
  EXPECT_EQ(byName["org/mixed"].RevisionCount, 3);
  // Formats are distinct values in sorted order, with the missing format shown as unknown.
  EXPECT_THAT(byName["org/mixed"].Formats, ElementsAre("unknown", "v1.0.0"));
  EXPECT_THAT(byName["mixed2"].Formats, ElementsAre("unknown"));

  auto log = Log();
  ASSERT_EQ(log.size(), 3u);
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].method, "GET");
    EXPECT_EQ(log[i].path, "/api/v2.0/projects/models/artifacts");
    EXPECT_THAT(log[i].query, HasSubstr("page=" + std::to_string(i + 1)));
    EXPECT_THAT(log[i].query, HasSubstr("page_size=100"));
    // The filter is percent-encoded twice: = becomes %3D then %253D, / becomes %2F then %252F, and
    // + becomes %2B then %252B.
    EXPECT_THAT(log[i].query, HasSubstr("q=artifact_type%253Dapplication%252Fvnd.quavix.vusk.model.v1%252Bjson"));
    // Every page carries the user given to the client, so credentials are kept on later pages too.
    EXPECT_EQ(log[i].user, "alice");
  }
}

// An empty project is a successful empty list, not an error. When a later page fails, the whole
// call fails with no partial list, and the error names both the registry and the project.
TEST_F(HarborClientTest, ListModelsOfAnEmptyStoreAndItsFailures) {
  auto empty = Client("").ListModels(kCtx);
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(harbor_->Seed({.repository = "models/big", .count = 150}).has_value());
  // 150 artifacts make two pages, so page 1 succeeds and the fault hits the second and last
  // request.
  ASSERT_TRUE(harbor_->AddFault("GET", "page=2", 500).has_value());
  auto failed = Client("").ListModels(kCtx);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Message(),
              StartsWith("listing registry \"" + harbor_->HostPort() + "\" project \"models\": "));
  EXPECT_THAT(failed.error().Message(), HasSubstr("500"));
}

// Three model revisions seeded out of order, plus an image artifact in the same repository. Only
// the three come back, newest push first, from a single request that asks for sort=-push_time.
TEST_F(HarborClientTest, ListRevisionsNewestFirstWithTheModelNameEncodedTwice) {
  ASSERT_TRUE(
      harbor_
          ->Seed({.repository = "models/org/llama",
                  .count = 3,
                  .push_times = {"2024-03-05T14:07:09.120Z", "2024-03-07T00:00:00.000Z", "2024-03-06T10:00:00.500Z"},
                  .tag_prefix = "v"})
          .has_value());
  ASSERT_TRUE(harbor_
                  ->Seed({.repository = "models/org/llama",
                          .count = 1,
                          .artifact_type = "application/vnd.oci.image.config.v1+json"})
                  .has_value());
  ASSERT_TRUE(harbor_->ResetRequests().has_value());

  auto revs = Client("org/llama").ListRevisions(kCtx);
  ASSERT_TRUE(revs.has_value()) << revs.error().Message();
  ASSERT_EQ(revs->size(), 3u);
  EXPECT_EQ((*revs)[0].push_time, "2024-03-07T00:00:00.000Z");
  EXPECT_EQ((*revs)[1].push_time, "2024-03-06T10:00:00.500Z");
  EXPECT_EQ((*revs)[2].push_time, "2024-03-05T14:07:09.120Z");
  EXPECT_THAT((*revs)[0].tags.size(), 1u);
  EXPECT_EQ((*revs)[0].repository_name, "models/org/llama");

  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  // The model name is encoded twice in the path: / becomes %2F, then %252F.
  EXPECT_EQ(log[0].path, "/api/v2.0/projects/models/repositories/org%252Fllama/artifacts");
  EXPECT_THAT(log[0].query, HasSubstr("sort=-push_time"));
  EXPECT_THAT(log[0].query, HasSubstr("page_size=100"));
}

// Separates the empty cases: a repository holding only other artifact types, or nothing at all, is
// a successful empty result. A missing repository, a missing project and a failing lookup each
// give their own error.
TEST_F(HarborClientTest, ListRevisionsTellsWhyNothingWasFound) {
  ASSERT_TRUE(
      harbor_
          ->Seed(
              {.repository = "models/images", .count = 2, .artifact_type = "application/vnd.oci.image.config.v1+json"})
          .has_value());
  ASSERT_TRUE(harbor_->AddRepository("models/empty").has_value());

  auto only_others = Client("images").ListRevisions(kCtx);
  ASSERT_TRUE(only_others.has_value()) << only_others.error().Message();
  EXPECT_TRUE(only_others->empty());
  auto empty = Client("empty").ListRevisionsWithManifests(kCtx);
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  auto missing = Client("missing").ListRevisions(kCtx);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "repository \"missing\" not found in project \"models\"");

  // Harbor refuses the artifact listing of an unknown project itself.
  auto no_project = models::NewHarborClient(kCtx, harbor_->HostPort(), "nope", "x", "alice", "alice-pw");
  ASSERT_TRUE(no_project.has_value());
  auto listed = no_project->ListRevisions(kCtx);
  ASSERT_FALSE(listed.has_value());
  EXPECT_THAT(listed.error().Message(),
              StartsWith("listing artifacts from reference " + harbor_->HostPort() + "/nope/x: "));
  // The not-found kind survives the wrapping, so callers can test the kind instead of matching
  // text.
  EXPECT_TRUE(base::IsNotFound(listed.error()));

  // When the listing is empty, the repositories lookup tells why.
  struct Case {
    int status;
    std::string error;
  } cases[] = {
      {404, "project \"models\" not found"},
      {403, "project \"models\" not found"},
      {500, "listing repositories in project \"models\": "},
  };
  for (const auto& c : cases) {
    // The pattern matches only the project's repositories query, so the artifact listing still
    // answers with nothing and the follow-up lookup is the call that fails. 403 is reported as not
    // found, just like 404, while 500 is wrapped as a listing error.
    ASSERT_TRUE(harbor_->AddFault("GET", "^/api/v2.0/projects/models/repositories\\?", c.status).has_value());
    auto got = Client("missing").ListRevisions(kCtx);
    ASSERT_FALSE(got.has_value()) << c.status;
    EXPECT_THAT(got.error().Message(), StartsWith(c.error)) << c.status;
  }
  // An empty model name is refused with its own message, since a revision listing needs a
  // repository.
  auto no_model = Client("").ListRevisions(kCtx);
  ASSERT_FALSE(no_model.has_value());
  EXPECT_EQ(no_model.error().Message(), "please specify a repository within your Harbor project");

  // Matches every artifacts request, so the listing itself fails and its error names the full
  // registry/project/repository reference.
  ASSERT_TRUE(harbor_->AddFault("GET", "/artifacts", 500).has_value());
  auto failed = Client("images").ListRevisions(kCtx);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Message(),
              StartsWith("listing artifacts from reference " + harbor_->HostPort() + "/models/images: "));
}

// Seeded manifests hold no layers, so each summary has zero layers and a size of 2, the config
// alone.
TEST_F(HarborClientTest, ManifestsComeFromTheRegistryWithOneClient) {
  auto digests = harbor_->Seed({.repository = "models/org/llama", .count = 3, .tag_prefix = "v", .in_registry = true});
  ASSERT_TRUE(digests.has_value()) << digests.error().Message();
  ASSERT_TRUE(harbor_->ResetRequests().has_value());

  auto c = Client("org/llama");
  auto revs = c.ListRevisionsWithManifests(kCtx);
  ASSERT_TRUE(revs.has_value()) << revs.error().Message();
  ASSERT_EQ(revs->size(), 3u);
  for (const auto& r : *revs) {
    EXPECT_EQ(r.Manifest.Layers, 0);
    EXPECT_EQ(r.Manifest.Size, 2);  // the config, "{}"
  }
  // One token for all three manifests: the client's cache is shared.
  int tokens = 0;
  // Only successful token responses count; exactly one for three manifest fetches means one token
  // served every fetch made by this client.
  for (auto& r : Log("/service/token")) tokens += r.status == 200;
  EXPECT_EQ(tokens, 1);
}

// As many files as a manifest holds, in every revision: each manifest is read
// in turn and only its figures are kept. Keeping whole manifests, the listing
// outgrew its bound after about 6 such revisions.
TEST_F(HarborClientTest, EveryRevisionOfAModelOfManyFilesLists) {
  // Each revision holds 16000 layers of 13 bytes, so each summary must report 16000 layers and 2 +
  // 16000 × 13 = 208002 bytes.
  constexpr int kFiles = 16000, kRevisions = 12;
  auto digests = harbor_->Seed({.repository = "models/many", .count = kRevisions, .in_registry = true, .layers = kFiles});
  ASSERT_TRUE(digests.has_value()) << digests.error().Message();
  auto revs = Client("many").ListRevisionsWithManifests(kCtx);
  ASSERT_TRUE(revs.has_value()) << revs.error().Message();
  ASSERT_EQ(revs->size(), size_t{kRevisions});
  for (size_t i = 0; i < revs->size(); ++i) {
    // Revisions come back in the same order as the digests Seed returned.
    EXPECT_EQ((*revs)[i].Artifact.digest, (*digests)[i]);
    EXPECT_EQ((*revs)[i].Manifest.Layers, kFiles);
    EXPECT_EQ((*revs)[i].Manifest.Size, 2 + int64_t{kFiles} * 13);  // "{}" and "seeded layer\n" each
  }
}

TEST_F(HarborClientTest, AManifestThatCannotBeFetchedEndsTheListing) {
  ASSERT_TRUE(harbor_->Seed({.repository = "models/llama", .count = 1, .in_registry = true}).has_value());
  // Seeded in Harbor's listing only, never pushed to the registry, and a later push time puts it
  // first in the listing. Its manifest fetch fails, and the whole call fails with an error naming
  // its digest rather than returning the other revision.
  auto ghost = harbor_->Seed({.repository = "models/llama", .count = 1, .push_time = "2030-01-01T00:00:00.000Z"});
  ASSERT_TRUE(ghost.has_value());
  auto revs = Client("llama").ListRevisionsWithManifests(kCtx);
  ASSERT_FALSE(revs.has_value());
  EXPECT_THAT(revs.error().Message(), StartsWith("getting manifest for " + (*ghost)[0] + ": "));
}

TEST_F(HarborClientTest, DeleteModelRemovesTheWholeRepository) {
  ASSERT_TRUE(harbor_->Seed({.repository = "models/org/llama", .count = 2, .in_registry = true}).has_value());
  ASSERT_TRUE(harbor_->ResetRequests().has_value());
  // Deleting a model is one DELETE on the repository, with the name double-encoded as in the
  // listings.
  ASSERT_TRUE(Client("org/llama").DeleteModel(kCtx).has_value());
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "DELETE");
  EXPECT_EQ(log[0].path, "/api/v2.0/projects/models/repositories/org%252Fllama");
  auto gone = Client("org/llama").ListRevisions(kCtx);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "repository \"org/llama\" not found in project \"models\"");

  // A second delete fails with a not-found error prefixed with the project and model names.
  auto again = Client("org/llama").DeleteModel(kCtx);
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().Message(), StartsWith("deleting \"models\" \"org/llama\": "));
  EXPECT_TRUE(base::IsNotFound(again.error()));
}

// Precedence traced: with nothing configured the call is anonymous and refused as unauthorized.
// The Docker store then supplies nobody, and the program's own stored pair for the host (alice)
// wins over it. A user name without a password is ignored in favour of the stored pair, and a full
// pair passed to the client wins over both.
TEST_F(HarborClientTest, CredentialsComeFromFlagsThenTheFileThenTheDockerStore) {
  ASSERT_TRUE(harbor_->Seed({.repository = "models/llama", .count = 1}).has_value());
  const std::string host = harbor_->HostPort();
  // Nothing anywhere: anonymous, refused by the private project.
  auto anon = Client("", "", "").ListModels(kCtx);
  ASSERT_FALSE(anon.has_value());
  EXPECT_TRUE(anon.error().IsKind(base::ErrorKind::kUnauthorized)) << anon.error().Message();

  std::filesystem::create_directories(home_.path() + "/docker");
  std::ofstream(home_.path() + "/docker/config.json")
      << R"({"auths":{")" << host << R"(":{"auth":")" << oci::Base64Encode("nobody:nobody-pw") << R"("}}})";
  ASSERT_TRUE(harbor_->ResetRequests().has_value());
  (void)Client("", "", "").ListModels(kCtx);
  ASSERT_TRUE(vusk::config::SetRepoCredentials(host, "alice", "alice-pw").has_value());
  EXPECT_TRUE(Client("", "", "").ListModels(kCtx).has_value());
  // A user name alone does not override the stored pair.
  EXPECT_TRUE(Client("", "nobody", "").ListModels(kCtx).has_value());
  (void)Client("", "nobody", "nobody-pw").ListModels(kCtx);
  auto log = Log();
  // Four calls since the reset, one API request each, because the single seeded model fits on one
  // page.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].user, "nobody");
  EXPECT_EQ(log[1].user, "alice");
  EXPECT_EQ(log[2].user, "alice");
  EXPECT_EQ(log[3].user, "nobody");
}

// A server that announces another page on every answer.
class EndlessPages {
 public:
  // Binds to port 0 so the system picks a free port, then reads it back with getsockname. listen
  // runs before the thread starts, so a client that connects at once is queued.
  EndlessPages() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // shutdown makes the blocked accept fail so Serve returns. stop_ is set first, so a connection
  // accepted in between is the last one served.
  ~EndlessPages() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_; }

 private:
  // One request per connection: bytes are read until the blank line that ends the headers, then
  // the reply is sent and the connection closed; any request body is not read. A read that ends or
  // fails first drops the connection without counting a request.
  void Serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string buf;
      char tmp[4096];
      for (;;) {
        size_t end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
          buf.erase(0, end + 4);
          ++requests_;
          std::string body = R"([{"repository_name":"models/m","digest":"sha256:00"}])";
          std::string resp =
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
              "Link: </x>; rel=\"next\"\r\n"
              "Content-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body;
          // MSG_NOSIGNAL keeps a client that has hung up from raising SIGPIPE in the test process.
          send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
          break;
        }
        ssize_t n = recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, n);
      }
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Atomic because the serving thread writes it while the test thread reads it through Requests().
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// The client follows next links until kHarborMaxPages, then fails with an error naming 10000
// pages. The server sees exactly that many requests, not one more.
TEST_F(HarborHome, AServerThatAlwaysSaysNextIsNotFollowedForEver) {
  EndlessPages server;
  ASSERT_TRUE(vusk::config::SetRepoNoTLS(server.HostPort(), true).has_value());
  auto c = models::NewHarborClient(kCtx, server.HostPort(), "models", "", "u", "p");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto list = c->ListModels(kCtx);
  ASSERT_FALSE(list.has_value());
  EXPECT_THAT(list.error().Message(), HasSubstr("more than 10000 pages"));
  EXPECT_EQ(server.Requests(), models::kHarborMaxPages);
}

}  // namespace

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fixture.h"
#include "lib/bundle/access.h"
#include "lib/bundle/bundle.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "tests/fixtures/shell.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testpeer::Registry;

TEST(EnvCredentials, SetsAreGroupedBySuffixAndOrderedByLocation) {
  auto sets = bundle::ParseEnvCredentials({
      "IMGPKG_REGISTRY_HOSTNAME_A=reg.example.com/team",
      "IMGPKG_REGISTRY_USERNAME_A=alice",
      "IMGPKG_REGISTRY_PASSWORD_A=pa",
      "IMGPKG_REGISTRY_HOSTNAME=*.example.com",
      "IMGPKG_REGISTRY_IDENTITY_TOKEN=idt",
      "IMGPKG_REGISTRY_HOSTNAME_B=https://reg.example.com:5000/v2/",
      "IMGPKG_REGISTRY_REGISTRY_TOKEN_B=rt",
      "IMGPKG_REGISTRY_HOSTNAME_C=http://127.0.0.1:5000/v1/org/x",
      "IMGPKG_REGISTRY_USERNAME_C=carol",
      "IMGPKG_REGISTRY_AZURE_CR_CONFIG=ignored",
      "OTHER=1",
  });
  ASSERT_TRUE(sets) << sets.error().Message();
  std::vector<std::string> locations;
  for (const auto& s : *sets) locations.push_back(s.location);
  EXPECT_EQ(locations, (std::vector<std::string>{"reg.example.com:5000", "reg.example.com/team", "127.0.0.1:5000/org/x",
                                                 "*.example.com"}));
  EXPECT_EQ((*sets)[0].credential.access_token, "rt");
  EXPECT_EQ((*sets)[1].credential.username, "alice");
  EXPECT_EQ((*sets)[1].credential.password, "pa");
  EXPECT_EQ((*sets)[3].credential.refresh_token, "idt");

  struct Case {
    std::string registry, repository, user;  // user "-": no set matches
  } cases[] = {
      {"reg.example.com", "team/app", "alice"},   // path prefix wins over the glob
      {"reg.example.com", "other/app", ""},       // the glob set (token only)
      {"REG.example.com", "team/app", "alice"},   // host names compare lower case
      {"reg.example.com:5000", "any/thing", ""},  // the port set
      {"reg.example.com:6000", "team/app", "-"},  // no set has that port
      {"a.b.example.com", "team/app", "-"},       // one part too many for the glob
      {"example.com", "team/app", "-"},          {"127.0.0.1:5000", "org/x/y", "carol"},
      {"127.0.0.1:5000", "org/y", "-"},          {"127.0.0.1", "org/x/y", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.registry + "/" + c.repository);
    const auto* m = bundle::MatchEnvCredential(*sets, c.registry, c.repository);
    if (c.user == "-") {
      EXPECT_EQ(m, nullptr);
    } else {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->credential.username, c.user);
    }
  }
}

TEST(EnvCredentials, UnknownNamesAndBadHostsAreRefusedWithoutTheirValues) {
  struct Case {
    std::string env, error;
  } cases[] = {
      {"IMGPKG_REGISTRY_USER_A=topsecret", "Unknown env variable 'IMGPKG_REGISTRY_USER_A'"},
      {"IMGPKG_REGISTRY_PASS=topsecret", "Unknown env variable 'IMGPKG_REGISTRY_PASS'"},
      {"IMGPKG_REGISTRY_=topsecret", "Unknown env variable 'IMGPKG_REGISTRY_'"},
      {"IMGPKG_REGISTRY_HOSTNAME_X=bad host%topsecret", "IMGPKG_REGISTRY_HOSTNAME_X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    auto sets = bundle::ParseEnvCredentials({c.env});
    ASSERT_FALSE(sets);
    EXPECT_THAT(sets.error().Message(), HasSubstr(c.error));
    EXPECT_THAT(sets.error().Message(), Not(HasSubstr("topsecret")));
  }
}

TEST(RegistryAccess, LoopbackAndProtocolRules) {
  for (const char* r : {"localhost", "localhost:5000", "127.0.0.1", "127.9.8.7:1", "[::1]:5000", "::1"}) {
    EXPECT_TRUE(bundle::IsLoopbackRegistry(r)) << r;
  }
  for (const char* r : {"128.0.0.1", "localhost.example.com", "127.0.0.1.nip.io", "10.0.0.1:5000", "127.0.0.256"}) {
    EXPECT_FALSE(bundle::IsLoopbackRegistry(r)) << r;
  }
  EXPECT_TRUE(bundle::CheckNoProtocol("reg.io/a/b:v1"));
  auto bad = bundle::CheckNoProtocol("https://reg.io/a/b:v1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Reference 'https://reg.io/a/b:v1' should not include https:// protocol prefix");
  bad = bundle::CheckNoProtocol("http://user:s3cr3t@reg.io/a/b:v1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "Reference 'http://user:xxxxx@reg.io/a/b:v1' should not include http:// protocol prefix");
}

// Fake registry answers show the headers of every request: one session id per
// operation, on every request, and one attempt per request.
TEST(RegistryAccess, EveryRequestOfAnOperationCarriesItsSessionId) {
  auto peer = testpeer::HttpPeer::Start();
  ASSERT_TRUE(peer) << peer.error().Message();
  testpeer::TempDir dir;
  bundle::Options o;
  o.environment = {"HOME=" + dir.path()};
  for (int i = 0; i < 2; ++i) {
    auto ok = bundle::Pull(base::Context(), (*peer)->host + "/x/y:v1", dir.path() + "/out", o);
    ASSERT_FALSE(ok);
  }
  http::Client client;
  auto seen = [&](const std::string& path) {
    http::Request req;
    req.url = (*peer)->Url("/seen?path=" + http::QueryEscape(path));
    auto resp = client.Do(base::Context(), req);
    EXPECT_TRUE(resp);
    std::vector<std::string> ids;
    auto v = json::Parse(resp->body);
    EXPECT_TRUE(v && v->IsArray());
    for (const auto& h : v->AsArray()) {
      const auto* id = h.Find("imgpkg-session-id");
      ids.push_back(id ? id->AsString() : "");
    }
    return ids;
  };
  auto pings = seen("/v2/");
  auto manifests = seen("/v2/x/y/manifests/v1");
  ASSERT_EQ(manifests.size(), 2u);  // no retry of the 404
  ASSERT_EQ(pings.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(pings[i], manifests[i]);
    ASSERT_FALSE(manifests[i].empty());
    long long v = std::stoll(manifests[i]);
    EXPECT_EQ(std::to_string(v), manifests[i]);
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 1LL << 31);
  }
  EXPECT_NE(manifests[0], manifests[1]);
}

TEST(RegistryAccess, TlsRegistryIsTrustedOnlyThroughTheSystemRoots) {
  auto reg = Registry::Start(Registry::kAnonymous, /*tls=*/true);
  ASSERT_TRUE(reg) << reg.error().Message();
  fixture::Source s(**reg);
  s.Bundle("tls/b", fixture::Lock({}), {{"schema.yml", "x: 1\n"}}, "v1");
  testpeer::TempDir dir;
  bundle::Options o;
  o.environment = {"HOME=" + dir.path()};
  auto refused = bundle::Pull(base::Context(), s.host + "/tls/b:v1", dir.path() + "/out", o);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("certificate"));
  o.environment.push_back("SSL_CERT_FILE=" + (*reg)->ca_file);
  auto ok = bundle::Pull(base::Context(), s.host + "/tls/b:v1", dir.path() + "/out", o);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(fixture::Slurp(dir.path() + "/out/schema.yml"), "x: 1\n");
  // A directory of roots serves as well.
  std::string certs = dir.path() + "/certs";
  std::filesystem::create_directories(certs);
  std::filesystem::copy_file((*reg)->ca_file, certs + "/test-ca.pem");
  o.environment = {"HOME=" + dir.path(), "SSL_CERT_FILE=/nonexistent", "SSL_CERT_DIR=" + certs};
  ok = bundle::Pull(base::Context(), s.host + "/tls/b:v1", dir.path() + "/out", o);
  EXPECT_TRUE(ok) << ok.error().Message();
}

class CredentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reg = Registry::Start(Registry::kBasic);
    ASSERT_TRUE(reg) << reg.error().Message();
    reg_ = std::move(*reg);
    fixture::Source s(*reg_);
    s.Bundle("private/b", fixture::Lock({}), {{"schema.yml", "x: 1\n"}}, "v1");
    ref_ = reg_->host + "/private/b:v1";
    options_.environment = {"HOME=" + dir_.path()};
    options_.docker_config = dir_.path() + "/config.json";
    options_.credential_retry_delay = std::chrono::milliseconds(10);
    options_.logger = &log_;
  }

  // A credential program docker-credential-x that answers with `body`.
  void Helper(const std::string& body) {
    std::string bin = dir_.path() + "/bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin + "/docker-credential-x")
        << "#!/bin/sh\necho run >> " << testshell::Quote(dir_.path() + "/runs") << "\n"
        << body;
    chmod((bin + "/docker-credential-x").c_str(), 0755);
    setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
    std::ofstream(options_.docker_config) << R"({"credHelpers":{")" << reg_->host << R"(":"x"}})";
  }
  int Runs() {
    std::string runs = fixture::Slurp(dir_.path() + "/runs");
    return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
  }
  base::Result<void> Pull() { return bundle::Pull(base::Context(), ref_, dir_.path() + "/out", options_); }
  void NoSecretIn(const base::Result<void>& r) {
    if (!r) {
      EXPECT_THAT(r.error().Message(), Not(HasSubstr(reg_->password)));
    }
    EXPECT_THAT(log_.Text(), Not(HasSubstr(reg_->password)));
  }

  std::unique_ptr<Registry> reg_;
  testpeer::TempDir dir_;
  std::string ref_;
  bundle::Options options_;
  fixture::Captured log_;
};

TEST_F(CredentialTest, EnvironmentSetsComeFirst) {
  struct Case {
    std::vector<std::string> env;
    bool ok;
  } cases[] = {
      {{"IMGPKG_REGISTRY_HOSTNAME_S=" + reg_->host, "IMGPKG_REGISTRY_USERNAME_S=" + reg_->user,
        "IMGPKG_REGISTRY_PASSWORD_S=" + reg_->password},
       true},
      {{"IMGPKG_REGISTRY_HOSTNAME_S=127.0.0.*:" + reg_->host.substr(reg_->host.find(':') + 1) + "/private",
        "IMGPKG_REGISTRY_USERNAME_S=" + reg_->user, "IMGPKG_REGISTRY_PASSWORD_S=" + reg_->password},
       true},
      {{"IMGPKG_REGISTRY_HOSTNAME_S=" + reg_->host + "/elsewhere", "IMGPKG_REGISTRY_USERNAME_S=" + reg_->user,
        "IMGPKG_REGISTRY_PASSWORD_S=wrong-" + reg_->password},
       true},  // the set does not apply to this path: the store answers
      {{"IMGPKG_REGISTRY_HOSTNAME_S=" + reg_->host, "IMGPKG_REGISTRY_USERNAME_S=" + reg_->user,
        "IMGPKG_REGISTRY_PASSWORD_S=wrong-" + reg_->password},
       false},      // the set applies and wins over the store
      {{}, false},  // neither variables nor store: anonymous
  };
  // The store would let everything in: a set that applies is used instead.
  Helper("printf '{\"Username\":\"" + reg_->user + "\",\"Secret\":\"" + reg_->password + "\"}'\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "store" : c.env[0]);
    options_.environment = c.env;
    options_.environment.push_back("HOME=" + dir_.path());
    if (!c.ok && c.env.empty()) std::remove(options_.docker_config.c_str());
    auto r = Pull();
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    NoSecretIn(r);
  }
}

TEST_F(CredentialTest, CredentialProgramFoundMissingAndFailing) {
  struct Case {
    std::string name, body;
    bool ok;
    int runs;
    std::string error;
  } cases[] = {
      {"found",
       "read server\nprintf '{\"ServerURL\":\"%s\",\"Username\":\"" + reg_->user + "\",\"Secret\":\"" + reg_->password +
           "\"}' \"$server\"\n",
       true, 1, ""},
      {"not found", "echo 'credentials not found in native keychain'\nexit 1\n", false, 1, "credential required"},
      {"failing", "echo 'keychain locked'\nexit 1\n", false, 5, "Retried 5 times: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove((dir_.path() + "/runs").c_str());
    Helper(c.body);
    auto r = Pull();
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    if (!c.ok) {
      EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    }
    EXPECT_EQ(Runs(), c.runs);
    NoSecretIn(r);
  }
}

}  // namespace

// The `models` and `repo` commands run as a user runs them, against a Harbor
// and registry of the test's own that answer as an attacker would: each case
// ends as it must, says why, and sends nothing where it should not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "lib/base/strings.h"
#include "lib/oci/types.h"
#include "peer.h"
#include "tests/fixtures/process/process.h"
#include "vusk/config/config.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class HostileHarbor : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", (root_.path() + "/home").c_str(), 1);
    setenv("DOCKER_CONFIG", (root_.path() + "/home/docker").c_str(), 1);
    vusk::config::ResetConfigFilePathForTesting();
  }

  // Starts hostile_harbor.py in `mode`, over HTTPS when `tls`.
  void Start(const std::string& mode, bool tls = false) {
    std::vector<std::string> argv = {"/usr/bin/python3", VUSK_SOURCE_DIR "/tests/fixtures/hostile/hostile_harbor.py",
                                     mode};
    if (tls) {
      auto ca = testpeer::TestCa::Create(root_.path() + "/ca");
      ASSERT_TRUE(ca) << ca.error().Message();
      ca_file_ = ca->ca_cert;
      argv.insert(argv.end(), {ca->server_cert, ca->server_key});
    }
    auto ports = server_.Start(argv, {}, "listening on (\\S+ \\S+)");
    ASSERT_TRUE(ports) << ports.error().Message();
    auto hosts = base::Split(*ports, " ");
    ASSERT_EQ(hosts.size(), 2u);
    host_ = hosts[0];
    other_port_ = hosts[1].substr(hosts[1].rfind(':') + 1);
    if (!tls) {
      ASSERT_TRUE(vusk::config::SetRepoNoTLS(host_, true));
    }
  }

  // Waited for by its exit: pages of megabytes take a while with nothing
  // printed (longest under a sanitizer), so only a hang is stopped.
  e2e::ProcessResult Vusk(std::vector<std::string> args) {
    args.insert(args.begin(), "models");
    e2e::LiveProcess p(VUSK_PROGRAM, args);
    e2e::ProcessResult r;
    r.status = p.Wait(std::chrono::minutes(2));
    r.out = p.Out();
    r.err = p.Err();
    r.peak_rss = p.PeakRss();
    return r;
  }

  // The requests the recording server was sent by the commands run so far.
  // A request of the test's own, sent once they have ended, is recorded
  // after all of theirs: what comes before it is the whole of what they sent.
  std::string SeenByOther() {
    const std::string probe = "/probe-" + std::to_string(++probes_);
    testpeer::PlainGet("127.0.0.1:" + other_port_, probe);
    const std::string marker = "seen other GET " + probe + " -\n";
    std::string before = server_.OutputUntil(marker, std::chrono::minutes(1));
    EXPECT_NE(server_.Output().find(marker), std::string::npos) << "the recording server never saw " << probe;
    std::string out;
    for (const auto& line : base::Split(before, "\n")) {
      if (line.starts_with("seen other ") && !line.starts_with("seen other GET /probe-")) out += line + "\n";
    }
    return out;
  }

  std::string Other(const std::string& path) const { return "http://localhost:" + other_port_ + path; }

  testpeer::TempDir root_;
  testpeer::Process server_;
  int probes_ = 0;
  std::string host_, other_port_, ca_file_;
};

// A password or token sent over plain HTTP, once the registry was reached
// over HTTPS, would be there for anyone on the way to read.
TEST_F(HostileHarbor, APlainRealmOfAnHttpsRegistryGetsNoCredentials) {
  ASSERT_NO_FATAL_FAILURE(Start("realm", /*tls=*/true));
  auto refused = [&](const std::string& path) {
    return "\"https://" + host_ + path + "\": token realm \"" + Other("/token") +
           "\" refused: it is plain HTTP, and credentials for a registry reached over HTTPS never travel in clear";
  };

  auto login = Vusk({"repo", "login", host_, "--ca-cert-path", ca_file_, "-u", "user", "-p", "s3cret"});
  EXPECT_EQ(login.status, 1);
  EXPECT_THAT(login.err, HasSubstr("Error: login failed: GET " + refused("/v2/")));
  EXPECT_THAT(login.out, Not(HasSubstr("Login Succeeded")));
  EXPECT_TRUE(vusk::config::ListRepoServerAddresses()->empty());

  ASSERT_TRUE(vusk::config::SetRepoCACert(host_, ca_file_));
  fs::create_directories(root_.path() + "/into");
  auto pull = Vusk({"pull", "-s", host_ + "/p", "-m", "m", "-t", "v1", "-o", root_.path() + "/into", "--repo-user",
                    "user", "--repo-pass", "s3cret"});
  EXPECT_EQ(pull.status, 1);
  EXPECT_THAT(pull.err, HasSubstr("Error: fetching manifest v1: GET " + refused("/v2/p/m/manifests/v1")));

  EXPECT_EQ(SeenByOther(), "");
  EXPECT_THAT(server_.Output(), Not(HasSubstr(oci::Base64Encode("user:s3cret"))));

  // Without credentials the exchange carries no secret and goes ahead.
  fs::create_directories(root_.path() + "/anonymous");
  Vusk({"pull", "-s", host_ + "/p", "-m", "m", "-t", "v1", "-o", root_.path() + "/anonymous"});
  std::string anonymous = SeenByOther();
  EXPECT_THAT(anonymous, HasSubstr("seen other GET /token"));
  EXPECT_THAT(anonymous, Not(HasSubstr("Basic")));
}

// Followed as a GET, a redirected DELETE was answered 200 by whoever the
// redirect named, and reported as done.
TEST_F(HostileHarbor, ARedirectedDeleteIsNoDeletionAndARedirectedPingNoLogin) {
  ASSERT_NO_FATAL_FAILURE(Start("redirect"));
  struct Case {
    std::string model, target;
  } cases[] = {
      {"elsewhere", Other("/api/v2.0/projects/p/repositories/elsewhere")},
      {"tls", "https://" + host_ + "/api/v2.0/projects/p/repositories/tls"},
  };
  for (const auto& c : cases) {
    auto r = Vusk({"delete", "-s", host_ + "/p", "-m", c.model, "-y", "--repo-user", "u", "--repo-pass", "p"});
    EXPECT_EQ(r.status, 1) << c.model;
    EXPECT_EQ(r.err, "Error: deleting \"p\" \"" + c.model + "\": deleteRepository: Delete \"http://" + host_ +
                         "/api/v2.0/projects/p/repositories/" + c.model + "\": redirect 302 to \"" + c.target +
                         "\" refused: it would turn the DELETE into a GET\n");
    EXPECT_THAT(r.out, Not(HasSubstr("Deleted model")));
  }
  EXPECT_EQ(SeenByOther(), "");

  // The registry asked must accept the credentials itself: a 200 from
  // another host, which never saw them, is no login.
  auto login = Vusk({"repo", "login", host_, "-u", "user", "-p", "s3cret"});
  EXPECT_EQ(login.status, 1);
  EXPECT_EQ(login.err, "Error: login failed: GET \"http://" + host_ + "/v2/\": answered by \"" + Other("/v2/") +
                           "\" after a redirect, not by the registry\n");
  EXPECT_EQ(SeenByOther(), "seen other GET /v2/ -\n");
  EXPECT_TRUE(vusk::config::ListRepoServerAddresses()->empty());
}

// Any byte below 0x20 but the line end, and DEL.
bool HasControl(const std::string& s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
  }
  return false;
}

TEST_F(HostileHarbor, NamesTagsFormatsAndDigestsPrintEscaped) {
  ASSERT_NO_FATAL_FAILURE(Start("listing"));
  const std::vector<std::string> creds = {"--repo-user", "u", "--repo-pass", "p"};
  auto with_creds = [&](std::vector<std::string> args) {
    args.insert(args.end(), creds.begin(), creds.end());
    return Vusk(args);
  };

  auto list = with_creds({"list", "-s", host_ + "/names"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_FALSE(HasControl(list.out)) << list.out;
  auto rows = base::Split(list.out, "\n");
  ASSERT_EQ(rows.size(), 7u) << list.out;  // the header, five models, the end
  for (const std::string name :
       {R"(\x1b]0;pwned\a)", R"(clear\x1b[2J\x1b[31m)", R"(cr\rfake)", R"(a\n\tfake\t99\tv1)"}) {
    EXPECT_THAT(list.out, HasSubstr("\n" + name + " "));
  }
  EXPECT_THAT(list.out, ::testing::ContainsRegex("\nplain +2 +"));  // ordinary names print as they are
  EXPECT_THAT(list.out, HasSubstr(R"( \x1b[5m, v1.0.0)"
                                  "\n"));

  auto revs = with_creds({"list-revisions", "-s", host_ + "/names", "-m", "m"});
  ASSERT_EQ(revs.status, 0) << revs.err;
  EXPECT_FALSE(HasControl(revs.out)) << revs.out;
  EXPECT_EQ(base::Split(revs.out, "\n").size(), 3u) << revs.out;
  EXPECT_THAT(revs.out, HasSubstr(R"( \x1b]0;x\a  )"));
  EXPECT_THAT(revs.out, HasSubstr(" 3000 bytes  "));
  EXPECT_THAT(revs.out, HasSubstr(R"( v1\x1b[31m,ok)"
                                  "\n"));

  auto bad = with_creds({"list-revisions", "-s", host_ + "/names", "-m", "baddigest"});
  EXPECT_EQ(bad.status, 1);
  const std::string digest = R"(sha256:\x1b[2J)" + std::string(60, '0');
  EXPECT_EQ(bad.err, "Error: getting manifest for " + digest + ": invalid reference: invalid digest \"" + digest +
                         "\": invalid checksum digest format\n");
  EXPECT_EQ(bad.out, "");
}

// Each case fails the listing with the decoder's message, or within its
// bounds; nothing is shown as if it were valid.
TEST_F(HostileHarbor, WrongTypesAndOversizedPagesFailTheListing) {
  ASSERT_NO_FATAL_FAILURE(Start("listing"));
  const std::string decoding = "listProjectArtifacts: decoding response: ";
  struct Case {
    std::string project, error;
  } cases[] = {
      {"types-size_string", decoding + "json: cannot unmarshal string into field Artifact.size of type int64"},
      {"types-name_number",
       decoding + "json: cannot unmarshal number 5 into field Artifact.repository_name of type string"},
      {"types-name_object",
       decoding + "json: cannot unmarshal object into field Artifact.repository_name of type string"},
      {"types-time_number",
       decoding + "json: cannot unmarshal number 1709647629 into field Artifact.push_time of type string"},
      {"types-time_impossible",
       decoding + "field Artifact.push_time: parsing time \"2024-02-30T12:00:00Z\": day out of range"},
      {"types-tag_name_number",
       decoding + "json: cannot unmarshal number 1 into field Artifact.tags.name of type string"},
      {"types-annotation_number",
       decoding + "json: cannot unmarshal number 1 into field Artifact.annotations of type string"},
      {"big", "listProjectArtifacts: http: response body larger than 4194304 bytes"},
      {"overfull", "listProjectArtifacts: page 1 holds 101 artifacts, more than the 100 asked for"},
  };
  for (const auto& c : cases) {
    auto r = Vusk({"list", "-s", host_ + "/" + c.project, "--repo-user", "u", "--repo-pass", "p"});
    EXPECT_EQ(r.status, 1) << c.project;
    EXPECT_EQ(r.err, "Error: listing registry \"" + host_ + "\" project \"" + c.project + "\": " + c.error + "\n");
    EXPECT_EQ(r.out, "") << c.project;
  }
}

// Pages of 4 MB that always announce another: the listing stops at its bound
// of what it keeps, long before the page limit, in bounded memory.
TEST_F(HostileHarbor, EndlessLargePagesStopAtTheListingsBound) {
  ASSERT_NO_FATAL_FAILURE(Start("listing"));
  std::map<std::string, long> peak;
  for (const std::string command : {"list", "list-revisions"}) {
    std::vector<std::string> args = {command, "-s", host_ + "/endless", "--repo-user", "u", "--repo-pass", "p"};
    if (command == "list-revisions") args.insert(args.end(), {"-m", "m"});
    auto r = Vusk(args);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_THAT(r.err, HasSubstr(": the listing holds more than 64 MiB of records\n")) << command;
    peak[command] = r.peak_rss;
  }
  std::cout << "peak resident memory: " << peak["list"] / 1024 << " KiB (list), " << peak["list-revisions"] / 1024
            << " KiB (list-revisions)\n";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own memory hides the listing's";
#endif
  // Before, 60 MB more for each page until 10,000 pages.
  for (const auto& [command, rss] : peak) EXPECT_LT(rss, 160L << 20) << command;
}

}  // namespace

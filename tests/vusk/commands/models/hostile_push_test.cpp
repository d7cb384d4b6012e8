// `models push` run as a user runs it: against an HTTPS front of the test's
// own before the real registry, lying as an attacker would, and with model
// directories whose names or size the manifest cannot hold. Each case ends as
// it must, says why, and sends nothing where it should not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lib/base/strings.h"
#include "lib/oci/types.h"
#include "peer.h"
#include "store_helpers.h"
#include "tests/fixtures/process/process.h"
#include "vusk/config/config.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const char kUser[] = "user";
const char kPassword[] = "s3cret";

class HostilePush : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"home", "models"}) fs::create_directories(root_.path() + "/" + d);
    setenv("HOME", (root_.path() + "/home").c_str(), 1);
    setenv("DOCKER_CONFIG", (root_.path() + "/home/docker").c_str(), 1);
    vusk::config::ResetConfigFilePathForTesting();
    auto reg = testpeer::Registry::Start(testpeer::Registry::kAnonymous);
    ASSERT_TRUE(reg) << reg.error().Message();
    upstream_ = std::move(*reg);
    ASSERT_TRUE(vusk::config::SetRepoNoTLS(upstream_->host, true));
  }

  // registry_front.py in `mode` before the registry, trusted as the user
  // trusts it with --ca-cert-path.
  void StartFront(const std::string& mode) {
    auto ca = testpeer::TestCa::Create(root_.path() + "/ca");
    ASSERT_TRUE(ca) << ca.error().Message();
    auto host = front_.Start({"/usr/bin/python3", VUSK_SOURCE_DIR "/tests/fixtures/hostile/registry_front.py", mode,
                              upstream_->host, ca->server_cert, ca->server_key, kUser, kPassword},
                             {}, "listening on (\\S+)");
    ASSERT_TRUE(host) << host.error().Message();
    front_host_ = *host;
    ASSERT_TRUE(vusk::config::SetRepoCACert(front_host_, ca->ca_cert));
  }

  // A small model of its own in `name`; its directory.
  std::string Model(const std::string& name) {
    std::string dir = root_.path() + "/models/" + name;
    fs::create_directories(dir + "/sub");
    std::ofstream(dir + "/config.json") << "{\"name\":\"" << name << "\"}";
    std::ofstream(dir + "/model.safetensors") << ocitest::RandomBytes(300000, 7);
    std::ofstream(dir + "/sub/notes.txt") << "notes of " << name;
    return dir;
  }

  e2e::ProcessResult Vusk(const std::string& cwd, std::vector<std::string> args) {
    return e2e::RunProcess(VUSK_PROGRAM, args, {.cwd = cwd});
  }
  e2e::ProcessResult PushToFront(const std::string& dir, const std::string& tag) {
    return Vusk(dir, {"models", "push", "-s", front_host_ + "/p", "-m", "m", "-t", tag, "--repo-user", kUser,
                      "--repo-pass", kPassword});
  }
  // A fresh pull straight from the registry behind the front.
  e2e::ProcessResult PullFromUpstream(const std::string& tag, const std::string& into) {
    fs::create_directories(into);
    return Vusk(root_.path(), {"models", "pull", "-s", upstream_->host + "/p", "-m", "m", "-t", tag, "-o", into});
  }

  // All the front has logged so far: it logs each request as it comes, so
  // what it logged before a last request of ours is all of it.
  std::string Log() {
    testpeer::Run({"curl", "-sk", "--noproxy", "*", "-o", "/dev/null", "https://" + front_host_ + "/end-of-log"});
    return front_.OutputUntil("seen tls GET /end-of-log");
  }

  // The requests the front saw over `server` ("tls" or "plain").
  std::vector<std::string> Seen(const std::string& server) {
    std::vector<std::string> out;
    for (const auto& line : base::Split(Log(), "\n")) {
      if (line.starts_with("seen " + server + " ")) out.push_back(line);
    }
    return out;
  }

  // Whether the registry has heard of repository p/m at all: an upload
  // session, a blob or a manifest would have made it.
  bool UpstreamHasRepository() { return fs::exists(upstream_->dir->path() + "/docker/registry/v2/repositories/p/m"); }

  testpeer::TempDir root_;
  std::unique_ptr<testpeer::Registry> upstream_;
  testpeer::Process front_;
  std::string front_host_;
};

// Sent where the upload location said, the password and the model's bytes
// went over plain HTTP to a registry the user reached over HTTPS.
TEST_F(HostilePush, AnUploadLocationThatLeavesHttpsIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartFront("downgrade"));
  auto r = PushToFront(Model("a"), "v1");
  EXPECT_EQ(r.status, 1);
  const std::string post = "POST \"https://" + front_host_ + "/v2/p/m/blobs/uploads/\": upload location \"http://" +
                           front_host_ + "/v2/p/m/blobs/uploads/";
  EXPECT_THAT(r.err, HasSubstr("Error: pushing: " + post));
  EXPECT_THAT(r.err, HasSubstr("\" refused: it is plain HTTP, and credentials and content for a registry reached over "
                               "HTTPS never travel in clear\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Image Digest")));
  EXPECT_THAT(Seen("tls"), ::testing::Contains(HasSubstr("POST /v2/p/m/blobs/uploads/ Basic ")));
  EXPECT_THAT(Seen("plain"), ::testing::IsEmpty());
  EXPECT_THAT(Log(), Not(HasSubstr("seen plain PUT")));
}

// Believed, a HEAD answering 200 for any blob left the revision without its
// content: only an answer naming the blob's own size and digest counts.
TEST_F(HostilePush, AHeadThatNamesAnotherBlobIsNoReasonToSkipTheUpload) {
  ASSERT_NO_FATAL_FAILURE(StartFront("lying-head"));
  const std::string dir = Model("b");
  auto r = PushToFront(dir, "v1");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Image Digest: sha256:"));
  size_t posts = 0, puts = 0;
  for (const auto& line : Seen("tls")) {
    posts += line.find(" POST /v2/p/m/blobs/uploads/ Basic ") != std::string::npos;
    puts += line.find(" PUT /v2/p/m/blobs/uploads/") != std::string::npos;
  }
  EXPECT_EQ(posts, 4u);  // the config and the three files
  EXPECT_EQ(puts, 4u);
  const std::string into = root_.path() + "/pulled";
  auto pull = PullFromUpstream("v1", into);
  ASSERT_EQ(pull.status, 0) << pull.err;
  EXPECT_EQ(ocitest::Entries(into), ocitest::Entries(dir));
}

// Names are recorded as text: bytes that are not UTF-8 would be pulled
// under another name, two files under one.
TEST_F(HostilePush, NamesArePulledAsTheyArePushedOrRefusedBeforeAnyUpload) {
  const std::string dir = Model("names");
  for (const char* name : {"caf\xc3\xa9.bin", "\xe6\x97\xa5\xe6\x9c\xac/\xe2\x80\xa8<&>.txt", "tab\there", "new\nline",
                           "quote\"back\\slash"}) {
    fs::create_directories((fs::path(dir) / name).parent_path());
    std::ofstream(fs::path(dir) / name) << name;
  }
  fs::create_directories(dir + "/\xc3\xbc-empty");
  fs::create_symlink("caf\xc3\xa9.bin", dir + "/link-\xe2\x9c\x93");
  auto r = Vusk(dir, {"models", "push", "-s", upstream_->host + "/p", "-m", "m", "-t", "v1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string into = root_.path() + "/pulled";
  auto pull = PullFromUpstream("v1", into);
  ASSERT_EQ(pull.status, 0) << pull.err;
  EXPECT_EQ(ocitest::Entries(into), ocitest::Entries(dir));

  const std::string unrecordable = " is not valid UTF-8 and cannot be recorded in the model as it is";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string error;
  } cases[] = {
      {"a file", [](const std::string& d) { std::ofstream(d + "/x\xff.bin") << "ff"; },
       "file name \"x\\xff.bin\"" + unrecordable + ": rename it or exclude it"},
      {"two that would be one",
       [](const std::string& d) {
         std::ofstream(d + "/x\xfe.bin") << "fe";
         std::ofstream(d + "/x\xff.bin") << "ff";
       },
       "file name \"x\\xfe.bin\"" + unrecordable + ": rename it or exclude it"},
      {"a directory", [](const std::string& d) { fs::create_directories(d + "/d\xc0/e"); },
       "directory name \"d\\xc0/e\"" + unrecordable + ": rename it or exclude it"},
      {"a link", [](const std::string& d) { fs::create_symlink("config.json", d + "/l\xed\xa0\x80"); },
       "symbolic link name \"l\\xed\\xa0\\x80\"" + unrecordable + ": rename it or exclude it"},
      {"a link target",
       [](const std::string& d) {
         std::ofstream(d + "/t\xe9") << "t";
         fs::create_symlink("t\xe9", d + "/to-t");
       },
       "symbolic link \"to-t\" has the target \"t\\xe9\", which" + unrecordable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bad = root_.path() + "/models/" + c.what;
    fs::create_directories(bad);
    std::ofstream(bad + "/config.json") << "{}";
    std::ofstream(bad + "/model.bin") << "weights";
    c.make(bad);
    auto refused = Vusk(bad, {"models", "push", "-s", upstream_->host + "/p", "-m", "refused", "-t", "v1"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Error: failed to create copy source: building layers: " + c.error + "\n");
    EXPECT_THAT(refused.out, Not(HasSubstr("Image Digest")));
  }
  EXPECT_FALSE(fs::exists(upstream_->dir->path() + "/docker/registry/v2/repositories/p/refused"));
}

// A manifest over 4 MiB is refused by registries and by pulls: the push says
// so from the walk alone, before it reads the files (a 64 GiB one among them
// would take most of a minute to hash) or sends anything.
TEST_F(HostilePush, AModelOfMoreFilesThanAManifestHoldsIsRefusedBeforeHashing) {
  const std::string dir = root_.path() + "/models/many";
  fs::create_directories(dir);
  std::ofstream(dir + "/config.json") << "{}";
  for (int i = 0; i < 25000; ++i) {
    char name[32];
    snprintf(name, sizeof name, "/shard-%05d.bin", i);
    std::ofstream(dir + name) << i;
  }
  ASSERT_EQ(truncate((dir + "/shard-00000.bin").c_str(), int64_t{64} << 30), 0);
  auto r = Vusk(dir, {"models", "push", "-s", upstream_->host + "/p", "-m", "m", "-t", "v1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::MatchesRegex(
                         "Error: failed to create copy source: the model has too many files for one manifest: its "
                         "25001 layers \\(one per file and empty directory\\) need a manifest of [0-9]+ bytes, over "
                         "the limit of 4194304 bytes; about 2[0-9]+00 such layers fit\n"));
  EXPECT_FALSE(UpstreamHasRepository());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(r.peak_rss, 200l << 20);  // the sanitizers' own memory would hide the push's
#endif
}

}  // namespace

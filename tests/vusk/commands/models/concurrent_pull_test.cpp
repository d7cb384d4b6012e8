// Two `models pull` into one directory, against the real registry: only one
// of them may write there; the other fails at once and writes nothing, so the
// directory holds one revision whole and nothing of the other.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "lib/crypto/sha256.h"
#include "peer.h"
#include "store_helpers.h"
#include "tests/fixtures/process/process.h"
#include "vusk/config/config.h"
#include "vusk/operations/models/format.h"

namespace {

namespace fs = std::filesystem;
namespace models = vusk::operations::models;
using ::testing::AnyOf;
using ::testing::HasSubstr;

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

class ConcurrentPull : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"home", "work"}) fs::create_directories(root_.path() + "/" + d);
    setenv("HOME", (root_.path() + "/home").c_str(), 1);
    setenv("DOCKER_CONFIG", (root_.path() + "/home/docker").c_str(), 1);
    vusk::config::ResetConfigFilePathForTesting();
    auto reg = testpeer::Registry::Start(testpeer::Registry::kAnonymous);
    ASSERT_TRUE(reg) << reg.error().Message();
    reg_ = std::move(*reg);
    ASSERT_TRUE(vusk::config::SetRepoNoTLS(reg_->host, true));
    ASSERT_NO_FATAL_FAILURE(Push("v1", 1));
    ASSERT_NO_FATAL_FAILURE(Push("v2", 2));
  }

  // A revision of the same files with other contents: a configuration and
  // weight shards.
  void Push(const std::string& tag, unsigned seed) {
    ocitest::MemoryTarget mem;
    std::vector<oci::Descriptor> layers;
    std::vector<std::pair<std::string, std::string>> files = {{"config.json", "{\"rev\":\"" + tag + "\"}"}};
    for (int i = 1; i <= 6; ++i) {
      files.push_back(
          {"model-0000" + std::to_string(i) + "-of-00006.safetensors", RandomBytes(3u << 20, seed * 10 + i)});
    }
    for (const auto& [title, bytes] : files) {
      auto d = ocitest::Blob(models::kFileLayerMediaType, bytes, title);
      mem.Add(d, bytes);
      layers.push_back(d);
      want_[tag][title] = crypto::Sha256Digest(bytes);
    }
    mem.Add(models::modelConfigDescriptor(), models::kModelConfigJSON);
    auto manifest = models::buildManifestV1("m", layers);
    auto desc = models::manifestDescriptor(manifest);
    ASSERT_TRUE(desc);
    mem.Add(*desc, *models::marshalManifest(manifest));
    ASSERT_TRUE(mem.Tag(base::Context(), *desc, tag));
    oci::Repository repo(oci::Reference{reg_->host, "proj/m", ""},
                         std::make_shared<oci::AuthClient>(oci::AuthClientOptions{}), /*plain_http=*/true);
    auto copied = oci::Copy(base::Context(), mem, tag, repo, tag);
    ASSERT_TRUE(copied) << copied.error().Message();
  }

  std::vector<std::string> PullArgs(const std::string& tag, const std::string& into) const {
    return {"models", "pull", "-s", reg_->host + "/proj", "-m", "m", "-t", tag, "-o", into};
  }

  // name -> digest of every entry below `dir` (directories as "d").
  static std::map<std::string, std::string> Files(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      std::string rel = e.path().lexically_relative(dir).string();
      out[rel] = e.is_regular_file() ? crypto::Sha256Digest(ocitest::ReadFile(e.path())) : "d";
    }
    return out;
  }

  testpeer::TempDir root_;
  std::unique_ptr<testpeer::Registry> reg_;
  std::map<std::string, std::map<std::string, std::string>> want_;
};

TEST_F(ConcurrentPull, ADirectoryHeldByAnotherPullIsRefusedAtOnce) {
  const std::string into = root_.path() + "/work/held";
  fs::create_directories(into);
  int fd = open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  auto r = e2e::RunProcess(VUSK_PROGRAM, PullArgs("v1", into));
  close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: refusing to pull into " + into + ": another pull into it is running\n");
  EXPECT_TRUE(fs::is_empty(into));

  // Released, the directory takes the pull.
  auto again = e2e::RunProcess(VUSK_PROGRAM, PullArgs("v1", into));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Files(into), want_["v1"]);
}

TEST_F(ConcurrentPull, TwoRevisionsAtOnceLeaveOneWhole) {
  int refused_at_once = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string into = root_.path() + "/work/both-" + std::to_string(round);
    fs::create_directories(into);
    e2e::LiveProcess first(VUSK_PROGRAM, PullArgs("v1", into));
    e2e::LiveProcess second(VUSK_PROGRAM, PullArgs("v2", into));
    int s1 = first.Wait(std::chrono::seconds(60)), s2 = second.Wait(std::chrono::seconds(60));
    ASSERT_TRUE((s1 == 0) != (s2 == 0)) << "statuses " << s1 << " and " << s2 << "\n" << first.Err() << second.Err();
    auto& loser = s1 == 0 ? second : first;
    EXPECT_EQ(s1 == 0 ? s2 : s1, 1);
    EXPECT_THAT(loser.Err(), AnyOf(HasSubstr(": another pull into it is running\n"),
                                   HasSubstr("refusing to pull into non-empty directory")));
    if (loser.Err().find("another pull") != std::string::npos) ++refused_at_once;
    EXPECT_EQ(Files(into), want_[s1 == 0 ? "v1" : "v2"]);
  }
  // Started together, they met while one was pulling.
  EXPECT_GE(refused_at_once, 1);
}

}  // namespace

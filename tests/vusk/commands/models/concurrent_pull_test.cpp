// Two `models pull` into one directory, against the real registry: only one
// of them may write there; the other fails at once and writes nothing, so the
// directory holds one revision whole and nothing of the other.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "registry_pull.h"
#include "tests/fixtures/process/process.h"

namespace {

namespace fs = std::filesystem;
namespace models = vusk::operations::models;
using ::testing::AnyOf;
using ::testing::HasSubstr;

class ConcurrentPull : public RegistryPull {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RegistryPull::SetUp());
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
          {"model-0000" + std::to_string(i) + "-of-00006.safetensors", ocitest::RandomBytes(3u << 20, seed * 10 + i)});
    }
    for (const auto& [title, bytes] : files) {
      auto d = ocitest::Blob(models::kFileLayerMediaType, bytes, title);
      mem.Add(d, bytes);
      layers.push_back(d);
      want_[tag][title] = "f " + d.digest;
    }
    ASSERT_NO_FATAL_FAILURE(PushRevision(mem, layers, tag));
  }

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
  EXPECT_EQ(ocitest::Entries(into), want_["v1"]);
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
    EXPECT_EQ(ocitest::Entries(into), want_[s1 == 0 ? "v1" : "v2"]);
  }
  // Started together, they met while one was pulling.
  EXPECT_GE(refused_at_once, 1);
}

}  // namespace

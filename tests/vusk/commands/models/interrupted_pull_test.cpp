// `models pull` killed with SIGKILL at several points of a pull from the real
// registry: whatever it leaves in the target is complete and identical to
// the revision, nothing hidden stays there, nothing of it stays in TMPDIR,
// and a later pull into a fresh directory gets everything.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/crypto/sha256.h"
#include "registry_pull.h"
#include "tests/fixtures/process/process.h"
#include "vusk/config/config.h"
#include "vusk/operations/models/format.h"
#include "vusk/operations/models/push_source_target.h"

// The child passes this environment to execve, so the TMPDIR it has just set with setenv reaches
// the pull.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace models = vusk::operations::models;

// Bytes the process has written so far, or -1 once it is gone.
int64_t Written(pid_t pid) {
  // Reads the "wchar:" counter from /proc/<pid>/io. It counts every byte handed to write calls,
  // whether or not it has reached the disk yet. Each extraction takes a key and a number, so a
  // line such as "wchar: 1048576" gives 1048576. If the file cannot be read, as once the process
  // has been reaped, or it has no such line, the loop ends and -1 comes back.
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  int64_t value;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return -1;
}

// Every test starts with revision v1 already in the registry, pushed by SetUp through the base
// fixture.
class InterruptedPull : public RegistryPull {
 protected:
  void SetUp() override {
    // The base SetUp must finish first, because pushing needs the registry it starts.
    ASSERT_NO_FATAL_FAILURE(RegistryPull::SetUp());
    ASSERT_NO_FATAL_FAILURE(PushRevision());
  }

  // Large file layers, an archive layer holding a large file (as other
  // producers pack directories), an empty directory and the links.
  void PushRevision() {
    // At 48 MiB each, the three large files and the archive account for nearly all of total_, so a
    // fraction of total_ is about the same fraction of the pull.
    constexpr size_t kBig = 48u << 20;
    struct File {
      std::string title, bytes;
    };
    std::vector<File> files = {{"a.bin", ocitest::RandomBytes(kBig, 1)},
                               {"sub/b.bin", ocitest::RandomBytes(kBig, 2)},
                               {"config.json", "{}"},
                               {"sub/c.txt", "tokens\n"}};
    ocitest::MemoryTarget mem;
    std::vector<oci::Descriptor> layers;
    for (const auto& f : files) {
      auto d = ocitest::Blob(models::kFileLayerMediaType, f.bytes, f.title);
      mem.Add(d, f.bytes);
      layers.push_back(d);
      // want_ holds the form ocitest::Entries gives for a tree: "f <digest>" for a file, "d" for a
      // directory and "l <target>" for a link. A finished pull must match it entry for entry.
      want_[f.title] = "f " + d.digest;
      total_ += f.bytes.size();
    }
    // "sub" has no layer of its own; it exists because sub/b.bin and sub/c.txt lie in it.
    want_["sub"] = "d";
    std::string big = ocitest::RandomBytes(kBig, 3), tar;
    // TarGz also fills `tar` with the uncompressed archive, and ArchiveLayer takes both forms.
    std::string gz = ocitest::TarGz(
        {{ocitest::TarEntry::kDir, "d/", "", 0755}, {ocitest::TarEntry::kFile, "d/big.bin", big, 0644}}, &tar);
    auto packed = ocitest::ArchiveLayer("d", gz, tar);
    mem.Add(packed, gz);
    layers.push_back(packed);
    want_["d"] = "d";
    want_["d/big.bin"] = "f " + crypto::Sha256Digest(big);
    // Random bytes barely compress, so gz is about 48 MiB. That makes total_ roughly 4 × 48 MiB,
    // about 192 MiB.
    total_ += gz.size() + big.size();  // spooled, then unpacked

    auto empty = models::emptyDirDescriptor("e", 0755);
    ASSERT_TRUE(empty);
    mem.Add(empty->descriptor, empty->bytes);
    layers.push_back(empty->descriptor);
    want_["e"] = "d";
    // Both links get mode 0777 and the fixed instant. The first target climbs through "sub/.." and
    // is expected back verbatim, not normalized.
    auto links = models::symlinksLayerDescriptor(
        {{"l", "sub/../a.bin", 0777, models::kFixedInstantUnix}, {"sub/lb", "b.bin", 0777, models::kFixedInstantUnix}});
    ASSERT_TRUE(links);
    mem.Add(links->descriptor, links->bytes);
    layers.push_back(links->descriptor);
    want_["l"] = "l sub/../a.bin";
    want_["sub/lb"] = "l b.bin";

    ASSERT_NO_FATAL_FAILURE(RegistryPull::PushRevision(mem, layers, "v1"));
  }

  // Starts a pull; the caller ends it.
  pid_t StartPull(const std::string& into) {
    std::vector<std::string> args = PullArgs("v1", into);
    // fork and execve, rather than RunProcess, hand the test the pid. It needs the pid to read
    // /proc/<pid>/io while the pull runs and to SIGKILL it at any moment.
    pid_t pid = fork();
    if (pid == 0) {
      // The pull's standard streams go to /dev/null, so its output and prompts stay out of the
      // test's own.
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      // TMPDIR is set only in the child, so only the pull's temporaries land in root_/tmp. The
      // test checks that directory is empty after every kill.
      setenv("TMPDIR", (root_.path() + "/tmp").c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(VUSK_PROGRAM)};
      // The pointers point into `args`, which stays alive until execve replaces the process.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execve(VUSK_PROGRAM, argv.data(), environ);
      // This runs only when execve fails. _exit keeps the child from running the test binary's
      // exit handlers.
      _exit(127);
    }
    return pid;
  }

  std::map<std::string, std::string> want_;
  int64_t total_ = 0;
};

// For each fraction, the pull runs until it has written that share of total_, then it is killed
// without warning.
TEST_F(InterruptedPull, LeavesOnlyCompleteFilesAndNoTemporaries) {
  int killed = 0, partial = 0;
  for (double at : {0.0, 0.1, 0.25, 0.4, 0.55, 0.7, 0.85, 0.95}) {
    SCOPED_TRACE("killed at " + std::to_string(at));
    // The fraction names the directory: 0.25 gives ".../work/at-25".
    std::string into = root_.path() + "/work/at-" + std::to_string(static_cast<int>(at * 100));
    fs::create_directories(into);
    pid_t pid = StartPull(into);
    ASSERT_GT(pid, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The wait ends at the first of three events: the written bytes reach at × total_, the process
    // is gone (Written returns -1), or 60 seconds pass. At 0.0 the threshold is 0, so the kill
    // comes at once.
    for (int64_t w; (w = Written(pid)) >= 0 && w < static_cast<int64_t>(at * total_) &&
                    std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // SIGKILL cannot be caught, so the pull gets no chance to tidy up. What it leaves is what a
    // crash would leave.
    kill(pid, SIGKILL);
    int status = 0;
    // Reaping the pull before looking ensures nothing is still writing into `into`.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A pull counts as killed only if the signal ended it; one that finished first exits normally
    // and is not counted.
    if (WIFSIGNALED(status)) ++killed;

    auto left = ocitest::Entries(into);
    for (const auto& [path, what] : left) {
      // No entry may carry a dot name, whatever it holds.
      EXPECT_FALSE(fs::path(path).filename().string().starts_with(".")) << "hidden name left: " << path;
      auto w = want_.find(path);
      if (w == want_.end()) {
        ADD_FAILURE() << "not part of the revision: " << path << " " << what;
      } else {
        // An entry that is present must equal the revision exactly, so a half-written file fails
        // here through its digest.
        EXPECT_EQ(what, w->second) << "incomplete or different: " << path;
      }
    }
    // A partial run is one that left at least one entry but not all of them.
    if (!left.empty() && left.size() < want_.size()) ++partial;
    EXPECT_TRUE(fs::is_empty(root_.path() + "/tmp")) << "a temporary file outlives the pull";
  }
  // The points fell inside the pull, not before or after it.
  EXPECT_GE(killed, 6);
  EXPECT_GE(partial, 2);
  std::cout << "killed " << killed << " pulls, " << partial << " part way\n";

  const std::string fresh = root_.path() + "/work/fresh";
  fs::create_directories(fresh);
  e2e::ProcessOptions options;
  options.env = {{"TMPDIR", root_.path() + "/tmp"}};
  // The retry uses the same TMPDIR, so the final check also covers temporaries left by the killed
  // runs.
  auto again = e2e::RunProcess(VUSK_PROGRAM, PullArgs("v1", fresh), options);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ocitest::Entries(fresh), want_);
  EXPECT_TRUE(fs::is_empty(root_.path() + "/tmp"));
}

}  // namespace

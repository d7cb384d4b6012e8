// Reading from the collector pod and removing the collector's objects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/vusk/operations/support/helpers.h"

namespace {

namespace fs = std::filesystem;
using kubetest::Obj;
using supporttest::J;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The five DELETE requests that cleanup must send, in this order, each with a zero grace period,
// as recorded in the server's request log.
const char* kDeletes[] = {
    "DELETE /api/v1/namespaces/ns/pods/vusk-support gracePeriodSeconds=0",
    "DELETE /api/v1/namespaces/ns/configmaps/support-bundle-config gracePeriodSeconds=0",
    "DELETE /api/v1/namespaces/ns/serviceaccounts/vusk-support-service-account gracePeriodSeconds=0",
    "DELETE /apis/rbac.authorization.k8s.io/v1/namespaces/ns/roles/vusk-support-role gracePeriodSeconds=0",
    "DELETE /apis/rbac.authorization.k8s.io/v1/namespaces/ns/rolebindings/vusk-support-role-binding "
    "gracePeriodSeconds=0",
};

// One object of each collector kind in "ns". The Pod comes first, which
// LeftoversWithoutAPodAreLeftAlone relies on when it erases the first element.
std::vector<json::Value> CollectorObjects() {
  return {Obj("Pod", "ns", "vusk-support", {{"spec", J(R"({"containers":[{"name":"c","image":"i"}]})")}}),
          Obj("ConfigMap", "ns", "support-bundle-config"), Obj("ServiceAccount", "ns", "vusk-support-service-account"),
          Obj("Role", "ns", "vusk-support-role"), Obj("RoleBinding", "ns", "vusk-support-role-binding")};
}

class TransferTest : public ::testing::Test {
 protected:
  void Start(std::vector<json::Value> seed) {
    // The "ns" Namespace is always added, so callers pass only the collector objects.
    seed.push_back(Obj("Namespace", "", "ns"));
    auto s = kubetest::Standin::Start(seed);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    client_ = supporttest::ClientFor(*server_, "ns", out_);
    ASSERT_NE(client_, nullptr);
    // The client's waits run on clock_; per the note in the cleanup test, its factor of 10 makes 5
    // s pass in 0.5 s of wall time.
    client_->SetClock(&clock_);
    // Local output goes under the server's own directory in "local", which Start does not create.
    dir_ = fs::path(server_->Dir()) / "local";
  }
  std::vector<std::string> Deletes() {
    std::vector<std::string> d;
    for (const auto& r : server_->Requests())
      if (r.starts_with("DELETE ")) d.push_back(r);
    return d;
  }
  size_t PodPolls() {
    size_t n = 0;
    // Counts only exact GETs of the collector pod, the polls made while waiting for it to go.
    for (const auto& r : server_->Requests()) n += r == "GET /api/v1/namespaces/ns/pods/vusk-support";
    return n;
  }
  bool Exists(const kube::ResourceInfo& info, const std::string& name) {
    auto cs = kube::Clientset::New(server_->Config());
    // Uses a fresh clientset, so existence checks go neither through client_ nor through its
    // clock.
    return (*cs)->GetRaw(ctx_, info, "ns", name).has_value();
  }

  vusk::support::ScaledClock clock_{10};
  base::Context ctx_;
  std::ostringstream out_;
  std::unique_ptr<kubetest::Standin> server_;
  std::unique_ptr<vusk::support::K8sClient> client_;
  fs::path dir_;
};

TEST_F(TransferTest, FindsTheBundlePathInTheReadyFile) {
  Start(CollectorObjects());
  // Before any ready file is placed, the cat in the pod fails, and its exit code and stderr are
  // carried in the message.
  auto missing = client_->findBundleInPod(ctx_, "vusk-support");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "failed to read bundle path from /data/vusk-support-bundle-ready: command terminated with exit code 1\n"
            "stderr: cat: /data/vusk-support-bundle-ready: No such file or directory\n");

  struct Case {
    const char* content;
    std::string path;  // empty: the ready file counts as empty
  } cases[] = {{"  /data/bundle.tgz \n", "/data/bundle.tgz"}, {"/data/b c.tgz", "/data/b c.tgz"}, {" \n\t\n", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    server_->PodFile("ns", "vusk-support", "/data/vusk-support-bundle-ready", c.content);
    auto p = client_->findBundleInPod(ctx_, "vusk-support");
    if (c.path.empty()) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().Message(), "bundle path file /data/vusk-support-bundle-ready is empty");
    } else {
      ASSERT_TRUE(p.has_value()) << p.error().Message();
      EXPECT_EQ(*p, c.path);
    }
  }
  // The pod name "../x" fails at executor creation, before any command runs.
  EXPECT_THAT(client_->findBundleInPod(ctx_, "../x").error().Message(),
              ::testing::StartsWith("failed to create executor: "));
}

TEST_F(TransferTest, CopiesAFileOutOfThePodPrivately) {
  Start(CollectorObjects());
  // 3 << 20 is 3 MiB, filled with a varying pattern so that a dropped, repeated or reordered chunk
  // changes the comparison below.
  std::string bytes(3 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
  server_->PodFile("ns", "vusk-support", "/data/b.tgz", bytes);

  // Missing parents are made; an existing world-readable file is overwritten
  // and left readable by its owner only.
  std::string local = (dir_ / "a" / "b" / "bundle.tgz").string();
  fs::create_directories(dir_);
  // The first copy has to create the missing a/b directories under dir_.
  ASSERT_TRUE(client_->copyFileFromPod(ctx_, "vusk-support", "/data/b.tgz", local).has_value());
  // The copy is replaced with a short world-readable file; the second copy must truncate it and
  // tighten it to 0600.
  std::ofstream(local) << "old";
  chmod(local.c_str(), 0644);
  ASSERT_TRUE(client_->copyFileFromPod(ctx_, "vusk-support", "/data/b.tgz", local).has_value());
  std::ifstream in(local, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == bytes);
  struct stat st;
  ASSERT_EQ(stat(local.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ / "a").c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and restored at once; new
  // directories are expected at 0755 less the umask.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>(mask));

  auto absent = client_->copyFileFromPod(ctx_, "vusk-support", "/data/nope.tgz", (dir_ / "n.tgz").string());
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().Message(),
            "failed to copy file: command terminated with exit code 1\nstderr: cat: /data/nope.tgz: No such file or "
            "directory\n");
  // A regular file where a parent directory should be makes directory creation fail; using dir_
  // itself as the target makes file creation fail.
  std::ofstream(dir_ / "file") << "x";
  auto blocked = client_->copyFileFromPod(ctx_, "vusk-support", "/data/b.tgz", (dir_ / "file" / "x.tgz").string());
  EXPECT_THAT(blocked.error().Message(), ::testing::StartsWith("failed to create output directory: "));
  auto unwritable = client_->copyFileFromPod(ctx_, "vusk-support", "/data/b.tgz", dir_.string());
  EXPECT_THAT(unwritable.error().Message(), ::testing::StartsWith("failed to create local file: "));
}

// A named pipe at the local path, there before the run or put there after
// the path was checked, never holds the download: the open does not wait for
// a reader, and a pipe that has one is refused all the same.
TEST_F(TransferTest, ANamedPipeNeverTakesTheBundle) {
  Start(CollectorObjects());
  server_->PodFile("ns", "vusk-support", "/data/b.tgz", "bundle");
  fs::create_directories(dir_);
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string refused = "failed to create local file: open " + fifo + ": not a regular file";
  auto checked = vusk::support::prepareOutputFile(fifo);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().Message(), refused);

  auto start = std::chrono::steady_clock::now();
  // The open used for the copy does not wait for a reader either: it fails with ENXIO, and the 5 s
  // bound would catch a hang.
  auto unread = client_->copyFileFromPod(ctx_, "vusk-support", "/data/b.tgz", fifo);
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().Message(), "failed to create local file: open " + fifo + ": no such device or address");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // Once a reader exists the open succeeds, but the target is refused as not a regular file.
  auto read_by_someone = client_->copyFileFromPod(ctx_, "vusk-support", "/data/b.tgz", fifo);
  ASSERT_FALSE(read_by_someone.has_value());
  EXPECT_EQ(read_by_someone.error().Message(), refused);
  char got[16];
  // Zero means end of file: no writer still holds the pipe and no bytes were sent.
  EXPECT_EQ(read(reader, got, sizeof got), 0) << "nothing reached the pipe";
  close(reader);
  struct stat st;
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(TransferTest, StreamsToTheFileAndKeepsWhatArrivedWhenCut) {
  Start(CollectorObjects());
  server_->PodFile("ns", "vusk-support", "/data/b.tgz", std::string(1 << 20, 'x'));
  // The exec stream stalls after 300000 bytes and stays open until the copy is cancelled.
  server_->Control(J(R"({"exec": {"fault": "stall", "after": 300000}})"));
  std::string local = (dir_ / "partial.tgz").string();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Polls up to 400 times at 25 ms, about 10 s in all, for the file to reach 300000 bytes, then
  // cancels either way.
  std::thread watcher([&] {
    // The bytes reach the file while the stream is still open.
    for (int i = 0; i < 400; ++i) {
      std::error_code ec;
      if (fs::file_size(local, ec) == 300000) break;
      std::this_thread::sleep_for(25ms);
    }
    cancel();
  });
  auto r = client_->copyFileFromPod(ctx, "vusk-support", "/data/b.tgz", local);
  watcher.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "failed to copy file: context canceled\nstderr: ");
  // On cancellation the partial file is kept rather than removed.
  EXPECT_EQ(fs::file_size(local), 300000u);
}

TEST_F(TransferTest, TellsWhetherThePodExists) {
  Start(CollectorObjects());
  auto found = client_->podExists(ctx_, "vusk-support");
  ASSERT_TRUE(found.has_value());
  // The seeded pod reports "Pending"; an absent pod is a success with exists false and an empty
  // phase, and only an API refusal is an error.
  EXPECT_TRUE(found->exists);
  EXPECT_EQ(found->phase, "Pending");
  auto absent = client_->podExists(ctx_, "other");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->exists);
  EXPECT_EQ(absent->phase, "");
  server_->Control(J(R"({"forbid": [["get", "pods"]]})"));
  auto forbidden = client_->podExists(ctx_, "vusk-support");
  ASSERT_FALSE(forbidden.has_value());
  EXPECT_THAT(forbidden.error().Message(),
              ::testing::StartsWith("failed to check for existing pod: pods \"vusk-support\" is forbidden"));
}

TEST_F(TransferTest, CleanupDeletesTheFiveObjectsInOrderAndWarnsOnFailures) {
  Start(CollectorObjects());
  client_->cleanup(ctx_);
  EXPECT_EQ(out_.str(), "Cleaning up support bundle resources from namespace: ns\n");
  EXPECT_THAT(Deletes(), ::testing::ElementsAreArray(kDeletes));
  EXPECT_FALSE(Exists(kube::Pod::Info(), "vusk-support"));
  EXPECT_FALSE(Exists(kube::Role::Info(), "vusk-support-role"));

  // Already gone: silent. A refusal or a stuck deletion: a warning, and the
  // rest still follow, each within its own 5 s.
  out_.str("");
  // Every object is already gone on the second run, so the not-found replies give no warnings.
  client_->cleanup(ctx_);
  EXPECT_EQ(out_.str(), "Cleaning up support bundle resources from namespace: ns\n");

  for (auto& o : CollectorObjects()) {
    auto cs = kube::Clientset::New(server_->Config());
    const std::string kind = kube::LookupString(o, {"kind"});
    // Selects the resource info by kind; anything not listed falls through to RoleBinding.
    const kube::ResourceInfo& info = kind == "Pod"              ? kube::Pod::Info()
                                     : kind == "ConfigMap"      ? kube::ConfigMap::Info()
                                     : kind == "ServiceAccount" ? kube::ServiceAccount::Info()
                                     : kind == "Role"           ? kube::Role::Info()
                                                                : kube::RoleBinding::Info();
    ASSERT_TRUE((*cs)->CreateRaw(ctx_, info, "ns", o).has_value());
  }
  // Role deletion is forbidden and pod deletion is delayed, so the pod's delete hits its own
  // deadline while the other deletions still run.
  server_->Control(J(R"({"forbid": [["delete", "roles"]], "delay": [["delete", "pods", 3]]})"));
  out_.str("");
  auto start = std::chrono::steady_clock::now();
  client_->cleanup(ctx_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);  // the pod's 5 s are 0.5 s here
  EXPECT_EQ(
      out_.str(),
      "Cleaning up support bundle resources from namespace: ns\n"
      "  warning: deleting pod vusk-support: Delete \"" +
          server_->Url() +
          "/api/v1/namespaces/ns/pods/vusk-support\": context deadline exceeded\n"
          "  warning: deleting role vusk-support-role: roles \"vusk-support-role\" is "
          "forbidden: User \"tester\" cannot delete resource \"roles\" in API group \"rbac.authorization.k8s.io\" "
          "in the namespace \"ns\"\n");
  // Both objects are deleted despite the earlier failures, so one failed deletion does not stop
  // the others.
  EXPECT_FALSE(Exists(kube::ConfigMap::Info(), "support-bundle-config"));
  EXPECT_FALSE(Exists(kube::RoleBinding::Info(), "vusk-support-role-binding"));
}

TEST_F(TransferTest, LeftoversWithoutAPodAreLeftAlone) {
  std::vector<json::Value> seed = CollectorObjects();
  // The Pod is erased and four objects remain; without the pod, cleanupLeftovers prints nothing
  // and sends no deletes.
  seed.erase(seed.begin());
  Start(seed);
  client_->cleanupLeftovers(ctx_);
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(Deletes().empty());
}

TEST_F(TransferTest, LeftoversAreRemovedAndThePodAwaited) {
  Start(CollectorObjects());
  // Even a cancelled run removes them.
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  // Cancels the run as soon as the first DELETE appears; the assertions below still require all
  // five deletes and the pod polls.
  std::thread later([&] {
    for (int i = 0; i < 2000 && Deletes().empty(); ++i) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto start = clock_.Now();
  client_->cleanupLeftovers(cancelled);
  later.join();
  EXPECT_EQ(out_.str(), "Cleaning up support bundle resources from namespace: ns\n");
  EXPECT_THAT(Deletes(), ::testing::ElementsAreArray(kDeletes));
  // Gone at once, yet five polls a second apart.
  EXPECT_EQ(PodPolls(), 1u + 5u);
  EXPECT_GE(clock_.Now() - start, 5s);
  EXPECT_LT(clock_.Now() - start, 30s);
}

TEST_F(TransferTest, ALeftoverPodThatStaysIsAwaitedFor120Seconds) {
  Start(CollectorObjects());
  // "linger" keeps the pod after its deletion; the faster clock shortens the 120 s wait in wall
  // time.
  server_->Control(J(R"({"linger": ["ns/vusk-support"]})"));
  vusk::support::ScaledClock fast(40);
  client_->SetClock(&fast);
  auto start = fast.Now();
  client_->cleanupLeftovers(ctx_);
  auto waited = fast.Now() - start;
  EXPECT_GE(waited, 119s);
  EXPECT_LT(waited, 200s);
  EXPECT_TRUE(Exists(kube::Pod::Info(), "vusk-support"));  // still terminating
  // At most the first GET plus one poll per second of waiting, and more than 20 in all.
  EXPECT_LE(PodPolls(), 1u + 120u);
  EXPECT_GT(PodPolls(), 20u);
}

}  // namespace

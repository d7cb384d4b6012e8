/*
 * Checks the cluster-name helpers, K8sClient's cluster detection and Secret reads against a seeded
 * server, and doGetQOJConfigWithDeps writing the kubeconfig to disk. SetUp seeds namespaces with
 * kubeconfig Secrets. It then makes a fresh temporary directory the current directory, so default
 * relative output paths land there, and TearDown removes them. The command is driven through an
 * adapter over K8sClient plus injectable write and stat functions. Replacing the stat step lets
 * the tests simulate a permission error, or a file that appears between the existence check and
 * the write.
 */
#include "vusk/operations/support/qojconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/vusk/operations/support/helpers.h"

namespace {

namespace fs = std::filesystem;
using kubetest::Obj;
using supporttest::J;
using ::testing::HasSubstr;
using namespace vusk::support;

// Label key under which the seeded Secrets carry their cluster name; detection in
// DetectsTheClusterAndReadsItsSecret depends on it.
const char* kLabel = "cluster.x-k8s.io/cluster-name";

// "a2NvbmZpZw==" is base64 of "kconfig".
json::Value KubeconfigSecret(const std::string& ns, const std::string& name, const std::string& label,
                             const char* data = R"({"value":"a2NvbmZpZw=="})") {
  // With an empty label the Secret gets no labels at all, which is how the unlabelled Secrets in
  // "one" and "broken" are made.
  json::Object labels;
  if (!label.empty()) labels.Set(kLabel, label);
  // The data text is parsed as JSON and placed under the Secret's "data" field, so callers can
  // give another key or an empty value to reach the missing-key and empty-value errors.
  return Obj("Secret", ns, name, {{"data", J(data)}}, labels);
}

// "vusk-vusk-" shows that only the leading prefix is removed, leaving the ID "vusk-"; for every
// valid name ClusterName(id) must give back the input exactly.
TEST(ClusterName, ParsesAndForms) {
  struct Case {
    std::string name, id, error;
  } cases[] = {
      {"vusk-abc", "abc", ""},
      {"vusk-vusk-", "vusk-", ""},
      {"vusk-", "", "cluster-name \"vusk-\" must include a cluster ID after \"vusk-\""},
      {"abc", "", "cluster-name \"abc\" must start with \"vusk-\""},
      {"", "", "cluster-name \"\" must start with \"vusk-\""},
  };
  for (const auto& c : cases) {
    auto id = ClusterIDFromName(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(id.has_value()) << c.name;
      EXPECT_EQ(*id, c.id);
      EXPECT_EQ(ClusterName(*id), c.name);
    } else {
      ASSERT_FALSE(id.has_value()) << c.name;
      EXPECT_EQ(id.error().Message(), c.error);
    }
  }
  // The Secret name is "vusk-" + ID + "-kubeconfig", so "x1" gives "vusk-x1-kubeconfig".
  EXPECT_EQ(KubeconfigSecretName("x1"), "vusk-x1-kubeconfig");
}

class QojTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Namespace "one" has one Secret both named and labelled as a cluster kubeconfig, plus decoys.
    // "two" has two such Secrets, so detection is ambiguous, and "none" has none. "broken" holds
    // unlabelled Secrets that are only fetched by explicit ID. Detection accepts none of the
    // "hostile" Secrets.
    auto s = kubetest::Standin::Start({
        Obj("Namespace", "", "one"),
        KubeconfigSecret("one", "vusk-c1-kubeconfig", "vusk-c1"),
        KubeconfigSecret("one", "vusk-c1-kubeconfig-copy", "vusk-c1"),  // named otherwise: ignored
        KubeconfigSecret("one", "c9-kubeconfig", "c9"),                 // label without the prefix: ignored
        KubeconfigSecret("one", "unlabelled", ""),
        Obj("Namespace", "", "two"),
        KubeconfigSecret("two", "vusk-a-kubeconfig", "vusk-a"),
        KubeconfigSecret("two", "vusk-b-kubeconfig", "vusk-b"),
        Obj("Namespace", "", "none"),
        Obj("Namespace", "", "broken"),
        KubeconfigSecret("broken", "vusk-nokey-kubeconfig", "", R"({"other":"eA=="})"),
        KubeconfigSecret("broken", "vusk-empty-kubeconfig", "", R"({"value":""})"),
        KubeconfigSecret("broken", "vusk-unlabelled-kubeconfig", "", R"({"value":"eHl6"})"),
        // Names no Kubernetes would hold: the default file would leave the directory.
        Obj("Namespace", "", "hostile"),
        KubeconfigSecret("hostile", "vusk-x/../../out-kubeconfig", "vusk-x/../../out"),
        KubeconfigSecret("hostile", "vusk-A-kubeconfig", "vusk-A"),
    });
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    // The process ID keeps the directory name apart per process; making it the working directory
    // sends relative default paths into it.
    dir_ = fs::temp_directory_path() / ("qoj-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The old working directory is restored before dir_ is removed, so the process is not left
    // inside a deleted directory.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  std::unique_ptr<K8sClient> Client(const std::string& ns) { return supporttest::ClientFor(*server_, ns, discard_); }

  base::Result<void> Run(const std::string& ns, const std::string& cluster, const std::string& output,
                         std::string* printed) {
    auto c = Client(ns);
    // Forwards each qojConfigClient call to the real K8sClient, so the command runs real detection
    // and Secret reads while its file writer and stat stay replaceable.
    struct Adapter : qojConfigClient {
      K8sClient& k;
      explicit Adapter(K8sClient& k) : k(k) {}
      base::Result<std::string> DetectClusterID(const base::Context& ctx) override { return k.DetectClusterID(ctx); }
      base::Result<std::string> GetQOJKubeconfig(const base::Context& ctx, const std::string& id) override {
        return k.GetQOJKubeconfig(ctx, id);
      }
      const std::string& Namespace() const override { return k.Namespace(); }
    } adapter(*c);
    std::ostringstream out;
    // WriteFileMode and StatFile are the real writer and stat; FailuresWriteNothing swaps the stat
    // function to inject an error and a race.
    auto r = doGetQOJConfigWithDeps(base::Context(), out, adapter, cluster, WriteFileMode, output, StatFile);
    *printed = out.str();
    return r;
  }

  std::unique_ptr<kubetest::Standin> server_;
  // Receives the client's own output, which no test reads.
  std::ostringstream discard_;
  fs::path dir_, old_cwd_;
};

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Masks to the permission bits so the file-type bits don't disturb comparisons with 0600, 0644 or
// 0666.
mode_t Mode(const fs::path& p) {
  struct stat st;
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(QojTest, DetectsTheClusterAndReadsItsSecret) {
  struct Case {
    std::string ns, id, error;
  } cases[] = {
      {"one", "c1", ""},
      {"two", "", "multiple managed QOJ clusters detected in namespace two, specify a cluster-name explicitly"},
      {"none", "", "no managed QOJ cluster kubeconfig secrets found in namespace none"},
      {"hostile", "", "no managed QOJ cluster kubeconfig secrets found in namespace hostile"},
  };
  for (const auto& c : cases) {
    // Detection succeeds only when exactly one Secret matches, so in "one" the decoys are skipped
    // and "c1" is returned.
    auto id = Client(c.ns)->DetectClusterID(base::Context());
    if (c.error.empty()) {
      ASSERT_TRUE(id.has_value()) << c.ns << ": " << id.error().Message();
      EXPECT_EQ(*id, c.id);
    } else {
      ASSERT_FALSE(id.has_value()) << c.ns;
      EXPECT_EQ(id.error().Message(), c.error);
    }
  }
  // Forbidding the Secret list makes detection fail under the namespace-prefixed wrapper; the
  // empty control object afterwards lifts the restriction for the steps that follow.
  server_->Control(J(R"({"forbid": [["list", "secrets"]]})"));
  auto failed = Client("one")->DetectClusterID(base::Context());
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("list secrets in namespace one: "));
  server_->Control(J("{}"));

  struct Get {
    std::string id, value, error;
  } gets[] = {
      {"unlabelled", "xyz", ""},
      {"nokey", "", "secret vusk-nokey-kubeconfig in namespace broken does not contain 'value' key"},
      {"empty", "", "secret vusk-empty-kubeconfig in namespace broken has an empty 'value' field"},
      {"gone", "", "get secret vusk-gone-kubeconfig in namespace broken: secrets \"vusk-gone-kubeconfig\" not found"},
  };
  auto c = Client("broken");
  for (const auto& g : gets) {
    // Fetching by ID builds the name vusk-<id>-kubeconfig and needs no label, so the unlabelled
    // Secret is read; a missing key, an empty value and an absent Secret each give their own
    // message.
    auto v = c->GetQOJKubeconfig(base::Context(), g.id);
    if (g.error.empty()) {
      ASSERT_TRUE(v.has_value()) << v.error().Message();
      EXPECT_EQ(*v, g.value);
    } else {
      ASSERT_FALSE(v.has_value()) << g.id;
      EXPECT_EQ(v.error().Message(), g.error);
    }
  }
}

TEST_F(QojTest, SavesTheKubeconfigOwnerOnly) {
  std::string printed;
  // No cluster is given, so the command detects c1 and writes to the default
  // vusk-c1-kubeconfig.yaml in dir_.
  ASSERT_TRUE(Run("one", "", "", &printed).has_value());
  EXPECT_EQ(printed,
            "Detecting cluster-name in namespace one...\nFound cluster-name: vusk-c1\n"
            "QOJ kubeconfig saved to vusk-c1-kubeconfig.yaml\n");
  EXPECT_EQ(Read(dir_ / "vusk-c1-kubeconfig.yaml"), "kconfig");
  EXPECT_EQ(Mode(dir_ / "vusk-c1-kubeconfig.yaml"), 0600u);

  // The default file now exists: refused before the Secret is read.
  size_t before = server_->Requests().size();
  // The default path is now taken, so the run is refused; the unchanged request count shows the
  // check comes before any Secret read.
  auto again = Run("one", "vusk-c1", "", &printed);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(),
            "file vusk-c1-kubeconfig.yaml already exists: pass --output to specify a "
            "different path or to overwrite the existing file");
  EXPECT_EQ(server_->Requests().size(), before);

  // A given --output is overwritten, and gets mode 0600 even if it had another.
  fs::path out = dir_ / "mine.yaml";
  // The old content is longer than the new, so the exact "xyz" read back proves the file is
  // truncated rather than partly overwritten.
  std::ofstream(out) << "old content that is longer";
  fs::permissions(out, fs::perms(0644));
  ASSERT_TRUE(Run("broken", "vusk-unlabelled", out.string(), &printed).has_value());
  // With an explicit cluster name, the detection lines are not printed.
  EXPECT_EQ(printed, "QOJ kubeconfig saved to " + out.string() + "\n");  // no detection with a given name
  EXPECT_EQ(Read(out), "xyz");
  EXPECT_EQ(Mode(out), 0600u);
}

// A path that names a device or a FIFO is written through, and keeps the
// mode it shares with everyone else; a FIFO that nobody reads fails at once.
TEST_F(QojTest, OutputOverADeviceOrFifoKeepsItsMode) {
  std::string printed;
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // No reader has the FIFO open, so the write fails at once with the ENXIO message that a
  // non-blocking write-only open of a reader-less FIFO gives, instead of hanging.
  auto unread = Run("broken", "vusk-unlabelled", fifo.string(), &printed);
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().Message(),
            "write kubeconfig to " + fifo.string() + ": open " + fifo.string() + ": no such device or address");
  // Opening the read end non-blocking gives the FIFO a reader without this thread waiting for a
  // writer.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(Run("broken", "vusk-unlabelled", fifo.string(), &printed).has_value());
  char got[16] = {};
  EXPECT_EQ(read(reader, got, sizeof got), 3);
  EXPECT_EQ(std::string(got), "xyz");
  close(reader);
  // Unlike a regular output file, the FIFO is not changed to 0600.
  EXPECT_EQ(Mode(fifo), 0644u);

  // A character device of our own, as /dev/null is (root may make one).
  const fs::path device = dir_ / "null";
  // Creating a device node needs privilege, so the rest is skipped where mknod is refused.
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "no device nodes here";
  // mknod's mode is reduced by the umask, so chmod sets 0666 exactly before the run.
  chmod(device.c_str(), 0666);
  ASSERT_TRUE(Run("broken", "vusk-unlabelled", device.string(), &printed).has_value());
  EXPECT_EQ(Mode(device), 0666u);
}

TEST_F(QojTest, FailuresWriteNothing) {
  std::string printed;
  struct Case {
    std::string ns, cluster, output, error;
  } cases[] = {
      {"one", "vusk-", "", "parse cluster-name: cluster-name \"vusk-\" must include a cluster ID after \"vusk-\""},
      {"one", "c1", "", "parse cluster-name: cluster-name \"c1\" must start with \"vusk-\""},
      {"one", "vusk-c1-kubeconfig?", "",
       "parse cluster-name: invalid Secret name \"vusk-c1-kubeconfig?-kubeconfig\": must be a DNS-1123 subdomain (at "
       "most 253 characters: lower-case letters, digits, '-' and '.', each part between dots starting and ending "
       "with a letter or digit)"},
      {"one", "vusk-../../c1", "", "parse cluster-name: invalid Secret name \"vusk-../../c1-kubeconfig\": must be"},
      {"one", "vusk-C1", "", "parse cluster-name: invalid Secret name \"vusk-C1-kubeconfig\": must be"},
      {"one", "vusk-" + std::string(243, 'a'), "", "parse cluster-name: invalid Secret name \"vusk-aaaa"},
      {"two", "", "",
       "auto-detect cluster-name: multiple managed QOJ clusters detected in namespace two, specify a "
       "cluster-name explicitly"},
      {"broken", "vusk-empty", "",
       "fetch QOJ kubeconfig for vusk-empty: secret vusk-empty-kubeconfig in namespace broken has an empty 'value' "
       "field"},
      {"one", "vusk-c1", "/nonexistent-dir/x.yaml",
       "write kubeconfig to /nonexistent-dir/x.yaml: open "
       "/nonexistent-dir/x.yaml: no such file or directory"},
  };
  for (const auto& c : cases) {
    size_t before = server_->Requests().size();
    auto r = Run(c.ns, c.cluster, c.output, &printed);
    ASSERT_FALSE(r.has_value()) << c.cluster;
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.error));
    // Name errors must be caught before any request reaches the server.
    if (c.error.starts_with("parse")) {
      EXPECT_EQ(server_->Requests().size(), before);  // no cluster request
    }
  }
  // None of the failures left a file behind; the write failure targets a directory outside dir_ in
  // any case.
  EXPECT_TRUE(fs::is_empty(dir_));

  // A default path that fails its status query for another reason.
  auto c = Client("one");
  struct A : qojConfigClient {
    K8sClient& k;
    explicit A(K8sClient& k) : k(k) {}
    base::Result<std::string> DetectClusterID(const base::Context& ctx) override { return k.DetectClusterID(ctx); }
    base::Result<std::string> GetQOJKubeconfig(const base::Context& ctx, const std::string& id) override {
      return k.GetQOJKubeconfig(ctx, id);
    }
    const std::string& Namespace() const override { return k.Namespace(); }
  } adapter(*c);
  std::ostringstream out;
  // A stat that fails with EACCES is not read as "no such file"; the command stops with the error
  // wrapped in the existence-check context.
  auto r = doGetQOJConfigWithDeps(
      base::Context(), out, adapter, "vusk-c1", WriteFileMode, "",
      [](const std::string& p) -> base::Result<struct stat> {
        return base::Fail(base::ErrnoError("stat " + p, EACCES));
      });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "check if vusk-c1-kubeconfig.yaml exists: stat vusk-c1-kubeconfig.yaml: permission denied");

  // A file that appears between the check and the write is not overwritten.
  auto racing_stat = [this](const std::string& p) -> base::Result<struct stat> {
    auto st = StatFile(p);
    std::ofstream(dir_ / p) << "someone else's";
    return st;
  };
  r = doGetQOJConfigWithDeps(base::Context(), out, adapter, "vusk-c1", WriteFileMode, "", racing_stat);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("already exists"));
  EXPECT_EQ(Read(dir_ / "vusk-c1-kubeconfig.yaml"), "someone else's");
}

TEST(DoGetQOJConfig, WrapsAClientFailure) {
  fs::path home = fs::temp_directory_path() / ("qoj-home-" + std::to_string(getpid()));
  fs::create_directories(home);
  // HOME points at an empty directory and KUBECONFIG is unset, so client creation finds no
  // kubeconfig, and doGetQOJConfig wraps that error.
  setenv("HOME", home.c_str(), 1);
  unsetenv("KUBECONFIG");
  auto r = doGetQOJConfig(base::Context(), "ns", "vusk-x", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("create Kubernetes client: kubeconfig not found."));
  fs::remove_all(home);
}

}  // namespace

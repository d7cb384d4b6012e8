// `support collect-bundle` and `support get-qojconfig` run as build/vusk
// against the Kubernetes stand-in, which plays the collector. The program's
// own clock runs here: a collection takes its 2 s and 10 s polls.
#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "lib/kube/client.h"
#include "tests/fixtures/kube/proxy.h"
#include "tests/fixtures/kube/standin.h"
#include "tests/fixtures/process/process.h"
#include "tests/fixtures/process_checks.h"
#include "tests/fixtures/shell.h"

// Read by Piped to build the child's full environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using kubetest::Obj;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so `text` must be valid JSON.
json::Value J(const char* text) { return *json::Parse(text); }

// Labels the tv namespace so the program's namespace detection can find it;
// NamespaceDetectionFailsWithAHint seeds a Namespace without them.
const json::Object kTrelvimondLabels{{"vusk.quavix.com/component", "trelvimond-service"},
                                     {"korventhal.quavix.com/serviceId", "vusk"}};
// The hint line that every pod start failure ends with on standard error.
const std::string kHint = "\nFor more details, run: kubectl describe pod vusk-support -n tv";

// The minimal platform: the labelled namespace, plus a controller-manager Deployment whose
// container image the collection reports using.
std::vector<json::Value> Platform() {
  return {Obj("Namespace", "", "tv", {}, kTrelvimondLabels),
          Obj("Deployment", "tv", "controller-manager",
              {{"spec", J(R"({"template":{"spec":{"containers":[{"name":"manager","image":"reg/collector:1"}]}}})")}})};
}

// What a collection prints up to the download, with the namespace given.
std::string Head(const std::string& ns = "tv") {
  // Standard output in order up to the download line. For ns = "nope" only the first line changes,
  // while the image line keeps naming tv.
  return "Collecting support bundle from namespace: " + ns +
         "\n"
         "Verifying namespace...\n"
         "Rendering support bundle manifest...\n"
         "Using image from trelvimond namespace: tv\n"
         "Deploying support bundle collector pod...\n"
         "Waiting for pod to start...\n"
         "\n"
         "Waiting for support bundle collection to complete...\n"
         "\n";
}
// The last two lines of every collection that reaches its clean-up.
const std::string kCleanup =
    "Cleaning up support bundle pod...\n"
    "Cleaning up support bundle resources from namespace: tv\n";

// Exit status (or 128+signal) and the full text of both streams from one run.
struct Result {
  int status;
  std::string out, err;
};

// build/vusk with standard output and standard error on pipes that the test
// may close while it runs, as a reader that goes away does (`| head`, an
// ended ssh session, a CI log reader); every signal at its default, as a shell
// starts it.
class PipedVusk {
 public:
  // argv and envp point into `words` and `vars`, which outlive the fork, so the child only has to
  // exec.
  PipedVusk(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& cwd) {
    std::vector<std::string> words{VUSK_PROGRAM};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> vars = env;
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    int out[2], err[2];
    // The pipes are close-on-exec, but the copies dup2 puts on fds 1 and 2 are not, so only those
    // survive the exec. On failure pid_ stays -1 and Started() is false.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      // Every signal is reset to its default. sigaction refuses SIGKILL, SIGSTOP and numbers it
      // does not know, which leaves them as they are.
      for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 || chdir(cwd.c_str()) != 0) _exit(127);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    // Without these closes the parent would hold the write ends and never see EOF.
    close(out[1]);
    close(err[1]);
    fds_[0] = out[0];
    fds_[1] = err[0];
  }
  ~PipedVusk() {
    // A child that was never reaped is killed and reaped here so no zombie outlives the test.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  bool Started() const { return pid_ > 0; }
  // Reads standard output until it holds `text`.
  bool ReadUntil(const std::string& text, std::chrono::milliseconds timeout) {
    // Drains in 50 ms slices until `text` is on standard output, the deadline passes, or standard
    // output has ended.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (text_[0].find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || fds_[0] < 0) return false;
      Drain(50ms);
    }
    return true;
  }
  // The reader goes away: the program's next write to the stream fails.
  void Close(int stream) {
    // With no read end left, the child's writes to this pipe fail with EPIPE, or raise SIGPIPE if
    // it does not ignore it. Anything already buffered is lost, and text_[stream] keeps only what
    // was read before.
    close(fds_[stream]);
    fds_[stream] = -1;
  }
  void Signal(int sig) { kill(pid_, sig); }
  // The exit status, or 128+signal; killed after `timeout`.
  int Wait(std::chrono::milliseconds timeout) {
    // Keeps draining while it polls, so a child blocked on a full pipe can still finish. After
    // reaping, it allows up to 40 × 50 ms = 2 s for the remaining output and EOF.
    auto end = std::chrono::steady_clock::now() + timeout;
    int ws = 0;
    while (waitpid(pid_, &ws, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &ws, 0);
        break;
      }
      Drain(50ms);
    }
    reaped_ = true;
    for (int i = 0; i < 40 && (fds_[0] >= 0 || fds_[1] >= 0); ++i) Drain(50ms);
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }
  const std::string& Out() const { return text_[0]; }
  const std::string& Err() const { return text_[1]; }

 private:
  // Reads what the open pipes hold, waiting up to `wait` for something; a
  // pipe at its end is closed.
  void Drain(std::chrono::milliseconds wait) {
    // With both pipes closed there is nothing to poll, so it only sleeps out the wait.
    if (fds_[0] < 0 && fds_[1] < 0) {
      std::this_thread::sleep_for(wait);
      return;
    }
    struct pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    // Zero means the wait ended with nothing ready; a negative result is treated the same.
    if (poll(p, 2, static_cast<int>(wait.count())) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP or POLLERR also set revents. The read then returns 0 or fails, and the pipe is
      // closed.
      if (p[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds_[i], buf, sizeof buf);
      if (n > 0) {
        text_[i].append(buf, static_cast<size_t>(n));
      } else {
        Close(i);
      }
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  // Index 0 is standard output and index 1 is standard error, both here and in text_.
  int fds_[2] = {-1, -1};
  std::string text_[2];
};

class SupportE2E : public ::testing::Test {
 protected:
  void Start(std::vector<json::Value> seed, const std::string& server_name = "") {
    auto s = kubetest::Standin::Start(seed, server_name);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    home_ = fs::path(server_->Dir()) / "home";
    fs::create_directories(home_);
  }
  std::unique_ptr<e2e::LiveProcess> Launch(const std::vector<std::string>& args, const std::string& kubeconfig = "",
                                           const std::map<std::string, std::string>& more_env = {}) {
    e2e::ProcessOptions opts;
    opts.cwd = home_.string();
    // The nullopt entries remove these variables from the inherited environment, so the runner's
    // own settings cannot change the command's behaviour. `more_env` may override any entry.
    opts.env = {{"KUBECONFIG", kubeconfig.empty() ? server_->Kubeconfig() : kubeconfig},
                {"HOME", home_.string()},
                {"VUSK_FIPS140", std::nullopt},
                {"QEL_CLI_INVOKED_GROUP", std::nullopt},
                {"QEL_CLI_INVOKED_COMMAND", std::nullopt},
                {"QEL_CLI_COMMAND_MAPPED_FROM", std::nullopt}};
    for (const auto& [k, v] : more_env) opts.env[k] = v;
    return std::make_unique<e2e::LiveProcess>(VUSK_PROGRAM, args, opts);
  }
  // Builds the same environment as Launch, but as a complete "K=V" list, because PipedVusk passes
  // it straight to execve.
  std::unique_ptr<PipedVusk> Piped(const std::vector<std::string>& args) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (auto eq = kv.find('='); eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const char* unset : {"VUSK_FIPS140", "QEL_CLI_INVOKED_GROUP", "QEL_CLI_INVOKED_COMMAND",
                              "QEL_CLI_COMMAND_MAPPED_FROM"})
      vars.erase(unset);
    vars["KUBECONFIG"] = server_->Kubeconfig();
    vars["HOME"] = home_.string();
    std::vector<std::string> env;
    for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
    auto p = std::make_unique<PipedVusk>(args, env, home_.string());
    EXPECT_TRUE(p->Started());
    return p;
  }
  Result Vusk(const std::vector<std::string>& args, const std::string& kubeconfig = "") {
    auto p = Launch(args, kubeconfig);
    // 90 s is the bound for a whole run; a run still going then is killed and reports 137.
    int status = p->Wait(90s);
    return {status, p->Out(), p->Err()};
  }
  // Nests the settings under "collector"; for example, {"pad": 200000} becomes {"collector":
  // {"pad": 200000}}.
  void Collector(const std::string& settings) { server_->Control(J((R"({"collector": )" + settings + "}").c_str())); }
  // Which of the collector's five objects are in the namespace.
  std::vector<std::string> Objects() {
    // Asks for each name in tv and keeps those whose GetRaw result tests true. The fixed order
    // lets results compare equal to kAllObjects.
    auto cs = kube::Clientset::New(server_->Config());
    std::vector<std::string> present;
    const std::pair<const kube::ResourceInfo*, const char*> all[] = {
        {&kube::Pod::Info(), "vusk-support"},
        {&kube::ConfigMap::Info(), "support-bundle-config"},
        {&kube::ServiceAccount::Info(), "vusk-support-service-account"},
        {&kube::Role::Info(), "vusk-support-role"},
        {&kube::RoleBinding::Info(), "vusk-support-role-binding"}};
    for (const auto& [info, name] : all)
      if ((*cs)->GetRaw(base::Context(), *info, "tv", name)) present.push_back(name);
    return present;
  }
  std::string PodBundle() {
    std::ifstream in(fs::path(server_->Dir()) / "pods/tv/vusk-support/data/support-bundle.tar.gz", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The file's size once it reaches `size`, or after 10 s.
  static uintmax_t AwaitSize(const fs::path& p, uintmax_t size) {
    std::error_code ec;
    // Polls 400 × 25 ms = 10 s. On error, file_size with an error_code returns uintmax_t(-1),
    // which never equals `size`.
    for (int i = 0; i < 400 && fs::file_size(p, ec) != size; ++i) std::this_thread::sleep_for(25ms);
    return fs::file_size(p, ec);
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned Mode(const fs::path& p) {
    struct stat st;
    // Permission bits only, so 0600 compares as 0600u, and 0 when stat fails.
    return stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  std::unique_ptr<kubetest::Standin> server_;
  fs::path home_;
};

// The same names, in the same order, as Objects() checks them.
const std::vector<std::string> kAllObjects{"vusk-support", "support-bundle-config", "vusk-support-service-account",
                                           "vusk-support-role", "vusk-support-role-binding"};

TEST_F(SupportE2E, CollectsABundleIntoTheDefaultFile) {
  Start(Platform());
  Collector(R"({"pad": 200000})");
  // The trailing words are accepted and ignored. With no -n, the namespace comes from detection,
  // hence the extra "Found" line at the start of the output.
  Result r = Vusk({"support", "collect-bundle", "ignored", "args"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // Every call names the program, the exec upgrades included (read before
  // the checks below make calls of their own).
  const auto program_requests = server_->Requests();
  EXPECT_THAT(program_requests, ::testing::Contains(::testing::HasSubstr("/exec?")));
  EXPECT_THAT(server_->UserAgents(),
              ::testing::ElementsAreArray(std::vector<std::string>(program_requests.size(), "vusk")));

  std::vector<fs::path> bundles;
  // The home holds nothing but the bundle, so its only entry is the default file name.
  for (const auto& e : fs::directory_iterator(home_)) bundles.push_back(e.path());
  ASSERT_EQ(bundles.size(), 1u);
  const std::string name = bundles[0].filename().string();
  EXPECT_THAT(name, ::testing::MatchesRegex("support-bundle-tv-[0-9]{8}-[0-9]{6}\\.tgz"));
  EXPECT_EQ(r.out, "Found VUSK Trelvimond Service in namespace: tv\n" + Head() +
                       "Downloading support bundle to: " + name +
                       "\n"
                       "Verifying support bundle integrity...\n"
                       "\u2713 Support bundle collected successfully: " +
                       name + "\n" + kCleanup);
  // Comparing with == makes a failure print only the expression, not two 200 KB strings.
  EXPECT_TRUE(Read(bundles[0]) == PodBundle());
  EXPECT_GT(PodBundle().size(), 200000u);
  EXPECT_EQ(Mode(bundles[0]), 0600u);  // the bundle holds the namespace's Secrets
  EXPECT_THAT(Objects(), ::testing::IsEmpty());
  auto requests = server_->Requests();
  // One DELETE per object, each with a zero grace period: exactly five.
  EXPECT_EQ(std::count_if(
                requests.begin(), requests.end(),
                [](const std::string& l) { return l.starts_with("DELETE ") && l.ends_with(" gracePeriodSeconds=0"); }),
            5);
}

TEST_F(SupportE2E, ReportsAPartialBundle) {
  Start(Platform());
  // Each listed errors file counts as missing data. The run still succeeds but reports "partial
  // data" and lists the names on standard error.
  Collector(R"({"errors": ["pods.errors.txt", "qoj/vusk-a/logs.errors.txt"]})");
  Result r = Vusk({"support", "collect-bundle", "-n", "tv", "-o", "out/dir/b.tgz"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Head() +
                       "Downloading support bundle to: out/dir/b.tgz\n"
                       "Verifying support bundle integrity...\n"
                       "\u2713 Support bundle written with partial data: out/dir/b.tgz\n" +
                       kCleanup);
  EXPECT_EQ(r.err,
            "\u26a0\ufe0f Note: Some diagnostic data may be missing.\n"
            "  See the following files inside the bundle for details:\n"
            "    - pods.errors.txt\n"
            "    - qoj/vusk-a/logs.errors.txt\n");
  // The missing parent directories of -o are created with mode 0755.
  EXPECT_EQ(Mode(home_ / "out"), 0755u);
  EXPECT_TRUE(Read(home_ / "out/dir/b.tgz") == PodBundle());
}

TEST_F(SupportE2E, ABundleThatIsNotGzipIsKeptWithAWarning) {
  Start(Platform());
  // "text" makes the collector serve a bundle that is not gzip. The file is still written over the
  // older one, the warning goes to standard error, and the status stays 0.
  Collector(R"({"bundle": "text"})");
  std::ofstream(home_ / "b.tgz") << "an older file, overwritten";
  Result r = Vusk({"support", "collect-bundle", "--namespace=tv", "--output", "b.tgz"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Head() + "Downloading support bundle to: b.tgz\nVerifying support bundle integrity...\n" + kCleanup);
  EXPECT_EQ(r.err,
            "\u26a0\ufe0f Warning: Failed to verify support bundle integrity: reading gzip header from b.tgz: gzip: "
            "invalid header\n"
            "\u26a0\ufe0f Support bundle written but integrity could not be verified: b.tgz\n");
  EXPECT_EQ(Read(home_ / "b.tgz"), "this is not a gzip stream\n");
}

TEST_F(SupportE2E, RemovesALeftoverCollectorFirst) {
  std::vector<json::Value> seed = Platform();
  // A leftover pod and Role from an earlier run are removed before the manifest is rendered, with
  // the clean-up line printed between the two.
  seed.push_back(Obj("Pod", "tv", "vusk-support", {{"spec", J(R"({"containers":[{"name":"old","image":"x"}]})")}}));
  seed.push_back(Obj("Role", "tv", "vusk-support-role"));
  Start(seed);
  Collector("{}");
  Result r = Vusk({"support", "collect-bundle", "-n", "tv", "-o", "b.tgz"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Collecting support bundle from namespace: tv\nVerifying namespace...\n"
                                "Cleaning up support bundle resources from namespace: tv\n"
                                "Rendering support bundle manifest...\n"));
  EXPECT_THAT(r.out, HasSubstr("\u2713 Support bundle collected successfully: b.tgz\n" + kCleanup));
  EXPECT_THAT(Objects(), ::testing::IsEmpty());
}

TEST_F(SupportE2E, ResumesWithARunningPod) {
  std::vector<json::Value> seed = Platform();
  // The probe is ready once the marker file is non-empty. The marker names the bundle path, and
  // --try-resume downloads the file found there.
  seed.push_back(Obj("Pod", "tv", "vusk-support", {{"spec", J(R"({"containers":[{"name":"c","image":"x",
      "readinessProbe":{"exec":{"command":["bash","-c","test -s /data/vusk-support-bundle-ready"]}}}]})")}}));
  seed.push_back(Obj("ConfigMap", "tv", "support-bundle-config"));
  Start(seed);
  server_->PodFile("tv", "vusk-support", "/data/vusk-support-bundle-ready", "/data/earlier.tgz\n");
  server_->PodFile("tv", "vusk-support", "/data/earlier.tgz", "from the earlier run");
  server_->Control(J(R"({"pods": {"tv/vusk-support": {"status": {"phase": "Running"}}}})"));
  Result r = Vusk({"support", "collect-bundle", "-n", "tv", "-o", "b.tgz", "--try-resume"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Collecting support bundle from namespace: tv\n"
            "Verifying namespace...\n"
            "Found existing support bundle pod in Running state. Waiting for completion...\n"
            "Waiting for support bundle collection to complete...\n"
            "\n"
            "Downloading support bundle to: b.tgz\n"
            "Verifying support bundle integrity...\n" +
                kCleanup);
  EXPECT_EQ(Read(home_ / "b.tgz"), "from the earlier run");
  EXPECT_THAT(Objects(), ::testing::IsEmpty());
  // Resuming applies nothing: any POST would mean new objects were created.
  for (const auto& l : server_->Requests()) EXPECT_THAT(l, Not(StartsWith("POST "))) << "nothing is applied";
}

TEST_F(SupportE2E, ResumesWithAPendingPodOnceItRuns) {
  std::vector<json::Value> seed = Platform();
  seed.push_back(Obj("Pod", "tv", "vusk-support", {{"spec", J(R"({"containers":[{"name":"c","image":"x",
      "readinessProbe":{"exec":{"command":["bash","-c","test -s /data/vusk-support-bundle-ready"]}}}]})")}}));
  Start(seed);
  // The pod stays Pending until the test writes the marker and bundle and sets the phase to
  // Running. Only then can the waiting run finish.
  auto p = Launch({"support", "collect-bundle", "-n", "tv", "-o", "b.tgz", "--try-resume"});
  ASSERT_TRUE(
      p->WaitForOutput("Found existing support bundle pod in Pending state. Waiting for completion...\n"
                       "Waiting for support bundle collection to complete...\n",
                       20s))
      << p->Out();
  server_->PodFile("tv", "vusk-support", "/data/vusk-support-bundle-ready", "/data/b.tgz");
  server_->PodFile("tv", "vusk-support", "/data/b.tgz", "resumed");
  server_->Control(J(R"({"pods": {"tv/vusk-support": {"status": {"phase": "Running"}}}})"));
  ASSERT_EQ(p->Wait(60s), 0) << p->Err();
  EXPECT_THAT(p->Out(), HasSubstr("Downloading support bundle to: b.tgz\n"));
  EXPECT_EQ(Read(home_ / "b.tgz"), "resumed");
  EXPECT_THAT(Objects(), ::testing::IsEmpty());
}

TEST_F(SupportE2E, APodThatCannotStartIsDiagnosedAndLeftInPlace) {
  Start(Platform());
  struct Case {
    const char* status;
    std::string error;
  } cases[] = {
      {R"({"phase":"Failed","containerStatuses":[{"name":"vusk-support-collect-bundle",
          "state":{"terminated":{"exitCode":2,"message":"no config"}}}]})",
       "pod failed to start: container vusk-support-collect-bundle terminated: exit code 2 - no config" + kHint},
      {R"({"phase":"Pending","conditions":[{"type":"PodScheduled","status":"False","reason":"Unschedulable",
          "message":"0/3 nodes are available: 3 Insufficient memory."}]})",
       "pod scheduling failed: Unschedulable - 0/3 nodes are available: 3 Insufficient memory." + kHint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_->Control(J((std::string(R"({"pods": {"tv/vusk-support": {"status": )") + c.status + "}}}").c_str()));
    Result r = Vusk({"support", "collect-bundle", "-n", "tv", "-o", "b.tgz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: waiting for pod to start: " + c.error + "\n");
    EXPECT_THAT(r.out, ::testing::EndsWith("Waiting for pod to start...\n"));
    // Failed starts leave every object in place for inspection, and nothing is downloaded.
    EXPECT_EQ(Objects(), kAllObjects);  // left for `kubectl describe`
  }
  EXPECT_FALSE(fs::exists(home_ / "b.tgz"));
}

TEST_F(SupportE2E, TheTimeLimitEndsEitherWait) {
  Start(Platform());
  // No Collector settings are given, so the pod never leaves Pending and the 1 s limit ends the
  // start wait.
  Result running = Vusk({"support", "collect-bundle", "-n", "tv", "-t", "1s"});  // the pod stays Pending
  EXPECT_EQ(running.status, 1);
  EXPECT_EQ(running.err, "Error: waiting for pod to start: context deadline exceeded\n");
  EXPECT_EQ(Objects(), kAllObjects);

  // The leftover from above goes first (5 s, on a limit of its own); then the
  // collector never finishes.
  Collector(R"({"ready_after": 3600})");
  // ready_after 3600 keeps the readiness wait open far past the 10 s limit, so this time the
  // collection wait is the one that times out.
  Result ready = Vusk({"support", "collect-bundle", "-n", "tv", "-t", "10s"});
  EXPECT_EQ(ready.status, 1);
  EXPECT_EQ(ready.err, "Error: waiting for pod collection to complete: timeout waiting for pod to be ready\n");
  EXPECT_THAT(ready.out, ::testing::EndsWith("Waiting for support bundle collection to complete...\n"));
  EXPECT_EQ(Objects(), kAllObjects);
}

TEST_F(SupportE2E, AnInterruptWhileWaitingLeavesTheObjects) {
  Start(Platform());
  Collector(R"({"ready_after": 3600})");
  // The second run removes what the first left, then waits again.
  const std::pair<int, const char*> signals[] = {{SIGINT, "interrupt"}, {SIGTERM, "terminated"}};
  // One run per signal; each leaves all five objects, and the next run clears them first.
  for (const auto& [sig, name] : signals) {
    SCOPED_TRACE(name);
    auto p = Launch({"support", "collect-bundle", "-n", "tv", "-o", "b.tgz"});
    ASSERT_TRUE(p->WaitForOutput("Waiting for support bundle collection to complete...\n", 30s)) << p->Out();
    p->Signal(sig);
    // The command catches both signals and exits 1 with its own message, not 128+signal.
    EXPECT_EQ(p->Wait(20s), 1);
    EXPECT_EQ(p->Err(), std::string("Error: interrupted by signal: ") + name + "\n");
    EXPECT_THAT(p->Out(), ::testing::EndsWith("Waiting for support bundle collection to complete...\n"));
    EXPECT_EQ(Objects(), kAllObjects);
  }
}

// A hang-up (the terminal closed) is a termination like the others.
TEST_F(SupportE2E, ASignalDuringTheDownloadStillCleansUp) {
  Start(Platform());
  // The exec stalls after 65536 bytes, so the download hangs mid-file. The delay on pod deletion
  // keeps the clean-up running while more signals arrive.
  server_->Control(J(R"({"collector": {"pad": 1000000}, "exec": {"fault": "stall", "after": 65536},
                         "delay": [["delete", "pods", 1.5]]})"));
  const std::pair<int, const char*> signals[] = {{SIGINT, "interrupt"}, {SIGHUP, "hangup"}};
  for (const auto& [sig, name] : signals) {
    SCOPED_TRACE(name);
    fs::remove(home_ / "b.tgz");
    auto p = Launch({"support", "collect-bundle", "-n", "tv", "-o", "b.tgz"});
    ASSERT_TRUE(p->WaitForOutput("Downloading support bundle to: b.tgz\n", 30s)) << p->Out();
    // AwaitSize waits for the file to reach the stall point, so the signal lands with those bytes
    // already on disk.
    ASSERT_EQ(AwaitSize(home_ / "b.tgz", 65536), 65536u);  // the bytes reach the file as they come
    p->Signal(sig);
    // Further signals while it cleans up do not end it.
    ASSERT_TRUE(p->WaitForOutput("Cleaning up support bundle resources from namespace: tv\n", 10s)) << p->Out();
    // Sent while the clean-up runs: the run must still finish it and exit 1 with the first
    // signal's message.
    p->Signal(SIGTERM);
    p->Signal(SIGHUP);
    p->Signal(SIGINT);
    EXPECT_EQ(p->Wait(40s), 1);
    EXPECT_EQ(p->Err(), std::string("Error: interrupted by signal: ") + name + "\n");
    EXPECT_THAT(p->Out(), ::testing::EndsWith("Downloading support bundle to: b.tgz\n" + kCleanup));
    EXPECT_THAT(Objects(), ::testing::IsEmpty());
    EXPECT_EQ(fs::file_size(home_ / "b.tgz"), 65536u);  // what arrived stays
  }
}

// A reader that goes away (`| head`, an ended session) stops nothing: the
// collection goes on, its objects are removed, the bundle is kept, and the
// run fails for the output it lost, be it only a warning on standard error.
TEST_F(SupportE2E, AReaderThatGoesAwayOnceThePodIsDeployedStopsNothing) {
  // Case 0 closes standard output, and its lost lines fail the run with a message on standard
  // error. Case 1 closes standard error; "text" then makes the program write an integrity warning
  // there. The error text stays empty because nothing was read from standard error before it was
  // closed.
  Start(Platform());
  struct Case {
    const char* collector;
    int closed;
    std::string err;
  } cases[] = {
      {"{}", 0, "Error: cannot write standard output\n"},
      {R"({"bundle": "text"})", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.closed);
    Collector(c.collector);
    fs::remove(home_ / "b.tgz");
    auto p = Piped({"support", "collect-bundle", "-n", "tv", "-o", "b.tgz"});
    // Waits until the pod has been deployed, so the closed reader falls between deployment and
    // download.
    ASSERT_TRUE(p->ReadUntil("Deploying support bundle collector pod...\nWaiting for pod to start...\n", 30s))
        << p->Out();
    p->Close(c.closed);
    EXPECT_EQ(p->Wait(60s), 1);
    EXPECT_EQ(p->Err(), c.err);
    if (c.closed == 1) {
      EXPECT_THAT(p->Out(), ::testing::EndsWith("Verifying support bundle integrity...\n" + kCleanup));
    }
    EXPECT_THAT(Objects(), ::testing::IsEmpty());
    EXPECT_TRUE(Read(home_ / "b.tgz") == PodBundle());
  }
}

// Gone once the download has begun: the download completes, or a
// termination cancels it, and either way the clean-up, whose own lines fail
// too, removes the five objects.
TEST_F(SupportE2E, AReaderThatGoesAwayDuringTheDownloadStopsNotTheCleanUp) {
  // With the "quiet" exec, the program's writes to the closed standard output fail, yet the
  // download still finishes with the whole bundle. With the stalled exec, SIGTERM cancels the
  // download and only the first 65536 bytes stay.
  Start(Platform());
  struct Case {
    const char* exec;
    int signal;
    std::string err;
    size_t kept;
  } cases[] = {
      {R"({"fault": "quiet", "after": 65536, "seconds": 3})", 0, "Error: cannot write standard output\n", 0},
      {R"({"fault": "stall", "after": 65536})", SIGTERM, "Error: interrupted by signal: terminated\n", 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exec);
    server_->Control(J((std::string(R"({"collector": {"pad": 1000000}, "exec": )") + c.exec + "}").c_str()));
    fs::remove(home_ / "b.tgz");
    auto p = Piped({"support", "collect-bundle", "-n", "tv", "-o", "b.tgz"});
    ASSERT_TRUE(p->ReadUntil("Downloading support bundle to: b.tgz\n", 30s)) << p->Out();
    ASSERT_EQ(AwaitSize(home_ / "b.tgz", 65536), 65536u);
    // Standard output goes away only once the download is under way.
    p->Close(0);
    if (c.signal != 0) p->Signal(c.signal);
    EXPECT_EQ(p->Wait(60s), 1);
    EXPECT_EQ(p->Err(), c.err);
    EXPECT_THAT(Objects(), ::testing::IsEmpty());
    if (c.kept == 0) {
      EXPECT_TRUE(Read(home_ / "b.tgz") == PodBundle());
    } else {
      EXPECT_EQ(fs::file_size(home_ / "b.tgz"), c.kept);  // what arrived stays
    }
  }
}

// A file-size limit fails the write of the bundle; the process is not ended
// by it, and the clean-up runs.
TEST_F(SupportE2E, AFileSizeLimitFailsTheDownloadAndTheCleanUpRuns) {
  // No Collector padding limit is involved: pad 200000 simply makes the bundle larger than the
  // file-size limit below.
  Start(Platform());
  Collector(R"({"pad": 200000})");
  e2e::ProcessOptions opts;
  opts.cwd = home_.string();
  opts.env = {{"KUBECONFIG", server_->Kubeconfig()}, {"HOME", home_.string()}, {"VUSK_FIPS140", std::nullopt}};
  // bash applies the limit and then execs the program with the remaining arguments as "$0" and
  // "$@". The status Wait sees is therefore the program's. For bash, ulimit -f counts 1024-byte
  // blocks, so 64 gives 65536 bytes.
  e2e::LiveProcess p("/bin/bash",
                     {"-c", "ulimit -f 64 && exec \"$0\" \"$@\"", VUSK_PROGRAM, "support", "collect-bundle", "-n",
                      "tv", "-o", "b.tgz"},
                     opts);
  // A write past the limit fails with "file too large" instead of a SIGXFSZ death, which would
  // show 128+25. The clean-up then runs as usual.
  EXPECT_EQ(p.Wait(90s), 1);
  EXPECT_EQ(p.Err(), "Error: downloading bundle: failed to copy file: write b.tgz: file too large\nstderr: \n");
  EXPECT_THAT(p.Out(), ::testing::EndsWith("Downloading support bundle to: b.tgz\n" + kCleanup));
  EXPECT_THAT(Objects(), ::testing::IsEmpty());
  // The file keeps exactly what fit under the limit: 64 × 1024 bytes.
  EXPECT_EQ(fs::file_size(home_ / "b.tgz"), 64u * 1024);
}

// The output path is settled before anything exists in the cluster: the
// collector pod holds the only copy of the bundle.
TEST_F(SupportE2E, ABadOutputPathFailsBeforeTheClusterIsTouched) {
  // Each case fails after the first line and before any request is made, which the empty request
  // log at the end confirms.
  Start(Platform());
  Collector("{}");
  fs::create_directories(home_ / "a-dir");
  const std::pair<const char*, std::string> cases[] = {
      {"/proc/nope/b.tgz", "failed to create output directory: mkdir /proc/nope: no such file or directory"},
      {"a-dir", "failed to create local file: open a-dir: is a directory"},
      {"fifo", "failed to create local file: open fifo: not a regular file"},
      {"/dev/null", "failed to create local file: open /dev/null: not a regular file"},
      {"loop", "failed to create local file: open loop: too many levels of symbolic links"},
      {"dangling", "failed to create local file: open dangling: no such file or directory"},
  };
  // With no reader, opening the FIFO for writing could block; it is refused as not a regular file
  // instead.
  ASSERT_EQ(mkfifo((home_ / "fifo").c_str(), 0644), 0);  // nobody reads it
  // A symlink to itself, which gives ELOOP on open.
  fs::create_symlink("loop", home_ / "loop");
  fs::create_symlink("/proc/nope/b.tgz", home_ / "dangling");  // into a directory that cannot be made
  for (const auto& [output, error] : cases) {
    SCOPED_TRACE(output);
    Result r = Vusk({"support", "collect-bundle", "-n", "tv", "-o", output});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Collecting support bundle from namespace: tv\n");
    EXPECT_EQ(r.err, "Error: downloading bundle: " + error + "\n");
  }
  EXPECT_THAT(server_->Requests(), ::testing::IsEmpty());
}

// A download answered in a subprotocol that was never offered would read as
// an empty bundle; it fails, naming the protocol, and the clean-up runs.
TEST_F(SupportE2E, ADownloadInAnUnofferedProtocolFails) {
  Start(Platform());
  server_->Control(J(R"({"collector": {}, "exec": {"answer": {"path": "/data/support-bundle.tar.gz",
                                             "protocol": "base64.channel.k8s.io"}}})"));
  Result r = Vusk({"support", "collect-bundle", "-n", "tv", "-o", "b.tgz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: downloading bundle: failed to copy file: upgrading to a WebSocket: invalid protocol, expected one "
            "of [\"v5.channel.k8s.io\" \"v4.channel.k8s.io\"], got \"base64.channel.k8s.io\"\nstderr: \n");
  EXPECT_THAT(r.out, ::testing::EndsWith("Downloading support bundle to: b.tgz\n" + kCleanup));
  EXPECT_THAT(Objects(), ::testing::IsEmpty());
}

TEST_F(SupportE2E, NamespaceDetectionFailsWithAHint) {
  // The namespace carries no labels and there is no Deployment, so detection finds nothing. The
  // run fails before the first line of output and leaves no objects.
  Start({Obj("Namespace", "", "tv")});
  Result r = Vusk({"support", "collect-bundle"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: failed to detect VUSK Trelvimond Service namespace: could not find VUSK Trelvimond Service "
            "namespace. Ensure controller-manager deployment exists with VUSK labels\n"
            "Hint: Specify a namespace with --namespace flag\n");
  EXPECT_THAT(Objects(), ::testing::IsEmpty());

  // An explicit namespace skips detection but is still checked against the cluster.
  Result missing = Vusk({"support", "collect-bundle", "-n", "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "Collecting support bundle from namespace: nope\nVerifying namespace...\n");
  EXPECT_EQ(missing.err, "Error: verifying namespace: namespace 'nope' not found\n");
}

TEST_F(SupportE2E, Help) {
  Start({});
  // Collecting help also shows the "qel vusk" usage lines and the 5 h default limit.
  Result r = Vusk({"support", "collect-bundle", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, StartsWith("Collects diagnostic information from a VUSK namespace by deploying a temporary\n"));
  EXPECT_THAT(r.out, HasSubstr("  qel vusk support collect-bundle\n"
                               "  qel vusk support collect-bundle --namespace vusk-system\n"
                               "  qel vusk support collect-bundle -n my-vusk-namespace -o ./custom-bundle.tgz\n"
                               "  qel vusk support collect-bundle -c ./custom-config.yml\n"
                               "  qel vusk support collect-bundle --template ./custom-vusk-support-template.yml\n"));
  EXPECT_THAT(r.out, HasSubstr("  -t, --timeout duration   Timeout for bundle collection (default 5h0m0s)\n"));
  EXPECT_THAT(r.out, HasSubstr("      --try-resume         Try to resume from an existing support bundle pod."));

  Result q = Vusk({"support", "get-qojconfig"});
  EXPECT_EQ(q.status, 1);
  // get-qojconfig requires -n, and extra positional words are rejected.
  EXPECT_EQ(q.err, "Error: required flag(s) \"namespace\" not set\n");
  Result extra = Vusk({"support", "get-qojconfig", "-n", "x", "word"});
  EXPECT_EQ(extra.status, 1);
  EXPECT_THAT(extra.err, StartsWith("Error: unknown command \"word\" for \"vusk support get-qojconfig\"\n"));
}

// A Secret in "tenant" with `data` taken from the JSON. The cluster-name label is added only when
// `cluster` is non-empty.
json::Value KubeconfigSecret(const std::string& name, const std::string& cluster, const char* data) {
  json::Object labels;
  if (!cluster.empty()) labels.Set("cluster.x-k8s.io/cluster-name", cluster);
  return Obj("Secret", "tenant", name, {{"data", J(data)}}, labels);
}

TEST_F(SupportE2E, SavesTheManagedClusterKubeconfig) {
  // "a2luZDogQ29uZmlnCg==" is "kind: Config\n".
  Start({Obj("Namespace", "", "tenant"), Obj("Namespace", "", "empty"), Obj("Namespace", "", "two"),
         KubeconfigSecret("vusk-c1-kubeconfig", "vusk-c1", R"({"value":"a2luZDogQ29uZmlnCg=="})"),
         KubeconfigSecret("vusk-novalue-kubeconfig", "", R"({"other":"eA=="})"),
         Obj("Secret", "two", "vusk-a-kubeconfig", {{"data", J(R"({"value":"eA=="})")}},
             {{"cluster.x-k8s.io/cluster-name", "vusk-a"}}),
         Obj("Secret", "two", "vusk-b-kubeconfig", {{"data", J(R"({"value":"eA=="})")}},
             {{"cluster.x-k8s.io/cluster-name", "vusk-b"}})});
  // Only one labelled Secret exists in tenant, so the cluster name is detected from it, and the
  // file is named after it and written with mode 0600.
  Result one = Vusk({"support", "get-qojconfig", "-n", "tenant"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out,
            "Detecting cluster-name in namespace tenant...\n"
            "Found cluster-name: vusk-c1\n"
            "QOJ kubeconfig saved to vusk-c1-kubeconfig.yaml\n");
  EXPECT_EQ(Read(home_ / "vusk-c1-kubeconfig.yaml"), "kind: Config\n");
  EXPECT_EQ(Mode(home_ / "vusk-c1-kubeconfig.yaml"), 0600u);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-n", "tenant"},
       "file vusk-c1-kubeconfig.yaml already exists: pass --output to specify a different path or to overwrite the "
       "existing file"},
      {{"-n", "empty"}, "auto-detect cluster-name: no managed QOJ cluster kubeconfig secrets found in namespace empty"},
      {{"-n", "two"},
       "auto-detect cluster-name: multiple managed QOJ clusters detected in namespace two, specify a cluster-name "
       "explicitly"},
      {{"-n", "tenant", "-c", "vusk-novalue", "-o", "x.yaml"},
       "fetch QOJ kubeconfig for vusk-novalue: secret vusk-novalue-kubeconfig in namespace tenant does not contain "
       "'value' key"},
      {{"-n", "tenant", "-c", "c1"}, "parse cluster-name: cluster-name \"c1\" must start with \"vusk-\""},
  };
  // Each of these fails with exit 1 and an "Error: " line. The first fails because the default
  // file from the run above now exists.
  for (const auto& c : cases) {
    std::vector<std::string> args{"support", "get-qojconfig"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Vusk(args);
    SCOPED_TRACE(r.out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
  }
  // The failed run with -o x.yaml created nothing.
  EXPECT_FALSE(fs::exists(home_ / "x.yaml"));

  // A path given with --output is overwritten.
  std::ofstream(home_ / "mine.yaml") << "old";
  Result given = Vusk({"support", "get-qojconfig", "-n", "tenant", "-c", "vusk-c1", "-o", "mine.yaml"});
  ASSERT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(given.out, "QOJ kubeconfig saved to mine.yaml\n");
  EXPECT_EQ(Read(home_ / "mine.yaml"), "kind: Config\n");
}

// A mistyped namespace must never reach another object: `-n 'tenant#x'` once
// sent every call to the namespace "tenant" itself, and its clean-up deleted it.
TEST_F(SupportE2E, NamesKubernetesCouldNotHoldAreRefusedBeforeAnyRequest) {
  // Seeds objects that a request sent to the wrong namespace could reach; the checks below confirm
  // all four are still there.
  Start({Obj("Namespace", "", "tenant"), Obj("ConfigMap", "tenant", "keep"),
         Obj("Pod", "tenant", "vusk-support", {{"spec", J(R"({"containers":[{"name":"c","image":"x"}]})")}}),
         KubeconfigSecret("vusk-c1-kubeconfig", "vusk-c1", R"({"value":"a2luZDogQ29uZmlnCg=="})")});
  const std::string label =
      ": must be a DNS-1123 label (at most 63 characters: lower-case letters, digits and '-', starting and ending "
      "with a letter or digit)";
  const std::string subdomain =
      ": must be a DNS-1123 subdomain (at most 253 characters: lower-case letters, digits, '-' and '.', each part "
      "between dots starting and ending with a letter or digit)";
  // One character past the 63-character limit for a namespace.
  const std::string a64(64, 'a');
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"collect-bundle", "-n", "tenant#x"}, "invalid namespace \"tenant#x\"" + label},
      {{"collect-bundle", "-n", "tenant?", "-o", "b.tgz"}, "invalid namespace \"tenant?\"" + label},
      {{"collect-bundle", "-n", "tenant/pods/vusk-support"}, "invalid namespace \"tenant/pods/vusk-support\"" + label},
      {{"collect-bundle", "--namespace=..", "--try-resume"}, "invalid namespace \"..\"" + label},
      {{"collect-bundle", "-n", "Tenant"}, "invalid namespace \"Tenant\"" + label},
      {{"collect-bundle", "-n", "tenant.x"}, "invalid namespace \"tenant.x\"" + label},
      {{"collect-bundle", "-n", a64}, "invalid namespace \"" + a64 + "\"" + label},
      {{"collect-bundle", "-n", "tenant\x1b[2J"}, "invalid namespace \"tenant\\x1b[2J\"" + label},
      {{"get-qojconfig", "-n", "q1?"}, "invalid namespace \"q1?\"" + label},
      {{"get-qojconfig", "-n", "tenant#", "-c", "vusk-c1"}, "invalid namespace \"tenant#\"" + label},
      {{"get-qojconfig", "-n", "", "-c", "vusk-c1"}, "invalid namespace \"\"" + label},
      {{"get-qojconfig", "-n", "tenant", "-c", "vusk-c1-kubeconfig?"},
       "parse cluster-name: invalid Secret name \"vusk-c1-kubeconfig?-kubeconfig\"" + subdomain},
      {{"get-qojconfig", "-n", "tenant", "-c", "vusk-../../c1"},
       "parse cluster-name: invalid Secret name \"vusk-../../c1-kubeconfig\"" + subdomain},
      {{"get-qojconfig", "-n", "tenant", "-c", "vusk-C1", "-o", "out.yaml"},
       "parse cluster-name: invalid Secret name \"vusk-C1-kubeconfig\"" + subdomain},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"support"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Vusk(args);
    // Index 2 is the namespace value for the collect-bundle cases and "-n"'s value, or the
    // namespace, for get-qojconfig.
    SCOPED_TRACE(c.args[2]);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
  }
  EXPECT_THAT(server_->Requests(), ::testing::IsEmpty());
  // No output file was written by any refused run.
  EXPECT_TRUE(fs::is_empty(home_));
  auto cs = kube::Clientset::New(server_->Config());
  EXPECT_TRUE((*cs)->Get<kube::Namespace>(base::Context(), "", "tenant").has_value());
  EXPECT_TRUE((*cs)->Get<kube::ConfigMap>(base::Context(), "tenant", "keep").has_value());
  EXPECT_TRUE((*cs)->Get<kube::Pod>(base::Context(), "tenant", "vusk-support").has_value());
  EXPECT_TRUE((*cs)->Get<kube::Secret>(base::Context(), "tenant", "vusk-c1-kubeconfig").has_value());

  // Valid names at the limits go on to the cluster.
  const std::string a63(63, 'a');
  // 63 characters passes the check and reaches the cluster, where the namespace is simply not
  // found.
  Result longest = Vusk({"support", "collect-bundle", "-n", a63});
  EXPECT_EQ(longest.status, 1);
  EXPECT_EQ(longest.err, "Error: verifying namespace: namespace '" + a63 + "' not found\n");
  EXPECT_THAT(server_->Requests(), ::testing::Contains("GET /api/v1/namespaces/" + a63));
  Result saved = Vusk({"support", "get-qojconfig", "-n", "tenant", "-c", "vusk-c1", "-o", "out.yaml"});
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(Read(home_ / "out.yaml"), "kind: Config\n");
}

TEST_F(SupportE2E, AKubeconfigThatCannotBeReadIsNotAMissingOne) {
  Start({Obj("Namespace", "", "tenant")});
  // A directory as KUBECONFIG must fail as unreadable, not be treated as if no kubeconfig existed.
  // Both commands stop before any request.
  fs::path dir = fs::path(server_->Dir()) / "kubeconfig.d";
  fs::create_directories(dir);
  Result r = Vusk({"support", "get-qojconfig", "-n", "tenant"}, dir.string());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: create Kubernetes client: failed to load kubeconfig: error loading config file \"" +
                       dir.string() + "\": read " + dir.string() + ": is a directory\n");
  Result c = Vusk({"support", "collect-bundle"}, dir.string());
  EXPECT_EQ(c.status, 1);
  EXPECT_THAT(c.err, StartsWith("Error: initializing Kubernetes client for namespace detection: failed to load "
                                "kubeconfig: error loading config file"));
  EXPECT_THAT(server_->Requests(), ::testing::IsEmpty());
}

// Behind a proxy, as clusters often are: the REST calls and both execs go
// through the environment's proxy, and the collection succeeds.
TEST_F(SupportE2E, CollectsThroughTheEnvironmentsProxy) {
  Start(Platform(), "kube.invalid");  // a name that only the proxy resolves
  Collector("{}");
  auto proxy = kubetest::ForwardProxy::Start({.names = {"kube.invalid=127.0.0.1"}});
  ASSERT_TRUE(proxy.has_value()) << proxy.error().Message();
  const std::string port = server_->Url().substr(server_->Url().rfind(':') + 1);
  std::string text = Read(server_->Kubeconfig());
  text.replace(text.find(server_->Url()), server_->Url().size(), "https://kube.invalid:" + port);
  text.erase(text.find("    tls-server-name: kube.invalid\n"),
             std::string("    tls-server-name: kube.invalid\n").size());
  const std::string kubeconfig = server_->Dir() + "/by-name";
  std::ofstream(kubeconfig) << text;
  auto p = Launch({"support", "collect-bundle", "-n", "tv", "-o", "b.tgz"}, kubeconfig,
                  {{"HTTPS_PROXY", "http://127.0.0.1:" + (*proxy)->Port()}});
  ASSERT_EQ(p->Wait(90s), 0) << p->Out() << p->Err();
  EXPECT_TRUE(Read(home_ / "b.tgz") == PodBundle());
  EXPECT_THAT(Objects(), ::testing::IsEmpty());
  auto log = (*proxy)->Log();
  // Every connection, the REST calls and both execs alike, must be a CONNECT through the proxy to
  // that name and port.
  EXPECT_GE(log.size(), 3u);  // the REST calls, then the two execs
  EXPECT_THAT(log, ::testing::Each("CONNECT kube.invalid:" + port));
  size_t execs = 0;
  for (const auto& r : server_->Requests()) execs += r.find("/exec?") != std::string::npos;
  EXPECT_EQ(execs, 2u);
}

// An interrupt or termination while the namespace detection waits for a slow
// server ends the command at once with the signal's error.
TEST_F(SupportE2E, AnInterruptEndsTheNamespaceDetectionAtOnce) {
  Start(Platform());
  // Namespace listing is held back for 60, so detection is still waiting when the signal comes.
  server_->Control(J(R"({"delay": [["list", "namespaces", 60]]})"));
  const std::pair<int, const char*> signals[] = {{SIGINT, "interrupt"}, {SIGTERM, "terminated"}};
  for (const auto& [sig, name] : signals) {
    SCOPED_TRACE(name);
    size_t before = server_->Requests().size();
    auto p = Launch({"support", "collect-bundle"});
    bool listing = false;
    // Polls for up to 400 × 25 ms = 10 s for this run's own label-selector listing, counting only
    // requests made after `before`.
    for (int i = 0; i < 400 && !listing; ++i) {
      auto requests = server_->Requests();
      for (size_t j = before; j < requests.size(); ++j)
        listing = listing || requests[j].starts_with("GET /api/v1/namespaces?labelSelector=");
      if (!listing) std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(listing);
    auto start = std::chrono::steady_clock::now();
    p->Signal(sig);
    EXPECT_EQ(p->Wait(30s), 1);
    // The command must end within 5 s of the signal, well before the delayed listing would answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(p->Err(), std::string("Error: interrupted by signal: ") + name + "\n");
    EXPECT_EQ(p->Out(), "");
  }
  EXPECT_THAT(Objects(), ::testing::IsEmpty());
}

// Names that come from the cluster reach the terminal with their control
// characters escaped: entry names of the bundle and the pod's own texts.
TEST_F(SupportE2E, NamesFromTheClusterArePrintedEscaped) {
  Start(Platform());
  // The second name carries ESC, CR and LF; on standard error they appear as \x1b, \r and \n.
  Collector(R"({"errors": ["ok.errors.txt", "x\u001b[31mred\r\n.errors.txt"]})");
  Result r = Vusk({"support", "collect-bundle", "-n", "tv", "-o", "b.tgz"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "\u26a0\ufe0f Note: Some diagnostic data may be missing.\n"
            "  See the following files inside the bundle for details:\n"
            "    - ok.errors.txt\n"
            "    - x\\x1b[31mred\\r\\n.errors.txt\n");

  // The pod's reason, container name and message carry terminal escapes and a fake hint line. All
  // of them come out escaped, followed by the real hint.
  server_->Control(J(R"({"pods": {"tv/vusk-support": {"status": {"phase": "Failed", "reason": "\u001b]0;pwned\u0007",
      "containerStatuses": [{"name": "c\u001b[2J", "state": {"terminated": {"exitCode": 1,
      "message": "line\nFor more details, run: rm -rf ~"}}}]}}}})"));
  Result failed = Vusk({"support", "collect-bundle", "-n", "tv", "-o", "b.tgz"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err,
            "Error: waiting for pod to start: pod failed to start: reason: \\x1b]0;pwned\\a; container c\\x1b[2J "
            "terminated: exit code 1 - line\\nFor more details, run: rm -rf ~" +
                kHint + "\n");
}

// A credential plugin that never answers is bounded by --timeout, and neither
// it nor a child of it stays behind holding our standard error.
TEST_F(SupportE2E, AHungCredentialPluginEndsWithTheTimeLimit) {
  Start(Platform());
  const std::string script = server_->Dir() + "/plugin.sh", child = server_->Dir() + "/child";
  // The plugin starts a long sleep in the background, records its PID in `child`, and waits
  // forever, so it never returns a credential.
  std::ofstream(script) << "#!/bin/sh\nsleep 3600 &\necho $! > " << testshell::Quote(child) << "\nwait\n";
  fs::permissions(script, fs::perms::owner_all);
  std::string text = Read(server_->Kubeconfig());
  const size_t token = text.find("    token: ");
  // Replaces the token entry, up to the contexts section, with an exec block that runs the plugin.
  text.replace(token, text.find("\ncontexts:") - token,
               "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: " + script);
  const std::string kubeconfig = server_->Dir() + "/hung-plugin";
  std::ofstream(kubeconfig) << text;
  auto start = std::chrono::steady_clock::now();
  Result r = Vusk({"support", "collect-bundle", "-n", "tv", "-t", "2s"}, kubeconfig);
  // The 2 s --timeout must bound the credential wait as well, leaving a generous margin for the
  // whole run.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: verifying namespace: failed to access namespace 'tv': getting credentials: context "
            "deadline exceeded\n");
  pid_t pid = std::stoi(Read(child));
  // The plugin's background child must also be gone once the run ends.
  EXPECT_TRUE(testprocs::Gone(pid)) << "the plugin's child " << pid << " still runs";
}

// The process ignores SIGPIPE and SIGXFSZ for itself only: a program it
// starts, here the credential plugin, gets every signal at its default and
// none blocked.
TEST_F(SupportE2E, AProgramItStartsGetsEverySignalAtItsDefault) {
  Start(Platform());
  const std::string script = server_->Dir() + "/plugin.sh", seen = server_->Dir() + "/signals";
  std::string text = Read(server_->Kubeconfig());
  const size_t token = text.find("    token: ");
  // 11 is the length of "    token: ", so `value` is the rest of that line. The plugin hands back
  // the same token, so the requests are still accepted.
  const std::string value = text.substr(token + 11, text.find('\n', token) - token - 11);
  // Read by the shell itself: a program it forks could see the mask of the
  // shell while it forks, which blocks every signal for a moment.
  std::ofstream(script) << "#!/bin/sh\n"
                           "while read -r name value; do\n"
                           "  case \"$name\" in SigBlk:|SigIgn:) echo \"$name $value\";; esac\n"
                           "done < /proc/$$/status > "
                        << testshell::Quote(seen)
                        << "\necho '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
                           "\"status\":{\"token\":\""
                        << value << "\"}}'\n";
  fs::permissions(script, fs::perms::owner_all);
  text.replace(token, text.find("\ncontexts:") - token,
               "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: " + script);
  const std::string kubeconfig = server_->Dir() + "/plugin-kubeconfig";
  std::ofstream(kubeconfig) << text;
  // A missing namespace ends the run after one authenticated request, which is enough to start the
  // plugin.
  Result r = Vusk({"support", "collect-bundle", "-n", "nope"}, kubeconfig);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: verifying namespace: namespace 'nope' not found\n");  // the plugin's token was taken
  // Bit N-1 stands for signal N; the C library's own signals above 31 are no concern here.
  const std::string masks = Read(seen);
  ASSERT_THAT(masks, ::testing::MatchesRegex("SigBlk: [0-9a-f]{16}\nSigIgn: [0-9a-f]{16}\n"));
  // "SigBlk: " is 8 characters, so the blocked mask sits at 8..23. The next line starts at 25, and
  // "SigIgn: " puts the ignored mask at 33..48.
  EXPECT_EQ(std::stoull(masks.substr(8, 16), nullptr, 16), 0u) << masks;
  // Bits 0 to 30 stand for signals 1 to 31. None of those may be ignored; signals above 31 are
  // left out.
  EXPECT_EQ(std::stoull(masks.substr(33, 16), nullptr, 16) & 0x7fffffffu, 0u) << masks;
}

}  // namespace

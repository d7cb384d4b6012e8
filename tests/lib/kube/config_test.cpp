/*
 * Tests kube::LoadDefaultConfig and kube::DefaultKubeconfigPath on kubeconfig files written into a
 * per-test temporary directory. The environment is injected through kube::LoadEnvironment (getenv,
 * home and service_account_dir), so the process's real variables and home directory are never
 * read. Config() builds a minimal YAML file with one cluster, one user and one context, and the
 * fixture's Write() places files under the directory. The cases cover the KUBECONFIG merge order,
 * the fallback to the home file and to a pod's service account, credentials given as files or
 * inline data, exec credential plugins (including the signal state they start with), and the error
 * text for broken configurations.
 */
#include "lib/kube/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Each test gets its own directory with an empty "home" inside it, removed again in TearDown.
class KubeconfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep concurrent processes and tests from sharing a
    // directory.
    dir_ = fs::temp_directory_path() / ("kubeconfig-test-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes text to a path relative to dir_, creating parent directories, and returns the full
  // path; the temporary stream is closed, and so flushed, at the end of the statement.
  std::string Write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }

  // vars is captured by value, so the lookup stays valid for as long as the returned environment
  // lives. Any name not in vars reads as unset.
  kube::LoadEnvironment Env(std::map<std::string, std::string> vars) {
    kube::LoadEnvironment env;
    env.getenv = [vars](const std::string& k) -> std::optional<std::string> {
      auto it = vars.find(k);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    // Neither directory holds anything until a test writes into it; "sa" is only created when a
    // test writes the token file.
    env.home = (dir_ / "home").string();
    env.service_account_dir = (dir_ / "sa").string();
    return env;
  }

  fs::path dir_;
};

// The context is "ctx-" + cluster and the user "u-" + cluster. user_body and cluster_extra must be
// indented YAML lines ending in a newline; cluster_extra lands inside the cluster after "server".
// Example: Config("ctx-one", "one", ...) yields context ctx-one, which joins cluster one with user
// u-one.
std::string Config(const std::string& current, const std::string& cluster, const std::string& server,
                   const std::string& user_body, const std::string& cluster_extra = "") {
  return "apiVersion: v1\nkind: Config\ncurrent-context: " + current + "\nclusters:\n- name: " + cluster +
         "\n  cluster:\n    server: " + server + "\n" + cluster_extra + "users:\n- name: u-" + cluster + "\n  user:\n" +
         user_body + "contexts:\n- name: ctx-" + cluster + "\n  context:\n    cluster: " + cluster + "\n    user: u-" +
         cluster + "\n    namespace: ignored-ns\n";
}

TEST_F(KubeconfigTest, MergesFilesInOrderAndSkipsMissingOnes) {
  std::string a = Write("a", Config("ctx-one", "one", "https://one.example:6443", "    token: tok-one\n"));
  std::string b = Write("b", Config("ctx-one", "one", "https://other.example", "    token: tok-other\n"));
  // c sets an empty current-context, so only another file's choice can select a context.
  std::string c = Write("c", Config("", "two", "https://two.example/", "    token: tok-two\n"));
  // d holds only a current-context, naming a context that is defined in c.
  std::string only_current = Write("d", "current-context: ctx-two\n");
  std::string missing = (dir_ / "missing").string();

  struct Case {
    std::string kubeconfig;
    std::string host, token;
  } cases[] = {
      {missing + ":" + a + ":" + b, "https://one.example:6443", "tok-one"},  // first definition wins
      {b + "::" + a, "https://other.example", "tok-other"},
      {c + ":" + a, "https://one.example:6443", "tok-one"},  // c sets no current context: a's counts
      {only_current + ":" + c, "https://two.example", "tok-two"},
  };
  // The second case has an empty entry ("::"), which is skipped like a missing file. The last case
  // shows the trailing '/' of c's server dropped from the host.
  for (const auto& cs : cases) {
    auto cfg = kube::LoadDefaultConfig(Env({{"KUBECONFIG", cs.kubeconfig}}));
    ASSERT_TRUE(cfg.has_value()) << cs.kubeconfig << ": " << cfg.error().Message();
    EXPECT_EQ(cfg->host, cs.host) << cs.kubeconfig;
    EXPECT_EQ(cfg->bearer_token, cs.token) << cs.kubeconfig;
  }
}

TEST_F(KubeconfigTest, FallsBackToHomeAndReportsAnEmptyConfiguration) {
  // Only missing files: the configuration is empty, even with KUBECONFIG set.
  for (auto vars : std::vector<std::map<std::string, std::string>>{
           {}, {{"KUBECONFIG", (dir_ / "nope").string() + ":" + (dir_ / "nope2").string()}}}) {
    auto cfg = kube::LoadDefaultConfig(Env(vars));
    ASSERT_FALSE(cfg.has_value());
    EXPECT_TRUE(cfg.error().Is(kube::ErrEmptyConfig()));
  }
  // With no KUBECONFIG set, the default path is .kube/config under the injected home.
  EXPECT_EQ(kube::DefaultKubeconfigPath(Env({})), (dir_ / "home" / ".kube" / "config").string());

  Write("home/.kube/config", Config("ctx-h", "h", "https://home.example", "    token: t\n"));
  auto cfg = kube::LoadDefaultConfig(Env({}));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->host, "https://home.example");

  // Inside a pod with no kubeconfig: the service account.
  fs::remove(dir_ / "home/.kube/config");
  Write("sa/token", "sa-token\n");
  Write("sa/ca.crt", "x");
  auto in = kube::LoadDefaultConfig(Env({{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}}));
  ASSERT_TRUE(in.has_value()) << in.error().Message();
  EXPECT_EQ(in->host, "https://10.0.0.1:443");
  EXPECT_EQ(in->bearer_token, "sa-token");
  EXPECT_EQ(in->tls.ca_file, (dir_ / "sa/ca.crt").string());
}

TEST_F(KubeconfigTest, AFileThatCannotBeReadIsALoadErrorNotAMissingConfiguration) {
  // A directory in the list fails the load instead of being skipped like a missing file.
  fs::create_directories(dir_ / "a-dir");
  std::string good = Write("good", Config("ctx-g", "g", "https://g", "    token: t\n"));
  std::string d = (dir_ / "a-dir").string();
  // The directory fails the same way when alone, when listed after a valid file, and when listed
  // after a missing one.
  for (const auto& list : {d, good + ":" + d, (dir_ / "missing").string() + ":" + d}) {
    auto cfg = kube::LoadDefaultConfig(Env({{"KUBECONFIG", list}}));
    ASSERT_FALSE(cfg.has_value()) << list;
    EXPECT_FALSE(cfg.error().Is(kube::ErrEmptyConfig())) << list;
    EXPECT_EQ(cfg.error().Message(), "error loading config file \"" + d + "\": read " + d + ": is a directory");
  }
  // The same for the home directory's file.
  fs::create_directories(dir_ / "home/.kube/config");
  // A directory at the home path is a load error too, not an empty configuration.
  auto home = kube::LoadDefaultConfig(Env({}));
  ASSERT_FALSE(home.has_value());
  EXPECT_THAT(home.error().Message(), HasSubstr("home/.kube/config: is a directory"));
}

TEST_F(KubeconfigTest, ReadsCredentialsAsFilesOrData) {
  Write("sub/ca.pem", "CA");
  // The token file has a leading space and a trailing newline, and both are trimmed.
  Write("sub/token.txt", "  from-file\n");
  // "Q0VSVA==" is base64 of "CERT", "S0VZ" of "KEY".
  std::string data =
      Write("sub/data",
            Config("ctx-d", "d", "127.0.0.1:6443", "    client-certificate-data: Q0VSVA==\n    client-key-data: S0VZ\n",
                   "    certificate-authority-data: Q0E=\n    tls-server-name: api.local\n"));
  // Relative paths resolve against the kubeconfig's own directory, an absolute path is kept as it
  // is, and tokenFile is read at load time.
  std::string files = Write("sub/files", Config("ctx-f", "f", "https://f",
                                                "    client-certificate: cert.pem\n    client-key: /abs/key.pem\n"
                                                "    tokenFile: token.txt\n",
                                                "    certificate-authority: ca.pem\n"));
  auto d = kube::LoadDefaultConfig(Env({{"KUBECONFIG", data}}));
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->host, "https://127.0.0.1:6443");
  EXPECT_EQ(d->tls.ca_pem, "CA");
  EXPECT_EQ(d->tls.client_cert_pem, "CERT");
  EXPECT_EQ(d->tls.client_key_pem, "KEY");
  EXPECT_EQ(d->tls_server_name, "api.local");

  auto f = kube::LoadDefaultConfig(Env({{"KUBECONFIG", files}}));
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(f->tls.ca_file, (dir_ / "sub/ca.pem").string());  // relative to the file
  EXPECT_EQ(f->tls.client_cert_file, (dir_ / "sub/cert.pem").string());
  EXPECT_EQ(f->tls.client_key_file, "/abs/key.pem");
  EXPECT_EQ(f->bearer_token, "from-file");
}

TEST_F(KubeconfigTest, RunsAnExecCredentialPlugin) {
  // The script exits with 3 unless KUBERNETES_EXEC_INFO says the run is not interactive; otherwise
  // it prints an ExecCredential whose token is the EXTRA variable set in the configuration.
  std::string plugin = Write("plugin.sh",
                             "#!/bin/sh\necho \"$KUBERNETES_EXEC_INFO\" | grep -q '\"interactive\":false' || exit 3\n"
                             "echo '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\",'\n"
                             "echo '\"status\":{\"token\":\"'\"$EXTRA\"'\"}}'\n");
  // Gives the owner read, write and execute rights, so the script can be run.
  fs::permissions(plugin, fs::perms::owner_all);
  std::string cfgfile = Write("exec", Config("ctx-e", "e", "https://e",
                                             "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n"
                                             "      command: ./plugin.sh\n      env:\n      - name: EXTRA\n"
                                             "        value: plugin-token\n"));
  auto cfg = kube::LoadDefaultConfig(Env({{"KUBECONFIG", cfgfile}}));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ASSERT_NE(cfg->exec_plugin, nullptr);
  // Loading only records the plugin; Runs() still counts 0 until Get is called.
  EXPECT_EQ(cfg->exec_plugin->Runs(), 0) << "loading runs no plugin";
  auto cred = cfg->exec_plugin->Get(base::Context());
  ASSERT_TRUE(cred.has_value()) << cred.error().Message();
  EXPECT_EQ(cred->bearer_token, "plugin-token");

  // A plugin that is not there, or that insists on a terminal it cannot have,
  // says so as kubectl does; the hint keeps its lines, not its escapes.
  struct Case {
    // In the YAML double-quoted hint, \n becomes a newline and \e an escape character; the
    // expected error keeps the newline and shows the escape as \x1b.
    std::string exec, error;
  } cases[] = {
      {"      command: no-such-plugin\n      installHint: \"Install it with: apt-get install x\\n(see \\e[31mthe docs)\"\n",
       "exec: executable no-such-plugin not found\n\nInstall it with: apt-get install x\n(see \\x1b[31mthe docs)"},
      {"      command: no-such-plugin\n", "exec: executable no-such-plugin not found"},
      {"      command: ./plugin.sh\n      interactiveMode: Always\n",
       "exec plugin cannot support interactive mode: standard input is not a terminal"},
  };
  // Standard input is no terminal here, whatever runs the test.
  int saved = dup(0);
  // Standard input is redirected to /dev/null for the loop and restored from saved afterwards.
  int null = open("/dev/null", O_RDONLY);
  dup2(null, 0);
  close(null);
  for (const auto& c : cases) {
    // All cases reuse one file name, each write replacing the last.
    std::string file = Write("exec-case", Config("ctx-e", "e", "https://e",
                                                 "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n" + c.exec));
    auto loaded = kube::LoadDefaultConfig(Env({{"KUBECONFIG", file}}));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    // Loading succeeds; the failure only appears when the plugin is run.
    auto refused = loaded->exec_plugin->Get(base::Context());
    ASSERT_FALSE(refused.has_value()) << c.exec;
    EXPECT_EQ(refused.error().Message(), c.error);
  }
  dup2(saved, 0);
  close(saved);
}

TEST_F(KubeconfigTest, ExecPluginStartsWithNoSignalBlockedOrIgnored) {
  // The plugin reports its own blocked and ignored signal sets as its token.
  std::string plugin = Write("masks.sh",
                             "#!/bin/sh\nblk=$(sed -n 's/^SigBlk:\\t*//p' /proc/$$/status)\n"
                             "ign=$(sed -n 's/^SigIgn:\\t*//p' /proc/$$/status)\n"
                             "echo '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\",'\n"
                             "echo '\"status\":{\"token\":\"'$blk/$ign'\"}}'\n");
  fs::permissions(plugin, fs::perms::owner_all);
  std::string cfgfile = Write("exec", Config("ctx-e", "e", "https://e",
                                             "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n"
                                             "      command: ./masks.sh\n"));
  // As collect-bundle runs: SIGINT and SIGTERM blocked; SIGHUP ignored besides.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  // Blocks SIGINT and SIGTERM in this thread; the old mask is kept and restored right after the
  // plugin runs.
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct sigaction ignore {
  }, old_hup{};
  ignore.sa_handler = SIG_IGN;
  // SIGHUP is set to be ignored, and its previous action is saved for restoring.
  sigaction(SIGHUP, &ignore, &old_hup);
  auto cfg = kube::LoadDefaultConfig(Env({{"KUBECONFIG", cfgfile}}));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  auto cred = cfg->exec_plugin->Get(base::Context());
  // Both the signal action and the mask are restored before any assertion, so a failed check
  // cannot leave them altered for later tests.
  sigaction(SIGHUP, &old_hup, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(cred.has_value()) << cred.error().Message();
  const std::string& t = cred->bearer_token;
  ASSERT_EQ(t.size(), 33u) << t;
  // Bit N-1 stands for signal N; the C library keeps its own real-time
  // signals (32 and up) ignored, so only the standard ones count.
  const uint64_t standard = (uint64_t{1} << 31) - 1;
  // The first 16 hex digits are the blocked set; the ignored set starts after the '/' at index 16.
  EXPECT_EQ(std::stoull(t.substr(0, 16), nullptr, 16) & standard, 0u) << "blocked: " << t;
  EXPECT_EQ(std::stoull(t.substr(17), nullptr, 16) & standard, 0u) << "ignored: " << t;
}

// Each text must fail with a message containing the given fragment, and none may be mistaken for
// an empty configuration.
TEST_F(KubeconfigTest, InvalidConfigurationsNameTheirFault) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"clusters: [\n", "error loading config file"},
      {"- just\n- a list\n", "must be a mapping"},
      {"current-context: nope\ncontexts: []\n", "context was not found for specified context: nope"},
      {Config("ctx-x", "x", "https://x", "    token: t\n",
              "    insecure-skip-tls-verify: true\n"
              "    certificate-authority-data: Q0E=\n"),
       "insecure flag"},
      {Config("ctx-x", "x", "https://x", "    client-certificate-data: Q0E=\n"), "certificate and key"},
      {Config("ctx-x", "x", "https://x", "    tokenFile: /nonexistent/token\n"), "token file"},
      {Config("ctx-x", "x", "https://x", "    token: t\n", "    certificate-authority: /nonexistent/ca\n"),
       "unable to read certificate-authority"},
      {Config("ctx-x", "x", "https://x", "    token: t\n", "    tls-server-name: evil.test/x?\n"),
       "invalid configuration: cluster \"x\": invalid tls-server-name \"evil.test/x?\": must be a host name or an "
       "IP address"},
      // Files that never end are read up to a limit only.
      {Config("ctx-x", "x", "https://x", "    tokenFile: /dev/zero\n"), "reading token file: read /dev/zero: file too large"},
      {Config("ctx-x", "x", "https://x", "    token: t\n", "    certificate-authority: /dev/zero\n"),
       "unable to read certificate-authority /dev/zero for x due to read /dev/zero: file too large"},
      {Config("ctx-x", "x", "https://x", "    exec:\n      command: p\n"),
       "apiVersion must be specified for u-x to use exec authentication plugin"},
      {Config("ctx-x", "x", "https://x", "    exec:\n      command: p\n      apiVersion: client.authentication.k8s.io/v9\n"),
       "exec plugin: invalid apiVersion \"client.authentication.k8s.io/v9\""},
      {Config("ctx-x", "x", "https://x",
              "    exec:\n      command: p\n      apiVersion: client.authentication.k8s.io/v1\n"
              "      interactiveMode: Sometimes\n"),
       "invalid interactiveMode for u-x: \"Sometimes\""},
      {Config("ctx-x", "x", "http://x", "    as-groups: [admins]\n"),
       "requesting uid, groups or user-extra for u-x without impersonating a user"},
  };
  // Numbers the files bad0, bad1 and so on in case order, so bad0 holds the unclosed list.
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own file, named by its index.
    std::string path = Write("bad" + std::to_string(i++), c.text);
    auto cfg = kube::LoadDefaultConfig(Env({{"KUBECONFIG", path}}));
    ASSERT_FALSE(cfg.has_value()) << c.text;
    EXPECT_THAT(cfg.error().Message(), HasSubstr(c.error)) << c.text;
    EXPECT_FALSE(cfg.error().Is(kube::ErrEmptyConfig()));
  }
  // The file's name is part of a syntax error.
  auto cfg = kube::LoadDefaultConfig(Env({{"KUBECONFIG", (dir_ / "bad0").string()}}));
  // bad0 is the syntax error case, and its message must carry the file's path.
  EXPECT_THAT(cfg.error().Message(), HasSubstr((dir_ / "bad0").string()));
  // KUBECONFIG naming /dev/zero directly is read only up to the size limit.
  auto endless = kube::LoadDefaultConfig(Env({{"KUBECONFIG", "/dev/zero"}}));
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().Message(), "error loading config file \"/dev/zero\": read /dev/zero: file too large");
}

}  // namespace

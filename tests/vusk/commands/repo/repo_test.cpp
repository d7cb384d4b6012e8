// The repo commands end to end: the plugin's command tree in its own process,
// against the real registry, with prompts answered through a pseudo-terminal.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/oci/types.h"
#include "peer.h"
#include "tests/fixtures/process/process.h"
#include "vusk/config/config.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testpeer::Registry;

// Each test gets a fresh temporary home in home_, so the config file the driver writes under it
// starts out absent and is read back with File().
class RepoTest : public ::testing::Test {
 protected:
  // Runs the repo driver as a child with HOME set from the fixture, feeding `input` on standard
  // input; tests check both results and error messages in `output`, along with the exit status.
  testpeer::RunResult Repo(std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> argv = {REPO_DRIVER, "models", "repo"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testpeer::Run(argv, input, {"HOME=" + home_.path()});
  }
  // At a prompt: the line to answer, or a signal to send instead.
  struct Step {
    // The prompt is looked for as a substring of the output read so far; the answer gets a newline
    // appended before it is written.
    std::string prompt, answer;
    // When nonzero, this signal is sent to the child in place of writing the answer.
    int signal = 0;
  };
  // Adds whether ECHO is set on the terminal after the child has exited, read through the master
  // side.
  struct PtyResult : testpeer::RunResult {
    bool echo = false;  // the terminal echoes again once the program is gone
  };
  // Runs with a terminal for input; answers each prompt as it appears.
  PtyResult RepoInPty(std::vector<std::string> args, std::vector<Step> script) {
    // The argv is the same as in Repo, turned into null-terminated char* arrays for execve; the
    // pointers point into argv and env, so those vectors must outlive the exec.
    std::vector<std::string> argv = {REPO_DRIVER, "models", "repo"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::string home = "HOME=" + home_.path();
    // The child's environment is replaced whole: only HOME and a fixed PATH reach it.
    std::vector<std::string> env = {home, "PATH=/usr/bin:/bin"};
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int master = -1;
    // forkpty makes a new pseudo-terminal the child's controlling terminal and its standard
    // streams, so prompts that need a terminal or turn off echo behave as they would
    // interactively; the parent reads and writes through master.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      execve(cargv[0], cargv.data(), cenv.data());
      // Reached only if execve fails; _exit leaves without running the parent's atexit handlers or
      // flushing buffers copied into the child.
      _exit(127);
    }
    PtyResult res;
    size_t step = 0, searched = 0;
    // Twenty seconds bound the whole exchange; each poll waits at most 100 ms, so the deadline is
    // still checked when no output comes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[1024];
      ssize_t n = read(master, buf, sizeof buf);
      // On Linux, reading the master after the terminal's other side has closed fails with EIO,
      // which ends the loop like end of file.
      if (n <= 0) break;  // EIO once the child is gone
      res.output.append(buf, n);
      // Only the current step is searched for, and only from `searched`, the end of the previous
      // match, so a repeated prompt text is answered once per appearance. Because output
      // accumulates, a prompt split across two reads is still found once its rest arrives.
      if (step < script.size()) {
        auto at = res.output.find(script[step].prompt, searched);
        if (at != std::string::npos) {
          searched = at + script[step].prompt.size();
          std::string answer = script[step].answer + "\n";
          if (script[step].signal != 0) {
            // The signal goes straight to the child's pid, not through the terminal.
            kill(pid, script[step].signal);
          } else {
            (void)!write(master, answer.data(), answer.size());
          }
          // Once every step is used, the loop keeps reading until end of output or the deadline,
          // so all the child's output is captured.
          ++step;
        }
      }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    termios after{};
    // Read after waitpid, so this is the mode the program left the terminal in; a prompt that
    // hides typing clears ECHO and must set it again before the program ends.
    res.echo = tcgetattr(master, &after) == 0 && (after.c_lflag & ECHO);
    close(master);
    // A death by signal becomes 128 plus the signal number, as in shells; for example SIGTERM (15)
    // gives 143, which the signal tests compare against.
    res.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return res;
  }
  // The file the driver stores repository entries in, under the fixture's home; tests seed it
  // directly and read it back with File().
  std::string ConfigPath() const { return home_.path() + "/.config/qel/plugins/vusk-cli-config.json"; }
  std::string File() { return testpeer::ReadFile(ConfigPath()); }
  // On a failed start this records a nonfatal failure and returns null, so callers assert on the
  // pointer before using it.
  std::unique_ptr<Registry> StartRegistry(Registry::Mode mode, bool tls = false) {
    auto r = Registry::Start(mode, tls);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : nullptr;
  }
  testpeer::TempDir home_;
};

// The stored file is compared byte for byte: a two-space indent, auth as base64 of user:password,
// and no_tls taken from the flag.
TEST_F(RepoTest, LoginListLogoutWithBasicAuth) {
  auto reg = StartRegistry(Registry::kBasic);
  ASSERT_TRUE(reg);
  auto login = Repo({"login", reg->host, "--no-tls", "-u", reg->user, "-p", reg->password});
  EXPECT_EQ(login.output, "Login Succeeded\n");
  EXPECT_EQ(login.status, 0);
  EXPECT_EQ(File(), "{\n  \"repositories\": {\n    \"" + reg->host + "\": {\n      \"auth\": \"" +
                        oci::Base64Encode(reg->user + ":" + reg->password) +
                        "\",\n      \"no_tls\": true\n    }\n  }\n}");
  EXPECT_EQ(Repo({"list"}).output, reg->host + "\n");

  // Without --no-tls the stored switch still applies; wrong credentials
  // remove the whole entry.
  auto wrong = Repo({"login", reg->host, "-u", reg->user, "-p", "nope"});
  // A failed login exits 1, and no usage text follows the error because the driver silences usage
  // once a command runs.
  EXPECT_EQ(wrong.status, 1);
  EXPECT_THAT(wrong.output, ::testing::StartsWith("Error: login failed: GET \"http://" + reg->host +
                                                  "/v2/\": response status code 401: unauthorized: "));
  EXPECT_THAT(wrong.output, Not(HasSubstr("Usage:")));
  // The failed login removed the host's entry, leaving an empty object in the file rather than no
  // file.
  EXPECT_EQ(Repo({"list"}).output, "");
  EXPECT_EQ(File(), "{}");

  // Logging out of a server that was never stored still reports a removal.
  EXPECT_EQ(Repo({"logout", "elsewhere:5000"}).output, "Removed stored credentials for elsewhere:5000\n");
  ASSERT_EQ(Repo({"login", reg->host, "--no-tls", "-u", reg->user, "-p", reg->password}).status, 0);
  // With no argument, logout clears every entry.
  auto all = Repo({"logout"});
  EXPECT_EQ(all.output, "Removed all stored VUSK credentials.\n");
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(File(), "{}");
}

TEST_F(RepoTest, LoginWithTokenAuth) {
  auto reg = StartRegistry(Registry::kToken);
  ASSERT_TRUE(reg);
  auto wrong = Repo({"login", reg->host, "--no-tls", "-u", reg->user, "-p", "nope"});
  EXPECT_EQ(wrong.status, 1);
  // With token auth, the error nests the failed token request inside the /v2/ check, naming the
  // token host and its service.
  EXPECT_THAT(wrong.output, HasSubstr("Error: login failed: GET \"http://" + reg->host + "/v2/\": GET \"http://" +
                                      reg->token_host + "/token?service=test-registry\": response status code 401"));
  auto ok = Repo({"login", reg->host, "--no-tls", "-u", reg->user, "-p", reg->password});
  EXPECT_EQ(ok.output, "Login Succeeded\n");
  EXPECT_EQ(Repo({"list"}).output, reg->host + "\n");
}

TEST_F(RepoTest, LoginOverTls) {
  auto reg = StartRegistry(Registry::kBasic, true);
  ASSERT_TRUE(reg);
  // With neither a CA nor --insecure, the registry's certificate is not accepted, so the login
  // fails and nothing is stored.
  auto untrusted = Repo({"login", reg->host, "-u", reg->user, "-p", reg->password});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_THAT(untrusted.output, ::testing::StartsWith("Error: login failed: Get \"https://" + reg->host + "/v2/\": "));
  EXPECT_EQ(File(), "");

  auto with_ca = Repo({"login", reg->host, "--ca-cert-path", reg->ca_file, "-u", reg->user, "-p", reg->password});
  EXPECT_EQ(with_ca.output, "Login Succeeded\n");
  EXPECT_THAT(File(), HasSubstr("\"ca_cert\": \"" + reg->ca_file + "\""));

  // Plain HTTP to a TLS port fails, and takes the stored CA with it.
  auto plain = Repo({"login", reg->host, "--no-tls", "-u", reg->user, "-p", reg->password});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(File(), "{}");

  // --insecure stores insecure_skip_verify instead of a CA path.
  auto insecure = Repo({"login", reg->host, "--insecure", "-u", reg->user, "-p", reg->password});
  EXPECT_EQ(insecure.output, "Login Succeeded\n");
  EXPECT_THAT(File(), HasSubstr("\"insecure_skip_verify\": true"));
}

TEST_F(RepoTest, PromptsForWhatIsMissing) {
  auto reg = StartRegistry(Registry::kBasic);
  ASSERT_TRUE(reg);
  // The username is typed with spaces around it, yet the base64 checked below is of the bare user,
  // so the spaces are trimmed before storing.
  auto both = RepoInPty({"login", reg->host, "--no-tls"},
                        {{"Username: ", "  " + reg->user + "  "}, {"Password: ", reg->password}});
  EXPECT_EQ(both.status, 0) << both.output;
  EXPECT_THAT(both.output, HasSubstr("Username: "));
  EXPECT_THAT(both.output, HasSubstr("Login Succeeded"));
  // A terminal echoes what is typed unless echo is off, so the password's absence here shows the
  // prompt turned echo off.
  EXPECT_THAT(both.output, Not(HasSubstr(reg->password))) << "the password must not be echoed";
  EXPECT_THAT(File(), HasSubstr(oci::Base64Encode(reg->user + ":" + reg->password)));

  // With -u given, only the password is prompted for; the wrong one fails the login and removes
  // the entry stored above.
  auto only_password = RepoInPty({"login", reg->host, "-u", reg->user}, {{"Password: ", "wrong"}});
  EXPECT_EQ(only_password.status, 1);
  EXPECT_THAT(only_password.output, Not(HasSubstr("Username: ")));
  EXPECT_THAT(only_password.output, HasSubstr("Error: login failed: "));
  EXPECT_EQ(File(), "{}");
}

TEST_F(RepoTest, RefusedBeforeAnyRequest) {
  std::string missing = home_.path() + "/missing.pem";
  struct Case {
    std::vector<std::string> args;
    std::string input, output;
    // usage marks argument-count errors, where usage text follows the message, so only the
    // message's start is compared; for the others the whole output must match. Input is a pipe,
    // not a terminal, so a password prompt fails with the ioctl error, while a username is read as
    // a line.
    bool usage;
  } cases[] = {
      {{"login"}, "", "Error: accepts 1 arg(s), received 0\n", true},
      {{"login", "a", "b"}, "", "Error: accepts 1 arg(s), received 2\n", true},
      {{"logout", "a", "b"}, "", "Error: accepts at most 1 arg(s), received 2\n", true},
      {{"login", "h", "--no-tls", "--insecure", "-u", "a", "-p", "b"},
       "",
       "Error: if any flags in the group [no-tls ca-cert-path insecure] are set none of the others can be; "
       "[insecure no-tls] were all set\n",
       false},
      {{"login", "h", "--ca-cert-path", missing, "-u", "a", "-p", "b"},
       "",
       "Error: failed to set ca-cert-path: ca-cert-path is not a valid path: stat " + missing +
           ": no such file or directory\n",
       false},
      {{"login", "https://h", "-u", "a", "-p", "b"},
       "",
       "Error: invalid server address: invalid reference: invalid registry \"https://h\"\n",
       false},
      {{"login", "h/path", "-u", "a", "-p", "b"},
       "",
       "Error: invalid server address: invalid reference: invalid registry \"h/path\"\n",
       false},
      {{"login", "h", "-u", "a"},
       "",
       "Password: Error: failed to read password: inappropriate ioctl for device\n",
       false},
      {{"login", "h", "-p", "b"}, "  \n", "Username: Error: username is required\n", false},
      {{"login", "h", "-p", "b"}, "no line end", "Username: Error: failed to read username: EOF\n", false},
  };
  for (const auto& c : cases) {
    auto r = Repo(c.args, c.input);
    EXPECT_EQ(r.status, 1) << c.output;
    if (c.usage) {
      EXPECT_THAT(r.output, ::testing::StartsWith(c.output));
      EXPECT_THAT(r.output, HasSubstr("Usage:"));
    } else {
      EXPECT_EQ(r.output, c.output);
    }
    // The file may be absent or hold only "{}"; any other content fails the case.
    EXPECT_FALSE(std::filesystem::exists(home_.path() + "/.config/qel/plugins/vusk-cli-config.json") && File() != "{}")
        << "nothing may stay stored: " << File();
  }
  // list takes no arguments, and an extra one is reported as an unknown subcommand.
  auto list = Repo({"list", "x"});
  EXPECT_EQ(list.status, 1);
  EXPECT_THAT(list.output, HasSubstr("Error: unknown command \"x\" for \""));
  // With nothing stored, list prints nothing and succeeds.
  auto empty = Repo({"list"});
  EXPECT_EQ(empty.output, "");
  EXPECT_EQ(empty.status, 0);
}

// Two logins at once, each to a server of its own: both entries keep every
// field, however their loads and saves interleave.
TEST_F(RepoTest, TwoLoginsAtOnceKeepBothEntriesWhole) {
  auto reg = StartRegistry(Registry::kBasic);
  ASSERT_TRUE(reg);
  const std::vector<std::string> servers = {reg->host, "localhost:" + reg->host.substr(reg->host.rfind(':') + 1)};
  e2e::ProcessOptions options;
  options.env = {{"HOME", home_.path()}};
  // Six rounds, each starting with no file, give the two processes several chances to interleave
  // their loads and saves.
  for (int round = 0; round < 6; ++round) {
    std::filesystem::remove(ConfigPath());
    std::vector<std::unique_ptr<e2e::LiveProcess>> logins;
    for (const auto& server : servers) {
      logins.push_back(std::make_unique<e2e::LiveProcess>(
          REPO_DRIVER,
          std::vector<std::string>{"models", "repo", "login", server, "--no-tls", "-u", reg->user, "-p", reg->password},
          options));
    }
    // Both processes are started before either is waited on, so they run at the same time.
    for (auto& login : logins) EXPECT_EQ(login->Wait(std::chrono::seconds(20)), 0) << login->Err();
    auto cfg = vusk::config::UnmarshalConfig(File());
    ASSERT_TRUE(cfg) << File();
    // Exactly two entries means neither save overwrote the other's.
    ASSERT_EQ(cfg->Repositories.size(), 2u) << "round " << round << ": " << File();
    for (const auto& server : servers) {
      EXPECT_EQ(cfg->Repositories[server].Auth, oci::Base64Encode(reg->user + ":" + reg->password)) << File();
      EXPECT_TRUE(cfg->Repositories[server].NoTLS) << "round " << round << ": " << File();
    }
  }
}

// A login ended by a signal is a failed login: its server's entry goes (the
// TLS settings it stored first and an older password with it), the others
// stay, and the signal ends the process. Here at the check, against a server
// that never answers, and at the password prompt, which gives the terminal
// back its echo.
TEST_F(RepoTest, ALoginEndedByASignalLeavesNoEntry) {
  // SIGQUIT's default action dumps core; a zero core limit, inherited by the child, keeps that
  // from writing a core file.
  rlimit no_core{0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);  // a quit dumps none
  const std::string others = R"({"repositories": {"other.example": {"no_tls": true}}})";
  std::filesystem::create_directories(std::filesystem::path(ConfigPath()).parent_path());
  // A listener that accepts connections but never replies, on a loopback port the kernel picks
  // because the port is left zero, so the login hangs at its check until it is signalled.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  // getsockname reads back the port the kernel assigned.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string silent = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // Each signal starts from the same seed: other.example, plus an entry for the silent server
  // holding an older auth.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    std::ofstream(ConfigPath()) << R"({"repositories": {"other.example": {"no_tls": true}, ")" << silent
                                << R"(": {"auth": "b2xkOnB3"}}})";
    e2e::ProcessOptions options;
    options.env = {{"HOME", home_.path()}};
    e2e::LiveProcess login(REPO_DRIVER, {"models", "repo", "login", silent, "--no-tls", "-u", "a", "-p", "b"},
                           options);
    pollfd p{listener, POLLIN, 0};
    // Waiting for the connection makes sure the signal lands while the login is in its check, not
    // before the check began.
    ASSERT_EQ(poll(&p, 1, 20000), 1) << "the login never reached the server";
    int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    login.Signal(sig);
    // The process must end with 128 plus the signal, and the silent server's entry, older auth
    // included, must be gone while other.example stays.
    EXPECT_EQ(login.Wait(std::chrono::seconds(20)), 128 + sig) << login.Err();
    close(conn);
    EXPECT_EQ(File(), "{\n  \"repositories\": {\n    \"other.example\": {\n      \"no_tls\": true\n    }\n  }\n}");
  }
  close(listener);

  std::ofstream(ConfigPath()) << others;
  // Without -p the driver prompts for the password in the terminal, and SIGINT is sent there
  // instead of an answer.
  auto prompt = RepoInPty({"login", silent, "--no-tls", "-u", "a"}, {{"Password: ", "", SIGINT}});
  EXPECT_EQ(prompt.status, 128 + SIGINT) << prompt.output;
  // Echo being back on shows the prompt restored the terminal before the signal ended the process.
  EXPECT_TRUE(prompt.echo);
  EXPECT_THAT(File(), Not(HasSubstr(silent)));
  EXPECT_THAT(File(), HasSubstr("other.example"));
}

// Once the credentials are being saved the login has succeeded: a signal
// then waits for the save, removes nothing, and ends the process.
TEST_F(RepoTest, ASignalDuringTheSaveWaitsForIt) {
  auto reg = StartRegistry(Registry::kBasic);
  ASSERT_TRUE(reg);
  std::filesystem::create_directories(std::filesystem::path(ConfigPath()).parent_path());
  // The seed holds only no_tls for the registry; this login passes no --no-tls, so the stored
  // switch is what lets it use plain HTTP.
  std::ofstream(ConfigPath()) << R"({"repositories": {")" << reg->host << R"(": {"no_tls": true}}})";
  // Held here, the lock keeps the login's save waiting.
  const std::string lock_path = ConfigPath() + ".lock";
  // An exclusive flock on the save's .lock file keeps the driver's save blocked until it is
  // released.
  int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  e2e::ProcessOptions options;
  options.env = {{"HOME", home_.path()}};
  e2e::LiveProcess login(REPO_DRIVER, {"models", "repo", "login", reg->host, "-u", reg->user, "-p", reg->password},
                         options);
  // Polls /proc for the child: true once it runs the driver binary and has the lock file open,
  // that is, once it has reached the save.
  auto waits_for_lock = [&] {
    const std::string proc = "/proc/" + std::to_string(login.Pid());
    std::error_code ec;
    // Not the test's own descriptor, which the child holds until it starts the driver.
    if (std::filesystem::read_symlink(proc + "/exe", ec) != std::filesystem::canonical(REPO_DRIVER)) return false;
    const std::string fds = proc + "/fd";
    for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
      if (std::filesystem::read_symlink(fd.path(), ec) == lock_path) return true;
    }
    return false;
  };
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !waits_for_lock() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(waits_for_lock()) << login.Err();
  login.Signal(SIGTERM);
  // The pause lets the signal arrive while the save still waits; closing the descriptor then
  // releases the lock so the save can finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  close(lock);
  EXPECT_EQ(login.Wait(std::chrono::seconds(20)), 128 + SIGTERM) << login.Err();
  // The entry now holds the new auth beside the seeded no_tls, so the signal removed nothing.
  EXPECT_EQ(File(), "{\n  \"repositories\": {\n    \"" + reg->host + "\": {\n      \"auth\": \"" +
                        oci::Base64Encode(reg->user + ":" + reg->password) +
                        "\",\n      \"no_tls\": true\n    }\n  }\n}");
}

// Names from the file reach the terminal escaped, whatever they hold.
TEST_F(RepoTest, ListEscapesControlCharacters) {
  std::filesystem::create_directories(std::filesystem::path(ConfigPath()).parent_path());
  std::ofstream(ConfigPath()) << R"({"repositories": {"a\u001b[2Jb": {}, "n\u0000ul": {}, "plain:5000": {}}})";
  auto list = Repo({"list"});
  EXPECT_EQ(list.status, 0);
  // Each control byte prints as \x followed by two hex digits, while plain names print unchanged.
  EXPECT_EQ(list.output, "a\\x1b[2Jb\nn\\x00ul\nplain:5000\n");
}

// A file far beyond any list of servers is refused, not read into memory.
TEST_F(RepoTest, AnOversizedFileIsRefusedUnread) {
  std::filesystem::create_directories(std::filesystem::path(ConfigPath()).parent_path());
  std::ofstream(ConfigPath()) << "{}";
  // Extends the file to 1 GiB (1 << 30 bytes); everything after "{}" is zero bytes.
  std::filesystem::resize_file(ConfigPath(), 1ull << 30);
  auto list = Repo({"list"});
  EXPECT_EQ(list.status, 1);
  // The size check fails before any read, and the error names the file's path.
  EXPECT_EQ(list.output,
            "Error: failed to list repos: failed to read config file: read " + ConfigPath() + ": file too large\n");
}

}  // namespace

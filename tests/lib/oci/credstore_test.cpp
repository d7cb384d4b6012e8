/*
 * Tests oci::CredentialStore, which loads a JSON config file and finds a credential per host: from
 * entries stored in the file, from a helper program named for that host, or from one helper for
 * all hosts. Each test writes the config anew and loads it through Get. The helper is a shell
 * script in a temporary directory placed first on PATH. It answers according to the server name it
 * reads and logs each name it was asked. For some names it fails, hangs with a child, or closes
 * its output before failing. The tests cover stored forms, damaged or strange files, helper names
 * that make paths, how failure output is shown, and timeouts and signals.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/oci/credstore.h"
#include "lib/oci/types.h"
#include "peer.h"
#include "tests/fixtures/process_checks.h"

namespace {

using ::testing::HasSubstr;

// ofstream creates or truncates the file; owner_all replaces its permissions with 0700, enough to
// run it.
void Write(const std::string& path, const std::string& text, bool exec = false) {
  std::ofstream(path) << text;
  if (exec) std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

class CredentialStoreTest : public ::testing::Test {
 protected:
  // The script exits 3 unless asked "get", reads the server from its first input line, and appends
  // that name to the asked log before answering.
  void SetUp() override {
    bin_ = dir_.path() + "/bin";
    std::filesystem::create_directories(bin_);
    // A credential program that answers per server and logs what it was asked.
    Write(bin_ + "/docker-credential-fake",
          R"(#!/bin/sh
[ "$1" = get ] || exit 3
read -r server || true
echo "$server" >> ")" +
              dir_.path() + R"(/asked"
case "$server" in
  helper.example) echo '{"ServerURL":"helper.example","Username":"hu","Secret":"hp"}' ;;
  hang.example) sleep 3600 & echo $! > ")" +
              dir_.path() + R"(/child"; sleep 3600 ;;
  slow.example) echo '{"Username":"u","Secret":"s"}'; exec >&-; sleep 0.3; exit 2 ;;
  store.example:5000) echo '{"ServerURL":"store.example:5000","Username":"<token>","Secret":"idtok"}' ;;
  broken.example) echo 'boom'; exit 2 ;;
  *) echo 'credentials not found in native keychain'; exit 1 ;;
esac
)",
          true);
    // Prepending makes the fake helper the first one found by name; the last argument lets setenv
    // overwrite the existing value.
    setenv("PATH", (bin_ + ":" + std::getenv("PATH")).c_str(), 1);
  }
  // Rewrites config.json and loads it on every call, so each lookup sees only the text passed in;
  // a load error is returned as the lookup's error.
  base::Result<oci::Credential> Get(const std::string& config, const std::string& host) {
    Write(dir_.path() + "/config.json", config);
    auto store = oci::CredentialStore::Load(dir_.path() + "/config.json");
    if (!store) return base::Fail(store.error());
    return store->Get(ctx_, host);
  }
  testpeer::TempDir dir_;
  std::string bin_;
  base::Context ctx_;
};

TEST_F(CredentialStoreTest, Lookups) {
  // alice's password holds a colon, so the decoded auth must split at the first colon only:
  // "alice:pa:ss" gives alice and "pa:ss". The legacy key is a URL with a scheme and a path, yet
  // it answers the bare host.
  std::string config = R"({
    "auths": {
      "plain.example": {"auth": ")" +
                       oci::Base64Encode("alice:pa:ss") + R"("},
      "https://legacy.example/v1/": {"auth": ")" +
                       oci::Base64Encode("bob:pw") + R"("},
      "token.example": {"identitytoken": "refresh-me"},
      "split.example": {"Username": "carol", "Password": "pw2"},
      "helper.example": {}
    },
    "credHelpers": {"helper.example": "fake", "broken.example": "fake", "unknown.example": "fake"}
  })";
  // unknown.example's helper answers not found and exits 1, which still gives an empty credential
  // rather than an error; nowhere.example has no entry at all.
  struct Case {
    std::string host, user, password, refresh;
  } cases[] = {
      {"plain.example", "alice", "pa:ss", ""}, {"legacy.example", "bob", "pw", ""},
      {"token.example", "", "", "refresh-me"}, {"split.example", "carol", "pw2", ""},
      {"helper.example", "hu", "hp", ""},      {"unknown.example", "", "", ""},
      {"nowhere.example", "", "", ""},
  };
  for (const auto& c : cases) {
    auto cred = Get(config, c.host);
    ASSERT_TRUE(cred) << c.host << ": " << cred.error().Message();
    EXPECT_EQ(cred->username, c.user) << c.host;
    EXPECT_EQ(cred->password, c.password) << c.host;
    EXPECT_EQ(cred->refresh_token, c.refresh) << c.host;
  }
  auto broken = Get(config, "broken.example");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "error getting credentials - err: exit status 2, out: `boom`");
  // The log shows the helper ran only for hosts listed in credHelpers, in the order asked;
  // helper.example's empty auths entry did not keep its helper from running.
  EXPECT_EQ(testpeer::ReadFile(dir_.path() + "/asked"), "helper.example\nunknown.example\nbroken.example\n");
}

TEST_F(CredentialStoreTest, CredsStoreAndFileProblems) {
  std::string config = R"({"credsStore": "fake", "auths": {"store.example:5000": {}}})";
  auto cred = Get(config, "store.example:5000");
  ASSERT_TRUE(cred) << cred.error().Message();
  // The store's answer has the user "<token>", and the expected result carries its secret as a
  // refresh token.
  EXPECT_EQ(cred->refresh_token, "idtok");
  // The fake answers other.example with not found and exit 1, which gives an empty credential.
  EXPECT_TRUE(Get(config, "other.example")->Empty());

  auto missing_program = Get(R"({"credsStore": "absent"})", "x.example");
  ASSERT_FALSE(missing_program);
  EXPECT_THAT(missing_program.error().Message(), HasSubstr("docker-credential-absent"));

  EXPECT_THAT(Get("{not json", "x").error().Message(), HasSubstr("failed to decode config file"));
  // An auth value the store refuses; the message names the host and not the value.
  EXPECT_THAT(Get(R"({"auths": {"x": {"auth": "bm9jb2xvbg=="}}})", "x").error().Message(),
              HasSubstr("invalid auth configuration for x"));
  // Both an empty file and a file that does not exist load, and both give empty credentials.
  EXPECT_TRUE(Get("", "x")->Empty());
  auto none = oci::CredentialStore::Load(dir_.path() + "/absent/config.json");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Get(ctx_, "x")->Empty());

  setenv("DOCKER_CONFIG", "/some/where", 1);
  // DefaultConfigPath follows DOCKER_CONFIG, appending config.json to it.
  EXPECT_EQ(oci::CredentialStore::DefaultConfigPath(), "/some/where/config.json");
}

// A file cut short in the middle of a stored secret, or something other
// than a file at its place: the error shows no secret and comes at once.
// (How every kind of damage is told is the JSON parser's own test.)
TEST_F(CredentialStoreTest, ADamagedOrStrangeFileIsRefusedWithoutItsSecrets) {
  const std::string path = dir_.path() + "/config.json";
  // The JSON stops inside the base64 value. The 33 characters before it plus 36 of base64 for the
  // 25-byte pair make 69, so the end is reported at column 70. The message gives the position but
  // no part of the value.
  auto cut = Get(R"({"auths":{"reg.example":{"auth":")" + oci::Base64Encode("alice:VerySecretPassw0rd!"),
                 "reg.example");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(),
            "failed to decode config file " + path + ": unexpected end of JSON input at line 1, column 70");

  std::filesystem::remove(path);
  // Opening a FIFO with no writer for reading would block, so Load must refuse it by its kind
  // instead.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  auto fifo = oci::CredentialStore::Load(path);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "failed to read config file: read " + path + ": not a regular file");

  std::filesystem::remove(path);
  Write(path, "{}");
  // Extends the file with zero bytes to one byte over the limit.
  std::filesystem::resize_file(path, oci::CredentialStore::kMaxConfigBytes + 1);
  auto large = oci::CredentialStore::Load(path);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().Message(), "failed to read config file: read " + path + ": file too large");
}

// A helper name is a name: one that would make a path is refused before
// anything runs, wherever a program of that path waits.
TEST_F(CredentialStoreTest, AHelperNameThatMakesAPathRunsNothing) {
  // Any run of a planted program appends to started and prints a credential, so a run leaves a
  // trace even if an error follows.
  const std::string started = dir_.path() + "/started";
  const std::string marker = "#!/bin/sh\necho ran >> \"" + started + "\"\necho '{\"Username\":\"u\",\"Secret\":\"s\"}'\n";
  // Each bad name below, joined to the prefix, names a planted program: relative to dir_, or in
  // bin_ for the empty name.
  for (const char* at : {"docker-credential-a", "docker-credential-..", "docker-credential-"}) {
    std::filesystem::create_directories(dir_.path() + "/" + std::string(at));
  }
  Write(dir_.path() + "/docker-credential-a/b", marker, true);
  Write(dir_.path() + "/docker-credential-../x", marker, true);
  Write(dir_.path() + "/docker-credential-/x", marker, true);
  Write(bin_ + "/docker-credential-", marker, true);
  const auto cwd = std::filesystem::current_path();
  // Relative names now resolve from dir_, where the planted programs wait; the working directory
  // is restored after the cases.
  std::filesystem::current_path(dir_.path());
  // The control character in the last name must appear escaped in the message.
  struct Case {
    std::string config, shown;
  } cases[] = {
      {R"({"credHelpers": {"h": "a/b"}})", R"("a/b")"},
      {R"({"credHelpers": {"h": "../x"}})", R"("../x")"},
      {R"({"credsStore": "/x"})", R"("/x")"},
      {R"({"credHelpers": {"h": ""}})", R"("")"},
      {R"({"credHelpers": {"h": "a/\u001b[2J"}})", R"("a/\x1b[2J")"},
  };
  for (const auto& c : cases) {
    auto got = Get(c.config, "h");
    ASSERT_FALSE(got) << c.config;
    EXPECT_EQ(got.error().Message(), "error getting credentials - invalid credential helper name " + c.shown);
  }
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(std::filesystem::exists(started)) << testpeer::ReadFile(started);
}

// A failing helper's words reach the terminal escaped, its first line only
// and cut short: no later line (a token, say), no control of the terminal.
TEST_F(CredentialStoreTest, AFailingHelpersOutputIsCutAndEscaped) {
  // The line opens with 14 bytes of control sequences and text, followed by 300 x; a second line
  // carries token-like text, and the script exits 4.
  const std::string line = "\x1b]0;pwned\x07\x1b[2J" + std::string(300, 'x');
  Write(bin_ + "/docker-credential-loud",
        "#!/bin/sh\nprintf '" + line + "\\nSecret: tok-3f9a1c\\n'\nexit 4\n", true);
  auto got = Get(R"({"credsStore": "loud"})", "h");
  ASSERT_FALSE(got);
  // The first line is cut to 256 raw bytes, the 14 and then 242 x, before its control bytes are
  // escaped; the second line does not appear.
  EXPECT_EQ(got.error().Message(), "error getting credentials - err: exit status 4, out: `\\x1b]0;pwned\\a\\x1b[2J" +
                                       std::string(256 - 14, 'x') + "`");
}

// The helper runs under the caller's context, and neither it nor a child of
// it stays; a signal that interrupts our wait does not make a failure pass.
TEST_F(CredentialStoreTest, AHelperThatHangsOrIsInterruptedIsNoSuccess) {
  std::string config = R"({"credsStore": "fake"})";
  // The 300 ms deadline must cut short the helper, which starts a background sleep, records its
  // pid and then sleeps itself.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(300));
  Write(dir_.path() + "/config.json", config);
  auto store = oci::CredentialStore::Load(dir_.path() + "/config.json");
  ASSERT_TRUE(store);
  auto start = std::chrono::steady_clock::now();
  auto hung = store->Get(ctx, "hang.example");
  // The lookup must return well within 5 seconds, long before either sleep would end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().Message(), "context deadline exceeded");
  pid_t child = std::stoi(testpeer::ReadFile(dir_.path() + "/child"));
  // The background child must be gone too, not only the helper.
  EXPECT_TRUE(testprocs::Gone(child)) << "the helper's child " << child << " still runs";

  base::Result<oci::Credential> failed;
  {
    // slow.example prints a complete credential, closes its output, sleeps 0.3 s and exits 2. With
    // the SignalStorm alive during the lookup, the printed credential must still not count as
    // success.
    testprocs::SignalStorm storm;
    failed = Get(config, "slow.example");
  }
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            R"(error getting credentials - err: exit status 2, out: `{"Username":"u","Secret":"s"}`)");
}

}  // namespace

/*
 * Drives the vusk config accessors against a real file under a temporary HOME and checks the
 * file's bytes, mode, links and neighbours afterwards. Each test runs SetUp, which points HOME at
 * a fresh directory and drops the cached file path, before it calls any cfg function. Tests that
 * need another uid, a resource limit or a mount namespace fork a child so the parent's state stays
 * as it was. Children report only through an exit code or a pipe, and exit code 3 means the
 * machine cannot run the case, which the parent turns into a skip. The concurrency tests hold
 * flock on the config file itself or on the ".lock" file beside it.
 */
#include "vusk/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <set>

#include "lib/base/file.h"
#include "lib/oci/types.h"
#include "peer.h"

namespace cfg = vusk::config;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// Gives each test its own HOME. home_ is a member, so its directory already exists when SetUp
// points HOME at it.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME must be set before the reset, so the next lookup builds the path from this test's HOME
    // and not from one cached by an earlier test.
    setenv("HOME", home_.path().c_str(), 1);
    cfg::ResetConfigFilePathForTesting();
    // path_ is worked out separately from getConfigFilePath. The first test checks that the two
    // agree, and every later test relies on that.
    path_ = home_.path() + "/.config/qel/plugins/vusk-cli-config.json";
  }
  // Creates the plugin directories first because a fresh HOME has none. The text is written raw,
  // with no newline added, so tests can plant malformed content byte for byte.
  void WriteFile(const std::string& text) {
    fs::create_directories(fs::path(path_).parent_path());
    std::ofstream(path_) << text;
  }
  std::string File() { return testpeer::ReadFile(path_); }
  // Returns only the permission bits, or -1 if stat fails, so a missing file never matches an
  // expected mode. stat follows symlinks, which the linked-file test relies on.
  int Mode() {
    struct stat st;
    return stat(path_.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  testpeer::TempDir home_;
  std::string path_;
};

// The getters read an absent file as an empty config and never create it. Only the setter at the
// end does.
TEST_F(ConfigTest, NoFileGivesEmptyValuesAndTheFirstSetterCreatesIt) {
  EXPECT_EQ(*cfg::GetRepoCACert("h"), "");
  EXPECT_FALSE(*cfg::GetRepoInsecure("h"));
  EXPECT_FALSE(*cfg::GetRepoNoTLS("h"));
  // An absent entry gives a pair of empty strings, not an error.
  EXPECT_EQ(*cfg::GetRepoCredentials("h"), (std::pair<std::string, std::string>{}));
  EXPECT_TRUE(cfg::ListRepoServerAddresses()->empty());
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(*cfg::getConfigFilePath(), path_);

  ASSERT_TRUE(cfg::SetRepoNoTLS("h:5000", true));
  // Shows the written layout: two-space indent, no trailing newline, and only the fields that were
  // set.
  EXPECT_EQ(File(), "{\n  \"repositories\": {\n    \"h:5000\": {\n      \"no_tls\": true\n    }\n  }\n}");
  // The new file is owner-only while the directory made for it is 0755.
  EXPECT_EQ(Mode(), 0600);
  struct stat st;
  ASSERT_EQ(stat(fs::path(path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755);
}

TEST_F(ConfigTest, WrittenForm) {
  ASSERT_TRUE(cfg::SetRepoCredentials("b.example", "u<&>", "p"));
  ASSERT_TRUE(cfg::SetRepoCACert("b.example", "."));
  ASSERT_TRUE(cfg::SetRepoInsecure("b.example", true));
  // "B.example" and "b.example" are separate keys, because keys are matched case-sensitively.
  ASSERT_TRUE(cfg::SetRepoNoTLS("B.example", true));
  ASSERT_TRUE(cfg::SetRepoNoTLS("a<&>", true));
  ASSERT_TRUE(cfg::SetRepoNoTLS("a<&>", false));  // an entry with nothing set
  std::string auth = oci::Base64Encode("u<&>:p");
  EXPECT_EQ(File(),
            "{\n"
            "  \"repositories\": {\n"
            "    \"B.example\": {\n"
            "      \"no_tls\": true\n"
            "    },\n"
            "    \"a\\u003c\\u0026\\u003e\": {},\n"
            "    \"b.example\": {\n"
            "      \"auth\": \"" +
                auth +
                "\",\n"
                "      \"ca_cert\": \".\",\n"
                "      \"insecure_skip_verify\": true\n"
                "    }\n"
                "  }\n"
                "}");
  // Listing gives the keys unescaped, in the same sorted order as the file.
  EXPECT_EQ(*cfg::ListRepoServerAddresses(), (std::vector<std::string>{"B.example", "a<&>", "b.example"}));
  ASSERT_TRUE(cfg::ClearAllRepoCredentials());
  // Clearing everything leaves a bare empty object, without even the "repositories" key.
  EXPECT_EQ(File(), "{}");
}

TEST_F(ConfigTest, ReadingIsTolerant) {
  // Each case gives the raw text, the expected server keys, and h's auth and no_tls. Empty text
  // and "null" load as an empty config. Top-level and field names match whatever their case,
  // unknown fields are ignored, and a null entry counts as present with zero values. With a
  // duplicate key, the later object replaces the earlier one whole, so h's auth is lost.
  struct Case {
    std::string text;
    std::vector<std::string> servers;
    std::string auth_of_h;
    bool no_tls_of_h;
  } cases[] = {
      {"", {}, "", false},
      {"null", {}, "", false},
      {R"({"repositories": null})", {}, "", false},
      {R"({"REPOSITORIES": {"h": null}})", {"h"}, "", false},
      {R"({"other": [1], "Repositories": {"h": {"AUTH": "eDp5", "No_Tls": true, "extra": {}, "ca_cert": null}}})",
       {"h"},
       "eDp5",
       true},
      {R"({"repositories": {"h": {"auth": "a"}, "h": {"no_tls": true}}})", {"h"}, "", true},
  };
  // The same file is rewritten for each case and Load reads it fresh, so no case sees an earlier
  // one.
  for (const auto& c : cases) {
    WriteFile(c.text);
    auto got = cfg::Load();
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    std::vector<std::string> servers;
    for (const auto& [s, r] : got->Repositories) servers.push_back(s);
    EXPECT_EQ(servers, c.servers) << c.text;
    // Guarded because operator[] on a case without "h" would insert an entry instead of checking
    // one.
    if (got->Repositories.count("h")) {
      EXPECT_EQ(got->Repositories["h"].Auth, c.auth_of_h) << c.text;
      EXPECT_EQ(got->Repositories["h"].NoTLS, c.no_tls_of_h) << c.text;
    }
  }
}

// An empty cause, as for "not json", accepts any text after the prefix, since StartsWith("...: ")
// then matches any parse error.
TEST_F(ConfigTest, BadFilesFailEveryAccessor) {
  struct Case {
    std::string text, cause;
  } cases[] = {
      {"not json", ""},
      {R"({"repositories": []})",
       "json: cannot unmarshal array into Go struct field Config.repositories of type map[string]config.Repository"},
      {R"({"repositories": {"h": "x"}})",
       "json: cannot unmarshal string into Go struct field Config.repositories of type config.Repository"},
      {R"({"repositories": {"h": {"no_tls": "yes"}}})",
       "json: cannot unmarshal string into Go struct field Repository.repositories.no_tls of type bool"},
      {"[]", "json: cannot unmarshal array into Go value of type config.Config"},
  };
  for (const auto& c : cases) {
    WriteFile(c.text);
    // GetRepoNoTLS passes on the load error as it is, while GetRepoCACert below wraps the same
    // message in "failed to load config: ".
    auto plain = cfg::GetRepoNoTLS("h");
    ASSERT_FALSE(plain) << c.text;
    EXPECT_THAT(plain.error().Message(), ::testing::StartsWith("failed to unmarshal config: " + c.cause));
    auto wrapped = cfg::GetRepoCACert("h");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().Message(), "failed to load config: " + plain.error().Message());
    // The setter fails on the read, so the damaged file is left byte for byte.
    EXPECT_FALSE(cfg::SetRepoCredentials("h", "u", "p"));
    EXPECT_EQ(File(), c.text) << "a failed accessor writes nothing";
  }
  fs::remove(path_);
  // A directory at the file's path fails at the read, with a message naming the path.
  fs::create_directories(path_);
  EXPECT_THAT(cfg::ListRepoServerAddresses().error().Message(),
              ::testing::StartsWith("failed to read config file: read " + path_ + ": is a directory"));
}

// However a file of secrets is damaged, no error shows what it stores.
TEST_F(ConfigTest, ADamagedFileNeverShowsTheStoredAuth) {
  // Every text below is cut at or after the encoded auth. The causes give only a line and column,
  // and no message may contain even its first six characters.
  const std::string auth = oci::Base64Encode("alice:VerySecretPassw0rd!");
  const std::string entry = R"({"repositories":{"reg.example":{"auth":")" + auth;
  struct Case {
    std::string text, cause;
  } cases[] = {
      {entry, "unexpected end of JSON input at line 1, column 77"},
      {entry + R"("}}} trailing)", "invalid character 'a' at line 1, column 84"},
      {entry + R"(", "no_tls": tru}}})", "invalid character '}' at line 1, column 93"},
  };
  for (const auto& c : cases) {
    WriteFile(c.text);
    // Covers one wrapping getter, one plain getter and the write path. The match is EndsWith
    // because each family adds its own prefix.
    for (const auto& err : {cfg::GetRepoCredentials("reg.example").error(), cfg::GetRepoCACert("reg.example").error(),
                            cfg::ClearRepoCredentials("reg.example").error()}) {
      EXPECT_THAT(err.Message(), ::testing::EndsWith("failed to unmarshal config: " + c.cause));
      EXPECT_THAT(err.Message(), ::testing::Not(HasSubstr(auth.substr(0, 6))));
    }
  }
}

// Credentials round-trip with a password containing colons, an empty password and an empty user.
// "pa:ss:word" coming back whole shows the stored text is split at its first colon.
TEST_F(ConfigTest, Credentials) {
  struct Case {
    std::string user, password;
  } cases[] = {{"alice", "pa:ss:word"}, {"bob", ""}, {"", "pw"}};
  for (const auto& c : cases) {
    // Each pass overwrites the same entry "h".
    ASSERT_TRUE(cfg::SetRepoCredentials("h", c.user, c.password));
    auto got = cfg::GetRepoCredentials("h");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->first, c.user);
    EXPECT_EQ(got->second, c.password);
  }
  ASSERT_TRUE(cfg::SetRepoCredentials("h", "bob", ""));
  // An empty password is still stored, with a trailing colon after the user.
  EXPECT_THAT(File(), HasSubstr("\"auth\": \"" + oci::Base64Encode("bob:") + "\""));

  // Three entries: an auth with no colon, an auth that is not base64, and no auth at all.
  WriteFile(R"({"repositories": {"nocolon": {"auth": ")" + oci::Base64Encode("justuser") +
            R"("}, "notb64": {"auth": "@@@@"}, "tlsonly": {"no_tls": true}}})");
  EXPECT_EQ(cfg::GetRepoCredentials("nocolon").error().Message(), "invalid credentials format for nocolon");
  EXPECT_EQ(cfg::GetRepoCredentials("notb64").error().Message(),
            "failed to decode credentials for notb64: illegal base64 data at input byte 0");
  // An entry that has other fields but no auth reads as empty credentials, not as an error.
  EXPECT_EQ(*cfg::GetRepoCredentials("tlsonly"), (std::pair<std::string, std::string>{}));
}

TEST_F(ConfigTest, SettersKeepOtherFieldsAndClearRemovesTheEntry) {
  std::string ca = home_.path() + "/ca.pem";
  std::ofstream(ca) << "pem";
  // SetRepoCACert checks that the path exists, hence the real file at ca.
  ASSERT_TRUE(cfg::SetRepoCACert("h", ca));
  ASSERT_TRUE(cfg::SetRepoInsecure("h", true));
  ASSERT_TRUE(cfg::SetRepoCredentials("h", "u", "p"));
  ASSERT_TRUE(cfg::SetRepoNoTLS("other", true));
  EXPECT_EQ(*cfg::GetRepoCACert("h"), ca);
  EXPECT_TRUE(*cfg::GetRepoInsecure("h"));
  EXPECT_EQ(cfg::GetRepoCredentials("h")->first, "u");
  // Spellings of one server are separate entries.
  for (const char* s : {"H", "h/", "h:443", " h"}) EXPECT_EQ(*cfg::GetRepoCACert(s), "") << s;

  // Clearing a server that is absent must not rewrite the file: both its content and its mtime
  // stay the same.
  std::string before = File();
  auto mtime = fs::last_write_time(path_);
  ASSERT_TRUE(cfg::ClearRepoCredentials("absent"));
  EXPECT_EQ(File(), before);
  EXPECT_EQ(fs::last_write_time(path_), mtime);

  // Clearing credentials removes the whole entry, so the CA path and the insecure flag go with it.
  ASSERT_TRUE(cfg::ClearRepoCredentials("h"));
  EXPECT_EQ(*cfg::GetRepoCACert("h"), "");
  EXPECT_FALSE(*cfg::GetRepoInsecure("h"));
  EXPECT_EQ(*cfg::ListRepoServerAddresses(), std::vector<std::string>{"other"});
}

TEST_F(ConfigTest, CACertPathMustExistAndIsStoredAsTyped) {
  ASSERT_TRUE(cfg::SetRepoNoTLS("h", true));
  std::string before = File();
  // A missing path fails with the stat error and leaves the file as it was.
  auto r = cfg::SetRepoCACert("h", "missing.pem");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ca-cert-path is not a valid path: stat missing.pem: no such file or directory");
  EXPECT_EQ(File(), before);

  // Relative paths resolve against the working directory, so it is moved to home_. The path is
  // then stored as typed, not made absolute.
  fs::current_path(home_.path());
  std::ofstream("rel.pem") << "x";
  ASSERT_TRUE(cfg::SetRepoCACert("h", "rel.pem"));
  EXPECT_EQ(*cfg::GetRepoCACert("h"), "rel.pem");
  ASSERT_TRUE(cfg::SetRepoCACert("h", home_.path()));  // a directory passes too
}

TEST_F(ConfigTest, SaveReplacesTheFileWholeAndOwnerOnly) {
  WriteFile(R"({"repositories": {"old": {"no_tls": true}}})");
  // The old file is 0644; after an ordinary save it is 0600, so the replacement does not inherit
  // the old mode.
  fs::permissions(path_, fs::perms(0644));
  ASSERT_TRUE(cfg::SetRepoInsecure("new", true));
  EXPECT_EQ(Mode(), 0600);
  EXPECT_EQ(*cfg::ListRepoServerAddresses(), (std::vector<std::string>{"new", "old"}));

  // A save that cannot complete leaves what was there and no stray file.
  fs::remove(path_);
  // A non-empty directory at the file's path makes the final rename over it fail.
  fs::create_directories(path_ + "/blocker");
  // Calls Save directly on a fresh Config, without loading the existing file first.
  cfg::Config c;
  c.Repositories["x"].NoTLS = true;
  auto r = c.Save();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("rename " + path_));
  EXPECT_TRUE(fs::exists(path_ + "/blocker"));
  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path())) entries.insert(e.path().string());
  // Only the blocker directory and the lock file remain. The lock file persists beside the file,
  // and the save's temporary is removed.
  EXPECT_EQ(entries, (std::set<std::string>{path_, path_ + ".lock"}));
}

TEST_F(ConfigTest, ALinkedFileStaysALinkAndItsTargetIsUpdated) {
  // The file kept elsewhere (a dotfiles directory, say) and linked in place.
  const std::string kept = home_.path() + "/dotfiles/vusk.json";
  fs::create_directories(fs::path(kept).parent_path());
  std::ofstream(kept) << R"({"repositories": {"old": {"no_tls": true}}})";
  fs::permissions(kept, fs::perms(0644));
  fs::create_directories(fs::path(path_).parent_path());
  // A relative target resolved from the link's directory: up through plugins, qel and .config to
  // home_, then into dotfiles.
  fs::create_symlink("../../../dotfiles/vusk.json", path_);

  ASSERT_TRUE(cfg::SetRepoCredentials("new", "u", "p"));
  ASSERT_TRUE(cfg::SetRepoNoTLS("new", true));
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(fs::read_symlink(path_), "../../../dotfiles/vusk.json");
  // The target gets the merged content with "old" kept, and the second setter added no_tls to the
  // same entry.
  EXPECT_EQ(testpeer::ReadFile(kept),
            "{\n  \"repositories\": {\n    \"new\": {\n      \"auth\": \"dTpw\",\n"
            "      \"no_tls\": true\n    },\n    \"old\": {\n      \"no_tls\": true\n    }\n  }\n}");
  EXPECT_EQ(Mode(), 0600);  // through the link: the target's mode
  EXPECT_EQ(*cfg::GetRepoCredentials("new"), (std::pair<std::string, std::string>{"u", "p"}));
  // Nothing else beside the link, nor beside the target but its lock: the
  // lock goes with the file really written.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path_).parent_path()), {}), 1);
  EXPECT_TRUE(fs::is_regular_file(kept + ".lock"));
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(kept).parent_path()), {}), 2);
}

// Homes whose files are links to one file: every change of every process
// lands, as they all lock beside the one file written.
// Many processes change one file at once, half through each of two homes
// whose file `link` makes a name of `kept`; every change lands.
void ChangeAtOnceThroughTwoNames(const std::string& home, const std::string& kept,
                                 const std::function<void(const std::string&)>& link) {
  // The target's directory is created here, but not the file, so symlinks dangle until the first
  // save creates the target through one of them.
  fs::create_directories(fs::path(kept).parent_path());
  const std::vector<std::string> homes = {home + "/one", home + "/two"};
  for (const auto& h : homes) {
    fs::create_directories(h + "/.config/qel/plugins");
    link(h + "/.config/qel/plugins/vusk-cli-config.json");
  }
  // Forty processes each add their own server, so any update lost to an unserialised
  // read-modify-write shows as fewer than forty entries.
  constexpr int kPerHome = 20;
  // A gate pipe: read returns EOF only once every write end is closed. Each child closes its copy,
  // and the parent closes its own only after the last fork, which releases all children together.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (size_t h = 0; h < homes.size(); ++h) {
    for (int i = 0; i < kPerHome; ++i) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(gate[1]);
        char c;
        (void)!read(gate[0], &c, 1);  // all start together once the gate closes
        setenv("HOME", homes[h].c_str(), 1);
        // The cached path was inherited through fork from the parent's HOME, so each child must
        // drop it after switching HOME.
        cfg::ResetConfigFilePathForTesting();
        std::string server = "h" + std::to_string(h) + "-" + std::to_string(i);
        // _exit skips gtest's and the library's exit handlers and destructors in the child. Two
        // setters per process check that the second change keeps the first.
        _exit(cfg::SetRepoNoTLS(server, true) && cfg::SetRepoCredentials(server, "u", "p") ? 0 : 1);
      }
      children.push_back(pid);
    }
  }
  close(gate[0]);
  close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The shared file is read directly, not through either home.
  auto got = cfg::UnmarshalConfig(testpeer::ReadFile(kept));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Repositories.size(), homes.size() * kPerHome);
  for (const auto& [server, r] : got->Repositories) {
    // "dTpw" is the auth that setting user "u" and password "p" stores, as the linked-file test
    // above also shows.
    EXPECT_TRUE(r.NoTLS && r.Auth == "dTpw") << server;
  }
}

TEST_F(ConfigTest, ChangesThroughLinksToOneFileAtOnceAllLand) {
  const std::string kept = home_.path() + "/shared/vusk.json";
  // Both homes get symlinks to the same absolute target.
  ChangeAtOnceThroughTwoNames(home_.path(), kept, [&](const std::string& name) { fs::create_symlink(kept, name); });
}

// Two hard links have two directories, so two lock files beside them: the
// file itself is what the changes through either name must lock.
TEST_F(ConfigTest, ChangesThroughHardLinksToOneFileAtOnceAllLand) {
  // A hard link needs an existing file, so the target is created with "{}" first.
  const std::string kept = home_.path() + "/shared/vusk.json";
  fs::create_directories(fs::path(kept).parent_path());
  std::ofstream(kept) << "{}";
  ChangeAtOnceThroughTwoNames(home_.path(), kept, [&](const std::string& name) { fs::create_hard_link(kept, name); });
}

// A file of two names is rewritten in place, so a reader may come upon it
// half written: it then waits for the change to let go and reads it whole,
// and a change reads it again under the lock.
TEST_F(ConfigTest, AFileCaughtHalfRewrittenIsReadAgainOnceTheChangeLetsGo) {
  // The second name gives the file two links, which is the case the comment above says is
  // rewritten in place.
  WriteFile(R"({"repositories": {"h": {"no_tls": true}}})");
  fs::create_hard_link(path_, home_.path() + "/second-name.json");
  // The test takes the exclusive flock on the config file itself, the lock the comment above says
  // multi-name changes use.
  base::UniqueFd held(open(path_.c_str(), O_RDONLY));
  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
  // Truncated text written under the lock stands for a rewrite caught halfway.
  std::ofstream(path_, std::ios::trunc) << R"({"repositories": {"h": {"no_t)";
  // After 200ms the text is completed with an extra "k" and the lock is released. Seeing "k" below
  // proves the reader waited and read again, rather than failing or using an older read.
  auto finish = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ofstream(path_, std::ios::trunc) << R"({"repositories": {"h": {"no_tls": true}, "k": {}}})";
    flock(held.get(), LOCK_UN);
  });
  auto servers = cfg::ListRepoServerAddresses();
  ASSERT_TRUE(servers) << servers.error().Message();
  EXPECT_EQ(*servers, (std::vector<std::string>{"h", "k"}));
  // Joins the async task before the lock is taken again.
  finish.get();

  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
  std::ofstream(path_, std::ios::trunc) << R"({"repositories": {"h": {"no_t)";
  finish = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ofstream(path_, std::ios::trunc) << R"({"repositories": {"h": {"no_tls": true}}})";
    flock(held.get(), LOCK_UN);
  });
  // A change caught mid-rewrite must read again under the lock, so it acts on the completed text
  // and removes h.
  ASSERT_TRUE(cfg::ClearRepoCredentials("h"));
  finish.get();
  EXPECT_FALSE(cfg::Load()->Repositories.count("h"));

  // A text that stays broken is refused as before.
  std::ofstream(path_, std::ios::trunc) << "{";
  // With no lock held, broken text is refused instead of waited on.
  EXPECT_THAT(cfg::ListRepoServerAddresses().error().Message(), HasSubstr("failed to unmarshal config"));
}

// A lock that is never let go fails the change in time, naming the lock.
TEST_F(ConfigTest, AWaitForTheLockIsBounded) {
  ASSERT_TRUE(cfg::SetRepoNoTLS("h", true));
  const std::string before = File();
  // The lock file exists from the setter above, so it can be opened without O_CREAT.
  base::UniqueFd held(open((path_ + ".lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
  // The wait is shortened to 200ms and restored before any assertion can return early, so later
  // tests get the normal wait.
  cfg::SetLockWaitForTesting(std::chrono::milliseconds(200));
  auto r = cfg::ClearRepoCredentials("h");
  cfg::SetLockWaitForTesting(cfg::kLockWait);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to lock config file: lock " + path_ + ".lock: still held by another process after 200ms");
  // The timed-out change wrote nothing.
  EXPECT_EQ(File(), before);
  // Closing the descriptor drops the flock, so the next change goes through.
  held.reset();
  EXPECT_TRUE(cfg::ClearRepoCredentials("h"));
}

// Something other than a file where the file or its lock belongs is refused
// at once: a named pipe would otherwise hold every command.
TEST_F(ConfigTest, ANamedPipeIsRefusedWithoutWaiting) {
  fs::create_directories(fs::path(path_).parent_path());
  // Reading a FIFO blocks until a writer opens it, so it is refused as "not a regular file"
  // instead of being read.
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  const std::string refused = "failed to read config file: read " + path_ + ": not a regular file";
  EXPECT_EQ(cfg::ListRepoServerAddresses().error().Message(), refused);
  EXPECT_EQ(cfg::GetRepoCACert("h").error().Message(), "failed to load config: " + refused);
  // ClearRepoCredentials passes on the read error as it is, like the plain getters.
  EXPECT_EQ(cfg::ClearRepoCredentials("h").error().Message(), refused);

  ASSERT_EQ(unlink(path_.c_str()), 0);
  // A FIFO as the lock file is refused when it is opened.
  ASSERT_EQ(mkfifo((path_ + ".lock").c_str(), 0600), 0);
  EXPECT_EQ(cfg::SetRepoNoTLS("h", true).error().Message(),
            "failed to lock config file: open " + path_ + ".lock: not a regular file");
  // The refused setter created no config file.
  EXPECT_FALSE(fs::exists(path_));
}

// Removing what is not there writes nothing, so it works where nothing can
// be written. In a directory closed to writing, a file open to it is
// locked itself and rewritten in place, keeping its mode; one closed to
// writing too shows that nothing can be written.
TEST_F(ConfigTest, InADirectoryClosedToWritingTheFileIsRewrittenInPlace) {
  WriteFile(R"({"repositories": {"h": {"no_tls": true}, "k": {"no_tls": true}}})");
  // 0640 tells an in-place rewrite, which keeps this mode, from a replacement, which would give
  // 0600.
  fs::permissions(path_, fs::perms(0640));
  const std::string dir = fs::path(path_).parent_path();
  // Root writes anywhere: the child becomes "nobody", who owns the tree but
  // may not write to the directory.
  if (geteuid() == 0) {
    // lchown changes the links themselves and does not follow them out of the tree.
    for (const auto& e : fs::recursive_directory_iterator(home_.path())) ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(home_.path().c_str(), 65534, 65534), 0);
  }
  // Read-and-search only: no lock file or temporary can be created beside the file.
  fs::permissions(dir, fs::perms(0555));
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(out[0]);
    // Exit code 2 marks a failed drop of privileges, which the assertion after waitpid reports.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    if (access(path_.c_str(), R_OK) != 0) _exit(3);  // the temporary directory is closed to others
    auto text = [](const base::Result<void>& r) { return r ? std::string("ok") : r.error().Message(); };
    // Clearing "absent" writes nothing and clearing "h" rewrites in place, so both should give
    // "ok".
    std::string msg = text(cfg::ClearRepoCredentials("absent")) + "|" + text(cfg::ClearRepoCredentials("h")) + "|";
    // Making the file read-only too leaves no way to write. The mode is set back to 0640
    // afterwards, so the parent can check the mode is kept.
    chmod(path_.c_str(), 0440);
    msg += text(cfg::ClearRepoCredentials("k"));
    chmod(path_.c_str(), 0640);
    (void)!write(out[1], msg.data(), msg.size());
    _exit(0);
  }
  close(out[1]);
  std::string msg;
  char buf[512];
  // Reads until EOF, which comes when the child closes its end by exiting.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) msg.append(buf, n);
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Write access is restored before any assertion or skip can leave the tree read-only.
  fs::permissions(dir, fs::perms(0755));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "the temporary directory is closed to others";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(msg, "ok|ok|open " + path_ + ": permission denied");
  // Only "k" remains, since clearing it failed.
  EXPECT_EQ(File(), "{\n  \"repositories\": {\n    \"k\": {\n      \"no_tls\": true\n    }\n  }\n}");
  EXPECT_EQ(Mode(), 0640);
  // Only the config file is in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1) << "no lock file, no temporary";
}

// A file that is one of several names, or a file bound in alone (a container
// volume), is the same file after a save: every name sees the change.
TEST_F(ConfigTest, AHardLinkedOrBindMountedFileIsSavedInPlace) {
  WriteFile(R"({"repositories": {"old": {"no_tls": true}}})");
  const std::string other = home_.path() + "/elsewhere.json";
  ASSERT_EQ(link(path_.c_str(), other.c_str()), 0);
  ASSERT_TRUE(cfg::SetRepoCredentials("new", "u", "p"));
  EXPECT_EQ(testpeer::ReadFile(other), File());
  EXPECT_EQ(*cfg::ListRepoServerAddresses(), (std::vector<std::string>{"new", "old"}));
  // Two links after the save prove the same inode was written, not replaced by a new file.
  EXPECT_EQ(fs::hard_link_count(path_), 2u);
  ASSERT_EQ(unlink(other.c_str()), 0);

  // The bound file is the one kept outside; the mount lives in a namespace
  // of the child's own and goes with it.
  const std::string kept = home_.path() + "/volume.json";
  std::ofstream(kept) << R"({"repositories": {"old": {"no_tls": true}}})";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Making every mount private keeps the bind mount from spreading to the parent's namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(kept.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      _exit(3);
    }
    // The kernel refuses a rename over a mount point, so both changes succeeding shows they wrote
    // in place.
    bool ok = cfg::SetRepoCredentials("new", "u", "p") && cfg::ClearRepoCredentials("old");
    umount2(path_.c_str(), 0);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "no bind mounts here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The outside file got the new entry and lost the old one.
  EXPECT_EQ(testpeer::ReadFile(kept), "{\n  \"repositories\": {\n    \"new\": {\n      \"auth\": \"dTpw\"\n    }\n  }\n}");
}

// A rewrite in place that the file-size limit (shrinking the file or growing
// it) or a full disk stops, stops before the file is touched.
TEST_F(ConfigTest, ARewriteInPlaceBeyondTheFileSizeLimitOrTheDiskLeavesTheFileAsItWas) {
  // Fifty entries push the saved text past 2048 bytes, the limit set in the child.
  std::string text = R"({"repositories": {)";
  for (int i = 0; i < 50; ++i) {
    text += (i ? "," : "") + std::string("\"server") + std::to_string(i) + R"(": {"auth": "dTpw"})";
  }
  WriteFile(text + "}}");
  // The second name forces the in-place rewrite path.
  ASSERT_EQ(link(path_.c_str(), (home_.path() + "/elsewhere.json").c_str()), 0);
  // Saving once puts the text in the library's own layout, so before matches what a later save
  // would write.
  ASSERT_TRUE(cfg::SetRepoNoTLS("server0", true));
  const std::string before = File();
  ASSERT_GT(before.size(), 2048u);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Ignoring SIGXFSZ makes a write past the limit fail with "file too large" instead of killing
    // the child.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {2048, 2048};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    const std::string too_large = "write " + path_ + ": file too large";
    // Even after clearing one entry, the text is still longer than 2048 bytes, so the shrinking
    // write hits the limit as well.
    auto shrink = cfg::ClearRepoCredentials("server1");
    auto grow = cfg::SetRepoCredentials("server0", "u", std::string(100, 'p'));
    _exit(!shrink && shrink.error().Message() == too_large && !grow && grow.error().Message() == too_large ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Neither failed rewrite changed the file.
  EXPECT_EQ(File(), before);

  // A full disk: the file's directory is a file system of one page, in a
  // mount namespace of the child's own.
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string dir = fs::path(path_).parent_path();
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4k") != 0) {
      _exit(3);
    }
    // Copies the file onto the 4k tmpfs and gives it a second name there, so the save must rewrite
    // in place.
    std::ofstream(path_) << before;
    if (link(path_.c_str(), (dir + "/other.json").c_str()) != 0) _exit(2);
    // The 4096-character password makes the new text larger than the file system can hold.
    auto grow = cfg::SetRepoCredentials("server0", "u", std::string(4096, 'p'));
    bool kept = !grow && grow.error().Message() == "write " + path_ + ": no space left on device" &&
                testpeer::ReadFile(path_) == before;
    _exit(kept ? 0 : 1);
  }
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "no mounts here";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A save killed between its link and its rename leaves a hidden copy of the
// file beside it; the next save removes it, unless its process still runs.
TEST_F(ConfigTest, ASaveRemovesWhatKilledSavesLeft) {
  ASSERT_TRUE(cfg::SetRepoCredentials("h", "u", "old-password"));
  // Forks a child that exits at once and reaps it, which gives a pid that has already ended.
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string dir = fs::path(path_).parent_path();
  // Leftovers named with the ended pid, one for each prefix, must both be removed by the next
  // save.
  const std::vector<std::string> leftovers = {dir + "/.vusk-link-" + std::to_string(gone) + "-0-42",
                                              dir + "/.vusk-part-" + std::to_string(gone) + "-3-42"};
  // The same pattern with this process's live pid must be left alone.
  const std::string alive = dir + "/.vusk-link-" + std::to_string(getpid()) + "-0-42";
  for (const auto& f : leftovers) fs::copy_file(path_, f);
  fs::copy_file(path_, alive);
  ASSERT_TRUE(cfg::ClearRepoCredentials("h"));
  for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(alive));
  // The only entry was cleared, so the file is an empty object.
  EXPECT_EQ(File(), "{}");
}

// What a file of servers never comes near is neither read nor written.
TEST_F(ConfigTest, TooLargeAFileIsNeitherReadNorWritten) {
  WriteFile(R"({"repositories": {"h": {"no_tls": true}}})");
  const std::string before = File();
  // A password of the full limit's length makes the marshalled text too large, and the save is
  // refused before any write.
  auto big = cfg::SetRepoCredentials("h", "u", std::string(cfg::kMaxConfigFileBytes, 'p'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "failed to marshal config: more than 1048576 bytes");
  EXPECT_EQ(File(), before);

  // Whitespace padding keeps the JSON valid but takes the file past the limit, so it is refused on
  // read, before parsing.
  WriteFile(before + std::string(cfg::kMaxConfigFileBytes, ' '));
  const std::string too_large = "failed to read config file: read " + path_ + ": file too large";
  EXPECT_EQ(cfg::GetRepoNoTLS("h").error().Message(), too_large);
  // A setter fails on that read too, with the same unwrapped message.
  EXPECT_EQ(cfg::SetRepoNoTLS("h", false).error().Message(), too_large);
  EXPECT_EQ(cfg::GetRepoCACert("h").error().Message(), "failed to load config: " + too_large);
}

TEST_F(ConfigTest, ConfigDirectoryFailure) {
  std::string file = home_.path() + "/notadir";
  std::ofstream(file) << "x";
  // HOME names a regular file, so no config directory can exist under it.
  setenv("HOME", file.c_str(), 1);
  cfg::ResetConfigFilePathForTesting();
  auto r = cfg::GetRepoNoTLS("h");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("failed to get QEL plugin config directory: "));
}

}  // namespace

/*
 * Tests the logging package: the QEL_CLI_LOG_LEVEL threshold, entry text, console and file routing
 * through the process-wide package writer, and failures that end the process. LogTest sends the
 * writer's stdout and stderr into string streams and resets its settings in TearDown, because the
 * writer is shared by every test. Fatal and unopenable log files surface as a thrown
 * base::ExitRequest carrying the exit code, which the tests catch. RunProbe starts the probe
 * binary named by LOG_PROBE as a child process, so startup warnings and exit status can be checked
 * outside the test process.
 */
#include "runtime/log/log.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/exit.h"

// The process environment, which RunProbe copies for the child.
extern char** environ;

namespace runtime::log {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Timestamp header: ISO date and time, then Z or a signed hh:mm offset, then one space.
constexpr const char* kHeaderPattern =
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2}) ";

// Reads the whole file as raw bytes.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Redirects the package writer's streams and gives every test a fresh
// directory; the writer's settings are put back afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unsetting the level gives each test the default threshold of 3.
    unsetenv("QEL_CLI_LOG_LEVEL");
    PackageWriter().SetStdout(&out_);
    PackageWriter().SetStderr(&err_);
    char tmpl[] = "/tmp/vusk-log-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    Writer& w = PackageWriter();
    w.SetStdout(nullptr);
    w.SetStderr(nullptr);
    // Clears the file and audit paths a test may have set, so later tests do not write into a
    // removed directory.
    w.SetFile("");
    w.SetAuditLog("");
    w.QuietMode(false);
    w.ShowTimestamp(false);
    unsetenv("QEL_CLI_LOG_LEVEL");
    std::filesystem::remove_all(dir_);
  }

  std::ostringstream out_;
  std::ostringstream err_;
  std::filesystem::path dir_;
};

// Indicators are given only for the exact upper-case type names; "OUTPUT" and a lower-case "info"
// get none.
TEST(LogTypeIndicator, KnownAndUnknownTypes) {
  EXPECT_EQ(GetLogTypeIndicator("INFO"), "[i] ");
  EXPECT_EQ(GetLogTypeIndicator("WARN"), "[!] ");
  EXPECT_EQ(GetLogTypeIndicator("ERROR"), "[x] ");
  EXPECT_EQ(GetLogTypeIndicator("SUCCESS"), "[ok] ");
  EXPECT_EQ(GetLogTypeIndicator("OUTPUT"), "");
  EXPECT_EQ(GetLogTypeIndicator("info"), "");
}

// The threshold is observed through Enabled at its own level and the next.
TEST_F(LogTest, ThresholdFromEnvironment) {
  // Only plain decimal digits are accepted, leading zeros included, up to 2147483647; "0010" gives
  // 10. Signs, hex, spaces, underscores and anything past the int32 limit, such as "2147483648",
  // warn and fall back to 3.
  struct Case {
    const char* value;  // null: unset
    int32_t threshold;
    bool warns;
  } cases[] = {
      {nullptr, 3, false},
      {"", 3, false},
      {"0", 0, false},
      {"7", 7, false},
      {"0010", 10, false},
      {"2147483647", 2147483647, false},
      {"abc", 3, true},
      {"-1", 3, true},
      {"+2", 3, true},
      {"0x10", 3, true},
      {"4294967296", 3, true},
      {" 2", 3, true},
      {"2 ", 3, true},
      {"1_0", 3, true},
      {"2147483648", 3, true},
      {"4294967295", 3, true},
      {"99999999999999999999", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("QEL_CLI_LOG_LEVEL", c.value, 1);
    } else {
      unsetenv("QEL_CLI_LOG_LEVEL");
    }
    ::testing::internal::CaptureStderr();
    Logger l = NewLogger();
    std::string warning = ::testing::internal::GetCapturedStderr();
    if (c.warns) {
      EXPECT_EQ(warning, "invalid value \"" + std::string(c.value) + "\" for QEL_CLI_LOG_LEVEL\n");
    } else {
      EXPECT_EQ(warning, "");
    }
    EXPECT_TRUE(l->V(c.threshold)->Enabled());
    // At the int32 maximum, threshold + 1 would overflow, so the upper check is skipped.
    if (c.threshold < 2147483647) {
      EXPECT_FALSE(l->V(c.threshold + 1)->Enabled());
    }
  }
}

TEST_F(LogTest, InvalidValueIsQuotedWithEscapes) {
  setenv("QEL_CLI_LOG_LEVEL", "a\"b\tc", 1);
  ::testing::internal::CaptureStderr();
  NewLogger();
  // The value is quoted with escapes, so the quote becomes \" and the tab becomes \t.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "invalid value \"a\\\"b\\tc\" for QEL_CLI_LOG_LEVEL\n");
}

TEST_F(LogTest, ThresholdGatesConsoleAndIsShared) {
  setenv("QEL_CLI_LOG_LEVEL", "0", 1);
  Logger root = NewLogger();
  // With threshold 0, V(1) is disabled, so only "zero" reaches err_.
  root->Info("zero");
  root->V(1)->Info("one");
  EXPECT_EQ(err_.str(), "[i] zero\n");

  // Derived loggers share the threshold value; SetThreshold rebinds one logger.
  auto shared = std::make_shared<int32_t>(0);
  // Loggers derived after SetThreshold hold the same pointer, so setting *shared to 2 enables V(2)
  // without making new loggers.
  root->SetThreshold(shared);
  Logger verbose = root->V(2);
  EXPECT_FALSE(verbose->Enabled());
  *shared = 2;
  EXPECT_TRUE(verbose->Enabled());
  EXPECT_TRUE(root->Enabled());

  Logger loud = root->V(50);
  // With a null threshold, loud is enabled even at level 50, while root and its new V(50) still
  // read *shared, which is 2.
  loud->SetThreshold(nullptr);
  EXPECT_TRUE(loud->Enabled());
  EXPECT_FALSE(root->V(50)->Enabled());
}

TEST_F(LogTest, EntryText) {
  const base::Error e("boom");
  struct Case {
    const char* name;
    std::function<void(const Logger&)> log;
    std::string stderr_text;
    std::string stdout_text;
  } cases[] = {
      {"pairs as json",
       [](const Logger& l) {
         l->Info("done", {"count", 3, "name", "a<b"});
       },
       "[i] done count=3 name=\"a\\u003cb\"\n", ""},
      {"error with empty message", [&](const Logger& l) { l->Error(e, ""); }, "[x] : boom\n", ""},
      {"error after message",
       [&](const Logger& l) {
         l->Error(e, "pushing", {"n", 1});
       },
       "[x] pushing: boom n=1\n", ""},
      {"output carries no indicator or colon", [&](const Logger& l) { l->Print("", e, "OUTPUT"); }, "", "boom\n"},
      {"success and warning",
       [](const Logger& l) {
         l->Success("ok");
         l->Warning("careful");
       },
       "[ok] ok\n[!] careful\n", ""},
      {"unknown type", [](const Logger& l) { l->Print("plain", std::nullopt, "DEBUG"); }, "plain\n", ""},
      {"attached key overridden in place",
       [](const Logger& l) {
         l->WithValues({"k", 1, "j", true})->Info("m", {"k", 2});
       },
       "[i] m k=2 j=true\n", ""},
      {"keys keep first position",
       [](const Logger& l) {
         l->WithValues({"b", 1, "a", 2})->Info("m", {"c", 3, "b", 4});
       },
       "[i] m b=4 a=2 c=3\n", ""},
      {"odd attached values pair with the call's first item",
       [](const Logger& l) {
         // The dangling attached key "a" takes the call's first item "x", and the rest pair as
         // c=null.
         l->WithValues({"a"})->Info("m", {"x", "c", nullptr});
       },
       "[i] m a=\"x\" c=null\n", ""},
      {"nested names", [](const Logger& l) { l->WithName("a")->WithName("b")->Warning("w"); }, "[a/b] [!] w\n", ""},
      {"trailing line end kept single", [](const Logger& l) { l->Info("line\n"); }, "[i] line\n", ""},
      {"formatted",
       [](const Logger& l) {
         l->Infof("%d of %s", 2, "x");
         l->Outputf("%s", "out");
       },
       "[i] 2 of x\n", "out\n"},
      {"formatted keeps attached values",
       [](const Logger& l) {
         l->WithValues({"k", "v"})->Errorf("bad %d", 7);
       },
       "[x] bad 7 k=\"v\"\n", ""},
      {"error pair becomes the entry's error",
       [&](const Logger& l) {
         // An "error" pair is taken out of the pairs and shown after ": ", as a call's error is.
         l->Info("m", {"error", e});
       },
       "[i] m: boom\n", ""},
      {"call's error wins over an error pair",
       [&](const Logger& l) {
         // The call's own error replaces the attached "error" pair, so "old" is dropped.
         l->WithValues({"error", base::Error("old")})->Error(e, "m");
       },
       "[x] m: boom\n", ""},
      {"msg pair is overridden",
       [](const Logger& l) {
         l->WithValues({"msg", "other"})->Info("m");
       },
       "[i] m\n", ""},
      {"values of every kind",
       [](const Logger& l) {
         // Object keys keep insertion order (b before a), and an error under any key but "error"
         // prints its message as a JSON string.
         l->Info("m", {"o", json::Object{{"b", 1}, {"a", "<&>"}}, "l", json::Array{1, "x", false}, "d", 3.5, "e",
                       base::Error("cause")});
       },
       "[i] m o={\"b\":1,\"a\":\"\\u003c\\u0026\\u003e\"} l=[1,\"x\",false] d=3.5 e=\"cause\"\n", ""},
      {"wholly empty entry is a lone line end", [](const Logger& l) { l->Print("", std::nullopt, "OUTPUT"); }, "",
       "\n"},
      // Line ends and tabs lay a message out; nothing else can drive the
      // terminal, whatever a message, an error or a name carries.
      {"control characters escaped",
       [](const Logger& l) {
         l->WithName("n\x1b[2J")->Error(base::Error("peer\x1b]0;X\a\r\nsaid\tso"), "pulling\xC2\x9B");
       },
       "[n\\x1b[2J] [x] pulling\\u009b: peer\\x1b]0;X\\a\\r\nsaid\tso\n", ""},
  };
  // out_ and err_ are shared by every iteration, so they are emptied before each case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str("");
    err_.str("");
    c.log(NewLogger());
    EXPECT_EQ(err_.str(), c.stderr_text);
    EXPECT_EQ(out_.str(), c.stdout_text);
  }
}

// When an entry cannot be built, stderr gets only the warning with no line end and stdout gets
// nothing. The log file gets the warning followed by the failed entry's header alone.
TEST_F(LogTest, EntriesThatCannotBeMade) {
  struct Case {
    const char* name;
    std::function<void(const Logger&)> log;
    std::string warning;
  } cases[] = {
      {"odd count", [](const Logger& l) { l->Info("m", {"k"}); }, "log entry cannot have odd number off keyAndValues"},
      {"key not text",
       [](const Logger& l) {
         l->Info("m", {5, "v"});
       },
       "WARNING: key is not a string: 5"},
      {"msg not text",
       [](const Logger& l) {
         l->WithValues({"msg", 1})->Info("m");
       },
       "WARNING: the msg value is not of type string: 1"},
      {"error not an error",
       [](const Logger& l) {
         l->Info("m", {"error", "text"});
       },
       "WARNING: the error value is not of type error: text"},
      {"absent error",
       [](const Logger& l) {
         // A null error value is shown as <nil>.
         l->Info("m", {"error", nullptr});
       },
       "WARNING: the error value is not of type error: <nil>"},
      {"value without json form",
       [](const Logger& l) {
         // NaN has no JSON form, so marshaling the value fails.
         l->Info("m", {"n", std::nan("")});
       },
       "Failed to marshal NaN: json: unsupported value: NaN"},
  };
  auto log_file = dir_ / "app.log";
  PackageWriter().SetFile(log_file.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    err_.str("");
    // The log file is removed each time so the whole-string regex sees only this case's text.
    std::filesystem::remove(log_file);
    c.log(NewLogger());
    // The warning alone, with no line end; the failed entry shows nothing.
    EXPECT_EQ(err_.str(), c.warning);
    EXPECT_EQ(out_.str(), "");
    // The file gets the warning, then the failed entry's header alone.
    EXPECT_THAT(ReadFile(log_file), MatchesRegex(c.warning + kHeaderPattern));
  }
}

// With timestamps on, the stderr entry gets a header and the OUTPUT entry on stdout does not,
// while both files get headers on every entry. Quiet mode then silences the console but not the
// files.
TEST_F(LogTest, QuietAndTimestampRouting) {
  auto log_file = dir_ / "app.log";
  auto audit_file = dir_ / "audit.log";
  Writer& w = PackageWriter();
  w.SetFile(log_file.string());
  w.SetAuditLog(audit_file.string());
  w.ShowTimestamp(true);
  Logger l = NewLogger();
  l->Outputf("table");
  l->Info("note");
  EXPECT_EQ(out_.str(), "table\n");
  EXPECT_THAT(err_.str(), MatchesRegex(std::string(kHeaderPattern) + "\\[i\\] note\n"));
  const std::string both = std::string(kHeaderPattern) + "table\n" + kHeaderPattern + "\\[i\\] note\n";
  EXPECT_THAT(ReadFile(log_file), MatchesRegex(both));
  EXPECT_THAT(ReadFile(audit_file), MatchesRegex(both));

  out_.str("");
  err_.str("");
  w.QuietMode(true);
  l->Outputf("quiet");
  l->Warning("hushed");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
  EXPECT_THAT(ReadFile(log_file), HasSubstr("quiet\n"));
  EXPECT_THAT(ReadFile(audit_file), HasSubstr("[!] hushed\n"));
}

// Write returns the console length. The header counts only when timestamps are on and the type is
// not OUTPUT: "H " plus "line\n" is 2 + 5 = 7. With the flag false, nothing reaches the console,
// yet 5 is still returned, as err_ shows below.
TEST_F(LogTest, WriteReportsConsoleLength) {
  Writer& w = PackageWriter();
  EXPECT_EQ(w.Write("H ", "line\n", true, 0, "INFO").value(), 5u);
  EXPECT_EQ(w.Write("H ", "line\n", false, 0, "INFO").value(), 5u);
  w.ShowTimestamp(true);
  EXPECT_EQ(w.Write("H ", "line\n", true, 0, "INFO").value(), 7u);
  EXPECT_EQ(w.Write("H ", "line\n", true, 0, "OUTPUT").value(), 5u);
  EXPECT_EQ(err_.str(), "line\nH line\n");
  EXPECT_EQ(out_.str(), "line\n");
}

// Threshold 0 keeps the console silent, but the files use level limits of their own: the audit
// file takes up to level 8 and the log file up to level 4.
TEST_F(LogTest, FilesFollowLevelsNotThreshold) {
  setenv("QEL_CLI_LOG_LEVEL", "0", 1);
  auto log_file = dir_ / "app.log";
  auto audit_file = dir_ / "audit.log";
  Writer& w = PackageWriter();
  w.SetFile(log_file.string());
  w.SetAuditLog(audit_file.string());
  Logger l = NewLogger();
  l->V(4)->Info("four");
  l->V(5)->Info("five-early");
  l->V(8)->Info("eight");
  l->V(9)->Info("nine");
  EXPECT_EQ(err_.str(), "");  // none of them is enabled on the console

  std::string audit = ReadFile(audit_file);
  EXPECT_THAT(audit, HasSubstr("four"));
  EXPECT_THAT(audit, HasSubstr("eight"));
  EXPECT_THAT(audit, ::testing::Not(HasSubstr("nine")));
  std::string logged = ReadFile(log_file);
  EXPECT_THAT(logged, HasSubstr("four"));
  EXPECT_THAT(logged, ::testing::Not(HasSubstr("five-early")));

  // Any writer raises the process-wide limit; lowering it again is ignored.
  NewWriter()->SetVerbosity(5);
  w.SetVerbosity(1);
  l->V(5)->Info("five-late");
  l->V(6)->Info("six");
  logged = ReadFile(log_file);
  EXPECT_THAT(logged, HasSubstr("five-late"));
  EXPECT_THAT(logged, ::testing::Not(HasSubstr("six")));
}

// Missing parent directories are made with mode 0700 and the file with 0600, and a second entry is
// appended rather than overwriting the first.
TEST_F(LogTest, LogFileInNewDirectoryIsPrivateAndAppended) {
  auto log_file = dir_ / "a" / "b" / "app.log";
  PackageWriter().SetFile(log_file.string());
  Logger l = NewLogger();
  l->Info("first");
  l->Info("second");
  EXPECT_THAT(ReadFile(log_file),
              MatchesRegex(std::string(kHeaderPattern) + "\\[i\\] first\n" + kHeaderPattern + "\\[i\\] second\n"));
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir_ / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(log_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A path under a regular file cannot get its directory, and a path that is a directory cannot be
// opened. Each case ends with exit code 1 and its message on stderr with no line end.
TEST_F(LogTest, UnwritableFileEndsTheProcess) {
  std::ofstream(dir_ / "plain") << "x";
  struct Case {
    std::filesystem::path path;
    std::string message;
  } cases[] = {
      {dir_ / "plain" / "sub" / "app.log", "Unable to create log directory: " + (dir_ / "plain" / "sub").string()},
      {dir_ / "plain" / "app.log", "Unable to create log directory: " + (dir_ / "plain").string()},
      {dir_, "open " + dir_.string() + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    err_.str("");
    PackageWriter().SetAuditLog(c.path.string());
    try {
      NewLogger()->Info("m");
      // Reached only if logging returned without throwing ExitRequest.
      ADD_FAILURE() << "no exit requested";
    } catch (const base::ExitRequest& exit) {
      EXPECT_EQ(exit.code, 1);
    }
    EXPECT_EQ(err_.str(), c.message);
  }
}

// Under POSIX TZ rules, "XYZ-5:30" lies 5h30 east of UTC and gives +05:30, "ABC3" gives -03:00,
// and UTC0 gives Z. tzset makes each value take effect, and the saved TZ is put back at the end.
TEST_F(LogTest, HeaderCarriesLocalOffset) {
  const char* saved = std::getenv("TZ");
  std::string saved_tz = saved ? saved : "";
  struct Case {
    const char* tz;
    const char* suffix;
  } cases[] = {{"UTC0", "Z "}, {"XYZ-5:30", "+05:30 "}, {"ABC3", "-03:00 "}};
  auto log_file = dir_ / "app.log";
  PackageWriter().SetFile(log_file.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    tzset();
    std::filesystem::remove(log_file);
    NewLogger()->Info("m");
    std::string text = ReadFile(log_file);
    EXPECT_THAT(text, MatchesRegex(std::string(kHeaderPattern) + "\\[i\\] m\n"));
    EXPECT_THAT(text, HasSubstr(std::string(c.suffix) + "[i] m\n"));
  }
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Fatal writes the error entry first and then throws ExitRequest with code 1.
TEST_F(LogTest, FatalWritesThenRequestsExit) {
  try {
    Fatal(base::Error("invalid PluginDescriptor specified: name is empty"), "");
  } catch (const base::ExitRequest& exit) {
    EXPECT_EQ(exit.code, 1);
  }
  EXPECT_EQ(err_.str(), "[x] : invalid PluginDescriptor specified: name is empty\n");

  // A logger below the threshold still ends the process, silently on the console.
  err_.str("");
  auto audit_file = dir_ / "audit.log";
  PackageWriter().SetAuditLog(audit_file.string());
  // V(4) is above the default threshold of 3, so the console shows nothing, yet the audit file
  // gets the entry and the exit still happens.
  EXPECT_THROW(NewLogger()->V(4)->Fatal(base::Error("E"), "stop", {"k", 1}), base::ExitRequest);
  EXPECT_EQ(err_.str(), "");
  EXPECT_THAT(ReadFile(audit_file), HasSubstr("[x] stop: E k=1\n"));
}

// Exit status is -1 when the spawn fails or the child does not exit normally.
struct ProbeResult {
  int status;
  std::string stderr_text;
};

// Runs the probe with QEL_CLI_LOG_LEVEL set to the given value.
ProbeResult RunProbe(const char* level, bool fatal) {
  // The child's environment is the current one without any QEL_CLI_LOG_LEVEL entry (18 is the
  // length of "QEL_CLI_LOG_LEVEL="), plus the given value. envp is built only after env_store is
  // complete, so no reallocation moves the strings it points to.
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "QEL_CLI_LOG_LEVEL=", 18) != 0) env_store.emplace_back(*e);
  env_store.push_back(std::string("QEL_CLI_LOG_LEVEL=") + level);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string probe = LOG_PROBE;
  std::string arg = "fatal";
  std::vector<char*> argv{probe.data()};
  if (fatal) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) return {-1, ""};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, stderr becomes the pipe's write end, and the read end is closed there.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so that read sees end of file once the child exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return {-1, ""};
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// In a real process, a bad level warns at startup but still exits 0, and Fatal exits 1 with its
// entry. With both present, the warning comes before the fatal entry.
TEST(LogProcess, StartupReportsBadLevelAndFatalIsNeverLost) {
  struct Case {
    const char* level;
    bool fatal;
    int status;
    std::string stderr_text;
  } cases[] = {
      {"abc", false, 0, "invalid value \"abc\" for QEL_CLI_LOG_LEVEL\n"},
      {"2", false, 0, ""},
      {"0", true, 1, "[x] : invalid PluginDescriptor specified: name is empty\n"},
      {"4294967295", true, 1,
       "invalid value \"4294967295\" for QEL_CLI_LOG_LEVEL\n"
       "[x] : invalid PluginDescriptor specified: name is empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    ProbeResult r = RunProbe(c.level, c.fatal);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.stderr_text, c.stderr_text);
  }
}

}  // namespace
}  // namespace runtime::log

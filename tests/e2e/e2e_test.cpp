// build/vusk run as the host runs it: arguments, environment, streams, status.
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "tests/fixtures/process/process.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Env = std::map<std::string, std::optional<std::string>>;

// The variables the program reads, cleared so that the tests' own environment
// does not leak in; each test sets what it needs.
Env CleanEnv(const Env& extra = {}) {
  // Mapping a name to nullopt clears it in the child. TERM is fixed so that colour depends only on
  // the terminal flag and on what a test adds.
  Env env{{"VUSK_FIPS140", std::nullopt},
          {"QEL_CLI_INVOKED_GROUP", std::nullopt},
          {"QEL_CLI_INVOKED_COMMAND", std::nullopt},
          {"QEL_CLI_COMMAND_MAPPED_FROM", std::nullopt},
          {"QEL_CLI_NO_COLOR", std::nullopt},
          {"NO_COLOR", std::nullopt},
          {"QEL_CLI_LOG_LEVEL", std::nullopt},
          {"TERM", "xterm"}};
  // Entries in extra override the defaults, so a test can also replace or clear TERM.
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

// Runs the built program with the cleaned environment; tty asks for standard output to be a
// terminal, which the colour tests rely on.
ProcessResult Vusk(const std::vector<std::string>& args, const Env& env = {}, bool tty = false) {
  ProcessOptions opts;
  opts.env = CleanEnv(env);
  opts.stdout_tty = tty;
  return RunProcess(VUSK_PROGRAM, args, opts);
}

// The exact global-flag line that every expected help text embeds.
const std::string kVerbose = "      --verbose int32   Sets the log level between 0 to 9 for this command invocation.\n";

// Whether a group has commands of its own yet (a group without any is an
// additional help topic, not an available command).
bool GroupAvailable(const std::string& group) {
  // Caches one answer per group for the whole test binary, so each group's help is run at most
  // once.
  static std::map<std::string, bool> known;
  auto it = known.find(group);
  if (it == known.end())
    it = known.emplace(group, Vusk({group, "--help"}).out.find("Available Commands:") != std::string::npos).first;
  return it->second;
}

// The root's usage text, each group where its availability puts it.
std::string RootUsage() {
  struct Group {
    const char* name;
    const char* help;
  } groups[] = {{"amt", "VUSK Artifact Mirroring Tool (AMT) commands"},
                {"models", "Manage models"},
                {"support", "Collect and manage support bundles"}};
  std::string available, topics;
  for (const auto& g : groups) {
    if (GroupAvailable(g.name)) {
      // Pads the name to a 14-column field: amt has 3 characters, so 11 spaces come before its
      // help text.
      available += "  " + std::string(g.name) + std::string(14 - std::string(g.name).size(), ' ') + g.help + "\n";
    } else {
      std::string path = std::string("vusk ") + g.name;
      // Topics show the full path padded to 19 columns: "vusk models" has 11 characters, so 8
      // spaces follow it.
      topics += "  " + path + std::string(19 - path.size(), ' ') + g.help + "\n";
    }
  }
  std::string text =
      available.empty() ? "Usage:\n" : "Usage:\n  qel vusk [command]\n\nAvailable Commands:\n" + available;
  text += "\nFlags:\n  -h, --help            help for vusk\n" + kVerbose;
  if (!topics.empty()) text += "\nAdditional help topics:\n" + topics;
  // The closing hint appears only when there are commands to ask about.
  if (!available.empty()) text += "\nUse \"qel vusk [command] --help\" for more information about a command.\n";
  return text;
}

// True when at least one group has commands; this decides what the mapped-context root help must
// contain.
bool GroupsAvailable() { return GroupAvailable("amt") || GroupAvailable("models") || GroupAvailable("support"); }

TEST(E2ETest, RootHelp) {
  const std::string want = "Manage model images for Osmara\n\n" + RootUsage();
  // No arguments, both help flags and the help command must all print the same text.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--help"}, {"-h"}, {"help"}}) {
    ProcessResult r = Vusk(args);
    SCOPED_TRACE(base::FormatList(args));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
}

TEST(E2ETest, HiddenCommands) {
  // The exact JSON the info command prints, built from the version, build and runtime values the
  // build passes in.
  const std::string info = std::string(R"({"name":"vusk","description":"Manage model images for Osmara","version":")") +
                           VUSK_BUILD_VERSION + R"(","buildSHA":")" + VUSK_BUILD_SHA +
                           R"(","releaseType":"ga","digest":"","group":"Manage","docURL":"","completionType":0,)" +
                           R"("pluginRuntimeVersion":")" + VUSK_RUNTIME_VERSION + R"(","binaryArch":"amd64"})" + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"describe"}, "Manage model images for Osmara\n"},
      {{"describe", "extra", "words"}, "Manage model images for Osmara\n"},
      {{"version"}, std::string(VUSK_BUILD_VERSION) + "\n"},
      {{"version", "--verbose", "5", "x"}, std::string(VUSK_BUILD_VERSION) + "\n"},
      {{"info"}, info},
      {{"post-install"}, ""},
      {{"post-install", "ignored"}, ""},
  };
  for (const auto& c : cases) {
    ProcessResult r = Vusk(c.args);
    SCOPED_TRACE(base::FormatList(c.args));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // Hidden commands are not listed anywhere in the root's help.
  for (const char* name : {"describe", "version", "info", "post-install", "lint", "generate-docs", "completion"})
    EXPECT_THAT(Vusk({"--help"}).out, Not(HasSubstr(std::string("  ") + name + " "))) << name;
}

TEST(E2ETest, FipsModeOffRefusesEverything) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--help"}, {"version"}, {"info"}, {"nope"}, {"--bogus"}}) {
    // With the variable set to off, every invocation exits 1 with only that message, even help and
    // unknown commands.
    ProcessResult r = Vusk(args, {{"VUSK_FIPS140", "off"}});
    SCOPED_TRACE(base::FormatList(args));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "FIPS140 is not enabled\n");
  }
  // Only the exact word switches it off.
  for (const char* value : {"on", "", "OFF", "off ", "0"})
    EXPECT_EQ(Vusk({"version"}, {{"VUSK_FIPS140", value}}).status, 0) << base::Quote(value);
}

TEST(E2ETest, InvalidDescriptorIsFatal) {
  ProcessOptions opts;
  opts.env = CleanEnv();
  // The second program changes the version and the group before entering the same main, so startup
  // validation reports both errors on one line and exits 1.
  ProcessResult r = RunProcess(BAD_DESCRIPTOR_PROGRAM, {"version"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "[x] : invalid PluginDescriptor specified: plugin \"vusk\": version \"1.2.3\" is not a valid semantic "
            "version; plugin \"vusk\": group cannot be empty\n");
}

// The flags part shared by every expected describe help text.
const std::string kDescribeUsageTail =
    "\n"
    "Flags:\n"
    "  -h, --help   help for describe\n"
    "\n"
    "Global Flags:\n" +
    kVerbose;

TEST(E2ETest, UseLineFollowsInvocationContext) {
  struct Case {
    const char* name;
    Env env;
    std::string use_line;
  } cases[] = {
      {"none", {}, "  qel vusk describe [flags]\n"},
      {"mapped-from only", {{"QEL_CLI_COMMAND_MAPPED_FROM", "models"}}, "  qel vusk describe [flags]\n"},
      {"group and command, nothing mapped",
       {{"QEL_CLI_INVOKED_GROUP", "grp"}, {"QEL_CLI_INVOKED_COMMAND", "mdl"}},
       "  qel vusk describe [flags]\n"},
      {"outside the mapped command",
       {{"QEL_CLI_INVOKED_GROUP", "grp"},
        {"QEL_CLI_INVOKED_COMMAND", "mdl"},
        {"QEL_CLI_COMMAND_MAPPED_FROM", "models"}},
       "  qel grp mdl\n"},
      {"mapped path that names nothing",
       {{"QEL_CLI_INVOKED_GROUP", "grp"},
        {"QEL_CLI_INVOKED_COMMAND", "mdl"},
        {"QEL_CLI_COMMAND_MAPPED_FROM", "no such"}},
       "  qel grp mdl\n"},
      {"mapped onto the command itself",
       {{"QEL_CLI_INVOKED_GROUP", "grp"},
        {"QEL_CLI_INVOKED_COMMAND", "mdl"},
        {"QEL_CLI_COMMAND_MAPPED_FROM", "describe"}},
       "  qel grp mdl\n"},
      {"blank group",
       {{"QEL_CLI_INVOKED_GROUP", " "}, {"QEL_CLI_INVOKED_COMMAND", "mdl"}, {"QEL_CLI_COMMAND_MAPPED_FROM", "models"}},
       "  qel mdl\n"},
  };
  // Per these cases, the host's group and command replace the path only when the mapped-from
  // variable is also set, whatever its value. A whitespace-only group is left out, and group and
  // command without a mapping keep the default path.
  for (const auto& c : cases) {
    ProcessResult r = Vusk({"describe", "--help"}, c.env);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Describes the plugin\n\nUsage:\n" + c.use_line + kDescribeUsageTail);
  }
}

TEST(E2ETest, RootUnderMappedContext) {
  // Every command path reads as the host's group and command.
  ProcessResult r = Vusk({"--help"}, {{"QEL_CLI_INVOKED_GROUP", "grp"},
                                      {"QEL_CLI_INVOKED_COMMAND", "mdl"},
                                      {"QEL_CLI_COMMAND_MAPPED_FROM", "models"}});
  EXPECT_EQ(r.status, 0);
  // The expected text depends on which groups have commands in this build, as RootUsage does.
  if (GroupsAvailable()) {
    EXPECT_THAT(r.out, HasSubstr("Usage:\n  qel grp mdl [command]\n"));
    EXPECT_THAT(r.out, HasSubstr("Use \"qel grp mdl [command] --help\" for more information about a command.\n"));
  } else {
    EXPECT_EQ(r.out, "Manage model images for Osmara\n\n" + RootUsage());
  }
}

TEST(E2ETest, ErrorsBeforeTheRunComeWithUsage) {
  // Usage printed after an error ends with an extra blank line that help on standard output does
  // not have.
  const std::string describe_usage = "Usage:\n  qel vusk describe [flags]\n" + kDescribeUsageTail + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"describe", "--bogus"}, "Error: unknown flag: --bogus\n" + describe_usage},
      {{"describe", "-x"}, "Error: unknown shorthand flag: 'x' in -x\n" + describe_usage},
      {{"describe", "-é"}, "Error: unknown shorthand flag: 'é' in -é\n" + describe_usage},
      {{"describe", "--verbose", "loud"},
       "Error: invalid argument \"loud\" for \"--verbose\" flag: strconv.ParseInt: parsing \"loud\": invalid syntax\n" +
           describe_usage},
      {{"describe", "--verbose"}, "Error: flag needs an argument: --verbose\n" + describe_usage},
      {{"--verbose=99999999999"},
       "Error: invalid argument \"99999999999\" for \"--verbose\" flag: strconv.ParseInt: parsing \"99999999999\": "
       "value out of range\n" +
           RootUsage() + "\n"},
      {{"generate-docs", "-d"},
       "Error: flag needs an argument: 'd' in -d\n"
       "Usage:\n  qel vusk generate-docs [flags]\n\n"
       "Flags:\n"
       "  -d, --docs-dir string   destination for docs output (default \"docs/cli/commands\")\n"
       "  -h, --help              help for generate-docs\n\n"
       "Global Flags:\n" +
           kVerbose + "\n"},
  };
  // Every parse error exits 1 with nothing on standard output. 99999999999 fits no int32, so it is
  // out of range rather than a syntax error, and since it is a root flag it brings the root usage.
  for (const auto& c : cases) {
    ProcessResult r = Vusk(c.args);
    SCOPED_TRACE(base::FormatList(c.args));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(E2ETest, UnknownCommands) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"nope"}, "Error: unknown command \"nope\" for \"vusk\"\nRun 'vusk --help' for usage.\n"},
      {{"nope", "--help"}, "Error: unknown command \"nope\" for \"vusk\"\nRun 'vusk --help' for usage.\n"},
      {{"--verbose", "2", "modls"},
       "Error: unknown command \"modls\" for \"vusk\"\n\nDid you mean this?\n\tmodels\n\nRun 'vusk --help' for "
       "usage.\n"},
      {{"models", "nope"},
       "Error: unknown command \"nope\" for \"vusk models\"\nRun 'vusk models --help' for usage.\n"},
      {{"support", "x", "y"},
       "Error: unknown command \"x\" for \"vusk support\"\nRun 'vusk support --help' for usage.\n"},
      {{"completion", "bogus"},
       "Error: unknown command \"bogus\" for \"vusk completion\"\nRun 'vusk completion --help' for usage.\n"},
  };
  // Unknown commands get a hint to run help instead of usage text. A close misspelling such as
  // modls adds a suggestion, and a following --help does not turn the error into help.
  for (const auto& c : cases) {
    ProcessResult r = Vusk(c.args);
    SCOPED_TRACE(base::FormatList(c.args));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(E2ETest, GroupHelpStartsWithItsDescription) {
  struct Case {
    const char* group;
    const char* text;
  } cases[] = {
      {"models", "Manage models"},
      {"amt",
       "VUSK Artifact Mirroring Tool (AMT) commands for mirroring VUSK dependency artifacts into an OCI registry"},
      {"support", "Commands for collecting diagnostic information and support bundles from VUSK deployments"},
  };
  for (const auto& c : cases) {
    // The three ways to reach a group's help: the bare group, its help flag and the help command.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{c.group}, {c.group, "--help"}, {"help", c.group}}) {
      ProcessResult r = Vusk(args);
      SCOPED_TRACE(base::FormatList(args));
      EXPECT_EQ(r.status, 0);
      EXPECT_THAT(r.out, testing::StartsWith(std::string(c.text) + "\n\n"));
      // A group without commands prints only its description and topic text, so the usage checks
      // apply only when commands are listed.
      if (r.out.find("Available Commands:") != std::string::npos) {
        EXPECT_THAT(r.out, HasSubstr(std::string("Usage:\n  qel vusk ") + c.group + " [command]\n"));
        EXPECT_THAT(r.out, HasSubstr("Global Flags:\n" + kVerbose));
      }
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(E2ETest, ColoursOnlyOnATerminal) {
  // Bold escape codes wrap the section headings only when standard output is a terminal.
  ProcessResult on = Vusk({"describe", "--help"}, {}, /*tty=*/true);
  EXPECT_EQ(on.status, 0);
  EXPECT_EQ(on.out,
            "Describes the plugin\n\n\x1b[1mUsage:\x1b[0m\n  qel vusk describe [flags]\n\n\x1b[1mFlags:\x1b[0m\n"
            "  -h, --help   help for describe\n\n\x1b[1mGlobal Flags:\x1b[0m\n" +
                kVerbose);
  // Usage text on standard error follows the same decision.
  EXPECT_THAT(Vusk({"describe", "--bogus"}, {}, true).err, HasSubstr("\x1b[1mUsage:\x1b[0m\n"));

  const std::string plain = "Describes the plugin\n\nUsage:\n  qel vusk describe [flags]\n" + kDescribeUsageTail;
  struct Case {
    const char* name;
    Env env;
  } off[] = {
      {"NO_COLOR", {{"NO_COLOR", "1"}}},
      {"QEL_CLI_NO_COLOR", {{"QEL_CLI_NO_COLOR", "yes"}}},
      {"TERM=dumb", {{"TERM", "dumb"}}},
      {"TERM=DuMb", {{"TERM", "DuMb"}}},
  };
  for (const auto& c : off) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Vusk({"describe", "--help"}, c.env, true).out, plain);
  }
  // An empty NO_COLOR counts as unset, so the colour stays on.
  EXPECT_EQ(Vusk({"describe", "--help"}, {{"NO_COLOR", ""}}, true).out, on.out);
  // Without tty, standard output is a pipe, and the text is plain even though TERM is xterm.
  EXPECT_EQ(Vusk({"describe", "--help"}).out, plain);  // a pipe
}

TEST(E2ETest, FlagValueNamesComeFromTheHelpText) {
  // The placeholder after the flag name is the path quoted in its help text, while the default
  // shown is the flag's own default.
  const std::string line =
      "      --local-store ./vusk-store       Output directory to save the pulled artifacts. Default is ./vusk-store "
      "if not specified. (default \"vusk-store\")\n";
  EXPECT_THAT(Vusk({"amt", "pull", "--help"}).out, HasSubstr(line));
  // pull without arguments exits 1 and prints its usage, with the same line, to standard error.
  ProcessResult usage = Vusk({"amt", "pull"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_THAT(usage.err, HasSubstr(line));
  // A flag whose text names no value shows its type.
  EXPECT_THAT(usage.err, HasSubstr("      --gpu-operator-variant string    GPU operator variant to pull: "));

  char tmpl[] = "/tmp/vusk-e2e-docs-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(Vusk({"generate-docs", "--docs-dir", dir}).status, 0);
  ProcessOptions opts;
  opts.env = CleanEnv();
  // The generated page for the pull command must carry the same line.
  EXPECT_THAT(RunProcess("/bin/cat", {dir + "/qel_vusk_amt_pull.md"}, opts).out, HasSubstr(line));
  RunProcess("/bin/rm", {"-rf", dir}, opts);
}

// Standard output on a full device: what the command printed is lost, so it
// fails, on standard error.
TEST(E2ETest, OutputThatCannotBeWrittenFails) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"info"},
                                               {"describe"},
                                               {"version"},
                                               {"--help"},
                                               {"help", "models"},
                                               {"completion", "bash"},
                                               {"amt", "pull", "--help"}}) {
    SCOPED_TRACE(base::FormatList(args));
    // sh runs the program with standard output on /dev/full, where every write fails with no space
    // left. $0 is the program path and $@ the arguments appended after it.
    std::vector<std::string> sh = {"-c", "exec \"$0\" \"$@\" >/dev/full", VUSK_PROGRAM};
    sh.insert(sh.end(), args.begin(), args.end());
    ProcessOptions opts;
    opts.env = CleanEnv();
    ProcessResult r = RunProcess("/bin/sh", sh, opts);
    // The error names the stream /dev/stdout whatever it was redirected to.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: write /dev/stdout: no space left on device\n");
  }
  // The same commands on a good stream succeed with their text.
  ProcessResult ok = Vusk({"version"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.err, "");
  EXPECT_THAT(ok.out, testing::MatchesRegex("v[0-9].*\n"));
}

// A reader that went away or a file-size limit fails the write instead of
// ending the process unreported (by SIGPIPE or SIGXFSZ), for every command.
TEST(E2ETest, ALostReaderOrAFileSizeLimitIsAWriteError) {
  char tmpl[] = "/tmp/vusk-e2e-limits-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Standard output is the write end of a named pipe whose only reader has
  // closed it before the program starts.
  const std::string no_reader =
      "mkfifo \"$D/p\" && exec 3<>\"$D/p\" 4>\"$D/p\" 3<&- && exec \"$0\" \"$@\" >&4 4>&-";
  // ulimit -f 1 caps the files that the program may write at one block, so output past that size
  // fails.
  const std::string limited = "ulimit -f 1 && exec \"$0\" \"$@\"";
  struct Case {
    std::string shell;
    std::vector<std::string> args;
    // The pattern accepts any generated page name, since which page hits the limit first is not
    // fixed.
    std::string err;  // a pattern
  } cases[] = {
      {no_reader, {"version"}, "Error: write /dev/stdout: broken pipe\n"},
      {no_reader, {"models", "--help"}, "Error: write /dev/stdout: broken pipe\n"},
      {limited + " >\"$D/help\"", {"support", "collect-bundle", "--help"},
       "Error: write /dev/stdout: file too large\n"},
      {limited, {"generate-docs", "--docs-dir", dir},
       "Error: error generating docs \"write " + dir + "/qel_vusk_[a-z_-]+\\.md: file too large\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell + " " + base::FormatList(c.args));
    std::vector<std::string> sh = {"-c", c.shell, VUSK_PROGRAM};
    sh.insert(sh.end(), c.args.begin(), c.args.end());
    ProcessOptions opts;
    // D tells the scripts where to put the fifo and the output file.
    opts.env = CleanEnv({{"D", dir}});
    ProcessResult r = RunProcess("/bin/bash", sh, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, testing::MatchesRegex(c.err));
    // The fifo is removed after each case so the next mkfifo does not fail on an existing file.
    RunProcess("/bin/rm", {"-f", dir + "/p"}, opts);
  }
  ProcessOptions opts;
  opts.env = CleanEnv();
  RunProcess("/bin/rm", {"-rf", dir}, opts);
}

TEST(E2ETest, LintReportsThisSystemsTerms) {
  ProcessResult r = Vusk({"lint"});
  EXPECT_EQ(r.status, 1);
  // The leading (.|\n)* allows other report text before the four findings, which name the program
  // and its three groups as non-standard terms.
  EXPECT_THAT(r.out, testing::MatchesRegex("(.|\n)*vusk +unknown top-level term vusk, expected standard noun\n"
                                           " *vusk +unknown subcommand term amt, expected standard term\n"
                                           " *vusk +unknown subcommand term models, expected standard term\n"
                                           " *vusk +unknown subcommand term support, expected standard term\n---\n"));
  EXPECT_EQ(r.err, "Error: command linting failed\n");
}

TEST(E2ETest, GenerateDocs) {
  char tmpl[] = "/tmp/vusk-e2e-docs-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ProcessResult r = Vusk({"generate-docs", "--docs-dir", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  // Docs go to the given directory, and nothing is printed.
  EXPECT_EQ(r.out, "");
  ProcessOptions opts;
  opts.env = CleanEnv();
  ProcessResult cat = RunProcess("/bin/cat", {dir + "/qel.md"}, opts);
  // The top page describes the host CLI, not this program.
  EXPECT_THAT(cat.out, testing::StartsWith("## qel\n\nThe main QEL CLI\n\n"));
  RunProcess("/bin/rm", {"-rf", dir}, opts);

  ProcessOptions in_dir;
  in_dir.env = CleanEnv();
  // From / the default relative docs directory does not exist, so the run fails with the stat
  // error quoted in the message.
  in_dir.cwd = "/";
  ProcessResult missing = RunProcess(VUSK_PROGRAM, {"generate-docs"}, in_dir);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "Error: error reading docs output directory 'docs/cli/commands', make sure directory exists or provide "
            "docs output directory as input value to '--docs-dir' flag: stat docs/cli/commands: no such file or "
            "directory\n");
}

}  // namespace
}  // namespace e2e

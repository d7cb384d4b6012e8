/*
 * Tests how help and usage text is rendered for a plugin, both standalone and when the host passes
 * an invocation context through three environment variables: the invoked group, the invoked
 * command and the mapped source path. ScopedEnv sets those variables for one scope and restores
 * them afterwards, and each test creates one before its Fixture. The Fixture builds the plugin
 * root as the process does and attaches a tree like the real one; tests request help and compare
 * the full text. Later tests call the path-lookup, context and invocation-string helpers directly.
 */
#include "runtime/plugin/usage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "runtime/plugin/plugin.h"

namespace runtime::plugin {
namespace {

using ::testing::HasSubstr;

// Sets (or, for null, removes) environment variables for one scope.
class ScopedEnv {
 public:
  // Records each variable's previous value, or nullopt when it was unset, before changing it, so
  // the destructor can put back exactly what was there.
  explicit ScopedEnv(std::map<std::string, const char*> vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      if (v) setenv(k.c_str(), v, 1);
      else unsetenv(k.c_str());
    }
  }
  // A variable that was unset beforehand is removed again rather than set to an empty value.
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// All three context variables are removed, so help shows the plugin's own command paths.
const std::map<std::string, const char*> kNoContext = {
    {"QEL_CLI_INVOKED_GROUP", nullptr}, {"QEL_CLI_INVOKED_COMMAND", nullptr}, {"QEL_CLI_COMMAND_MAPPED_FROM", nullptr}};
// The host invoked group grp and command mdl, which is mapped from the plugin's models command.
const std::map<std::string, const char*> kMapped = {
    {"QEL_CLI_INVOKED_GROUP", "grp"}, {"QEL_CLI_INVOKED_COMMAND", "mdl"}, {"QEL_CLI_COMMAND_MAPPED_FROM", "models"}};

cli::RunFunc Nothing() {
  return [](cli::Command&, const cli::Args&) -> base::Result<void> { return {}; };
}

// The plugin as the process builds it, with groups shaped like the real ones.
struct Fixture {
  PluginDescriptor d;
  Plugin p;
  std::ostringstream out, err;

  Fixture() {
    d.Name = "vusk";
    d.Description = "Manage model images for Osmara";
    d.Version = "v1.2.3";
    d.Group = "Manage";
    p = *NewPlugin(d);
    // Even with usage silenced here, the unknown-flag test still expects usage text after its
    // error.
    p.Cmd->persistent_pre_run = [](cli::Command& c, const cli::Args&) { c.silence_usage = true; };

    auto models = cli::Command::New("models", "Manage models");
    // Aliases are listed after the group's name, or after the invoked command name in a mapped
    // context.
    models->aliases = {"model", "m"};
    auto push = cli::Command::New("push", "Push a model revision");
    // The second example line carries its own indentation, because help indents only the first
    // line.
    push->example = "qel vusk models push -s h/p -m m -t v1\n  qel vusk models push -x .git";
    push->Flags().String("modelStore", "s", "", "Model store");
    push->Flags().StringArray("exclude", "x", {}, "Exclude patterns");
    push->run = Nothing();
    models->AddCommand(push);
    auto pull = cli::Command::New("pull <dir>", "Pull a model revision");
    pull->run = Nothing();
    models->AddCommand(pull);
    auto repo = cli::Command::New("repo", "Manage repositories");
    auto login = cli::Command::New("login", "Log in");
    login->run = Nothing();
    repo->AddCommand(login);
    models->AddCommand(repo);
    p.Cmd->AddCommand(models);

    auto amt = cli::Command::New("amt", "Mirroring");
    auto amt_pull = cli::Command::New("pull <vuskYamlPath>", "Pull artifacts");
    amt_pull->run = Nothing();
    amt->AddCommand(amt_pull);
    p.Cmd->AddCommand(amt);

    auto support = cli::Command::New("support", "Collect and manage support bundles");
    auto collect = cli::Command::New("collect-bundle", "Collect a support bundle");
    collect->run = Nothing();
    support->AddCommand(collect);
    // topics has no run and no children, so support's help lists it under Additional help topics
    // rather than as a command.
    auto topic = cli::Command::New("topics", "Background reading");
    support->AddCommand(topic);
    p.Cmd->AddCommand(support);
    p.Cmd->SetOut(&out);
    p.Cmd->SetErr(&err);
  }

  // Expects the run to succeed and returns only what it wrote to out; err is not cleared and
  // accumulates across calls.
  std::string Help(const cli::Args& args) {
    out.str("");
    EXPECT_TRUE(p.Execute(args));
    return out.str();
  }
};

// The inherited verbose flag line that closes most help texts here.
const std::string kVerbose = "      --verbose int32   Sets the log level between 0 to 9 for this command invocation.\n";

// With no arguments, the non-runnable root prints its help with the hidden built-ins left out and
// the command path prefixed with qel.
TEST(UsageTest, RootWithoutContext) {
  ScopedEnv env(kNoContext);
  Fixture f;
  EXPECT_EQ(f.Help({}),
            "Manage model images for Osmara\n\n"
            "Usage:\n"
            "  qel vusk [command]\n\n"
            "Available Commands:\n"
            "  amt           Mirroring\n"
            "  models        Manage models\n"
            "  support       Collect and manage support bundles\n\n"
            "Flags:\n"
            "  -h, --help            help for vusk\n" +
                kVerbose +
                "\n"
                "Use \"qel vusk [command] --help\" for more information about a command.\n");
}

TEST(UsageTest, LeafAndGroupWithoutContext) {
  ScopedEnv env(kNoContext);
  Fixture f;
  EXPECT_EQ(f.Help({"models", "push", "--help"}),
            "Push a model revision\n\n"
            "Usage:\n"
            "  qel vusk models push [flags]\n\n"
            "Examples:\n"
            "  qel vusk models push -s h/p -m m -t v1\n  qel vusk models push -x .git\n\n"
            "Flags:\n"
            "  -x, --exclude stringArray   Exclude patterns\n"
            "  -h, --help                  help for push\n"
            "  -s, --modelStore string     Model store\n\n"
            "Global Flags:\n" +
                kVerbose);
  // A group's help lists its aliases and its children, padded more widely than the root's list.
  EXPECT_EQ(f.Help({"models"}),
            "Manage models\n\n"
            "Usage:\n"
            "  qel vusk models [command]\n\n"
            "Aliases:\n"
            "  models, model, m\n\n"
            "Available Commands:\n"
            "  pull        Pull a model revision\n"
            "  push        Push a model revision\n"
            "  repo        Manage repositories\n\n"
            "Flags:\n"
            "  -h, --help   help for models\n\n"
            "Global Flags:\n" +
                kVerbose +
                "\n"
                "Use \"qel vusk models [command] --help\" for more information about a command.\n");
  // A group whose child has no commands lists it as a help topic, by path;
  // the padding counts the paths as they were when the children were attached
  // ("support collect-bundle", before support had a parent).
  EXPECT_THAT(f.Help({"support", "-h"}), HasSubstr("  collect-bundle Collect a support bundle\n"));
  EXPECT_THAT(f.Help({"support", "-h"}),
              HasSubstr("\nAdditional help topics:\n  vusk support topics    Background reading\n\nUse \"qel vusk "
                        "support [command] --help\""));
}

// A group that is also runnable prints both a flags use line and a command use line.
TEST(UsageTest, RunnableGroupHasBothLines) {
  ScopedEnv env(kNoContext);
  Fixture f;
  cli::Command* repo = f.p.Cmd->Find({"models", "repo"}).cmd;
  repo->run = Nothing();
  EXPECT_THAT(f.Help({"models", "repo", "-h"}),
              HasSubstr("Usage:\n  qel vusk models repo [flags]\n\n  qel vusk models repo [command]\n\nAvailable"));
}

// In the mapped context the invocation string qel grp mdl replaces the path up to models, and the
// rest of the path below it is appended. Leaf use lines drop [flags] but keep argument
// placeholders, and the group's aliases begin with mdl.
TEST(UsageTest, MappedContext) {
  ScopedEnv env(kMapped);
  Fixture f;
  std::string push = f.Help({"models", "push", "--help"});
  EXPECT_THAT(push, HasSubstr("Usage:\n  qel grp mdl push\n\nExamples:"));
  EXPECT_THAT(f.Help({"models", "pull", "--help"}), HasSubstr("Usage:\n  qel grp mdl pull <dir>\n\nFlags:"));
  EXPECT_THAT(f.Help({"models", "repo", "login", "--help"}), HasSubstr("Usage:\n  qel grp mdl repo login\n"));
  std::string models = f.Help({"models", "--help"});
  EXPECT_THAT(models, HasSubstr("Usage:\n  qel grp mdl [command]\n\nAliases:\n  mdl, model, m\n"));
  EXPECT_THAT(models, HasSubstr("Use \"qel grp mdl [command] --help\" for more information"));
  // Outside the mapped subtree the invocation string stands alone.
  EXPECT_THAT(f.Help({"support", "--help"}), HasSubstr("Usage:\n  qel grp mdl [command]\n"));
  EXPECT_THAT(f.Help({"support", "collect-bundle", "--help"}), HasSubstr("Usage:\n  qel grp mdl\n\nFlags:"));
  EXPECT_THAT(f.Help({"amt", "pull", "-h"}), HasSubstr("Usage:\n  qel grp mdl\n\nFlags:"));
}

// A flag error prints its message and then the same context-aware usage on err, ending with the
// global flags block.
TEST(UsageTest, ErrorUsageFollowsContext) {
  ScopedEnv env(kMapped);
  Fixture f;
  EXPECT_FALSE(f.p.Execute({"models", "push", "--nope"}));
  EXPECT_THAT(f.err.str(), testing::StartsWith("Error: unknown flag: --nope\nUsage:\n  qel grp mdl push\n"));
  EXPECT_THAT(f.err.str(), testing::EndsWith(kVerbose + "\n"));
}

// hierarchyFromMappedCommandPath returns the names from below the mapped path down to the command.
// It fails when the command is not under that path or the path names a missing command, and
// aliases are not matched; an empty path starts at the root.
TEST(UsageTest, HierarchyAndLookups) {
  ScopedEnv env(kNoContext);
  Fixture f;
  cli::Command& root = *f.p.Cmd;
  cli::Command* login = root.Find({"models", "repo", "login"}).cmd;
  cli::Command* models = root.Find({"models"}).cmd;
  struct Case {
    std::string path;
    cli::Command* cmd;
    bool ok;
    std::vector<std::string> names;
  } cases[] = {
      {"models", login, true, {"repo", "login"}},
      {"models repo", login, true, {"login"}},
      {"models", models, true, {}},
      {"", login, true, {"models", "repo", "login"}},
      {"support", login, false, {}},
      {"models nothing", login, false, {}},
      {"m", login, false, {}},  // aliases do not count
  };
  for (const auto& c : cases) {
    auto r = hierarchyFromMappedCommandPath(c.path, *c.cmd);
    EXPECT_EQ(r.has_value(), c.ok) << c.path;
    if (r) {
      EXPECT_EQ(*r, c.names) << c.path;
    } else {
      EXPECT_EQ(r.error().Message(), "fail to locate mapped command path '" + c.path + "'");
    }
  }
  // findSubCommandByHierarchy returns the deepest parent reached when a name below it is missing,
  // a null parent when the first name misses, and the root itself for an empty hierarchy.
  auto found = findSubCommandByHierarchy(root, {"models", "nothing"}, matchOnCommandName);
  EXPECT_EQ(found.found, nullptr);
  EXPECT_EQ(found.parent, models);
  found = findSubCommandByHierarchy(root, {"nothing", "push"}, matchOnCommandName);
  EXPECT_EQ(found.found, nullptr);
  EXPECT_EQ(found.parent, nullptr);
  found = findSubCommandByHierarchy(root, {}, matchOnCommandName);
  EXPECT_EQ(found.found, &root);
  EXPECT_EQ(found.parent, nullptr);

  // Blank and whitespace-only parts are dropped and the rest are joined by single spaces, keeping
  // the leading spaces of the first part.
  EXPECT_EQ(buildInvocationString({"  qel", " ", "", "grp", "mdl x"}), "  qel grp mdl x");
}

// A context exists only when the group or command names something. An empty group with no command
// gives none, while a blank group with a command gives a context whose invocation string is just
// the command, without the qel that help adds.
TEST(UsageTest, InvocationContextFromEnvironment) {
  {
    ScopedEnv env({{"QEL_CLI_INVOKED_GROUP", ""},
                   {"QEL_CLI_INVOKED_COMMAND", nullptr},
                   {"QEL_CLI_COMMAND_MAPPED_FROM", "models"}});
    EXPECT_FALSE(GetInvocationContext().has_value());
  }
  {
    ScopedEnv env(
        {{"QEL_CLI_INVOKED_GROUP", " "}, {"QEL_CLI_INVOKED_COMMAND", "mdl"}, {"QEL_CLI_COMMAND_MAPPED_FROM", nullptr}});
    auto ctx = GetInvocationContext();
    ASSERT_TRUE(ctx.has_value());
    EXPECT_EQ(ctx->CLIInvocationString(), "mdl");
    EXPECT_EQ(ctx->InvokedCommandName(), "mdl");
    EXPECT_EQ(ctx->MappedSourceCommandPath(), "");
  }
}

TEST(UsageTest, RootShownUnderHostPath) {
  // A plugin root mapped to a destination that starts with the host's name.
  ScopedEnv env(kNoContext);
  PluginDescriptor d;
  d.Name = "vusk";
  d.Description = "x";
  d.Version = "dev";
  d.Group = "Manage";
  d.Aliases = {"vk"};
  // The last root mapping is used, so the root's command path becomes qel tools.
  d.CommandMap = {{"", "first", "", "", {}}, {"", "qel tools", "", "", {}}};
  auto p = *NewPlugin(d);
  auto child = cli::Command::New("run", "Run");
  child->run = Nothing();
  p.Cmd->AddCommand(child);
  EXPECT_EQ(p.Cmd->CommandPath(), "qel tools");
  std::string usage = printHelp(*p.Cmd);
  // Usage prefixes qel even to a command path that already starts with qel, the closing hint uses
  // the path alone, and the aliases list the command path before the descriptor's aliases.
  EXPECT_THAT(usage, HasSubstr("Usage:\n  qel qel tools [command]\n"));
  EXPECT_THAT(usage, HasSubstr("Aliases:\n  qel tools, vk\n"));
  EXPECT_THAT(usage, testing::EndsWith("\nUse \"qel tools [command] --help\" for more information about a command.\n"));
}

}  // namespace
}  // namespace runtime::plugin

/*
 * Exercises the plugin's lint and generate-docs commands end to end. Each test builds a plugin
 * root from a descriptor through the Plug helper, attaches command trees to it, runs a subcommand
 * against captured output streams and checks the text. Lint tests compare the reported term and
 * flag problems with the standard word list. Docs tests write Markdown pages into a fresh
 * temporary directory that DocsTest creates in SetUp and removes in TearDown. Plug builds its
 * Plugin lazily on the first Root call, so descriptor fields such as CommandMap must be set before
 * AddGroups or Root is called.
 */
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/plugin/docs.h"
#include "runtime/plugin/lint/lint.h"
#include "runtime/plugin/plugin.h"

namespace runtime::plugin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Returns a run function that succeeds without doing anything; having one is what makes a command
// runnable, which decides whether its docs page gets a use line.
cli::RunFunc Nothing() {
  return [](cli::Command&, const cli::Args&) -> base::Result<void> { return {}; };
}

// Builds a runnable leaf; use may carry argument placeholders after the name, as in "pull
// <vuskYamlPath>", which lint reduces to the first word through rawUse.
std::shared_ptr<cli::Command> Leaf(const std::string& use, const std::string& short_help = "") {
  auto c = cli::Command::New(use, short_help);
  c->run = Nothing();
  return c;
}

// Holds a descriptor, the plugin built from it on demand, and the two streams the plugin writes to
// during each Exec.
struct Plug {
  PluginDescriptor d;
  // Stays empty until Root is first called, so tests can still change d after construction.
  std::optional<Plugin> p;
  std::ostringstream out, err;

  // Fills each field that validation requires, with a valid semantic version, so NewPlugin
  // succeeds on this descriptor.
  explicit Plug(const std::string& name) {
    d.Name = name;
    d.Description = "Manage model images for Osmara";
    d.Version = "v1.2.3";
    d.Group = "Manage";
  }
  cli::Command& Root() {
    if (!p) {
      // The result is dereferenced without a check, so this relies on d still passing validation;
      // silencing usage keeps error output to the single Error line the tests compare.
      p = *NewPlugin(d);
      // As the process entry does.
      p->Cmd->persistent_pre_run = [](cli::Command& c, const cli::Args&) { c.silence_usage = true; };
    }
    return *p->Cmd;
  }
  // The groups shaped like this system's: no flags of their own.
  void AddGroups() {
    // Builds three groups under the root: models, holding push, pull and a nested repo group, then
    // amt and support. None of the groups is runnable; their names are the terms lint rejects and
    // the tree that docs are generated from.
    auto models = cli::Command::New("models", "Manage models");
    auto push = Leaf("push", "Push a model revision");
    push->example = "qel vusk models push -s h/p";
    // modelStore is not a standard flag word, yet lint is expected not to report it: models has no
    // flags of its own, and a subtree below a flagless command is not flag-checked.
    push->Flags().String("modelStore", "s", "", "Model store");
    models->AddCommand(push);
    models->AddCommand(Leaf("pull", "Pull a model revision"));
    auto repo = cli::Command::New("repo", "Manage repositories");
    repo->AddCommand(Leaf("login", "Log in"));
    models->AddCommand(repo);
    Root().AddCommand(models);
    auto amt = cli::Command::New("amt", "Mirroring");
    amt->long_help = "Mirroring artifacts";
    // Lint reads this term as pull, and the docs page name uses only the name as well.
    amt->AddCommand(Leaf("pull <vuskYamlPath>", "Pull artifacts"));
    Root().AddCommand(amt);
    auto support = cli::Command::New("support", "Support bundles");
    support->AddCommand(Leaf("collect-bundle", "Collect"));
    Root().AddCommand(support);
  }
  // Empties both streams and rebinds them before each run, so every call's output is inspected on
  // its own; returns whether Execute succeeded.
  bool Exec(const cli::Args& args) {
    out.str("");
    err.str("");
    Root().SetOut(&out);
    Root().SetErr(&err);
    return p->Execute(args).has_value();
  }
};

// With the built-in word list, the plugin name and each group name are non-standard, so lint
// prints one line per term, ordered by name, ends with a --- line and fails.
TEST(LintTest, ThisSystemFailsOnItsTerms) {
  Plug s("vusk");
  s.AddGroups();
  // The extra argument is accepted and ignored by lint.
  EXPECT_FALSE(s.Exec({"lint", "ignored"}));
  EXPECT_THAT(s.out.str(),
              testing::MatchesRegex("(.|\n)*vusk +unknown top-level term vusk, expected standard noun\n"
                                    " *vusk +unknown subcommand term amt, expected standard term\n"
                                    " *vusk +unknown subcommand term models, expected standard term\n"
                                    " *vusk +unknown subcommand term support, expected standard term\n---\n"));
  // Built-in command names, built-in flags and the unchecked modelStore flag must not appear as
  // reported terms; a reported term would show as a space, the name and a comma.
  for (const char* passes : {"describe", "version", "info", "generate-docs", "post-install", "completion", "lint",
                             "help", "docs-dir", "verbose", "modelStore"})
    EXPECT_THAT(s.out.str(), Not(HasSubstr(std::string(" ") + passes + ","))) << passes;
  // The failure goes to err as one line with no usage text, because the pre-run hook set
  // silence_usage.
  EXPECT_EQ(s.err.str(), "Error: command linting failed\n");
}

// package is a standard noun, so the root term passes and the tree below exercises each rule of
// the flag pass.
TEST(LintTest, FlagChecks) {
  Plug s("package");  // a standard noun
  cli::Command& root = s.Root();
  auto get = Leaf("get NAME");
  get->Flags().String("frob", "", "", "bad");
  get->Flags().Bool("zap", "", false, "bad");
  get->Flags().String("output", "o", "", "standard");
  // no-lint exempts the local flag odd, but the persistent flag weird below still appears in the
  // expected output as an unexpected global flag.
  get->Flags().String("odd", "", "", "skipped").annotations["no-lint"] = {"true"};
  get->PersistentFlags().String("weird", "", "", "persistent").annotations["no-lint"] = {"true"};
  root.AddCommand(get);
  auto list = Leaf("list");
  // namespace is a standard global flag, and a parent with only persistent flags still has its
  // children checked, so show's bogus flag is reported.
  list->PersistentFlags().String("namespace", "n", "", "standard global");
  auto show = Leaf("show");
  show->Flags().String("bogus", "", "", "below a persistent-only parent");
  list->AddCommand(show);
  root.AddCommand(list);
  auto del = Leaf("delete");  // no flags: its subtree is not flag-checked
  auto hidden_bad = Leaf("x");
  hidden_bad->Flags().String("unseen", "", "", "never checked");
  del->AddCommand(hidden_bad);
  root.AddCommand(del);
  auto inner_lint = Leaf("lint");
  inner_lint->Flags().String("also-unseen", "", "", "skipped with its command");
  list->AddCommand(inner_lint);
  root.AddCommand(Leaf("Install"));  // case-sensitive

  // Reports are matched by regex because the column padding between command and message can vary.
  EXPECT_FALSE(s.Exec({"lint"}));
  const std::string out = s.out.str();
  for (const char* want : {"package +unknown subcommand term Install, expected standard term",
                           "get NAME +unexpected flag frob, expected standard flag",
                           "get NAME +unexpected flag zap, expected standard flag",
                           "get NAME +unexpected global flag weird, expected standard flag",
                           "show +unexpected flag bogus, expected standard flag"})
    EXPECT_THAT(out, testing::ContainsRegex(want)) << want;
  // The first pattern makes sure frob is reported only once; the rest cover the exempt, standard,
  // unreached and built-in names, and top-level shows that the root term passed.
  for (const char* never : {"frob, expected standard flag\n.*frob", "odd", "output", "unseen", "namespace", "top-level",
                            "verbose", "terms delete"})
    EXPECT_THAT(out, Not(testing::ContainsRegex(never))) << never;
}

// A tree using only standard words makes lint succeed and write nothing to either stream.
TEST(LintTest, CleanTreePrintsNothing) {
  Plug s("package");
  auto get = Leaf("get");
  get->Flags().String("output", "o", "", "standard");
  s.Root().AddCommand(get);
  EXPECT_TRUE(s.Exec({"lint"}));
  EXPECT_EQ(s.out.str(), "");
  EXPECT_EQ(s.err.str(), "");

  // A root marked no-lint skips the term checks only.
  Plug t("vusk");
  t.Root().annotations["no-lint"] = "";
  // A persistent flag on the root is checked against the global flag list, so shout is reported.
  t.Root().PersistentFlags().Bool("shout", "", false, "not a global flag");
  EXPECT_FALSE(t.Exec({"lint"}));
  EXPECT_THAT(t.out.str(), HasSubstr("unexpected global flag shout"));
  // No term line appears even though vusk is not a standard noun.
  EXPECT_THAT(t.out.str(), Not(HasSubstr("term")));
}

// Decodes the embedded word list into four lists, with exact counts for verbs and global flags and
// lower bounds for nouns and command flags. Lookups are case-sensitive.
TEST(LintTest, WordList) {
  auto t = lint::decodeTerms(lint::kPluginWords);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Verbs.size(), 46u);
  EXPECT_EQ(t->GlobalFlags.size(), 17u);
  EXPECT_GE(t->Nouns.size(), 118u);
  EXPECT_GE(t->CmdFlags.size(), 221u);
  EXPECT_TRUE(lint::contains(t->Nouns, "post-install"));
  EXPECT_TRUE(lint::contains(t->CmdFlags, "docs-dir"));
  EXPECT_FALSE(lint::contains(t->Verbs, "Install"));
  // The parser rejects a document with an unknown top-level key, and a list item that appears
  // outside any key.
  EXPECT_FALSE(lint::decodeTerms("nouns:\n  - a\nbogus: x\n"));
  EXPECT_FALSE(lint::decodeTerms("  - orphan\n"));
  // rawUse keeps the first word of a use string, and a blank string gives an empty result.
  EXPECT_EQ(lint::rawUse("pull <vuskYamlPath>"), "pull");
  EXPECT_EQ(lint::rawUse("   "), "");
}

// Gives each docs test its own directory made by mkdtemp, deleted together with its contents after
// the test.
class DocsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vusk-docs-test-XXXXXX";
    // mkdtemp rewrites the XXXXXX suffix in place, so tmpl holds the created path after the call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Sorts the file names because directory_iterator yields them in no fixed order.
  std::vector<std::string> Pages() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Read(const std::string& name) const {
    std::ifstream f(dir_ + "/" + name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string dir_;
};

// Page names are the command path joined with underscores, starting from the host root qel that
// the generator places above the plugin; the hidden built-ins get no page.
TEST_F(DocsTest, PagesOfThisSystem) {
  Plug s("vusk");
  s.AddGroups();
  // Successful generation writes nothing to out.
  ASSERT_TRUE(s.Exec({"generate-docs", "--docs-dir", dir_})) << s.err.str();
  EXPECT_EQ(s.out.str(), "");
  EXPECT_EQ(Pages(),
            (std::vector<std::string>{"qel.md", "qel_vusk.md", "qel_vusk_amt.md", "qel_vusk_amt_pull.md",
                                      "qel_vusk_models.md", "qel_vusk_models_pull.md", "qel_vusk_models_push.md",
                                      "qel_vusk_models_repo.md", "qel_vusk_models_repo_login.md", "qel_vusk_support.md",
                                      "qel_vusk_support_collect-bundle.md"}));
  // The host root page links only the plugin, with the descriptor's description as its short help.
  EXPECT_EQ(Read("qel.md"),
            "## qel\n\nThe main QEL CLI\n\n"
            "### Options\n\n```\n  -h, --help   help for qel\n```\n\n"
            "### SEE ALSO\n\n"
            "* [qel vusk](qel_vusk.md)\t - Manage model images for Osmara\n\n");
  // A runnable leaf page shows its use line with [flags] and its example, then its local flags
  // sorted by long name including help, and then verbose inherited from the plugin root.
  EXPECT_EQ(Read("qel_vusk_models_push.md"),
            "## qel vusk models push\n\nPush a model revision\n\n"
            "```\nqel vusk models push [flags]\n```\n\n"
            "### Examples\n\n```\nqel vusk models push -s h/p\n```\n\n"
            "### Options\n\n```\n"
            "  -h, --help                help for push\n"
            "  -s, --modelStore string   Model store\n"
            "```\n\n"
            "### Options inherited from parent commands\n\n```\n"
            "      --verbose int32   Sets the log level between 0 to 9 for this command invocation.\n"
            "```\n\n"
            "### SEE ALSO\n\n"
            "* [qel vusk models](qel_vusk_models.md)\t - Manage models\n\n");
  const std::string root = Read("qel_vusk.md");
  EXPECT_THAT(root, testing::StartsWith("## qel vusk\n\nManage model images for Osmara\n\n### Options\n"));
  EXPECT_THAT(root, Not(HasSubstr("```\nqel vusk")));  // not runnable: no use line
  EXPECT_THAT(root, HasSubstr("### SEE ALSO\n\n* [qel](qel.md)\t - The main QEL CLI\n"
                              "* [qel vusk amt](qel_vusk_amt.md)\t - Mirroring\n"
                              "* [qel vusk models](qel_vusk_models.md)\t - Manage models\n"
                              "* [qel vusk support](qel_vusk_support.md)\t - Support bundles\n\n"));
  // A group with long help gets a Synopsis section holding that text.
  EXPECT_THAT(Read("qel_vusk_amt.md"), HasSubstr("### Synopsis\n\nMirroring artifacts\n\n"));
  // The built-in commands are hidden, so none of them is linked from the plugin's page.
  for (const char* hidden :
       {"describe", "version", "info", "post-install", "generate-docs", "lint", "completion", "help"})
    EXPECT_THAT(root, Not(HasSubstr(std::string("vusk ") + hidden))) << hidden;
  // The plugin root is its own tree's root again.
  EXPECT_FALSE(s.Root().HasParent());
}

// Each CommandMap entry (source path, destination path, overrides, description, aliases) grafts a
// copy of the source command at the destination in the docs tree.
TEST_F(DocsTest, CommandMapGraftsCopies) {
  Plug s("vusk");
  s.d.CommandMap = {{"models push", "grp push", "", "Pushes", {"p"}}, {"models", "grp models", "", "", {}}};
  s.AddGroups();
  ASSERT_TRUE(s.Exec({"generate-docs", "-d", dir_})) << s.err.str();
  auto pages = Pages();
  // Mapping models brings its whole subtree under grp and creates intermediate pages such as
  // qel_grp.md, while the original vusk pages remain.
  for (const char* want : {"qel_grp.md", "qel_grp_models.md", "qel_grp_models_push.md", "qel_grp_models_repo_login.md",
                           "qel_grp_push.md", "qel_vusk_models_push.md"})
    EXPECT_THAT(pages, testing::Contains(want));
  // Checks the descriptor's own vector, which generation reorders by source path.
  EXPECT_EQ(s.d.CommandMap[0].SourceCommandPath, "models push");  // sorted descending
  // The mapped description replaces the short help, and the use line shows the destination path.
  EXPECT_THAT(Read("qel_grp_push.md"), testing::StartsWith("## qel grp push\n\nPushes\n\n```\nqel grp push [flags]\n"));
  // An empty mapped description keeps the source command's short help in the parent's link list.
  EXPECT_THAT(Read("qel_grp.md"), HasSubstr("* [qel grp models](qel_grp_models.md)\t - Manage models\n"));
  // The plugin's own tree is unchanged.
  EXPECT_EQ(s.Root().Find({"models", "push"}).cmd->CommandPath(), "vusk models push");
}

// An empty source path maps the plugin root itself, so all its pages move under the destination
// and no qel_vusk.md is written.
TEST_F(DocsTest, RootMappedElsewhereHidesThePlugin) {
  Plug s("vusk");
  s.d.CommandMap = {{"", "tools vusk", "", "", {}}};
  s.AddGroups();
  ASSERT_TRUE(s.Exec({"generate-docs", "-d", dir_})) << s.err.str();
  auto pages = Pages();
  EXPECT_THAT(pages, testing::Contains("qel_tools_vusk_models_push.md"));
  EXPECT_THAT(pages, Not(testing::Contains("qel_vusk.md")));
}

// The shared part of the message that follows the quoted directory path.
TEST_F(DocsTest, DirectoryErrors) {
  const std::string prefix =
      "', make sure directory exists or provide docs output directory as input value to '--docs-dir' flag";
  {
    Plug s("vusk");
    s.AddGroups();
    // A missing directory fails with the stat error appended after a colon.
    EXPECT_FALSE(s.Exec({"generate-docs", "-d", dir_ + "/missing"}));
    EXPECT_EQ(s.err.str(), "Error: error reading docs output directory '" + dir_ + "/missing" + prefix + ": stat " +
                               dir_ + "/missing: no such file or directory\n");
  }
  {
    // An existing regular file fails with the same message but with no cause appended.
    std::ofstream(dir_ + "/file") << "x";
    Plug s("vusk");
    s.AddGroups();
    EXPECT_FALSE(s.Exec({"generate-docs", "-d", dir_ + "/file"}));
    EXPECT_EQ(s.err.str(), "Error: error reading docs output directory '" + dir_ + "/file" + prefix + "\n");
  }
  {
    // An empty value means the default, below the current directory.
    fs::create_directories(dir_ + "/docs/cli/commands");
    // The default directory is created beforehand, since a missing one fails as above; the working
    // directory is restored right after the run, before the checks, so later tests and TearDown
    // see the usual one.
    auto old = fs::current_path();
    fs::current_path(dir_);
    Plug s("vusk");
    s.AddGroups();
    bool ok = s.Exec({"generate-docs", "--docs-dir="});
    fs::current_path(old);
    EXPECT_TRUE(ok) << s.err.str();
    EXPECT_TRUE(fs::exists(dir_ + "/docs/cli/commands/qel_vusk.md"));
  }
  // Root ignores permission bits, so the unwritable-directory case runs only for other users.
  if (geteuid() != 0) {
    fs::create_directories(dir_ + "/ro");
    // Read and search permission only, so checking the directory succeeds but opening a page for
    // writing fails.
    fs::permissions(dir_ + "/ro", fs::perms::owner_read | fs::perms::owner_exec);
    Plug s("vusk");
    s.AddGroups();
    EXPECT_FALSE(s.Exec({"generate-docs", "-d", dir_ + "/ro"}));
    EXPECT_THAT(s.err.str(), testing::StartsWith("Error: error generating docs \"open "));
    // Restores write permission so that TearDown's remove_all can delete the directory.
    fs::permissions(dir_ + "/ro", fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace runtime::plugin

/*
 * Drives a small command tree end to end and checks the exact text it prints. Tree builds the
 * tree, binds the root's persistent verbose flag to a member, and records each hook and run in
 * trace. Exec points the root's output and error streams at fresh string streams, runs Execute on
 * the arguments, and returns both texts with success. Flag values and trace live in the Tree, so
 * most cases build a new Tree to keep one run's state out of the next.
 */
#include "lib/cli/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "lib/base/duration.h"
#include "lib/base/strings.h"

namespace cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What one Execute left: standard output, standard error, and whether it returned a value rather
// than an error.
struct Outcome {
  std::string out, err;
  bool ok;
};

// A small tree that exercises every feature: a root with a persistent flag and
// a pre-run hook, a runnable command with every flag type, argument checks,
// required flags and groups, a group with an aliased and a hidden child.
struct Tree {
  std::shared_ptr<Command> root = Command::New("app", "An app");
  std::vector<std::string> trace;
  // Written through the root's persistent flag, which sets it to the default 0 on registration and
  // to any parsed value later.
  int32_t verbose = 0;

  // Defaults to true so the root's help lists no completion command; Tree(false) shows it.
  explicit Tree(bool hide_completion = true) {
    root->hide_completion_command = hide_completion;
    root->PersistentFlags().Int32("verbose", "v", 0, "Log level", &verbose);
    // The hook receives the command actually being run, not the root, so a run of leaf records
    // "pre:leaf".
    root->persistent_pre_run = [this](Command& c, const Args&) { trace.push_back("pre:" + c.Name()); };

    // Only the first word of the use text is the name; "NAME" appears in the usage line "app get
    // NAME [flags]".
    auto get = Command::New("get NAME", "Get a thing");
    get->example = "  app get one";
    get->Flags().String("output", "o", "table", "Output format");
    get->Flags().StringArray("tag", "t", {"latest"}, "Tags");
    get->Flags().Bool("force", "f", false, "Force it");
    get->Flags().Duration("timeout", "", std::chrono::minutes(5), "Timeout");
    get->Flags().Int32("limit", "", 0, "Limit");
    get->args = MaximumNArgs(2);
    // Prints every flag on one line, so each case's expected output shows what parsing produced.
    // "changed" reports whether --output was given, not its value.
    get->run = [this](Command& c, const Args& args) -> base::Result<void> {
      auto& out = c.OutOrStdout();
      out << "args=" << base::FormatList(args) << " output=" << c.Flags().Lookup("output")->GetString()
          << " tag=" << base::FormatList(c.Flags().Lookup("tag")->GetStringArray())
          << " force=" << c.Flags().Lookup("force")->GetBool()
          << " timeout=" << base::FormatDuration(c.Flags().Lookup("timeout")->GetDuration())
          << " limit=" << c.Flags().Lookup("limit")->GetInt32() << " verbose=" << verbose
          << " changed=" << c.Flags().Lookup("output")->Changed() << "\n";
      trace.push_back("run:get");
      return {};
    };
    root->AddCommand(get);

    auto put = Command::New("put", "Put a thing");
    put->args = ExactArgs(1);
    // put carries every kind of flag check: req and other are required, a and b exclude each
    // other, and at least one of x and y must be set.
    put->Flags().String("req", "", "", "Required");
    put->Flags().String("other", "", "", "Also required");
    put->Flags().Bool("a", "", false, "A");
    put->Flags().Bool("b", "", false, "B");
    put->Flags().String("x", "", "", "X");
    put->Flags().String("y", "", "", "Y");
    (void)put->MarkFlagRequired("req");
    (void)put->MarkFlagRequired("other");
    put->MarkFlagsMutuallyExclusive({"a", "b"});
    put->MarkFlagsOneRequired({"x", "y"});
    put->run = [this](Command&, const Args&) -> base::Result<void> {
      trace.push_back("run:put");
      // Always fails, so the case that passes every earlier check shows how an error from run is
      // reported.
      return base::Fail("put failed: no room");
    };
    root->AddCommand(put);

    auto grp = Command::New("grp", "A group");
    grp->aliases = {"g"};
    auto leaf = Command::New("leaf", "A leaf");
    leaf->aliases = {"lf"};
    leaf->run = [this](Command& c, const Args& args) -> base::Result<void> {
      c.OutOrStdout() << "leaf " << base::FormatList(args) << "\n";
      trace.push_back("run:leaf");
      return {};
    };
    grp->AddCommand(leaf);
    auto secret = Command::New("secret", "Hidden");
    // Hidden, so grp's help lists only leaf, though secret can still run.
    secret->hidden = true;
    secret->run = [](Command&, const Args&) -> base::Result<void> { return {}; };
    grp->AddCommand(secret);
    root->AddCommand(grp);

    auto old = Command::New("old", "Old one");
    // Still runs, but prints a deprecation notice on standard error and is left out of the root's
    // command list.
    old->deprecated = "use get";
    old->run = [](Command&, const Args&) -> base::Result<void> { return {}; };
    root->AddCommand(old);
  }

  Outcome Exec(const Args& args) {
    std::ostringstream out, err;
    // Streams are set on each call, so the same Tree can be run several times with separate
    // captures.
    root->SetOut(&out);
    root->SetErr(&err);
    auto r = root->Execute(args);
    return {out.str(), err.str(), r.has_value()};
  }
};

TEST(CommandTest, FlagsAndArgsReachTheRunFunction) {
  // In order, the cases show: flags may follow positional arguments; a later -fv2 overrides the
  // earlier --verbose 3; 0x10 is read as 16; "--" makes the rest arguments; and a lone "-" is an
  // argument.
  struct Case {
    Args args;
    std::string out;
  } cases[] = {
      {{"get"}, "args=[] output=table tag=[latest] force=0 timeout=5m0s limit=0 verbose=0 changed=0\n"},
      {{"get", "a", "-o", "json", "b"},
       "args=[a b] output=json tag=[latest] force=0 timeout=5m0s limit=0 verbose=0 changed=1\n"},
      {{"--verbose", "3", "get", "--output=yaml", "-t", "x", "--tag=y", "-fv2", "--timeout", "90s", "--limit", "0x10"},
       "args=[] output=yaml tag=[x y] force=1 timeout=1m30s limit=16 verbose=2 changed=1\n"},
      {{"get", "-ojson", "--force=false", "--", "-x", "--y"},
       "args=[-x --y] output=json tag=[latest] force=0 timeout=5m0s limit=0 verbose=0 changed=1\n"},
      {{"get", "-o=wide", "-"}, "args=[-] output=wide tag=[latest] force=0 timeout=5m0s limit=0 verbose=0 changed=1\n"},
  };
  for (const auto& c : cases) {
    // A fresh Tree per case, because parsed flag values stay in the tree.
    Tree t;
    Outcome r = t.Exec(c.args);
    EXPECT_TRUE(r.ok) << base::FormatList(c.args) << r.err;
    EXPECT_EQ(r.out, c.out) << base::FormatList(c.args);
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandTest, AliasesAndGroups) {
  Tree t;
  // Aliases resolve at both levels, and the root's persistent hook runs before leaf's run.
  EXPECT_EQ(t.Exec({"g", "lf", "x"}).out, "leaf [x]\n");
  EXPECT_EQ(t.trace, (std::vector<std::string>{"pre:leaf", "run:leaf"}));
  // A group with no run prints its own help and succeeds. Aliases are listed as "grp, g", secret
  // is omitted, and the root's verbose flag appears under Global Flags.
  Outcome r = Tree().Exec({"grp"});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out,
            "A group\n\n"
            "Usage:\n  app grp [command]\n\n"
            "Aliases:\n  grp, g\n\n"
            "Available Commands:\n  leaf        A leaf\n\n"
            "Flags:\n  -h, --help   help for grp\n\n"
            "Global Flags:\n  -v, --verbose int32   Log level\n\n"
            "Use \"app grp [command] --help\" for more information about a command.\n");
}

// Errors found before the run (flags, argument counts) come with usage text,
// later ones without; unknown commands name the command to ask for help.
TEST(CommandTest, ErrorsAndUsage) {
  // "gett" is close enough to get to be suggested. Escape and bell characters are printed as \x1b
  // and \a. Missing required flags are named in sorted order, "other" before "req".
  struct Case {
    Args args;
    std::string err_head;  // the first line(s) of standard error
    bool with_usage;
  } cases[] = {
      {{"nope"}, "Error: unknown command \"nope\" for \"app\"\nRun 'app --help' for usage.\n", false},
      {{"gett"},
       "Error: unknown command \"gett\" for \"app\"\n\nDid you mean this?\n\tget\n\nRun 'app --help' for usage.\n",
       false},
      {{"grp", "nope"}, "Error: unknown command \"nope\" for \"app grp\"\nRun 'app grp --help' for usage.\n", false},
      {{"get", "--bogus"}, "Error: unknown flag: --bogus\n", true},
      // Whatever a message carries, no control character reaches the terminal.
      {{"get", "--bo\x1b]0;X\agus"}, "Error: unknown flag: --bo\\x1b]0;X\\agus\n", true},
      {{"get", "-z"}, "Error: unknown shorthand flag: 'z' in -z\n", true},
      {{"get", "--output"}, "Error: flag needs an argument: --output\n", true},
      {{"get", "-o"}, "Error: flag needs an argument: 'o' in -o\n", true},
      {{"get", "--limit", "many"},
       "Error: invalid argument \"many\" for \"--limit\" flag: strconv.ParseInt: parsing \"many\": invalid syntax\n",
       true},
      {{"get", "-f=maybe"},
       "Error: invalid argument \"maybe\" for \"-f, --force\" flag: strconv.ParseBool: parsing \"maybe\": invalid "
       "syntax\n",
       true},
      {{"get", "--timeout", "5"},
       "Error: invalid argument \"5\" for \"--timeout\" flag: time: missing unit in duration \"5\"\n",
       true},
      {{"get", "a", "b", "c"}, "Error: accepts at most 2 arg(s), received 3\n", true},
      {{"put"}, "Error: accepts 1 arg(s), received 0\n", true},
      {{"put", "p"}, "Error: required flag(s) \"other\", \"req\" not set\n", true},
      {{"put", "p", "--req=1", "--other=2"}, "Error: at least one of the flags in the group [x y] is required\n", true},
      {{"put", "p", "--req=1", "--other=2", "--x=1", "--a", "--b"},
       "Error: if any flags in the group [a b] are set none of the others can be; [a b] were all set\n",
       true},
      {{"put", "p", "--req=1", "--other=2", "--y=1"}, "Error: put failed: no room\n", true},
  };
  // Each case builds a fresh Tree; no failure writes anything to standard output.
  for (const auto& c : cases) {
    Tree t;
    Outcome r = t.Exec(c.args);
    SCOPED_TRACE(base::FormatList(c.args));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "");
    ASSERT_THAT(r.err, testing::StartsWith(c.err_head));
    // What follows the expected head is the usage text or nothing at all.
    std::string rest = r.err.substr(c.err_head.size());
    if (c.with_usage) {
      EXPECT_THAT(rest, testing::StartsWith("Usage:\n  app "));
      EXPECT_THAT(rest, testing::EndsWith("\n\n"));
    } else {
      EXPECT_EQ(rest, "");
    }
  }
}

TEST(CommandTest, ExecutionOrder) {
  {
    // The argument check comes before the pre-run hook, required flags after.
    Tree t;
    // Zero arguments fail the ExactArgs(1) check before the hook, so trace stays empty.
    t.Exec({"put"});
    EXPECT_TRUE(t.trace.empty());
    // One argument passes the count, so the hook runs; the required flags then fail, so run is
    // never recorded.
    t.Exec({"put", "p"});
    EXPECT_EQ(t.trace, (std::vector<std::string>{"pre:put"}));
  }
  {
    // A hook that silences usage takes it off every error found after it.
    Tree t;
    // The hook sets silence_usage on the command it receives, which here is put.
    t.root->persistent_pre_run = [](Command& c, const Args&) { c.silence_usage = true; };
    EXPECT_EQ(t.Exec({"put", "p"}).err, "Error: required flag(s) \"other\", \"req\" not set\n");
    Tree u;
    // Same hook, but the argument count fails before the hook can run, so usage is still printed.
    u.root->persistent_pre_run = t.root->persistent_pre_run;
    EXPECT_THAT(u.Exec({"put"}).err, HasSubstr("Usage:"));
  }
  {
    // Help wins over everything but a flag that does not parse.
    Tree t;
    // --help prints help and succeeds even with more arguments than ExactArgs(1) allows, and
    // neither hook nor run is called.
    Outcome r = t.Exec({"put", "--help", "a", "b"});
    EXPECT_TRUE(r.ok);
    EXPECT_THAT(r.out, testing::StartsWith("Put a thing\n\nUsage:\n  app put [flags]\n"));
    EXPECT_TRUE(t.trace.empty());
    // An unknown flag is refused even when -h is also given.
    EXPECT_FALSE(t.Exec({"put", "--nope", "-h"}).ok);
  }
}

TEST(CommandTest, HelpFlagAndHelpCommand) {
  Tree t;
  Outcome r = t.Exec({"get", "-h"});
  EXPECT_TRUE(r.ok);
  // Flags are sorted by long name and -h is added automatically. Defaults are shown only when not
  // zero, so limit 0 and force false show none. Columns align to the longest entry.
  EXPECT_EQ(r.out,
            "Get a thing\n\n"
            "Usage:\n  app get NAME [flags]\n\n"
            "Examples:\n  app get one\n\n"
            "Flags:\n"
            "  -f, --force              Force it\n"
            "  -h, --help               help for get\n"
            "      --limit int32        Limit\n"
            "  -o, --output string      Output format (default \"table\")\n"
            "  -t, --tag stringArray    Tags (default [latest])\n"
            "      --timeout duration   Timeout (default 5m0s)\n\n"
            "Global Flags:\n"
            "  -v, --verbose int32   Log level\n");
  // The help command prints the same text as -h on the command.
  EXPECT_EQ(Tree().Exec({"help", "get"}).out, r.out);

  // With no arguments a root without run prints its help and succeeds. old (deprecated) and
  // completion (hidden) are not listed.
  Outcome root = Tree().Exec({});
  EXPECT_TRUE(root.ok);
  EXPECT_EQ(root.out,
            "An app\n\n"
            "Usage:\n  app [command]\n\n"
            "Available Commands:\n"
            "  get         Get a thing\n"
            "  grp         A group\n"
            "  put         Put a thing\n\n"
            "Flags:\n"
            "  -h, --help            help for app\n"
            "  -v, --verbose int32   Log level\n\n"
            "Use \"app [command] --help\" for more information about a command.\n");
  // An unknown help topic fails and prints the message and root usage on standard error, not
  // standard output.
  Outcome unknown = Tree().Exec({"help", "nope"});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.out, "");
  EXPECT_THAT(unknown.err, testing::StartsWith("Unknown help topic [`nope`]\nUsage:\n  app [command]\n"));
  EXPECT_THAT(unknown.err, testing::EndsWith("for more information about a command.\n"));
}

TEST(CommandTest, DeprecatedAndCompletion) {
  Tree t;
  Outcome r = t.Exec({"old"});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.err, "Command \"old\" is deprecated, use get\n");

  EXPECT_THAT(Tree().Exec({"--help"}).out, Not(HasSubstr("completion")));
  EXPECT_THAT(Tree(false).Exec({"--help"}).out, HasSubstr("  completion  Generate the autocompletion script"));
  EXPECT_THAT(Tree().Exec({"completion", "bash"}).out, HasSubstr("complete -o default -F _app_complete app"));
  // Completion lists visible child names starting with the last word, one per line. "g" matches
  // get and grp; an empty word under grp gives leaf only, since secret is hidden; "--ti" completes
  // to a flag name.
  EXPECT_EQ(Tree().Exec({"__complete", "g"}).out, "get\ngrp\n");
  EXPECT_EQ(Tree().Exec({"__complete", "grp", ""}).out, "leaf\n");
  EXPECT_EQ(Tree().Exec({"__complete", "get", "--ti"}).out, "--timeout\n");
}

TEST(CommandTest, FindCopyAndDisplayName) {
  Tree t;
  // Find skips flags and their values, so "--verbose 1" does not stop the walk to leaf.
  EXPECT_EQ(t.root->Find({"g", "lf", "--verbose", "1", "x"}).cmd->CommandPath(), "app grp leaf");
  // grp here is the value of -o, not a subcommand, so the walk stays on get.
  EXPECT_EQ(t.root->Find({"get", "-o", "grp"}).cmd->Name(), "get");
  auto f = t.root->Find({"nope"});
  // An unknown word leaves Find at the root with an error set.
  EXPECT_EQ(f.cmd, t.root.get());
  EXPECT_TRUE(f.error.has_value());

  // The display-name annotation replaces the root's name in every path and usage line beneath it.
  t.root->annotations[kCommandDisplayNameAnnotation] = "host app";
  Command* leaf = t.root->Find({"grp", "leaf"}).cmd;
  EXPECT_EQ(leaf->CommandPath(), "host app grp leaf");
  EXPECT_EQ(leaf->UseLine(), "host app grp leaf [flags]");

  // A copy keeps its settings and children but hangs nowhere.
  Command* grp = t.root->Find({"grp"}).cmd;
  // The copy has no parent, so it can be added elsewhere; its path then follows the new parent
  // while the original keeps its own.
  auto copy = grp->Copy();
  EXPECT_FALSE(copy->HasParent());
  EXPECT_EQ(copy->aliases, grp->aliases);
  EXPECT_EQ(copy->Commands().size(), 2u);
  auto other = Command::New("other");
  other->AddCommand(copy);
  EXPECT_EQ(copy->CommandPath(), "other grp");
  EXPECT_EQ(grp->CommandPath(), "host app grp");
}

TEST(CommandTest, PaddingsFollowLongestChild) {
  auto root = Command::New("r");
  auto a = Command::New("a-very-long-name");
  a->run = [](Command&, const Args&) -> base::Result<void> { return {}; };
  auto b = Command::New("b");
  b->run = a->run;
  root->AddCommand(a);
  root->AddCommand(b);
  // A child pads names to its longest sibling: "a-very-long-name" has 16 characters. The path
  // padding is 18, the length of "r a-very-long-name".
  EXPECT_EQ(b->NamePadding(), 16u);
  EXPECT_EQ(b->CommandPathPadding(), 18u);
  // A root with no parent reports 11.
  EXPECT_EQ(root->NamePadding(), 11u);
}

TEST(CommandTest, ContextReachesRun) {
  auto root = Command::New("r");
  auto c = Command::New("c");
  bool done = false;
  c->run = [&](Command& cmd, const Args&) -> base::Result<void> {
    done = cmd.Context().Done();
    return {};
  };
  root->AddCommand(c);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before execution, so run can only see Done as true if ExecuteContext passes this
  // context through.
  cancel();
  std::ostringstream sink;
  root->SetOut(&sink);
  ASSERT_TRUE(root->ExecuteContext(ctx, {"c"}));
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace cli

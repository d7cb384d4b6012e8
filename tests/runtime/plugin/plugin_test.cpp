/*
 * Tests the descriptor rules and the plugin root built from a descriptor: ValidatePlugin's version
 * and required-field checks, ApplyDefaultConfig's defaults, the JSON that ToJSON and info produce,
 * and the hidden built-in commands NewPlugin attaches. Exec drives a command line through a
 * plugin, binding the root's output streams and returning what they received together with the
 * result. Other tests call lookup helpers directly to check how command paths, aliases, root
 * mappings and target annotations are resolved.
 */
#include "runtime/plugin/plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "lib/json/json.h"
#include "runtime/plugin/buildinfo/buildinfo.h"

namespace runtime::plugin {
namespace {

using ::testing::HasSubstr;

// A descriptor that passes validation; each test changes only the fields it needs.
PluginDescriptor Valid() {
  PluginDescriptor d;
  d.Name = "vusk";
  d.Description = "Manage model images for Osmara";
  d.Version = "v1.2.3";
  d.BuildSHA = "abcdef012";
  d.Group = "Manage";
  return d;
}

// Versions need a lowercase v, then one to three numbers without leading zeros, with pre-release
// or build suffixes allowed only after all three numbers. dev is accepted but Dev is not.
TEST(DescriptorTest, Validation) {
  struct Case {
    std::string version;
    bool ok;
  } versions[] = {
      {"v1", true},      {"v1.2", true},   {"v1.2.3", true},     {"v1.2.3-rc.1+build.5", true},
      {"dev", true},     {"1.2.3", false}, {"v1.2-rc.1", false}, {"v01.2.3", false},
      {"V1.2.3", false}, {"Dev", false},
  };
  for (const auto& c : versions) {
    PluginDescriptor d = Valid();
    d.Version = c.version;
    auto r = ValidatePlugin(d);
    EXPECT_EQ(r.has_value(), c.ok) << c.version;
    if (!r) {
      EXPECT_EQ(r.error().Message(), "plugin \"vusk\": version \"" + c.version + "\" is not a valid semantic version");
    }
  }
  // An empty descriptor reports every failure, joined with semicolons in a fixed order; an empty
  // version fails both the empty check and the format check.
  EXPECT_EQ(ValidatePlugin(PluginDescriptor{}).error().Message(),
            "plugin name cannot be empty; plugin \"\": version cannot be empty; plugin \"\": version \"\" is not a "
            "valid semantic version; plugin \"\": description cannot be empty; plugin \"\": group cannot be empty");
  // A descriptor named builder passes with all other fields empty, so that name skips the
  // remaining checks.
  PluginDescriptor builder;
  builder.Name = "builder";
  EXPECT_TRUE(ValidatePlugin(builder));
  PluginDescriptor no_group = Valid();
  no_group.Group = "";
  no_group.Description = "";
  EXPECT_EQ(ValidatePlugin(no_group).error().Message(),
            "plugin \"vusk\": description cannot be empty; plugin \"vusk\": group cannot be empty");

  // NewPlugin validates first and returns the validation message behind its own prefix.
  PluginDescriptor bad = Valid();
  bad.Version = "";
  auto p = NewPlugin(bad);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(),
            "invalid PluginDescriptor specified: plugin \"vusk\": version cannot be empty; plugin \"vusk\": version "
            "\"\" is not a valid semantic version");
}

// A blank or whitespace-only release type defaults to ga, while other values are kept as given,
// surrounding spaces included; a succeeding post-install hook is set when the descriptor has none.
TEST(DescriptorTest, Defaults) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", "ga"}, {"   ", "ga"}, {"\t\n", "ga"}, {" ga ", " ga "}, {"beta", "beta"}};
  for (const auto& c : cases) {
    PluginDescriptor d = Valid();
    d.ReleaseType = c.in;
    ApplyDefaultConfig(d);
    EXPECT_EQ(d.ReleaseType, c.want);
    ASSERT_TRUE(d.PostInstallHook);
    EXPECT_TRUE(d.PostInstallHook());
  }
}

TEST(DescriptorTest, InfoJSON) {
  PluginDescriptor d = Valid();
  d.Description = "a <b> & c\u2028";
  d.ReleaseType = "ga";
  // ToJSON takes the descriptor, the runtime version and the binary architecture.
  EXPECT_EQ(json::Marshal(ToJSON({d, "v1.0.0", "amd64"})),
            R"({"name":"vusk","description":"a \u003cb\u003e \u0026 c\u2028","version":"v1.2.3",)"
            R"("buildSHA":"abcdef012","releaseType":"ga","digest":"","group":"Manage","docURL":"",)"
            R"("completionType":0,"pluginRuntimeVersion":"v1.0.0","binaryArch":"amd64"})");

  d.Hidden = true;
  d.CompletionType = 2;
  d.CompletionArgs = {"a"};
  d.CompletionCommand = "c";
  d.Aliases = {"vk"};
  // Feature flags come out with their keys sorted, and a command map entry without aliases has no
  // aliases key.
  d.DefaultFeatureFlags = {{"z", true}, {"a", false}};
  d.CommandMap = {{"models", "grp models", "o", "desc", {"x"}}, {"", "top", "", "", {}}};
  EXPECT_EQ(json::Marshal(ToJSON({d, "", "arm64"})),
            R"({"name":"vusk","description":"a \u003cb\u003e \u0026 c\u2028","version":"v1.2.3",)"
            R"("buildSHA":"abcdef012","releaseType":"ga","digest":"","group":"Manage","docURL":"","hidden":true,)"
            R"("completionType":2,"completionArgs":["a"],"completionCmd":"c","aliases":["vk"],)"
            R"("defaultFeatureFlags":{"a":false,"z":true},"commandMap":[{"srcPath":"models","dstPath":"grp models",)"
            R"("overrides":"o","description":"desc","aliases":["x"]},{"srcPath":"","dstPath":"top","overrides":"",)"
            R"("description":""}],"pluginRuntimeVersion":"","binaryArch":"arm64"})");
}

struct Outcome {
  std::string out, err;
  bool ok;
};

// Binds fresh streams for one run and returns what each stream received and whether Execute
// succeeded.
Outcome Exec(Plugin& p, const cli::Args& args) {
  std::ostringstream out, err;
  p.Cmd->SetOut(&out);
  p.Cmd->SetErr(&err);
  bool ok = p.Execute(args).has_value();
  return {out.str(), err.str(), ok};
}

// info fills the empty description and aliases of each command map entry from the command found at
// its source path. An entry's own values take precedence, and an entry whose path matches nothing
// stays empty.
TEST(PluginTest, InfoFillsCommandMapFromSourceCommands) {
  PluginDescriptor d = Valid();
  d.CommandMap = {{"grp", "host grp", "", "", {}},
                  {"grp leaf", "host leaf", "", "Mine", {"mine"}},
                  {"nothing here", "host x", "", "", {}}};
  auto p = NewPlugin(d);
  ASSERT_TRUE(p);
  auto grp = cli::Command::New("grp", "A group");
  grp->aliases = {"g"};
  auto leaf = cli::Command::New("leaf", "A leaf");
  leaf->aliases = {"l"};
  leaf->run = [](cli::Command&, const cli::Args&) -> base::Result<void> { return {}; };
  grp->AddCommand(leaf);
  p->Cmd->AddCommand(grp);
  Outcome r = Exec(*p, {"info"});
  ASSERT_TRUE(r.ok) << r.err;
  auto v = json::Parse(r.out);
  ASSERT_TRUE(v);
  const json::Array& map = v->Find("commandMap")->AsArray();
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[0].Find("description")->AsString(), "A group");
  EXPECT_EQ(map[0].Find("aliases")->AsArray()[0].AsString(), "g");
  EXPECT_EQ(map[1].Find("description")->AsString(), "Mine");
  EXPECT_EQ(map[1].Find("aliases")->AsArray()[0].AsString(), "mine");
  EXPECT_EQ(map[2].Find("description")->AsString(), "");
  EXPECT_EQ(map[2].Find("aliases"), nullptr);
  EXPECT_EQ(d.CommandMap[0].Description, "A group");  // changed in place
  EXPECT_EQ(v->Find("pluginRuntimeVersion")->AsString(), std::string(buildinfo::PluginRuntimeVersion));

  // Path lookup follows aliases and returns the deepest command matched, or null when the first
  // word matches nothing.
  EXPECT_EQ(getSourceCommandByPath(*p->Cmd, "g l"), leaf.get());
  EXPECT_EQ(getSourceCommandByPath(*p->Cmd, "grp nothing"), grp.get());
  EXPECT_EQ(getSourceCommandByPath(*p->Cmd, "nothing"), nullptr);
}

// Without a root mapping the plugin is invoked by its name. With several root mappings (empty
// source path) the last one is used, and it becomes the root's command path while Name stays the
// plugin name.
TEST(PluginTest, InvokedAsName) {
  PluginDescriptor d = Valid();
  EXPECT_EQ(getPluginInvokedAs(d), "vusk");
  d.CommandMap = {{"", "first one", "", "", {}}, {"models", "m", "", "", {}}, {"", "second one", "", "", {}}};
  EXPECT_EQ(getPluginInvokedAs(d), "second one");
  auto p = NewPlugin(d);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Cmd->CommandPath(), "second one");
  EXPECT_EQ(p->Cmd->Name(), "vusk");
}

// NewPlugin attaches six hidden built-ins, listed in name order. It uses the description as short
// help, leaves the root not runnable and adds a persistent int32 verbose flag.
TEST(PluginTest, RootAndHiddenCommands) {
  PluginDescriptor d = Valid();
  auto p = NewPlugin(d);
  ASSERT_TRUE(p);
  std::vector<std::string> names;
  for (cli::Command* c : p->Cmd->Commands()) {
    names.push_back(c->Name());
    EXPECT_TRUE(c->hidden) << c->Name();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"describe", "generate-docs", "info", "lint", "post-install", "version"}));
  EXPECT_EQ(p->Cmd->short_help, d.Description);
  EXPECT_FALSE(p->Cmd->Runnable());
  EXPECT_EQ(p->Cmd->PersistentFlags().Lookup("verbose")->TypeName(), "int32");

  // describe and version keep the texts the root was made with.
  d.Description = "changed";
  d.Version = "v9.9.9";
  // describe accepts and ignores an extra argument.
  EXPECT_EQ(Exec(*p, {"describe", "a"}).out, "Manage model images for Osmara\n");
  EXPECT_EQ(Exec(*p, {"version"}).out, "v1.2.3\n");
}

// post-install calls the hook exactly once and fails with the hook's error as a single Error line
// on err.
TEST(PluginTest, PostInstallRunsTheHook) {
  PluginDescriptor d = Valid();
  int calls = 0;
  d.PostInstallHook = [&]() -> base::Result<void> {
    ++calls;
    return base::Fail("hook failed: disk full");
  };
  auto p = NewPlugin(d);
  ASSERT_TRUE(p);
  Outcome r = Exec(*p, {"post-install", "x"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: hook failed: disk full\n");  // no usage text
}

// propagateTargetAnnotation copies a target annotation down to the descendants of the annotated
// command. A descendant's own value takes over for its subtree, and commands above or beside an
// annotated one get none.
TEST(PluginTest, TargetAnnotationReachesDescendants) {
  auto root = cli::Command::New("r");
  auto a = cli::Command::New("a");
  auto a1 = cli::Command::New("a1");
  auto a2 = cli::Command::New("a2");
  auto a2x = cli::Command::New("a2x");
  auto b = cli::Command::New("b");
  a->annotations["target"] = "k8s";
  a2->annotations["target"] = "mission-control";
  a2->AddCommand(a2x);
  a->AddCommand(a1);
  a->AddCommand(a2);
  root->AddCommand(a);
  root->AddCommand(b);
  propagateTargetAnnotation(*root);
  EXPECT_EQ(a1->annotations["target"], "k8s");
  EXPECT_EQ(a2->annotations["target"], "mission-control");
  EXPECT_EQ(a2x->annotations["target"], "mission-control");
  EXPECT_EQ(b->annotations.count("target"), 0u);
  EXPECT_EQ(root->annotations.count("target"), 0u);
}

}  // namespace
}  // namespace runtime::plugin

/*
 * Turns a descriptor into the plugin's command tree. NewPlugin applies the defaults, validates,
 * builds the root named after the plugin with hidden describe, version and info commands, then
 * adds lint, generate-docs and post-install and binds --verbose. Describe and version copy their
 * texts at build time, while info and post-install keep a reference to the descriptor and read it
 * when run. Execute copies the target annotation down before each run.
 */
#include "runtime/plugin/plugin.h"

#include <ostream>

#include "lib/base/strings.h"
#include "runtime/plugin/buildinfo/buildinfo.h"
#include "runtime/plugin/usage.h"

namespace runtime::plugin {

int32_t verbose = 0;

namespace {

std::shared_ptr<cli::Command> HiddenCommand(std::string use, std::string short_help) {
  auto c = cli::Command::New(std::move(use), std::move(short_help));
  c->hidden = true;
  c->args = cli::ArbitraryArgs();
  return c;
}

}  // namespace

// The destination of an entry with an empty source replaces the name, and the last such entry
// wins, e.g. Name "foo" with the entry "" to "cloud foo" gives "cloud foo".
std::string getPluginInvokedAs(const PluginDescriptor& d) {
  std::string name = d.Name;
  for (const auto& e : d.CommandMap)
    if (e.SourceCommandPath.empty()) name = e.DestinationCommandPath;
  return name;
}

std::shared_ptr<cli::Command> newDescribeCmd(const std::string& description) {
  auto c = HiddenCommand("describe", "Describes the plugin");
  c->run = [description](cli::Command& cmd, const cli::Args&) -> base::Result<void> {
    cmd.OutOrStdout() << description << "\n";
    return {};
  };
  return c;
}

std::shared_ptr<cli::Command> newVersionCmd(const std::string& version) {
  auto c = HiddenCommand("version", "Version the plugin");
  c->run = [version](cli::Command& cmd, const cli::Args&) -> base::Result<void> {
    cmd.OutOrStdout() << version << "\n";
    return {};
  };
  return c;
}

cli::Command* getSourceCommandByPath(cli::Command& root, const std::string& path) {
  auto found = root.Find(base::Fields(path));
  // Unknown only when the first word names no child; a later unknown word
  // ends the lookup at the command reached.
  if (found.error && found.cmd == &root) return nullptr;
  return found.cmd;
}

// Fills blank aliases and descriptions of map entries from their source commands, found below the
// info command's parent; the entry with an empty source and sources that cannot be found are
// skipped, and values already set are kept. The descriptor itself changes, so later uses of it see
// the filled values.
void updateCommandLevelMapEntries(const cli::Command& info, PluginDescriptor& d) {
  if (d.CommandMap.empty() || info.Parent() == nullptr) return;
  cli::Command& root = *info.Parent();
  for (auto& e : d.CommandMap) {
    if (e.SourceCommandPath.empty()) continue;
    cli::Command* source = getSourceCommandByPath(root, e.SourceCommandPath);
    if (source == nullptr) continue;
    if (e.Aliases.empty()) e.Aliases = source->aliases;
    if (e.Description.empty()) e.Description = source->short_help;
  }
}

std::string getPluginRuntimeVersion() { return std::string(buildinfo::PluginRuntimeVersion); }

std::shared_ptr<cli::Command> newInfoCmd(PluginDescriptor& d) {
  auto c = HiddenCommand("info", "Plugin info");
  c->run = [&d](cli::Command& cmd, const cli::Args&) -> base::Result<void> {
    updateCommandLevelMapEntries(cmd, d);
    // Takes a copy of the descriptor after its entries were filled.
    pluginInfo info{d, getPluginRuntimeVersion(), std::string(buildinfo::Arch)};
    cmd.OutOrStdout() << json::Marshal(ToJSON(info)) << "\n";
    return {};
  };
  return c;
}

std::shared_ptr<cli::Command> newPostInstallCmd(PluginDescriptor& d) {
  auto c = HiddenCommand("post-install", "Run post install configuration for a plugin");
  c->long_help = "Run post install configuration for a plugin";
  c->silence_usage = true;
  c->run = [&d](cli::Command&, const cli::Args&) -> base::Result<void> {
    // An empty hook succeeds without doing anything.
    if (!d.PostInstallHook) return {};
    return d.PostInstallHook();
  };
  return c;
}

std::shared_ptr<cli::Command> newRootCmd(PluginDescriptor& d) {
  auto root = cli::Command::New(d.Name, d.Description);
  root->aliases = d.Aliases;
  root->annotations[cli::kCommandDisplayNameAnnotation] = getPluginInvokedAs(d);
  root->usage_func = printHelp;
  root->disable_auto_gen_tag = true;
  root->hide_completion_command = true;
  root->AddCommand(newDescribeCmd(d.Description));
  root->AddCommand(newVersionCmd(d.Version));
  root->AddCommand(newInfoCmd(d));
  return root;
}

base::Result<Plugin> NewPlugin(PluginDescriptor& d) {
  // Defaults are applied before validation, so validation sees the defaulted values.
  ApplyDefaultConfig(d);
  if (auto v = ValidatePlugin(d); !v) return base::FailWrap(v.error(), "invalid PluginDescriptor specified");
  Plugin p{newRootCmd(d)};
  p.Cmd->AddCommand(newLintCmd());
  p.Cmd->AddCommand(newGenDocsCmd(d));
  p.Cmd->AddCommand(newPostInstallCmd(d));
  // Persistent, so every command below inherits --verbose; the flag check of lint also tests it
  // against the global flag names.
  p.Cmd->PersistentFlags().Int32("verbose", "", 0, "Sets the log level between 0 to 9 for this command invocation.",
                                 &verbose);
  return p;
}

// Parents are handled before their children, so a target set at the root reaches every level; a
// command's own target is kept and passed down instead, e.g. root "a", child "b" and a grandchild
// without one give the grandchild "b".
void propagateTargetAnnotation(cli::Command& cmd) {
  if (cli::Command* parent = cmd.Parent()) {
    auto it = parent->annotations.find("target");
    if (it != parent->annotations.end() && cmd.annotations.count("target") == 0) cmd.annotations["target"] = it->second;
  }
  for (const auto& child : cmd.Children()) propagateTargetAnnotation(*child);
}

base::Result<void> Plugin::Execute(const cli::Args& args) const {
  propagateTargetAnnotation(*Cmd);
  return Cmd->Execute(args);
}

}  // namespace runtime::plugin

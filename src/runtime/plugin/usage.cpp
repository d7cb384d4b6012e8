/*
 * Builds the help text that every command below the plugin root uses, phrased as calls of the qel
 * host. The host's invocation is read from three environment variables on each call; when a mapped
 * source path is among them, use lines, command paths and the first alias start from the invoked
 * group and command instead of the plugin's own path.
 */
#include "runtime/plugin/usage.h"

#include <cstdlib>

#include "lib/base/strings.h"
#include "runtime/component/color.h"
#include "runtime/component/text.h"

namespace runtime::plugin {

namespace {

// An unset variable and an empty one both give "".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string TitleLine(std::string_view title) { return "\n" + component::Bold(title) + "\n"; }

}  // namespace

std::string InvocationContext::CLIInvocationString() const {
  return buildInvocationString({invokedGroup, invokedCommand});
}

// A context exists when either group or command is set; the mapped source may still be empty.
std::optional<InvocationContext> GetInvocationContext() {
  std::string group = Env("QEL_CLI_INVOKED_GROUP");
  std::string command = Env("QEL_CLI_INVOKED_COMMAND");
  if (group.empty() && command.empty()) return std::nullopt;
  return InvocationContext(group, command, Env("QEL_CLI_COMMAND_MAPPED_FROM"));
}

// Kept texts are not trimmed, so {"  qel", "", "get"} gives "  qel get" with its indent.
std::string buildInvocationString(const std::vector<std::string>& texts) {
  std::vector<std::string> kept;
  for (const auto& t : texts)
    if (!base::TrimSpace(t).empty()) kept.push_back(t);
  return base::Join(kept, " ");
}

bool matchOnCommandName(const cli::Command& cmd, const std::string& word) { return cmd.Name() == word; }

FoundCommand findSubCommandByHierarchy(cli::Command& cmd, const std::vector<std::string>& words,
                                       const MatchFunc& match) {
  if (words.empty()) return {&cmd, cmd.Parent()};
  // Words before the last match by name only, and the first child with that name decides: for
  // {"a", "b"} a missing "a" gives no parent, a missing "b" gives "a" as parent; only the last
  // word uses match.
  for (cli::Command* child : cmd.Commands()) {
    if (words.size() == 1) {
      if (match(*child, words[0])) return {child, &cmd};
    } else if (child->Name() == words[0]) {
      return findSubCommandByHierarchy(*child, std::vector<std::string>(words.begin() + 1, words.end()), match);
    }
  }
  if (words.size() == 1) return {nullptr, &cmd};
  return {nullptr, nullptr};
}

base::Result<std::vector<std::string>> hierarchyFromMappedCommandPath(const std::string& path,
                                                                      const cli::Command& cmd) {
  const cli::Command* start = &cmd.Root();
  if (!path.empty()) {
    // The cast only satisfies the search's signature; nothing is changed.
    auto& root = const_cast<cli::Command&>(cmd.Root());
    start = findSubCommandByHierarchy(root, base::Fields(path), matchOnCommandName).found;
  }
  std::vector<std::string> names;
  const cli::Command* cur = &cmd;
  // Walks up from cmd, collecting names, until the source or the root; a source that was not found
  // is null, so the walk reaches the root and fails. With source "cluster", "cluster get" gives
  // {"get"} and "cluster" gives {}.
  while (cur != start && cur->HasParent()) {
    names.insert(names.begin(), cur->Name());
    cur = cur->Parent();
  }
  if (cur == start) return names;
  return base::Fail("fail to locate mapped command path '" + path + "'", base::ErrorKind::kNotFound);
}

std::string useLineEx(const cli::Command& cmd, const std::optional<InvocationContext>& ctx) {
  if (!ctx || ctx->sourceCommandPath.empty()) return cmd.UseLine();
  auto names = hierarchyFromMappedCommandPath(ctx->sourceCommandPath, cmd);
  if (!names) return ctx->CLIInvocationString();
  // E.g. group "cloud", command "cluster", names {"get"} and use "get NAME" give "cloud cluster
  // get NAME".
  if (!names->empty()) {
    // The use string brings its argument placeholders along.
    if (component::BeginsWith(cmd.use, names->back())) names->back() = cmd.use;
    return ctx->CLIInvocationString() + " " + base::Join(*names, " ");
  }
  // Here cmd is the mapped source itself: its use minus the name is appended without an added
  // blank, so use "list ARG" adds " ARG".
  std::string name = cmd.Name();
  if (component::BeginsWith(cmd.use, name)) return ctx->CLIInvocationString() + cmd.use.substr(name.size());
  return ctx->CLIInvocationString();
}

std::string commandPathEx(const cli::Command& cmd, const std::optional<InvocationContext>& ctx) {
  // Commands below the mapped source get the invocation string alone, without their own names.
  if (ctx && !ctx->sourceCommandPath.empty()) return ctx->CLIInvocationString();
  return cmd.CommandPath();
}

std::string aliasesWithMappedName(const cli::Command& cmd) {
  std::string first = cmd.Name();
  // The display name wins; else the mapped source itself shows the invoked command name; else the
  // command's own name leads.
  if (cmd.annotations.count(cli::kCommandDisplayNameAnnotation) != 0) {
    first = cmd.DisplayName();
  } else if (auto ctx = GetInvocationContext(); ctx && !ctx->sourceCommandPath.empty()) {
    auto names = hierarchyFromMappedCommandPath(ctx->sourceCommandPath, cmd);
    if (names && names->empty()) first = ctx->InvokedCommandName();
  }
  std::vector<std::string> all{first};
  all.insert(all.end(), cmd.aliases.begin(), cmd.aliases.end());
  return base::Join(all, ", ");
}

std::string formatUsageHelpSection(const cli::Command& cmd) {
  auto ctx = GetInvocationContext();
  std::string out = component::Bold("Usage:") + "\n";
  bool wrote_use_line = false;
  if (cmd.Runnable()) {
    out += buildInvocationString({"  qel", useLineEx(cmd, ctx)}) + "\n";
    wrote_use_line = true;
  }
  // A blank line separates the two forms when the command is both runnable and a parent.
  if (cmd.HasAvailableSubCommands()) {
    if (wrote_use_line) out += "\n";
    out += buildInvocationString({"  qel", commandPathEx(cmd, ctx), "[command]"}) + "\n";
  }
  return out;
}

std::string formatHelpFooter(const cli::Command& cmd) {
  if (!cmd.HasAvailableSubCommands()) return "";
  std::string path = commandPathEx(cmd, GetInvocationContext());
  // A command path that starts with the host's name already has it.
  std::string host = component::BeginsWith(cmd.CommandPath(), "qel ") ? "" : "qel ";
  // The host check reads the unmapped path while the words may be mapped; a blank path gives "qel
  // [command] --help".
  std::string words = base::TrimSpace(path).empty() ? "" : path + " ";
  return "\nUse \"" + host + words + "[command] --help\" for more information about a command.\n";
}

std::string printHelp(const cli::Command& cmd) {
  std::string out = formatUsageHelpSection(cmd);
  if (!cmd.aliases.empty()) out += TitleLine("Aliases:") + "  " + aliasesWithMappedName(cmd) + "\n";
  if (!cmd.example.empty()) out += TitleLine("Examples:") + "  " + cmd.example + "\n";
  if (cmd.HasAvailableSubCommands()) {
    out += TitleLine("Available Commands:");
    for (const cli::Command* child : cmd.Commands()) {
      if (!child->IsAvailableCommand()) continue;
      out += "  " + component::Rpad(child->Name(), static_cast<int>(child->NamePadding())) + " " + child->short_help +
             "\n";
    }
  }
  if (cmd.HasAvailableLocalFlags())
    out += TitleLine("Flags:") + component::TrimRightSpace(cmd.LocalFlags().FlagUsages()) + "\n";
  if (cmd.HasAvailableInheritedFlags())
    out += TitleLine("Global Flags:") + component::TrimRightSpace(cmd.InheritedFlags().FlagUsages()) + "\n";
  if (cmd.HasHelpSubCommands()) {
    out += TitleLine("Additional help topics:");
    for (const cli::Command* child : cmd.Commands()) {
      if (!child->IsAdditionalHelpTopicCommand()) continue;
      out += "  " + component::Rpad(child->CommandPath(), static_cast<int>(child->CommandPathPadding())) + " " +
             child->short_help + "\n";
    }
  }
  return out + formatHelpFooter(cmd);
}

}  // namespace runtime::plugin

// The usage text of every command, phrased under the host's name, and what
// the host says about how it invoked the plugin.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/cli/command.h"

namespace runtime::plugin {

class InvocationContext {
 public:
  InvocationContext(std::string group, std::string command, std::string source)
      : invokedGroup(std::move(group)), invokedCommand(std::move(command)), sourceCommandPath(std::move(source)) {}

  // Group and command as one text, blank parts left out.
  std::string CLIInvocationString() const;
  const std::string& MappedSourceCommandPath() const { return sourceCommandPath; }
  const std::string& InvokedCommandName() const { return invokedCommand; }

  std::string invokedGroup;
  std::string invokedCommand;
  std::string sourceCommandPath;
};

// From QEL_CLI_INVOKED_GROUP, QEL_CLI_INVOKED_COMMAND and
// QEL_CLI_COMMAND_MAPPED_FROM, read afresh; none when the first two are empty.
std::optional<InvocationContext> GetInvocationContext();

// The usage text of a command: the root's usage function, inherited by every
// command below it.
std::string printHelp(const cli::Command& cmd);

std::string formatUsageHelpSection(const cli::Command& cmd);
std::string formatHelpFooter(const cli::Command& cmd);
std::string aliasesWithMappedName(const cli::Command& cmd);
std::string useLineEx(const cli::Command& cmd, const std::optional<InvocationContext>& ctx);
std::string commandPathEx(const cli::Command& cmd, const std::optional<InvocationContext>& ctx);

// The names from the mapped source command down to `cmd`; an error when `cmd`
// lies outside the source command's subtree or the path names nothing.
base::Result<std::vector<std::string>> hierarchyFromMappedCommandPath(const std::string& path, const cli::Command& cmd);

using MatchFunc = std::function<bool(const cli::Command&, const std::string&)>;
struct FoundCommand {
  cli::Command* found;   // none when no command matched
  cli::Command* parent;  // the parent it has or would have; none when an earlier word is missing
};
FoundCommand findSubCommandByHierarchy(cli::Command& cmd, const std::vector<std::string>& words,
                                       const MatchFunc& match);
bool matchOnCommandName(const cli::Command& cmd, const std::string& word);

// Non-blank texts, each unchanged, joined by single blanks.
std::string buildInvocationString(const std::vector<std::string>& texts);

}  // namespace runtime::plugin

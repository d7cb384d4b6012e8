// The documentation tree of `generate-docs`: the plugin root below a root
// that stands for the host, with the command map's copies grafted in.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/cli/command.h"
#include "runtime/plugin/descriptor.h"

namespace runtime::plugin {

void rebuildQelCommandTree(cli::Command& docRoot, cli::Command& pluginRoot, PluginDescriptor* descriptor);
void mapCommand(cli::Command& docRoot, std::shared_ptr<cli::Command> copy, const CommandMapEntry* entry);
std::shared_ptr<cli::Command> deepCopy(const cli::Command& cmd);
void cloneChildCommands(cli::Command& copy);
std::vector<std::string> hierarchyFromPath(const std::string& path);

}  // namespace runtime::plugin

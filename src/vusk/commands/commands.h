// Attaches the plugin's three command groups below its root.
#pragma once

#include <string>

#include "lib/cli/command.h"

namespace vusk::commands {

// Attaches `models`, `amt` and `support`, in this order; returns the root.
cli::Command& BuildFullCommandTree(cli::Command& root, const std::string& pluginName);

}  // namespace vusk::commands

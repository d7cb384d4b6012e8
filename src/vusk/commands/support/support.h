// The `support` command group.
#pragma once

#include <memory>
#include <string>

#include "lib/cli/command.h"

namespace vusk::commands::support {

std::shared_ptr<cli::Command> Commands(const std::string& pluginName);

}  // namespace vusk::commands::support

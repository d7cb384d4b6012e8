// The `amt` command group.
#pragma once

#include <memory>
#include <string>

#include "lib/cli/command.h"

namespace amt::commands {

// `client_id` is the program's name for registry token exchanges.
std::shared_ptr<cli::Command> Commands(const std::string& client_id);

}  // namespace amt::commands

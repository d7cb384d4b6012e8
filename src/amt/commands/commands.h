// The `amt` command group.
#pragma once

#include <memory>

#include "lib/cli/command.h"

namespace amt::commands {

std::shared_ptr<cli::Command> Commands();

}  // namespace amt::commands

#include "vusk/commands/models/models.h"

namespace vusk::commands::models {

std::shared_ptr<cli::Command> Commands(const std::string& /*pluginName*/) {
  auto group = cli::Command::New("models", "Manage models");
  group->silence_usage = true;
  return group;
}

}  // namespace vusk::commands::models

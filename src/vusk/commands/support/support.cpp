#include "vusk/commands/support/support.h"

namespace vusk::commands::support {

std::shared_ptr<cli::Command> Commands(const std::string& /*pluginName*/) {
  auto group = cli::Command::New("support", "Collect and manage support bundles");
  group->long_help = "Commands for collecting diagnostic information and support bundles from VUSK deployments";
  group->silence_usage = true;
  return group;
}

}  // namespace vusk::commands::support

#include "amt/commands/commands.h"

namespace amt::commands {

std::shared_ptr<cli::Command> Commands() {
  auto group = cli::Command::New("amt", "VUSK Artifact Mirroring Tool (AMT) commands");
  group->long_help =
      "VUSK Artifact Mirroring Tool (AMT) commands for mirroring VUSK dependency artifacts into an OCI registry";
  return group;
}

}  // namespace amt::commands

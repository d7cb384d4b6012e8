/*
 * Builds the plugin's command tree: the models and support groups get the plugin name, the amt
 * group gets kClientName, and all three are attached in that order.
 */
#include "vusk/commands/commands.h"

#include "amt/commands/commands.h"
#include "vusk/commands/models/models.h"
#include "vusk/commands/support/support.h"
#include "vusk/identity.h"

namespace vusk::commands {

cli::Command& BuildFullCommandTree(cli::Command& root, const std::string& pluginName) {
  root.AddCommand(models::Commands(pluginName));
  root.AddCommand(amt::commands::Commands(kClientName));
  root.AddCommand(support::Commands(pluginName));
  return root;
}

}  // namespace vusk::commands

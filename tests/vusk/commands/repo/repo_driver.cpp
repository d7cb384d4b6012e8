// The plugin's root with the `models` group and its `repo` subgroup, for
// driving the repo commands end to end.
#include "runtime/plugin/plugin.h"
#include "vusk/commands/models/models.h"

int main(int argc, char** argv) {
  runtime::plugin::PluginDescriptor d;
  d.Name = "vusk";
  d.Description = "Manage model images for Osmara";
  d.Version = "v0.1.0";
  d.BuildSHA = "000000000";
  d.Group = "Manage";
  auto p = runtime::plugin::NewPlugin(d);
  if (!p) return 1;
  // As the entry point does: once a command runs, its errors come without usage.
  p->Cmd->persistent_pre_run = [](cli::Command& cmd, const cli::Args&) { cmd.silence_usage = true; };
  p->Cmd->AddCommand(vusk::commands::models::Commands("vusk"));
  return p->Execute(cli::Args(argv + 1, argv + argc)) ? 0 : 1;
}

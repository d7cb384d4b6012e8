// The plugin object: the root command named after the plugin, with its hidden
// commands, built from a descriptor.
#pragma once

#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/cli/command.h"
#include "runtime/plugin/descriptor.h"

namespace runtime::plugin {

struct Plugin {
  std::shared_ptr<cli::Command> Cmd;

  // Copies the "target" annotation down the tree, then runs the command line
  // (the words after the program name).
  base::Result<void> Execute(const cli::Args& args) const;
};

// Applies the defaults to the descriptor, validates it and builds the root
// with its six hidden commands and --verbose. The descriptor is kept by
// reference by the hidden commands and must outlive the plugin.
base::Result<Plugin> NewPlugin(PluginDescriptor& descriptor);

// The process-wide value of --verbose (read by nothing).
extern int32_t verbose;

std::shared_ptr<cli::Command> newRootCmd(PluginDescriptor& descriptor);
std::string getPluginInvokedAs(const PluginDescriptor& descriptor);
std::shared_ptr<cli::Command> newDescribeCmd(const std::string& description);
std::shared_ptr<cli::Command> newVersionCmd(const std::string& version);
std::shared_ptr<cli::Command> newInfoCmd(PluginDescriptor& descriptor);
std::shared_ptr<cli::Command> newPostInstallCmd(PluginDescriptor& descriptor);
std::shared_ptr<cli::Command> newLintCmd();
std::shared_ptr<cli::Command> newGenDocsCmd(PluginDescriptor& descriptor);

void propagateTargetAnnotation(cli::Command& cmd);
void updateCommandLevelMapEntries(const cli::Command& info, PluginDescriptor& descriptor);
cli::Command* getSourceCommandByPath(cli::Command& root, const std::string& path);
std::string getPluginRuntimeVersion();

}  // namespace runtime::plugin

// The process entry of the plugin, apart from main() so that tests can run it
// with a descriptor of their own.
#pragma once

#include "lib/cli/command.h"
#include "runtime/plugin/descriptor.h"

namespace vusk {

// This plugin's descriptor, one per process.
runtime::plugin::PluginDescriptor& Descriptor();

// Gates on FIPS 140 mode (VUSK_FIPS140=off switches it off), builds the plugin from the descriptor, attaches the
// command groups and runs the command line; returns the exit status. Commands
// that end the process early throw base::ExitRequest.
int Main(runtime::plugin::PluginDescriptor& descriptor, const cli::Args& args);

}  // namespace vusk

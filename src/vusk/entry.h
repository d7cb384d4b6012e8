// The process entry of the plugin, apart from main() so that tests can run it
// with a descriptor of their own.
#pragma once

#include "lib/cli/command.h"
#include "runtime/plugin/descriptor.h"

namespace vusk {

// This plugin's descriptor, one per process.
runtime::plugin::PluginDescriptor& Descriptor();

// A closed pipe or a file-size limit fails the write (EPIPE, EFBIG) instead
// of ending the process, for every command, so that the error is reported
// and whatever the run started is removed. Programs the process starts get
// both signals back at their default.
void IgnoreWriteSignals();

// The process's exit status for a command that ended with `status`, once its
// output is flushed: a success whose standard output or standard error could
// not be written is a failure.
int Finish(int status);

// Ignores the write signals, gates on FIPS 140 mode (VUSK_FIPS140=off
// switches it off), builds the plugin from the descriptor, attaches the
// command groups and runs the command line; returns the exit status (through
// Finish). Commands that end the process early throw base::ExitRequest.
int Main(runtime::plugin::PluginDescriptor& descriptor, const cli::Args& args);

}  // namespace vusk

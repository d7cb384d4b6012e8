#include "vusk/entry.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "lib/crypto/fips.h"
#include "runtime/log/log.h"
#include "runtime/plugin/buildinfo/buildinfo.h"
#include "runtime/plugin/plugin.h"
#include "vusk/commands/commands.h"

namespace vusk {
namespace {

// Only the exact word switches the mode off; any other value leaves it on.
bool FipsSwitchedOff() {
  const char* env = std::getenv("VUSK_FIPS140");
  return env != nullptr && std::string_view(env) == "off";
}

}  // namespace

runtime::plugin::PluginDescriptor& Descriptor() {
  static runtime::plugin::PluginDescriptor d = [] {
    runtime::plugin::PluginDescriptor d;
    d.Name = "vusk";
    d.Description = "Manage model images for Osmara";
    d.Group = "Manage";
    d.Version = std::string(runtime::plugin::buildinfo::Version);
    d.BuildSHA = std::string(runtime::plugin::buildinfo::SHA);
    return d;
  }();
  return d;
}

void IgnoreWriteSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

int Finish(int status) {
  std::cout.flush();
  std::cerr.flush();
  // Whatever the command printed is part of its result: text that did not
  // reach its reader fails the run even where nothing is left to say so.
  const bool lost = !std::cout || !std::cerr || std::fflush(stdout) != 0 || std::ferror(stdout) != 0 ||
                    std::ferror(stderr) != 0;
  return status == 0 && lost ? 1 : status;
}

int Main(runtime::plugin::PluginDescriptor& descriptor, const cli::Args& args) {
  IgnoreWriteSignals();
  if (!crypto::FipsEnabled(FipsSwitchedOff())) {
    std::cerr << "FIPS140 is not enabled" << std::endl;
    return 1;
  }
  auto p = runtime::plugin::NewPlugin(descriptor);
  if (!p) runtime::log::Fatal(p.error(), "");
  // Once a command is about to run, its errors are its own: no usage text.
  p->Cmd->persistent_pre_run = [](cli::Command& cmd, const cli::Args&) { cmd.silence_usage = true; };
  commands::BuildFullCommandTree(*p->Cmd, descriptor.Name);
  auto r = p->Execute(args);
  return Finish(r ? 0 : 1);
}

}  // namespace vusk

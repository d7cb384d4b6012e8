// The `support` command group.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/cli/command.h"

namespace vusk::commands::support {

std::shared_ptr<cli::Command> Commands(const std::string& pluginName);

// The body of `collect-bundle`: settles the namespace and the output file and
// runs the collection on a worker thread under the time limit; an interrupt or
// termination signal cancels it and waits for its clean-up.
base::Result<void> doCollectBundle(const base::Context& ctx, const std::string& ns, const std::string& output,
                                   const std::string& configPath, std::chrono::nanoseconds timeout,
                                   const std::string& templatePath, bool tryResume);

}  // namespace vusk::commands::support

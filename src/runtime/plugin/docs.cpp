#include <string>

#include "runtime/plugin/plugin.h"

namespace runtime::plugin {

namespace {
// The process-wide value of --docs-dir.
std::string docsDir;
}  // namespace

std::shared_ptr<cli::Command> newGenDocsCmd(PluginDescriptor&) {
  auto c = cli::Command::New("generate-docs", "Generate Markdown reference pages for all subcommands");
  c->hidden = true;
  c->args = cli::ArbitraryArgs();
  c->Flags().String("docs-dir", "d", "docs/cli/commands", "destination for docs output", &docsDir);
  c->run = [](cli::Command&, const cli::Args&) -> base::Result<void> { return {}; };
  return c;
}

}  // namespace runtime::plugin

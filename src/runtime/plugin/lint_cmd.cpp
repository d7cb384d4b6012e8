/*
 * Builds the hidden lint command: a run without findings succeeds silently, otherwise it prints
 * the findings table and fails, and a word list that cannot be decoded fails too.
 */
#include "runtime/plugin/lint/lint.h"
#include "runtime/plugin/plugin.h"

namespace runtime::plugin {

std::shared_ptr<cli::Command> newLintCmd() {
  auto c = cli::Command::New("lint", "Lint the command structure");
  c->long_help =
      "Lint this command's full flag and cmd tree. The cmd or flag will be skipped when annotated with 'no-lint'";
  c->hidden = true;
  c->silence_usage = true;
  c->args = cli::ArbitraryArgs();
  c->run = [](cli::Command& cmd, const cli::Args&) -> base::Result<void> {
    auto runner = lint::NewCommandLinter(cmd);
    if (!runner) return base::Fail(runner.error());
    if (runner->Run()) return {};
    runner->Output();
    return base::Fail("command linting failed");
  };
  return c;
}

}  // namespace runtime::plugin

/*
 * Builds the amt command group with pull and push subcommands, both filling one shared Settings
 * from their flags. A run tags the command's context with the client ID and a named logger, wires
 * a fresh app object with a config loader, a YAML renderer and either a puller or a pusher, and
 * runs the orchestration under runInterruptible. A failure comes back as escaped error text with
 * the cause attached. A caught signal is turned into an exit status by runInterruptible alone.
 */
#include "amt/commands/commands.h"

#include <signal.h>

#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>

#include "amt/app/app.h"
#include "amt/bundles/moves.h"
#include "amt/logging/logger.h"
#include "lib/base/exit.h"
#include "lib/base/quote.h"
#include "lib/base/signals.h"

namespace amt::commands {
namespace {

// Help text for the push command's --ubuntu-repo-list flag.
const char kUbuntuRepoListHelp[] =
    "Ubuntu OS distribution repository mirror for NVIDIA GPU Operator installation in air-gapped environment. See "
    "https://docs.nvidia.com/datacenter/cloud-native/gpu-operator/latest/install-gpu-operator-air-gapped.html"
    "#local-package-repository";

// What the flags of one command tree fill; both --local-store flags share one.
struct Settings {
  // Set once in Commands and placed into the context of every run.
  std::string client_id;
  // Same default as both --local-store flag registrations that write this field.
  std::string local_store = "vusk-store";
  std::string engines_registry;
  std::string gpu_operator_registry;
  // Checked by app::GPUOperatorVariant::Validate when the command runs, not when the flag is
  // parsed.
  std::string gpu_operator_variant = "both";
  std::string ubuntu_repo_list;
};

// Runs `work` on this thread with a context that an interrupt, termination,
// hang-up or quit signal cancels: the work stops at its next step and cleans up after itself
// (the schema pull's temporary directory, unfinished tar files, upload
// sessions), then the command ends with the signal's status. Signals that
// come while it cleans up, or once the work is done, change nothing.
base::Result<void> runInterruptible(cli::Command& c, const base::Context& parent,
                                    const std::function<base::Result<void>(const base::Context&)>& work) {
  auto [ctx, cancel] = base::WithCancel(parent);
  struct Box {
    std::mutex mu;
    std::optional<int> signal;
    bool done = false;
  };
  // Shared by pointer with the handler, whose copy of the pointer keeps the box alive whatever
  // happens to this frame.
  auto box = std::make_shared<Box>();
  base::SignalSubscription signals({SIGINT, SIGTERM, SIGHUP, SIGQUIT}, [box, cancel = cancel](int sig) {
    {
      std::lock_guard<std::mutex> lock(box->mu);
      // Only the first signal is recorded; once done is set, later signals are ignored and neither
      // cancel the work nor change the exit status.
      if (box->done || box->signal) return;
      box->signal = sig;
    }
    cancel();
  });
  base::Result<void> result = work(ctx);
  std::optional<int> sig;
  {
    std::lock_guard<std::mutex> lock(box->mu);
    // done is set under the lock before Stop, so a signal arriving from here on can no longer be
    // recorded.
    box->done = true;
    sig = box->signal;
  }
  signals.Stop();
  // Cancelling on the normal path too releases what the derived context holds.
  cancel();
  // With no signal, the work's result is returned as it is; after a signal, that result is
  // discarded.
  if (!sig) return result;
  // Standard output is flushed first, so the interrupt message appears after everything already
  // printed.
  std::cout.flush();
  c.ErrOrStderr() << "Error: interrupted by signal: " << base::SignalName(*sig) << "\n" << std::flush;
  // The exit status is 128 plus the signal number: SIGINT (2) gives 130 and SIGTERM (15) gives
  // 143.
  throw base::ExitRequest{128 + *sig};
}

// The command's error as the framework prints it: text from registries,
// bundles and the store escaped.
base::Error printable(const std::string& message, const base::Error& cause) {
  // base::Printable escapes the message, and the cause stays wrapped so callers can still match
  // the original error.
  return base::Error::Wrapped(base::Printable(message), cause);
}

std::shared_ptr<cli::Command> PullCommand(const std::shared_ptr<Settings>& s) {
  auto cmd = cli::Command::New("pull <vuskYamlPath>", "Pull VUSK dependency artifacts from their OCI registries");
  cmd->long_help =
      "Pull VUSK bundle and dependency artifacts from their OCI registries and save into `./vusk-store` by default. "
      "The <vuskYamlPath> is the path to the vusk.yaml file that contains the VUSK bundle OCI reference.";
  cmd->args = cli::ExactArgs(1);
  cmd->run = [s](cli::Command& c, const cli::Args& args) -> base::Result<void> {
    // Errors from here on are runtime failures, so the usage text is not printed with them.
    c.silence_usage = true;
    base::Context ctx = logging::ContextWithLogger(bundles::ContextWithClientID(c.Context(), s->client_id),
                                                   logging::NewLogger("pull-cmd"));
    app::VUSK vusk;
    vusk.configLoader = config::NewLoader();
    vusk.yamlRenderer = renderer::New();
    vusk.puller = bundles::NewPuller();
    app::GPUOperatorVariant variant{s->gpu_operator_variant};
    // An unknown variant is rejected before any file or network work starts.
    if (auto ok = variant.Validate(); !ok) return ok;
    // Capturing by reference works because runInterruptible runs the work on this thread and
    // returns only after it ends.
    auto ok = runInterruptible(c, ctx, [&](const base::Context& run) {
      return vusk.OrchestratePull(run, args[0], s->local_store, variant, s->engines_registry, s->gpu_operator_registry);
    });
    // The cause's message is folded into the text before escaping, and the cause itself stays
    // attached.
    if (!ok) return base::Fail(printable("failed to pull VUSK artifacts: " + ok.error().Message(), ok.error()));
    return {};
  };
  auto& f = cmd->Flags();
  f.String("engines-registry", "", "",
           "Override the registry for the engines package bundle (default: use the registry from schema.yml in the "
           "VUSK bundle)",
           &s->engines_registry);
  f.String("gpu-operator-registry", "", "",
           "Override the registry for the GPU operator package bundle(s) (default: use the registry from schema.yml "
           "in the VUSK bundle)",
           &s->gpu_operator_registry);
  f.String("gpu-operator-variant", "", "both",
           "GPU operator variant to pull: \"oss\", \"nvaie\", or \"both\" (default \"both\")",
           &s->gpu_operator_variant);
  f.String("local-store", "", "vusk-store",
           "Output directory to save the pulled artifacts. Default is `./vusk-store` if not specified.",
           &s->local_store);
  return cmd;
}

std::shared_ptr<cli::Command> PushCommand(const std::shared_ptr<Settings>& s) {
  const std::string help = "Push VUSK dependency artifacts from local store to an OCI registry <destRegistry>";
  auto cmd = cli::Command::New("push <destRegistry>", help);
  cmd->long_help = help;
  cmd->args = cli::ExactArgs(1);
  cmd->run = [s](cli::Command& c, const cli::Args& args) -> base::Result<void> {
    c.silence_usage = true;
    base::Context ctx = logging::ContextWithLogger(bundles::ContextWithClientID(c.Context(), s->client_id),
                                                   logging::NewLogger("push-cmd"));
    app::VUSK vusk;
    vusk.configLoader = config::NewLoader();
    vusk.yamlRenderer = renderer::New();
    vusk.pusher = bundles::NewPusher();
    auto ok = runInterruptible(c, ctx, [&](const base::Context& run) {
      return vusk.OrchestratePush(run, s->local_store, args[0], s->ubuntu_repo_list);
    });
    if (!ok) {
      // The message names the store directory, because push reads its artifacts from there.
      return base::Fail(
          printable("failed to push images: " + s->local_store + ", " + ok.error().Message(), ok.error()));
    }
    return {};
  };
  auto& f = cmd->Flags();
  f.String("local-store", "", "vusk-store",
           "Local store directory to push the pulled artifacts from. Default is `./vusk-store` if not specified.",
           &s->local_store);
  // Empty by default; the value goes to OrchestratePush unchanged.
  f.String("ubuntu-repo-list", "", "", kUbuntuRepoListHelp, &s->ubuntu_repo_list);
  return cmd;
}

}  // namespace

std::shared_ptr<cli::Command> Commands(const std::string& client_id) {
  auto group = cli::Command::New("amt", "VUSK Artifact Mirroring Tool (AMT) commands");
  group->long_help =
      "VUSK Artifact Mirroring Tool (AMT) commands for mirroring VUSK dependency artifacts into an OCI registry";
  // Both subcommands write into this one Settings, and each registers its own --local-store flag
  // on the same local_store field.
  auto settings = std::make_shared<Settings>();
  settings->client_id = client_id;
  group->AddCommand(PullCommand(settings));
  group->AddCommand(PushCommand(settings));
  return group;
}

}  // namespace amt::commands

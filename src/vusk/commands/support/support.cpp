/*
 * Builds the `support` command group and its two subcommands, collect-bundle and get-qojconfig.
 * Each subcommand keeps its flag values in a heap struct shared by the flag bindings and the run
 * lambda, so the lambda reads whatever the parser wrote. collect-bundle passes its values to
 * doCollectBundle, which applies the time limit itself. get-qojconfig makes its own time-limited
 * context here and releases it once the call returns.
 */
#include "vusk/commands/support/support.h"

#include <vector>

#include "vusk/operations/support/qojconfig.h"

namespace vusk::commands::support {
namespace {

using namespace std::chrono_literals;

// Example lines, each "qel PLUGIN" and a command line, the way the help text
// indents them.
std::string Examples(const std::string& pluginName, const std::vector<std::string>& lines) {
  // The separator goes before every line but the first, so the first example carries no indent;
  // for plugin "p" and lines {"a", "b"} the result is "qel p a\n  qel p b", and an empty list
  // gives an empty string.
  std::string text;
  for (const auto& l : lines) {
    if (!text.empty()) text += "\n  ";
    text += "qel " + pluginName + " " + l;
  }
  return text;
}

// Filled in by the flag parser before run is called; the zero timeout is only a starting value,
// since the flag's default of five hours replaces it.
struct CollectBundleFlags {
  std::string ns, output, config, templ;
  std::chrono::nanoseconds timeout{};
  bool try_resume = false;
};

std::shared_ptr<cli::Command> NewCollectBundleCmd(const std::string& pluginName) {
  // Held by a shared pointer because the flag bindings point into this struct and the run lambda
  // keeps a copy of the pointer, so the struct lives as long as the command does.
  auto flags = std::make_shared<CollectBundleFlags>();
  auto cmd = cli::Command::New("collect-bundle", "Collect a support bundle from a VUSK namespace");
  cmd->long_help =
      "Collects diagnostic information from a VUSK namespace by deploying a temporary\n"
      "pod that gathers logs, Kubernetes resources, and other diagnostic data. The support\n"
      "bundle is packaged into a tarball that can be downloaded and shared for troubleshooting.";
  cmd->example = Examples(pluginName, {"support collect-bundle", "support collect-bundle --namespace vusk-system",
                                       "support collect-bundle -n my-vusk-namespace -o ./custom-bundle.tgz",
                                       "support collect-bundle -c ./custom-config.yml",
                                       "support collect-bundle --template ./custom-vusk-support-template.yml"});
  // Positional arguments are accepted but never read: run ignores its Args.
  cmd->args = cli::ArbitraryArgs();
  auto& f = cmd->Flags();
  f.String("namespace", "n", "",
           "Kubernetes namespace to collect support bundle from (default: auto-detect VUSK Trelvimond Service "
           "namespace)",
           &flags->ns);
  f.String("output", "o", "",
           "Output path for the support bundle tarball (default: ./support-bundle-<namespace>-<timestamp>.tgz)",
           &flags->output);
  f.String("config", "c", "", "Path to custom config.yml file (default: use config.yml from plugin support-files)",
           &flags->config);
  f.String("template", "", "",
           "Path to custom vusk-support-template.yml file (default: use vusk-support-template.yml from plugin "
           "support-files)",
           &flags->templ);
  // Only passed through here; doCollectBundle turns it into the limit on both namespace detection
  // and collection.
  f.Duration("timeout", "t", 5h, "Timeout for bundle collection", &flags->timeout);
  f.Bool("try-resume", "", false,
         "Try to resume from an existing support bundle pod. If a pod exists from a previous run, wait for its "
         "completion and collect the bundle instead of cleaning it up first.",
         &flags->try_resume);
  cmd->run = [flags](cli::Command& c, const cli::Args&) -> base::Result<void> {
    // Empty namespace, output, config and template strings are passed as they are; doCollectBundle
    // treats an empty namespace or output as a request to detect or derive it.
    return doCollectBundle(c.Context(), flags->ns, flags->output, flags->config, flags->timeout, flags->templ,
                           flags->try_resume);
  };
  return cmd;
}

struct GetQOJConfigFlags {
  std::string ns, cluster_name, output;
  std::chrono::nanoseconds timeout{};
};

std::shared_ptr<cli::Command> NewGetQOJConfigCmd(const std::string& pluginName) {
  auto flags = std::make_shared<GetQOJConfigFlags>();
  auto cmd = cli::Command::New("get-qojconfig", "Collect and save the kubeconfig of the managed QOJ cluster");
  cmd->long_help =
      "Collect and save the kubeconfig of the managed QOJ cluster, used to run model endpoints. If the cluster "
      "name is not provided, it will be automatically detected from the namespace.";
  cmd->example =
      Examples(pluginName, {"support get-qojconfig --namespace my-tenant",
                            "support get-qojconfig --namespace my-tenant --cluster-name vusk-my-cluster",
                            "support get-qojconfig -n my-tenant -c vusk-my-cluster -o ./my-kubeconfig.yaml"});
  // Unlike collect-bundle, any positional argument is an error.
  cmd->args = cli::NoArgs();
  auto& f = cmd->Flags();
  f.String("namespace", "n", "", "Kubernetes namespace (tenant namespace)", &flags->ns);
  f.String("cluster-name", "c", "", "Name of the managed QOJ cluster (optional, auto-detected from namespace)",
           &flags->cluster_name);
  f.String("output", "o", "",
           "Output path for the kubeconfig file (default: <cluster-name>-kubeconfig.yaml in the current working "
           "directory)",
           &flags->output);
  // The namespace flag is marked required just below; the marking's own result is discarded.
  f.Duration("timeout", "t", 60s, "Timeout for the operation", &flags->timeout);
  (void)cmd->MarkFlagRequired("namespace");
  cmd->run = [flags](cli::Command& c, const cli::Args&) -> base::Result<void> {
    // The limit starts when run is called, so parsing time does not count against the sixty-second
    // default.
    auto [ctx, cancel] = base::WithTimeout(c.Context(), flags->timeout);
    auto r = ::vusk::support::doGetQOJConfig(ctx, flags->ns, flags->cluster_name, flags->output);
    // Cancelled only after the result is taken, which releases the limit's resources without
    // cutting the call short.
    cancel();
    return r;
  };
  return cmd;
}

}  // namespace

// The plugin name is used only to build each subcommand's example text.
std::shared_ptr<cli::Command> Commands(const std::string& pluginName) {
  auto group = cli::Command::New("support", "Collect and manage support bundles");
  group->long_help = "Commands for collecting diagnostic information and support bundles from VUSK deployments";
  group->silence_usage = true;
  group->AddCommand(NewCollectBundleCmd(pluginName));
  group->AddCommand(NewGetQOJConfigCmd(pluginName));
  return group;
}

}  // namespace vusk::commands::support

// Runs a command in a pod's container over the API server's WebSocket exec
// channel (protocols v5.channel.k8s.io and v4.channel.k8s.io), with standard
// output streamed to a sink and standard error collected.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/kube/config.h"

namespace kube {

// How long a stream may pass nothing, pongs included, before it counts as
// stalled (kubectl gives up after about a minute too).
inline constexpr std::chrono::seconds kDefaultExecIdleTimeout{60};

struct ExecRequest {
  std::string ns, pod;
  std::string container;  // empty: the pod's only container
  std::vector<std::string> command;
  // Pings go out every half of it; also the limit of each step of setting
  // the stream up (connect, proxy, TLS, upgrade).
  std::chrono::nanoseconds idle_timeout = kDefaultExecIdleTimeout;
};

using OutputSink = std::function<base::Result<void>(std::string_view chunk)>;

struct ExecResult {
  int exit_code = 0;  // the remote exit code when the command failed with one
};

// Succeeds when the command exits with status 0. A non-zero exit is an error
// "command terminated with exit code N" (exit_code set); a stream that ends
// without the closing handshake, a close with any code but 1000, a stream
// idle for longer than its limit or a sink failure is an error too.
// Cancelling the context stops the stream at once. `err` (may be null)
// receives standard error. The connection goes through the proxy the REST
// calls use (ProxyFor).
base::Result<void> Exec(const base::Context& ctx, const RestConfig& config, const ExecRequest& req,
                        const OutputSink& out, std::string* err, ExecResult* result = nullptr);

}  // namespace kube

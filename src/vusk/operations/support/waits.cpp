// Waiting for the collector pod, and telling why it will not run.
#include <string>
#include <vector>

#include "lib/base/duration.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "vusk/operations/support/k8s_client.h"

namespace vusk::support {
namespace {

using std::chrono::seconds;

// The running wait polls every 2 s; the ready wait polls less often, every 10 s.
constexpr seconds kRunningPollInterval{2};
constexpr seconds kReadyPollInterval{10};

// Valid only once ctx is done, since it dereferences ctx.Err().
base::Result<void> ContextError(const base::Context& ctx) { return base::Fail(*ctx.Err()); }

std::string Str(const json::Value& v, std::initializer_list<std::string_view> path) {
  return kube::LookupString(v, path);
}

// A text of the pod's status as the diagnosis shows it: the cluster's words,
// with control characters escaped.
std::string Shown(const json::Value& v, std::initializer_list<std::string_view> path) {
  return base::Printable(kube::LookupString(v, path));
}

// The static empty array lets callers loop over a missing or non-array field as zero items, and
// the returned reference stays valid after the call.
const json::Array& ArrayAt(const json::Value& v, std::initializer_list<std::string_view> path) {
  static const json::Array empty;
  const json::Value* a = kube::Lookup(v, path);
  return a && a->IsArray() ? a->AsArray() : empty;
}

// The first condition of the type, or null.
const json::Value* Condition(const kube::Pod& pod, std::string_view type) {
  for (const auto& c : ArrayAt(pod.Json(), {"status", "conditions"}))
    if (Str(c, {"type"}) == type) return &c;
  return nullptr;
}

}  // namespace

base::Result<void> K8sClient::waitForPodRunning(const base::Context& ctx, const std::string& podName,
                                                std::chrono::nanoseconds timeout) {
  // The deadline is measured on the injected clock, not the wall clock.
  const auto deadline = clock_->Now() + timeout;
  Ticker ticker(*clock_, kRunningPollInterval);
  for (;;) {
    // Cancellation is checked before the deadline, so a cancelled context reports its own error
    // even after the deadline has passed; the first Get comes only after one tick.
    if (ctx.Done()) return ContextError(ctx);
    if (clock_->Now() > deadline)
      return base::Fail("timeout waiting for pod to be running (timeout: " + base::FormatDuration(timeout) + ")",
                        base::ErrorKind::kDeadlineExceeded);
    if (!ticker.Wait(ctx) || ctx.Done()) return ContextError(ctx);

    auto pod = clientset_->Get<kube::Pod>(ctx, namespace_, podName);
    // Checked again after the Get, so a failure caused by cancellation is reported as the context
    // error, not as a failed get.
    if (ctx.Done()) return ContextError(ctx);
    if (!pod) {
      // NotFound is retried because a newly created pod may not be visible yet; any other Get
      // error ends the wait.
      if (!base::IsNotFound(pod.error())) return base::FailWrap(pod.error(), "failed to get pod");
      out() << "." << std::flush;  // not visible yet
      continue;
    }
    if (pod->Phase() == "Running") {
      out() << "\n" << std::flush;
      return {};
    }
    // A Failed pod, or a Pending one that cannot be scheduled, ends the wait early with a
    // diagnosis.
    if (auto failed = checkPodFailure(*pod, podName); !failed) return failed;
    out() << "." << std::flush;
  }
}

// There is no deadline of its own; the wait lasts until ctx ends, a final state is seen or the pod
// disappears.
base::Result<void> K8sClient::waitForPodReady(const base::Context& ctx, const std::string& podName) {
  Ticker ticker(*clock_, kReadyPollInterval);
  for (;;) {
    // Whatever ended the context, the caller's limit or a cancellation, this
    // wait reports it the same way.
    if (!ticker.Wait(ctx)) return base::Fail("timeout waiting for pod to be ready", base::ErrorKind::kDeadlineExceeded);

    auto pod = clientset_->Get<kube::Pod>(ctx, namespace_, podName);
    if (!pod) {
      // This is the reverse of waitForPodRunning: NotFound is fatal here, while other Get errors
      // are retried on the next tick.
      if (base::IsNotFound(pod.error()))
        return base::Fail("pod was deleted while waiting for it to be ready", base::ErrorKind::kNotFound);
      out() << "." << std::flush;  // rides out passing API failures
      continue;
    }
    // Checked before the phase, so a pod being deleted fails even if it has already Succeeded.
    if (!pod->DeletionTimestamp().empty()) return base::Fail("pod is being deleted (terminating)");
    // Succeeded counts as ready: the pod has already run to completion.
    if (pod->Phase() == "Succeeded") {
      out() << "\n" << std::flush;
      return {};
    }
    if (auto failed = checkPodFailure(*pod, podName); !failed) return failed;
    // The condition status is compared as the string "True"; "False" or "Unknown" keep the wait
    // going.
    if (const json::Value* ready = Condition(*pod, "Ready"); ready && Str(*ready, {"status"}) == "True") {
      out() << "\n" << std::flush;
      return {};
    }
    out() << "." << std::flush;
  }
}

base::Result<void> K8sClient::checkPodFailure(const kube::Pod& pod, const std::string& podName) const {
  const std::string phase = pod.Phase();
  // Only a Pending pod whose scheduling has failed is an error; other Pending states keep waiting.
  if (phase == "Failed") return base::Fail(podFailedError(pod, podName));
  if (phase == "Pending") return checkPendingSchedulingFailure(pod, podName);
  return {};
}

namespace {

std::string DescribeHint(const std::string& podName, const std::string& ns) {
  return "\nFor more details, run: kubectl describe pod " + podName + " -n " + ns;
}

}  // namespace

base::Error K8sClient::podFailedError(const kube::Pod& pod, const std::string& podName) const {
  std::vector<std::string> details;
  const json::Value& j = pod.Json();
  if (std::string reason = Shown(j, {"status", "reason"}); !reason.empty()) details.push_back("reason: " + reason);
  if (std::string message = Shown(j, {"status", "message"}); !message.empty()) details.push_back("message: " + message);
  for (const auto& cs : ArrayAt(j, {"status", "containerStatuses"})) {
    const std::string name = Shown(cs, {"name"});
    if (const json::Value* waiting = kube::Lookup(cs, {"state", "waiting"}); waiting && waiting->IsObject()) {
      if (std::string reason = Shown(*waiting, {"reason"}); !reason.empty())
        details.push_back("container " + name + " waiting: " + reason + " - " + Shown(*waiting, {"message"}));
    }
    if (const json::Value* term = kube::Lookup(cs, {"state", "terminated"}); term && term->IsObject()) {
      const json::Value* code = term->Find("exitCode");
      // A missing or non-numeric exit code counts as 0 and adds no detail; exit code 1 with no
      // message gives "container c terminated: exit code 1 - ".
      int64_t exit_code = code && code->IsNumber() ? code->AsInt() : 0;
      if (exit_code != 0)
        details.push_back("container " + name + " terminated: exit code " + std::to_string(exit_code) + " - " +
                          Shown(*term, {"message"}));
    }
  }
  std::string text = "pod failed to start";
  // Details are joined with "; ", e.g. "pod failed to start: reason: X; container c waiting: Y -
  // Z".
  if (!details.empty()) text += ": " + base::Join(details, "; ");
  return base::Error(text + DescribeHint(podName, namespace_));
}

base::Result<void> K8sClient::checkPendingSchedulingFailure(const kube::Pod& pod, const std::string& podName) const {
  for (const auto& c : ArrayAt(pod.Json(), {"status", "conditions"})) {
    // Only the first PodScheduled condition with status "False" is reported; an empty reason still
    // gives "pod scheduling failed: ".
    if (Str(c, {"type"}) != "PodScheduled" || Str(c, {"status"}) != "False") continue;
    std::string text = "pod scheduling failed: " + Shown(c, {"reason"});
    if (std::string message = Shown(c, {"message"}); !message.empty()) text += " - " + message;
    return base::Fail(text + DescribeHint(podName, namespace_));
  }
  return {};
}

}  // namespace vusk::support

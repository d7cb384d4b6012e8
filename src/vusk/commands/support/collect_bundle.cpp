#include <time.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/kube/names.h"
#include "lib/base/signals.h"
#include "vusk/commands/support/support.h"
#include "vusk/operations/support/collector.h"
#include "vusk/operations/support/k8s_client.h"

namespace vusk::commands::support {
namespace {

namespace support_ops = ::vusk::support;

// "support-bundle-NS-YYYYMMDD-HHMMSS.tgz" in local time.
std::string DefaultOutput(const std::string& ns) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return "support-bundle-" + ns + "-" + stamp + ".tgz";
}

// Where the worker's result and the signals meet the command thread; room
// for one of each, so neither side ever blocks on handing one over.
struct Mailbox {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> signal;
  std::optional<base::Result<void>> result;
};

std::optional<int> Signalled(Mailbox& box) {
  std::lock_guard<std::mutex> lock(box.mu);
  return box.signal;
}

}  // namespace

base::Result<void> doCollectBundle(const base::Context& ctx, const std::string& ns, const std::string& output,
                                   const std::string& configPath, std::chrono::nanoseconds timeout,
                                   const std::string& templatePath, bool tryResume) {
  // A namespace that Kubernetes could not hold is refused before anything is
  // sent: pasted into a path, it could name another object.
  if (!ns.empty()) {
    if (auto ok = kube::CheckDNS1123Label("namespace", ns); !ok) return ok;
  }
  auto box = std::make_shared<Mailbox>();
  // The limit's own timer thread takes no signals; the subscription comes
  // before any other thread starts, so that every thread of the run leaves
  // these signals to it.
  auto [limited, cancel] = base::WithTimeout(ctx, timeout);
  // A signal cancels the run at once, the namespace detection on this task
  // included, not only once the wait for the worker begins.
  // A signal after the worker's result changes nothing: whichever came first
  // is what the command returns.
  // A hang-up (the terminal or session closed) ends the run as a
  // termination does: cancelled, and cleaned up.
  base::SignalSubscription signals({SIGINT, SIGTERM, SIGHUP}, [box, cancel = cancel](int sig) {
    {
      std::lock_guard<std::mutex> lock(box->mu);
      if (box->result || box->signal) return;
      box->signal = sig;
      box->cv.notify_all();
    }
    cancel();
  });
  struct Release {
    base::SignalSubscription& signals;
    base::CancelFunc& cancel;
    ~Release() {
      signals.Stop();
      cancel();
    }
  } release{signals, cancel};

  std::string target = ns;
  if (target.empty()) {
    auto detector = support_ops::NewK8sClient("");
    if (!detector) return base::FailWrap(detector.error(), "initializing Kubernetes client for namespace detection");
    auto detected = (*detector)->DetectTrelvimondNamespace(limited);
    if (auto sig = Signalled(*box)) return base::Fail("interrupted by signal: " + base::SignalName(*sig));
    if (!detected)
      return base::Fail(
          base::Error::Wrapped("failed to detect VUSK Trelvimond Service namespace: " + detected.error().Message() +
                                   "\nHint: Specify a namespace with --namespace flag",
                               detected.error()));
    target = *detected;
  }
  std::string out_path = output.empty() ? DefaultOutput(target) : output;

  auto collector = support_ops::NewBundleCollector(target, out_path, configPath, templatePath);
  collector.SetSkipCleanup(tryResume);
  std::thread worker([&collector, box, run_ctx = limited] {
    auto r = collector.Collect(run_ctx);
    std::lock_guard<std::mutex> lock(box->mu);
    box->result = std::move(r);
    box->cv.notify_all();
  });

  std::unique_lock<std::mutex> lock(box->mu);
  box->cv.wait(lock, [&] { return box->result || box->signal; });
  if (!box->signal) {
    base::Result<void> r = std::move(*box->result);
    lock.unlock();
    worker.join();
    return r;
  }
  int sig = *box->signal;
  lock.unlock();
  cancel();
  worker.join();  // its clean-up runs on a limit of its own; its error is dropped
  return base::Fail("interrupted by signal: " + base::SignalName(sig));
}

}  // namespace vusk::commands::support

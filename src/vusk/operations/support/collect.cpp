// One collect-bundle run on its worker task.
#include "lib/base/error.h"
#include "vusk/operations/support/collector.h"

namespace vusk::support {
namespace {

using std::chrono::seconds;

// Limit for the new pod to reach Running. The readiness wait that follows is bounded only by the
// caller's context.
constexpr seconds kRunningTimeout{300};
constexpr seconds kFinalCleanupTimeout{30};

}  // namespace

base::Result<void> BundleCollector::Collect(const base::Context& ctx) {
  *out << "Collecting support bundle from namespace: " << namespace_ << "\n" << std::flush;
  // The output file is prepared before any cluster call, so a bad path fails before anything is
  // deployed.
  if (auto ok = prepareOutputFile(outputPath); !ok) return base::FailWrap(ok.error(), "downloading bundle");
  auto client = NewK8sClient(namespace_);
  if (!client) return base::FailWrap(client.error(), "initializing Kubernetes client");
  // Kept on the collector because cleanupResources works through it later.
  k8sClient = std::move(*client);
  k8sClient->SetOutput(out);
  k8sClient->SetClock(clock);

  *out << "Verifying namespace...\n" << std::flush;
  if (auto ok = k8sClient->verifyNamespace(ctx); !ok) return base::FailWrap(ok.error(), "verifying namespace");

  if (skipCleanup) {
    // With skipCleanup, a Pending or Running collector pod is waited on instead of deploying a new
    // one.
    if (auto ok = reuseExistingPod(ctx); !ok) return ok;
  }
  if (!usingExistingPod) {
    // Runs only before a fresh deploy; its outcome is not checked.
    k8sClient->cleanupLeftovers(ctx);
    // A failed deploy leaves what it created for inspection.
    if (auto ok = deployAndWaitForPod(ctx); !ok) return ok;
  }

  // Declared only once the pod is in place, so every return from here on, success or error, runs
  // cleanupResources. Earlier returns never run it.
  struct FinalCleanup {
    BundleCollector& c;
    const base::Context& ctx;
    ~FinalCleanup() { c.cleanupResources(ctx); }
  } final_cleanup{*this, ctx};

  auto bundle = k8sClient->findBundleInPod(ctx, kCollectorPodName);
  if (!bundle) return base::FailWrap(bundle.error(), "locating bundle in pod");
  *out << "Downloading support bundle to: " << outputPath << "\n" << std::flush;
  if (auto ok = k8sClient->copyFileFromPod(ctx, kCollectorPodName, *bundle, outputPath); !ok)
    return base::FailWrap(ok.error(), "downloading bundle");

  // All three outcomes print a message and still return success. Here 0 means complete, 1 means
  // partial data and anything else means unverified.
  switch (reportBundleIntegrity(*out, *err, outputPath)) {
    case 0: *out << "\u2713 Support bundle collected successfully: " << outputPath << "\n" << std::flush; break;
    case 1: *out << "\u2713 Support bundle written with partial data: " << outputPath << "\n" << std::flush; break;
    default:
      *err << "\u26a0\ufe0f Support bundle written but integrity could not be verified: " << outputPath << "\n"
           << std::flush;
      break;
  }
  return {};
}

base::Result<void> BundleCollector::reuseExistingPod(const base::Context& ctx) {
  auto found = k8sClient->podExists(ctx, kCollectorPodName);
  if (!found) return base::FailWrap(found.error(), "checking for existing pod");
  // A missing pod, or one in any other phase such as Succeeded or Failed, falls through to a fresh
  // deploy.
  if (!found->exists || (found->phase != "Pending" && found->phase != "Running")) return {};
  usingExistingPod = true;
  *out << "Found existing support bundle pod in " << found->phase << " state. Waiting for completion...\n"
       << "Waiting for support bundle collection to complete...\n"
       << std::flush;
  if (auto ok = k8sClient->waitForPodReady(ctx, kCollectorPodName); !ok)
    return base::FailWrap(ok.error(), "waiting for existing pod to be ready");
  // Set only after the wait succeeds, so a reused pod is removed by the final cleanup like a
  // deployed one.
  resourcesCreated = true;
  return {};
}

base::Result<void> BundleCollector::deployAndWaitForPod(const base::Context& ctx) {
  *out << "Rendering support bundle manifest...\n" << std::flush;
  auto manifest = renderManifest(ctx);
  if (!manifest) return base::FailWrap(manifest.error(), "rendering manifest");
  *out << "Deploying support bundle collector pod...\n" << std::flush;
  if (auto ok = k8sClient->applyManifest(ctx, *manifest); !ok) return base::FailWrap(ok.error(), "deploying pod");
  // Set as soon as the apply succeeds. While it is false, cleanupResources does nothing.
  resourcesCreated = true;
  *out << "Waiting for pod to start...\n" << std::flush;
  if (auto ok = k8sClient->waitForPodRunning(ctx, kCollectorPodName, kRunningTimeout); !ok)
    return base::FailWrap(ok.error(), "waiting for pod to start");
  *out << "Waiting for support bundle collection to complete...\n" << std::flush;
  if (auto ok = k8sClient->waitForPodReady(ctx, kCollectorPodName); !ok)
    return base::FailWrap(ok.error(), "waiting for pod collection to complete");
  return {};
}

void BundleCollector::cleanupResources(const base::Context& ctx) {
  if (!resourcesCreated || !k8sClient) return;
  // Cleared first so that a second call does nothing.
  resourcesCreated = false;
  *out << "Cleaning up support bundle pod...\n" << std::flush;
  // An interrupted or timed-out run still removes its objects.
  auto [cctx, cancel] = clock->WithTimeout(base::WithoutCancel(ctx), kFinalCleanupTimeout);
  k8sClient->cleanup(cctx);
  cancel();
}

}  // namespace vusk::support

// Reading the bundle out of the collector pod, and removing the collector.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lib/base/file.h"
#include "lib/base/strings.h"
#include "lib/kube/exec.h"
#include "vusk/operations/support/k8s_client.h"

namespace vusk::support {
namespace {

using std::chrono::seconds;

constexpr seconds kDeleteTimeout{5};
constexpr seconds kLeftoverTimeout{120};
constexpr seconds kLeftoverPollInterval{1};
constexpr int kLeftoverMaxPolls = 120;
constexpr int kLeftoverAbsentPolls = 5;
// The ready file holds a path; anything this long is not one.
constexpr size_t kMaxReadyFileSize = 1 << 20;

std::string ParentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

namespace {

// The exec request of `cat PATH` in the pod's only container; an error when no
// channel could be set up for it.
base::Result<kube::ExecRequest> CatRequest(const std::string& ns, const std::string& podName, const std::string& path,
                                           const Clock& clock) {
  if (auto ok = kube::CheckPathSegment("namespace", ns); !ok)
    return base::Fail(base::Error::Wrap(ok.error(), "failed to create executor"));
  if (auto ok = kube::CheckPathSegment("pod name", podName); !ok)
    return base::Fail(base::Error::Wrap(ok.error(), "failed to create executor"));
  kube::ExecRequest req{ns, podName, "", {"cat", path}};
  req.idle_timeout = clock.RealDuration(kube::kDefaultExecIdleTimeout);
  return req;
}

}  // namespace

base::Result<std::string> K8sClient::findBundleInPod(const base::Context& ctx, const std::string& podName) {
  auto req = CatRequest(namespace_, podName, kReadyFilePath, *clock_);
  if (!req) return base::Fail(req.error());
  std::string text, err;
  auto streamed = kube::Exec(
      ctx, restConfig_, *req,
      [&](std::string_view chunk) -> base::Result<void> {
        if (text.size() + chunk.size() > kMaxReadyFileSize)
          return base::Fail("the ready file is larger than " + std::to_string(kMaxReadyFileSize) + " bytes");
        text.append(chunk);
        return {};
      },
      &err);
  if (!streamed)
    return base::Fail(base::Error::Wrapped(std::string("failed to read bundle path from ") + kReadyFilePath + ": " +
                                               streamed.error().Message() + "\nstderr: " + err,
                                           streamed.error()));
  std::string path(base::TrimSpace(text));
  if (path.empty()) return base::Fail(std::string("bundle path file ") + kReadyFilePath + " is empty");
  return path;
}

namespace {

base::Result<void> notRegularFile(const std::string& localPath) {
  return base::Fail(base::Error::Wrap(base::Error("open " + localPath + ": not a regular file"),
                                      "failed to create local file"));
}

}  // namespace

base::Result<void> prepareOutputFile(const std::string& localPath) {
  // A bare file name has no directory to make.
  const std::string dir = ParentDir(localPath);
  if (!dir.empty()) {
    if (auto made = base::MkdirAll(dir, 0755); !made)
      return base::Fail(base::Error::Wrap(made.error(), "failed to create output directory"));
  }
  // What the file's creation would meet: a directory in its place, or a
  // directory that takes no new files. A named pipe or a device could hold
  // the download open for ever, and no bundle could be checked in it.
  auto refused = [&](int err) {
    return base::Fail(base::Error::Wrap(base::ErrnoError("open " + localPath, err), "failed to create local file"));
  };
  struct stat st;
  if (stat(localPath.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return refused(EISDIR);
    if (!S_ISREG(st.st_mode)) return notRegularFile(localPath);
    if (access(localPath.c_str(), W_OK) != 0) return refused(errno);
    return {};
  }
  if (errno != ENOENT) return refused(errno);
  // A dangling link creates the file where it points.
  auto target = base::FollowLinks(localPath);
  if (!target)
    return base::Fail(base::Error::Wrap(base::Error::Wrap(target.error(), "open " + localPath),
                                        "failed to create local file"));
  const std::string target_dir = ParentDir(*target);
  if (faccessat(AT_FDCWD, target_dir.empty() ? "." : target_dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return refused(errno);
  return {};
}

base::Result<void> K8sClient::copyFileFromPod(const base::Context& ctx, const std::string& podName,
                                              const std::string& podPath, const std::string& localPath) {
  if (std::string dir = ParentDir(localPath); !dir.empty()) {
    if (auto made = base::MkdirAll(dir, 0755); !made)
      return base::Fail(base::Error::Wrap(made.error(), "failed to create output directory"));
  }
  auto req = CatRequest(namespace_, podName, podPath, *clock_);
  if (!req) return base::Fail(req.error());

  // The bundle holds the namespace's Secrets: readable by its owner only, also
  // when an existing file is overwritten. The open does not wait: a named
  // pipe put there since the check fails at once, or is refused below.
  auto fd = base::CreatePrivateFile(localPath, O_TRUNC | O_NONBLOCK);
  if (!fd) return base::Fail(base::Error::Wrap(fd.error(), "failed to create local file"));
  if (struct stat st; fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return notRegularFile(localPath);

  std::string err;
  auto streamed = kube::Exec(
      ctx, restConfig_, *req,
      [&](std::string_view chunk) -> base::Result<void> {
        if (auto ok = base::WriteAll(fd->get(), chunk); !ok) return base::FailWrap(ok.error(), "write " + localPath);
        return {};
      },
      &err);
  // A failed close can lose what was written: it fails the copy too.
  auto closed = fd->Close();
  if (streamed && !closed) streamed = base::FailWrap(closed.error(), "close " + localPath);
  if (!streamed)
    return base::Fail(base::Error::Wrapped("failed to copy file: " + streamed.error().Message() + "\nstderr: " + err,
                                           streamed.error()));
  return {};
}

base::Result<PodPresence> K8sClient::podExists(const base::Context& ctx, const std::string& podName) {
  auto pod = clientset_->Get<kube::Pod>(ctx, namespace_, podName);
  if (pod) return PodPresence{true, pod->Phase()};
  if (base::IsNotFound(pod.error())) return PodPresence{};
  return base::Fail(base::Error::Wrap(pod.error(), "failed to check for existing pod"));
}

void K8sClient::cleanup(const base::Context& ctx) {
  out() << "Cleaning up support bundle resources from namespace: " << namespace_ << "\n" << std::flush;
  const kube::DeleteOptions opts{0};
  struct Deletion {
    const char* label;
    std::function<base::Result<void>(const base::Context&)> del;
  };
  const Deletion deletions[] = {
      {"pod vusk-support",
       [&](const base::Context& c) { return clientset_->Delete<kube::Pod>(c, namespace_, kCollectorPodName, opts); }},
      {"configmap support-bundle-config",
       [&](const base::Context& c) {
         return clientset_->Delete<kube::ConfigMap>(c, namespace_, "support-bundle-config", opts);
       }},
      {"serviceaccount vusk-support-service-account",
       [&](const base::Context& c) {
         return clientset_->Delete<kube::ServiceAccount>(c, namespace_, "vusk-support-service-account", opts);
       }},
      {"role vusk-support-role",
       [&](const base::Context& c) {
         return clientset_->Delete<kube::Role>(c, namespace_, "vusk-support-role", opts);
       }},
      {"rolebinding vusk-support-role-binding",
       [&](const base::Context& c) {
         return clientset_->Delete<kube::RoleBinding>(c, namespace_, "vusk-support-role-binding", opts);
       }},
  };
  for (const auto& d : deletions) {
    auto [dctx, cancel] = clock_->WithTimeout(ctx, kDeleteTimeout);
    auto r = d.del(dctx);
    cancel();
    if (!r && !base::IsNotFound(r.error()))
      out() << "  warning: deleting " << d.label << ": " << r.error().Message() << "\n" << std::flush;
  }
}

void K8sClient::cleanupLeftovers(const base::Context& ctx) {
  auto found = podExists(ctx, kCollectorPodName);
  if (!found || !found->exists) return;

  // The removal goes on even when the run is cancelled or out of time.
  auto [cctx, cancel] = clock_->WithTimeout(base::WithoutCancel(ctx), kLeftoverTimeout);
  cleanup(cctx);
  Ticker ticker(*clock_, kLeftoverPollInterval);
  int absent = 0;  // never reset: a pod seen again still counts down
  for (int i = 0; i < kLeftoverMaxPolls; ++i) {
    if (!ticker.Wait(cctx)) break;
    auto again = podExists(cctx, kCollectorPodName);
    if ((!again || !again->exists) && ++absent >= kLeftoverAbsentPolls) break;
  }
  cancel();
}

}  // namespace vusk::support

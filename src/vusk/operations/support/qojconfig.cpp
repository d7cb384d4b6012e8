/*
 * Fetches the kubeconfig of a managed QOJ cluster from a Secret in a namespace and writes it to a
 * local file. A cluster name is "vusk-" followed by an ID, and its kubeconfig Secret adds
 * "-kubeconfig" to that name. doGetQOJConfig checks the namespace, builds a K8sClient, wraps it in
 * an adapter and passes it to doGetQOJConfigWithDeps along with the real file writer and stat.
 * That function resolves the ID from the given name or by detection, picks the output path, reads
 * the Secret's value and writes it with mode 0600. The output stream, client, writer and stat are
 * passed in, so the flow can run without a cluster or a disk.
 */
#include "vusk/operations/support/qojconfig.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <iostream>

#include "lib/base/file.h"
#include "lib/base/quote.h"
#include "lib/kube/names.h"
#include "vusk/operations/support/k8s_client.h"

namespace vusk::support {
namespace {

constexpr const char* kClusterPrefix = "vusk-";
constexpr const char* kClusterNameLabel = "cluster.x-k8s.io/cluster-name";

// K8sClient as the handler sees it.
class ClientAdapter : public qojConfigClient {
 public:
  // Holds a reference only, so the K8sClient must outlive the adapter; doGetQOJConfig keeps both
  // within one call.
  explicit ClientAdapter(K8sClient& c) : c_(c) {}
  base::Result<std::string> DetectClusterID(const base::Context& ctx) override { return c_.DetectClusterID(ctx); }
  base::Result<std::string> GetQOJKubeconfig(const base::Context& ctx, const std::string& id) override {
    return c_.GetQOJKubeconfig(ctx, id);
  }
  const std::string& Namespace() const override { return c_.Namespace(); }

 private:
  K8sClient& c_;
};

}  // namespace

// For example, ID "abc" gives "vusk-abc", and KubeconfigSecretName gives "vusk-abc-kubeconfig".
std::string ClusterName(const std::string& clusterID) { return kClusterPrefix + clusterID; }

std::string KubeconfigSecretName(const std::string& clusterID) { return ClusterName(clusterID) + "-kubeconfig"; }

base::Result<std::string> ClusterIDFromName(const std::string& clusterName) {
  if (!clusterName.starts_with(kClusterPrefix))
    return base::Fail("cluster-name " + base::Quote(clusterName) + " must start with " + base::Quote(kClusterPrefix));
  // "vusk-abc" yields "abc"; a bare "vusk-" leaves nothing and is refused below.
  std::string id = clusterName.substr(std::string_view(kClusterPrefix).size());
  if (id.empty())
    return base::Fail("cluster-name " + base::Quote(clusterName) + " must include a cluster ID after " +
                      base::Quote(kClusterPrefix));
  return id;
}

base::Result<std::string> checkedSecretName(const std::string& clusterID) {
  std::string name = KubeconfigSecretName(clusterID);
  if (auto ok = kube::CheckDNS1123Subdomain("Secret name", name); !ok) return base::Fail(ok.error());
  return name;
}

base::Result<std::string> K8sClient::DetectClusterID(const base::Context& ctx) {
  // Each Secret's label and name are all that is kept of it.
  std::string found;
  bool several = false;
  auto listed = clientset_->ListEach<kube::Secret>(ctx, namespace_, {kClusterNameLabel}, [&](kube::Secret s) {
    auto id = ClusterIDFromName(s.Label(kClusterNameLabel));
    // A Secret counts only when its label gives a valid ID whose kubeconfig Secret name is exactly
    // this Secret's name and passes the DNS check; any other Secret is skipped without an error.
    if (!id || s.Name() != KubeconfigSecretName(*id) || !checkedSecretName(*id)) return;
    // Another Secret with an ID already found does not count as a second cluster; only a different
    // ID sets several.
    if (found.empty()) {
      found = *id;
    } else if (*id != found) {
      several = true;
    }
  });
  // A failed listing takes precedence over whatever was found before it failed.
  if (!listed) return base::Fail(base::Error::Wrap(listed.error(), "list secrets in namespace " + namespace_));
  if (several)
    return base::Fail("multiple managed QOJ clusters detected in namespace " + namespace_ +
                      ", specify a cluster-name explicitly");
  // The kNotFound kind lets callers tell "no cluster here" apart from other failures.
  if (found.empty())
    return base::Fail("no managed QOJ cluster kubeconfig secrets found in namespace " + namespace_,
                      base::ErrorKind::kNotFound);
  return found;
}

base::Result<std::string> K8sClient::GetQOJKubeconfig(const base::Context& ctx, const std::string& clusterID) {
  std::string name = KubeconfigSecretName(clusterID);
  auto secret = clientset_->Get<kube::Secret>(ctx, namespace_, name);
  if (!secret)
    return base::Fail(base::Error::Wrap(secret.error(), "get secret " + name + " in namespace " + namespace_));
  // Three failures are reported apart: the lookup failing, the key missing, and the key present
  // with an empty value.
  auto value = secret->Data("value");
  if (!value) return base::Fail(base::Error::Wrap(value.error(), "get secret " + name + " in namespace " + namespace_));
  if (!*value) return base::Fail("secret " + name + " in namespace " + namespace_ + " does not contain 'value' key");
  if ((*value)->empty())
    return base::Fail("secret " + name + " in namespace " + namespace_ + " has an empty 'value' field");
  return std::move(**value);
}

base::Result<void> WriteFileMode(const std::string& path, const std::string& data, mode_t mode, bool exclusive) {
  // Not blocking on the open: a FIFO nobody reads fails at once instead of
  // waiting for a reader. A device or FIFO named by the path is shared with
  // others and keeps its own mode.
  auto fd = base::CreatePrivateFile(path, O_NONBLOCK | (exclusive ? O_EXCL : O_TRUNC), mode);
  // Returned without wrapping, so a file that exists under O_EXCL stays recognisable to the
  // caller's Is(base::ErrFileExists()) check.
  if (!fd) return base::Fail(fd.error());
  if (auto ok = base::WriteAll(fd->get(), data); !ok) return base::FailWrap(ok.error(), "write " + path);
  // A failed close is reported, because written data may not have reached the file.
  if (auto ok = fd->Close(); !ok) return base::FailWrap(ok.error(), "close " + path);
  return {};
}

base::Result<struct stat> StatFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  return st;
}

base::Result<void> doGetQOJConfig(const base::Context& ctx, const std::string& ns, const std::string& clusterName,
                                  const std::string& outputPath) {
  // Refused before anything is sent: pasted into a path, it could name
  // another object.
  if (auto ok = kube::CheckDNS1123Label("namespace", ns); !ok) return base::Fail(ok.error());
  auto client = K8sClient::NewK8sClient(ns);
  if (!client) return base::Fail(base::Error::Wrap(client.error(), "create Kubernetes client"));
  ClientAdapter adapter(**client);
  return doGetQOJConfigWithDeps(ctx, std::cout, adapter, clusterName, WriteFileMode, outputPath, StatFile);
}

base::Result<void> doGetQOJConfigWithDeps(const base::Context& ctx, std::ostream& out, qojConfigClient& client,
                                          const std::string& clusterName, const WriteFileFunc& write,
                                          const std::string& outputPath, const StatFunc& stat) {
  // name holds the full cluster-name and id holds the part after the prefix; both are filled on
  // either branch.
  std::string name = clusterName, id;
  if (!name.empty()) {
    auto parsed = ClusterIDFromName(name);
    if (!parsed) return base::Fail(base::Error::Wrap(parsed.error(), "parse cluster-name"));
    // Checked even for an explicit name: "vusk-A" fails here because "vusk-A-kubeconfig" has an
    // upper-case letter, and it fails before any request is sent.
    if (auto ok = checkedSecretName(*parsed); !ok)
      return base::Fail(base::Error::Wrap(ok.error(), "parse cluster-name"));
    id = *parsed;
  } else {
    out << "Detecting cluster-name in namespace " << client.Namespace() << "...\n";
    auto detected = client.DetectClusterID(ctx);
    if (!detected) return base::Fail(base::Error::Wrap(detected.error(), "auto-detect cluster-name"));
    // Checked again because the client is passed in and may return any ID, not only one that
    // passed detection's own filter.
    if (auto ok = checkedSecretName(*detected); !ok)
      return base::Fail(base::Error::Wrap(ok.error(), "auto-detect cluster-name"));
    id = *detected;
    name = ClusterName(id);
    out << "Found cluster-name: " << name << "\n";
  }

  std::string path = outputPath;
  bool exclusive = false;
  auto exists_error = [&] {
    return base::Fail("file " + path +
                      " already exists: pass --output to specify a different path or to overwrite the existing file");
  };
  // Only the default path is protected from overwriting; a path given with --output is truncated
  // if it exists.
  if (path.empty()) {
    path = name + "-kubeconfig.yaml";
    exclusive = true;  // a file that appears after the check is not overwritten either
    auto st = stat(path);
    // A successful stat means the file exists. Any stat error other than a missing file stops the
    // run instead of being taken as absence.
    if (st) return exists_error();
    if (!base::IsNotExist(st.error())) return base::Fail(base::Error::Wrap(st.error(), "check if " + path + " exists"));
  }

  // The Secret is read only after the path check, so an existing default file is refused before
  // the kubeconfig is fetched.
  auto kubeconfig = client.GetQOJKubeconfig(ctx, id);
  if (!kubeconfig) return base::Fail(base::Error::Wrap(kubeconfig.error(), "fetch QOJ kubeconfig for " + name));
  if (auto w = write(path, *kubeconfig, 0600, exclusive); !w) {
    // A file created between the stat and the write gets the same message as one found by the
    // stat.
    if (w.error().Is(base::ErrFileExists())) return exists_error();
    return base::Fail(base::Error::Wrap(w.error(), "write kubeconfig to " + path));
  }
  out << "QOJ kubeconfig saved to " << path << "\n";
  return {};
}

}  // namespace vusk::support

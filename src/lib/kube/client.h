// Typed REST calls to a Kubernetes API server. Error answers (Status objects)
// become errors with the server's own message; their kind tells NotFound,
// Forbidden and Unauthorized (by the Status reason, else by the HTTP status
// 404, 403 or 401) from every other failure, which has no kind of its own. An answer must be of the kind asked for ("Pod", "PodList"),
// and is read with a limit: kMaxObjectBytes for one object, kMaxListBytes
// for a list.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "lib/kube/config.h"
#include "lib/kube/objects.h"
#include "lib/kube/status.h"

namespace kube {

inline constexpr size_t kMaxObjectBytes = 4 << 20;  // etcd keeps objects of 1.5 MiB at most
inline constexpr size_t kMaxListBytes = 64 << 20;

struct ListOptions {
  std::string label_selector;
};

struct DeleteOptions {
  std::optional<int64_t> grace_period_seconds;
};

class Clientset {
 public:
  // Sends nothing; fails only on a configuration it cannot use.
  static base::Result<std::unique_ptr<Clientset>> New(const RestConfig& config);

  const RestConfig& Config() const { return config_; }

  // Untyped calls; `ns` is empty for cluster-scoped kinds and for listing across
  // all namespaces.
  base::Result<json::Value> GetRaw(const base::Context& ctx, const ResourceInfo& r, std::string_view ns,
                                   std::string_view name);
  base::Result<std::vector<json::Value>> ListRaw(const base::Context& ctx, const ResourceInfo& r, std::string_view ns,
                                                 const ListOptions& opts);
  // The items one at a time, so that only the answer's text and one item
  // are in memory at once.
  base::Result<void> ListRawEach(const base::Context& ctx, const ResourceInfo& r, std::string_view ns,
                                 const ListOptions& opts, const std::function<void(json::Value item)>& each);
  base::Result<json::Value> CreateRaw(const base::Context& ctx, const ResourceInfo& r, std::string_view ns,
                                      const json::Value& obj);
  base::Result<json::Value> UpdateRaw(const base::Context& ctx, const ResourceInfo& r, std::string_view ns,
                                      const json::Value& obj);
  base::Result<void> DeleteRaw(const base::Context& ctx, const ResourceInfo& r, std::string_view ns,
                               std::string_view name, const DeleteOptions& opts);

  template <class T>
  base::Result<T> Get(const base::Context& ctx, std::string_view ns, std::string_view name) {
    return Wrap<T>(GetRaw(ctx, T::Info(), ns, name));
  }
  template <class T>
  base::Result<std::vector<T>> List(const base::Context& ctx, std::string_view ns, const ListOptions& opts = {}) {
    auto items = ListRaw(ctx, T::Info(), ns, opts);
    if (!items) return std::unexpected(items.error());
    std::vector<T> out;
    for (auto& v : *items) out.emplace_back(std::move(v));
    return out;
  }
  template <class T>
  base::Result<void> ListEach(const base::Context& ctx, std::string_view ns, const ListOptions& opts,
                              const std::function<void(T item)>& each) {
    return ListRawEach(ctx, T::Info(), ns, opts, [&](json::Value v) { each(T(std::move(v))); });
  }
  template <class T>
  base::Result<T> Create(const base::Context& ctx, std::string_view ns, const T& obj) {
    return Wrap<T>(CreateRaw(ctx, T::Info(), ns, obj.Json()));
  }
  template <class T>
  base::Result<T> Update(const base::Context& ctx, std::string_view ns, const T& obj) {
    return Wrap<T>(UpdateRaw(ctx, T::Info(), ns, obj.Json()));
  }
  template <class T>
  base::Result<void> Delete(const base::Context& ctx, std::string_view ns, std::string_view name,
                            const DeleteOptions& opts = {}) {
    return DeleteRaw(ctx, T::Info(), ns, name, opts);
  }

 private:
  Clientset(RestConfig config, const http::Url& server, std::string proxy);
  // The HTTP client for the next request and the plugin's credential it goes
  // with (none without a plugin).
  base::Result<std::shared_ptr<http::Client>> Transport(const base::Context& ctx, Credential& used);
  template <class T>
  static base::Result<T> Wrap(base::Result<json::Value> v) {
    if (!v) return std::unexpected(v.error());
    return T(std::move(*v));
  }
  base::Result<std::string> Path(const ResourceInfo& r, std::string_view ns, bool one_object) const;
  // The body of a 2xx answer, at most `max_body` bytes of it; other answers
  // are errors.
  base::Result<std::string> Call(const base::Context& ctx, const std::string& method, const std::string& path,
                                 const json::Value* body, size_t max_body);

  RestConfig config_;
  std::string base_url_;     // scheme, authority and path prefix of every request
  std::string host_header_;  // set when the URL names the TLS server name instead
  http::ClientOptions options_;
  std::mutex mu_;  // guards http_ and http_cert_
  std::shared_ptr<http::Client> http_;
  std::string http_cert_;  // the plugin's certificate http_ presents; empty for the configuration's
};

}  // namespace kube

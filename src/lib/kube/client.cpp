/*
 * Clientset sends requests to a Kubernetes API server over an http::Client and turns the answers
 * into JSON values. New checks the server URL, the TLS server name and the proxy before
 * constructing it, and the constructor settles the base URL and connection options once. Every
 * request goes through Call, which asks Transport for a client carrying the current credentials,
 * sets identity headers, streams the body under a size limit and turns non-2xx answers into errors
 * built from their Status. The Raw methods build resource paths with Path, check names before they
 * enter a URL, and decode answers with DecodeObject or DecodeList.
 */
#include "lib/kube/client.h"

#include <algorithm>
#include <charconv>

#include "lib/base/quote.h"
#include "lib/kube/answer.h"
#include "lib/kube/names.h"
#include "lib/kube/proxy.h"
#include "lib/kube/status.h"

namespace kube {

namespace {

// A host with a colon is an IPv6 literal and needs brackets wherever a port follows: "::1" becomes
// "[::1]".
std::string Bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// 1 MiB (1048576 bytes): the most of a non-2xx answer kept for its Status.
constexpr size_t kMaxStatusBytes = 1 << 20;

base::Error TooLarge(size_t limit) {
  return base::Error("reading the server's answer: larger than " + std::to_string(limit) + " bytes");
}

}  // namespace

base::Result<std::unique_ptr<Clientset>> Clientset::New(const RestConfig& config) {
  auto url = ServerUrl(config);
  if (!url) return base::Fail(url.error());
  if (!config.tls_server_name.empty()) {
    if (auto ok = CheckServerName(config.tls_server_name); !ok) return base::Fail(ok.error());
  }
  auto proxy = ProxyFor(config);
  if (!proxy) return base::Fail(proxy.error());
  // An empty proxy string is passed on when ProxyFor found no proxy to use.
  return std::unique_ptr<Clientset>(new Clientset(config, *url, *proxy ? (*proxy)->CurlUrl() : ""));
}

Clientset::Clientset(RestConfig config, const http::Url& url, std::string proxy)
    : config_(std::move(config)), base_url_(url.String()) {
  while (base_url_.ends_with('/')) base_url_.pop_back();
  options_.tls = config_.tls;
  options_.user_agent = config_.user_agent;
  // The same decision as exec's, whatever libcurl would take from the
  // environment.
  options_.proxy = std::move(proxy);
  if (url.scheme == "https" && !config_.tls_server_name.empty()) {
    // The URL names the server as its certificate does, so that libcurl sends
    // and checks that name; the connection still goes to the configured
    // address, which the Host header keeps naming as well.
    std::string port = url.Port().empty() ? "443" : url.Port();
    std::string name = Bracketed(config_.tls_server_name);
    options_.connect_to.push_back(name + ":" + port + ":" + Bracketed(url.Hostname()) + ":" + port);
    base_url_ = "https://" + name + ":" + port + url.path;
    host_header_ = url.host;
  }
  // Replaced later only by Transport, when an exec plugin hands over a new client certificate.
  http_ = std::make_shared<http::Client>(options_);
}

base::Result<std::shared_ptr<http::Client>> Clientset::Transport(const base::Context& ctx, Credential& used) {
  // Without an exec plugin http_ is never reassigned, so it is returned without locking.
  if (!config_.exec_plugin) return http_;
  // Credentials are fetched on every call; used receives them so that Call can set headers and
  // report a 401 against this exact credential.
  auto cred = config_.exec_plugin->Get(ctx);
  if (!cred) return base::Fail(base::Error::Wrap(cred.error(), "getting credentials"));
  used = *cred;
  // mu_ guards http_ and http_cert_ against concurrent calls. The caller gets its own shared_ptr
  // copy, so a request still running on a replaced client keeps that client alive.
  std::lock_guard<std::mutex> lock(mu_);
  if (!used.client_cert_pem.empty() && used.client_cert_pem != http_cert_) {
    // A new client certificate from the plugin needs connections of its own.
    http::ClientOptions opts = options_;
    // The file-based certificate settings are cleared so that only the plugin's PEM pair is
    // configured on the new client.
    opts.tls.client_cert_file.clear();
    opts.tls.client_key_file.clear();
    opts.tls.client_cert_pem = used.client_cert_pem;
    opts.tls.client_key_pem = used.client_key_pem;
    http_ = std::make_shared<http::Client>(std::move(opts));
    http_cert_ = used.client_cert_pem;
  }
  return http_;
}

base::Result<std::string> Clientset::Path(const ResourceInfo& r, std::string_view ns, bool one_object) const {
  // Core resources live under /api/<version>, others under /apis/<group>/<version>: pods in
  // namespace "default" give /api/v1/namespaces/default/pods.
  std::string p = r.group.empty() ? "/api/" + std::string(r.version)
                                  : "/apis/" + std::string(r.group) + "/" + std::string(r.version);
  // A list may leave the namespace empty and then gets a path without /namespaces/, spanning all
  // namespaces; a single object of a namespaced resource cannot.
  if (r.namespaced && ns.empty() && one_object)
    return base::Fail("a namespace is required for " + std::string(r.resource));
  if (r.namespaced && !ns.empty()) {
    // The namespace is checked as one path segment and then escaped before it joins the path.
    if (auto ok = CheckPathSegment("namespace", ns); !ok) return base::Fail(ok.error());
    p += "/namespaces/" + EscapeComponent(ns);
  }
  p += "/" + std::string(r.resource);
  return p;
}

base::Result<std::string> Clientset::Call(const base::Context& ctx, const std::string& method,
                                          const std::string& path, const json::Value* body, size_t max_body) {
  http::Request req;
  req.method = method;
  req.url = base_url_ + path;
  if (!host_header_.empty()) req.headers.Set("Host", host_header_);
  req.headers.Set("Accept", "application/json");
  Credential cred;
  auto transport = Transport(ctx, cred);
  if (!transport) return base::Fail(transport.error());
  // The token in use is kept so that a 401 can be reported against this same token.
  const std::string token = SetIdentityHeaders(config_, cred, req.headers);
  if (body) {
    req.body = json::Marshal(*body);
    req.headers.Set("Content-Type", "application/json");
  }
  // An error answer is a Status of a few hundred bytes: more of it is not
  // read, nor is an answer that says it is too large.
  std::string data;
  int status = 0;
  // limit starts at the caller's maximum and drops to kMaxStatusBytes once the status turns out
  // not to be 2xx.
  size_t limit = max_body;
  bool cut = false;
  const base::Error stop("the answer was cut");
  auto on_head = [&](const http::Response& head) -> base::Result<void> {
    status = head.status;
    const bool ok = status >= 200 && status <= 299;
    if (!ok) limit = kMaxStatusBytes;
    size_t length = 0;
    if (auto cl = head.headers.Get("Content-Length");
        cl && std::from_chars(cl->data(), cl->data() + cl->size(), length).ec == std::errc()) {
      // A declared Content-Length above the limit fails a 2xx answer before any body is read; an
      // error answer is read up to the limit instead.
      if (ok && length > limit) return base::Fail(TooLarge(limit));
      // The reservation is capped at limit, so a large declared length cannot reserve more than
      // will be kept.
      data.reserve(std::min(length, limit));
    }
    return {};
  };
  auto sink = [&](std::string_view chunk) -> base::Result<void> {
    // Example: for a 404 with a 3 MiB body, chunks fill data up to 1048576 bytes, the last chunk
    // is trimmed to fit, cut is set and stop ends the transfer.
    if (data.size() + chunk.size() <= limit) {
      data.append(chunk);
      return {};
    }
    if (status >= 200 && status <= 299) return base::Fail(TooLarge(limit));
    data.append(chunk.substr(0, limit - data.size()));
    cut = true;
    return base::Fail(stop);
  };
  auto resp = (*transport)->Stream(ctx, req, on_head, sink);
  // A stream ended by stop is expected: cut marks it, and the prefix kept is still read as a
  // Status.
  if (!resp && !cut) return base::Fail(resp.error());
  // A 401 tells the credential sources that their credential was refused, passing the exact
  // credential and token this request used.
  if (status == 401) {
    if (config_.exec_plugin) config_.exec_plugin->Refused(ctx, cred);
    if (config_.token_file) config_.token_file->Refused(token);
  }
  // Any answer outside 2xx, including one cut short, becomes an error built from the status and
  // the body kept.
  if (status < 200 || status > 299) return base::Fail(StatusError(status, data));
  return data;
}

base::Result<json::Value> Clientset::GetRaw(const base::Context& ctx, const ResourceInfo& r, std::string_view ns,
                                            std::string_view name) {
  // The name is checked as one path segment before it is escaped into the path.
  if (auto ok = CheckPathSegment("resource name", name); !ok) return base::Fail(ok.error());
  auto p = Path(r, ns, true);
  if (!p) return base::Fail(p.error());
  auto body = Call(ctx, "GET", *p + "/" + EscapeComponent(name), nullptr, kMaxObjectBytes);
  if (!body) return base::Fail(body.error());
  return DecodeObject(*body, r.kind);
}

base::Result<void> Clientset::ListRawEach(const base::Context& ctx, const ResourceInfo& r, std::string_view ns,
                                          const ListOptions& opts, const std::function<void(json::Value item)>& each) {
  auto p = Path(r, ns, false);
  if (!p) return base::Fail(p.error());
  std::string path = *p;
  // The only query parameter; without a selector the request lists everything the path covers.
  if (!opts.label_selector.empty()) path += "?labelSelector=" + EscapeComponent(opts.label_selector);
  auto body = Call(ctx, "GET", path, nullptr, kMaxListBytes);
  if (!body) return base::Fail(body.error());
  // Resources of kind "Pod" must answer with kind "PodList". The adapter turns the void callback
  // into a success result, so only decoding errors end the listing.
  return DecodeList(*body, std::string(r.kind) + "List", [&](json::Value item) -> base::Result<void> {
    each(std::move(item));
    return {};
  });
}

base::Result<std::vector<json::Value>> Clientset::ListRaw(const base::Context& ctx, const ResourceInfo& r,
                                                          std::string_view ns, const ListOptions& opts) {
  std::vector<json::Value> items;
  // Unlike ListRawEach, this holds all items at once in the returned vector.
  auto listed = ListRawEach(ctx, r, ns, opts, [&](json::Value item) { items.push_back(std::move(item)); });
  if (!listed) return base::Fail(listed.error());
  return items;
}

base::Result<json::Value> Clientset::CreateRaw(const base::Context& ctx, const ResourceInfo& r, std::string_view ns,
                                               const json::Value& obj) {
  auto p = Path(r, ns, true);
  if (!p) return base::Fail(p.error());
  auto body = Call(ctx, "POST", *p, &obj, kMaxObjectBytes);
  if (!body) return base::Fail(body.error());
  return DecodeObject(*body, r.kind);
}

base::Result<json::Value> Clientset::UpdateRaw(const base::Context& ctx, const ResourceInfo& r, std::string_view ns,
                                               const json::Value& obj) {
  // The target name is read from the object's own metadata.name.
  std::string name = LookupString(obj, {"metadata", "name"});
  if (auto ok = CheckPathSegment("resource name", name); !ok) return base::Fail(ok.error());
  auto p = Path(r, ns, true);
  if (!p) return base::Fail(p.error());
  auto body = Call(ctx, "PUT", *p + "/" + EscapeComponent(name), &obj, kMaxObjectBytes);
  if (!body) return base::Fail(body.error());
  return DecodeObject(*body, r.kind);
}

base::Result<void> Clientset::DeleteRaw(const base::Context& ctx, const ResourceInfo& r, std::string_view ns,
                                        std::string_view name, const DeleteOptions& opts) {
  if (auto ok = CheckPathSegment("resource name", name); !ok) return base::Fail(ok.error());
  auto p = Path(r, ns, true);
  if (!p) return base::Fail(p.error());
  // A DeleteOptions body is always sent; gracePeriodSeconds is added only when set, leaving the
  // server's default otherwise.
  json::Object body{{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
  if (opts.grace_period_seconds) body.Set("gracePeriodSeconds", *opts.grace_period_seconds);
  json::Value b(std::move(body));
  // The answer (the object, or a Status) is not used.
  auto v = Call(ctx, "DELETE", *p + "/" + EscapeComponent(name), &b, kMaxObjectBytes);
  if (!v) return base::Fail(v.error());
  return {};
}

}  // namespace kube

#include "lib/kube/client.h"

#include "lib/base/base64.h"
#include "lib/base/quote.h"
#include "lib/kube/names.h"
#include "lib/kube/proxy.h"
#include "lib/kube/status.h"

namespace kube {

namespace {

std::string Bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

}  // namespace

base::Result<std::unique_ptr<Clientset>> Clientset::New(const RestConfig& config) {
  auto url = http::ParseUrl(config.host);
  if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty())
    return base::Fail("host must be a URL or a host:port pair: " + base::Quote(config.host),
                      base::ErrorKind::kInvalidArgument);
  if (!config.tls_server_name.empty()) {
    if (auto ok = CheckServerName(config.tls_server_name); !ok) return base::Fail(ok.error());
  }
  auto proxy = ProxyFor(config);
  if (!proxy) return base::Fail(proxy.error());
  return std::unique_ptr<Clientset>(new Clientset(config, *url, *proxy ? (*proxy)->CurlUrl() : ""));
}

Clientset::Clientset(RestConfig config, const http::Url& url, std::string proxy)
    : config_(std::move(config)), base_url_(config_.host) {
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
  http_ = std::make_shared<http::Client>(options_);
}

base::Result<std::shared_ptr<http::Client>> Clientset::Transport(const base::Context& ctx, Credential& used) {
  if (!config_.exec_plugin) return http_;
  auto cred = config_.exec_plugin->Get(ctx);
  if (!cred) return base::Fail(base::Error::Wrap(cred.error(), "getting credentials"));
  used = *cred;
  std::lock_guard<std::mutex> lock(mu_);
  if (!used.client_cert_pem.empty() && used.client_cert_pem != http_cert_) {
    // A new client certificate from the plugin needs connections of its own.
    http::ClientOptions opts = options_;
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
  std::string p = r.group.empty() ? "/api/" + std::string(r.version)
                                  : "/apis/" + std::string(r.group) + "/" + std::string(r.version);
  if (r.namespaced && ns.empty() && one_object)
    return base::Fail("a namespace is required for " + std::string(r.resource), base::ErrorKind::kInvalidArgument);
  if (r.namespaced && !ns.empty()) {
    if (auto ok = CheckPathSegment("namespace", ns); !ok) return base::Fail(ok.error());
    p += "/namespaces/" + EscapeComponent(ns);
  }
  p += "/" + std::string(r.resource);
  return p;
}

base::Result<json::Value> Clientset::Call(const base::Context& ctx, const std::string& method, const std::string& path,
                                          const json::Value* body) {
  http::Request req;
  req.method = method;
  req.url = base_url_ + path;
  if (!host_header_.empty()) req.headers.Set("Host", host_header_);
  req.headers.Set("Accept", "application/json");
  Credential cred;
  auto transport = Transport(ctx, cred);
  if (!transport) return base::Fail(transport.error());
  const std::string& token = cred.bearer_token.empty() ? config_.bearer_token : cred.bearer_token;
  if (!token.empty()) {
    req.headers.Set("Authorization", "Bearer " + token);
  } else if (!config_.username.empty()) {
    // Basic credentials from the kubeconfig.
    req.headers.Set("Authorization", "Basic " + base::Base64Encode(config_.username + ":" + config_.password));
  }
  if (body) {
    req.body = json::Marshal(*body);
    req.headers.Set("Content-Type", "application/json");
  }
  auto resp = (*transport)->Do(ctx, req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status == 401 && config_.exec_plugin) config_.exec_plugin->Refused(ctx, cred);
  if (resp->status < 200 || resp->status > 299) return base::Fail(StatusError(resp->status, resp->body));
  if (resp->body.empty()) return json::Value();
  auto v = json::Parse(resp->body);
  if (!v) return base::Fail(base::Error::Wrap(v.error(), "decoding the server's answer"));
  return v;
}

base::Result<json::Value> Clientset::GetRaw(const base::Context& ctx, const ResourceInfo& r, std::string_view ns,
                                            std::string_view name) {
  if (auto ok = CheckPathSegment("resource name", name); !ok) return base::Fail(ok.error());
  auto p = Path(r, ns, true);
  if (!p) return base::Fail(p.error());
  return Call(ctx, "GET", *p + "/" + EscapeComponent(name), nullptr);
}

base::Result<std::vector<json::Value>> Clientset::ListRaw(const base::Context& ctx, const ResourceInfo& r,
                                                          std::string_view ns, const ListOptions& opts) {
  auto p = Path(r, ns, false);
  if (!p) return base::Fail(p.error());
  std::string path = *p;
  if (!opts.label_selector.empty()) path += "?labelSelector=" + EscapeComponent(opts.label_selector);
  auto v = Call(ctx, "GET", path, nullptr);
  if (!v) return base::Fail(v.error());
  std::vector<json::Value> items;
  if (const json::Value* list = v->Find("items"); list && list->IsArray()) items = list->AsArray();
  return items;
}

base::Result<json::Value> Clientset::CreateRaw(const base::Context& ctx, const ResourceInfo& r, std::string_view ns,
                                               const json::Value& obj) {
  auto p = Path(r, ns, true);
  if (!p) return base::Fail(p.error());
  return Call(ctx, "POST", *p, &obj);
}

base::Result<json::Value> Clientset::UpdateRaw(const base::Context& ctx, const ResourceInfo& r, std::string_view ns,
                                               const json::Value& obj) {
  std::string name = LookupString(obj, {"metadata", "name"});
  if (auto ok = CheckPathSegment("resource name", name); !ok) return base::Fail(ok.error());
  auto p = Path(r, ns, true);
  if (!p) return base::Fail(p.error());
  return Call(ctx, "PUT", *p + "/" + EscapeComponent(name), &obj);
}

base::Result<void> Clientset::DeleteRaw(const base::Context& ctx, const ResourceInfo& r, std::string_view ns,
                                        std::string_view name, const DeleteOptions& opts) {
  if (auto ok = CheckPathSegment("resource name", name); !ok) return base::Fail(ok.error());
  auto p = Path(r, ns, true);
  if (!p) return base::Fail(p.error());
  json::Object body{{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
  if (opts.grace_period_seconds) body.Set("gracePeriodSeconds", *opts.grace_period_seconds);
  json::Value b(std::move(body));
  auto v = Call(ctx, "DELETE", *p + "/" + EscapeComponent(name), &b);
  if (!v) return base::Fail(v.error());
  return {};
}

}  // namespace kube

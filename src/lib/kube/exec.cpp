// The only translation unit that includes Boost.Beast: it is slow to compile.
#include "lib/kube/exec.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>
#include <optional>

#include "lib/base/file.h"
#include "lib/crypto/fips.h"
#include "lib/json/json.h"
#include "lib/kube/names.h"
#include "lib/kube/objects.h"
#include "lib/kube/status.h"

namespace kube {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

constexpr size_t kMaxStderr = 1 << 20;

struct Target {
  bool tls = true;
  std::string host, port, prefix;
};

base::Result<Target> ParseHost(const std::string& url) {
  Target t;
  std::string_view rest = url;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7), t.tls = false;
  } else {
    return base::Fail("unsupported server URL " + url, base::ErrorKind::kInvalidArgument);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) t.prefix = std::string(rest.substr(slash));
  while (t.prefix.ends_with('/')) t.prefix.pop_back();
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail("bad server URL " + url, base::ErrorKind::kInvalidArgument);
    t.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') t.port = std::string(authority.substr(close + 2));
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    t.host = std::string(authority.substr(0, colon));
    t.port = std::string(authority.substr(colon + 1));
  } else {
    t.host = std::string(authority);
  }
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  if (t.host.empty()) return base::Fail("bad server URL " + url, base::ErrorKind::kInvalidArgument);
  return t;
}

base::Result<void> AddRoots(SSL_CTX* ctx, const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++n;
  }
  ERR_clear_error();  // the loop ends on a "no start line" error
  if (n == 0)
    return base::Fail("no certificates found in the certificate authority data", base::ErrorKind::kInvalidArgument);
  return {};
}

base::Result<void> SetUpTls(asio::ssl::context& sc, const RestConfig& cfg) {
  SSL_CTX* ctx = sc.native_handle();
  SSL_CTX_set_min_proto_version(ctx, crypto::MinTlsVersion());
  const http::TlsConfig& tls = cfg.tls;
  if (tls.insecure_skip_verify) {
    sc.set_verify_mode(asio::ssl::verify_none);
  } else {
    sc.set_verify_mode(asio::ssl::verify_peer);
    if (!tls.ca_pem.empty() || !tls.ca_file.empty()) {
      std::string pem = tls.ca_pem;
      if (pem.empty()) {
        auto f = base::ReadFile(tls.ca_file);
        if (!f) return base::Fail(f.error());
        pem = *f;
      }
      if (auto r = AddRoots(ctx, pem); !r) return r;
    } else {
      SSL_CTX_set_default_verify_paths(ctx);
    }
  }
  boost::system::error_code ec;
  if (!tls.client_cert_pem.empty()) {
    sc.use_certificate_chain(asio::buffer(tls.client_cert_pem), ec);
  } else if (!tls.client_cert_file.empty()) {
    sc.use_certificate_chain_file(tls.client_cert_file, ec);
  }
  if (ec) return base::Fail("loading the client certificate: " + ec.message());
  if (!tls.client_key_pem.empty()) {
    sc.use_private_key(asio::buffer(tls.client_key_pem), asio::ssl::context::pem, ec);
  } else if (!tls.client_key_file.empty()) {
    sc.use_private_key_file(tls.client_key_file, asio::ssl::context::pem, ec);
  }
  if (ec) return base::Fail("loading the client key: " + ec.message());
  return {};
}

bool IsIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// What one run learns; the coroutine fills it, Exec turns it into a result.
struct Outcome {
  std::optional<base::Error> error;
  std::string status;  // the JSON of channel 3
  bool closed_cleanly = false;
};

template <class Ws>
asio::awaitable<void> Session(Ws& ws, const base::Context& ctx, const RestConfig& cfg, const Target& t,
                              const std::string& path, const OutputSink& out, std::string* err, Outcome& oc) {
  auto fail = [&](std::string msg, base::ErrorKind kind = base::ErrorKind::kUnavailable) {
    if (auto e = ctx.Err()) {
      oc.error = *e;
    } else {
      oc.error = base::Error(std::move(msg), kind);
    }
  };
  auto& lowest = beast::get_lowest_layer(ws);
  boost::system::error_code ec;
  auto redirect = asio::redirect_error(use_awaitable, ec);
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto endpoints = co_await resolver.async_resolve(t.host, t.port, redirect);
  if (ec) co_return fail("resolving " + t.host + ": " + ec.message());
  co_await lowest.async_connect(endpoints, redirect);
  if (ec) co_return fail("dial tcp " + t.host + ":" + t.port + ": " + ec.message());
  lowest.socket().set_option(tcp::no_delay(true));

  if constexpr (!std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
    SSL* ssl = ws.next_layer().native_handle();
    std::string name = cfg.tls_server_name.empty() ? t.host : cfg.tls_server_name;
    if (!IsIpLiteral(name)) SSL_set_tlsext_host_name(ssl, name.c_str());
    if (!cfg.tls.insecure_skip_verify) {
      if (IsIpLiteral(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
      } else {
        SSL_set1_host(ssl, name.c_str());
      }
    }
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, redirect);
    if (ec) {
      long v = SSL_get_verify_result(ssl);
      if (v != X509_V_OK)
        co_return fail("tls: failed to verify certificate: " + std::string(X509_verify_cert_error_string(v)));
      co_return fail("tls handshake with " + t.host + ":" + t.port + ": " + ec.message());
    }
  }

  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    // Beast would name itself otherwise; REST calls send no agent when none is set either.
    if (cfg.user_agent.empty()) {
      req.erase(beast::http::field::user_agent);
    } else {
      req.set(beast::http::field::user_agent, cfg.user_agent);
    }
    req.set(beast::http::field::sec_websocket_protocol, "v5.channel.k8s.io, v4.channel.k8s.io");
    if (!cfg.bearer_token.empty()) req.set(beast::http::field::authorization, "Bearer " + cfg.bearer_token);
  }));
  ws.read_message_max(64u << 20);
  websocket::response_type res;
  std::string host_header = (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" + t.port;
  co_await ws.async_handshake(res, host_header, path, redirect);
  if (ec) {
    if (res.result_int() != 0 && res.result_int() != 101) {
      oc.error = StatusError(res.result_int(), res.body());
      co_return;
    }
    co_return fail("upgrading to a WebSocket: " + ec.message());
  }

  beast::flat_buffer buf;
  for (;;) {
    co_await ws.async_read(buf, redirect);
    if (ec) {
      if (ec == websocket::error::closed) {
        const auto& reason = ws.reason();
        if (reason.code == websocket::close_code::normal) {
          oc.closed_cleanly = true;
          co_return;
        }
        std::string msg = "the exec stream was closed with code " + std::to_string(static_cast<int>(reason.code));
        if (!reason.reason.empty()) msg += ": " + std::string(reason.reason.c_str());
        co_return fail(msg);
      }
      co_return fail("reading the exec stream: " + ec.message());
    }
    auto data = buf.cdata();
    std::string_view frame(static_cast<const char*>(data.data()), data.size());
    if (!frame.empty()) {
      unsigned char channel = frame[0];
      std::string_view payload = frame.substr(1);
      if (channel == 1) {
        if (!payload.empty()) {
          if (auto r = out(payload); !r) {
            oc.error = r.error();
            lowest.close();
            co_return;
          }
        }
      } else if (channel == 2) {
        if (err && err->size() < kMaxStderr) err->append(payload.substr(0, kMaxStderr - err->size()));
      } else if (channel == 3) {
        oc.status.append(payload);
      }
    }
    buf.consume(buf.size());
  }
}

}  // namespace

base::Result<void> Exec(const base::Context& ctx, const RestConfig& config, const ExecRequest& req,
                        const OutputSink& out, std::string* err, ExecResult* result) {
  if (auto c = ctx.Check(); !c) return c;
  if (auto ok = CheckPathSegment("namespace", req.ns); !ok) return ok;
  if (auto ok = CheckPathSegment("pod name", req.pod); !ok) return ok;
  auto t = ParseHost(config.host);
  if (!t) return base::Fail(t.error());
  std::string path =
      t->prefix + "/api/v1/namespaces/" + EscapeComponent(req.ns) + "/pods/" + EscapeComponent(req.pod) + "/exec?";
  for (const auto& c : req.command) path += "command=" + EscapeComponent(c) + "&";
  if (!req.container.empty()) path += "container=" + EscapeComponent(req.container) + "&";
  path += "stderr=true&stdout=true";

  asio::io_context ioc(1);
  Outcome oc;
  std::optional<asio::ssl::context> sc;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> wss;
  std::optional<websocket::stream<beast::tcp_stream>> ws;
  std::function<void()> abort_io;
  if (t->tls) {
    sc.emplace(asio::ssl::context::tls_client);
    if (auto r = SetUpTls(*sc, config); !r) return r;
    wss.emplace(ioc, *sc);
    abort_io = [&] { beast::get_lowest_layer(*wss).close(); };
    asio::co_spawn(ioc, Session(*wss, ctx, config, *t, path, out, err, oc), asio::detached);
  } else {
    ws.emplace(ioc);
    abort_io = [&] { beast::get_lowest_layer(*ws).close(); };
    asio::co_spawn(ioc, Session(*ws, ctx, config, *t, path, out, err, oc), asio::detached);
  }
  {
    // A cancelled context closes the socket, which ends whatever operation is
    // pending; the coroutine then reports the context's error.
    auto reg = ctx.OnDone([&] { asio::post(ioc, [&] { abort_io(); }); });
    ioc.run();
  }
  if (auto e = ctx.Err()) return base::Fail(*e);
  if (oc.error) return base::Fail(*oc.error);
  if (oc.status.empty()) return {};
  auto st = json::Parse(oc.status);
  if (!st || !st->IsObject()) return base::Fail("decoding the exec status: " + oc.status, base::ErrorKind::kUnknown);
  const json::Value* s = st->Find("status");
  if (s && s->IsString() && s->AsString() == "Success") return {};
  const json::Value* reason = st->Find("reason");
  if (reason && reason->IsString() && reason->AsString() == "NonZeroExitCode") {
    if (const json::Value* causes = Lookup(*st, {"details", "causes"}); causes && causes->IsArray()) {
      for (const auto& c : causes->AsArray()) {
        const json::Value* r = c.Find("reason");
        const json::Value* m = c.Find("message");
        if (r && r->IsString() && r->AsString() == "ExitCode" && m && m->IsString()) {
          int code = std::atoi(m->AsString().c_str());
          if (result) result->exit_code = code;
          return base::Fail("command terminated with exit code " + std::to_string(code));
        }
      }
    }
  }
  const json::Value* msg = st->Find("message");
  return base::Fail(msg && msg->IsString() && !msg->AsString().empty() ? msg->AsString()
                                                                       : "command failed: " + oc.status);
}

}  // namespace kube

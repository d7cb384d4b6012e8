// The only translation unit that includes Boost.Beast: it is slow to compile.
#include "lib/kube/exec.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>
#include <optional>

#include "lib/base/base64.h"
#include "lib/base/duration.h"
#include "lib/base/quote.h"
#include "lib/crypto/tls.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "lib/kube/names.h"
#include "lib/kube/objects.h"
#include "lib/kube/proxy.h"
#include "lib/kube/status.h"

namespace kube {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

constexpr size_t kMaxStderr = 1 << 20;
// A Status object is a few hundred bytes; more on the status channel is kept
// only to say that there was more.
constexpr size_t kMaxStatus = 16 << 10;
// How much of a status that cannot be used an error quotes.
constexpr size_t kQuotedStatus = 200;
// Each read takes at most this much of a message: a frame is never held
// whole, however large the server makes it.
constexpr size_t kReadChunk = 64 << 10;

const char* const kProtocols[] = {"v5.channel.k8s.io", "v4.channel.k8s.io"};

// The start of an unusable status, quoted: a server's junk cannot drive the
// terminal, nor fill the screen.
std::string QuoteStatus(std::string_view status) {
  std::string q = base::Quote(status.substr(0, kQuotedStatus));
  return status.size() > kQuotedStatus ? q + "..." : q;
}

// The remote exit code as kubectl reads it: decimal digits of 0 to 255.
std::optional<int> ParseExitCode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int code = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    code = code * 10 + (c - '0');
    if (code > 255) return std::nullopt;
  }
  return code;
}

struct Target {
  bool tls = true;
  std::string host, port, prefix;
};

// Where the server is, from the one parse of its URL that REST calls use too.
base::Result<Target> TargetOf(const RestConfig& cfg) {
  auto url = ServerUrl(cfg);
  if (!url) return base::Fail(url.error());
  Target t;
  t.tls = url->scheme == "https";
  t.host = url->Hostname();
  t.port = url->Port().empty() ? (t.tls ? "443" : "80") : url->Port();
  t.prefix = url->path;
  while (t.prefix.ends_with('/')) t.prefix.pop_back();
  return t;
}

// The trust, verification and client certificate of REST calls, `cred` (the
// exec plugin's) replacing the configuration's certificate.
base::Result<void> SetUpTls(asio::ssl::context& sc, const RestConfig& cfg, const Credential& cred) {
  const http::TlsConfig& tls = cfg.tls;
  crypto::TlsClientSettings s;
  s.verify = !tls.insecure_skip_verify;
  if (s.verify && (!tls.ca_pem.empty() || !tls.ca_file.empty())) {
    std::string pem = tls.ca_pem;
    if (pem.empty()) {
      auto f = crypto::ReadPemFile(tls.ca_file);
      if (!f) return base::Fail(f.error());
      pem = std::move(*f);
    }
    s.roots_pem = std::move(pem);
  }
  if (!cred.client_cert_pem.empty()) {
    s.client_cert_pem = cred.client_cert_pem, s.client_key_pem = cred.client_key_pem;
  } else {
    s.client_cert_pem = tls.client_cert_pem, s.client_key_pem = tls.client_key_pem;
    for (auto [file, pem] : {std::pair{&tls.client_cert_file, &s.client_cert_pem},
                             std::pair{&tls.client_key_file, &s.client_key_pem}}) {
      if (!pem->empty() || file->empty()) continue;
      auto text = crypto::ReadPemFile(*file);
      if (!text) return base::Fail(text.error());
      *pem = std::move(*text);
    }
  }
  auto setup = crypto::TlsClientSetup::New(s);
  if (!setup) return base::Fail(setup.error());
  if ((*setup)->OwnRoots() && (*setup)->RootCount() == 0)
    return base::Fail("no certificates found in the certificate authority data");
  return (*setup)->Apply(sc.native_handle());
}

// The connection under the WebSocket: TCP to the server or to a proxy, with
// TLS to an https proxy once one is used; the server's own TLS and the
// WebSocket then run through it. Its lowest layer is the TCP stream, which
// the time limits and the closing act on.
class Conn {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;
  // What the TLS layer above asks of its next layer.
  using lowest_layer_type = beast::tcp_stream::socket_type;
  explicit Conn(asio::io_context& ioc) : tcp_(ioc) {}
  lowest_layer_type& lowest_layer() { return tcp_.socket(); }
  executor_type get_executor() noexcept { return tcp_.get_executor(); }
  beast::tcp_stream& next_layer() { return tcp_; }
  const beast::tcp_stream& next_layer() const { return tcp_; }
  asio::ssl::stream<beast::tcp_stream&>& WrapInTls(asio::ssl::context& sc) { return tls_.emplace(tcp_, sc); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    if (tls_) return tls_->async_read_some(b, std::forward<Token>(token));
    return tcp_.async_read_some(b, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    if (tls_) return tls_->async_write_some(b, std::forward<Token>(token));
    return tcp_.async_write_some(b, std::forward<Token>(token));
  }

 private:
  beast::tcp_stream tcp_;
  std::optional<asio::ssl::stream<beast::tcp_stream&>> tls_;
};

// The WebSocket's closing handshake over a plain connection ends in TCP's.
template <class Handler>
void async_teardown(beast::role_type role, Conn& c, Handler&& h) {
  async_teardown(role, c.next_layer(), std::forward<Handler>(h));
}

// What one run learns; the coroutine fills it, Exec turns it into a result.
struct Outcome {
  std::optional<base::Error> error;
  std::string status;       // the JSON of channel 3, at most kMaxStatus bytes of it
  size_t status_bytes = 0;  // all that came on channel 3
  bool closed_cleanly = false;
  bool unauthorized = false;  // the upgrade was answered 401

  // The context's error once it has ended (a cancelled run closes the socket
  // under whatever was pending), else `msg`.
  void Fail(const base::Context& ctx, std::string msg, base::ErrorKind kind = base::ErrorKind::kUnknown) {
    if (auto e = ctx.Err()) {
      error = *e;
    } else {
      error = base::Error(std::move(msg), kind);
    }
  }
};

std::string HostPort(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

std::string TlsFailure(SSL* ssl, const std::string& peer, const boost::system::error_code& ec) {
  long v = SSL_get_verify_result(ssl);
  if (v != X509_V_OK) return "tls: failed to verify certificate: " + std::string(X509_verify_cert_error_string(v));
  return "tls handshake with " + peer + ": " + ec.message();
}

// Asks an HTTP proxy for a tunnel to host:port; the error text, or empty.
asio::awaitable<std::string> HttpConnect(Conn& conn, const Proxy& proxy, const Target& t) {
  boost::system::error_code ec;
  auto redirect = asio::redirect_error(use_awaitable, ec);
  std::string target = HostPort(t.host, t.port);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!proxy.username.empty() || !proxy.password.empty())
    req += "Proxy-Authorization: Basic " + base::Base64Encode(proxy.username + ":" + proxy.password) + "\r\n";
  req += "\r\n";
  co_await asio::async_write(conn, asio::buffer(req), redirect);
  if (ec) co_return "writing the CONNECT request: " + ec.message();
  std::string head;
  size_t n = co_await asio::async_read_until(conn, asio::dynamic_buffer(head, 16384), "\r\n\r\n", redirect);
  if (ec) co_return "reading the CONNECT answer: " + ec.message();
  // The server speaks only after our first bytes: nothing may follow.
  if (head.size() != n) co_return "the proxy sent data after its CONNECT answer";
  std::string_view line(head.data(), head.find("\r\n"));
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ')
    co_return "malformed CONNECT answer " + base::Quote(line.substr(0, 64));
  if (line.substr(9, 3) != "200") co_return base::Printable(line.substr(9, 256));
  co_return "";
}

// The SOCKS5 CONNECT of RFC 1928, with the user name and password of RFC 1929
// when the proxy URL has them; the server's name goes to the proxy to resolve.
asio::awaitable<std::string> SocksConnect(Conn& conn, const Proxy& proxy, const Target& t) {
  boost::system::error_code ec;
  auto redirect = asio::redirect_error(use_awaitable, ec);
  const bool with_user = !proxy.username.empty() || !proxy.password.empty();
  std::string hello = with_user ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  co_await asio::async_write(conn, asio::buffer(hello), redirect);
  unsigned char choice[2];
  if (!ec) co_await asio::async_read(conn, asio::buffer(choice), redirect);
  if (ec) co_return "socks5 greeting: " + ec.message();
  if (choice[0] != 5) co_return "socks5: the proxy does not speak SOCKS5";
  if (choice[1] == 2 && with_user) {
    if (proxy.username.size() > 255 || proxy.password.size() > 255) co_return "socks5: user name or password too long";
    std::string auth = "\x01";
    auth += static_cast<char>(proxy.username.size()) + proxy.username;
    auth += static_cast<char>(proxy.password.size()) + proxy.password;
    co_await asio::async_write(conn, asio::buffer(auth), redirect);
    unsigned char verdict[2];
    if (!ec) co_await asio::async_read(conn, asio::buffer(verdict), redirect);
    if (ec) co_return "socks5 authentication: " + ec.message();
    if (verdict[0] != 1 || verdict[1] != 0) co_return "socks5: the proxy refused the user name and password";
  } else if (choice[1] != 0) {
    co_return "socks5: no acceptable authentication method";
  }
  std::string req("\x05\x01\x00", 3);
  boost::system::error_code bad;
  auto addr = asio::ip::make_address(t.host, bad);
  if (!bad && addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    req += '\x01' + std::string(b.begin(), b.end());
  } else if (!bad) {
    auto b = addr.to_v6().to_bytes();
    req += '\x04' + std::string(b.begin(), b.end());
  } else {
    if (t.host.size() > 255) co_return "socks5: host name too long";
    req += '\x03' + std::string(1, static_cast<char>(t.host.size())) + t.host;
  }
  int port = std::atoi(t.port.c_str());
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  co_await asio::async_write(conn, asio::buffer(req), redirect);
  unsigned char reply[4];
  if (!ec) co_await asio::async_read(conn, asio::buffer(reply), redirect);
  if (ec) co_return "socks5 connect: " + ec.message();
  if (reply[0] != 5) co_return "socks5: the proxy does not speak SOCKS5";
  static const char* kReplies[] = {"succeeded",
                                   "general SOCKS server failure",
                                   "connection not allowed by ruleset",
                                   "network unreachable",
                                   "host unreachable",
                                   "connection refused",
                                   "TTL expired",
                                   "command not supported",
                                   "address type not supported"};
  if (reply[1] != 0)
    co_return "socks5 connect to " + HostPort(t.host, t.port) + ": " +
        (reply[1] < 9 ? kReplies[reply[1]] : "unknown error " + std::to_string(reply[1]));
  // The bound address that follows is of no use here.
  size_t rest = reply[3] == 1 ? 4 : reply[3] == 4 ? 16 : 0;
  if (reply[3] == 3) {
    unsigned char len = 0;
    co_await asio::async_read(conn, asio::buffer(&len, 1), redirect);
    rest = len;
  } else if (rest == 0) {
    co_return "socks5: unknown address type in the reply";
  }
  std::string skip(rest + 2, '\0');
  if (!ec) co_await asio::async_read(conn, asio::buffer(skip), redirect);
  if (ec) co_return "socks5 connect: " + ec.message();
  co_return "";
}

struct SessionArgs {
  const base::Context& ctx;
  const RestConfig& cfg;
  const Target& t;
  const std::optional<Proxy>& proxy;
  const std::string& path;
  const http::Headers& identity;
  std::chrono::nanoseconds idle;
  const OutputSink& out;
  std::string* err;
};

// Reaches the server: TCP to it or to the proxy, then through a proxy its
// TLS (for an https one) and its tunnel. Each step has the idle limit.
asio::awaitable<void> Dial(Conn& conn, tcp::resolver& resolver, asio::ssl::context* sc, const SessionArgs& a,
                           Outcome& oc) {
  const Target& t = a.t;
  auto& tcp_stream = conn.next_layer();
  boost::system::error_code ec;
  auto redirect = asio::redirect_error(use_awaitable, ec);
  auto step = [&] { tcp_stream.expires_after(a.idle); };

  // Errors on the way to the server through a proxy read as kubectl's do.
  const std::string via = a.proxy ? "proxyconnect tcp: " : "";
  const std::string& dial_host = a.proxy ? a.proxy->host : t.host;
  const std::string& dial_port = a.proxy ? a.proxy->port : t.port;
  auto endpoints = co_await resolver.async_resolve(dial_host, dial_port, redirect);
  if (ec) co_return oc.Fail(a.ctx, via + "resolving " + dial_host + ": " + ec.message());
  step();
  co_await tcp_stream.async_connect(endpoints, redirect);
  if (ec) co_return oc.Fail(a.ctx, via + "dial tcp " + HostPort(dial_host, dial_port) + ": " + ec.message());
  tcp_stream.socket().set_option(tcp::no_delay(true));
  if (!a.proxy) co_return;

  if (a.proxy->scheme == "https") {
    step();
    auto& tls = conn.WrapInTls(*sc);
    crypto::ExpectPeer(tls.native_handle(), a.proxy->host, !a.cfg.tls.insecure_skip_verify);
    co_await tls.async_handshake(asio::ssl::stream_base::client, redirect);
    if (ec) co_return oc.Fail(a.ctx, via + TlsFailure(tls.native_handle(), HostPort(a.proxy->host, a.proxy->port), ec));
  }
  step();
  // (co_await in a conditional expression is miscompiled by GCC 12.)
  std::string refused;
  if (a.proxy->scheme == "socks5") {
    refused = co_await SocksConnect(conn, *a.proxy, t);
  } else {
    refused = co_await HttpConnect(conn, *a.proxy, t);
  }
  if (!refused.empty()) co_return oc.Fail(a.ctx, via + refused);
}

// The upgrade of the connection to a WebSocket of one of our protocols.
template <class Ws>
asio::awaitable<void> Upgrade(Ws& ws, Conn& conn, const SessionArgs& a, Outcome& oc) {
  const RestConfig& cfg = a.cfg;
  ws.set_option(websocket::stream_base::decorator([&cfg, &identity = a.identity](websocket::request_type& req) {
    // Beast would name itself otherwise; REST calls send no agent when none is set either.
    if (cfg.user_agent.empty()) {
      req.erase(beast::http::field::user_agent);
    } else {
      req.set(beast::http::field::user_agent, cfg.user_agent);
    }
    req.set(beast::http::field::sec_websocket_protocol, std::string(kProtocols[0]) + ", " + kProtocols[1]);
    for (const auto& [name, value] : identity.Fields()) req.insert(name, value);
  }));
  // A stream that passes nothing, not even the answers to its pings, for the
  // idle limit has stalled.
  websocket::stream_base::timeout limits;
  limits.handshake_timeout = a.idle;
  limits.idle_timeout = a.idle;
  limits.keep_alive_pings = true;
  ws.set_option(limits);
  ws.read_message_max(64u << 20);
  websocket::response_type res;
  boost::system::error_code ec;
  co_await ws.async_handshake(res, HostPort(a.t.host, a.t.port), a.path, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    if (res.result_int() != 0 && res.result_int() != 101) {
      oc.unauthorized = res.result_int() == 401;
      oc.error = StatusError(res.result_int(), res.body());
      co_return;
    }
    co_return oc.Fail(a.ctx, "upgrading to a WebSocket: " + ec.message());
  }
  // Frames of a protocol we did not offer would be read as ours (RFC 6455
  // has the client fail the connection); so would those of none at all.
  const std::string protocol(res[beast::http::field::sec_websocket_protocol]);
  if (protocol != kProtocols[0] && protocol != kProtocols[1]) {
    conn.next_layer().close();
    co_return oc.Fail(a.ctx, "upgrading to a WebSocket: invalid protocol, expected one of [" +
                                 base::Quote(kProtocols[0]) + " " + base::Quote(kProtocols[1]) + "], got " +
                                 base::Quote(protocol));
  }
}

// Reads the messages until the server closes the stream: standard output
// goes to the sink as it comes, standard error and the status are kept up to
// their bounds.
template <class Ws>
asio::awaitable<void> ReadChannels(Ws& ws, Conn& conn, const SessionArgs& a, Outcome& oc) {
  boost::system::error_code ec;
  auto redirect = asio::redirect_error(use_awaitable, ec);
  // Messages are read in pieces: the first byte of each names its channel.
  std::vector<char> chunk(kReadChunk);
  bool message_start = true;
  unsigned char channel = 0;
  for (;;) {
    size_t n = co_await ws.async_read_some(asio::buffer(chunk), redirect);
    if (ec) {
      if (ec == websocket::error::closed) {
        const auto& reason = ws.reason();
        if (reason.code == websocket::close_code::normal) {
          oc.closed_cleanly = true;
          co_return;
        }
        std::string msg = "the exec stream was closed with code " + std::to_string(static_cast<int>(reason.code));
        if (!reason.reason.empty()) msg += ": " + base::Printable(reason.reason.c_str());
        co_return oc.Fail(a.ctx, msg);
      }
      if (ec == beast::error::timeout)
        co_return oc.Fail(a.ctx,
                          "reading the exec stream: i/o timeout: nothing arrived for " + base::FormatDuration(a.idle) +
                              ", not even an answer to a ping",
                          base::ErrorKind::kDeadlineExceeded);
      co_return oc.Fail(a.ctx, "reading the exec stream: " + ec.message());
    }
    std::string_view payload(chunk.data(), n);
    if (message_start && !payload.empty()) {
      channel = static_cast<unsigned char>(payload[0]);
      payload.remove_prefix(1);
      message_start = false;
    }
    if (ws.is_message_done()) message_start = true;
    if (payload.empty()) continue;
    if (channel == 1) {
      if (auto r = a.out(payload); !r) {
        oc.error = r.error();
        conn.next_layer().close();
        co_return;
      }
    } else if (channel == 2) {
      if (a.err && a.err->size() < kMaxStderr) a.err->append(payload.substr(0, kMaxStderr - a.err->size()));
    } else if (channel == 3) {
      if (oc.status.size() < kMaxStatus) oc.status.append(payload.substr(0, kMaxStatus - oc.status.size()));
      oc.status_bytes += payload.size();
    }
  }
}

// One run over `ws`: every step fills `oc` with its failure, and the next
// starts only when there is none.
template <class Ws>
asio::awaitable<void> Session(Ws& ws, Conn& conn, tcp::resolver& resolver, asio::ssl::context* sc, SessionArgs a,
                              Outcome& oc) {
  co_await Dial(conn, resolver, sc, a, oc);
  if (oc.error) co_return;
  if constexpr (!std::is_same_v<Ws, websocket::stream<Conn>>) {
    SSL* ssl = ws.next_layer().native_handle();
    const RestConfig& cfg = a.cfg;
    crypto::ExpectPeer(ssl, cfg.tls_server_name.empty() ? a.t.host : cfg.tls_server_name, !cfg.tls.insecure_skip_verify);
    conn.next_layer().expires_after(a.idle);
    boost::system::error_code ec;
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return oc.Fail(a.ctx, TlsFailure(ssl, HostPort(a.t.host, a.t.port), ec));
  }
  // The WebSocket keeps its own time limits from here on.
  conn.next_layer().expires_never();
  co_await Upgrade(ws, conn, a, oc);
  if (oc.error) co_return;
  co_await ReadChannels(ws, conn, a, oc);
}

// The exec request's path and query.
std::string ExecPath(const Target& t, const ExecRequest& req) {
  std::string path =
      t.prefix + "/api/v1/namespaces/" + EscapeComponent(req.ns) + "/pods/" + EscapeComponent(req.pod) + "/exec?";
  for (const auto& c : req.command) path += "command=" + EscapeComponent(c) + "&";
  if (!req.container.empty()) path += "container=" + EscapeComponent(req.container) + "&";
  path += "stderr=true&stdout=true";
  return path;
}

// What the status channel says of the command: nothing or "Success" is
// success, a non-zero exit its code, anything else the server's message.
base::Result<void> StatusOf(const Outcome& oc, ExecResult* result) {
  if (oc.status_bytes == 0) return {};
  if (oc.status_bytes > kMaxStatus) {
    return base::Fail("decoding the exec status: " + std::to_string(oc.status_bytes) + " bytes, more than the " +
                          std::to_string(kMaxStatus) + " a status may have: " + QuoteStatus(oc.status),
                      base::ErrorKind::kUnknown);
  }
  auto st = json::Parse(oc.status);
  if (!st || !st->IsObject()) {
    return base::Fail("decoding the exec status: not a JSON object: " + QuoteStatus(oc.status),
                      base::ErrorKind::kUnknown);
  }
  const json::Value* s = st->Find("status");
  if (s && s->IsString() && s->AsString() == "Success") return {};
  const json::Value* reason = st->Find("reason");
  if (reason && reason->IsString() && reason->AsString() == "NonZeroExitCode") {
    if (const json::Value* causes = Lookup(*st, {"details", "causes"}); causes && causes->IsArray()) {
      for (const auto& c : causes->AsArray()) {
        const json::Value* r = c.Find("reason");
        const json::Value* m = c.Find("message");
        if (r && r->IsString() && r->AsString() == "ExitCode" && m && m->IsString()) {
          auto code = ParseExitCode(m->AsString());
          if (!code) {
            return base::Fail("error stream protocol error: invalid exit code value " + QuoteStatus(m->AsString()),
                              base::ErrorKind::kUnknown);
          }
          if (result) result->exit_code = *code;
          return base::Fail("command terminated with exit code " + std::to_string(*code));
        }
      }
    }
  }
  const json::Value* msg = st->Find("message");
  if (msg && msg->IsString() && !msg->AsString().empty()) return base::Fail(base::Printable(msg->AsString()));
  return base::Fail("command failed: " + QuoteStatus(oc.status));
}

}  // namespace

base::Result<void> Exec(const base::Context& ctx, const RestConfig& config, const ExecRequest& req,
                        const OutputSink& out, std::string* err, ExecResult* result) {
  if (auto c = ctx.Check(); !c) return c;
  if (auto ok = CheckPathSegment("namespace", req.ns); !ok) return ok;
  if (auto ok = CheckPathSegment("pod name", req.pod); !ok) return ok;
  auto t = TargetOf(config);
  if (!t) return base::Fail(t.error());
  const std::string path = ExecPath(*t, req);

  auto proxy = ProxyFor(config);
  if (!proxy) return base::Fail(proxy.error());
  Credential cred;
  if (config.exec_plugin) {
    auto c = config.exec_plugin->Get(ctx);
    if (!c) return base::Fail(base::Error::Wrap(c.error(), "getting credentials"));
    cred = *c;
  }
  http::Headers identity;
  const std::string token = SetIdentityHeaders(config, cred, identity);
  // A line break would end the upgrade request's head early.
  for (const auto& [name, value] : identity.Fields())
    if (!http::IsHeaderValue(value)) return base::Fail("invalid header field value for " + base::Quote(name));

  asio::io_context ioc(1);
  Outcome oc;
  // The server's TLS and an https proxy's use the same roots, as kubectl has it.
  std::optional<asio::ssl::context> sc;
  if (t->tls || (*proxy && (*proxy)->scheme == "https")) {
    sc.emplace(asio::ssl::context::tls_client);
    if (auto r = SetUpTls(*sc, config, cred); !r) return r;
  }
  tcp::resolver resolver(ioc);
  std::optional<websocket::stream<beast::ssl_stream<Conn>>> wss;
  std::optional<websocket::stream<Conn>> ws;
  Conn* conn;
  SessionArgs args{ctx, config, *t, *proxy, path, identity, req.idle_timeout, out, err};
  // The stream's timers stay armed after the session ends: its end ends the run.
  auto finished = [&ioc](std::exception_ptr e) {
    ioc.stop();
    if (e) std::rethrow_exception(e);
  };
  if (t->tls) {
    wss.emplace(ioc, *sc);
    conn = &wss->next_layer().next_layer();
    asio::co_spawn(ioc, Session(*wss, *conn, resolver, &*sc, args, oc), finished);
  } else {
    ws.emplace(ioc);
    conn = &ws->next_layer();
    asio::co_spawn(ioc, Session(*ws, *conn, resolver, sc ? &*sc : nullptr, args, oc), finished);
  }
  {
    // A cancelled context closes the socket, which ends whatever operation is
    // pending; the coroutine then reports the context's error.
    auto reg = ctx.OnDone([&] {
      asio::post(ioc, [&] {
        resolver.cancel();
        conn->next_layer().close();
      });
    });
    ioc.run();
  }
  if (oc.unauthorized && config.exec_plugin) config.exec_plugin->Refused(ctx, cred);
  if (oc.unauthorized && config.token_file) config.token_file->Refused(token);
  if (auto e = ctx.Err()) return base::Fail(*e);
  if (oc.error) return base::Fail(*oc.error);
  return StatusOf(oc, result);
}

}  // namespace kube

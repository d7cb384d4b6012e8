// HTTP client on libcurl: per-client TLS settings, no overall time-out,
// cancellation through the Context, streaming bodies both ways, connection
// reuse, and request-trace hooks carried by the Context.
//
// This header is the contract the registry, Harbor and Kubernetes clients code
// against.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace http {

// Header fields in the order received; repeated fields stay separate.
class Headers {
 public:
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name (case-insensitive).
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of that name (case-insensitive), or none.
  std::optional<std::string> Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct TlsConfig {
  // PEM roots to trust instead of the system's: a file, or text in memory.
  std::string ca_file;
  std::string ca_pem;
  // Client certificate and key, as files or PEM text in memory.
  std::string client_cert_file, client_key_file;
  std::string client_cert_pem, client_key_pem;
  bool insecure_skip_verify = false;
};

struct ClientOptions {
  TlsConfig tls;
  // Redirects (301, 302, 303, 307, 308) are followed up to this many times; 0
  // hands every redirect back to the caller. A redirect from HTTPS to HTTP is
  // refused. When a redirect leaves the scheme, host and port of the URL that
  // answered with it, the Authorization and Cookie headers are dropped, so
  // credentials never reach another host (blob storage behind a registry,
  // say); Request::on_redirect may then add that host's own. A redirect never
  // changes the method: 301/302/303 are followed by a GET or HEAD only, and
  // answer any other method with an error naming the status and the target
  // (repeated as a GET, a DELETE or an upload would seem done and never have
  // happened); 307/308 repeat the request with its method and body, which a
  // streamed body cannot, so then the redirect itself is returned.
  int max_redirects = 10;
  std::string user_agent;
  // "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries: a URL naming HOST:PORT is
  // connected to CONNECT-HOST:CONNECT-PORT, while the name sent in TLS and
  // checked against the certificate stays HOST.
  std::vector<std::string> connect_to;
  // The proxy of every request, for callers that decide it themselves: empty
  // for none, else a proxy URL (http, https, socks5h) used whatever NO_PROXY
  // says. Unset: the environment's proxy variables (http_proxy for http URLs,
  // https_proxy or HTTPS_PROXY for https, then all_proxy or ALL_PROXY) with
  // NO_PROXY, loopback never proxied. A request that would go through an
  // invalid one fails before anything is sent, naming the variable.
  std::optional<std::string> proxy;
};

// Reads up to `size` bytes of a request body into `buf`; 0 means the end.
using BodyReader = std::function<base::Result<size_t>(char* buf, size_t size)>;

struct Url;
// Called before a redirected request goes to `to`, with the headers it will
// carry (those of credentials already dropped when it leaves the origin).
using RedirectHook = std::function<void(const Url& to, Headers& headers)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Either a body in memory, or a reader with the length when known (-1: chunked).
  std::string body;
  BodyReader body_reader;
  int64_t content_length = -1;
  RedirectHook on_redirect;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;    // filled by Do; empty after Stream
  std::string url;     // the URL that answered, after redirects
  std::string method;  // the method of the request it answered
};

// Called once the response head is in, before any body byte; an error stops
// the transfer and is returned from Stream.
using HeadHandler = std::function<base::Result<void>(const Response& head)>;
// Called with each piece of the response body as it arrives.
using BodySink = std::function<base::Result<void>(std::string_view chunk)>;

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole body (at most max_body bytes; more is
  // an error). Any status is a successful result; transport failures and
  // cancellation are errors.
  base::Result<Response> Do(const base::Context& ctx, const Request& req, size_t max_body = 64u << 20);

  // Sends the request and streams the body to `sink`. Errors of `on_head` and
  // `sink` are returned unchanged; transport errors read `Get "URL": cause`
  // (password in the URL redacted); cancellation wraps ctx.Err().
  base::Result<Response> Stream(const base::Context& ctx, const Request& req, const HeadHandler& on_head,
                                const BodySink& sink);

  const ClientOptions& Options() const { return options_; }

 private:
  struct Impl;
  ClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

// The process's shared client with the default settings (system roots).
std::shared_ptr<Client> DefaultClient();

// Connection events of one request, reported in the order they happen. Hooks
// never see header values of the request, URL credentials or bodies.
struct DNSStartInfo {
  std::string host;
};
struct DNSDoneInfo {
  std::vector<std::string> addrs;
  std::string err;  // empty when none
  bool coalesced = false;
};
struct GotConnInfo {
  std::string conn;  // local and remote address
  bool reused = false;
  bool was_idle = false;
  std::chrono::nanoseconds idle_time{0};
};
struct TLSStateInfo {
  std::string version;
  std::string cipher_suite;
  std::string server_name;
  bool handshake_complete = false;
};
struct WroteRequestInfo {
  std::string err;
};

struct ClientTrace {
  std::function<void(const std::string& host_port)> get_conn;
  std::function<void(const DNSStartInfo&)> dns_start;
  std::function<void(const DNSDoneInfo&)> dns_done;
  std::function<void(const std::string& network, const std::string& addr)> connect_start;
  std::function<void(const GotConnInfo&)> got_conn;
  std::function<void()> tls_handshake_start;
  std::function<void(const TLSStateInfo&, const std::string& err)> tls_handshake_done;
  std::function<void(const WroteRequestInfo&)> wrote_request;
  std::function<void()> got_first_response_byte;
  std::function<void(int code, const Headers& header)> got_1xx_response;
};

// A context whose requests report their events to `trace`.
base::Context WithClientTrace(const base::Context& ctx, std::shared_ptr<ClientTrace> trace);
std::shared_ptr<ClientTrace> ContextClientTrace(const base::Context& ctx);

// What a request may carry: a header name is a token; a header value holds
// no control character but the tab (no CR, LF or NUL). Do and Stream refuse a
// request that breaks either, before anything is sent.
bool IsHeaderName(std::string_view s);
bool IsHeaderValue(std::string_view s);
// A media type: type "/" subtype, each a registered name (a letter or digit,
// then letters, digits and "!#$&-^_.+", 127 at most), then any number of
// parameters ";" name "=" value, the value a token or a quoted string.
bool IsMediaType(std::string_view s);

// Percent-encoding with upper-case hex digits. Letters, digits and "-._~"
// stay as they are; PathEscape (one path segment) also keeps "$&+:=@", and
// QueryEscape (a query name or value) writes a blank as "+".
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);
// Decodes %XX escapes (invalid ones are kept as they are); QueryUnescape also
// turns "+" into a blank.
std::string Unescape(std::string_view s);
std::string QueryUnescape(std::string_view s);

struct Url {
  std::string scheme, user, password, host;  // host with the port, if any
  std::string path, raw_query, fragment;
  std::string Hostname() const;
  std::string Port() const;
  std::string String() const;
  // String() with the password shown as "xxxxx".
  std::string Redacted() const;
};
// `text` with the password of any URL in it masked as "xxxxx", for texts
// that may hold a URL with user information (a proxy variable, libcurl's own
// words) before they join an error. Once "//" appears, everything from there
// to the last "@" of the text may be user information, however the URL
// parses: what follows the first ":" in it is masked.
std::string MaskUserInfo(std::string_view text);
// The same for a proxy address, which may omit the scheme ("u:pw@host:3128").
std::string MaskProxyUrl(std::string_view url);
// Whether `s` begins with "scheme://".
bool StartsWithScheme(std::string_view s);
// Whether a URL's port, as Port() gives it, is one a connection can use.
bool PortInRange(std::string_view port);

// The scheme, host and port of an absolute URL, as "https://host:443" (the
// host in lower case, the port written out): what a redirect must keep for
// credentials to follow it, and what a check of who answered compares.
std::string Origin(const Url& u);

// Whether a request that went to `from` over HTTPS would go on to `to` in
// clear: what a redirect, a URL named in an answer or a token realm may not
// make it do when it carries credentials or content.
bool LeavesHttps(const Url& from, const Url& to);
// Splits an absolute or relative URL; `path` and `raw_query` stay escaped as
// given.
base::Result<Url> ParseUrl(std::string_view s);
// `ref` (a Location header, say) resolved against the absolute URL `base`.
base::Result<std::string> ResolveUrl(std::string_view base, std::string_view ref);

}  // namespace http

// The client on libcurl's easy interface. Each Client keeps a pool of easy
// handles; a handle keeps its own connection cache across curl_easy_reset, so
// a handle taken from the pool reuses the connections of earlier requests,
// and several threads each use a handle of their own.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "lib/base/casemap.h"
#include "lib/base/file.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/crypto/tls.h"
#include "lib/http/http.h"

namespace http {
namespace {

constexpr size_t kMaxIdleHandles = 16;
const int kTraceKey = 0;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// "Get", "Post", ...: how Go names the operation in a transport error.
std::string OpName(const std::string& method) {
  if (method.empty()) return "Get";
  return std::string(1, method[0]) + base::ToLower(method.substr(1));
}

std::string RedactUrl(const std::string& url) {
  auto u = ParseUrl(url);
  return u ? u->Redacted() : url;
}

std::string SockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

std::string HostPort(const std::string& ip, int port) {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

std::string TlsVersionName(const SSL* ssl) {
  switch (SSL_version(ssl)) {
    case TLS1_2_VERSION: return "TLS 1.2";
    case TLS1_3_VERSION: return "TLS 1.3";
    default: return SSL_get_version(ssl);
  }
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string Origin(const Url& u) {
  std::string port = u.Port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  return base::ToLower(u.scheme) + "://" + base::ToLower(u.Hostname()) + ":" + port;
}

bool LeavesHttps(const Url& from, const Url& to) { return from.scheme == "https" && to.scheme != "https"; }

namespace {

bool IsTokenChar(unsigned char c) { return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr; }

// A registered media type name: a letter or digit, then at most 126 more of
// the name characters.
size_t RestrictedName(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && n < 127) {
    auto c = static_cast<unsigned char>(s[n]);
    if (!(std::isalnum(c) || (n > 0 && std::strchr("!#$&-^_.+", c) != nullptr))) break;
    ++n;
  }
  return n;
}

size_t Token(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

// A quoted string at the start of `s`: its length with the quotes, or 0.
size_t QuotedString(std::string_view s) {
  if (s.empty() || s[0] != '"') return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (++i == s.size()) return 0;
      c = static_cast<unsigned char>(s[i]);
    }
    if ((c < 0x20 && c != '\t') || c >= 0x7f) return 0;
  }
  return 0;
}

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
}

}  // namespace

bool IsHeaderName(std::string_view s) { return !s.empty() && Token(s) == s.size(); }

bool IsHeaderValue(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool IsMediaType(std::string_view s) {
  size_t n = RestrictedName(s);
  if (n == 0 || n == s.size() || s[n] != '/') return false;
  s.remove_prefix(n + 1);
  n = RestrictedName(s);
  if (n == 0) return false;
  s.remove_prefix(n);
  for (;;) {
    SkipBlanks(s);
    if (s.empty()) return true;
    if (s[0] != ';') return false;
    s.remove_prefix(1);
    SkipBlanks(s);
    n = Token(s);
    if (n == 0 || n == s.size() || s[n] != '=') return false;
    s.remove_prefix(n + 1);
    n = !s.empty() && s[0] == '"' ? QuotedString(s) : Token(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
}

void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return IEquals(f.first, name); });
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (IEquals(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (IEquals(k, name)) out.push_back(v);
  }
  return out;
}

base::Context WithClientTrace(const base::Context& ctx, std::shared_ptr<ClientTrace> trace) {
  return base::WithValue(ctx, &kTraceKey, std::move(trace));
}

std::shared_ptr<ClientTrace> ContextClientTrace(const base::Context& ctx) {
  return std::static_pointer_cast<ClientTrace>(ctx.Value(&kTraceKey));
}

namespace {

struct ClientState {
  std::mutex mu;
  std::vector<CURL*> idle;
  // Roots, verification and client certificate, parsed once for every
  // connection; null when setting them up failed (setup_error says why).
  std::shared_ptr<const crypto::TlsClientSetup> tls;
  std::optional<base::Error> setup_error;
  // When each connection (local->remote) last finished a request, for the
  // idle time of a reused connection.
  std::map<std::string, std::chrono::steady_clock::time_point> last_used;

  ~ClientState() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  CURL* Acquire() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void Release(CURL* h) {
    std::lock_guard<std::mutex> lock(mu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
    } else {
      curl_easy_cleanup(h);
    }
  }
};

}  // namespace

struct Client::Impl : ClientState {
  std::string no_proxy;
};

namespace {

// One request-response exchange with one URL (redirects are separate hops).
struct Hop {
  ClientState* impl = nullptr;
  const base::Context* ctx = nullptr;
  ClientTrace* trace = nullptr;
  std::string method;
  std::string url;
  int hops_left = 0;
  bool replayable_body = true;

  // Request body.
  const std::string* body = nullptr;
  const BodyReader* reader = nullptr;
  int64_t body_size = -1;
  bool has_body = false;
  int64_t sent = 0;
  std::optional<base::Error> reader_error;

  // Response.
  const HeadHandler* on_head = nullptr;
  const BodySink* sink = nullptr;
  Response* resp = nullptr;
  int status = 0;
  Headers headers;
  bool head_complete = false;
  bool redirect = false;  // body is discarded, the caller follows Location
  std::optional<base::Error> callback_error;

  // Trace state.
  bool first_byte = false;
  bool dns_started = false, dns_done = false;
  int sockets = 0;
  bool got_conn = false;
  bool tls_started = false, tls_done = false;
  bool wrote = false;
  std::string conn_key;

  void FireWrote(const std::string& err = "") {
    if (wrote) return;
    wrote = true;
    if (trace && trace->wrote_request) trace->wrote_request(WroteRequestInfo{err});
  }

  bool DeliverHead() {
    resp->status = status;
    resp->headers = headers;
    resp->url = url;
    resp->method = method;
    if (on_head && *on_head) {
      auto r = (*on_head)(*resp);
      if (!r) {
        callback_error = r.error();
        return false;
      }
    }
    return true;
  }
};

size_t HeaderCallback(char* data, size_t size, size_t n, void* ud) {
  auto* h = static_cast<Hop*>(ud);
  size_t len = size * n;
  std::string_view line(data, len);
  if (!h->first_byte) {
    h->first_byte = true;
    h->FireWrote();
    if (h->trace && h->trace->got_first_response_byte) h->trace->got_first_response_byte();
  }
  if (line.starts_with("HTTP/")) {
    h->headers = Headers();
    h->head_complete = false;
    auto sp = line.find(' ');
    h->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  std::string_view trimmed = base::TrimSpace(line);
  if (trimmed.empty()) {
    if (h->status >= 100 && h->status < 200) {
      if (h->trace && h->trace->got_1xx_response) h->trace->got_1xx_response(h->status, h->headers);
      h->headers = Headers();
      return len;
    }
    h->head_complete = true;
    bool can_follow = h->hops_left > 0 && IsRedirect(h->status) && h->headers.Get("Location").has_value() &&
                      ((h->status != 307 && h->status != 308) || h->replayable_body);
    if (can_follow) {
      h->redirect = true;
      return len;
    }
    return h->DeliverHead() ? len : 0;
  }
  auto colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    h->headers.Add(std::string(base::TrimSpace(trimmed.substr(0, colon))),
                   std::string(base::TrimSpace(trimmed.substr(colon + 1))));
  }
  return len;
}

size_t WriteCallback(char* data, size_t size, size_t n, void* ud) {
  auto* h = static_cast<Hop*>(ud);
  size_t len = size * n;
  if (h->redirect) return len;
  if (h->sink && *h->sink) {
    auto r = (*h->sink)(std::string_view(data, len));
    if (!r) {
      h->callback_error = r.error();
      return 0;
    }
  }
  return len;
}

size_t ReadCallback(char* buf, size_t size, size_t n, void* ud) {
  auto* h = static_cast<Hop*>(ud);
  size_t want = size * n;
  size_t got = 0;
  if (h->reader && *h->reader) {
    auto r = (*h->reader)(buf, want);
    if (!r) {
      h->reader_error = r.error();
      return CURL_READFUNC_ABORT;
    }
    got = *r;
  } else if (h->body) {
    got = std::min(want, h->body->size() - static_cast<size_t>(h->sent));
    std::memcpy(buf, h->body->data() + h->sent, got);
  }
  h->sent += static_cast<int64_t>(got);
  if (got == 0 || (h->body_size >= 0 && h->sent >= h->body_size)) h->FireWrote();
  return got;
}

int ProgressCallback(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* h = static_cast<Hop*>(ud);
  return h->ctx->Done() ? 1 : 0;
}

int ResolverStartCallback(void*, void*, void* ud) {
  auto* h = static_cast<Hop*>(ud);
  auto u = ParseUrl(h->url);
  std::string host = u ? u->Hostname() : "";
  // libcurl starts its resolver for an address too; no lookup happens then.
  unsigned char addr[sizeof(in6_addr)];
  if (inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1) return 0;
  h->dns_started = true;
  if (h->trace->dns_start) h->trace->dns_start(DNSStartInfo{host});
  return 0;
}

curl_socket_t OpenSocketCallback(void* ud, curlsocktype purpose, curl_sockaddr* addr) {
  auto* h = static_cast<Hop*>(ud);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    std::string text = SockaddrText(&addr->addr);
    if (h->dns_started && !h->dns_done) {
      h->dns_done = true;
      std::string ip = text.substr(0, text.rfind(':'));
      if (ip.starts_with("[")) ip = ip.substr(1, ip.size() - 2);
      if (h->trace->dns_done) h->trace->dns_done(DNSDoneInfo{{ip}, "", false});
    }
    ++h->sockets;
    if (h->trace->connect_start) h->trace->connect_start("tcp", text);
  }
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

int PrereqCallback(void* ud, char* remote_ip, char* local_ip, int remote_port, int local_port) {
  auto* h = static_cast<Hop*>(ud);
  h->got_conn = true;
  h->conn_key = HostPort(local_ip, local_port) + "->" + HostPort(remote_ip, remote_port);
  GotConnInfo info;
  info.conn = h->conn_key;
  info.reused = h->sockets == 0;
  if (info.reused) {
    std::lock_guard<std::mutex> lock(h->impl->mu);
    auto it = h->impl->last_used.find(h->conn_key);
    if (it != h->impl->last_used.end()) {
      info.was_idle = true;
      info.idle_time = std::chrono::steady_clock::now() - it->second;
    }
  }
  if (h->trace->got_conn) h->trace->got_conn(info);
  return CURL_PREREQFUNC_OK;
}

int DebugCallback(CURL*, curl_infotype type, char*, size_t, void* ud) {
  // Only the fact that the request head went out is used; the data, which
  // holds the Authorization header, is never looked at.
  auto* h = static_cast<Hop*>(ud);
  if (type == CURLINFO_HEADER_OUT && !h->has_body) h->FireWrote();
  return 0;
}

void InfoCallback(const SSL* ssl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  auto* h = static_cast<Hop*>(SSL_CTX_get_app_data(ctx));
  // The context outlives the request on a kept connection: forget the hop
  // once its handshake is reported.
  SSL_CTX_set_app_data(ctx, nullptr);
  if (!h || h->tls_done) return;
  h->tls_done = true;
  if (h->trace && h->trace->tls_handshake_done) {
    TLSStateInfo st;
    st.version = TlsVersionName(ssl);
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) st.cipher_suite = SSL_CIPHER_standard_name(c);
    if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) st.server_name = sni;
    st.handshake_complete = true;
    h->trace->tls_handshake_done(st, "");
  }
}

CURLcode SslCtxCallback(CURL*, void* sslctx, void* ud) {
  auto* h = static_cast<Hop*>(ud);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  if (auto ok = h->impl->tls->Apply(ctx); !ok) return CURLE_SSL_CERTPROBLEM;
  if (h->trace) {
    h->tls_started = true;
    if (h->trace->tls_handshake_start) h->trace->tls_handshake_start();
    SSL_CTX_set_app_data(ctx, h);
    SSL_CTX_set_info_callback(ctx, InfoCallback);
  }
  return CURLE_OK;
}

// The files of the settings read (each with a limit), their texts parsed.
base::Result<std::shared_ptr<const crypto::TlsClientSetup>> TlsSetupFor(const TlsConfig& tls) {
  crypto::TlsClientSettings s;
  s.verify = !tls.insecure_skip_verify;
  s.load_system_roots = false;  // libcurl has loaded its own
  if (!tls.ca_file.empty() || !tls.ca_pem.empty()) {
    std::string roots;
    if (!tls.ca_file.empty()) {
      auto pem = crypto::ReadPemFile(tls.ca_file);
      if (!pem) return base::Fail(pem.error());
      roots = std::move(*pem);
    }
    if (!tls.ca_pem.empty()) roots += "\n" + tls.ca_pem;
    s.roots_pem = std::move(roots);
  }
  const std::pair<const std::string*, std::string*> pems[] = {{&tls.client_cert_file, &s.client_cert_pem},
                                                              {&tls.client_key_file, &s.client_key_pem}};
  s.client_cert_pem = tls.client_cert_pem;
  s.client_key_pem = tls.client_key_pem;
  for (const auto& [file, pem] : pems) {
    if (!pem->empty() || file->empty()) continue;
    auto text = crypto::ReadPemFile(*file);
    if (!text) return base::Fail(text.error());
    *pem = std::move(*text);
  }
  return crypto::TlsClientSetup::New(s);
}

base::ErrorKind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return base::ErrorKind::kUnavailable;
    default: return base::ErrorKind::kIO;
  }
}

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  GlobalInit();
  if (auto tls = TlsSetupFor(options_.tls)) {
    impl_->tls = std::move(*tls);
  } else {
    impl_->setup_error = tls.error();
  }
  // Proxies come from the environment, but loopback is never proxied.
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* v = std::getenv(name); v && *v) {
      impl_->no_proxy = v;
      break;
    }
  }
  impl_->no_proxy += std::string(impl_->no_proxy.empty() ? "" : ",") + "localhost,127.0.0.1,::1";
}

Client::~Client() = default;

std::shared_ptr<Client> DefaultClient() {
  static const std::shared_ptr<Client> client = std::make_shared<Client>();
  return client;
}

base::Result<Response> Client::Do(const base::Context& ctx, const Request& req, size_t max_body) {
  std::string body;
  auto resp = Stream(ctx, req, nullptr, [&](std::string_view chunk) -> base::Result<void> {
    if (body.size() + chunk.size() > max_body) {
      return base::Fail("http: response body larger than " + std::to_string(max_body) + " bytes", base::ErrorKind::kIO);
    }
    body.append(chunk);
    return {};
  });
  if (!resp) return resp;
  resp->body = std::move(body);
  return resp;
}

namespace {

base::Error RequestError(const std::string& method, const std::string& url, const base::Error& cause) {
  return base::Error::Wrap(cause, OpName(method) + " " + base::Quote(RedactUrl(url)));
}

base::Result<void> Invalid(const std::string& what) { return base::Fail(what, base::ErrorKind::kInvalidArgument); }

// A CR or LF would end the request line or a field and start another: such a
// request is refused, never sent.
base::Result<void> CheckHeaders(const Headers& headers) {
  for (const auto& [k, v] : headers.Fields()) {
    if (!IsHeaderName(k)) return Invalid("invalid header field name " + base::Quote(k));
    // The value may be a credential: only the name is shown.
    if (!IsHeaderValue(v)) return Invalid("invalid header field value for " + base::Quote(k));
  }
  return {};
}

base::Result<void> CheckRequest(const std::string& method, const Request& req, const std::string& user_agent) {
  if (!IsHeaderName(method)) return Invalid("invalid method " + base::Quote(method));
  if (!IsHeaderValue(req.url) || req.url.find_first_of(" \t") != std::string::npos) {
    return Invalid("invalid control character in URL");
  }
  if (auto ok = CheckHeaders(req.headers); !ok) return ok;
  if (!IsHeaderValue(user_agent)) return Invalid("invalid header field value for \"User-Agent\"");
  return {};
}

// What one hop sends; a redirect rewrites it for the next.
struct HopRequest {
  std::string method;
  std::string url;
  Headers headers;
  bool send_body = true;
};

// The lists a handle points to while its transfer runs.
struct CurlLists {
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  CurlLists() = default;
  CurlLists(const CurlLists&) = delete;
  CurlLists& operator=(const CurlLists&) = delete;
  ~CurlLists() {
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
  }
};

// Everything of a handle but TLS: the URL, the connection rules, the
// callbacks (which all get the hop), the method and body, the header lines.
void SetUpHandle(CURL* c, Hop& h, const HopRequest& next, const ClientOptions& options, const std::string& no_proxy,
                 char* errbuf, CurlLists& lists) {
  curl_easy_setopt(c, CURLOPT_URL, next.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (options.proxy) {
    curl_easy_setopt(c, CURLOPT_PROXY, options.proxy->c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  } else {
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &h);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &h);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &h);
  if (h.trace) {
    curl_easy_setopt(c, CURLOPT_RESOLVER_START_FUNCTION, ResolverStartCallback);
    curl_easy_setopt(c, CURLOPT_RESOLVER_START_DATA, &h);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenSocketCallback);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &h);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, PrereqCallback);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &h);
    // The debug callback (which needs the verbose switch) only notes that
    // the request head was sent; libcurl prints nothing itself.
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, DebugCallback);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &h);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  }
  if (next.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (h.has_body) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadCallback);
    curl_easy_setopt(c, CURLOPT_READDATA, &h);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(h.body_size));
    if (next.method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, next.method.c_str());
  } else if (next.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, next.method.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  bool has_accept = false;
  for (const auto& [k, v] : next.headers.Fields()) {
    if (IEquals(k, "Accept")) has_accept = true;
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    lists.headers = curl_slist_append(lists.headers, line.c_str());
  }
  // libcurl's own defaults that the caller did not ask for.
  if (!has_accept) lists.headers = curl_slist_append(lists.headers, "Accept:");
  lists.headers = curl_slist_append(lists.headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, lists.headers);
  for (const auto& entry : options.connect_to) lists.connect_to = curl_slist_append(lists.connect_to, entry.c_str());
  if (lists.connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, lists.connect_to);
  if (!options.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
}

// Protocol floor, trust roots (ours replace the system's entirely), client
// certificate and key, all applied by SslCtxCallback through the set-up the
// exec channel shares; libcurl checks the peer and its name.
void SetUpTls(CURL* c, Hop& h, const TlsConfig& tls, bool own_roots) {
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (own_roots) {
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  if (tls.insecure_skip_verify) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, SslCtxCallback);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &h);
}

// Reports the connection a transfer is about to look for, as "host:port".
void StartTrace(ClientTrace& trace, const std::string& url) {
  auto u = ParseUrl(url);
  if (!u) return;
  std::string port = u->Port();
  if (port.empty()) port = u->scheme == "https" ? "443" : "80";
  std::string host = u->Hostname();
  trace.get_conn(host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port);
}

// Reports the trace events a failed transfer left open, and notes when the
// connection was last used.
void EndTrace(Hop& h, ClientState& state, CURLcode code, const std::string& detail) {
  ClientTrace* trace = h.trace;
  if (!trace) return;
  if (code != CURLE_OK) {
    if (h.dns_started && !h.dns_done && trace->dns_done) trace->dns_done(DNSDoneInfo{{}, detail, false});
    if (h.tls_started && !h.tls_done && trace->tls_handshake_done) trace->tls_handshake_done(TLSStateInfo{}, detail);
    if (h.got_conn && !h.wrote) h.FireWrote(detail);
  } else if (h.got_conn) {
    h.FireWrote();
  }
  if (h.got_conn && !h.conn_key.empty()) {
    std::lock_guard<std::mutex> lock(state.mu);
    state.last_used[h.conn_key] = std::chrono::steady_clock::now();
  }
}

// Turns `next` into the request that follows a redirect answered with
// `status` towards `location`. `hop_no` counts the hops made so far; headers
// that carry credentials do not leave the origin of the URL that answered.
base::Result<void> FollowRedirect(HopRequest& next, int status, const std::string& location, int hop_no,
                                  int max_redirects, const RedirectHook& on_redirect) {
  auto target = ResolveUrl(next.url, location);
  if (!target) return base::Fail(RequestError(next.method, next.url, target.error()));
  auto target_url = ParseUrl(*target);
  if (!target_url) return base::Fail(RequestError(next.method, next.url, target_url.error()));
  auto fail_at_target = [&](const std::string& what) {
    return base::Fail(RequestError(next.method, *target, base::Error(what)));
  };
  // Only a GET or HEAD may follow a 301/302/303; anything else would be sent
  // on as a GET and its answer taken for the original's.
  bool see_other = status == 301 || status == 302 || status == 303;
  if (see_other && next.method != "GET" && next.method != "HEAD") {
    return base::Fail(
        RequestError(next.method, next.url,
                     base::Error("redirect " + std::to_string(status) + " to " + base::Quote(RedactUrl(*target)) +
                                 " refused: it would turn the " + next.method + " into a GET")));
  }
  auto cur_url = ParseUrl(next.url);
  if (cur_url && LeavesHttps(*cur_url, *target_url)) {
    return fail_at_target("redirect from HTTPS to HTTP refused");
  }
  if (target_url->scheme != "http" && target_url->scheme != "https") {
    return fail_at_target("unsupported protocol scheme " + base::Quote(target_url->scheme));
  }
  if (hop_no + 1 >= max_redirects) {
    return fail_at_target("stopped after " + std::to_string(max_redirects) + " redirects");
  }
  if (see_other) {
    next.send_body = false;
    next.headers.Del("Content-Type");
    next.headers.Del("Content-Length");
  }
  if (!cur_url || Origin(*target_url) != Origin(*cur_url)) {
    for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2", "Proxy-Authorization"}) {
      next.headers.Del(name);
    }
  }
  next.url = *target;
  if (on_redirect) {
    on_redirect(*target_url, next.headers);
    if (auto ok = CheckHeaders(next.headers); !ok) return base::Fail(RequestError(next.method, next.url, ok.error()));
  }
  return {};
}

}  // namespace

base::Result<Response> Client::Stream(const base::Context& ctx, const Request& req, const HeadHandler& on_head,
                                      const BodySink& sink) {
  HopRequest next{req.method.empty() ? "GET" : req.method, req.url, req.headers, true};
  auto fail_with = [&](const std::string& at, const base::Error& cause) {
    return base::Fail(RequestError(next.method, at, cause));
  };
  if (impl_->setup_error) return fail_with(next.url, *impl_->setup_error);
  if (auto ok = CheckRequest(next.method, req, options_.user_agent); !ok) return fail_with(next.url, ok.error());
  std::shared_ptr<ClientTrace> trace = ContextClientTrace(ctx);
  auto first = ParseUrl(next.url);
  if (!first) return fail_with(next.url, first.error());
  if (first->scheme != "http" && first->scheme != "https") {
    return fail_with(next.url, base::Error("unsupported protocol scheme " + base::Quote(first->scheme)));
  }

  for (int hop_no = 0;; ++hop_no) {
    if (auto err = ctx.Err()) return fail_with(next.url, *err);
    Response resp;
    Hop h;
    h.impl = impl_.get();
    h.ctx = &ctx;
    h.trace = trace.get();
    h.method = next.method;
    h.url = next.url;
    h.hops_left = options_.max_redirects - hop_no;
    h.on_head = &on_head;
    h.sink = &sink;
    h.resp = &resp;
    bool body_method = next.method == "POST" || next.method == "PUT" || next.method == "PATCH";
    if (next.send_body && (body_method || !req.body.empty() || req.body_reader)) {
      h.has_body = true;
      if (req.body_reader) {
        h.reader = &req.body_reader;
        h.body_size = req.content_length;
        h.replayable_body = false;
      } else {
        h.body = &req.body;
        h.body_size = static_cast<int64_t>(req.body.size());
      }
    }

    CURL* c = impl_->Acquire();
    if (!c) return fail_with(next.url, base::Error("curl_easy_init failed"));
    curl_easy_reset(c);
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURLcode code;
    {
      CurlLists lists;
      SetUpHandle(c, h, next, options_, impl_->no_proxy, errbuf, lists);
      SetUpTls(c, h, options_.tls, impl_->tls->OwnRoots());
      if (trace && trace->get_conn) StartTrace(*trace, next.url);
      code = curl_easy_perform(c);
    }
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
    EndTrace(h, *impl_, code, detail);
    impl_->Release(c);

    if (code != CURLE_OK) {
      if (h.callback_error) return base::Fail(*h.callback_error);
      if (h.reader_error) return base::Fail(*h.reader_error);
      if (auto err = ctx.Err()) return fail_with(next.url, *err);
      return fail_with(next.url, base::Error(detail, KindOf(code)));
    }
    if (h.callback_error) return base::Fail(*h.callback_error);
    if (!h.redirect) {
      if (!h.head_complete && !h.DeliverHead()) return base::Fail(*h.callback_error);
      return resp;
    }
    if (auto ok =
            FollowRedirect(next, h.status, *h.headers.Get("Location"), hop_no, options_.max_redirects, req.on_redirect);
        !ok) {
      return base::Fail(ok.error());
    }
  }
}

}  // namespace http

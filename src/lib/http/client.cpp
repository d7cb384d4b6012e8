// The client on libcurl's easy interface. Each Client keeps a pool of easy
// handles; a handle keeps its own connection cache across curl_easy_reset, so
// a handle taken from the pool reuses the connections of earlier requests,
// and several threads each use a handle of their own.
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/base/casemap.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/http/internal.h"

namespace http {
namespace {

// call_once makes curl_global_init run exactly once, however many clients are built and from
// whichever thread comes first.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The method as a transport error names it: its first letter as it is, the
// rest in lower case ("Get", "Post"); a request without one is a "Get".
std::string OpName(const std::string& method) {
  // "PATCH" becomes "Patch"; an empty method is named as the default request.
  if (method.empty()) return "Get";
  return std::string(1, method[0]) + base::ToLower(method.substr(1));
}

}  // namespace

std::string RedactUrl(const std::string& url) {
  auto u = ParseUrl(url);
  // A URL that does not parse still has any user information masked by the plain-text scan.
  return u ? u->Redacted() : MaskUserInfo(url);
}

struct Client::Impl : ClientState {
  // Filled once by the constructor, not on each request.
  EnvironmentProxies proxies;
};

namespace {

// libcurl calls this once per header line, status lines included, for every response of the hop,
// interim 1xx ones too. Returning anything but len aborts the transfer.
size_t HeaderCallback(char* data, size_t size, size_t n, void* ud) {
  auto* h = static_cast<Hop*>(ud);
  size_t len = size * n;
  std::string_view line(data, len);
  // The first header byte marks the request as written and, for the trace, as the first response
  // byte.
  if (!h->first_byte) {
    h->first_byte = true;
    h->FireWrote();
    if (h->trace && h->trace->got_first_response_byte) h->trace->got_first_response_byte();
  }
  if (line.starts_with("HTTP/")) {
    // A new status line starts a fresh head, dropping the fields of any earlier interim response.
    h->headers = Headers();
    h->head_complete = false;
    auto sp = line.find(' ');
    // The status is the three characters after the first space: "HTTP/1.1 404 Not Found" gives
    // 404, and a line without a space gives 0.
    h->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  std::string_view trimmed = base::TrimSpace(line);
  if (trimmed.empty()) {
    // An interim 1xx head is reported and discarded; the next status line follows it.
    if (h->status >= 100 && h->status < 200) {
      if (h->trace && h->trace->got_1xx_response) h->trace->got_1xx_response(h->status, h->headers);
      h->headers = Headers();
      return len;
    }
    h->head_complete = true;
    // 307 and 308 resend the body, so they are followed only when it can be replayed; otherwise
    // the redirect is delivered as the response. With hops_left at 0, every redirect is delivered
    // too.
    bool can_follow = h->hops_left > 0 && IsRedirect(h->status) && h->headers.Get("Location").has_value() &&
                      ((h->status != 307 && h->status != 308) || h->replayable_body);
    if (can_follow) {
      h->redirect = true;
      return len;
    }
    // Returning 0 aborts the transfer when the head handler refuses the head. Its error is left in
    // callback_error, which Stream checks first.
    return h->DeliverHead() ? len : 0;
  }
  // Split at the first colon only, so "Host: a:8080" keeps "a:8080" as the value; a line with no
  // colon is ignored.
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
  // The body of a redirect that will be followed is read and thrown away.
  if (h->redirect) return len;
  if (h->sink && *h->sink) {
    auto r = (*h->sink)(std::string_view(data, len));
    if (!r) {
      // Returning 0 makes libcurl abort with a write error; Stream then returns this stored error
      // rather than libcurl's.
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
      // The abort stops the transfer; the reader's error is kept for Stream to return.
      return CURL_READFUNC_ABORT;
    }
    got = *r;
  } else if (h->body) {
    // Copies as much of the in-memory body as fits: with a 10-byte body, 8 bytes sent and 16384
    // wanted, it copies 2.
    got = std::min(want, h->body->size() - static_cast<size_t>(h->sent));
    std::memcpy(buf, h->body->data() + h->sent, got);
  }
  h->sent += static_cast<int64_t>(got);
  // The request counts as written at the end of the body, or once the declared length has gone
  // out.
  if (got == 0 || (h->body_size >= 0 && h->sent >= h->body_size)) h->FireWrote();
  return got;
}

int ProgressCallback(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* h = static_cast<Hop*>(ud);
  // A nonzero return aborts the running transfer, which is how a cancelled context stops a request
  // partway through.
  return h->ctx->Done() ? 1 : 0;
}

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  GlobalInit();
  // A TLS setup error is kept rather than thrown, and every request of this client then fails with
  // it.
  if (auto tls = TlsSetupFor(options_.tls)) {
    impl_->tls = std::move(*tls);
  } else {
    impl_->setup_error = tls.error();
  }
  impl_->proxies = EnvironmentProxies::Read();
}

Client::~Client() = default;

std::shared_ptr<Client> DefaultClient() {
  // A function-local static, built once on first use even when several threads call this.
  static const std::shared_ptr<Client> client = std::make_shared<Client>();
  return client;
}

base::Result<Response> Client::Do(const base::Context& ctx, const Request& req, size_t max_body) {
  std::string body;
  auto resp = Stream(ctx, req, nullptr, [&](std::string_view chunk) -> base::Result<void> {
    // Checked before appending, so the body never grows past max_body. With a 64 MiB limit, 60 MiB
    // held and a 5 MiB chunk, the request fails, and Stream returns this error unchanged.
    if (body.size() + chunk.size() > max_body) {
      return base::Fail("http: response body larger than " + std::to_string(max_body) + " bytes");
    }
    body.append(chunk);
    return {};
  });
  if (!resp) return resp;
  resp->body = std::move(body);
  return resp;
}

base::Error RequestError(const std::string& method, const std::string& url, const base::Error& cause) {
  return base::Error::Wrap(cause, OpName(method) + " " + base::Quote(RedactUrl(url)));
}

namespace {

base::Result<void> Invalid(const std::string& what) { return base::Fail(what); }

}  // namespace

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

namespace {

base::Result<void> CheckRequest(const std::string& method, const Request& req, const std::string& user_agent) {
  // The method must be a token, since it is written into the request line as it stands.
  if (!IsHeaderName(method)) return Invalid("invalid method " + base::Quote(method));
  // Tabs pass IsHeaderValue, so blanks and tabs are refused here separately; either would split
  // the request line.
  if (!IsHeaderValue(req.url) || req.url.find_first_of(" \t") != std::string::npos) {
    return Invalid("invalid control character in URL");
  }
  if (auto ok = CheckHeaders(req.headers); !ok) return ok;
  // The user agent goes out as a header field, so it gets the same check.
  if (!IsHeaderValue(user_agent)) return Invalid("invalid header field value for \"User-Agent\"");
  return {};
}

// The lists a handle points to while its transfer runs.
struct CurlLists {
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  CurlLists() = default;
  CurlLists(const CurlLists&) = delete;
  CurlLists& operator=(const CurlLists&) = delete;
  // libcurl reads these lists during curl_easy_perform without copying them, so they are freed
  // only once the transfer is over. Copying is deleted so that each list is freed exactly once.
  ~CurlLists() {
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
  }
};

// Everything of a handle but TLS: the URL, the connection rules, the
// callbacks (which all get the hop), the method and body, the header lines.
void SetUpHandle(CURL* c, Hop& h, const HopRequest& next, const ClientOptions& options, const std::string& proxy,
                 const std::string& no_proxy, char* errbuf, CurlLists& lists) {
  curl_easy_setopt(c, CURLOPT_URL, next.url.c_str());
  // errbuf must stay valid until curl_easy_perform returns, because libcurl writes its detailed
  // message there.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // No signals, as libcurl requires when handles run on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Never libcurl's own reading of the environment: "" is no proxy.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  // With a proxy given in the options, NO_PROXY is ignored; otherwise the environment's list
  // applies.
  curl_easy_setopt(c, CURLOPT_NOPROXY, options.proxy ? "" : no_proxy.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  // Redirects are followed by Stream's own loop, one hop per transfer, so credentials and methods
  // can be checked between hops.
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
  if (h.trace) SetUpTrace(c, h);
  // HEAD goes through NOBODY so that libcurl reads no body after the head.
  if (next.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (h.has_body) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadCallback);
    curl_easy_setopt(c, CURLOPT_READDATA, &h);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(h.body_size));
    // UPLOAD alone sends a PUT, so any other method with a body is named explicitly. A body_size
    // of -1 leaves the length unknown, and the body goes out chunked.
    if (next.method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, next.method.c_str());
  } else if (next.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, next.method.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  bool has_accept = false;
  for (const auto& [k, v] : next.headers.Fields()) {
    if (IEquals(k, "Accept")) has_accept = true;
    // libcurl sends "Name;" as a field with an empty value, whereas "Name:" would remove the
    // field.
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

// What the hop sends: the request's body, unless a redirect has dropped it;
// a method that takes one sends an empty body when it has none.
void SetBody(Hop& h, const HopRequest& next, const Request& req) {
  bool body_method = next.method == "POST" || next.method == "PUT" || next.method == "PATCH";
  // A DELETE with no body sends none, while a POST with no body sends an empty one. A hop after a
  // redirect that dropped the body sends none.
  if (!next.send_body || !(body_method || !req.body.empty() || req.body_reader)) return;
  h.has_body = true;
  if (req.body_reader) {
    h.reader = &req.body_reader;
    h.body_size = req.content_length;
    // A reader cannot be rewound, so a 307 or 308 is not followed for this hop.
    h.replayable_body = false;
  } else {
    h.body = &req.body;
    h.body_size = static_cast<int64_t>(req.body.size());
  }
}

// Runs the hop on a handle of the pool: libcurl's result, with its words for
// it in `detail`.
base::Result<CURLcode> Perform(ClientState& state, Hop& h, const HopRequest& next, const ClientOptions& options,
                               const std::string& proxy, const std::string& no_proxy, std::string& detail) {
  CURL* c = state.Acquire();
  if (!c) return base::Fail("curl_easy_init failed");
  // Reset clears the options of the handle's last request but keeps its connections.
  curl_easy_reset(c);
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURLcode code;
  {
    // Scoped so that the header lists are freed right after the transfer, before the handle goes
    // back to the pool.
    CurlLists lists;
    SetUpHandle(c, h, next, options, proxy, no_proxy, errbuf, lists);
    SetUpTls(c, h, options.tls, state.tls->OwnRoots());
    if (h.trace && h.trace->get_conn) StartTrace(*h.trace, next.url);
    code = curl_easy_perform(c);
  }
  // libcurl's words may quote a proxy address with its password.
  detail = MaskUserInfo(errbuf[0] ? errbuf : curl_easy_strerror(code));
  EndTrace(h, state, code, detail);
  state.Release(c);
  return code;
}

}  // namespace

base::Result<Response> Client::Stream(const base::Context& ctx, const Request& req, const HeadHandler& on_head,
                                      const BodySink& sink) {
  // An empty method is sent as GET. next holds what each hop sends, and FollowRedirect rewrites
  // it.
  HopRequest next{req.method.empty() ? "GET" : req.method, req.url, req.headers, true};
  // Errors name the current hop's method and URL, so a failure after a redirect names where it
  // happened.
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
    // The context is checked before each hop as well as during it.
    if (auto err = ctx.Err()) return fail_with(next.url, *err);
    Response resp;
    Hop h;
    h.impl = impl_.get();
    h.ctx = &ctx;
    h.trace = trace.get();
    h.method = next.method;
    h.url = next.url;
    // With max_redirects at 10, hop 0 may follow 10 more and hop 10 none, so at most 11 requests
    // are sent.
    h.hops_left = options_.max_redirects - hop_no;
    h.on_head = &on_head;
    h.sink = &sink;
    h.resp = &resp;
    SetBody(h, next, req);
    auto target = ParseUrl(next.url);
    if (!target) return fail_with(next.url, target.error());
    // Chosen on each hop, since a redirect may change the scheme or host.
    auto proxy = ProxyForRequest(options_, impl_->proxies, *target);
    if (!proxy) return fail_with(next.url, proxy.error());
    std::string detail;
    auto performed = Perform(*impl_, h, next, options_, *proxy, impl_->proxies.no_proxy, detail);
    if (!performed) return fail_with(next.url, performed.error());
    if (const CURLcode code = *performed; code != CURLE_OK) {
      // Errors are ranked: the caller's own callbacks first, then the body reader, then
      // cancellation, and only then libcurl's words.
      if (h.callback_error) return base::Fail(*h.callback_error);
      if (h.reader_error) return base::Fail(*h.reader_error);
      if (auto err = ctx.Err()) return fail_with(next.url, *err);
      return fail_with(next.url, base::Error(detail));
    }
    // A callback error can also come with CURLE_OK, so it is checked again here.
    if (h.callback_error) return base::Fail(*h.callback_error);
    if (!h.redirect) {
      // A response whose head never reached the handler, because the transfer ended before the
      // blank line, delivers the head now.
      if (!h.head_complete && !h.DeliverHead()) return base::Fail(*h.callback_error);
      return resp;
    }
    // Location is present, because HeaderCallback set redirect only when it was.
    if (auto ok =
            FollowRedirect(next, h.status, *h.headers.Get("Location"), hop_no, options_.max_redirects, req.on_redirect);
        !ok) {
      return base::Fail(ok.error());
    }
  }
}

}  // namespace http

// What the client's files share: a client's state, the hop a transfer is on,
// and the steps beside the transfer itself (TLS, tracing, redirects).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/crypto/tls.h"
#include "lib/http/http.h"

namespace http {

inline constexpr size_t kMaxIdleHandles = 16;

// Header names compare without regard to case.
bool IEquals(std::string_view a, std::string_view b);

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

// What one hop sends; a redirect rewrites it for the next.
struct HopRequest {
  std::string method;
  std::string url;
  Headers headers;
  bool send_body = true;
};

// `Get "URL": cause`, the password in the URL redacted.
base::Error RequestError(const std::string& method, const std::string& url, const base::Error& cause);
std::string RedactUrl(const std::string& url);
// Whether `s` begins with "scheme://" of a proxy.
bool StartsWithProxyScheme(std::string_view s);

// proxy.cpp
// The environment's proxy for each scheme of a request URL, read once.
struct EnvironmentProxies {
  std::string no_proxy;  // with loopback added
  struct Choice {
    std::string variable, value;
  };
  Choice http, https;
  static EnvironmentProxies Read();
};
// What CURLOPT_PROXY gets for a request to `url` ("" for none), or why the
// proxy that would be used is invalid.
base::Result<std::string> ProxyForRequest(const ClientOptions& options, const EnvironmentProxies& env,
                                          const Url& url);

// Refuses header names that are not tokens and values that would split a field.
base::Result<void> CheckHeaders(const Headers& headers);

// tls.cpp
base::Result<std::shared_ptr<const crypto::TlsClientSetup>> TlsSetupFor(const TlsConfig& tls);
void SetUpTls(CURL* c, Hop& h, const TlsConfig& tls, bool own_roots);

// trace.cpp
void SetUpTrace(CURL* c, Hop& h);
void StartTrace(ClientTrace& trace, const std::string& url);
void EndTrace(Hop& h, ClientState& state, CURLcode code, const std::string& detail);

// redirect.cpp
bool IsRedirect(int status);
base::Result<void> FollowRedirect(HopRequest& next, int status, const std::string& location, int hop_no,
                                  int max_redirects, const RedirectHook& on_redirect);

}  // namespace http

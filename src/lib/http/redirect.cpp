// Following redirects: which may be followed, and what the next request
// keeps of the one before.
#include "lib/base/casemap.h"
#include "lib/base/quote.h"
#include "lib/http/internal.h"

namespace http {

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string Origin(const Url& u) {
  std::string port = u.Port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  return base::ToLower(u.scheme) + "://" + base::ToLower(u.Hostname()) + ":" + port;
}

bool LeavesHttps(const Url& from, const Url& to) { return from.scheme == "https" && to.scheme != "https"; }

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

}  // namespace http

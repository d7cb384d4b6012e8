/*
 * Authenticates registry HTTP requests and formats registry errors. AuthClient::Stream sends a
 * request with the cached authorization of each origin it reaches, the first and any redirect
 * target alike. It hides a challenged 401 from the caller and picks one challenge, preferring
 * Bearer. Answer gets the value through TokenCache::GetOrFetch: Basic from the credential
 * callback, Bearer from FetchToken at the realm. It records the origin's scheme so later requests
 * go out pre-authorized, and the request is sent again once from the start. TokenCache keeps every
 * map under one mutex, and its in-flight futures let concurrent callers share one fetch per key.
 */
#include "lib/oci/auth.h"

#include <algorithm>
#include <set>

#include "lib/base/casemap.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/http/status.h"
#include "lib/json/json.h"
#include "lib/oci/types.h"

namespace oci {
namespace {

// This is the reason phrase ResponseError appends when the body gave no error text. For any other
// code it returns an empty string, and nothing is appended.
std::string StatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// Returns the URL as http::Url::Redacted writes it. A URL that does not parse is returned
// unchanged.
std::string Redact(const std::string& url) {
  auto u = http::ParseUrl(url);
  return u ? u->Redacted() : url;
}

// Whose cached credentials and tokens a URL gets: its scheme, host and port
// together, so that what was answered over HTTPS never goes out over plain
// HTTP to the same host and port.
std::string AuthKey(const http::Url& u) { return http::Origin(u); }

}  // namespace

// Each entry of an "errors" array becomes its lowercased code with underscores turned into spaces,
// then its message, then its detail as JSON, joined by ": ". An entry with none of these adds
// nothing. For example, {"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown"}]}
// yields "manifest unknown: manifest unknown". A lone string "error" field is used only when there
// is no "errors" array.
base::Error ResponseError(const std::string& method, const std::string& url, int status, std::string_view body) {
  std::string msg = method + " " + base::Quote(Redact(url)) + ": response status code " + std::to_string(status);
  std::vector<std::string> parts;
  if (auto v = json::Parse(body); v && v->IsObject()) {
    if (const auto* errs = v->Find("errors"); errs && errs->IsArray()) {
      for (const auto& e : errs->AsArray()) {
        const auto* code = e.Find("code");
        const auto* message = e.Find("message");
        std::string text;
        if (code && code->IsString()) {
          std::string c = base::ToLower(code->AsString());
          std::replace(c.begin(), c.end(), '_', ' ');
          text = c;
        }
        if (message && message->IsString() && !message->AsString().empty()) {
          text += (text.empty() ? "" : ": ") + message->AsString();
        }
        // A null detail is skipped. Any other JSON value is written back with json::Marshal, so a
        // string detail appears in quotes.
        if (const auto* detail = e.Find("detail"); detail && !detail->IsNull()) {
          text += (text.empty() ? "" : ": ") + json::Marshal(*detail);
        }
        if (!text.empty()) parts.push_back(text);
      }
    } else if (const auto* err = v->Find("error"); err && err->IsString()) {
      parts.push_back(err->AsString());
    }
  }
  // Parts are joined with "; " and passed through base::Printable. With no parts, the standard
  // reason phrase stands in when StatusText knows the code.
  if (!parts.empty()) {
    msg += ": " + base::Printable(base::Join(parts, "; "));
  } else if (!StatusText(status).empty()) {
    msg += ": " + StatusText(status);
  }
  return base::Error(msg, http::KindOfStatus(status));
}

// The response's own method and URL come first, since after a redirect they name what actually
// answered. Empty ones fall back to the request's.
base::Error ResponseError(const http::Request& req, const http::Response& resp, std::string_view body) {
  return ResponseError(resp.method.empty() ? req.method : resp.method, resp.url.empty() ? req.url : resp.url,
                       resp.status, body);
}

// The asked host is compared as an exact string, so "host:5000" and "host" are different hosts.
// Any other host gets an empty, anonymous credential rather than an error.
CredentialFunc StaticCredential(std::string host, Credential cred) {
  return [host = std::move(host), cred = std::move(cred)](const base::Context&,
                                                          const std::string& asked) -> base::Result<Credential> {
    if (asked == host) return cred;
    return Credential{};
  };
}

Challenge ParseChallenge(std::string_view header) {
  Challenge ch;
  size_t i = 0;
  while (i < header.size() && header[i] == ' ') ++i;
  size_t start = i;
  while (i < header.size() && header[i] != ' ') ++i;
  ch.scheme = base::ToLower(header.substr(start, i - start));
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == ',')) ++i;
    size_t k = i;
    while (i < header.size() && header[i] != '=' && header[i] != ',') ++i;
    std::string key = base::ToLower(base::TrimSpace(header.substr(k, i - k)));
    // A key with no "=" is dropped. i already sits on a comma or at the end, so the outer loop
    // moves on.
    if (i >= header.size() || header[i] != '=') continue;
    ++i;
    std::string value;
    if (i < header.size() && header[i] == '"') {
      ++i;
      while (i < header.size() && header[i] != '"') {
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        value += header[i++];
      }
      ++i;
    } else {
      size_t v = i;
      while (i < header.size() && header[i] != ',') ++i;
      value = std::string(base::TrimSpace(header.substr(v, i - v)));
    }
    if (!key.empty()) ch.params[key] = value;
  }
  return ch;
}

std::string RepositoryScope(const std::string& repository, const std::string& actions) {
  return "repository:" + repository + ":" + actions;
}

// Scopes with at least two colons are split at the last one into a resource and its actions, and
// the actions of one resource are united. Others are kept whole, without duplicates, and empty
// strings are dropped. For example, "repository:a:push", "repository:a:pull" and
// "repository:a:pull" give the single scope "repository:a:pull,push".
std::vector<std::string> CleanScopes(const std::vector<std::string>& scopes) {
  std::map<std::string, std::set<std::string>> by_resource;
  std::set<std::string> opaque;
  for (const auto& s : scopes) {
    if (s.empty()) continue;
    auto last = s.rfind(':');
    auto first = s.find(':');
    if (first == std::string::npos || first == last) {
      opaque.insert(s);
      continue;
    }
    auto& actions = by_resource[s.substr(0, last)];
    for (const auto& a : base::Split(s.substr(last + 1), ",")) {
      if (!a.empty()) actions.insert(a);
    }
  }
  std::vector<std::string> out;
  for (auto& [resource, actions] : by_resource) {
    // A resource whose action lists were all empty, such as "repository:a:", yields no scope.
    if (actions.empty()) continue;
    std::vector<std::string> list(actions.begin(), actions.end());
    // "*" replaces every other action of its resource: push and "*" give "resource:*".
    if (actions.count("*")) list = {"*"};
    out.push_back(resource + ":" + base::Join(list, ","));
  }
  out.insert(out.end(), opaque.begin(), opaque.end());
  // One final sort orders merged and opaque scopes together, so the joined text is a stable cache
  // key.
  std::sort(out.begin(), out.end());
  return out;
}

// Returns the scheme last recorded for an origin. It is kUnknown until Answer succeeds there, and
// then Cached sends nothing.
TokenCache::Scheme TokenCache::GetScheme(const std::string& origin) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = schemes_.find(origin);
  return it == schemes_.end() ? Scheme::kUnknown : it->second;
}

void TokenCache::SetScheme(const std::string& origin, Scheme scheme) {
  std::lock_guard<std::mutex> lock(mu_);
  schemes_[origin] = scheme;
}

std::optional<std::string> TokenCache::Get(const std::string& origin, Scheme scheme, const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = values_.find(Key{origin, scheme, key});
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// Under mu_, a cached value is returned unless it equals stale, in which case it is erased. The
// caller then either joins an existing in-flight future or registers its own promise. The fetch
// runs outside the lock, so other keys are not blocked while a token is requested.
base::Result<std::string> TokenCache::GetOrFetch(const base::Context& ctx, const std::string& origin, Scheme scheme,
                                                 const std::string& scope,
                                                 const std::function<base::Result<std::string>()>& fetch,
                                                 const std::optional<std::string>& stale) {
  Key key{origin, scheme, scope};
  std::shared_future<base::Result<std::string>> waiting;
  std::promise<base::Result<std::string>> promise;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = values_.find(key); it != values_.end()) {
      if (!stale || it->second != *stale) return it->second;
      values_.erase(it);
    }
    if (auto it = inflight_.find(key); it != inflight_.end()) {
      waiting = it->second;
    } else {
      inflight_[key] = promise.get_future().share();
    }
  }
  if (waiting.valid()) {
    while (waiting.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      // A cancelled context ends only this waiter's wait. The fetch itself goes on for the caller
      // running it.
      if (auto err = ctx.Err()) return base::Fail(*err);
    }
    return waiting.get();
  }
  auto result = fetch();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (result) values_[key] = *result;
    inflight_.erase(key);
  }
  promise.set_value(result);
  return result;
}

// A missing transport is filled with http::DefaultClient() and a missing cache with a fresh
// TokenCache. Passing one shared cache lets several clients reuse tokens.
AuthClient::AuthClient(AuthClientOptions options) : options_(std::move(options)) {
  if (!options_.http) options_.http = http::DefaultClient();
  if (!options_.cache) options_.cache = std::make_shared<TokenCache>();
}

// Checks that the realm is an http or https URL, then asks the credential callback for from.host.
// A refresh token is POSTed as a form and the answer read for access_token. Otherwise the realm is
// fetched with GET, with service and one scope parameter per scope, and Basic auth when a username
// or password is present; the answer is read for token.
base::Result<std::string> AuthClient::FetchToken(const base::Context& ctx, const http::Url& from, const Challenge& ch,
                                                 const std::vector<std::string>& scopes) {
  auto realm_it = ch.params.find("realm");
  if (realm_it == ch.params.end() || realm_it->second.empty()) {
    return base::Fail("missing realm in bearer auth challenge");
  }
  auto realm = http::ParseUrl(realm_it->second);
  if (!realm || (realm->scheme != "https" && realm->scheme != "http")) {
    return base::Fail("invalid realm in bearer auth challenge: " + base::Quote(realm_it->second));
  }
  std::string service = ch.params.count("service") ? ch.params.at("service") : "";
  Credential cred;
  if (options_.credential) {
    auto c = options_.credential(ctx, from.host);
    if (!c) return base::Fail(c.error());
    cred = *c;
  }
  // A ready access token is returned without any request, so the HTTPS-to-HTTP check below never
  // applies to it.
  if (!cred.access_token.empty()) return cred.access_token;
  // As a redirect from HTTPS to HTTP is refused, so is a realm that would
  // take a password or a refresh token off HTTPS; an anonymous exchange
  // carries no secret of the user's.
  bool secret = !cred.username.empty() || !cred.password.empty() || !cred.refresh_token.empty();
  if (secret && http::LeavesHttps(from, *realm)) {
    return base::Fail("token realm " + base::Quote(realm->Redacted()) +
                      " refused: it is plain HTTP, and credentials for a registry reached over HTTPS never "
                      "travel in clear");
  }

  http::Request req;
  std::string token_field;
  if (!cred.refresh_token.empty()) {
    req.method = "POST";
    req.url = realm_it->second;
    std::string form = "grant_type=refresh_token&refresh_token=" + http::QueryEscape(cred.refresh_token);
    if (!service.empty()) form += "&service=" + http::QueryEscape(service);
    if (!scopes.empty()) form += "&scope=" + http::QueryEscape(base::Join(scopes, " "));
    if (!options_.client_id.empty()) form += "&client_id=" + http::QueryEscape(options_.client_id);
    req.body = form;
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    token_field = "access_token";
  } else {
    std::string query = realm->raw_query;
    auto add = [&](const std::string& k, const std::string& v) {
      query += (query.empty() ? "" : "&") + k + "=" + http::QueryEscape(v);
    };
    if (!service.empty()) add("service", service);
    for (const auto& s : scopes) add("scope", s);
    http::Url u = *realm;
    u.raw_query = query;
    req.url = u.String();
    if (!cred.username.empty() || !cred.password.empty()) {
      req.headers.Set("Authorization", "Basic " + Base64Encode(cred.username + ":" + cred.password));
    }
    token_field = "token";
  }
  // Configured extra headers are added only where the request has none of that name, so the
  // Content-Type and Authorization set above win.
  for (const auto& [k, v] : options_.headers.Fields()) {
    if (!req.headers.Get(k)) req.headers.Add(k, v);
  }
  // The token response body is capped at 1 MiB (1u << 20).
  auto resp = options_.http->Do(ctx, req, 1u << 20);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Fail(ResponseError(req, *resp, resp->body));
  auto v = json::Parse(resp->body);
  if (!v || !v->IsObject()) {
    return base::Fail(req.method + " " + base::Quote(Redact(req.url)) + ": invalid token response");
  }
  // token_field is tried first, then both known names, so a server answering with the other name
  // is still accepted. An empty string counts as no token.
  for (const char* field : {token_field.c_str(), "access_token", "token"}) {
    if (const auto* t = v->Find(field); t && t->IsString() && !t->AsString().empty()) return t->AsString();
  }
  return base::Fail(req.method + " " + base::Quote(Redact(req.url)) + ": empty token returned");
}

// Looks up the value under the scheme last recorded for the origin. Basic is one value per origin,
// under an empty scope. Bearer is one value per cleaned scope set, so a request for other scopes
// finds nothing and gets challenged.
std::optional<std::string> AuthClient::Cached(const std::string& key, const std::vector<std::string>& scopes) {
  auto& cache = *options_.cache;
  using Scheme = TokenCache::Scheme;
  switch (cache.GetScheme(key)) {
    case Scheme::kBasic:
      if (auto v = cache.Get(key, Scheme::kBasic, "")) return "Basic " + *v;
      break;
    case Scheme::kBearer:
      // The key must be built as Answer builds it: CleanScopes joined by single spaces.
      if (auto v = cache.Get(key, Scheme::kBearer, base::Join(CleanScopes(scopes), " "))) return "Bearer " + *v;
      break;
    case Scheme::kUnknown: break;
  }
  return std::nullopt;
}

base::Result<std::string> AuthClient::Answer(const base::Context& ctx, const http::Url& from, const Challenge& ch,
                                             const std::vector<std::string>& scopes,
                                             const std::optional<std::string>& refused) {
  const std::string key = AuthKey(from);
  auto& cache = *options_.cache;
  using Scheme = TokenCache::Scheme;
  std::optional<std::string> stale;
  // refused is the whole header value that was sent, such as "Bearer abc". The text after the
  // first space is the cached value, and it is passed as stale so GetOrFetch fetches anew rather
  // than returning what was just rejected. With no space, npos + 1 is 0 and the whole text is
  // used.
  if (refused) stale = refused->substr(refused->find(' ') + 1);
  if (ch.scheme == "basic") {
    auto v = cache.GetOrFetch(
        ctx, key, Scheme::kBasic, "",
        [&]() -> base::Result<std::string> {
          Credential cred;
          if (options_.credential) {
            auto c = options_.credential(ctx, from.host);
            if (!c) return base::Fail(c.error());
            cred = *c;
          }
          // Basic needs both a username and a password. A partial or anonymous credential fails as
          // unauthorized, and nothing is cached.
          if (cred.username.empty() || cred.password.empty()) {
            return base::Fail("credential required for basic auth", base::ErrorKind::kUnauthorized);
          }
          return Base64Encode(cred.username + ":" + cred.password);
        },
        stale);
    if (!v) return base::Fail(v.error());
    // The scheme is recorded only after success, so the next request to this origin goes out
    // pre-authorized through Cached.
    cache.SetScheme(key, Scheme::kBasic);
    return "Basic " + *v;
  }
  if (ch.scheme == "bearer") {
    // The request's scopes and the challenge's space-separated scope parameter are merged. The
    // token then covers both, and the cache key is one text for the whole set.
    std::vector<std::string> all = scopes;
    if (auto it = ch.params.find("scope"); it != ch.params.end()) {
      for (const auto& s : base::Split(it->second, " ")) all.push_back(s);
    }
    std::vector<std::string> merged = CleanScopes(all);
    auto v = cache.GetOrFetch(
        ctx, key, Scheme::kBearer, base::Join(merged, " "), [&] { return FetchToken(ctx, from, ch, merged); }, stale);
    if (!v) return base::Fail(v.error());
    cache.SetScheme(key, Scheme::kBearer);
    return "Bearer " + *v;
  }
  // A challenge of any scheme other than basic or bearer fails as unauthorized.
  return base::Fail("unknown auth scheme " + base::Quote(ch.scheme), base::ErrorKind::kUnauthorized);
}

// Collects the body through Stream. The sink returns an error once the body would exceed max_body
// (4 MiB by default), and the collected bytes become resp->body.
base::Result<http::Response> AuthClient::Do(const base::Context& ctx, const http::Request& req,
                                            const std::vector<std::string>& scopes, size_t max_body) {
  std::string body;
  auto resp = Stream(ctx, req, scopes, nullptr, [&](std::string_view chunk) -> base::Result<void> {
    if (body.size() + chunk.size() > max_body) {
      return base::Fail("response body larger than " + std::to_string(max_body) + " bytes");
    }
    body.append(chunk);
    return {};
  });
  if (!resp) return resp;
  resp->body = std::move(body);
  return resp;
}

base::Result<http::Response> AuthClient::Stream(const base::Context& ctx, const http::Request& original,
                                                const std::vector<std::string>& scopes,
                                                const http::HeadHandler& on_head, const http::BodySink& sink) {
  auto url = http::ParseUrl(original.url);
  if (!url) return base::Fail(url.error());
  http::Request req = original;
  for (const auto& [k, v] : options_.headers.Fields()) {
    if (!req.headers.Get(k)) req.headers.Add(k, v);
  }
  // Every host on the way, the first and any a redirect leads to, gets its
  // own authorization and no other: the cached one, or the answer to its own
  // challenge. `sent` is what the last of them got.
  std::optional<std::pair<std::string, std::string>> answered;  // key, authorization
  std::optional<std::string> sent;
  // Any Authorization header is removed first, so one host's header never follows a redirect to
  // another. Then the freshly answered value is used for the origin that challenged, and the
  // cache's value for any other.
  auto authorize = [&](const http::Url& to, http::Headers& headers) {
    headers.Del("Authorization");
    const std::string key = AuthKey(to);
    auto value = answered && answered->first == key ? std::optional(answered->second) : Cached(key, scopes);
    if (value) headers.Set("Authorization", *value);
    sent = value;
  };
  authorize(*url, req.headers);
  // The caller's own redirect hook runs after this one, so it still sees, and may change, the
  // headers this one chose.
  req.on_redirect = [&](const http::Url& to, http::Headers& headers) {
    authorize(to, headers);
    if (original.on_redirect) original.on_redirect(to, headers);
  };

  bool challenged = false;
  std::string refused_body;
  // A 401 carrying a challenge is hidden from on_head, and its body from sink, so the caller sees
  // only the retried answer.
  auto first_head = [&](const http::Response& head) -> base::Result<void> {
    if (head.status == 401 && !head.headers.Values("WWW-Authenticate").empty()) {
      challenged = true;
      return {};
    }
    return on_head ? on_head(head) : base::Result<void>{};
  };
  auto first_body = [&](std::string_view chunk) -> base::Result<void> {
    if (challenged) {
      // 64u << 10 is 65536 bytes. The size is checked before appending, so the kept body can
      // exceed that by up to one chunk.
      if (refused_body.size() < (64u << 10)) refused_body.append(chunk);
      return {};
    }
    return sink ? sink(chunk) : base::Result<void>{};
  };
  auto resp = options_.http->Stream(ctx, req, first_head, first_body);
  // Transport errors and answers that were not challenged go straight back to the caller.
  if (!resp || !challenged) return resp;

  // The challenge came from the URL that answered, maybe another host than
  // the one asked: it is answered with that host's credentials.
  auto from = http::ParseUrl(resp->url);
  if (!from) from = *url;
  const std::string method = resp->method.empty() ? req.method : resp->method;
  // A request whose body comes from a reader cannot be replayed, so the 401 becomes the error,
  // with the server's body in it.
  if (original.body_reader) return base::Fail(ResponseError(method, resp->url, 401, refused_body));
  std::optional<Challenge> ch;
  for (const auto& h : resp->headers.Values("WWW-Authenticate")) {
    Challenge c = ParseChallenge(h);
    // The last bearer challenge wins over any basic one, and the first basic challenge is kept
    // only while nothing else is chosen. With neither, the first header's challenge goes to
    // Answer, which fails it as an unknown scheme.
    if (c.scheme == "bearer" || (c.scheme == "basic" && !ch)) ch = c;
  }
  if (!ch) ch = ParseChallenge(resp->headers.Values("WWW-Authenticate").front());
  // sent is what the challenging host last got, or nothing. Answer uses it to tell a rejected
  // cached value from a missing one.
  auto value = Answer(ctx, *from, *ch, scopes, sent);
  if (!value) return base::Fail(base::Error::Wrap(value.error(), method + " " + base::Quote(Redact(resp->url))));
  // Sent again from the start, so that each host on the way gets its own.
  answered.emplace(AuthKey(*from), *value);
  authorize(*url, req.headers);
  return options_.http->Stream(ctx, req, on_head, sink);
}

}  // namespace oci

// Registry authentication: answering 401 challenges (Basic and Bearer) with
// credentials from a callback, and caching what they yield per origin (URL
// scheme, host and port), auth scheme and scope.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/http/http.h"

namespace oci {

// What a credential callback gives for a registry host. All empty means
// anonymous access.
struct Credential {
  std::string username, password;
  std::string refresh_token;  // exchanged at the token realm
  std::string access_token;   // used as the bearer token directly
  bool Empty() const { return username.empty() && password.empty() && refresh_token.empty() && access_token.empty(); }
};

// Called with the host (and port, when the reference names one) of the
// request being challenged.
using CredentialFunc = std::function<base::Result<Credential>(const base::Context&, const std::string& host)>;

// A credential offered to `host` only; other hosts get none.
CredentialFunc StaticCredential(std::string host, Credential cred);

// One parsed WWW-Authenticate challenge.
struct Challenge {
  std::string scheme;  // "basic", "bearer", or another, lower case
  std::map<std::string, std::string> params;
};
Challenge ParseChallenge(std::string_view header);

// "repository:NAME:ACTIONS" scopes.
std::string RepositoryScope(const std::string& repository, const std::string& actions);
// Merges scopes of one resource and sorts actions and resources, so that one
// set of scopes always gives one text, whatever order a challenge used.
std::vector<std::string> CleanScopes(const std::vector<std::string>& scopes);

// Tokens and basic credentials by origin ("https://host:443", as
// http::Origin writes it), scheme and scope. Safe for several threads: when
// one fetches a token the others asking for the same key wait for its result
// instead of fetching their own.
class TokenCache {
 public:
  enum class Scheme { kUnknown, kBasic, kBearer };
  Scheme GetScheme(const std::string& origin);
  void SetScheme(const std::string& origin, Scheme scheme);
  std::optional<std::string> Get(const std::string& origin, Scheme scheme, const std::string& key);
  // The cached value, or the result of `fetch`, run by one caller at a time
  // per key; a failed fetch is not cached. A cached value equal to `stale`
  // (one the server just refused) is fetched again.
  base::Result<std::string> GetOrFetch(const base::Context& ctx, const std::string& origin, Scheme scheme,
                                       const std::string& key, const std::function<base::Result<std::string>()>& fetch,
                                       const std::optional<std::string>& stale = std::nullopt);

 private:
  struct Key {
    std::string origin;
    Scheme scheme;
    std::string scope;
    auto operator<=>(const Key&) const = default;
  };
  std::mutex mu_;
  std::map<std::string, Scheme> schemes_;
  std::map<Key, std::string> values_;
  std::map<Key, std::shared_future<base::Result<std::string>>> inflight_;
};

struct AuthClientOptions {
  std::shared_ptr<http::Client> http;  // the transport (TLS settings)
  CredentialFunc credential;           // none: anonymous
  std::shared_ptr<TokenCache> cache;   // none: a fresh one
  std::string client_id;               // the program's name, sent with refresh-token exchanges
  http::Headers headers;               // added to every request
};

// An HTTP client that authenticates on challenge. A request is sent with the
// cached authorization of its origin and scopes, and each redirect with that
// of the origin it leads to; on 401 the challenge is answered once, with the
// credentials of the host that sent it, and the request sent again (a
// streamed body cannot be sent again, so such a request fails with the 401).
// A Bearer realm over plain HTTP is refused for a challenge that came over
// HTTPS, before anything is sent to it. Nothing else is retried.
class AuthClient {
 public:
  explicit AuthClient(AuthClientOptions options);

  base::Result<http::Response> Do(const base::Context& ctx, const http::Request& req,
                                  const std::vector<std::string>& scopes, size_t max_body = 4u << 20);
  base::Result<http::Response> Stream(const base::Context& ctx, const http::Request& req,
                                      const std::vector<std::string>& scopes, const http::HeadHandler& on_head,
                                      const http::BodySink& sink);

  http::Client& Http() { return *options_.http; }

 private:
  // A token from the realm that the challenge of `from` names.
  base::Result<std::string> FetchToken(const base::Context& ctx, const http::Url& from, const Challenge& ch,
                                       const std::vector<std::string>& scopes);
  // The cached authorization header value of an origin for `scopes`.
  std::optional<std::string> Cached(const std::string& origin, const std::vector<std::string>& scopes);
  // Answers the challenge of the URL `from` with the credentials of its
  // host; `refused` is what it was sent and refused.
  base::Result<std::string> Answer(const base::Context& ctx, const http::Url& from, const Challenge& ch,
                                   const std::vector<std::string>& scopes, const std::optional<std::string>& refused);
  AuthClientOptions options_;
};

// The error of a response that did not give the expected status:
// `GET "URL": response status code 404: manifest unknown: manifest unknown`,
// with the kind taken from the status.
base::Error ResponseError(const std::string& method, const std::string& url, int status, std::string_view body);
// The same for the answer `resp` to `req`: it names the URL that answered,
// after any redirect, and the method it answered.
base::Error ResponseError(const http::Request& req, const http::Response& resp, std::string_view body);

}  // namespace oci

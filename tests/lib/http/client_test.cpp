#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "lib/crypto/sha256.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "peer.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

http::Request Req(std::string url, std::string method = "GET", std::string body = "") {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

http::ClientOptions WithTls(http::TlsConfig tls) {
  http::ClientOptions o;
  o.tls = std::move(tls);
  return o;
}

http::TlsConfig Roots(std::string file, std::string pem = "", bool insecure = false) {
  http::TlsConfig t;
  t.ca_file = std::move(file);
  t.ca_pem = std::move(pem);
  t.insecure_skip_verify = insecure;
  return t;
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto p = testpeer::HttpPeer::Start();
    ASSERT_TRUE(p) << p.error().Message();
    peer_ = p->release();
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  static json::Value Echo(const http::Response& r) {
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json::Value();
  }

  static testpeer::HttpPeer* peer_;
  http::Client client_;
  base::Context ctx_;
};
testpeer::HttpPeer* ClientTest::peer_ = nullptr;

TEST_F(ClientTest, SendsHeadersAndBodiesWithoutLibraryDefaults) {
  http::Request req;
  req.method = "POST";
  req.url = peer_->Url("/echo");
  req.headers.Add("X-One", "1");
  req.headers.Add("X-One", "2");
  req.body = std::string(3 << 20, 'a');  // large enough for a 100-continue
  auto r = client_.Do(ctx_, req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  auto e = Echo(*r);
  EXPECT_EQ(e.Find("body_len")->AsInt(), 3 << 20);
  const auto& h = e.Find("headers")->AsObject();
  EXPECT_EQ(h.Find("x-one")->AsArray().size(), 2u);
  EXPECT_EQ(h.Find("accept"), nullptr);
  EXPECT_EQ(h.Find("expect"), nullptr);
}

TEST_F(ClientTest, StreamsRequestBodiesWithAndWithoutLength) {
  for (int64_t declared : {int64_t{1000000}, int64_t{-1}}) {
    size_t left = 1000000;
    http::Request req;
    req.method = "PUT";
    req.url = peer_->Url("/echo");
    req.content_length = declared;
    req.body_reader = [&](char* buf, size_t size) -> base::Result<size_t> {
      size_t n = std::min(size, left);
      memset(buf, 'z', n);
      left -= n;
      return n;
    };
    auto r = client_.Do(ctx_, req);
    ASSERT_TRUE(r) << r.error().Message();
    auto e = Echo(*r);
    EXPECT_EQ(e.Find("method")->AsString(), "PUT");
    EXPECT_EQ(e.Find("body_len")->AsInt(), 1000000);
    EXPECT_EQ(e.Find("body_sha256")->AsString(), crypto::Sha256Hex(std::string(1000000, 'z')));
  }
  // A failing reader ends the request with its own error.
  http::Request req;
  req.method = "POST";
  req.url = peer_->Url("/echo");
  req.body_reader = [](char*, size_t) -> base::Result<size_t> { return base::Fail("disk on fire"); };
  auto r = client_.Do(ctx_, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "disk on fire");
}

TEST_F(ClientTest, StreamsResponsesHeadFirst) {
  std::vector<std::string> events;
  size_t total = 0;
  auto r = client_.Stream(
      ctx_, Req(peer_->Url("/bytes/3000000")),
      [&](const http::Response& head) -> base::Result<void> {
        events.push_back("head " + std::to_string(head.status) + " " + head.headers.Get("content-length").value_or(""));
        return {};
      },
      [&](std::string_view chunk) -> base::Result<void> {
        if (total == 0) events.push_back("body");
        total += chunk.size();
        return {};
      });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(events, ElementsAre("head 200 3000000", "body"));
  EXPECT_EQ(total, 3000000u);
  EXPECT_TRUE(r->body.empty());

  // Errors of the handlers stop the transfer and come back unchanged.
  auto refused = client_.Stream(
      ctx_, Req(peer_->Url("/bytes/3000000")),
      [](const http::Response&) -> base::Result<void> { return base::Fail("not this one"); }, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "not this one");
  auto capped = client_.Do(ctx_, Req(peer_->Url("/bytes/3000000")), 1000);
  ASSERT_FALSE(capped);
  EXPECT_THAT(capped.error().Message(), HasSubstr("larger than 1000 bytes"));
  // HEAD: a head and no body.
  auto head = client_.Do(ctx_, Req(peer_->Url("/bytes/10"), "HEAD"));
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->headers.Get("Content-Length"), "10");
  EXPECT_EQ(head->body, "");
}

TEST_F(ClientTest, Redirects) {
  auto redirect = [&](const std::string& to, int code) {
    return peer_->Url("/redirect?code=" + std::to_string(code) + "&to=" + http::QueryEscape(to));
  };
  auto authorization_seen = [&](const std::string& path) {
    auto r = client_.Do(ctx_, Req(peer_->Url("/seen?path=" + http::QueryEscape(path))));
    auto v = json::Parse(r->body);
    std::vector<std::string> out;
    for (const auto& h : v->AsArray()) {
      auto* a = h.Find("authorization");
      out.push_back(a ? a->AsString() : "-");
    }
    return out;
  };
  struct Case {
    std::string name;
    int code;
    std::string to;
    std::string method;
    std::string want_method, want_auth;
  } cases[] = {
      {"same host keeps credentials", 302, peer_->Url("/echo/same"), "GET", "GET", "Basic eDp5"},
      {"other host drops them", 307, peer_->OtherHostUrl("/echo/other"), "GET", "GET", "-"},
      {"308 repeats the method", 308, peer_->Url("/echo/permanent"), "PUT", "PUT", "Basic eDp5"},
      {"307 repeats a DELETE elsewhere, without credentials", 307, peer_->OtherHostUrl("/echo/deleted"), "DELETE",
       "DELETE", "-"},
      {"301 keeps a HEAD", 301, peer_->Url("/echo/head"), "HEAD", "", "Basic eDp5"},
  };
  for (const auto& c : cases) {
    http::Request req = Req(redirect(c.to, c.code), c.method, c.method == "HEAD" ? "" : "payload");
    req.headers.Add("Authorization", "Basic eDp5");
    auto r = client_.Do(ctx_, req);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    if (c.method == "HEAD") {
      EXPECT_EQ(r->url, c.to) << c.name;
      EXPECT_EQ(r->method, "HEAD") << c.name;
      continue;
    }
    EXPECT_EQ(r->url, c.to) << c.name;
    auto e = Echo(*r);
    EXPECT_EQ(e.Find("method")->AsString(), c.want_method) << c.name;
    auto path = e.Find("path")->AsString();
    EXPECT_THAT(authorization_seen(path), ElementsAre(c.want_auth)) << c.name;
  }
  // There and back: each hop gets what the hook gives its own host, and what
  // one host got does not follow the request back to the first.
  {
    std::vector<std::string> hops;
    http::Request req =
        Req(redirect(peer_->OtherHostUrl("/redirect?code=307&to=" + http::QueryEscape(peer_->Url("/echo/back"))), 307));
    req.headers.Add("Authorization", "Basic eDp5");
    req.on_redirect = [&](const http::Url& to, http::Headers& headers) {
      hops.push_back(to.Hostname() + " " + headers.Get("Authorization").value_or("-"));
      if (to.Hostname() == "localhost") headers.Set("Authorization", "Bearer other");
    };
    auto r = client_.Do(ctx_, req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_THAT(hops, ElementsAre("localhost -", "127.0.0.1 -"));
    EXPECT_THAT(authorization_seen("/echo/back"), ElementsAre("-"));
    // What a hook adds is checked like the rest of the request.
    req.on_redirect = [](const http::Url&, http::Headers& headers) {
      headers.Set("Authorization", "x\r\nInjected: 1");
    };
    auto injected = client_.Do(ctx_, req);
    ASSERT_FALSE(injected);
    EXPECT_THAT(injected.error().Message(), HasSubstr("invalid header field value for \"Authorization\""));
  }

  // A streamed body cannot be sent twice: the 307 itself comes back.
  http::Request streamed = Req(redirect(peer_->Url("/echo"), 307), "PUT");
  streamed.body_reader = [](char*, size_t) -> base::Result<size_t> { return 0; };
  auto r307 = client_.Do(ctx_, streamed);
  ASSERT_TRUE(r307);
  EXPECT_EQ(r307->status, 307);

  auto loop = client_.Do(ctx_, Req(peer_->Url("/loop")));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Message(), "Get \"" + peer_->Url("/loop") + "\": stopped after 10 redirects");

  // Refused redirects name the method they were asked with and the URL at
  // fault. Any method but GET and HEAD after a 301, 302 or 303 would go on
  // as a GET and take its answer for its own: nothing is sent on.
  struct Refused {
    int code;
    std::string to, method, message;
  } refused[] = {
      {302, "ftp://127.0.0.1/f", "GET", "Get \"ftp://127.0.0.1/f\": unsupported protocol scheme \"ftp\""},
      {303, "ftp://127.0.0.1/f", "HEAD", "Head \"ftp://127.0.0.1/f\": unsupported protocol scheme \"ftp\""},
      {307, "http://[::1/x", "PUT", "Put \"" + redirect("http://[::1/x", 307) + "\": "},
      {302, peer_->OtherHostUrl("/echo/not-deleted"), "DELETE",
       "Delete \"" + redirect(peer_->OtherHostUrl("/echo/not-deleted"), 302) + "\": redirect 302 to \"" +
           peer_->OtherHostUrl("/echo/not-deleted") + "\" refused: it would turn the DELETE into a GET"},
      {301, peer_->Url("/echo/not-put"), "PUT",
       "Put \"" + redirect(peer_->Url("/echo/not-put"), 301) + "\": redirect 301 to \"" + peer_->Url("/echo/not-put") +
           "\" refused: it would turn the PUT into a GET"},
      {303, peer_->Url("/echo/not-posted"), "POST",
       "Post \"" + redirect(peer_->Url("/echo/not-posted"), 303) + "\": redirect 303 to \"" +
           peer_->Url("/echo/not-posted") + "\" refused: it would turn the POST into a GET"},
  };
  for (const auto& c : refused) {
    auto r = client_.Do(ctx_, Req(redirect(c.to, c.code), c.method, c.method == "HEAD" ? "" : "payload"));
    ASSERT_FALSE(r) << c.to;
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.message)) << c.to;
    if (c.to.starts_with("http://") && c.code != 307) {
      EXPECT_THAT(authorization_seen(http::ParseUrl(c.to)->path), ::testing::IsEmpty()) << c.to;
    }
  }

  http::ClientOptions no_redirects;
  no_redirects.max_redirects = 0;
  http::Client no_follow(no_redirects);
  auto r302 = no_follow.Do(ctx_, Req(redirect(peer_->Url("/echo"), 302)));
  ASSERT_TRUE(r302);
  EXPECT_EQ(r302->status, 302);
}

// Cancelled while the body trickles in (/slow), and while the head is awaited
// (/hang): the trace says when the transfer has got that far.
TEST_F(ClientTest, CancellationEndsTransfers) {
  for (const char* path : {"/slow", "/hang"}) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    auto trace = std::make_shared<http::ClientTrace>();
    if (std::string_view(path) == "/slow") {
      trace->got_first_response_byte = [cancel = cancel] { cancel(); };
    } else {
      trace->wrote_request = [cancel = cancel](const http::WroteRequestInfo&) { cancel(); };
    }
    auto start = std::chrono::steady_clock::now();
    auto r = client_.Do(http::WithClientTrace(ctx, trace), Req(peer_->Url(path)));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().Is(base::ErrCanceled())) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "Get \"" + peer_->Url(path) + "\": context canceled");
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << path;
  }
  auto [done, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_TRUE(client_.Do(done, Req(peer_->Url("/echo"))).error().Is(base::ErrCanceled()));
}

TEST_F(ClientTest, TransportErrorsNameTheRequest) {
  auto r = client_.Do(ctx_, Req("http://user:hunter2@127.0.0.1:1/x", "DELETE"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("Delete \"http://user:xxxxx@127.0.0.1:1/x\": "));
  EXPECT_THAT(r.error().Message(), ::testing::Not(HasSubstr("hunter2")));
  EXPECT_FALSE(client_.Do(ctx_, Req("ftp://127.0.0.1/x")));
}

// A CR or LF in a header would end it and start one of the sender's choice,
// on a request that may carry the user's credentials: refused, never sent.
TEST_F(ClientTest, RequestsThatWouldSplitAHeaderAreNeverSent) {
  struct Case {
    const char* name;
    std::string method, header, value, path, error;
  } cases[] = {
      {"CR LF in a value", "PUT", "Content-Type", "a/b\r\nX-Injected: 1", "/inject/1",
       "invalid header field value for \"Content-Type\""},
      {"LF alone", "PUT", "Content-Type", "a/b\nX-Injected: 1", "/inject/2",
       "invalid header field value for \"Content-Type\""},
      {"NUL", "GET", "Authorization", std::string("Bearer t\0ken", 12), "/inject/3",
       "invalid header field value for \"Authorization\""},
      {"name with a colon", "GET", "X-A: b", "c", "/inject/4", "invalid header field name \"X-A: b\""},
      {"empty name", "GET", "", "c", "/inject/5", "invalid header field name \"\""},
      {"method", "GET / HTTP/1.1\r\nX", "X", "y", "/inject/6", "invalid method"},
      {"URL", "GET", "X", "y", "/inject/7\r\nX-Injected: 1", "invalid control character in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req = Req(peer_->Url(c.path), c.method, "{}");
    req.headers.Set(c.header, c.value);
    auto r = client_.Do(ctx_, req);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    EXPECT_THAT(r.error().Message(), ::testing::Not(HasSubstr("Bearer")));  // values are never shown
  }
  auto seen = client_.Do(ctx_, Req(peer_->Url("/seen?path=/inject/1")));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->body, "[]");
  // Tabs, blanks and text beyond ASCII are values like any other.
  http::Request ok = Req(peer_->Url("/echo"));
  ok.headers.Set("X-Fine", "a\tb c \xc3\xa9");
  auto r = client_.Do(ctx_, ok);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
}

TEST(MediaTypeTest, TypeSubtypeAndParameters) {
  for (const char* good : {"application/vnd.oci.image.manifest.v1+json", "application/octet-stream",
                           "application/vnd.docker.image.rootfs.diff.tar.gzip", "text/plain; charset=utf-8",
                           "text/plain;charset=\"utf-8\"", "a/b ; x=\"q\\\"uoted; ;\" ;y=z",
                           "application/vnd.docker.distribution.manifest.v1+prettyjws"}) {
    EXPECT_TRUE(http::IsMediaType(good)) << good;
  }
  for (const char* bad : {"", "application", "application/", "/json", "application/json\r\nX-Injected: 1",
                          "application/json\n", "text/plain; charset", "text/plain; charset=", "a b/c", "a/b c",
                          "a/b;x=\"open", "-a/b", "a/-b", "text/plain; charset=utf-8\x01", "a/b/c", "a/\xc3\xa9"}) {
    EXPECT_FALSE(http::IsMediaType(bad)) << bad;
  }
  EXPECT_TRUE(http::IsMediaType(std::string(127, 'a') + "/" + std::string(127, 'b')));
  EXPECT_FALSE(http::IsMediaType(std::string(128, 'a') + "/b"));
}

TEST_F(ClientTest, LoopbackIsNeverProxied) {
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("NO_PROXY", "example.invalid", 1);
  http::Client client;
  for (const auto& url : {peer_->Url("/echo"), peer_->OtherHostUrl("/echo")}) {
    auto r = client.Do(ctx_, Req(url));
    ASSERT_TRUE(r) << url << ": " << r.error().Message();
    EXPECT_EQ(r->status, 200);
  }
}

// The environment's proxy is checked before a request: one that cannot be
// used fails it, naming the variable, its password masked; and libcurl's
// own words about a proxy it is given never show the password either.
TEST_F(ClientTest, AProxyPasswordIsNeverShown) {
  const char* kVariables[] = {"HTTPS_PROXY", "https_proxy", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY",
                              "no_proxy"};
  for (const char* v : kVariables) unsetenv(v);
  struct Case {
    const char* variable;
    std::string value, want;  // the error after the request's own words
  } cases[] = {
      {"HTTPS_PROXY", "http://proxyuser:S3cretProxyPW@127.0.0.1:99999",
       "invalid proxy address in HTTPS_PROXY: \"http://proxyuser:xxxxx@127.0.0.1:99999\": the port must be a number "
       "from 1 to 65535"},
      {"https_proxy", "htp://proxyuser:S3cretProxyPW@127.0.0.1:3128",
       "invalid proxy address in https_proxy: \"htp://proxyuser:xxxxx@127.0.0.1:3128\": unsupported scheme \"htp\" "
       "(want http, https, socks4, socks4a, socks5 or socks5h)"},
      {"HTTPS_PROXY", "http://proxyuser:S3cret#ProxyPW@127.0.0.1:3128",
       "invalid proxy address in HTTPS_PROXY: \"http://proxyuser:xxxxx@127.0.0.1:3128\": it does not parse as a URL"},
      {"HTTPS_PROXY", "http://proxyuser:S3cretProxyPW@127.0.0.1:31x8",
       "invalid proxy address in HTTPS_PROXY: \"http://proxyuser:xxxxx@127.0.0.1:31x8\": it does not parse as a URL"},
      {"ALL_PROXY", "socks5h://admin:/S3cretProxyPW@proxy.example:1080",
       "invalid proxy address in ALL_PROXY: \"socks5h://admin:xxxxx@proxy.example:1080\": a proxy address holds no "
       "path, query or fragment"},
      {"https_proxy", "ftp://admin:42/S3cretProxyPW@proxy.example:21",
       "invalid proxy address in https_proxy: \"ftp://admin:xxxxx@proxy.example:21\": unsupported scheme \"ftp\" "
       "(want http, https, socks4, socks4a, socks5 or socks5h)"},
      {"HTTPS_PROXY", "proxyuser:S3cretProxyPW@127.0.0.1:0",
       "invalid proxy address in HTTPS_PROXY: \"proxyuser:xxxxx@127.0.0.1:0\": the port must be a number from 1 to "
       "65535"},
      {"http_proxy", "http://proxyuser:S3cretProxyPW@:3128",
       "invalid proxy address in http_proxy: \"http://proxyuser:xxxxx@:3128\": it names no host"},
      // Valid once its space is escaped: the request fails at the proxy.
      {"HTTPS_PROXY", "http://proxyuser:S3cret ProxyPW@127.0.0.1:1", "Failed to connect to 127.0.0.1 port 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setenv(c.variable, c.value.c_str(), 1);
    http::Client client;
    const std::string url = std::string(c.variable) == "http_proxy" ? "http://registry.example.invalid/v2/"
                                                                    : "https://registry.example.invalid/v2/";
    auto r = client.Do(ctx_, Req(url));
    unsetenv(c.variable);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), HasSubstr("Get \"" + url + "\": " + c.want));
    for (const char* part : {"S3cret", "ProxyPW"}) EXPECT_THAT(r.error().Message(), Not(HasSubstr(part)));
  }
  // Loopback is never proxied, so a broken variable does not stand in its way.
  setenv("HTTPS_PROXY", "htp://u:S3cret@p:1", 1);
  {
    http::Client client;
    auto r = client.Do(ctx_, Req(peer_->Url("/echo")));
    EXPECT_TRUE(r.has_value()) << r.error().Message();
  }
  unsetenv("HTTPS_PROXY");
  // What libcurl says of a proxy named by the caller.
  http::ClientOptions named;
  named.proxy = "http://proxyuser:S3cretProxyPW@127.0.0.1:99999";
  auto r = http::Client(named).Do(ctx_, Req("https://registry.example.invalid/v2/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("proxyuser:xxxxx@127.0.0.1:99999"));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("S3cret")));
}

TEST_F(ClientTest, ReusesConnectionsAcrossThreads) {
  std::atomic<int> opened{0}, reused{0}, failures{0};
  auto trace = std::make_shared<http::ClientTrace>();
  trace->connect_start = [&](const std::string&, const std::string&) { ++opened; };
  trace->got_conn = [&](const http::GotConnInfo& info) {
    if (info.reused) ++reused;
  };
  auto ctx = http::WithClientTrace(ctx_, trace);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto r = client_.Do(ctx, Req(peer_->Url("/bytes/100")));
        if (!r || r->status != 200 || r->body.size() != 100) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(opened, 6);
  EXPECT_GE(reused, 54);
}

TEST_F(ClientTest, InformationalResponsesAreTracedAndSkipped) {
  std::vector<std::string> got;
  auto trace = std::make_shared<http::ClientTrace>();
  trace->got_1xx_response = [&](int code, const http::Headers& h) {
    got.push_back(std::to_string(code) + " " + h.Get("Link").value_or(""));
  };
  auto r = client_.Do(http::WithClientTrace(ctx_, trace), Req(peer_->Url("/early")));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");
  EXPECT_THAT(got, ElementsAre("103 </style.css>; rel=preload"));
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testpeer::TempDir();
    auto ca = testpeer::TestCa::Create(dir_->path() + "/a", "a");
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = new testpeer::TestCa(*ca);
    auto other = testpeer::TestCa::Create(dir_->path() + "/b", "b");
    ASSERT_TRUE(other) << other.error().Message();
    other_ = new testpeer::TestCa(*other);
    auto p = testpeer::HttpPeer::Start(ca_);
    ASSERT_TRUE(p) << p.error().Message();
    peer_ = p->release();
    auto m = testpeer::HttpPeer::Start(ca_, true);
    ASSERT_TRUE(m) << m.error().Message();
    mtls_ = m->release();
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete mtls_;
    delete ca_;
    delete other_;
    delete dir_;
  }
  static testpeer::TempDir* dir_;
  static testpeer::TestCa *ca_, *other_;
  static testpeer::HttpPeer *peer_, *mtls_;
  base::Context ctx_;
};
testpeer::TempDir* TlsTest::dir_ = nullptr;
testpeer::TestCa* TlsTest::ca_ = nullptr;
testpeer::TestCa* TlsTest::other_ = nullptr;
testpeer::HttpPeer* TlsTest::peer_ = nullptr;
testpeer::HttpPeer* TlsTest::mtls_ = nullptr;

TEST_F(TlsTest, TrustsOnlyTheGivenRoots) {
  // Default verify paths of the TLS library point at the right CA, so a
  // client that still consulted them would wrongly succeed below.
  setenv("SSL_CERT_FILE", ca_->ca_cert.c_str(), 1);
  struct Case {
    std::string name;
    http::TlsConfig tls;
    bool ok;
  } cases[] = {
      {"system roots", Roots(""), false},
      {"CA file", Roots(ca_->ca_cert), true},
      {"CA in memory", Roots("", testpeer::ReadFile(ca_->ca_cert)), true},
      {"another CA only", Roots(other_->ca_cert), false},
      {"file without certificates", Roots("", "not a certificate"), false},
      {"skip verify", Roots("", "", true), true},
      {"skip verify with another CA", Roots(other_->ca_cert, "", true), true},
  };
  for (const auto& c : cases) {
    http::Client client(WithTls(c.tls));
    auto r = client.Do(ctx_, Req(peer_->Url("/echo")));
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error().Message());
    if (!c.ok && !r) {
      EXPECT_THAT(r.error().Message(), HasSubstr("Get \"" + peer_->Url("/echo") + "\": ")) << c.name;
    }
  }
  // A CA file that cannot be read fails every request, saying why.
  const std::pair<std::string, std::string> unreadable[] = {
      {dir_->path() + "/none.pem", "open " + dir_->path() + "/none.pem: no such file or directory"},
      {dir_->path(), "read " + dir_->path() + ": is a directory"},
      {"/dev/zero", "read /dev/zero: file too large"},  // read up to a limit only
  };
  for (const auto& [file, why] : unreadable) {
    http::Client client(WithTls(Roots(file)));
    auto r = client.Do(ctx_, Req(peer_->Url("/echo")));
    ASSERT_FALSE(r) << file;
    EXPECT_EQ(r.error().Message(), "Get \"" + peer_->Url("/echo") + "\": " + why);
  }
}

TEST_F(TlsTest, NoRedirectFromHttpsToHttp) {
  http::Client client(WithTls(Roots(ca_->ca_cert)));
  const std::string to = "http://" + peer_->host + "/echo";
  auto r = client.Do(ctx_, Req(peer_->Url("/redirect?code=302&to=" + http::QueryEscape(to))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Get \"" + to + "\": redirect from HTTPS to HTTP refused");
}

TEST_F(TlsTest, ClientCertificatesFromMemoryAndFiles) {
  auto base_tls = Roots(ca_->ca_cert);
  http::Client without(WithTls(base_tls));
  EXPECT_FALSE(without.Do(ctx_, Req(mtls_->Url("/echo"))));

  auto mem = base_tls;
  mem.client_cert_pem = testpeer::ReadFile(ca_->client_cert);
  mem.client_key_pem = testpeer::ReadFile(ca_->client_key);
  auto files = base_tls;
  files.client_cert_file = ca_->client_cert;
  files.client_key_file = ca_->client_key;
  for (const auto& tls : {mem, files}) {
    http::Client client(WithTls(tls));
    auto r = client.Do(ctx_, Req(mtls_->Url("/echo")));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 200);
  }
}

TEST_F(TlsTest, TraceEventsInOrder) {
  std::vector<std::string> events;
  std::mutex mu;
  auto add = [&](std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(s));
  };
  auto trace = std::make_shared<http::ClientTrace>();
  trace->get_conn = [&](const std::string& hp) { add("GetConn " + hp); };
  trace->dns_start = [&](const http::DNSStartInfo& i) { add("DNSStart " + i.host); };
  trace->dns_done = [&](const http::DNSDoneInfo& i) { add("DNSDone " + std::to_string(i.addrs.size()) + i.err); };
  trace->connect_start = [&](const std::string& net, const std::string&) { add("ConnectStart " + net); };
  trace->got_conn = [&](const http::GotConnInfo& i) { add(std::string("GotConn ") + (i.reused ? "reused" : "new")); };
  trace->tls_handshake_start = [&] { add("TLSHandshakeStart"); };
  trace->tls_handshake_done = [&](const http::TLSStateInfo& s, const std::string& err) {
    add("TLSHandshakeDone " + s.version.substr(0, 4) + " " + s.server_name + " " +
        (s.handshake_complete ? "complete" : "incomplete") + err);
  };
  trace->wrote_request = [&](const http::WroteRequestInfo& i) { add("WroteRequest" + i.err); };
  trace->got_first_response_byte = [&] { add("GotFirstResponseByte"); };
  http::Client client(WithTls(Roots(ca_->ca_cert)));
  auto ctx = http::WithClientTrace(ctx_, trace);
  std::string url = peer_->OtherHostUrl("/echo");
  std::string port = peer_->host.substr(peer_->host.rfind(':') + 1);
  ASSERT_TRUE(client.Do(ctx, Req(url)));
  // localhost may resolve to ::1 first, which the peer does not serve.
  std::erase_if(events, [first = true](const std::string& e) mutable {
    if (!e.starts_with("ConnectStart")) return false;
    bool drop = !first;
    first = false;
    return drop;
  });
  EXPECT_THAT(events, ElementsAre("GetConn localhost:" + port, "DNSStart localhost", "DNSDone 1", "ConnectStart tcp",
                                  "TLSHandshakeStart", "TLSHandshakeDone TLS  localhost complete", "GotConn new",
                                  "WroteRequest", "GotFirstResponseByte"));
  events.clear();
  ASSERT_TRUE(client.Do(ctx, Req(url, "POST", "x")));
  EXPECT_THAT(events,
              ElementsAre("GetConn localhost:" + port, "GotConn reused", "WroteRequest", "GotFirstResponseByte"));

  // A failed handshake still reports its end, with the error.
  events.clear();
  http::Client untrusting(WithTls(Roots(other_->ca_cert)));
  ASSERT_FALSE(untrusting.Do(ctx, Req(url)));
  ASSERT_FALSE(events.empty());
  EXPECT_THAT(events.back(), HasSubstr("TLSHandshakeDone"));
  EXPECT_THAT(events.back(), HasSubstr("incomplete"));
}

}  // namespace

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include "lib/http/http.h"

namespace {

TEST(UrlTest, Escaping) {
  struct Case {
    std::string in, path, query;
  } cases[] = {
      {"plain-._~", "plain-._~", "plain-._~"},
      {"a b", "a%20b", "a+b"},
      {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {";,", "%3B%2C", "%3B%2C"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(http::QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(http::Unescape(c.path), c.in);
    EXPECT_EQ(http::QueryUnescape(c.query), c.in);
  }
  EXPECT_EQ(http::Unescape("a+b%zz%4"), "a+b%zz%4");
}

TEST(UrlTest, Parse) {
  auto u = http::ParseUrl("https://user:p%40ss@[::1]:5000/v2/a%2Fb/tags/list?n=1&last=x#frag");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->user, "user");
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_EQ(u->host, "[::1]:5000");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "5000");
  EXPECT_EQ(u->path, "/v2/a%2Fb/tags/list");
  EXPECT_EQ(u->raw_query, "n=1&last=x");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->Redacted(), "https://user:xxxxx@[::1]:5000/v2/a%2Fb/tags/list?n=1&last=x#frag");

  auto plain = http::ParseUrl("http://registry.example");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Port(), "");
  EXPECT_EQ(plain->Hostname(), "registry.example");

  for (const char* bad : {"://x", "http://a b/", "http://h:12ab/", "http://[::1/", "a\nb"}) {
    EXPECT_FALSE(http::ParseUrl(bad)) << bad;
  }
  auto err = http::ParseUrl("://x");
  EXPECT_EQ(err.error().Message(), "parse \"://x\": missing protocol scheme");
  // What fails to parse may still hold a password.
  for (const char* bad : {"https://u:S3cret@h\x01", "https://u:S3cret@h%zz", "https://u:S3cret@[::1"}) {
    err = http::ParseUrl(bad);
    ASSERT_FALSE(err) << bad;
    EXPECT_THAT(err.error().Message(), ::testing::StartsWith("parse \"https://u:xxxxx@")) << bad;
  }
}

TEST(UrlTest, WhatParsesPrintsBackToTheSameUrl) {
  struct Case {
    std::string in, printed;  // printed empty: refused
  } cases[] = {
      {"h:thost:5u", ""},  // opaque: no host, and "h://thost:5u" would be another URL
      {"localhost:5000/v2/", ""},
      {"//////", "//////"},  // an empty authority before a path that starts with "//"
      {"h:////x", "h:////x"},
      {"https://a%3Ab:p%2F%40w@h/x", "https://a%3Ab:p%2F%40w@h/x"},
      {"https://us%20er@h/", "https://us%20er@h/"},
      {"h:/p", "h:///p"},
      {"https://h/a?b?c#d#e", "https://h/a?b?c#d#e"},
      {"../a:b/c", "../a:b/c"},
  };
  for (const auto& c : cases) {
    auto u = http::ParseUrl(c.in);
    if (c.printed.empty()) {
      EXPECT_FALSE(u) << c.in << " -> " << u->String();
      continue;
    }
    ASSERT_TRUE(u) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->String(), c.printed);
    auto again = http::ParseUrl(u->String());
    ASSERT_TRUE(again) << u->String();
    EXPECT_EQ(again->String(), c.printed);
    EXPECT_EQ(std::tie(again->user, again->password, again->host, again->path),
              std::tie(u->user, u->password, u->host, u->path))
        << c.in;
  }
  EXPECT_EQ(http::ParseUrl("h:thost:5u").error().Message(),
            "parse \"h:thost:5u\": opaque URL (no \"//\" after the scheme) is not supported");
}

TEST(UrlTest, Resolve) {
  struct Case {
    std::string base, ref, want;
  } cases[] = {
      {"http://h:1/v2/r/blobs/uploads/", "/v2/r/blobs/uploads/abc?_state=x",
       "http://h:1/v2/r/blobs/uploads/abc?_state=x"},
      {"http://h:1/a/b", "c", "http://h:1/a/c"},
      {"http://h:1/a/b", "../c/./d", "http://h:1/c/d"},
      {"http://h:1/a/b", "https://other/x", "https://other/x"},
      {"https://h:1/a", "//cdn.example/blob", "https://cdn.example/blob"},
      {"http://h:1/a?q=1", "?q=2", "http://h:1/a?q=2"},
  };
  for (const auto& c : cases) {
    auto got = http::ResolveUrl(c.base, c.ref);
    ASSERT_TRUE(got) << c.ref;
    EXPECT_EQ(*got, c.want) << c.base << " + " << c.ref;
  }
}

// Whatever may be user information after "//" is masked up to the last "@",
// however the URL would parse.
TEST(UrlTest, MaskUserInfo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://proxyuser:S3cret@127.0.0.1:99999", "http://proxyuser:xxxxx@127.0.0.1:99999"},
      {"Unsupported proxy syntax in 'htp://u:S3cret@h:1'", "Unsupported proxy syntax in 'htp://u:xxxxx@h:1'"},
      {"socks5h://admin:/S3cret@proxy.example:1080", "socks5h://admin:xxxxx@proxy.example:1080"},
      {"ftp://admin:42/S3cret@proxy.example:21", "ftp://admin:xxxxx@proxy.example:21"},
      {"http://u:S3#c r@t@h:1/x", "http://u:xxxxx@h:1/x"},
      {"http://u:a://S3cret@h", "http://u:xxxxx@h"},
      {"//u:S3cret@h", "//u:xxxxx@h"},
      {"http://token@h:1", "http://token@h:1"},  // no password
      {"https://h/v2/r/manifests/sha256:ab", "https://h/v2/r/manifests/sha256:ab"},
      {"a:b@c, no URL", "a:b@c, no URL"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(http::MaskUserInfo(c.in), c.want) << c.in;
  // A proxy address may start with the user information.
  EXPECT_EQ(http::MaskProxyUrl("u:S3cret@h:3128"), "u:xxxxx@h:3128");
  EXPECT_EQ(http::MaskProxyUrl("u:S3://cret@h:3128"), "u:xxxxx@h:3128");
  EXPECT_EQ(http::MaskProxyUrl("socks5://u:S3cret@h"), "socks5://u:xxxxx@h");
  EXPECT_EQ(http::MaskProxyUrl("htp://u:S3cret@h"), "htp://u:xxxxx@h");
  // Not a proxy's scheme, and no password after it: "//S3cret" is one.
  EXPECT_EQ(http::MaskProxyUrl("u://S3cret@h:3128"), "u:xxxxx@h:3128");
  EXPECT_EQ(http::MaskProxyUrl("http://token@h"), "http://token@h");
}

}  // namespace

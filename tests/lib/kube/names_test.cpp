/*
 * Checks the name rules in lib/kube/names against tables of values: each value goes through both
 * the DNS-1123 label check and the subdomain check, so one table shows where the two verdicts
 * differ. It also fixes the exact error texts, the percent-escaping of path components and header
 * keys, and which server names are accepted. Every check returns an expected-like result whose
 * error carries a message, and the tests compare only those messages.
 */
#include "lib/kube/names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;

TEST(Names, LabelsAndSubdomainsFollowKubernetesRules) {
  const std::string l63(63, 'a'), l64(64, 'a');
  // A 253-character subdomain of 63-character parts, and one character more.
  const std::string s253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  struct Case {
    std::string value;
    bool label, subdomain;
  } cases[] = {
      {"tenant", true, true},
      {"tenant-1", true, true},
      {"0", true, true},
      {"a--b", true, true},
      {l63, true, true},
      {l64, false, true},  // a long part is fine in a subdomain, not in a label
      {"a.b", false, true},
      {"cfg.v1-a.x", false, true},
      {s253, false, true},
      {s253 + "b", false, false},
      {"", false, false},
      {"-a", false, false},
      {"a-", false, false},
      {"a..b", false, false},
      {".a", false, false},
      {"a.", false, false},
      {"a.-b", false, false},
      {"Tenant", false, false},
      {"tenant#x", false, false},
      {"tenant?", false, false},
      {"a/b", false, false},
      {"..", false, false},
      {"a b", false, false},
      {"a_b", false, false},
      {"a%2fb", false, false},
      {"a\nb", false, false},
      {"caf\xc3\xa9", false, false},
  };
  for (const auto& c : cases) {
    auto l = kube::CheckDNS1123Label("namespace", c.value);
    EXPECT_EQ(l.has_value(), c.label) << c.value;
    auto s = kube::CheckDNS1123Subdomain("Secret name", c.value);
    EXPECT_EQ(s.has_value(), c.subdomain) << c.value;
    // A failed label check names the field it was given, here "namespace", at the start of its
    // message.
    if (!l) {
      EXPECT_THAT(l.error().Message(), ::testing::StartsWith("invalid namespace \""));
    }
  }
  auto l = kube::CheckDNS1123Label("namespace", "tenant#x");
  EXPECT_EQ(l.error().Message(),
            "invalid namespace \"tenant#x\": must be a DNS-1123 label (at most 63 characters: lower-case letters, "
            "digits and '-', starting and ending with a letter or digit)");
  // The bad value is quoted with escapes, so a newline appears as backslash-n in the message and
  // cannot split it.
  auto s = kube::CheckDNS1123Subdomain("Secret name", "a\nb");
  EXPECT_THAT(s.error().Message(),
              ::testing::StartsWith("invalid Secret name \"a\\nb\": must be a DNS-1123 subdomain"));
}

TEST(Names, EscapingLeavesOnlyUnreservedCharacters) {
  // Letters, digits, "-", ".", "_" and "~" pass through unchanged; every other byte becomes "%"
  // plus two upper-case hex digits.
  EXPECT_EQ(kube::EscapeComponent("vusk-support.v1_~AZ09"), "vusk-support.v1_~AZ09");
  EXPECT_EQ(kube::EscapeComponent("a#b?c&d=e/f%g h+i:j"), "a%23b%3Fc%26d%3De%2Ff%25g%20h%2Bi%3Aj");
  // The three-argument string keeps the leading NUL, which a plain literal would end at.
  EXPECT_EQ(kube::EscapeComponent(std::string("\0\n\xff", 3)), "%00%0A%FF");
  EXPECT_EQ(kube::EscapeComponent("app=x,tier in (a,b)"), "app%3Dx%2Ctier%20in%20%28a%2Cb%29");
  // A header name keeps the token characters but "%".
  EXPECT_EQ(kube::EscapeHeaderKey("scopes!#$&'*+-.^_`|~"), "scopes!#$&'*+-.^_`|~");
  // The 11 bytes include NUL, CR, LF and the two-byte UTF-8 "é"; each byte is escaped on its own,
  // so "é" becomes "%C3%A9".
  EXPECT_EQ(kube::EscapeHeaderKey(std::string("a b/%:\0\r\n\xc3\xa9", 11)), "a%20b%2F%25%3A%00%0D%0A%C3%A9");
}

TEST(Names, ServerNamesAreHostNamesOrAddresses) {
  for (const char* ok : {"api.standin.test", "API.Example.com", "localhost", "127.0.0.1", "::1", "fe80::1"})
    EXPECT_TRUE(kube::CheckServerName(ok).has_value()) << ok;
  // A port suffix, a bracketed IPv6 address and the empty string are refused, though "::1"
  // unbracketed is accepted.
  for (const char* bad : {"", "a/b", "x?y", "x#y", "host:443", "a..b", "[::1]", "a b", "-x"}) {
    auto r = kube::CheckServerName(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_THAT(r.error().Message(), HasSubstr("must be a host name or an IP address")) << bad;
  }
}

}  // namespace

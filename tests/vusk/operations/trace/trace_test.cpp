/*
 * Tests the HTTP trace switch, the trace lines and the registry clients built from stored TLS
 * settings. The switch reads VUSK_HTTP_TRACE each time the context is made, so each test sets it
 * first. StderrCapture sends file descriptor 2 to a temporary file for its lifetime, and its Stop
 * hands back what was written there. One TLS registry ping must write a fixed sequence of events
 * with no credentials, and a peer's 103 answer must reach the trace escaped. RegistryHttpTest
 * gives each test its own HOME and config, then starts an anonymous TLS registry.
 */
#include "vusk/operations/trace.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "lib/base/strings.h"
#include "lib/http/http.h"
#include "lib/oci/registry.h"
#include "lib/oci/types.h"
#include "peer.h"
#include "vusk/config/config.h"
#include "vusk/operations/registry_http.h"

namespace {

using ::testing::HasSubstr;
namespace ops = vusk::operations;

// Collects what is written to standard error while it lives.
class StderrCapture {
 public:
  // dup keeps the real stderr, dup2 points descriptor 2 at the truncated capture file, and fd is
  // closed because descriptor 2 now holds the file open.
  StderrCapture() : path_(dir_.path() + "/stderr") {
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  std::string Stop() {
    // Restores stderr only once: saved_ becomes -1, so the destructor after an explicit Stop just
    // rereads the file.
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
    return testpeer::ReadFile(path_);
  }
  ~StderrCapture() { Stop(); }

 private:
  testpeer::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

TEST(TraceTest, OnlyExactlyOneSwitchesItOn) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"1", true}, {"true", false}, {"01", false}, {"1 ", false}, {"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("VUSK_HTTP_TRACE", c.value, 1);
    } else {
      unsetenv("VUSK_HTTP_TRACE");
    }
    auto ctx = ops::WithHTTPTracing(base::Context());
    EXPECT_EQ(http::ContextClientTrace(ctx) != nullptr, c.on) << (c.value ? c.value : "unset");
  }
}

TEST(TraceTest, LinesOfAnHttpsRequestWithoutSecrets) {
  auto reg = testpeer::Registry::Start(testpeer::Registry::kBasic, true);
  ASSERT_TRUE(reg) << reg.error().Message();
  // Keeps the port after the last colon and swaps the host for localhost, so the trace includes a
  // DNS lookup.
  std::string port = (*reg)->host.substr((*reg)->host.rfind(':') + 1);
  std::string host = "localhost:" + port;
  setenv("VUSK_HTTP_TRACE", "1", 1);
  auto ctx = ops::WithHTTPTracing(base::Context());

  http::ClientOptions o;
  o.tls.ca_file = (*reg)->ca_file;
  oci::AuthClientOptions ao;
  ao.http = std::make_shared<http::Client>(o);
  ao.credential = oci::StaticCredential(host, oci::Credential{(*reg)->user, (*reg)->password, "", ""});
  auto registry = oci::Registry::New(host, std::make_shared<oci::AuthClient>(ao));
  ASSERT_TRUE(registry);
  StderrCapture capture;
  auto ping = registry->Ping(ctx);  // 401, then the same request with credentials
  std::string out = capture.Stop();
  ASSERT_TRUE(ping) << ping.error().Message();

  std::vector<std::string> events;
  for (const auto& line : base::Split(out, "\n")) {
    if (line.empty()) continue;
    std::string event;
    // Each kept line needs a UTC timestamp and the VUSK_HTTP_TRACE tag; the capture group holds
    // the event text.
    ASSERT_TRUE(RE2::FullMatch(line, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ VUSK_HTTP_TRACE (.*))", &event)) << line;
    // localhost may be tried on ::1 first, where nothing listens.
    if (event.starts_with("ConnectStart: tcp [::1]")) continue;
    events.push_back(event);
  }
  // Nine events for the first request on a new connection (lookup, connect, TLS handshake, write,
  // first byte), then four for the credentialed retry, which reuses the idle connection and skips
  // DNS, connect and TLS.
  ASSERT_EQ(events.size(), 13u) << out;
  EXPECT_EQ(events[0], "GetConn: " + host);
  EXPECT_EQ(events[1], "DNSStart: {Host:localhost}");
  EXPECT_THAT(events[2], HasSubstr("DNSDone: {Addrs:["));
  EXPECT_EQ(events[3], "ConnectStart: tcp 127.0.0.1:" + port);
  EXPECT_EQ(events[4], "TLSHandshakeStart");
  EXPECT_TRUE(RE2::FullMatch(
      events[5],
      R"(TLSHandshakeDone: \{Version:TLS 1\.[23] HandshakeComplete:true CipherSuite:TLS_\w+ ServerName:localhost\} <nil>)"))
      << events[5];
  EXPECT_TRUE(RE2::FullMatch(events[6], R"(GotConn: \{Conn:127\.0\.0\.1:\d+->127\.0\.0\.1:)" + port +
                                            R"( Reused:false WasIdle:false IdleTime:0s\})"))
      << events[6];
  EXPECT_EQ(events[7], "WroteRequest: {Err:<nil>}");
  EXPECT_EQ(events[8], "GotFirstResponseByte");
  EXPECT_EQ(events[9], "GetConn: " + host);
  EXPECT_TRUE(RE2::FullMatch(events[10], R"(GotConn: \{Conn:\S+ Reused:true WasIdle:true IdleTime:\S+\})"))
      << events[10];
  EXPECT_EQ(events[11], "WroteRequest: {Err:<nil>}");
  EXPECT_EQ(events[12], "GotFirstResponseByte");

  // The credentials appear in neither plain nor base64 form, and no header named Authorization is
  // printed.
  EXPECT_THAT(out, ::testing::Not(HasSubstr((*reg)->password)));
  EXPECT_THAT(out, ::testing::Not(HasSubstr(oci::Base64Encode((*reg)->user + ":" + (*reg)->password))));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Authorization")));
}

// A peer's informational answer reaches the trace escaped.
TEST(TraceTest, InformationalHeadersAreEscaped) {
  auto peer = testpeer::HttpPeer::Start();
  ASSERT_TRUE(peer) << peer.error().Message();
  setenv("VUSK_HTTP_TRACE", "1", 1);
  auto ctx = ops::WithHTTPTracing(base::Context());
  http::Client client{http::ClientOptions{}};
  http::Request req;
  // The query carries percent-encoded control bytes; the expected trace line shows them in the
  // Link header of a 103 answer.
  req.url = (*peer)->Url("/early?link=%1b%5d0%3bpwned%07");
  StderrCapture capture;
  auto r = client.Do(ctx, req);
  std::string out = capture.Stop();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(out, HasSubstr(" VUSK_HTTP_TRACE Got1xxResponse: 103 map[Link:[\\x1b]0;pwned\\a]]\n"));
  // The escape byte shows up only as the text \x1b, and BEL only as \a.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("\x1b")));
}

class RegistryHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pointing HOME at a temporary directory and resetting the cached config path makes the
    // SetRepo calls write to a fresh config file in each test.
    setenv("HOME", home_.path().c_str(), 1);
    vusk::config::ResetConfigFilePathForTesting();
    auto reg = testpeer::Registry::Start(testpeer::Registry::kAnonymous, true);
    ASSERT_TRUE(reg) << reg.error().Message();
    reg_ = std::move(*reg);
  }
  base::Result<void> Ping(const std::shared_ptr<http::Client>& client) {
    oci::AuthClientOptions o;
    o.http = client;
    auto r = oci::Registry::New(reg_->host, std::make_shared<oci::AuthClient>(o));
    return r->Ping(base::Context());
  }
  testpeer::TempDir home_;
  std::unique_ptr<testpeer::Registry> reg_;
};

TEST_F(RegistryHttpTest, ClientFromStoredTlsSettings) {
  auto other = testpeer::TestCa::Create(home_.path() + "/other", "other");
  ASSERT_TRUE(other);
  std::string empty_pem = home_.path() + "/empty.pem";
  std::ofstream(empty_pem) << "no certificates here\n";
  struct Case {
    std::string server, ca;
    // shared is true only for "plain", which has no stored settings and gets the default client;
    // its ping fails because the default client does not trust this registry's CA.
    bool insecure, shared, ping_ok;
  } cases[] = {
      {"plain", "", false, true, false},
      {"with-ca", reg_->ca_file, false, false, true},
      {"other-ca", other->ca_cert, false, false, false},
      {"empty-ca", empty_pem, false, false, false},
      {"skip", "", true, false, true},
      {"skip-other-ca", other->ca_cert, true, false, true},
  };
  for (const auto& c : cases) {
    if (!c.ca.empty()) {
      ASSERT_TRUE(vusk::config::SetRepoCACert(c.server, c.ca));
    }
    if (c.insecure) {
      ASSERT_TRUE(vusk::config::SetRepoInsecure(c.server, true));
    }
    auto client = ops::HTTPClientForRegistry(c.server);
    ASSERT_TRUE(client) << c.server << ": " << client.error().Message();
    EXPECT_EQ(*client == http::DefaultClient(), c.shared) << c.server;
    EXPECT_EQ(Ping(*client).has_value(), c.ping_ok) << c.server;
  }
  // A stored CA gives a new client on each call, so two calls give different pointers.
  EXPECT_NE(*ops::HTTPClientForRegistry("with-ca"), *ops::HTTPClientForRegistry("with-ca"));

  // The CA path is stored while the file exists and deleted afterwards, so the read error appears
  // only when the client is built.
  std::string doomed = home_.path() + "/doomed.pem";
  std::ofstream(doomed) << "x";
  ASSERT_TRUE(vusk::config::SetRepoCACert("gone", doomed));
  std::remove(doomed.c_str());
  EXPECT_EQ(ops::HTTPClientForRegistry("gone").error().Message(),
            "failed to read CA certificate: open " + doomed + ": no such file or directory");

  // A corrupt config file yields an error that nests the load and unmarshal failures under the CA
  // lookup.
  std::ofstream(*vusk::config::getConfigFilePath()) << "{broken";
  EXPECT_THAT(
      ops::HTTPClientForRegistry("x").error().Message(),
      ::testing::StartsWith("failed to get CA certificate: failed to load config: failed to unmarshal config: "));
}

}  // namespace

/*
 * Tests kube::Exec, which runs a command in a pod over the Standin's WebSocket exec channel. Exec
 * hands standard output to a sink callback chunk by chunk, collects standard error into an
 * optional string, and reports the exit code through an optional ExecResult. The fixture seeds
 * namespace ns with pod p (container c); PodFile places files that "cat" inside the pod returns,
 * and Control() picks the subprotocol, injects stream faults, or makes the server send crafted
 * answers. The Cat helper wraps Exec for "cat path" using the server's configuration unless the
 * caller supplies one. The cases cover both channel protocols, escaping of names and arguments,
 * exit codes, broken, stalled and cancelled streams, idle pings, answers outside the protocol, a
 * bounded status channel, and TLS material and refusals.
 */
#include "lib/kube/exec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <random>

#include "tests/fixtures/kube/standin.h"

namespace {

using kubetest::Obj;
using ::testing::HasSubstr;

// Deterministic bytes from a fixed seed, 8 at a time; the last copy is cut short, so for n = 10
// the loop copies 8 and then 2.
std::string RandomBytes(size_t n) {
  std::mt19937_64 rng(7);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(&s[i], &v, std::min<size_t>(8, n - i));
  }
  return s;
}

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    json::Value pod =
        Obj("Pod", "ns", "p",
            {{"spec", json::Value(json::Object{
                          {"containers", json::Value(json::Array{json::Value(json::Object{{"name", "c"}})})}})}});
    auto s = kubetest::Standin::Start({Obj("Namespace", "", "ns"), pod});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }

  // An empty cfg.host means the caller gave no configuration and the server's own is used. The
  // sink appends each chunk to *out; err and res pass straight to Exec.
  base::Result<void> Cat(const std::string& path, std::string* out, std::string* err, kube::ExecResult* res = nullptr,
                         const base::Context& ctx = base::Context(), kube::RestConfig cfg = {}) {
    if (cfg.host.empty()) cfg = server_->Config();
    return kube::Exec(
        ctx, cfg, {"ns", "p", "", {"cat", path}},
        [out](std::string_view chunk) -> base::Result<void> {
          out->append(chunk);
          return {};
        },
        err, res);
  }

  std::unique_ptr<kubetest::Standin> server_;
};

TEST_F(ExecTest, StreamsALargeBinaryFileByteForByteOverBothProtocols) {
  // A 9 MiB random file, so any dropped, duplicated or altered byte shows in the comparison.
  std::string data = RandomBytes(9 << 20);
  server_->PodFile("ns", "p", "/data/bundle.tgz", data);
  for (const char* protocol : {"v5.channel.k8s.io", "v4.channel.k8s.io"}) {
    // Restricts the server to one subprotocol, so each pass is forced onto that protocol.
    server_->Control(json::Value(
        json::Object{{"exec", json::Value(json::Object{{"protocols", json::Value(json::Array{protocol})}})}}));
    std::string out, err;
    auto r = Cat("/data/bundle.tgz", &out, &err);
    ASSERT_TRUE(r.has_value()) << protocol << ": " << r.error().Message();
    // A plain comparison, so that a failure prints only the size and not megabytes of data.
    EXPECT_TRUE(out == data) << protocol << ": got " << out.size() << " bytes";
    EXPECT_EQ(err, "");
  }
}

TEST_F(ExecTest, NamesAndArgumentsReachTheServerAsTheyAre) {
  // The path holds '&', "command=", a space, '#' and "%2F", and must arrive as a single untouched
  // argument.
  server_->PodFile("ns", "p", "/a&command=/b c#d%2F", "odd name");
  std::string out, err;
  ASSERT_TRUE(Cat("/a&command=/b c#d%2F", &out, &err).has_value()) << err;
  EXPECT_EQ(out, "odd name");
  // A pod or namespace name that would otherwise end its segment names no pod.
  for (auto [ns, pod] : {std::pair{"ns", "p?command=cat"}, std::pair{"ns", "p#x"}, std::pair{"ns?x", "p"}}) {
    // Each of these names would end its path segment early if sent unescaped; escaped, it names no
    // pod, so the result is NotFound.
    auto r = kube::Exec(
        base::Context(), server_->Config(), {ns, pod, "", {"cat", "/a&command=/b c#d%2F"}},
        [](std::string_view) -> base::Result<void> { return {}; }, nullptr);
    ASSERT_FALSE(r.has_value()) << pod;
    EXPECT_TRUE(base::IsNotFound(r.error())) << pod << ": " << r.error().Message();
  }
}

TEST_F(ExecTest, NonZeroExitCarriesCodeAndStandardError) {
  std::string out, err;
  kube::ExecResult res;
  // cat exits with 1 for a missing file; the exit code is reported in the error, in res and with
  // the command's standard error text.
  auto r = Cat("/data/missing", &out, &err, &res);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "command terminated with exit code 1");
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_EQ(err, "cat: /data/missing: No such file or directory\n");
}

TEST_F(ExecTest, BrokenStreamsAreFailures) {
  server_->PodFile("ns", "p", "/f", RandomBytes(4 << 20));
  struct Case {
    const char* fault;
    const char* error;
  } cases[] = {
      {"cut", "reading the exec stream"},
      {"close-error", "closed with code 1011: injected failure"},
  };
  for (const auto& c : cases) {
    // The fault starts after 1 MiB of output: "cut" drops the connection and "close-error" closes
    // it with code 1011.
    server_->Control(
        json::Value(json::Object{{"exec", json::Value(json::Object{{"fault", c.fault}, {"after", 1 << 20}})}}));
    std::string out, err;
    auto r = Cat("/f", &out, &err);
    ASSERT_FALSE(r.has_value()) << c.fault;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error)) << c.fault;
    // Nothing beyond the first 1 MiB may be passed on to the sink.
    EXPECT_LE(out.size(), 1u << 20) << c.fault;
  }
}

TEST_F(ExecTest, StalledOrCancelledDownloadsStopAtOnce) {
  server_->PodFile("ns", "p", "/f", RandomBytes(4 << 20));
  // The server stops sending after 1 MiB and leaves the connection open.
  server_->Control(
      json::Value(json::Object{{"exec", json::Value(json::Object{{"fault", "stall"}, {"after", 1 << 20}})}}));
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(700));
  std::string out, err;
  auto r = Cat("/f", &out, &err, nullptr, ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::IsDeadlineExceeded(r.error())) << r.error().Message();
  // The 700 ms deadline must end the call well before 3 s, even though the server never closes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  cancel();

  // Cancelled from inside the sink, as an interrupt would.
  server_->Control(json::Value(json::Object{}));
  auto [ctx2, cancel2] = base::WithCancel(base::Context());
  size_t got = 0;
  auto r2 = kube::Exec(
      ctx2, server_->Config(), {"ns", "p", "", {"cat", "/f"}},
      [&, c = cancel2](std::string_view chunk) -> base::Result<void> {
        got += chunk.size();
        c();
        return {};
      },
      nullptr);
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().Is(base::ErrCanceled())) << r2.error().Message();
  EXPECT_LT(got, 4u << 20);

  // A sink that fails ends the stream with its error.
  auto r3 = kube::Exec(
      base::Context(), server_->Config(), {"ns", "p", "", {"cat", "/f"}},
      [](std::string_view) -> base::Result<void> { return base::Fail("disk full"); }, nullptr);
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().Message(), "disk full");
}

// Pings keep a quiet stream alive as long as their answers come; a stream
// that passes nothing, not even those, fails once its idle limit has passed.
TEST_F(ExecTest, AStreamThatPassesNothingFailsWithinItsIdleLimit) {
  const std::string data = RandomBytes(2 << 20);
  server_->PodFile("ns", "p", "/f", data);
  struct Case {
    const char* fault;
    bool ok;
  } cases[] = {{"quiet", true}, {"stall", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // After 1 MiB, "quiet" sends nothing but still answers pings for 2.5 s, while "stall" passes
    // nothing at all; the idle limit is 1 s.
    server_->Control(json::Value(
        json::Object{{"exec", json::Value(json::Object{{"fault", c.fault}, {"after", 1 << 20}, {"seconds", 2.5}})}}));
    kube::ExecRequest req{"ns", "p", "", {"cat", "/f"}};
    req.idle_timeout = std::chrono::seconds(1);
    std::string out;
    auto start = std::chrono::steady_clock::now();
    auto r = kube::Exec(
        base::Context(), server_->Config(), req,
        [&](std::string_view chunk) -> base::Result<void> {
          out.append(chunk);
          return {};
        },
        nullptr);
    auto took = std::chrono::steady_clock::now() - start;
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_TRUE(out == data);
      // The quiet stream succeeds but only after the 2.5 s pause has passed.
      EXPECT_GT(took, std::chrono::seconds(2));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(),
                "reading the exec stream: i/o timeout: nothing arrived for 1s, not even an answer to a ping");
      EXPECT_TRUE(base::IsDeadlineExceeded(r.error()));
      EXPECT_LT(took, std::chrono::seconds(3));
      // Exactly the first 1 MiB arrives before the stall ends the call.
      EXPECT_EQ(out.size(), 1u << 20);
    }
  }
}

// A server that answers outside the protocol is never taken at its word: not
// a subprotocol that was not offered (its frames would read as none of ours,
// and the download as empty), not an exit code that is no number, not a
// status message that would drive the terminal.
TEST_F(ExecTest, AnswersOutsideTheProtocolFailAndSayWhy) {
  server_->PodFile("ns", "p", "/f", "hello");
  // In every case the call fails and res.exit_code stays 0. A blank protocol is reported as "",
  // 256 is out of range for an exit code, and the control characters in the message are shown
  // escaped.
  struct Case {
    const char* what;
    json::Object answer;
    std::string error;
  } cases[] = {
      {"an unoffered protocol",
       {{"protocol", "base64.channel.k8s.io"}},
       "upgrading to a WebSocket: invalid protocol, expected one of [\"v5.channel.k8s.io\" \"v4.channel.k8s.io\"], "
       "got \"base64.channel.k8s.io\""},
      {"no protocol",
       {{"protocol", " "}},
       "upgrading to a WebSocket: invalid protocol, expected one of [\"v5.channel.k8s.io\" \"v4.channel.k8s.io\"], "
       "got \"\""},
      {"a word for an exit code",
       {{"exit_code", "abc"}},
       "error stream protocol error: invalid exit code value \"abc\""},
      {"an exit code out of range",
       {{"exit_code", "99999999999"}},
       "error stream protocol error: invalid exit code value \"99999999999\""},
      {"a 256", {{"exit_code", "256"}}, "error stream protocol error: invalid exit code value \"256\""},
      {"escapes in the message",
       {{"message", "boom\x1b]0;pwned\x07\r\nfake line"}},
       "boom\\x1b]0;pwned\\a\\r\\nfake line"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_->Control(json::Value(json::Object{{"exec", json::Value(json::Object{{"answer", json::Value(c.answer)}})}}));
    std::string out, err;
    kube::ExecResult res;
    auto r = Cat("/f", &out, &err, &res);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(res.exit_code, 0);
  }
  // Leading zeros are still a number.
  server_->Control(json::Value(
      json::Object{{"exec", json::Value(json::Object{{"answer", json::Value(json::Object{{"exit_code", "0042"}})}})}}));
  std::string out, err;
  kube::ExecResult res;
  auto r = Cat("/f", &out, &err, &res);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "command terminated with exit code 42");
  EXPECT_EQ(res.exit_code, 42);
}

// What the status channel carries is kept to a few KiB, however much comes;
// the error quotes a short, escaped start of it.
TEST_F(ExecTest, AFloodedStatusChannelStaysSmallInMemoryAndInTheError) {
  server_->PodFile("ns", "p", "/f", "hello");
  // Six 16 MiB frames on the status channel; the error reports the total, 96 MiB, but quotes only
  // a short, escaped start of it.
  const int64_t frame = 16 << 20, frames = 6;
  server_->Control(json::Value(json::Object{{"exec", json::Value(json::Object{{"answer", json::Value(json::Object{
                                                                                             {"status_frames", frames},
                                                                                             {"status_bytes", frame},
                                                                                         })}})}}));
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  std::string out, err;
  auto r = Cat("/f", &out, &err);
  getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(r.has_value());
  const std::string msg = r.error().Message();
  EXPECT_THAT(msg, ::testing::StartsWith("decoding the exec status: " + std::to_string(frame * frames) +
                                         " bytes, more than the 16384 a status may have: \"\\x1b]0;pwned\\a\\r\\n"));
  // The quote is closed and marked as cut off with "...".
  EXPECT_THAT(msg, ::testing::EndsWith("\"..."));
  EXPECT_LT(msg.size(), 1024u);
  // No raw escape, bell, carriage return or line feed may reach the message.
  EXPECT_EQ(msg.find_first_of("\x1b\x07\r\n"), std::string::npos);
  // Standard output is delivered in full despite the flooded status channel.
  EXPECT_EQ(out, "hello");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (The sanitizers' quarantine of freed blocks would hide the stream's own.)
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 24l << 10) << "KiB more at the peak";
#endif
}

TEST_F(ExecTest, UsesTheKubeconfigTlsMaterialAndReportsRefusals) {
  server_->PodFile("ns", "p", "/f", "hello");
  std::string out, err;
  // Client certificate instead of a token.
  kube::RestConfig cert = server_->Config();
  // The token is cleared, so only the client certificate and key can authenticate this request.
  cert.bearer_token.clear();
  cert.tls.client_cert_file = server_->Dir() + "/tls/client.crt";
  cert.tls.client_key_file = server_->Dir() + "/tls/client.key";
  ASSERT_TRUE(Cat("/f", &out, &err, nullptr, base::Context(), cert).has_value());
  EXPECT_EQ(out, "hello");

  kube::RestConfig wrong_ca = server_->Config();
  // The client certificate as CA cannot verify the server's certificate, so the handshake fails.
  wrong_ca.tls.ca_file = server_->Dir() + "/tls/client.crt";
  auto r = Cat("/f", &out, &err, nullptr, base::Context(), wrong_ca);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("certificate"));

  // Files that never end are read up to a limit only.
  kube::RestConfig endless_ca = server_->Config(), endless_cert = cert;
  endless_ca.tls.ca_file = "/dev/zero";
  endless_cert.tls.client_cert_file = "/dev/zero";
  // An endless CA file and an endless client certificate file both stop at the read limit.
  for (const auto& endless : {endless_ca, endless_cert}) {
    r = Cat("/f", &out, &err, nullptr, base::Context(), endless);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "read /dev/zero: file too large");
  }

  // Built on the failing configuration, with the CA removed and verification turned off, so the
  // call now succeeds.
  kube::RestConfig insecure = wrong_ca;
  insecure.tls.ca_file.clear();
  insecure.tls.insecure_skip_verify = true;
  EXPECT_TRUE(Cat("/f", &out, &err, nullptr, base::Context(), insecure).has_value());

  kube::RestConfig no_auth = server_->Config();
  // A token the server does not accept is reported as kUnauthorized.
  no_auth.bearer_token = "wrong";
  r = Cat("/f", &out, &err, nullptr, base::Context(), no_auth);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsKind(base::ErrorKind::kUnauthorized)) << r.error().Message();

  // Denies "get" on pods/exec; the refusal surfaces as Forbidden with the server's text.
  server_->Control(*json::Parse(R"({"forbid": [["get", "pods/exec"]]})"));
  r = Cat("/f", &out, &err);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::IsForbidden(r.error())) << r.error().Message();
  EXPECT_THAT(r.error().Message(), HasSubstr("cannot get resource \"pods/exec\""));

  server_->Control(json::Value(json::Object{}));
  // Request count before the loop; these pod names must be refused before any request is sent.
  size_t before = server_->Requests().size();
  for (const char* pod : {"..", "a/../../x", "p%2f"}) {
    r = kube::Exec(
        base::Context(), server_->Config(), {"ns", pod, "", {"cat", "/f"}},
        [](std::string_view) -> base::Result<void> { return {}; }, nullptr);
    ASSERT_FALSE(r.has_value()) << pod;
    EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("invalid pod name")) << pod;
  }
  EXPECT_EQ(server_->Requests().size(), before);
  // A valid name for a pod that does not exist is NotFound from the server.
  r = kube::Exec(
      base::Context(), server_->Config(), {"ns", "gone", "", {"cat", "/f"}},
      [](std::string_view) -> base::Result<void> { return {}; }, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::IsNotFound(r.error())) << r.error().Message();
}

}  // namespace

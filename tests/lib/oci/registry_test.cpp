/*
 * Runs the OCI client against live and scripted registries: a testpeer Registry in anonymous,
 * basic or token mode with or without TLS, a scripted HttpPeer, and a logging front process.
 * Connect builds an AuthClient with a static credential for the registry host and wraps it in both
 * a Repository and a Registry, so the two share one client. Artifact supplies a manifest with
 * three blobs, which must be pushed before the manifest that names them. The tests drive push,
 * tag, resolve, fetch and delete, then check token reuse, the scoping of credentials, size and
 * digest limits, and that an unread download is held back by the client's bounded buffers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "lib/base/strings.h"
#include "lib/crypto/sha256.h"
#include "lib/json/json.h"
#include "lib/oci/blob_pipe.h"
#include "lib/oci/registry.h"
#include "peer.h"
#include "skopeo_tags.h"

namespace {

using ::testing::HasSubstr;
using testpeer::Registry;

// Deterministic for a given seed, so every run sees the same bytes. Each char keeps only the low
// byte of a 32-bit draw.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Digest and size are computed from the bytes themselves, so the descriptor matches exactly what
// is pushed or served.
oci::Descriptor Blob(const std::string& media_type, const std::string& bytes) {
  oci::Descriptor d;
  d.media_type = media_type;
  d.digest = crypto::Sha256Digest(bytes);
  d.size = static_cast<int64_t>(bytes.size());
  return d;
}

oci::Credential UserPass(const std::string& u, const std::string& p) {
  oci::Credential c;
  c.username = u;
  c.password = p;
  return c;
}
// Credentials with a single field set, which select the refresh-token or access-token path.
oci::Credential Refresh(const std::string& t) {
  oci::Credential c;
  c.refresh_token = t;
  return c;
}
oci::Credential Access(const std::string& t) {
  oci::Credential c;
  c.access_token = t;
  return c;
}

// Keeps the AuthClient alive alongside the two objects built on it, which share its state.
struct Env {
  std::shared_ptr<oci::AuthClient> client;
  oci::Repository repo;
  oci::Registry registry;
};

// Trusts the test registry's own CA when the registry serves TLS.
std::shared_ptr<http::Client> HttpFor(const Registry& reg) {
  http::ClientOptions o;
  o.tls.ca_file = reg.ca_file;
  return std::make_shared<http::Client>(o);
}

// Registry and repository share one client, so tokens obtained through one serve the other. Plain
// HTTP is set whenever the test registry lacks TLS, because Registry::New otherwise uses HTTPS
// (see NoFallbackFromHttpsToHttp).
Env Connect(const Registry& reg, const std::string& repository, oci::Credential cred,
            const std::string& client_id = "") {
  oci::AuthClientOptions o;
  o.http = HttpFor(reg);
  o.client_id = client_id;
  o.credential = oci::StaticCredential(reg.host, cred);
  auto client = std::make_shared<oci::AuthClient>(o);
  // An empty reference: each operation names its tag or digest explicitly.
  oci::Reference ref{reg.host, repository, ""};
  auto registry = oci::Registry::New(reg.host, client);
  registry->plain_http = !reg.tls;
  return Env{client, oci::Repository(ref, client, !reg.tls), *registry};
}

oci::Credential Login(const Registry& reg) {
  // Anonymous registries get an empty credential; the other modes get the registry's own user.
  if (reg.mode == Registry::kAnonymous) return {};
  return UserPass(reg.user, reg.password);
}

// Reads until Read returns 0 and stops at the first error. For blob streams, a size or digest
// mismatch shows up as such an error at the end.
base::Result<std::string> ReadAll(oci::ReadStream& in) {
  std::string out;
  char buf[10000];
  for (;;) {
    auto n = in.Read(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// A model-like artifact: an empty config, one large layer, one small.
struct Artifact {
  // 3 << 20 is 3145728 bytes, large against the 10000-byte reads of ReadAll.
  std::string config = "{}", big = RandomBytes(3 << 20, 1), small = "hello";
  oci::Descriptor config_desc = Blob(oci::kMediaTypeEmptyJSON, config);
  oci::Descriptor big_desc = Blob("application/octet-stream", big);
  oci::Descriptor small_desc = Blob("application/octet-stream", small);
  std::string manifest;
  oci::Descriptor manifest_desc;
  // The manifest descriptor hashes the marshalled text, so any fetch of the manifest must return
  // exactly these bytes.
  Artifact() {
    oci::Manifest m;
    m.media_type = oci::kMediaTypeImageManifest;
    m.artifact_type = "application/vnd.test.model";
    m.config = config_desc;
    m.layers = {big_desc, small_desc};
    manifest = json::Marshal(oci::ManifestToJson(m));
    manifest_desc = Blob(oci::kMediaTypeImageManifest, manifest);
  }
  // Pushes the config first, then the layers, and returns the first failure unchanged.
  base::Result<void> PushBlobs(const base::Context& ctx, oci::Repository& repo) const {
    for (const auto& [d, bytes] :
         {std::pair{config_desc, config}, std::pair{big_desc, big}, std::pair{small_desc, small}}) {
      oci::StringReadStream in(bytes);
      if (auto ok = repo.Push(ctx, d, in); !ok) return ok;
    }
    return {};
  }
};

struct ModeCase {
  // Becomes the test name's suffix through the name generator of each instantiation.
  const char* name;
  Registry::Mode mode;
  bool tls;
};

class RegistryModes : public ::testing::TestWithParam<ModeCase> {
 protected:
  // Each parameterised test gets a fresh registry, so no tags or blobs carry over between tests.
  void SetUp() override {
    auto r = Registry::Start(GetParam().mode, GetParam().tls);
    ASSERT_TRUE(r) << r.error().Message();
    reg_ = std::move(*r);
  }
  std::unique_ptr<Registry> reg_;
  base::Context ctx_;
};

TEST_P(RegistryModes, PushPullTagAndDelete) {
  auto env = Connect(*reg_, "proj/model", Login(*reg_));
  ASSERT_TRUE(env.registry.Ping(ctx_)) << env.registry.Ping(ctx_).error().Message();
  Artifact a;
  // Before any push, Exists reports false rather than an error.
  EXPECT_FALSE(*env.repo.Exists(ctx_, a.big_desc));
  auto pushed = a.PushBlobs(ctx_, env.repo);
  ASSERT_TRUE(pushed) << pushed.error().Message();
  EXPECT_TRUE(*env.repo.Exists(ctx_, a.big_desc));
  auto put = env.repo.PushReference(ctx_, a.manifest_desc, a.manifest, "v1");
  ASSERT_TRUE(put) << put.error().Message();

  auto resolved = env.repo.Resolve(ctx_, "v1");
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_TRUE(resolved->SameContent(a.manifest_desc));
  auto fetched = env.repo.FetchReference(ctx_, "v1");
  ASSERT_TRUE(fetched) << fetched.error().Message();
  EXPECT_EQ(fetched->bytes, a.manifest);
  auto stream = env.repo.Fetch(ctx_, a.big_desc);
  ASSERT_TRUE(stream) << stream.error().Message();
  auto content = ReadAll(**stream);
  ASSERT_TRUE(content) << content.error().Message();
  EXPECT_TRUE(*content == a.big);
  auto manifest_stream = env.repo.Fetch(ctx_, a.manifest_desc);
  ASSERT_TRUE(manifest_stream);
  EXPECT_EQ(*ReadAll(**manifest_stream), a.manifest);

  // Another tag through the Target seam; an untagged push by digest.
  ASSERT_TRUE(env.repo.Tag(ctx_, a.manifest_desc, "latest"));
  // An independent client lists the tags, so Tag and PushReference are checked as stored, not
  // merely as accepted.
  EXPECT_EQ(ocitest::SkopeoTags(*reg_, "proj/model"), (std::set<std::string>{"v1", "latest"}));

  // Deleting the manifest removes every tag that pointed at it. Resolving v1 then fails as not
  // found, with the 404 status in the message.
  auto gone = env.repo.Delete(ctx_, a.manifest_desc);
  ASSERT_TRUE(gone) << gone.error().Message();
  auto after = env.repo.Resolve(ctx_, "v1");
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::IsNotFound(after.error())) << after.error().Message();
  EXPECT_THAT(after.error().Message(), HasSubstr("response status code 404"));
  EXPECT_FALSE(*env.repo.Exists(ctx_, a.manifest_desc));
  // A blob that was never pushed fails at Fetch itself, not later when it is read.
  auto missing = env.repo.Fetch(ctx_, Blob("application/octet-stream", "never pushed"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotFound(missing.error())) << missing.error().Message();
}

// Same fixture, but instantiated only for the modes that check credentials.
class AuthModes : public RegistryModes {};

TEST_P(AuthModes, RefusesBadCredentials) {
  // A wrong password must fail with 401 and kUnauthorized, and the password's text must not appear
  // in the message.
  auto wrong = Connect(*reg_, "proj/model", UserPass(reg_->user, "wrong"));
  auto ping = wrong.registry.Ping(ctx_);
  ASSERT_FALSE(ping);
  EXPECT_THAT(ping.error().Message(), HasSubstr("response status code 401"));
  EXPECT_TRUE(ping.error().IsKind(base::ErrorKind::kUnauthorized));
  EXPECT_THAT(ping.error().Message(), ::testing::Not(HasSubstr("wrong")));

  // With no credential, the push error names the upload URL that refused it. In basic mode the
  // message also says that a credential is required.
  auto anonymous = Connect(*reg_, "proj/model", {});
  auto push = Artifact().PushBlobs(ctx_, anonymous.repo);
  ASSERT_FALSE(push);
  EXPECT_THAT(push.error().Message(), HasSubstr("\"" + reg_->Url() + "/v2/proj/model/blobs/uploads/\""));
  if (reg_->mode == Registry::kBasic) {
    EXPECT_THAT(push.error().Message(), HasSubstr(": credential required for basic auth"));
    EXPECT_THAT(ping.error().Message(), HasSubstr("GET \"" + reg_->Url() + "/v2/\": response status code 401"));
  }
}

// Anonymous mode appears only here, since AuthModes needs a registry that can refuse.
INSTANTIATE_TEST_SUITE_P(Modes, RegistryModes,
                         ::testing::Values(ModeCase{"anonymous", Registry::kAnonymous, false},
                                           ModeCase{"basic", Registry::kBasic, false},
                                           ModeCase{"token", Registry::kToken, false},
                                           ModeCase{"basic_tls", Registry::kBasic, true},
                                           ModeCase{"token_tls", Registry::kToken, true}),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Modes, AuthModes,
                         ::testing::Values(ModeCase{"basic", Registry::kBasic, false},
                                           ModeCase{"token", Registry::kToken, false},
                                           ModeCase{"token_tls", Registry::kToken, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class TokenRegistry : public ::testing::Test {
 protected:
  // Pushes the artifact, tagged v1, through a connection of its own, so each test's clients start
  // with nothing cached.
  void SetUp() override {
    auto r = Registry::Start(Registry::kToken);
    ASSERT_TRUE(r) << r.error().Message();
    reg_ = std::move(*r);
    auto env = Connect(*reg_, "proj/model", Login(*reg_));
    ASSERT_TRUE(artifact_.PushBlobs(ctx_, env.repo));
    ASSERT_TRUE(env.repo.PushReference(ctx_, artifact_.manifest_desc, artifact_.manifest, "v1"));
  }
  std::unique_ptr<Registry> reg_;
  Artifact artifact_;
  base::Context ctx_;
};

TEST_F(TokenRegistry, ReusesTokensPerScopeAndFetchesOnceForManyThreads) {
  auto env = Connect(*reg_, "proj/model", Login(*reg_));
  // Counts only the tokens issued from here on, not those the fixture used.
  int before = reg_->TokensIssued();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(env.repo.Resolve(ctx_, "v1"));
    ASSERT_TRUE(env.repo.FetchReference(ctx_, "v1"));
  }
  // Ten pulls under one pull scope reuse a single token.
  EXPECT_EQ(reg_->TokensIssued(), before + 1);
  ASSERT_TRUE(artifact_.PushBlobs(ctx_, env.repo));  // pull,push: one more
  EXPECT_EQ(reg_->TokensIssued(), before + 2);

  // A new client starts with an empty cache: eight threads fetching at once must share one token
  // fetch, hence exactly one more token.
  auto fresh = Connect(*reg_, "proj/model", Login(*reg_));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      auto s = fresh.repo.Fetch(ctx_, artifact_.small_desc);
      if (!s || *ReadAll(**s) != artifact_.small) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(reg_->TokensIssued(), before + 3);
}

TEST_F(TokenRegistry, InsufficientScopeIsRefused) {
  // This account can pull but not push, so its push fails as kUnauthorized with a 401 status.
  auto reader = Connect(*reg_, "proj/model", UserPass(reg_->reader, reg_->reader_password));
  ASSERT_TRUE(reader.repo.Resolve(ctx_, "v1"));
  oci::StringReadStream in("new content");
  auto push = reader.repo.Push(ctx_, Blob("application/octet-stream", "new content"), in);
  ASSERT_FALSE(push);
  EXPECT_TRUE(push.error().IsKind(base::ErrorKind::kUnauthorized)) << push.error().Message();
  EXPECT_THAT(push.error().Message(), HasSubstr("response status code 401: unauthorized"));
  auto del = reader.repo.Delete(ctx_, artifact_.manifest_desc);
  EXPECT_FALSE(del);
}

TEST_F(TokenRegistry, RefreshAndAccessTokens) {
  // The configured client id must reach the token endpoint on refresh; with no id configured, none
  // may be sent.
  auto refresh = Connect(*reg_, "proj/model", Refresh("refresh-" + reg_->user), "a client/1");
  ASSERT_TRUE(artifact_.PushBlobs(ctx_, refresh.repo));
  EXPECT_EQ(reg_->RefreshClientId(), "a client/1");
  // A refresh token that the token service does not know: the POST to its /token endpoint answers
  // 401, and the message names that request.
  auto bad = Connect(*reg_, "proj/model", Refresh("refresh-nobody"));
  auto r = bad.repo.Resolve(ctx_, "v1");
  ASSERT_FALSE(r);
  EXPECT_EQ(reg_->RefreshClientId(), std::nullopt) << "no client id configured, none sent";
  EXPECT_THAT(r.error().Message(),
              HasSubstr("POST \"http://" + reg_->token_host + "/token\": response status code 401"));
  // An access token used as given, which the registry rejects as unauthorized.
  auto garbage = Connect(*reg_, "proj/model", Access("not-a-jwt"));
  auto g = garbage.repo.Resolve(ctx_, "v1");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().IsKind(base::ErrorKind::kUnauthorized));
}

// A length out of range is no length: read as 0 it would pass every size
// check.
TEST(ContentLengthTest, DecimalDigitsWithinRangeOnly) {
  struct Case {
    // An absent header is written as nullopt. INT64_MAX is accepted and one more is refused, as
    // are signs, surrounding spaces and hex prefixes.
    std::optional<std::string> header;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"4194305", 4194305},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"0x10", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    http::Response resp;
    if (c.header) resp.headers.Set("Content-Length", *c.header);
    EXPECT_EQ(oci::ContentLength(resp), c.want) << c.header.value_or("(none)");
  }
}

// Reads the manifest back with an external tool and compares it byte for byte with what was
// pushed.
TEST(RegistryPeer, IndependentClientReadsWhatWePushed) {
  auto reg = Registry::Start(Registry::kAnonymous);
  ASSERT_TRUE(reg) << reg.error().Message();
  base::Context ctx;
  auto env = Connect(**reg, "proj/model", {});
  Artifact a;
  ASSERT_TRUE(a.PushBlobs(ctx, env.repo));
  ASSERT_TRUE(env.repo.PushReference(ctx, a.manifest_desc, a.manifest, "v1"));
  auto r = testpeer::Run(
      {"skopeo", "inspect", "--raw", "--tls-verify=false", "docker://" + (*reg)->host + "/proj/model:v1"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, a.manifest);
}

// A staged blob is in the repository only once committed; a cancelled one
// never is, and its session is gone.
TEST(RegistryPeer, StagedBlobIsStoredOnlyOnCommit) {
  auto reg = Registry::Start(Registry::kAnonymous);
  ASSERT_TRUE(reg) << reg.error().Message();
  base::Context ctx;
  auto env = Connect(**reg, "proj/staged", {});
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "cancelled");
    // A different seed on each pass, so the cancelled blob can never have the digest of the
    // committed one.
    std::string bytes = RandomBytes(3 << 20, commit ? 4 : 5);
    auto d = Blob("application/octet-stream", bytes);
    oci::StringReadStream in(bytes);
    auto staged = env.repo.StageBlob(ctx, d, in);
    ASSERT_TRUE(staged) << staged.error().Message();
    // Staging uploads the bytes but leaves them out of the repository.
    EXPECT_FALSE(*env.repo.Exists(ctx, d));
    if (commit) {
      ASSERT_TRUE(env.repo.CommitBlob(ctx, *staged));
      auto s = env.repo.Fetch(ctx, d);
      ASSERT_TRUE(s) << s.error().Message();
      auto got = ReadAll(**s);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, bytes);
    } else {
      env.repo.CancelBlob(ctx, *staged);
      EXPECT_FALSE(*env.repo.Exists(ctx, d));
      // Cancelling ends the session, so committing it afterwards fails.
      EXPECT_FALSE(env.repo.CommitBlob(ctx, *staged));
    }
  }
}

// Peak resident memory (VmHWM) in KiB, or -1 if the line is absent. atol skips the spaces after
// the 6-character field name.
long PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The bytes that the kernel holds unread for this machine's connections to
// `port` on the loopback address: what their clients have not taken yet.
int64_t UnreadFrom(int port) {
  std::ifstream in("/proc/net/tcp");
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  int64_t unread = 0;
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    // A matching remote address means the client's end of the connection. State 01 is an
    // established connection.
    if (remote != want || state != "01") continue;
    // The queues field is tx:rx in hex, and the part after the colon is the receive queue, i.e.
    // bytes not yet read.
    unread += std::stoll(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return unread;
}

// Polls for what another process or thread brings about; false if it never
// comes.
bool Eventually(const std::function<bool()>& done) {
  // Checks every 5 ms for up to a minute, then once more at the deadline.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// A blob nobody reads holds its download back: the client keeps no more of
// it than its buffers, however large the blob, and the whole of it still
// arrives, checked, once it is read.
TEST(RegistryPeer, UnreadBlobHoldsTheDownloadBack) {
  auto reg = Registry::Start(Registry::kAnonymous);
  ASSERT_TRUE(reg) << reg.error().Message();
  base::Context ctx;
  auto env = Connect(**reg, "proj/big", {});
  oci::Descriptor d;
  {
    // 64 MiB, far beyond the client's buffers. The scope frees this copy before any memory is
    // measured.
    std::string big = RandomBytes(64 << 20, 3);
    d = Blob("application/octet-stream", big);
    oci::StringReadStream in(big);
    ASSERT_TRUE(env.repo.Push(ctx, d, in));
  }
  // Memory freed so far goes back, so that the buffers show as they fill.
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";  // peak memory from here on
  const long before = PeakRssKiB();
  auto s = env.repo.Fetch(ctx, d);
  ASSERT_TRUE(s) << s.error().Message();
  // Once its buffers are full the client stops reading, and what the
  // registry sends after them waits in the kernel.
  const auto started = std::chrono::steady_clock::now();
  // The registry's port, taken as the text after the last colon of its host.
  const int port = std::stoi((*reg)->host.substr((*reg)->host.rfind(':') + 1));
  // Total bytes the client may buffer. The wait needs peak growth of at least that many KiB
  // (buffers >> 10) and some bytes left unread in the kernel.
  const int64_t buffers = static_cast<int64_t>(oci::BlobPipe::kSlots * oci::BlobPipe::kSlotSize);
  ASSERT_TRUE(Eventually([&] { return PeakRssKiB() - before >= (buffers >> 10) && UnreadFrom(port) > 0; }))
      << "the download never filled the client's buffers: " << PeakRssKiB() - before << " KiB more, "
      << UnreadFrom(port) << " bytes unread";
  // Held back, it stays so for as long as nobody reads. A client that was
  // not would take in the rest meanwhile: it is given the time that the
  // whole blob takes at the pace its buffers filled (within reason).
  const auto pace = std::chrono::steady_clock::now() - started;
  // Waits pace times the number of buffer-fulls in the blob, capped at 20 s. For example, buffers
  // filled in 100 ms with a blob 16 buffer-fulls long gives 1.6 s.
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pace * (d.size / buffers),
                                                                           std::chrono::seconds(20)));
#ifndef __SANITIZE_THREAD__  // whose shadow memory alone is larger than the bound
  // Growth must stay under 24 MiB (24 << 10 KiB), well below the 64 MiB blob.
  EXPECT_LT(PeakRssKiB() - before, 24 << 10);
#endif
  // Reading now drains the held-back data. The full size arriving without error shows that the
  // end-of-stream checks pass.
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  for (;;) {
    auto n = (*s)->Read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
  }
  EXPECT_EQ(total, d.size);
}

class FakeRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = testpeer::HttpPeer::Start();
    ASSERT_TRUE(p) << p.error().Message();
    peer_ = std::move(*p);
  }
  // Plain HTTP to the scripted peer, whose behaviour the repository name selects.
  oci::Repository Repo(const std::string& name, oci::Credential cred = {}) {
    oci::AuthClientOptions o;
    o.credential = oci::StaticCredential(peer_->host, cred);
    return oci::Repository(oci::Reference{peer_->host, name, ""}, std::make_shared<oci::AuthClient>(o), true);
  }
  std::unique_ptr<testpeer::HttpPeer> peer_;
  base::Context ctx_;
};

TEST_F(FakeRegistry, CapsManifestsAndChecksDigests) {
  // The manifest limit is 4194304 bytes. A declared size of 5242880 is refused outright, and a
  // body without end is refused once reading passes the limit.
  auto big = Repo("big").FetchReference(ctx_, "v1");
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().Message(), HasSubstr("manifest size 5242880 exceeds the limit of 4194304 bytes"));
  auto endless = Repo("endless").FetchReference(ctx_, "v1");
  ASSERT_FALSE(endless);
  EXPECT_THAT(endless.error().Message(), HasSubstr("manifest exceeds the limit of 4194304 bytes"));

  std::string wanted = "sha256:" + std::string(64, 'b');
  // The peer serves content whose digest differs from the one asked for. Manifests are read whole,
  // so the mismatch fails the fetch itself, for a reference lookup and a descriptor fetch alike.
  auto liar = Repo("liar").FetchReference(ctx_, wanted);
  ASSERT_FALSE(liar);
  EXPECT_THAT(liar.error().Message(), HasSubstr("content digest mismatch: expected " + wanted));
  oci::Descriptor d = Blob(oci::kMediaTypeImageManifest, "x");
  d.digest = wanted;
  EXPECT_FALSE(Repo("liar").Fetch(ctx_, d));

  // Blobs stream, so a wrong size or digest shows when the stream ends.
  std::string served = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json"})";
  oci::Descriptor blob = Blob("application/octet-stream", served);
  auto ok = Repo("liar").Fetch(ctx_, blob);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ReadAll(**ok), served);
  // A wrong digest, or one byte too many in the expected size: opening the stream succeeds, and
  // the error comes only from the final read.
  oci::Descriptor wrong_digest = blob, wrong_size = blob;
  wrong_digest.digest = wanted;
  wrong_size.size += 1;
  for (const auto& [desc, message] : {std::pair{wrong_digest, "content digest mismatch: expected " + wanted},
                                      std::pair{wrong_size, std::string("content size mismatch")}}) {
    auto s = Repo("liar").Fetch(ctx_, desc);
    ASSERT_TRUE(s) << s.error().Message();
    auto content = ReadAll(**s);
    ASSERT_FALSE(content);
    EXPECT_THAT(content.error().Message(), HasSubstr(message));
  }
}

TEST_F(FakeRegistry, CredentialsStayWithTheirHost) {
  // The fetch reaches the blob through a storage path. The peer's record of requests to
  // /storage/blob must show exactly one, carrying no authorization field.
  auto repo = Repo("moved", UserPass("u", "secret"));
  auto s = repo.Fetch(ctx_, Blob("application/octet-stream", "hello"));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(*ReadAll(**s), "hello");
  http::Client plain;
  http::Request req;
  req.url = peer_->Url("/seen?path=/storage/blob");
  auto seen = plain.Do(ctx_, req);
  ASSERT_TRUE(seen);
  auto v = json::Parse(seen->body);
  ASSERT_TRUE(v && v->IsArray() && v->AsArray().size() == 1) << seen->body;
  EXPECT_EQ(v->AsArray()[0].Find("authorization"), nullptr) << "the storage host must see no Authorization";
}

// What was answered over HTTPS is cached for that scheme, host and port
// alone: a plain-HTTP URL on the same host and port starts without it.
TEST(RegistryPeer, CachedAuthorizationKeepsToItsScheme) {
  testpeer::TempDir dir;
  auto upstream = Registry::Start(Registry::kAnonymous);
  ASSERT_TRUE(upstream) << upstream.error().Message();
  auto ca = testpeer::TestCa::Create(dir.path() + "/ca");
  ASSERT_TRUE(ca) << ca.error().Message();
  testpeer::Process front;
  auto host = front.Start({"/usr/bin/python3", VUSK_SOURCE_DIR "/tests/fixtures/hostile/registry_front.py", "honest",
                           (*upstream)->host, ca->server_cert, ca->server_key, "u", "pw"},
                          {}, "listening on (\\S+)");
  ASSERT_TRUE(host) << host.error().Message();
  http::ClientOptions ho;
  ho.tls.ca_file = ca->ca_cert;
  oci::AuthClientOptions o;
  o.http = std::make_shared<http::Client>(ho);
  o.credential = oci::StaticCredential(*host, UserPass("u", "pw"));
  oci::AuthClient client(o);
  base::Context ctx;
  // For each scheme, the first request goes without authorization and the retry carries Basic.
  // Seeing the same pattern over plain HTTP shows nothing was reused from HTTPS.
  for (const std::string scheme : {"https", "http"}) {
    http::Request req;
    req.url = scheme + "://" + *host + "/v2/p/tags/list";
    ASSERT_TRUE(client.Do(ctx, req, {}, 1 << 16)) << scheme;
  }
  // The front logs each request as it comes: what it logged before a last
  // request of ours is all of it.
  testpeer::Run({"curl", "-sk", "--noproxy", "*", "-o", "/dev/null", "https://" + *host + "/end-of-log"});
  std::vector<std::string> seen;
  // Takes the front's output up to the end-of-log line, keeping only its lines about requests.
  for (const auto& line : base::Split(front.OutputUntil("seen tls GET /end-of-log"), "\n")) {
    // The Authorization's scheme only.
    if (auto at = line.find(" Basic "); at != std::string::npos) {
      // at + 6 keeps " Basic" without its trailing space, so the credential after it never enters
      // the comparison.
      seen.push_back(line.substr(0, at + 6));
    } else if (line.starts_with("seen ")) {
      seen.push_back(line);
    }
  }
  EXPECT_THAT(seen, ::testing::ElementsAre("seen tls GET /v2/p/tags/list -", "seen tls GET /v2/p/tags/list Basic",
                                           "seen plain GET /v2/p/tags/list -", "seen plain GET /v2/p/tags/list Basic"));
}

TEST_F(FakeRegistry, NoFallbackFromHttpsToHttp) {
  oci::AuthClientOptions o;
  // plain_http is not set, so the registry uses HTTPS. The failure against the plain-HTTP peer
  // must not be retried over HTTP.
  auto reg = oci::Registry::New(peer_->host, std::make_shared<oci::AuthClient>(o));
  ASSERT_TRUE(reg);
  auto ping = reg->Ping(ctx_);
  ASSERT_FALSE(ping);
  EXPECT_THAT(ping.error().Message(), HasSubstr("Get \"https://" + peer_->host + "/v2/\": "));
  // New refuses a host given with a scheme or with a path.
  EXPECT_FALSE(oci::Registry::New("https://" + peer_->host, nullptr));
  EXPECT_FALSE(oci::Registry::New(peer_->host + "/path", nullptr));
}

}  // namespace

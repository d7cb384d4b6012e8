/*
 * Exercises oci::Copy between an in-memory source, in-memory targets, a file store and a test
 * registry started once per authentication mode. A Seen object supplies copy options whose hooks
 * record the digest of each descriptor started, done, failed or skipped, and sum the bytes
 * reported. The tests then compare these records with what the copy should have moved. The
 * registry's own log is read to count the blob uploads it accepted, so a second copy can be shown
 * to send nothing new. Other tests use a slowed source to watch how many fetches overlap, an
 * injected fetch failure, a cancelled context, and manifests padded past a total bound.
 */
#include "lib/oci/copy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "lib/base/strings.h"
#include "peer.h"
#include "skopeo_tags.h"
#include "store_helpers.h"

namespace {

using ::testing::HasSubstr;
using namespace ocitest;
using testpeer::Registry;

// The generator is seeded, so a given seed always gives the same bytes; each char keeps the low
// byte of one draw. The seeds 7 and 8 used below give two different contents and so two different
// digests.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// What the hooks saw.
struct Seen {
  // Guards every container below, since hooks may be called from several copy workers at once.
  std::mutex mu;
  // Multisets, so a descriptor reported twice counts twice and the sizes checked below would show
  // it.
  std::multiset<std::string> started, done, failed, skipped;
  // Sums on_bytes increments per digest; for the big blob the total must come to 5 << 20, that is
  // 5242880.
  std::map<std::string, int64_t> bytes;
  // The hooks capture this, so the Seen object must outlive any Copy that uses the returned
  // options.
  oci::CopyOptions Options() {
    oci::CopyOptions o;
    o.hooks.on_start = [this](const oci::Descriptor& d) { Add(started, d); };
    o.hooks.on_done = [this](const oci::Descriptor& d) { Add(done, d); };
    o.hooks.on_fail = [this](const oci::Descriptor& d, const base::Error&) { Add(failed, d); };
    o.hooks.on_skipped = [this](const oci::Descriptor& d) { Add(skipped, d); };
    o.hooks.on_bytes = [this](const oci::Descriptor& d, int64_t n) {
      std::lock_guard<std::mutex> lock(mu);
      bytes[d.digest] += n;
    };
    return o;
  }
  void Add(std::multiset<std::string>& s, const oci::Descriptor& d) {
    std::lock_guard<std::mutex> lock(mu);
    s.insert(d.digest);
  }
};

// Counts the blob uploads the registry answered.
int Uploads(const Registry& reg) {
  // Counts matching lines over the registry's whole log, not just the last copy's, so callers
  // compare a total taken before with one taken after.
  int n = 0;
  for (const auto& line : base::Split(reg.registry.Output(), "\n")) {
    if (line.find("http.request.method=POST") != std::string::npos &&
        line.find("http.response.status=202") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

struct ModeCase {
  friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  Registry::Mode mode;
};

class CopyModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(CopyModes, PushesOnceAndPullsBack) {
  auto reg = Registry::Start(GetParam().mode);
  ASSERT_TRUE(reg) << reg.error().Message();
  oci::AuthClientOptions ao;
  ao.http = std::make_shared<http::Client>(http::ClientOptions{});
  // The anonymous registry gets no credential; the others get the registry's user and password for
  // its host, with the last two credential fields left empty.
  if (GetParam().mode != Registry::kAnonymous) {
    ao.credential = oci::StaticCredential((*reg)->host, oci::Credential{(*reg)->user, (*reg)->password, "", ""});
  }
  auto client = std::make_shared<oci::AuthClient>(ao);
  oci::Repository repo(oci::Reference{(*reg)->host, "proj/model", ""}, client, /*plain_http=*/true);

  MemoryTarget src;
  // 5 << 20 is 5242880 bytes; twin is 1000 bytes and is used under two titles below.
  std::string big = RandomBytes(5 << 20, 7), twin = RandomBytes(1000, 8);
  std::string tar;
  // tar receives the uncompressed stream and gz the compressed one; the archive holds a single
  // empty directory with mode 0755.
  std::string gz = TarGz({{TarEntry::kDir, "empty/", "", 0755}}, &tar);
  // a.txt and b/a.txt share content and so one digest, which is why twin is started once.
  auto root = src.AddManifest({{Blob("application/octet-stream", big, "weights.bin"), big},
                               {Blob("application/octet-stream", twin, "a.txt"), twin},
                               {Blob("application/octet-stream", twin, "b/a.txt"), twin},
                               {Blob("application/octet-stream", "", "empty.txt"), ""},
                               {ArchiveLayer("empty", gz, tar), gz}},
                              "local");
  base::Context ctx;
  Seen first;
  auto pushed = oci::Copy(ctx, src, "local", repo, "v1", first.Options());
  ASSERT_TRUE(pushed) << pushed.error().Message();
  EXPECT_EQ(pushed->digest, root.digest);
  // config, big, twin (once), empty, archive, then the manifest
  EXPECT_EQ(first.started.size(), 6u);
  EXPECT_EQ(first.done, first.started);
  EXPECT_TRUE(first.failed.empty());
  EXPECT_EQ(first.bytes[crypto::Sha256Digest(big)], 5 << 20);
  // Six descriptors were started but five uploads are counted: the manifest is not among the
  // uploads this count sees.
  int uploads = Uploads(**reg);
  EXPECT_EQ(uploads, 5);

  Seen again;
  auto repushed = oci::Copy(ctx, src, "local", repo, "v1", again.Options());
  ASSERT_TRUE(repushed) << repushed.error().Message();
  // The five blobs are already in the registry and are skipped, yet the manifest is still started.
  EXPECT_EQ(again.skipped.size(), 5u);
  EXPECT_EQ(again.started, std::multiset<std::string>{root.digest});  // the manifest, stored again
  EXPECT_EQ(Uploads(**reg), uploads);

  // An untagged copy is stored under its digest alone.
  ASSERT_TRUE(oci::Copy(ctx, src, "local", repo, root.digest));
  // Only v1 is listed, so the copy by digest added no tag.
  EXPECT_EQ(ocitest::SkopeoTags(**reg, "proj/model"), std::set<std::string>{"v1"});

  TempDir out;
  auto store = oci::FileStore::Open(out.path());
  ASSERT_TRUE(store);
  auto pulled = oci::Copy(ctx, repo, "v1", **store, "");
  ASSERT_TRUE(pulled) << pulled.error().Message();
  EXPECT_EQ(pulled->digest, root.digest);
  auto snap = Snapshot(out.path());
  EXPECT_EQ(snap["weights.bin"], "f 0644 " + big);
  EXPECT_EQ(snap["a.txt"], "f 0644 " + twin);
  EXPECT_EQ(snap["b/a.txt"], "f 0644 " + twin);
  EXPECT_EQ(snap["empty.txt"], "f 0644 ");
  EXPECT_EQ(snap["empty"], "d 0755");
  // Six entries: weights.bin, a.txt, b, b/a.txt, empty.txt and empty.
  EXPECT_EQ(snap.size(), 6u);
}

// The lambda turns each case's name into its test's name suffix.
INSTANTIATE_TEST_SUITE_P(Modes, CopyModes,
                         ::testing::Values(ModeCase{"anonymous", Registry::kAnonymous},
                                           ModeCase{"basic", Registry::kBasic}, ModeCase{"token", Registry::kToken}),
                         [](const auto& info) { return std::string(info.param.name); });

// A source whose fetches take a while, to see how many run at once.
class SlowSource : public MemoryTarget {
 public:
  // Counts this fetch as running, raises max_running to that count if it is higher, then holds for
  // 40 ms so that concurrent fetches overlap and are counted together; the count drops before the
  // real fetch.
  base::Result<std::unique_ptr<oci::ReadStream>> Fetch(const base::Context& ctx, const oci::Descriptor& d) override {
    int now = ++running;
    int seen = max_running.load();
    // On failure compare_exchange_weak reloads seen, so the loop ends once now is stored or
    // another thread has stored a value at least as high.
    while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
    }
    ctx.WaitFor(std::chrono::milliseconds(40));
    --running;
    return MemoryTarget::Fetch(ctx, d);
  }
  std::atomic<int> running{0}, max_running{0};
};

TEST(Copy, AtMostThreeTransfersAtOnce) {
  SlowSource src;
  std::vector<std::pair<oci::Descriptor, std::string>> layers;
  for (int i = 0; i < 12; ++i) {
    std::string b = "blob " + std::to_string(i);
    layers.push_back({Blob("application/octet-stream", b, "f" + std::to_string(i)), b});
  }
  auto root = src.AddManifest(layers, "local");
  MemoryTarget dst;
  ASSERT_TRUE(oci::Copy(base::Context(), src, "local", dst, "v1"));
  // Exactly three: twelve blobs and the 40 ms hold let the limit be reached, and it is never
  // passed.
  EXPECT_EQ(src.max_running.load(), 3);
  EXPECT_EQ(dst.Resolve(base::Context(), "v1")->digest, root.digest);
}

TEST(Copy, FirstFailureEndsTheCopyWithoutTheRoot) {
  MemoryTarget src;
  std::vector<std::pair<oci::Descriptor, std::string>> layers;
  for (int i = 0; i < 30; ++i) {
    std::string b = "blob " + std::to_string(i);
    layers.push_back({Blob("application/octet-stream", b, "f" + std::to_string(i)), b});
  }
  auto root = src.AddManifest(layers, "local");
  // A fetch of this descriptor fails with a message naming its digest, as checked below.
  src.fail_digest = layers[2].first.digest;
  MemoryTarget dst;
  Seen seen;
  // One worker: with several, the others may finish every small blob before
  // the failure is seen, and "the rest were not started" would hold only
  // when the scheduler is kind.
  auto options = seen.Options();
  options.concurrency = 1;
  auto copied = oci::Copy(base::Context(), src, "local", dst, "v1", options);
  ASSERT_FALSE(copied);
  EXPECT_THAT(copied.error().Message(), HasSubstr("injected failure for " + src.fail_digest));
  EXPECT_EQ(seen.failed.count(src.fail_digest), 1u);
  // Every started descriptor ended as either done or failed.
  EXPECT_EQ(seen.done.size() + seen.failed.size(), seen.started.size());
  EXPECT_LT(seen.started.size(), layers.size());  // the rest were not started
  // Neither the root manifest nor its tag reached the destination.
  EXPECT_FALSE(*dst.Exists(base::Context(), root));
  EXPECT_FALSE(dst.Resolve(base::Context(), "v1"));
}

TEST(Copy, CancelledContextEnds) {
  MemoryTarget src;
  src.AddManifest({{Blob("application/octet-stream", "x", "x"), "x"}}, "local");
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  MemoryTarget dst;
  EXPECT_FALSE(oci::Copy(ctx, src, "local", dst, "v1"));
}

// Manifests a manifest names are held in memory until the copy ends: their
// total is bounded, whatever their number.
TEST(Copy, ManifestsHeldAreBoundedInAll) {
  MemoryTarget src;
  std::vector<std::pair<oci::Descriptor, std::string>> layers;
  // Each child is padded by 3 << 20 = 3145728 bytes: five come to about 15.7 million bytes, under
  // the 16777216 the error names, and the sixth goes past it.
  const std::string padding(3u << 20, ' ');
  for (int i = 0; i < 6; ++i) {
    std::string m = "{\"schemaVersion\":2,\"mediaType\":\"" + std::string(oci::kMediaTypeImageManifest) +
                    "\",\"config\":{\"mediaType\":\"x/y\",\"digest\":\"" + crypto::Sha256Digest("{}") +
                    "\",\"size\":2},\"layers\":[],\"n\":" + std::to_string(i) + "}" + padding;
    layers.push_back({Blob(oci::kMediaTypeImageManifest, m), m});
  }
  src.AddManifest(layers, "local");
  MemoryTarget dst;
  auto copied = oci::Copy(base::Context(), src, "local", dst, "v1");
  ASSERT_FALSE(copied);
  EXPECT_THAT(copied.error().Message(), HasSubstr("exceed the limit of 16777216 bytes in all"));
  // One fetch for the root and at most one per child that fit.
  EXPECT_LE(src.fetches(), 1 + 5);  // the root, and the children that fit
}

}  // namespace

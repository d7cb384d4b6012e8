// Push and pull of one large blob against a local registry; prints MiB/s.
// Not a test: run build/tests/lib/oci/oci_throughput [MiB] by hand.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/crypto/sha256.h"
#include "lib/oci/registry.h"
#include "peer.h"

namespace {

// Hands out `size` bytes of a repeating pattern.
class PatternStream : public oci::ReadStream {
 public:
  // Fills a 1 MiB pattern once; reads copy from it, so two streams of one size give identical
  // bytes.
  explicit PatternStream(int64_t size) : left_(size), pattern_(1 << 20, '\0') {
    for (size_t i = 0; i < pattern_.size(); ++i) pattern_[i] = static_cast<char>(i % 251);
  }
  // Returns at most up to the pattern's end, so a single copy never wraps around. It returns 0
  // once `left_` is used up, which readers take as the end.
  base::Result<size_t> Read(char* buf, size_t size) override {
    size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(size)));
    n = std::min(n, pattern_.size() - pos_);
    std::memcpy(buf, pattern_.data() + pos_, n);
    // Wraps to the pattern's start after its last byte; with 1 MiB reads each read copies exactly
    // one whole pattern.
    pos_ = (pos_ + n) % pattern_.size();
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t left_;
  std::string pattern_;
  size_t pos_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // The size in MiB comes from the first argument, 256 by default; 256 MiB is 268435456 bytes.
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 256;
  int64_t size = mib << 20;
  // A first pass over an identical stream computes the digest that the push descriptor must carry
  // before any byte is sent.
  crypto::Sha256 h;
  PatternStream hash_in(size);
  std::string buf(1 << 20, '\0');
  for (;;) {
    auto n = hash_in.Read(buf.data(), buf.size());
    if (*n == 0) break;
    h.Update(buf.data(), *n);
  }
  // Only media type, digest and size are filled in; the remaining members stay empty.
  oci::Descriptor d{"application/octet-stream", "sha256:" + h.HexDigest(), size, {}, {}, {}, {}, {}};
  auto reg = testpeer::Registry::Start(testpeer::Registry::kBasic);
  if (!reg) return std::fprintf(stderr, "%s\n", reg.error().Message().c_str()), 1;
  oci::AuthClientOptions o;
  o.credential = oci::StaticCredential((*reg)->host, oci::Credential{(*reg)->user, (*reg)->password, "", ""});
  oci::Repository repo(oci::Reference{(*reg)->host, "bench/blob", ""}, std::make_shared<oci::AuthClient>(o), true);
  base::Context ctx;
  auto t0 = std::chrono::steady_clock::now();
  PatternStream in(size);
  auto pushed = repo.Push(ctx, d, in);
  auto t1 = std::chrono::steady_clock::now();
  if (!pushed) return std::fprintf(stderr, "%s\n", pushed.error().Message().c_str()), 1;
  std::chrono::steady_clock::time_point t2;
  // The blob is fetched twice. t1 is reset before the second round, so the reported pull rate
  // covers only that round, once the first round has warmed up.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) t1 = std::chrono::steady_clock::now();
    auto s = repo.Fetch(ctx, d);
    if (!s) return std::fprintf(stderr, "%s\n", s.error().Message().c_str()), 1;
    for (;;) {
      auto n = (*s)->Read(buf.data(), buf.size());
      if (!n) return std::fprintf(stderr, "%s\n", n.error().Message().c_str()), 1;
      if (*n == 0) break;
    }
    t2 = std::chrono::steady_clock::now();
  }
  // MiB divided by elapsed seconds; every figure assumes the full `mib` were moved.
  auto rate = [&](auto a, auto b) { return mib / std::chrono::duration<double>(b - a).count(); };
  // The same download by the curl tool, for comparison.
  auto t3 = std::chrono::steady_clock::now();
  // The same blob URL with basic auth, written to /dev/null, as a baseline outside this library.
  testpeer::Run({"curl", "-sS", "-o", "/dev/null", "-u", (*reg)->user + ":" + (*reg)->password,
                 "http://" + (*reg)->host + "/v2/bench/blob/blobs/" + d.digest});
  auto t4 = std::chrono::steady_clock::now();
  std::printf("curl tool pull %.0f MiB/s\n", rate(t3, t4));
  {
    http::Client c;
    http::Request req;
    req.url = "http://" + (*reg)->host + "/v2/bench/blob/blobs/" + d.digest;
    req.headers.Set("Authorization", "Basic " + oci::Base64Encode((*reg)->user + ":" + (*reg)->password));
    size_t total = 0;
    auto t5 = std::chrono::steady_clock::now();
    // Only counts the bytes of each chunk and keeps none, so the rate reflects transfer alone.
    auto r = c.Stream(ctx, req, nullptr, [&](std::string_view chunk) -> base::Result<void> {
      total += chunk.size();
      return {};
    });
    auto t6 = std::chrono::steady_clock::now();
    std::printf("http::Client pull %.0f MiB/s (%zu bytes, status %d)\n", rate(t5, t6), total, r ? r->status : 0);
  }
  std::printf("%lld MiB: push %.0f MiB/s, pull (digest checked) %.0f MiB/s\n", static_cast<long long>(mib),
              rate(t0, t1), rate(t1, t2));
  return 0;
}

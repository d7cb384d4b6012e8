#include "lib/oci/blob_pipe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

namespace oci {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr size_t kSlot = 64;
constexpr size_t kSlots = 4;

std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

Descriptor Desc(const std::string& content) {
  Descriptor d;
  d.media_type = "application/octet-stream";
  d.digest = crypto::Sha256Digest(content);
  d.size = static_cast<int64_t>(content.size());
  return d;
}

// Reads until the end or an error; the bytes read and the error, if any.
std::pair<std::string, std::optional<base::Error>> Drain(BlobPipe& pipe, size_t buf_size) {
  std::string got, buf(buf_size, '\0');
  for (;;) {
    auto n = pipe.Read(buf.data(), buf.size());
    if (!n) return {got, n.error()};
    if (*n == 0) return {got, std::nullopt};
    got.append(buf.data(), *n);
  }
}

// Content through the pipe as the producer thread sends it, whole and in
// order, across buffer boundaries and with and without the hasher thread
// (blobs of one buffer or less are hashed by the producer); the end comes
// only with a matching size and digest, and a failed check sticks.
TEST(BlobPipe, DeliversCheckedContentAndRefusesWhatDoesNotMatch) {
  struct Case {
    std::string name;
    size_t size;
    size_t chunk, read;
    std::function<std::string(std::string)> serve;  // what the transfer delivers
    std::string error;                              // empty: delivered whole
  };
  auto same = [](std::string s) { return s; };
  auto flip_middle = [](std::string s) {
    s[s.size() / 2] ^= 1;
    return s;
  };
  const std::vector<Case> cases = {
      {"empty", 0, 7, 5, same, ""},
      {"one_byte", 1, 7, 5, same, ""},
      {"one_buffer", kSlot, 64, 64, same, ""},
      {"buffer_and_a_byte", kSlot + 1, 7, 100, same, ""},
      {"many_buffers_small_pieces", kSlot * kSlots * 5 + 3, 5, 3, same, ""},
      {"many_buffers_large_pieces", kSlot * kSlots * 5 + 3, 1000, 1000, same, ""},
      {"corrupt_small", 40, 7, 5, flip_middle, "content digest mismatch: expected "},
      {"corrupt_mid_stream", kSlot * kSlots * 5, 13, 17, flip_middle, "content digest mismatch: expected "},
      {"short", kSlot * 3, 13, 17, [](std::string s) { return s.substr(0, s.size() - 1); },
       "expected 192 bytes, got 191"},
      {"long", kSlot * 3, 13, 17, [](std::string s) { return s + "x"; }, "more than the expected 192 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = Bytes(c.size, static_cast<unsigned>(c.size));
    std::string served = c.serve(content);
    BlobPipe pipe(Desc(content), kSlots, kSlot);
    std::thread producer([&] {
      base::Context ctx;
      std::string_view rest(served);
      while (!rest.empty()) {
        size_t n = std::min(c.chunk, rest.size());
        if (!pipe.Put(ctx, rest.substr(0, n))) break;
        rest.remove_prefix(n);
      }
      pipe.End();
    });
    auto [got, err] = Drain(pipe, c.read);
    producer.join();
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err->Message();
      EXPECT_EQ(got, content);
      auto again = pipe.Read(got.data(), 1);
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, 0u);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_THAT(err->Message(), HasSubstr(c.error));
    std::string buf(8, '\0');
    auto again = pipe.Read(buf.data(), buf.size());
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error().Message(), HasSubstr(c.error));
  }
}

// A transfer that fails is the reader's error, whatever arrived before.
TEST(BlobPipe, TransferFailureReachesTheReader) {
  std::string content = Bytes(kSlot * 6, 1);
  BlobPipe pipe(Desc(content), kSlots, kSlot);
  ASSERT_TRUE(pipe.Put(base::Context(), std::string_view(content).substr(0, kSlot * 2)));
  pipe.End(base::Error("connection reset"));
  auto [got, err] = Drain(pipe, 1000);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "connection reset");
}

// Polls for what another thread brings about; false if it never comes.
bool Eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// A reader that does not keep up holds the producer back: the pipe takes no
// more than its ring's size until it is read, and then goes on. A reader
// that goes away, or a cancelled context, frees a producer that waits.
TEST(BlobPipe, SlowReaderHoldsTheProducerBack) {
  std::string content = Bytes(kSlot * kSlots * 8, 2);
  const std::string_view all(content);
  {
    BlobPipe full(Desc(content), kSlots, kSlot);
    EXPECT_EQ(full.Capacity(), kSlot * kSlots);
    for (size_t off = 0; off < full.Capacity(); off += 16) ASSERT_TRUE(full.Put(base::Context(), all.substr(off, 16)));
    auto [soon, cancel] = base::WithTimeout(base::Context(), 100ms);
    auto more = full.Put(soon, all.substr(full.Capacity(), 1));
    ASSERT_FALSE(more) << "a full pipe took another byte";
    EXPECT_EQ(more.error().Message(), "context deadline exceeded");
  }

  BlobPipe pipe(Desc(content), kSlots, kSlot);
  std::atomic<size_t> accepted{0};
  std::thread producer([&] {
    base::Context ctx;
    for (size_t off = 0; off < content.size(); off += 16) {
      if (!pipe.Put(ctx, all.substr(off, 16))) return;
      accepted += 16;
    }
    pipe.End();
  });
  ASSERT_TRUE(Eventually([&] { return accepted >= pipe.Capacity(); }));
  EXPECT_EQ(accepted.load(), pipe.Capacity());
  std::string got, buf(10, '\0');
  for (;;) {
    auto n = pipe.Read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    got.append(buf.data(), *n);
    // What the producer had accepted is at most a ring ahead of the reader.
    EXPECT_LE(accepted.load(), got.size() + pipe.Capacity());
  }
  producer.join();
  EXPECT_EQ(got, content);

  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "reader gone");
    BlobPipe held(Desc(content), kSlots, kSlot);
    auto [ctx, stop] = base::WithCancel(base::Context());
    std::atomic<size_t> taken{0};
    std::optional<base::Error> failed;
    std::thread waiting([&, ctx = ctx] {
      for (size_t off = 0; off < content.size(); off += kSlot) {
        auto ok = held.Put(ctx, all.substr(off, kSlot));
        if (!ok) {
          failed = ok.error();
          return;
        }
        taken += kSlot;
      }
    });
    // Full: the next Put waits.
    EXPECT_TRUE(Eventually([&] { return taken == held.Capacity(); }));
    if (cancel) {
      stop();
    } else {
      held.Close();
    }
    waiting.join();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Message(), cancel ? "context canceled" : "stream closed");
  }
}

}  // namespace
}  // namespace oci

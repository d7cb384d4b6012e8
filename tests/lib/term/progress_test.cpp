/*
 * Tests the transfer progress display. The first tests cover the pure formatting: sizes in binary
 * units, blob labels cut to thirty bytes, and bar and spinner lines fitted to a width. The later
 * ones drive Progress and Spinner with Manual options, which use a fake clock and no refresh
 * thread. Then nothing is written except by Refresh, Wait or Stop, and the output string can be
 * compared exactly. CountingReader links a Stream to a Bar, so reads, errors and early destruction
 * update the bar. The last tests use real refresh threads and a pseudo-terminal.
 */
#include "lib/term/progress.h"

#include <fcntl.h>
#include <locale.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <wchar.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ext/stdio_filebuf.h>
#include <future>
#include <mutex>
#include <sstream>

#include "lib/base/utf8.h"

namespace term {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The two symbols that spinner frames are made of.
const std::string kDot = "\u2219", kBall = "\u25CF";

std::string Spaces(int n) { return std::string(static_cast<size_t>(n), ' '); }

// A clock that moves only when told to.
struct FakeClock {
  // Atomic so that a display thread can read the time while a test advances it.
  std::atomic<int64_t> ns{1'000'000'000};
  Clock AsClock() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns.load())); };
  }
  void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

// With the refresh thread off, output appears only on explicit Refresh, Wait or Stop calls, and
// elapsed times are the fake clock's, so lines are predictable.
DisplayOptions Manual(std::ostream& out, FakeClock& clock, bool terminal, int width = 80) {
  DisplayOptions o;
  o.out = &out;
  o.terminal = terminal;
  o.width = [width] { return width; };
  o.clock = clock.AsClock();
  o.refresh_thread = false;
  return o;
}

// Runs f on another thread and ends the test run at once when f blocks.
template <class F>
void Within(std::chrono::seconds limit, F f) {
  // A future from std::async blocks in its destructor until f ends. A hung f would therefore hang
  // the test, so the whole run is aborted instead.
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "blocked for %llds\n", static_cast<long long>(limit.count()));
    std::abort();
  }
}

// The stream interface that CountingReader is instantiated with in these tests.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual base::Result<size_t> Read(char* buf, size_t size) = 0;
};

// Gives `size` bytes in reads of at most `chunk`, then fails when `fail` is set.
class Source : public Stream {
 public:
  // Never writes into the buffer; only the byte counts matter to the bars.
  Source(size_t size, size_t chunk, bool fail = false) : left_(size), chunk_(chunk), fail_(fail) {}
  base::Result<size_t> Read(char*, size_t size) override {
    if (left_ == 0) {
      if (fail_) return base::Fail("connection reset");
      return size_t{0};
    }
    // With size 100 and chunk 30, reads return 30, 30, 30 and 10, then 0, or an error when `fail`
    // is set.
    size_t n = std::min({size, chunk_, left_});
    left_ -= n;
    return n;
  }

 private:
  size_t left_, chunk_;
  bool fail_;
};

// Stops at the first error or at the end and returns the bytes read before it.
size_t Drain(Stream& s) {
  char buf[64];
  size_t total = 0;
  for (;;) {
    auto n = s.Read(buf, sizeof buf);
    if (!n || *n == 0) return total;
    total += *n;
  }
}

// Units change at each power of 1024. 1048575 bytes is 1023.999 KiB and rounds to "1024.00 KiB"
// rather than moving up to MiB.
TEST(ProgressTest, SizesInBinaryUnits) {
  struct Case {
    int64_t bytes;
    std::string want;
  } cases[] = {
      {0, "0.00 b"},
      {768, "768.00 b"},
      {1023, "1023.00 b"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {1048575, "1024.00 KiB"},
      {1048576, "1.00 MiB"},
      {1073741823, "1024.00 MiB"},
      {1073741824, "1.00 GiB"},
      {1099511627775, "1024.00 GiB"},
      {1099511627776, "1.00 TiB"},
      {5 * 1099511627776 + 1099511627776 / 4, "5.25 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSize(c.bytes), c.want) << c.bytes;
}

// "e" and a combining acute accent: one column.
const std::string kAcute = "e\xCC\x81";

// Labels of up to 30 bytes are kept whole. Longer ones become "..." plus the last 27 bytes, with
// the cut moved forward to a character boundary. An empty title falls back to the digest's tail.
TEST(ProgressTest, LabelsAreCutToThirtyBytesBetweenCharacters) {
  const std::string digest = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string cyrillic;  // twenty two-byte letters
  for (int i = 0; i < 20; ++i) cyrillic += "\xD0\xB4";
  std::string cjk15;  // fifteen wide characters of three bytes
  for (int i = 0; i < 15; ++i) cjk15 += "\xE5\xAD\x97";
  std::string acutes;  // letters of a combining accent each
  for (int i = 0; i < 30; ++i) acutes += kAcute;
  struct Case {
    std::string title, want;
  } cases[] = {
      {"weights/model.safetensors", "weights/model.safetensors"},
      {std::string(30, 'x'), std::string(30, 'x')},
      {"a" + std::string(30, 'y'), "..." + std::string(27, 'y')},
      {"", "...56789abcdef0123456789abcdef"},
      // 44 bytes: the last 27 begin inside a letter, so the cut moves on.
      {cyrillic + ".bin", "..." + cyrillic.substr(0, 11 * 2) + ".bin"},
      {"dir-" + std::string(20, 'z') + "\xC3\xA9" + "123456789.bin",
       "..." + std::string(12, 'z') + "\xC3\xA9" + "123456789.bin"},
      {cjk15, "..." + cjk15.substr(0, 9 * 3)},
      {cjk15 + ".x", "..." + cjk15.substr(0, 8 * 3) + ".x"},
      // Cut at an accent: it goes with its letter.
      {acutes + "z", "..." + acutes.substr(0, 8 * kAcute.size()) + "z"},
      // Control characters and bytes that are no UTF-8 are shown as U+FFFD,
      // after the cut.
      {"a\x1b[2J\nb\xFF",
       "a\xEF\xBF\xBD[2J\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"\x1b]0;" + std::string(30, 'x') + "\a", "..." + std::string(26, 'x') + "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(BlobLabel(c.title, digest), c.want) << c.title;
  // The digest fallback fills the full 30 bytes.
  EXPECT_EQ(BlobLabel("", digest).size(), 30u);
}

// Columns as the C library's wcswidth counts them, to check lines against.
int Wcswidth(const std::string& s) {
  // uselocale changes only this thread's locale, so other threads are not affected. -2 reports
  // that there is no locale to measure with, and -1 reports bytes that do not convert.
  locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) return -2;
  locale_t old = uselocale(loc);
  std::wstring w(s.size() + 1, L'\0');
  size_t n = mbstowcs(w.data(), s.c_str(), w.size());
  int cols = n == static_cast<size_t>(-1) ? -1 : wcswidth(w.c_str(), n);
  uselocale(old);
  freelocale(loc);
  return cols;
}

TEST(ProgressTest, LinesOfWideAndCombiningNamesKeepToTheWidth) {
  // Without the locale, column counts could not be checked.
  if (Wcswidth("a") == -2) GTEST_SKIP() << "no C.UTF-8 locale to measure with";
  // The title of a file in a model directory with a Chinese name.
  const std::string cjk =
      "\xE6\x9D\x83\xE9\x87\x8D/\xE6\xA8\xA1\xE5\x9E\x8B\xE6\x96\x87\xE4\xBB\xB6\xE7\xAC\xAC"
      "\xE4\xB8\x80\xE9\x83\xA8\xE5\x88\x86\xE5\x85\xB1\xE4\xB8\x89\xE9\x83\xA8\xE5\x88\x86"
      "\xE4\xB9\x8B\xE4\xB8\x80.safetensors";  // 权重/模型文件第一部分共三部分之一.safetensors
  // Its label: the last 27 bytes, in 22 columns; five spaces and the colon.
  const std::string tail = "\xE4\xB8\x89\xE9\x83\xA8\xE5\x88\x86\xE4\xB9\x8B\xE4\xB8\x80.safetensors";
  // The label "..." plus the 27-byte tail is 30 bytes but 25 columns, so five spaces pad it to 30
  // columns. At width 100 the bar gets 37 cells: 18 filled, the head and 18 empty.
  EXPECT_EQ(BarLine(BlobLabel(cjk, ""), 768, 1536, 2s, false, 100), "..." + tail + "     :768.00 b / 1.50 KiB  " +
                                                                        std::string(18, '=') + ">" +
                                                                        std::string(18, '-') + "  50 % | 2s");

  std::string combining = "mode" + kAcute + "les/";
  for (int i = 0; i < 8; ++i) combining += "v" + kAcute + "rsion-";
  const std::string names[] = {cjk, combining, "weights/model-00001-of-00004.safetensors", "\xE5\xAD\x97"};
  for (const std::string& name : names) {
    // Widths from roomy down to a single column. The line must never exceed the width, and from 57
    // columns up it must fill it exactly.
    for (int width : {100, 80, 57, 40, 31, 30, 12, 2, 1}) {
      for (int64_t count : {0, 768, 1536}) {
        std::string line = BarLine(BlobLabel(name, ""), count, 1536, 2s, count == 1536, width);
        EXPECT_TRUE(base::IsValidUTF8(line)) << line;
        int cols = Wcswidth(line);
        EXPECT_GE(cols, 0) << line;
        EXPECT_LE(cols, width) << line;
        if (width >= 57) {
          EXPECT_EQ(cols, width) << "the bar takes the room left: " << line;
        }
      }
    }
  }
}

TEST(ProgressTest, BarLineLayout) {
  // "model.safetensors" takes 17 columns and is padded to 30 before the colon. At width 80 the bar
  // gets 80 - 31 - 19 - 2 - 11 = 17 cells, 8 filled, the head and 8 empty.
  const std::string name = "model.safetensors" + Spaces(13) + ":";
  struct Case {
    const char* what;
    int64_t count, total;
    std::chrono::nanoseconds elapsed;
    bool complete;
    int width;
    std::string want;
  } cases[] = {
      {"half of 1536 bytes", 768, 1536, 2s, false, 80, name + "768.00 b / 1.50 KiB  ========>--------  50 % | 2s"},
      {"nothing read yet", 0, 1536, 5s, false, 80, name + "0.00 b / 1.50 KiB  --------------------  0 % | 0s"},
      {"complete", 1536, 1536, 3s, true, 80, name + "1.50 KiB / 1.50 KiB  ================  100 % | 0s"},
      {"aborted part way", 1536, 3072, 1s, false, 80, name + "1.50 KiB / 3.00 KiB  ========>--------  50 % | 1s"},
      {"the head alone", 1, 20, 1s, false, 80, name + "1.00 b / 20.00 b  >-------------------  5 % | 19s"},
      {"seconds left", 1, 46, 1s, false, 80, name + "1.00 b / 46.00 b  --------------------  2 % | 45s"},
      {"minutes left", 1, 66, 1s, false, 80, name + "1.00 b / 66.00 b  -------------------  2 % | 1m5s"},
      {"hours left", 1, 7208, 1s, false, 80, name + "1.00 b / 7.04 KiB  ----------------  0 % | 2h0m7s"},
      {"time left truncated", 2, 5, 1s, false, 72, name + "2.00 b / 5.00 b  ====>--------  40 % | 1s"},
      {"bar without room for its spaces", 0, 100, 0s, false, 59, name + "0.00 b / 100.00 b - 0 % | 0s"},
      {"no room for a bar", 0, 100, 0s, false, 56, name + "0.00 b / 100.00 b0 % | 0s"},
      {"texts cut to the width", 0, 100, 0s, false, 50, name + "0.00 b / 100.00 b0\u2026"},
      {"size 0 is blank", 0, 0, 1s, false, 80, ""},
  };
  // "modèle.bin" is 11 bytes but 10 columns, so 20 spaces pad it to 30 columns.
  EXPECT_EQ(BarLine("mod\xC3\xA8le.bin", 768, 1536, 2s, false, 80),
            "mod\xC3\xA8le.bin" + Spaces(20) + ":768.00 b / 1.50 KiB  ========>--------  50 % | 2s")
      << "the label is padded by columns";
  for (const auto& c : cases) {
    EXPECT_EQ(BarLine("model.safetensors", c.count, c.total, c.elapsed, c.complete, c.width), c.want) << c.what;
  }
}

// The frame sits in a fixed field after the message. Frame 4 draws like frame 0, and frame 6 like
// frame 1.
TEST(ProgressTest, SpinnerFramesAndWidths) {
  const std::string msg = "Preparing download";
  auto frame = [&](std::string f) { return msg + "  " + Spaces(8) + f + Spaces(9) + " "; };
  EXPECT_EQ(SpinnerLine(msg, 0, 80), frame(kDot + kDot + kDot));
  EXPECT_EQ(SpinnerLine(msg, 1, 80), frame(kBall + kDot + kDot));
  EXPECT_EQ(SpinnerLine(msg, 2, 80), frame(kDot + kBall + kDot));
  EXPECT_EQ(SpinnerLine(msg, 3, 80), frame(kDot + kDot + kBall));
  EXPECT_EQ(SpinnerLine(msg, 4, 80), frame(kDot + kDot + kDot));
  EXPECT_EQ(SpinnerLine(msg, 6, 80), frame(kBall + kDot + kDot)) << "frames repeat";

  struct Case {
    int width;
    std::string want;
  } cases[] = {
      {20, msg + " "},  // off a terminal: message length plus 2
      {25, msg + "  " + kDot + kDot + kDot + "  "},
      {23, msg + "     "},  // a frame that does not fit is not drawn
      {10, "Preparing\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(SpinnerLine(msg, 0, c.width), c.want) << c.width;
}

// c completes first but is not written until a, above it, is final, so the output keeps the order
// of creation. The zero-size bar completes at once and shows as an empty line, hence the "\n\n".
TEST(ProgressTest, OffATerminalEachLineIsWrittenOnceWhenFinal) {
  FakeClock clock;
  std::ostringstream out;
  Progress p(Manual(out, clock, false));
  auto a = p.AddBlobBar("a.bin", "", 100);
  auto empty = p.AddBlobBar("empty", "", 0);
  auto c = p.AddBlobBar("c.bin", "", 50);
  EXPECT_TRUE(empty->Completed()) << "a blob of size 0 is complete at once";

  c->Advance(50);
  p.Refresh();
  EXPECT_EQ(out.str(), "") << "lines keep their order";
  a->Advance(60);
  clock.Advance(1s);
  a->Advance(40);
  EXPECT_TRUE(a->Completed());
  Within(5s, [&] { p.Wait(); });

  std::string want = BarLine("a.bin", 100, 100, 1s, true, 80) + "\n\n" + BarLine("c.bin", 50, 50, 0s, true, 80) + "\n";
  EXPECT_EQ(out.str(), want);
  EXPECT_THAT(out.str(), Not(HasSubstr("\x1b")));
  // Lines already written are not written again.
  p.Wait();
  EXPECT_EQ(out.str(), want) << "a second wait draws nothing";
}

// Each line is cleared ("\r\x1b[2K") before it is drawn, and a redraw first moves the cursor up
// over the lines still open.
TEST(ProgressTest, OnATerminalLinesAreRedrawnInPlace) {
  FakeClock clock;
  std::ostringstream out;
  Progress p(Manual(out, clock, true, 72));
  auto a = p.AddBlobBar("a.bin", "", 10);
  auto b = p.AddBlobBar("b.bin", "", 10);
  p.Refresh();
  const std::string a0 = BarLine("a.bin", 0, 10, 0s, false, 72), b0 = BarLine("b.bin", 0, 10, 0s, false, 72);
  EXPECT_EQ(out.str(), "\r\x1b[2K" + a0 + "\n\r\x1b[2K" + b0 + "\n");

  out.str("");
  a->Advance(10);
  b->Advance(5);
  clock.Advance(1s);
  p.Refresh();
  const std::string a1 = BarLine("a.bin", 10, 10, 0s, true, 72), b1 = BarLine("b.bin", 5, 10, 1s, false, 72);
  EXPECT_EQ(out.str(), "\x1b[2A\r\x1b[2K" + a1 + "\n\r\x1b[2K" + b1 + "\n");

  // The finished line at the top stays as drawn; only the one below moves.
  out.str("");
  b->Advance(5);
  Within(5s, [&] { p.Wait(); });
  // a was final at the last refresh, so the cursor moves up one line only, over b.
  EXPECT_EQ(out.str(), "\x1b[1A\r\x1b[2K" + BarLine("b.bin", 10, 10, 1s, true, 72) + "\n");
}

// The failed bar stops at the 100 bytes read before the error, with 0s elapsed. The cancelled bar
// stops at 30 bytes when its reader is destroyed after the clock moved 1s. ok reaches its total.
TEST(ProgressTest, FailedTransfersEndTheirBars) {
  FakeClock clock;
  std::ostringstream out;
  Progress p(Manual(out, clock, false));

  auto failed = p.AddBlobBar("failed.bin", "", 200);
  auto cancelled = p.AddBlobBar("cancelled.bin", "", 200);
  auto ok = p.AddBlobBar("ok.bin", "", 100);
  {
    // This reader owns its source; the reader at 1117 wraps one that lives outside it.
    CountingReader<Stream> r(std::make_unique<Source>(100, 30, true), failed);
    EXPECT_EQ(Drain(r), 100u);
    EXPECT_TRUE(failed->Ended()) << "a read error ends the bar";
  }
  {
    CountingReader<Stream> r(std::make_unique<Source>(200, 30), cancelled);
    char buf[30];
    ASSERT_TRUE(r.Read(buf, sizeof buf).has_value());
    clock.Advance(1s);
  }  // given up before the end
  Source whole(100, 64);
  {
    CountingReader<Stream> r(whole, ok);
    EXPECT_EQ(Drain(r), 100u);
  }
  Within(5s, [&] { p.Wait(); });

  EXPECT_FALSE(failed->Completed());
  EXPECT_FALSE(cancelled->Completed());
  EXPECT_TRUE(ok->Completed());
  EXPECT_EQ(out.str(), BarLine("failed.bin", 100, 200, 0s, false, 80) + "\n" +
                           BarLine("cancelled.bin", 30, 200, 1s, false, 80) + "\n" +
                           BarLine("ok.bin", 100, 100, 1s, true, 80) + "\n");
  // A bar that ended early still shows how far it got.
  EXPECT_THAT(out.str(), HasSubstr("  ========>--------  50 % | 0s"));
}

// Stop writes the open bar with its count so far and ends it. Bars added afterwards are never
// drawn, even when complete.
TEST(ProgressTest, StopEndsOpenBarsAndLaterBarsShowNowhere) {
  FakeClock clock;
  std::ostringstream out;
  Progress p(Manual(out, clock, false));
  auto open = p.AddBlobBar("open.bin", "", 10);
  open->Advance(4);
  Within(5s, [&] { p.Stop(); });
  EXPECT_TRUE(open->Ended());
  EXPECT_EQ(out.str(), BarLine("open.bin", 4, 10, 0s, false, 80) + "\n");
  auto late = p.AddBlobBar("late.bin", "", 10);
  late->Advance(10);
  p.Refresh();
  EXPECT_EQ(out.str(), BarLine("open.bin", 4, 10, 0s, false, 80) + "\n");
}

// Off a terminal the line is written once and Stop adds nothing, even when called twice. On a
// terminal Stop redraws the line in place with frame 1.
TEST(ProgressTest, SpinnerLines) {
  FakeClock clock;
  {
    std::ostringstream out;
    Spinner s("Preparing download", Manual(out, clock, false));
    EXPECT_EQ(out.str(), "Preparing download \n") << "a frameless line is shown at once";
    s.Stop();
    EXPECT_EQ(out.str(), "Preparing download \n");
    s.Stop();
    EXPECT_EQ(out.str(), "Preparing download \n");
  }
  {
    std::ostringstream out;
    Spinner s("Preparing download", Manual(out, clock, true, 80));
    EXPECT_EQ(out.str(), "\r\x1b[2K" + SpinnerLine("Preparing download", 0, 80) + "\n") << "drawn at once";
    s.Stop();
    EXPECT_EQ(out.str(), "\r\x1b[2K" + SpinnerLine("Preparing download", 0, 80) + "\n\x1b[1A\r\x1b[2K" +
                             SpinnerLine("Preparing download", 1, 80) + "\n");
  }
}

// An output that the test may read while the display thread writes to it.
class SharedBuf : public std::streambuf {
 public:
  // The lock lets the test read while the spinner's thread appends.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    // Single characters go through xsputn, so they share its lock.
    if (c != traits_type::eof()) xsputn(reinterpret_cast<const char*>(&c), 1);
    return c;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Frames change only by the refresh thread, every 1 ms. The test waits up to 60 s until each of
// frames 0 to 3 has appeared.
TEST(ProgressTest, SpinnerTurnsOnItsOwnThread) {
  SharedBuf buf;
  std::ostream out(&buf);
  DisplayOptions o;
  o.out = &out;
  o.terminal = true;
  o.width = [] { return 80; };
  o.refresh = 1ms;
  Spinner s("Working", o);
  // Turned by its thread alone, however long a busy machine makes it wait.
  auto all_frames = [&] {
    std::string text = buf.Text();
    for (size_t f = 0; f < 4; ++f)
      if (text.find(SpinnerLine("Working", f, 80)) == std::string::npos) return false;
    return true;
  };
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !all_frames() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(1ms);
  s.Stop();
  EXPECT_TRUE(all_frames()) << buf.Text();
}

// Three threads read 1 MiB each through counting readers while the display refreshes every
// millisecond on its own thread.
TEST(ProgressTest, ThreeTransfersAtOnce) {
  std::ostringstream out;
  DisplayOptions o;
  o.out = &out;
  o.terminal = true;
  o.width = [] { return 90; };
  o.refresh = 1ms;
  Progress p(o);

  const size_t kSize = 1 << 20;
  std::vector<std::thread> transfers;
  std::vector<std::shared_ptr<Bar>> bars;
  for (int i = 0; i < 3; ++i) {
    bars.push_back(p.AddBlobBar("layer-" + std::to_string(i), "", kSize));
    // Source yields 1000 bytes per read, so the pause condition holds about once in 100 reads,
    // giving the display time to draw mid-transfer.
    transfers.emplace_back([bar = bars.back(), kSize] {
      CountingReader<Stream> r(std::make_unique<Source>(kSize, 1000), bar);
      char buf[4096];
      while (true) {
        auto n = r.Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        if (bar->Count() % 100000 < 1000) std::this_thread::sleep_for(1ms);
      }
    });
  }
  Within(30s, [&] { p.Wait(); });
  for (auto& t : transfers) t.join();

  for (const auto& bar : bars) {
    EXPECT_TRUE(bar->Completed());
    EXPECT_EQ(bar->Count(), static_cast<int64_t>(kSize));
  }
  std::string text = out.str();
  // The last drawing holds the three lines complete, in the order made.
  size_t last = std::string::npos;
  // Searching backwards for the last drawing of each completed line, layer 2 down to 0, each must
  // lie before the one made after it.
  for (int i = 2; i >= 0; --i) {
    // "layer-N" is 7 columns, padded by 23 spaces to the 30-column label.
    std::string done = "layer-" + std::to_string(i) + Spaces(23) + ":1.00 MiB / 1.00 MiB";
    size_t at = text.rfind(done);
    ASSERT_NE(at, std::string::npos) << done;
    EXPECT_THAT(text.substr(at), HasSubstr("100 % | 0s"));
    if (last != std::string::npos) {
      EXPECT_LT(at, last);
    }
    last = at;
  }
}

// The display learns from the descriptor whether it writes to a terminal, and
// the terminal's width.
TEST(ProgressTest, DisplayOnAPseudoTerminal) {
  // A 100-column pseudo-terminal. Raw mode turns off output processing, so the master reads
  // exactly the bytes the display wrote and the line length can be measured.
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 30;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  termios raw{};
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);

  {
    __gnu_cxx::stdio_filebuf<char> buf(slave, std::ios::out);
    std::ostream tty(&buf);
    // DisplayFor reads the terminal flag and the width from the descriptor.
    DisplayOptions o = DisplayFor(slave, tty);
    EXPECT_TRUE(o.terminal);
    EXPECT_EQ(o.width(), 100);
    o.refresh_thread = false;
    Progress p(o);
    auto bar = p.AddBlobBar("weights.bin", "", 2048);
    bar->Advance(2048);
    p.Wait();
  }  // closes the slave

  std::string got;
  char chunk[512];
  for (;;) {
    ssize_t n = read(master, chunk, sizeof chunk);
    if (n <= 0) break;  // EIO once the slave is closed
    got.append(chunk, static_cast<size_t>(n));
  }
  close(master);
  // The first line after the label, up to its newline, must fill the 100 columns.
  std::string line = got.substr(got.find("weights.bin"));
  line = line.substr(0, line.find('\n'));
  EXPECT_EQ(line.size(), 100u);
  EXPECT_THAT(line, HasSubstr(":2.00 KiB / 2.00 KiB  ===="));
  EXPECT_THAT(got, HasSubstr("\r\x1b[2K"));

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::ostringstream sink;
  // A pipe is not a terminal.
  EXPECT_FALSE(DisplayFor(fds[1], sink).terminal);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace term

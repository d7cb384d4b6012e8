/*
 * Draws progress bars and spinners to a stream. Progress keeps a list of Bar objects, which
 * callers advance, complete or abort from any thread, and redraws them from a refresh thread or on
 * Refresh. On a terminal, each draw moves the cursor up over the lines still open and rewrites
 * them; elsewhere, each bar is written once, in order, when it is final. Bars and Progress share
 * one mutex, one clock and two condition variables through Bar::Shared, so a bar's end wakes Wait.
 * Shutdown stops the thread, draws one last time, and after that new bars are not drawn.
 */
#include "lib/term/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "lib/base/duration.h"
#include "lib/term/width.h"

namespace term {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

// Held by Progress and by every Bar through shared_ptr, so a bar ended after its Progress is gone
// still has a mutex to lock.
struct Bar::Shared {
  std::mutex mu;
  std::condition_variable ended;  // a bar ended
  std::condition_variable tick;   // the display is asked to stop
  Clock clock;
};

namespace {

constexpr int kLabelWidth = 30;

// Cuts a text too wide for `width` columns to end in an ellipsis there.
std::string Fit(std::string s, int width) {
  // For example, width 10 and a 12-column text keep a prefix of at most 9 columns and add the
  // ellipsis.
  if (DisplayWidth(s) <= width) return s;
  if (width <= 0) return "";
  std::string out(WidthPrefix(s, width - 1));
  out += "\u2026";
  return out;
}

std::string FormatTimeLeft(int64_t count, int64_t total, nanoseconds elapsed) {
  if (count <= 0) return "0s";
  // Time per byte so far, times the bytes left. This is done in 128 bits so a large product cannot
  // overflow, and the result is capped so the seconds fit. For example, 2 s for 500 of 1000 bytes
  // gives 4 ms per byte, so 2 s are left.
  auto per_byte =
      static_cast<__int128>(std::llround(static_cast<double>(elapsed.count()) / static_cast<double>(count)));
  __int128 left = per_byte * (total - count);
  int64_t seconds = static_cast<int64_t>(std::min<__int128>(left / 1'000'000'000, INT64_MAX / 1'000'000'000));
  return base::FormatDuration(std::chrono::seconds(seconds));
}

int TerminalWidth(int fd) {
  winsize ws{};
  // Returns 0 when the size is unknown, for example when fd is not a terminal; Draw then keeps its
  // fallback width.
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace

DisplayOptions DisplayFor(int fd, std::ostream& out) {
  DisplayOptions options;
  options.out = &out;
  options.terminal = isatty(fd) == 1;
  options.width = [fd] { return TerminalWidth(fd); };
  return options;
}

DisplayOptions StdoutDisplay() { return DisplayFor(STDOUT_FILENO, std::cout); }

std::string FormatSize(int64_t bytes) {
  static constexpr struct {
    int64_t unit;
    const char* name;
  } kUnits[] = {{1LL << 40, "TiB"}, {1LL << 30, "GiB"}, {1LL << 20, "MiB"}, {1LL << 10, "KiB"}};
  int64_t unit = 1;
  const char* name = "b";
  for (const auto& u : kUnits) {
    // Units are tried largest first, and the first unit not above the count wins. So 1536 bytes
    // prints as "1.50 KiB", and anything below 1024 prints with unit b.
    if (bytes >= u.unit) {
      unit = u.unit;
      name = u.name;
      break;
    }
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %s", static_cast<double>(bytes) / static_cast<double>(unit), name);
  return buf;
}

std::string BlobLabel(std::string_view title, std::string_view digest) {
  std::string_view label = title.empty() ? digest : title;
  // Cut by bytes, and only then made printable: a control byte or a byte
  // that is no UTF-8 counts one byte and shows in one column.
  if (label.size() <= static_cast<size_t>(kLabelWidth)) return Printable(label);
  // Keeps the last kLabelWidth - 3 bytes behind three dots, which makes 30 bytes before escaping.
  return "..." + Printable(ByteSuffix(label, kLabelWidth - 3));
}

std::string BarLine(std::string_view label, int64_t count, int64_t total, nanoseconds elapsed, bool complete,
                    int width) {
  // A zero or unknown total draws nothing. The count is clamped so the percent and the fill stay
  // within 0 to 100.
  if (total <= 0) return "";
  count = std::clamp<int64_t>(count, 0, total);

  std::string name(label);
  // Pads the label to 30 columns so the colons line up across bars. A longer label is not cut
  // here.
  name.append(static_cast<size_t>(std::max(0, kLabelWidth - DisplayWidth(label))), ' ');
  name += ':';
  std::string counters = FormatSize(count) + " / " + FormatSize(total);
  std::string percent =
      std::to_string(std::llround(100.0 * static_cast<double>(count) / static_cast<double>(total))) + " %";
  std::string left = FormatTimeLeft(count, total, elapsed);

  // These are the columns left for the bar after the name, the counters, the percent, the 3
  // columns of " | " and the time left. With 4 or more columns, two go to the spaces around the
  // bar and two to its own edge spaces. The rest, inner, holds the marks.
  int rest = width - DisplayWidth(name) - DisplayWidth(counters) - DisplayWidth(percent) - 3 - DisplayWidth(left);
  std::string bar;
  int bar_width = rest >= 4 ? rest - 2 : std::max(rest, 0);
  if (bar_width >= 2) {
    int inner = bar_width - 2;
    // For example, inner 10 at 35 of 100 rounds to 4 filled: three =, one >, then six -. A
    // complete bar is all =, even where rounding fell short.
    auto filled = static_cast<int>(
        std::llround(static_cast<double>(inner) * static_cast<double>(count) / static_cast<double>(total)));
    bar = " ";
    if (complete) {
      bar.append(static_cast<size_t>(inner), '=');
      filled = inner;
    } else if (filled > 0) {
      bar.append(static_cast<size_t>(filled - 1), '=');
      bar += '>';
    }
    bar.append(static_cast<size_t>(inner - filled), '-');
    bar += ' ';
  } else {
    // With fewer than 2 columns, the bar's place is filled with spaces.
    bar.assign(static_cast<size_t>(bar_width), ' ');
  }
  if (rest >= 4) bar = " " + bar + " ";

  return Fit(name + counters + bar + percent + " | " + left, width);
}

std::string SpinnerLine(std::string_view message, size_t frame, int width) {
  std::string line(message);
  line += ' ';
  int rest = width - DisplayWidth(line);
  if (rest >= 2) {
    // The frame field is the message width plus 2, capped to leave 2 edge columns. A frame wider
    // than the field becomes blanks, so a narrow line is the same in every frame.
    int field = std::min(DisplayWidth(message) + 2, rest - 2);
    std::string_view f = kSpinnerFrames[frame % kSpinnerFrames.size()];
    int fw = DisplayWidth(f);
    line += ' ';
    if (fw <= field) {
      int spare = field - fw;
      // Spare columns go half before the frame and the odd one after it: a spare of 3 gives 1
      // before and 2 after.
      line.append(static_cast<size_t>(spare / 2), ' ');
      line += f;
      line.append(static_cast<size_t>(spare - spare / 2), ' ');
    } else {
      line.append(static_cast<size_t>(field), ' ');
    }
    line += ' ';
  }
  return Fit(std::move(line), width);
}

Bar::Bar(std::shared_ptr<Shared> shared, Kind kind, std::string text, int64_t total, steady_clock::time_point start)
    : shared_(std::move(shared)), kind_(kind), text_(std::move(text)), total_(total), start_(start) {}

void Bar::Advance(int64_t n) {
  if (n <= 0 || Ended()) return;
  // fetch_add returns the old count, so now includes n. A bar with no total ends only through
  // Complete or Abort.
  int64_t now = count_.fetch_add(n) + n;
  if (total_ > 0 && now >= total_) End(kComplete);
}

void Bar::Complete() { End(kComplete); }

void Bar::Abort() { End(kAborted); }

void Bar::End(State state) {
  int open = kOpen;
  // Stamp the time first so that a drawer that sees the bar ended sees it too.
  int64_t stamp = shared_->clock().time_since_epoch().count();
  std::lock_guard lock(shared_->mu);
  // Only the first end counts: a later Complete or Abort keeps the state and end time of the
  // first.
  if (!state_.compare_exchange_strong(open, state)) return;
  end_ns_.store(stamp);
  shared_->ended.notify_all();
}

bool Bar::Final(int width) const {
  // A spinner too narrow for its frame never changes: showing it at once
  // tells a log what is under way.
  if (kind_ == kSpinner && SpinnerLine(text_, 0, width) == SpinnerLine(text_, 1, width)) return true;
  return Ended();
}

std::string Bar::Render(steady_clock::time_point now, int width) {
  if (kind_ == kSpinner) return SpinnerLine(text_, frame_++, width);
  // An ended bar's time is frozen at its end, so the time left that it shows stops changing.
  if (Ended()) now = steady_clock::time_point(steady_clock::duration(end_ns_.load()));
  return BarLine(text_, count_.load(), total_, std::max(nanoseconds(0), now - start_), Completed(), width);
}

Progress::Progress(DisplayOptions options, int fallback_width)
    : options_(std::move(options)), fallback_width_(fallback_width), shared_(std::make_shared<Bar::Shared>()) {
  // Without a clock in the options, the steady clock is used. Bars stamp their start and end with
  // the same clock.
  shared_->clock = options_.clock ? options_.clock : [] { return steady_clock::now(); };
  if (options_.refresh_thread) thread_ = std::thread([this] { Loop(); });
}

Progress::~Progress() { Stop(); }

std::shared_ptr<Bar> Progress::Add(Bar::Kind kind, std::string text, int64_t total) {
  auto bar = std::make_shared<Bar>(shared_, kind, std::move(text), total, shared_->clock());
  std::lock_guard lock(shared_->mu);
  // After shutdown, a new bar is still returned but is never drawn or waited for.
  if (!shut_) bars_.push_back(bar);
  return bar;
}

std::shared_ptr<Bar> Progress::AddBlobBar(std::string_view title, std::string_view digest, int64_t size) {
  auto bar = Add(Bar::kBlob, BlobLabel(title, digest), size);
  // A blob of size 0 or unknown size ends at once: BarLine draws nothing for it, and Advance could
  // never complete it.
  if (size <= 0) bar->Complete();
  return bar;
}

void Progress::Loop() {
  std::unique_lock lock(shared_->mu);
  while (!stopping_) {
    // With a predicate, wait_for returns true once stopping_ is set and false on timeout. Only a
    // timeout leads to a draw, which runs under the lock.
    if (shared_->tick.wait_for(lock, options_.refresh, [this] { return stopping_; })) break;
    Draw(false);
  }
}

void Progress::Refresh() {
  std::lock_guard lock(shared_->mu);
  if (!shut_) Draw(false);
}

void Progress::Draw(bool last) {
  if (!options_.out) return;
  int width = fallback_width_;
  // The callback's width is used only on a terminal and only when it is positive.
  if (options_.terminal && options_.width) {
    if (int w = options_.width(); w > 0) width = w;
  }
  auto now = shared_->clock();
  std::string out;
  if (options_.terminal) {
    if (drawn_ > 0) out += "\x1b[" + std::to_string(drawn_) + "A";
    size_t i = settled_;
    for (; i < bars_.size(); ++i) {
      bool ended = bars_[i]->Ended();
      out += "\r\x1b[2K" + bars_[i]->Render(now, width) + "\n";
      // settled_ moves only over a leading run of ended bars. An ended bar after an open one is
      // still redrawn, and lines above settled_ are never touched again.
      if (ended && i == settled_) ++settled_;
    }
    drawn_ = bars_.size() - settled_;
  } else {
    // Off a terminal nothing is rewritten. An unfinished bar holds back every bar after it until
    // the last draw writes them all.
    for (; settled_ < bars_.size(); ++settled_) {
      Bar& bar = *bars_[settled_];
      if (!last && !bar.Final(width)) break;
      out += bar.Render(now, width) + "\n";
    }
  }
  if (out.empty()) return;
  options_.out->write(out.data(), static_cast<std::streamsize>(out.size()));
  options_.out->flush();
}

void Progress::Shutdown() {
  // call_once makes the final draw happen once, whether Shutdown is reached from Wait, Stop or the
  // destructor. The thread is joined outside the lock because Loop takes that lock.
  std::call_once(shutdown_once_, [this] {
    {
      std::lock_guard lock(shared_->mu);
      stopping_ = true;
      shared_->tick.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(shared_->mu);
    Draw(true);
    shut_ = true;
  });
}

void Progress::Wait() {
  {
    std::unique_lock lock(shared_->mu);
    // Woken by each bar that ends; returns when every bar has ended or when shut_ is already set.
    shared_->ended.wait(lock, [this] {
      return shut_ || std::all_of(bars_.begin(), bars_.end(), [](const auto& b) { return b->Ended(); });
    });
  }
  Shutdown();
}

void Progress::Stop() {
  std::vector<std::shared_ptr<Bar>> bars;
  {
    std::lock_guard lock(shared_->mu);
    bars = bars_;
  }
  // The bars are copied under the lock and aborted outside it, because End takes the mutex itself.
  // Any bar still open ends as aborted, so Wait can return.
  for (auto& bar : bars) bar->Abort();
  Wait();
}

Spinner::Spinner(std::string_view message, DisplayOptions options) {
  // At this fallback width no frame fits. So off a terminal the spinner is final at once, and
  // Refresh writes its message immediately.
  int width = DisplayWidth(message) + 2;
  progress_ = std::make_unique<Progress>(std::move(options), width);
  bar_ = progress_->Add(Bar::kSpinner, std::string(message), 0);
  progress_->Refresh();
}

Spinner::Spinner(std::string_view message) : Spinner(message, StdoutDisplay()) {}

Spinner::~Spinner() { Stop(); }

void Spinner::Stop() {
  // Complete and Shutdown each act only once, so a second Stop from the destructor draws nothing
  // new.
  bar_->Complete();
  progress_->Wait();
}

}  // namespace term

// Progress lines for blob transfers and a one-line spinner.
//
// A Progress is a set of lines drawn together on one output by a refresh
// thread of its own. Transfers add a Bar each (from any thread) and advance
// it as bytes pass; the display redraws every line in place on a terminal.
// Elsewhere (a file, a pipe) no cursor control is written: each line is
// written once, in order, when it is final.
//
// A transfer makes its bar once the content is at hand and reads through a
// CountingReader, which ends the bar whatever becomes of the transfer:
//   auto bar = progress.AddBlobBar(title, digest, size);
//   term::CountingReader<oci::ReadStream> counted(content, bar);
//   return target.Push(ctx, desc, counted);
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/error.h"

namespace term {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct DisplayOptions {
  std::ostream* out = nullptr;
  // Redraw lines in place; the line width comes from `width`.
  bool terminal = false;
  // Columns of the terminal, asked on every redraw; 0 or less means unknown.
  std::function<int()> width;
  // Defaults to the steady clock. Called from transfer threads too.
  Clock clock;
  std::chrono::milliseconds refresh{150};
  // Without a thread of its own the display draws only on Refresh().
  bool refresh_thread = true;
};

// A display on `out`, which writes to `fd`: a terminal exactly when `fd` is
// one, its width taken from it.
DisplayOptions DisplayFor(int fd, std::ostream& out);
// The display on standard output.
DisplayOptions StdoutDisplay();

// Sizes in binary units with two decimals: "768.00 b", "1.50 KiB", "2.00 GiB".
std::string FormatSize(int64_t bytes);

// A blob's label: its title, else its digest; when longer than 30 bytes,
// "..." and its last 27 bytes or fewer, cut between characters (ByteSuffix).
// Made printable (term::Printable) after the cut.
std::string BlobLabel(std::string_view title, std::string_view digest);

// One progress line of at most `width` screen columns: label field, counters,
// bar, percentage and average time left. Blank when total is 0.
std::string BarLine(std::string_view label, int64_t count, int64_t total, std::chrono::nanoseconds elapsed,
                    bool complete, int width);

inline constexpr std::array<std::string_view, 5> kSpinnerFrames = {
    "\u2219\u2219\u2219", "\u25CF\u2219\u2219", "\u2219\u25CF\u2219", "\u2219\u2219\u25CF", "\u2219\u2219\u2219"};

// The spinner's line with frame number `frame` (taken modulo the frames).
std::string SpinnerLine(std::string_view message, size_t frame, int width);

class Progress;

// One line of a display. Advance, Complete and Abort may be called from any
// thread; a bar ends once, by completing or by being aborted.
class Bar {
 public:
  // Adds bytes read; reaching the total completes the bar.
  void Advance(int64_t n);
  // Ends the bar as done, its drawing filled.
  void Complete();
  // Ends an unfinished bar as it stands (a failed or cancelled transfer).
  // Does nothing to a bar that has ended.
  void Abort();
  bool Ended() const { return state_.load() != kOpen; }
  bool Completed() const { return state_.load() == kComplete; }
  int64_t Count() const { return count_.load(); }

  struct Shared;
  enum Kind { kBlob, kSpinner };
  Bar(std::shared_ptr<Shared> shared, Kind kind, std::string text, int64_t total,
      std::chrono::steady_clock::time_point start);

 private:
  friend class Progress;
  enum State { kOpen, kComplete, kAborted };
  void End(State state);
  // Whether the line, drawn at `width`, will not change any more.
  bool Final(int width) const;
  std::string Render(std::chrono::steady_clock::time_point now, int width);

  std::shared_ptr<Shared> shared_;
  const Kind kind_;
  const std::string text_;  // label or spinner message
  const int64_t total_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<int64_t> count_{0};
  std::atomic<int> state_{kOpen};
  std::atomic<int64_t> end_ns_{0};  // clock at the end, for the time left
  size_t frame_ = 0;                // next spinner frame; display thread only
};

class Progress {
 public:
  // `fallback_width` is the line width off a terminal, or when the terminal's
  // width cannot be had.
  explicit Progress(DisplayOptions options, int fallback_width = 80);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The bar of a blob of `size` bytes, labelled by BlobLabel. A blob of size
  // 0 gets a blank line that is complete at once. After the display has shut
  // down the bar is still usable but shows nowhere.
  std::shared_ptr<Bar> AddBlobBar(std::string_view title, std::string_view digest, int64_t size);

  // Returns once every bar has ended and the display has drawn for the last
  // time and shut down. Later calls return at once.
  void Wait();
  // Aborts the bars still open, then as Wait.
  void Stop();
  // Draws now.
  void Refresh();

 private:
  friend class Spinner;
  std::shared_ptr<Bar> Add(Bar::Kind kind, std::string text, int64_t total);
  void Loop();
  void Draw(bool last);  // with shared_->mu held
  void Shutdown();

  DisplayOptions options_;
  int fallback_width_;
  std::shared_ptr<Bar::Shared> shared_;
  std::vector<std::shared_ptr<Bar>> bars_;
  size_t settled_ = 0;  // leading lines drawn in their final state, never drawn again
  size_t drawn_ = 0;    // lines below them on screen, to redraw
  bool stopping_ = false;
  bool shut_ = false;
  std::once_flag shutdown_once_;
  std::thread thread_;
};

// A one-line spinner after a message, turning until Stop.
class Spinner {
 public:
  // Off a terminal the line is as wide as the message plus 2, so no frame
  // fits and the line reads as the message and a space.
  Spinner(std::string_view message, DisplayOptions options);
  // On standard output.
  explicit Spinner(std::string_view message);
  ~Spinner();
  // Draws the line for the last time and shuts its display down; a second
  // call does nothing.
  void Stop();

 private:
  std::unique_ptr<Progress> progress_;
  std::shared_ptr<Bar> bar_;
};

// Wraps a stream whose `base::Result<size_t> Read(char*, size_t)` is virtual,
// adding every read to a bar. The bar is aborted when the wrapper goes away
// unfinished, so that a failed transfer never leaves its bar open.
template <class Stream>
class CountingReader final : public Stream {
 public:
  CountingReader(std::unique_ptr<Stream> inner, std::shared_ptr<Bar> bar)
      : owned_(std::move(inner)), inner_(owned_.get()), bar_(std::move(bar)) {}
  CountingReader(Stream& inner, std::shared_ptr<Bar> bar) : inner_(&inner), bar_(std::move(bar)) {}
  ~CountingReader() override {
    if (bar_) bar_->Abort();
  }
  CountingReader(const CountingReader&) = delete;
  CountingReader& operator=(const CountingReader&) = delete;

  base::Result<size_t> Read(char* buf, size_t size) override {
    auto n = inner_->Read(buf, size);
    if (!n) {
      if (bar_) bar_->Abort();
    } else if (*n > 0 && bar_) {
      bar_->Advance(static_cast<int64_t>(*n));
    }
    return n;
  }

 private:
  std::unique_ptr<Stream> owned_;
  Stream* inner_;
  std::shared_ptr<Bar> bar_;
};

}  // namespace term

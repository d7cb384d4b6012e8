// Time as the support operations see it: the waits poll on tickers and the
// clean-ups bound themselves with limits, all through one clock so that tests
// can run them faster. The program itself always uses RealClock().
#pragma once

#include <chrono>
#include <utility>

#include "lib/base/context.h"

namespace vusk::support {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Waits until `t` on this clock; false when the context ended first.
  virtual bool SleepUntil(const base::Context& ctx, TimePoint t) const = 0;
  // A child of `parent` that ends after `d` on this clock.
  virtual std::pair<base::Context, base::CancelFunc> WithTimeout(const base::Context& parent,
                                                                 std::chrono::nanoseconds d) const = 0;
  // How long `d` on this clock lasts in real time, for limits that only take
  // a duration (the exec stream's idle limit).
  virtual std::chrono::nanoseconds RealDuration(std::chrono::nanoseconds d) const = 0;
};

const Clock& RealClock();

// Runs `factor` times faster than real time: every interval and limit taken
// from it is divided by the factor, and Now() advances that much faster.
class ScaledClock : public Clock {
 public:
  explicit ScaledClock(double factor);
  TimePoint Now() const override;
  bool SleepUntil(const base::Context& ctx, TimePoint t) const override;
  std::pair<base::Context, base::CancelFunc> WithTimeout(const base::Context& parent,
                                                         std::chrono::nanoseconds d) const override;
  std::chrono::nanoseconds RealDuration(std::chrono::nanoseconds d) const override;

 private:
  double factor_;
  TimePoint origin_;
};

// Ticks every period from its creation. Like a ticker with room for one tick,
// a tick missed while the caller was busy is delivered at once and the ones
// after it are dropped, so that the grid does not drift.
class Ticker {
 public:
  Ticker(const Clock& clock, std::chrono::nanoseconds period)
      : clock_(clock), period_(period), next_(clock.Now() + period) {}
  // Waits for the next tick; false when the context ended first.
  bool Wait(const base::Context& ctx);

 private:
  const Clock& clock_;
  std::chrono::nanoseconds period_;
  Clock::TimePoint next_;
};

}  // namespace vusk::support

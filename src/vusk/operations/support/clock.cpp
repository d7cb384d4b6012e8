/*
 * Gives the support operations a real clock and a faster scaled one, plus a ticker that waits on
 * either. ScaledClock measures scaled time from its creation instant `origin_`: Now() multiplies
 * real elapsed time by the factor, and sleeps and timeouts divide back to real durations.
 */
#include "vusk/operations/support/clock.h"

namespace vusk::support {
namespace {

class Real : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(const base::Context& ctx, TimePoint t) const override {
    auto now = Now();
    // The target has already passed, so there is no wait and the result only reports whether the
    // context has already ended.
    if (t <= now) return !ctx.Done();
    return !ctx.WaitFor(t - now);
  }
  std::pair<base::Context, base::CancelFunc> WithTimeout(const base::Context& parent,
                                                         std::chrono::nanoseconds d) const override {
    return base::WithTimeout(parent, d);
  }
  std::chrono::nanoseconds RealDuration(std::chrono::nanoseconds d) const override { return d; }
};

}  // namespace

const Clock& RealClock() {
  static const Real clock;
  return clock;
}

ScaledClock::ScaledClock(double factor) : factor_(factor), origin_(std::chrono::steady_clock::now()) {}

std::chrono::nanoseconds ScaledClock::RealDuration(std::chrono::nanoseconds d) const {
  // With factor 10, a 5 s limit lasts 500 ms of real time.
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) / factor_));
}

Clock::TimePoint ScaledClock::Now() const {
  auto real = std::chrono::steady_clock::now() - origin_;
  // Two real seconds after creation with factor 10, Now() reads origin + 20 s.
  return origin_ + std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(real.count()) * factor_));
}

bool ScaledClock::SleepUntil(const base::Context& ctx, TimePoint t) const {
  // Maps the scaled target back to real time. With factor 10, origin + 20 s becomes origin + 2 s.
  auto real_target = origin_ + RealDuration(t - origin_);
  auto now = std::chrono::steady_clock::now();
  if (real_target <= now) return !ctx.Done();
  return !ctx.WaitFor(real_target - now);
}

std::pair<base::Context, base::CancelFunc> ScaledClock::WithTimeout(const base::Context& parent,
                                                                    std::chrono::nanoseconds d) const {
  return base::WithTimeout(parent, RealDuration(d));
}

bool Ticker::Wait(const base::Context& ctx) {
  if (ctx.Done()) return false;
  if (!clock_.SleepUntil(ctx, next_)) return false;
  auto now = clock_.Now();
  while (next_ <= now) next_ += period_;
  return true;
}

}  // namespace vusk::support

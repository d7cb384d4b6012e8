// Cancellation and deadlines for blocking calls. Contexts form a tree: a child
// of WithCancel, WithDeadline or WithTimeout is done when its parent is, when
// its cancel function is called or when its deadline passes; every child
// carries its parent's values. A Context is a cheap handle; copies share one
// state. Every blocking call takes one first and returns Err() once it is
// done.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "lib/base/error.h"

namespace base {

namespace context_internal {
struct State;
}

// "context canceled" and "context deadline exceeded", testable with Is().
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

// Unregisters an OnDone callback when released or destroyed. Once Release
// has returned the callback never runs again: one that is running on another
// thread is waited for, so what it uses may go right after.
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<context_internal::State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Release(); }
  void Release();

 private:
  std::weak_ptr<context_internal::State> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context();  // the background context: never done
  static Context Background() { return Context(); }

  bool Done() const;
  // The reason it is done, or none while it is not.
  std::optional<Error> Err() const;
  // Success while not done, else the reason.
  Result<void> Check() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until done or until `d` has passed; true when done.
  bool WaitFor(std::chrono::nanoseconds d) const;
  void Wait() const;

  // Runs `fn` once when the context is done (at once, on this thread, when it
  // already is), unless its registration was released first.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Values carried down the tree (a logger, say), looked up by address key.
  std::shared_ptr<void> Value(const void* key) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend Context WithoutCancel(const Context&);
  friend Context WithValue(const Context&, const void*, std::shared_ptr<void>);
  explicit Context(std::shared_ptr<context_internal::State> s) : state_(std::move(s)) {}

  std::shared_ptr<context_internal::State> state_;  // null for background
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
// Keeps the parent's values but none of its cancellation or deadline.
Context WithoutCancel(const Context& parent);
Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> value);

}  // namespace base

/*
 * Implements cancellable contexts on a shared State. Each derived context gets its own State,
 * which registers an OnDone callback on its parent so that finishing the parent finishes the child
 * with the same error. Finish marks a State done once and then runs its callbacks one by one
 * outside the lock. One detached Timer thread polls States when their deadlines pass. Values are
 * found by walking the parent chain, which WithoutCancel keeps while dropping cancellation.
 */
#include "lib/base/context.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

// Function-local statics give every caller the same Error object.
const Error& ErrCanceled() {
  static const Error e = Error::Sentinel("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  return e;
}

namespace context_internal {

struct State : std::enable_shared_from_this<State> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  bool cancelable = true;
  std::optional<Context::Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // for values; cancellation comes via parent_reg
  Registration parent_reg;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback Finish is running, and on which thread: releasing its
  // registration waits for it.
  uint64_t running = 0;
  std::thread::id running_on;
  std::condition_variable ran;
  const void* key = nullptr;
  std::shared_ptr<void> value;

  void Finish(const Error& why) {
    std::unique_lock<std::mutex> lock(mu);
    // Only the first cause is kept; later cancels and deadlines change nothing.
    if (done) return;
    done = true;
    err = why;
    cv.notify_all();
    // One at a time, each taken out under the lock, so that a registration is
    // either still waiting here (and released unrun) or known to be running.
    while (!callbacks.empty()) {
      auto node = callbacks.extract(callbacks.begin());
      running = node.key();
      running_on = std::this_thread::get_id();
      lock.unlock();
      node.mapped()();
      node.mapped() = nullptr;  // what it holds goes before its release returns
      lock.lock();
      running = 0;
      ran.notify_all();
    }
  }

  // Unregisters callback `id`; if it is running on another thread, waits until
  // it has returned. A callback may release its own registration.
  void Release(uint64_t id) {
    std::unique_lock<std::mutex> lock(mu);
    callbacks.erase(id);
    // If Finish had not yet reached this callback, the erase means it never runs and the wait ends
    // at once. The wait blocks only while the callback runs on some other thread.
    ran.wait(lock, [&] { return running != id || running_on == std::this_thread::get_id(); });
  }

  // Marks a passed deadline; true when done.
  bool Poll() {
    bool expired = false;
    {
      // The lock is dropped before Finish, which takes the same non-recursive mutex.
      std::lock_guard<std::mutex> lock(mu);
      if (done) return true;
      expired = deadline && Context::Clock::now() >= *deadline;
    }
    if (expired) Finish(ErrDeadlineExceeded());
    return expired;
  }
};

namespace {

// One thread fires deadlines so that OnDone callbacks run on time. It lives for
// the whole process and is never destroyed, so exit cannot race with it.
class Timer {
 public:
  static Timer& Get() {
    // Deliberately leaked, so the detached thread never outlives the object.
    static Timer* t = new Timer();
    return *t;
  }
  void Add(Context::Clock::time_point when, std::weak_ptr<State> s) {
    std::lock_guard<std::mutex> lock(mu_);
    // The thread starts lazily, on the first deadline ever added.
    if (!started_) {
      started_ = true;
      std::thread([this] {
        // Signals are for the threads that handle them, never this helper.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        Loop();
      }).detach();
    }
    queue_.emplace(when, std::move(s));
    // Wakes the loop so that a new, earlier deadline shortens its current wait.
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // The multimap keeps the earliest deadline first. Waking early, or spuriously, just
      // re-checks it.
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<State> w = first->second;
      queue_.erase(first);
      lock.unlock();
      // The weak pointer skips contexts that are already gone. mu_ is released first because Poll
      // may run callbacks that create deadline contexts, and those reach Add.
      if (auto s = w.lock()) s->Poll();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::multimap<Context::Clock::time_point, std::weak_ptr<State>> queue_;
};

}  // namespace
}  // namespace context_internal

using context_internal::State;

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // The old registration is released before this one takes over the new one.
    Release();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Registration::Release() {
  if (id_ == 0) return;
  // If the State is gone, there is no callback left to unregister.
  if (auto s = state_.lock()) s->Release(id_);
  id_ = 0;
  state_.reset();
}

Context::Context() = default;

// A context without State, the default one, is never done.
bool Context::Done() const { return state_ && state_->Poll(); }

std::optional<Error> Context::Err() const {
  // Done polls first, so a deadline that has passed is reported even if the Timer has not fired
  // yet.
  if (!Done()) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

Result<void> Context::Check() const {
  if (auto e = Err()) return Fail(*e);
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  auto until = Clock::now() + d;
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    auto stop = until;
    // Waits no later than the deadline, so an expiry is noticed on time, even before the Timer
    // acts.
    if (state_->deadline && *state_->deadline < stop) stop = *state_->deadline;
    state_->cv.wait_until(lock, stop, [&] { return state_->done; });
    if (state_->done) return true;
  }
  return state_->Poll();
}

void Context::Wait() const {
  if (!state_) {
    // With no State nothing can ever end the wait.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  while (!WaitFor(std::chrono::hours(1))) {
  }
}

Registration Context::OnDone(std::function<void()> fn) const {
  if (!state_) return {};
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->done) {
      id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  // An already finished context runs `fn` at once, on the calling thread, and returns an empty
  // registration.
  fn();
  return {};
}

std::shared_ptr<void> Context::Value(const void* key) const {
  // The innermost key wins, since the walk starts at this context and follows parents outward.
  for (State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return s->value;
  }
  return nullptr;
}

namespace {

std::shared_ptr<State> NewChild(const Context& parent, const std::shared_ptr<State>& parent_state) {
  auto s = std::make_shared<State>();
  s->parent = parent_state;
  if (parent_state) {
    std::lock_guard<std::mutex> lock(parent_state->mu);
    // A child of a WithoutCancel context does not inherit deadlines from above it.
    s->deadline = parent_state->cancelable ? parent_state->deadline : std::nullopt;
  }
  std::weak_ptr<State> weak = s;
  std::weak_ptr<State> weak_parent = parent_state;  // no cycle through the parent's callbacks
  // Held in the child, so the parent's callback is registered for as long as the child's State
  // keeps it. The callback finishes the child with the parent's own error, or with ErrCanceled if
  // the parent is already gone.
  s->parent_reg = parent.OnDone([weak, weak_parent] {
    auto child = weak.lock();
    if (!child) return;
    Error why = ErrCanceled();
    if (auto p = weak_parent.lock()) {
      std::lock_guard<std::mutex> lock(p->mu);
      if (p->err) why = *p->err;
    }
    child->Finish(why);
  });
  return s;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent, parent.state_);
  std::weak_ptr<State> weak = s;
  return {Context(s), [weak] {
            if (auto st = weak.lock()) st->Finish(ErrCanceled());
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto s = NewChild(parent, parent.state_);
  {
    std::lock_guard<std::mutex> lock(s->mu);
    // Keeps the earlier deadline. Asking for 10s under a parent due in 5s keeps 5s.
    if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  }
  context_internal::Timer::Get().Add(*s->deadline, s);
  // A deadline already in the past makes the context done before it is returned.
  s->Poll();
  std::weak_ptr<State> weak = s;
  return {Context(s), [weak] {
            if (auto st = weak.lock()) st->Finish(ErrCanceled());
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  // Sets no parent registration, so the parent's cancellation never reaches this context; only its
  // values are reachable.
  s->cancelable = false;
  return Context(s);
}

Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> value) {
  // A value context is still canceled along with its parent.
  auto s = NewChild(parent, parent.state_);
  s->key = key;
  s->value = std::move(value);
  return Context(s);
}

}  // namespace base

#include "lib/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithTimeout(child, 1h);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(grandchild.Err()->Is(ErrCanceled()));
  EXPECT_EQ(grandchild.Err()->Message(), "context canceled");
  cancel_parent();
  cancel_gc();
  // The first reason stays.
  EXPECT_TRUE(child.Err()->Is(ErrCanceled()));
}

TEST(ContextTest, DeadlineFiresCallbacksAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnDone([&] { fired = true; });
  auto start = Context::Clock::now();
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_LT(Context::Clock::now() - start, 2s);
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(IsDeadlineExceeded(*ctx.Err()));
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  // A child inherits the earlier deadline and is done at once.
  auto [child, cancel_child] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, WithoutCancelKeepsValuesOnly) {
  int key = 0;
  auto [parent, cancel] = WithTimeout(Context::Background(), 1h);
  Context with_value = WithValue(parent, &key, std::make_shared<int>(42));
  Context detached = WithoutCancel(with_value);
  cancel();
  EXPECT_TRUE(with_value.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  ASSERT_NE(detached.Value(&key), nullptr);
  EXPECT_EQ(*std::static_pointer_cast<int>(detached.Value(&key)), 42);
  auto [sub, cancel_sub] = WithTimeout(detached, 20ms);
  EXPECT_TRUE(sub.WaitFor(5s));
}

TEST(ContextTest, RegistrationReleasedBeforeDone) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  {
    auto reg = ctx.OnDone([&] { ++calls; });
  }
  auto reg2 = ctx.OnDone([&] { calls += 10; });
  cancel();
  EXPECT_EQ(calls, 10);
  // Registering on a done context runs at once.
  auto reg3 = ctx.OnDone([&] { calls += 100; });
  EXPECT_EQ(calls, 110);
  EXPECT_FALSE(ctx.Check().has_value());
  EXPECT_TRUE(Context::Background().Check().has_value());
}

// A cancel on another thread may be running the callback when its
// registration goes: Release waits for it, so that what the callback uses can
// be destroyed right after (exec's I/O context, say).
TEST(ContextTest, ReleaseWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> entered{false}, finished{false};
  auto reg = ctx.OnDone([&] {
    entered = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([&cancel = cancel] { cancel(); });
  while (!entered) std::this_thread::yield();
  reg.Release();
  EXPECT_TRUE(finished);
  canceller.join();

  // A callback may release its own registration, and one released before the
  // context is done never runs.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  Registration self;
  int runs = 0;
  self = ctx2.OnDone([&] {
    ++runs;
    self.Release();
  });
  auto dropped = ctx2.OnDone([&] { runs += 10; });
  dropped.Release();
  cancel2();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace base

#include "internal/util/context.h"

#include <thread>

#include <gtest/gtest.h>

namespace corvalod::util {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_TRUE(bg.Sleep(1ms).ok());
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  Context value = WithValue(child, "TRACEID", std::string("abc"));
  Context detached = WithoutCancel(value);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(value.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(errord::IsCanceled(value.Err()));
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(detached.StringValue("TRACEID").value_or(""), "abc");
  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_TRUE(errord::IsCanceled(parent.Err()));
}

TEST(Context, DeadlineEndsWaitsPromptly) {
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  auto start = Clock::now();
  errord::Error err = ctx.Sleep(10s);
  EXPECT_TRUE(errord::IsDeadlineExceeded(err)) << err.Message();
  EXPECT_LT(Clock::now() - start, 5s);
  auto [child, c2] = WithCancel(ctx);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(errord::IsDeadlineExceeded(child.Err()));
}

TEST(Context, CancelWakesConditionWait) {
  auto [ctx, cancel] = WithCancel(Background());
  std::mutex mu;
  std::condition_variable_any cv;
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  std::unique_lock<std::mutex> lock(mu);
  bool ok = ctx.Wait(cv, lock, [] { return false; });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ctx.Done());
  lock.unlock();
  t.join();
}

TEST(Context, OnDoneRunsOnceAndNotAfterReset) {
  auto [ctx, cancel] = WithCancel(Background());
  int runs = 0;
  int never = 0;
  auto reg = ctx.OnDone([&] { ++runs; });
  {
    auto reg2 = ctx.OnDone([&] { ++never; });
  }
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(never, 0);
  int late = 0;
  auto reg3 = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace corvalod::util

/*
 * Checks how contexts end and who notices: cancellation and deadlines passing from parent to
 * child, waits that wake, callbacks and stop tokens. Cancelling runs the linked children and
 * callbacks on the cancelling thread, so single-threaded tests can check the outcome right after
 * the call. The last test races cancels against waits and registrations.
 */
#include "internal/util/context.h"

#include <atomic>
#include <thread>
#include <vector>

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
  // Ends child, whose link then ends value with the same error. The detached context has no cancel
  // parent, only a value parent, so it runs on and still finds TRACEID.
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
  // The wait is capped at the context's deadline, so it takes about 50ms rather than 10s; the 5s
  // bound below leaves room for a slow machine.
  errord::Error err = ctx.Sleep(10s);
  EXPECT_TRUE(errord::IsDeadlineExceeded(err)) << err.Message();
  EXPECT_LT(Clock::now() - start, 5s);
  // The parent has already ended, so linking the child ends it before WithCancel returns, with the
  // parent's error rather than ErrCanceled.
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
  // Nothing notifies cv; the stop token alone wakes the wait, which returns the predicate's value,
  // false.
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
    // Unregistered at the closing brace, before the cancel, so its callback cannot run.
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

TEST(Context, StopTokenFollowsTheContext) {
  EXPECT_FALSE(Background().StopToken().stop_possible());
  auto [parent, cancel] = WithCancel(Background());
  auto [child, cancel_child] = WithTimeout(parent, 10s);
  Context detached = WithoutCancel(child);
  EXPECT_FALSE(detached.StopToken().stop_possible());
  std::stop_token token = child.StopToken();
  EXPECT_FALSE(token.stop_requested());
  // A std::jthread-style wait on the token ends with the context.
  std::mutex mu;
  std::condition_variable_any cv;
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_FALSE(cv.wait(lock, token, [] { return false; }));
  }
  t.join();
  EXPECT_TRUE(token.stop_requested());
  EXPECT_TRUE(errord::IsCanceled(child.Err()));
  // A passed deadline ends the token too.
  auto [short_ctx, c2] = WithTimeout(Background(), 10ms);
  // WaitDone ends by calling Err, which notices the passed deadline and requests the stop itself,
  // so the next check does not depend on the timer thread having run.
  EXPECT_TRUE(errord::IsDeadlineExceeded(short_ctx.WaitDone()));
  EXPECT_TRUE(short_ctx.StopToken().stop_requested());
}

TEST(Context, ConcurrentCancelsWaitsAndRegistrations) {
  // Many waiters, registrations made and dropped while cancels race: every wait returns, every
  // callback that was not reset runs exactly once. Run under TSan too.
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel_root] = WithCancel(Background());
    auto [mid, cancel_mid] = WithCancel(root);
    std::atomic<int> ran{0};
    std::vector<Context::Registration> kept;
    for (int i = 0; i < 4; ++i) kept.push_back(mid.OnDone([&] { ran.fetch_add(1); }));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, c = mid] {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock<std::mutex> lock(mu);
        c.Wait(cv, lock, [] { return false; });
      });
      threads.emplace_back([c = mid] {
        // May run, be dropped unrun, or be destroyed while the cancel is under way.
        auto reg = c.OnDone([] {});
        auto [leaf, cancel_leaf] = WithCancel(c);
        (void)leaf.Err();
      });
    }
    threads.emplace_back([c = cancel_mid] { c(); });
    threads.emplace_back([c = cancel_root] { c(); });
    for (auto& t : threads) t.join();
    // Whichever cancel reaches mid first runs the four callbacks on its own thread, and the other
    // may return early, so the count is final only once both are joined.
    EXPECT_EQ(ran.load(), 4);
    EXPECT_TRUE(errord::IsCanceled(mid.Err()));
  }
}

}  // namespace
}  // namespace corvalod::util

/*
 * Checks how callers and runs of a single-flight group overlap: sharing a run, leaving it early,
 * destroying the group during it, and running two keys at once. Most tests hold the work back with
 * a gate, a latch or a sleep, so that callers arrive or leave while it is still going. Results and
 * counters are read after the threads that write them have been joined or the run has ended.
 */
#include "internal/util/single_flight.h"

#include <atomic>
#include <latch>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace corvalod::util {
namespace {

using namespace std::chrono_literals;

// A gate the work waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu);
    // The flag is kept, so a run that arrives after Open passes at once and no wakeup is lost.
    cv.wait(lock, [&] { return open; });
  }
};

TEST(SingleFlight, ConcurrentCallersShareOneRun) {
  SingleFlight<std::string, errord::Error> group;
  std::atomic<int> runs{0};
  Gate gate;
  auto work = [&] {
    runs.fetch_add(1);
    gate.Pass();
    // The error is the run's value here, not a failure of Do: callers get a Result that holds a
    // value, and that value is the error.
    return errord::Errorf("delete %s: %w", "sbox-1", errord::Error(errord::ErrNotFound));
  };
  constexpr int kCallers = 6;
  // Sized up front, so each caller writes its own element and needs no lock.
  std::vector<errord::Result<errord::Error>> results(kCallers);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        results[i] = group.Do(Background(), "sbox-1", work);
      });
    }
    while (runs.load() == 0) std::this_thread::sleep_for(1ms);
    // Callers that come while the run is going join it, even ones that leave at once.
    auto [gone, cancel] = WithCancel(Background());
    cancel();
    for (int i = 0; i < 3; ++i) {
      auto r = group.Do(gone, "sbox-1", work);
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(errord::IsCanceled(r.error()));
    }
    EXPECT_EQ(runs.load(), 1);
    while (group.Waiters("sbox-1") < kCallers) std::this_thread::sleep_for(1ms);
    // Opened only once all six callers wait. A caller that came after the end of the run would
    // start another one and make runs 2.
    gate.Open();
  }
  EXPECT_EQ(runs.load(), 1);
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(errord::IsNotFound(*r));
  }
  // Run stores the result and erases the key under one hold of the group's mutex, which InFlight
  // also takes, so a caller that has its result can't still find the key here.
  EXPECT_FALSE(group.InFlight("sbox-1"));
}

TEST(SingleFlight, RunContinuesAfterEveryCallerLeaves) {
  SingleFlight<std::string, int> group;
  Gate gate;
  std::atomic<bool> finished{false};
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread caller([&, ctx = ctx] {
    auto r = group.Do(ctx, "k", [&] {
      gate.Pass();
      finished = true;
      return 7;
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errord::IsCanceled(r.error()));
  });
  while (!group.InFlight("k")) std::this_thread::sleep_for(1ms);
  // The gate is still closed, so the caller can only come back with the cancellation, whether or
  // not it has begun to wait.
  cancel();
  caller.join();
  EXPECT_TRUE(group.InFlight("k"));
  EXPECT_FALSE(finished.load());

  // A later caller joins the run that is still going instead of starting another.
  std::atomic<int> second_runs{0};
  std::jthread late([&] {
    auto r = group.Do(Background(), "k", [&] {
      second_runs.fetch_add(1);
      return 0;
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 7);
  });
  // Gives the late caller time to join. If the gate opened before it did, it would run its own
  // function and get 0 instead of 7.
  std::this_thread::sleep_for(20ms);
  gate.Open();
  late.join();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(second_runs.load(), 0);

  // Once it has ended, the key runs afresh.
  auto again = group.Do(Background(), "k", [] { return 8; });
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 8);
}

TEST(SingleFlight, DestructorWaitsForAbandonedRuns) {
  std::atomic<bool> finished{false};
  {
    // Declared after the flag and in an inner scope: the destructor joins the run, which writes
    // the flag, before the flag is read below.
    SingleFlight<int, int> group;
    auto [ctx, cancel] = WithTimeout(Background(), 10ms);
    auto r = group.Do(ctx, 1, [&] {
      std::this_thread::sleep_for(100ms);
      finished = true;
      return 1;
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errord::IsDeadlineExceeded(r.error()));
    EXPECT_FALSE(finished.load());
  }
  EXPECT_TRUE(finished.load());
}

TEST(SingleFlight, DistinctKeysRunInParallel) {
  SingleFlight<int, int> group;
  std::latch both(2);
  auto work = [&](int v) {
    // v is copied because the parameter is gone by the time the returned function runs; the latch
    // outlives it and is taken by reference.
    return [&, v] {
      both.arrive_and_wait();  // deadlocks unless both runs are going at once
      return v;
    };
  };
  errord::Result<int> a, b;
  {
    std::jthread ta([&] { a = group.Do(Background(), 1, work(1)); });
    std::jthread tb([&] { b = group.Do(Background(), 2, work(2)); });
  }
  // An error would turn into 0, which matches neither expected value.
  EXPECT_EQ(a.value_or(0), 1);
  EXPECT_EQ(b.value_or(0), 2);
}

}  // namespace
}  // namespace corvalod::util

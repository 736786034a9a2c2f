#include "service/start_queue.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/metrics/metrics.h"
#include "pkg/errord/grpc.h"
#include "service/start.h"

namespace corvalod::server {
namespace {

using namespace std::chrono_literals;

// Waits (without a bound that decides anything: the test's own timeout ends a hang) until `pred`.
template <typename Pred>
void Until(Pred pred) {
  while (!pred()) std::this_thread::sleep_for(1ms);
}

double Scraped(const std::string& series) {
  const std::string text = metrics::Scrape();
  std::smatch m;
  const std::regex line("(^|\n)" + std::regex_replace(series, std::regex(R"([{}\"])"), R"(\$&)") +
                        " ([0-9.e+-]+)\n");
  return std::regex_search(text, m, line) ? std::stod(m[2]) : 0;
}

double Refusals(const std::string& reason) {
  return Scraped(std::string(metrics::kStartQueueRefusalCounterName) + "{reason=\"" + reason +
                 "\"}");
}

TEST(StartQueueTest, TurnsGoInArrivalOrderAndNeverExceedTheSlots) {
  startQueue q({.slots = 2});
  auto first = q.await(util::Background());
  auto second = q.await(util::Background());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(q.running(), 2);

  constexpr int kWaiters = 8;
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{2}, most{2};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      auto t = q.await(util::Background());
      ASSERT_TRUE(t.has_value()) << t.error().Message();
      const int now = ++inside;
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      std::this_thread::sleep_for(2ms);
      --inside;
    });
    // Each one waits before the next comes: the arrival order is 0, 1, 2, ...
    Until([&] { return q.waiting() == static_cast<size_t>(i + 1); });
  }
  EXPECT_EQ(Scraped(std::string(metrics::kStartQueueDepthGaugeName)), kWaiters);
  --inside;
  first->release();
  --inside;
  second->release();
  waiters.clear();
  ASSERT_EQ(order.size(), static_cast<size_t>(kWaiters));
  // With two slots, a Start may finish before the one admitted just ahead of it.
  for (int i = 0; i < kWaiters; ++i) EXPECT_LE(order[i], i + 1) << "position " << i;
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(q.running(), 0);
  EXPECT_EQ(q.waiting(), 0u);
  EXPECT_EQ(Scraped(std::string(metrics::kStartQueueDepthGaugeName)), 0);
}

TEST(StartQueueTest, OneSlotAdmitsStrictlyInOrderPastAWaiterThatLeft) {
  startQueue q({.slots = 1});
  auto held = q.await(util::Background());
  ASSERT_TRUE(held);
  std::mutex mu;
  std::vector<std::string> order;
  auto [leavingCtx, leave] = util::WithCancel(util::Background());
  std::vector<std::jthread> waiters;
  for (const std::string name : {"a", "b", "c"}) {
    waiters.emplace_back([&, name, ctx = name == "b" ? leavingCtx : util::Background()] {
      auto t = q.await(ctx);
      std::lock_guard lock(mu);
      order.push_back(t ? name : name + " left: " + t.error().Message());
    });
    Until([&] { return q.waiting() == waiters.size(); });
  }
  leave();
  Until([&] {
    std::lock_guard lock(mu);
    return order.size() == 1;
  });
  EXPECT_EQ(q.waiting(), 2u);
  held->release();
  waiters.clear();
  EXPECT_EQ(order, (std::vector<std::string>{"b left: context canceled", "a", "c"}));
}

// Whether a place may prepare ahead now: the wait for it ends at once when it may, and the short
// deadline ends it when it may not.
bool MayPrepareNow(startQueue::turn& place) {
  auto [ctx, cancel] = util::WithTimeout(util::Background(), 30ms);
  const bool may = place.awaitPreparation(ctx);
  cancel();
  return may;
}

// One turn, held by a Start still preparing. The waiting Starts may take pooled resources ahead
// of their turns only among the lookahead oldest and only while the pools' headroom covers every
// Start ahead of them that has not prepared yet; the turns still go in arrival order.
TEST(StartQueueTest, WaitingStartsPrepareAheadOnlyWhereNoStartAheadCanFindThePoolsShort) {
  std::atomic<int64_t> headroom{3};
  startQueue q({.slots = 1, .lookahead = 2, .headroom = [&] { return headroom.load(); }});
  auto running = q.join(util::Background());
  ASSERT_TRUE(running && running->held());
  EXPECT_FALSE(running->awaitPreparation(util::Background())) << "it prepares in its turn";
  std::vector<startQueue::turn> line;
  for (int i = 0; i < 3; ++i) line.push_back(std::move(*q.join(util::Background())));

  // Headroom 3: the running Start's, the first waiting one's and the second's.
  EXPECT_TRUE(MayPrepareNow(line[0]));
  EXPECT_TRUE(MayPrepareNow(line[1]));
  EXPECT_FALSE(MayPrepareNow(line[2])) << "beyond the lookahead";
  // The first took its resources: the pools have one less, and it needs none any more.
  headroom = 2;
  line[0].prepared();
  EXPECT_TRUE(MayPrepareNow(line[1]));
  // Headroom 1 is the running Start's: the second waiting one must not take it.
  headroom = 1;
  EXPECT_FALSE(MayPrepareNow(line[1]));

  // A wait that was refused looks again once a Start ahead of it has prepared.
  std::atomic<bool> woken{false};
  std::jthread second([&] { woken = line[1].awaitPreparation(util::Background()); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woken.load());
  running->prepared();
  second.join();
  EXPECT_TRUE(woken.load());

  // The first waiting Start leaves: the third is among the two oldest now.
  headroom = 10;
  line[0].release();
  EXPECT_EQ(q.waiting(), 2u);
  EXPECT_TRUE(MayPrepareNow(line[2]));

  // Prepared or not, the turns go in arrival order; a Start with its turn prepares in it.
  running->release();
  EXPECT_TRUE(line[1].held());
  EXPECT_FALSE(line[2].held());
  EXPECT_FALSE(line[1].awaitPreparation(util::Background()));
  EXPECT_FALSE(line[1].awaitTurn(util::Background()));
  line[1].release();
  EXPECT_TRUE(line[2].held());
  EXPECT_EQ(q.running(), 1);
  line[2].release();
  EXPECT_EQ(q.running(), 0);
  EXPECT_EQ(q.waiting(), 0u);
}

// Without a lookahead, or with pools that cannot tell their headroom, nobody prepares ahead.
TEST(StartQueueTest, NoPreparationAheadWithoutLookaheadOrHeadroom) {
  struct Case {
    std::string name;
    int lookahead;
    int64_t headroom;
  };
  for (const Case& c : {Case{"no lookahead", 0, 100}, Case{"no headroom", 4, 0}}) {
    SCOPED_TRACE(c.name);
    startQueue q({.slots = 1, .lookahead = c.lookahead, .headroom = [&] { return c.headroom; }});
    auto running = q.join(util::Background());
    ASSERT_TRUE(running);
    running->prepared();
    auto waiting = q.join(util::Background());
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(MayPrepareNow(*waiting));
    EXPECT_EQ(q.waiting(), 1u) << "a refused preparation leaves the Start in line";
  }
}

TEST(StartQueueTest, AWaitEndsWithNothingHeld) {
  struct Case {
    std::string name;
    std::string reason;  // the refusal counted
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"deadline", "deadline", grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded"},
      {"cancelled while waiting", "cancelled", grpc::StatusCode::CANCELLED, "context canceled"},
      {"context ended before, slot free", "cancelled", grpc::StatusCode::CANCELLED,
       "context canceled"},
      {"queue full", "busy", grpc::StatusCode::RESOURCE_EXHAUSTED,
       "the daemon is busy: 1 sandbox starts are already waiting for their turn: resource "
       "exhausted"},
      {"closed while waiting", "shutdown", grpc::StatusCode::UNAVAILABLE,
       "sandbox service is shutting down: unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startQueue q({.slots = 1, .maxWaiting = 1});
    const double before = Refusals(c.reason);
    std::optional<startQueue::turn> held;
    std::jthread other;  // the one waiter the cap allows
    errord::Result<startQueue::turn> got = errord::Unexpected(errord::Error::New("not run"));
    if (c.name == "context ended before, slot free") {
      auto [ctx, cancel] = util::WithCancel(util::Background());
      cancel();
      got = q.await(ctx);
    } else {
      held = std::move(*q.await(util::Background()));
      if (c.name == "deadline") {
        auto [ctx, cancel] = util::WithTimeout(util::Background(), 20ms);
        got = q.await(ctx);
        cancel();
      } else if (c.name == "cancelled while waiting") {
        auto [ctx, cancel] = util::WithCancel(util::Background());
        std::jthread canceller([&, cancel = cancel] {
          Until([&] { return q.waiting() == 1; });
          cancel();
        });
        got = q.await(ctx);
      } else if (c.name == "queue full") {
        other = std::jthread([&] { (void)q.await(util::Background()); });
        Until([&] { return q.waiting() == 1; });
        got = q.await(util::Background());
      } else {
        std::jthread closer([&] {
          Until([&] { return q.waiting() == 1; });
          q.close();
        });
        got = q.await(util::Background());
        // Closed: refused at once, the turn held stays held.
        auto later = q.await(util::Background());
        ASSERT_FALSE(later.has_value());
        EXPECT_EQ(errord::ToStatus(errord::ToGRPC(later.error())).error_code(), c.code);
        EXPECT_EQ(q.running(), 1);
      }
    }
    ASSERT_FALSE(got.has_value());
    const grpc::Status status = errord::ToStatus(errord::ToGRPC(got.error()));
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(got.error().Message(), c.message);
    EXPECT_GE(Refusals(c.reason), before + 1);
    const int runningBefore = held ? 1 : 0;
    if (c.name != "queue full") {
      EXPECT_EQ(q.waiting(), 0u);
    }
    EXPECT_EQ(q.running(), runningBefore);
    // Nothing of the refused Start holds a slot: the next one gets the turn once the held ends.
    held.reset();
    other = {};
    if (c.name != "closed while waiting") {
      auto next = q.await(util::Background());
      EXPECT_TRUE(next.has_value());
    }
  }
}

TEST(StartsInFlightTest, ADeleteWithdrawsOnlyAStartThatWaitsForItsTurn) {
  startsInFlight inFlight;
  int withdrawn = 0;
  auto id = [](const std::string& text) {
    return [text] { return errord::Result<config::SandboxID>(*config::SandboxID::Parse(text)); };
  };
  ASSERT_TRUE(inFlight.reserve(id("sbox-waiting"), [&] { ++withdrawn; }));
  ASSERT_TRUE(inFlight.reserve(id("sbox-launching"), [&] { ++withdrawn; }));
  ASSERT_TRUE(inFlight.reserve(id("sbox-plain")));
  inFlight.disarmWithdrawal("sbox-launching");

  EXPECT_TRUE(inFlight.withdrawStart("sbox-waiting"));
  EXPECT_EQ(withdrawn, 1);
  EXPECT_FALSE(inFlight.withdrawStart("sbox-waiting")) << "withdrawn once";
  EXPECT_FALSE(inFlight.withdrawStart("sbox-launching"));
  EXPECT_FALSE(inFlight.withdrawStart("sbox-plain"));
  EXPECT_FALSE(inFlight.withdrawStart("sbox-unknown"));
  EXPECT_EQ(withdrawn, 1);

  ASSERT_TRUE(inFlight.reserve(id("sbox-ended"), [&] { ++withdrawn; }));
  inFlight.remove("sbox-ended");
  EXPECT_FALSE(inFlight.withdrawStart("sbox-ended"));
  EXPECT_EQ(withdrawn, 1);
}

TEST(StartConcurrencyTest, DefaultFollowsTheProcessors) {
  EXPECT_GE(usableProcessors(), 1);
  EXPECT_GE(defaultStartConcurrency(0), 1);
  EXPECT_LE(defaultStartConcurrency(1), defaultStartConcurrency(8));
}

}  // namespace
}  // namespace corvalod::server

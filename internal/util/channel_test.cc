/*
 * Exercises Channel from real threads, unbuffered and buffered, on its success, timeout and close
 * paths. An errord::Error tests true when it holds a failure, so EXPECT_FALSE around a Send means
 * the value was delivered. The last test sets senders and receivers with very short timeouts
 * against each other and compares what was acknowledged with what arrived.
 */
#include "internal/util/channel.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace corvalod::util {
namespace {

using namespace std::chrono_literals;

TEST(Channel, UnbufferedSendReturnsOnlyOnceTaken) {
  Channel<bool> ch;
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_FALSE(ch.Send(Background(), true));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load()) << "Send returned before any receiver took the value";
  auto v = ch.Receive(Background());
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(*v);
  // Receive can return before the sender thread has woken, so the flag is certain only after the
  // join.
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, UnbufferedGivingUpDeliversNothing) {
  Channel<int> ch;
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  auto err = ch.Send(ctx, 1);
  EXPECT_TRUE(errord::IsDeadlineExceeded(err));
  EXPECT_FALSE(ch.TryReceive().has_value()) << "an abandoned send left its value behind";

  auto [rctx, rcancel] = WithTimeout(Background(), 20ms);
  auto r = ch.Receive(rctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errord::IsDeadlineExceeded(r.error()));
  // A timed-out Receive removes itself from the receiver queue; had it stayed, this TrySend would
  // write 2 into a dead stack object and report success.
  EXPECT_FALSE(ch.TrySend(2)) << "no receiver is waiting any more";
}

TEST(Channel, TrySendHandsToAWaitingReceiver) {
  Channel<int> ch;
  EXPECT_FALSE(ch.TrySend(1));
  errord::Result<int> got;
  // Until this thread has queued itself as a receiver, an unbuffered TrySend returns false, hence
  // the retry loop.
  std::jthread receiver([&] { got = ch.Receive(Background()); });
  while (!ch.TrySend(5)) std::this_thread::sleep_for(1ms);
  receiver.join();
  EXPECT_EQ(got.value_or(0), 5);
}

TEST(Channel, BufferedFillsThenBlocksAndDrainsAfterClose) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.Send(Background(), 2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Len(), 2u);
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  EXPECT_TRUE(errord::IsDeadlineExceeded(ch.Send(ctx, 3)));

  // Whether this Send blocks first or already finds room, the order is the same: the buffer goes
  // from 1, 2 to 2, then to 2, 3.
  std::jthread blocked([&] { EXPECT_FALSE(ch.Send(Background(), 3)); });
  EXPECT_EQ(ch.Receive(Background()).value_or(0), 1);
  blocked.join();
  ch.Close();
  EXPECT_TRUE(errord::Is(ch.Send(Background(), 4), ErrChannelClosed));
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Receive(Background()).value_or(0), 2);
  EXPECT_EQ(ch.Receive(Background()).value_or(0), 3);
  auto end = ch.Receive(Background());
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(errord::Is(end.error(), ErrChannelClosed));
}

TEST(Channel, CloseWakesBlockedSendersAndReceivers) {
  Channel<int> ch;
  // Two channels, since on a single one the sender would hand its value to the receiver.
  Channel<int> other;
  errord::Error send_err;
  errord::Result<int> recv;
  {
    std::jthread sender([&] { send_err = ch.Send(Background(), 1); });
    std::jthread receiver([&] { recv = other.Receive(Background()); });
    std::this_thread::sleep_for(20ms);
    ch.Close();
    other.Close();
  }
  EXPECT_TRUE(errord::Is(send_err, ErrChannelClosed));
  ASSERT_FALSE(recv.has_value());
  EXPECT_TRUE(errord::Is(recv.error(), ErrChannelClosed));
}

TEST(Channel, EveryAcknowledgedSendIsReceivedExactlyOnce) {
  // Senders and receivers give up at random moments; a Send that reports success must match one
  // Receive that got the value, and nothing else may be received.
  for (size_t capacity : {0u, 3u}) {
    Channel<int> ch(capacity);
    std::mutex mu;
    std::multiset<int> acknowledged, received;
    std::atomic<bool> stop{false};
    {
      std::vector<std::jthread> threads;
      for (int s = 0; s < 4; ++s) {
        threads.emplace_back([&, s] {
          for (int i = 0; i < 300; ++i) {
            auto [ctx, cancel] = WithTimeout(Background(), std::chrono::microseconds(50 + i % 200));
            // Unique across senders because i stays below 1000: sender 2 at i = 7 sends 2007.
            int v = s * 1000 + i;
            if (!ch.Send(ctx, v)) {
              std::lock_guard lock(mu);
              acknowledged.insert(v);
            }
          }
        });
      }
      for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
          while (!stop.load()) {
            auto [ctx, cancel] = WithTimeout(Background(), std::chrono::microseconds(80));
            if (auto v = ch.Receive(ctx)) {
              std::lock_guard lock(mu);
              received.insert(*v);
            }
          }
        });
      }
      // The senders were added first, so indexes 0 to 3 are theirs.
      for (int s = 0; s < 4; ++s) threads[s].join();
      // Whatever is still buffered is taken before the receivers stop.
      while (auto v = ch.TryReceive()) {
        std::lock_guard lock(mu);
        received.insert(*v);
      }
      // Must happen inside this scope: the jthread destructors join receivers that loop until they
      // see it.
      stop = true;
    }
    EXPECT_EQ(acknowledged, received) << "capacity " << capacity;
  }
}

}  // namespace
}  // namespace corvalod::util

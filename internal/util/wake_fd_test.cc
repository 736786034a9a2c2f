/*
 * Checks which raises a WakeFd shows across re-registration, Forget and moves, by polling its
 * descriptor without waiting.
 */
#include "internal/util/wake_fd.h"

#include <poll.h>

#include <thread>

#include <gtest/gtest.h>

namespace corvalod::util {
namespace {

bool Readable(const WakeFd& w) {
  pollfd p{w.Get(), POLLIN, 0};
  // A zero timeout samples the state now, so a false result means not raised yet; the tests
  // therefore join the raising thread before they look.
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Raised by the Context it follows now, never by one it followed before, nor by a raise left
// from that one.
TEST(WakeFd, FollowsTheContextOfTheLastWakeOn) {
  auto [first, cancelFirst] = WithCancel(Background());
  auto [second, cancelSecond] = WithCancel(Background());
  WakeFd w;
  EXPECT_FALSE(w.Valid());
  w.WakeOn(first);
  ASSERT_TRUE(w.Valid());
  EXPECT_FALSE(Readable(w));
  std::thread([&] { cancelFirst(); }).join();
  EXPECT_TRUE(Readable(w));

  w.WakeOn(second);
  EXPECT_FALSE(Readable(w)) << "the first Context's raise is taken back";
  w.Forget();
  cancelSecond();
  EXPECT_FALSE(Readable(w)) << "forgotten";
  // The Context was canceled while nothing was registered, so this raise can come only from the
  // new registration.
  w.WakeOn(second);
  EXPECT_TRUE(Readable(w)) << "a Context that has ended raises it at once";
}

TEST(WakeFd, RaiseAndMove) {
  WakeFd w;
  w.Raise();  // nothing without an eventfd
  ASSERT_TRUE(w.Open());
  const int fd = w.Get();
  EXPECT_TRUE(w.Open());
  EXPECT_EQ(w.Get(), fd);
  auto [ctx, cancel] = WithCancel(Background());
  w.WakeOn(ctx);
  WakeFd moved = std::move(w);
  EXPECT_EQ(moved.Get(), fd);
  // Canceled after the move, so the callback must still reach the descriptor that `moved` now
  // owns.
  cancel();
  EXPECT_TRUE(Readable(moved)) << "the registration moves with the descriptor";

  WakeFd raised;
  ASSERT_TRUE(raised.Open());
  std::thread([&] { raised.Raise(); }).join();
  EXPECT_TRUE(Readable(raised));
  // Assignment onto an object that has its own eventfd must take over the other's descriptor.
  raised = std::move(moved);
  EXPECT_EQ(raised.Get(), fd);
}

}  // namespace
}  // namespace corvalod::util

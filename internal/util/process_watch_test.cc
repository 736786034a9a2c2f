#include "internal/util/process_watch.h"

#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvalod::util {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Margins no load eats: a wait that should end does so long before these.
constexpr auto kLong = 60s;

// `n` children sleeping in a process group of their own, led by the first. Killed and reaped
// when the group goes out of scope.
class Group {
 public:
  explicit Group(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        setpgid(0, pids_.empty() ? 0 : pids_[0]);
        for (;;) pause();
      }
      // Set from both sides, so the group exists whichever runs first.
      setpgid(pid, pids_.empty() ? pid : pids_[0]);
      pids_.push_back(pid);
    }
  }
  ~Group() {
    if (pids_.empty()) return;
    Kill();
    Reap();
  }
  pid_t pgid() const { return pids_[0]; }
  const std::vector<pid_t>& pids() const { return pids_; }
  void Kill() const { ::kill(-pgid(), SIGKILL); }
  void Reap() {
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
};

bool KernelAtLeast(int major, int minor) {
  struct utsname u {};
  int ma = 0, mi = 0;
  return uname(&u) == 0 && sscanf(u.release, "%d.%d", &ma, &mi) == 2 &&
         (ma > major || (ma == major && mi >= minor));
}

// Lists the group and waits until it is empty; false when the watch gave up first.
bool WaitGroupGone(const Context& ctx, pid_t pgid, Clock::time_point deadline) {
  ProcessSetWatch watch;
  for (;;) {
    auto members = ProcessGroupMembers(pgid);
    if (!members) return false;
    if (members->empty()) return true;
    if (!watch.Wait(ctx, *members, deadline)) return false;
  }
}

TEST(ProcessGroupMembers, ListsTheGroupAndLeavesOutItsZombies) {
  Group g(3);
  auto members = ProcessGroupMembers(g.pgid());
  ASSERT_TRUE(members.has_value());
  EXPECT_THAT(*members, UnorderedElementsAreArray(g.pids()));
  auto none = ProcessGroupMembers(0x7ffffff0);  // above any pid_max
  ASSERT_TRUE(none.has_value());
  EXPECT_THAT(*none, IsEmpty());

  // Killed but not reaped: zombies, which have ended.
  g.Kill();
  ASSERT_TRUE(WaitGroupGone(Background(), g.pgid(), Clock::now() + kLong));
  for (pid_t pid : g.pids()) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WNOHANG), pid) << "an ended member is left to its reaper";
    EXPECT_TRUE(WIFSIGNALED(status));
  }
}

TEST(ProcessSetWatch, AGroupKilledAtOnceEndsTheWait) {
  Group g(4);
  std::jthread killer([&] {
    // Killed while the wait runs, each member on its own, so that several wakes happen.
    for (pid_t pid : g.pids()) ::kill(pid, SIGKILL);
  });
  EXPECT_TRUE(WaitGroupGone(Background(), g.pgid(), Clock::now() + kLong));
}

TEST(ProcessSetWatch, AMemberThatJoinsLaterIsWaitedFor) {
  Group g(1);
  // A second member joins; the first ends (a zombie, still unreaped, keeps the group's id).
  const pid_t late = fork();
  if (late == 0) {
    setpgid(0, g.pgid());
    for (;;) pause();
  }
  setpgid(late, g.pgid());
  ::kill(g.pgid(), SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(g.pgid()), &info, WEXITED | WNOWAIT), 0);
  auto second = ProcessGroupMembers(g.pgid());
  ASSERT_TRUE(second.has_value());
  EXPECT_THAT(*second, UnorderedElementsAreArray({late}));
  // The late member is watched from its first listing on: the group is not empty until it ends.
  EXPECT_FALSE(WaitGroupGone(Background(), g.pgid(), Clock::now() + 200ms));
  ::kill(late, SIGKILL);
  EXPECT_TRUE(WaitGroupGone(Background(), g.pgid(), Clock::now() + kLong));
  waitpid(late, nullptr, 0);
}

TEST(ProcessSetWatch, AGroupThatNeverEndsMeetsTheDeadline) {
  Group g(2);
  const auto deadline = Clock::now() + 200ms;
  EXPECT_FALSE(WaitGroupGone(Background(), g.pgid(), deadline));
  EXPECT_GE(Clock::now(), deadline);
  auto still = ProcessGroupMembers(g.pgid());
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->size(), 2u);
}

TEST(ProcessSetWatch, AnEndedContextEndsTheWait) {
  Group g(2);
  {
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    EXPECT_FALSE(WaitGroupGone(ctx, g.pgid(), Clock::now() + kLong));
  }
  // Cancelled while it waits: the wait returns long before its deadline.
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  EXPECT_FALSE(WaitGroupGone(ctx, g.pgid(), Clock::time_point::max()));
  EXPECT_TRUE(ctx.Done());
}

TEST(ProcessSetWatch, WaitReapedSeesTheParentReap) {
  Group g(1);
  const pid_t pid = g.pids()[0];
  ProcessSetWatch watch;
  ASSERT_TRUE(watch.Wait(Background(), {pid}, Clock::now() + kLong));  // opened
  g.Kill();
  ASSERT_TRUE(watch.Wait(Background(), {pid}, Clock::now() + kLong));  // confirmed; it ends
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(watch.WaitReaped(Background(), {}, Clock::now())) << "a zombie is not reaped";
  std::jthread reaper([&] {
    std::this_thread::sleep_for(50ms);
    g.Reap();
  });
  const bool reaped = watch.WaitReaped(Background(), {}, Clock::now() + kLong);
  reaper.join();
  // Kernels before 6.9 report no reap through a pidfd: there the wait only ends at its limit.
  if (KernelAtLeast(6, 9)) {
    EXPECT_TRUE(reaped);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1) << "reaped by the other thread";
}

}  // namespace
}  // namespace corvalod::util

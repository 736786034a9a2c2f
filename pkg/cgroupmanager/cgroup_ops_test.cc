// The cgroup v2 operations and OOM watcher on a fixture tree (a plain directory standing in for
// the mount point), and the helpers both layouts share.

#include "pkg/cgroupmanager/cgroup_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::cgroupmanager {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

using testsupport::ReadText;
using testsupport::WriteText;

// Answers false for every stat failure, not just a missing path, and follows a symlink to its
// target.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The ends of the share range map to the ends of the weight range: 2 gives 1, and 262144 gives 1 +
// (262142 * 9999) / 262142 = 10000. 1 << 30 is first clamped to 262144, so it gives the same
// weight.
TEST(CPUWeightTest, FromShares) {
  struct {
    uint64_t shares, weight;
  } cases[] = {{2, 1}, {1024, 39}, {262144, 10000},
               // Outside what the kernel accepts: clamped rather than wrapped around.
               {0, 1}, {1, 1}, {1 << 30, 10000}};
  for (auto c : cases) EXPECT_EQ(cpuWeightFromShares(c.shares), c.weight) << c.shares;
}

// Three of the lists put the live child before the unsafe ID, so a helper that checked each ID
// only just before signalling it would kill the child and fail the check after the loop.
TEST(KillTest, UnsafeIDsRefuseTheWholeList) {
  pid_t child = fork();
  // The child sleeps in pause so that it stays alive until a signal ends it; _exit keeps it from
  // running the exit handlers inherited from the test process.
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  const int64_t self = getpid();
  struct {
    std::vector<int64_t> pids;
    int64_t named;
  } cases[] = {
      {{child, 1}, 1},
      {{0, child}, 0},
      {{child, 2147483648LL}, 2147483648LL},
      {{child, self, 1}, self},
  };
  // The last list holds two unsafe IDs, self and 1, and the error names the one that comes first.
  // 2147483648 is 2^31, one more than a signed 32-bit PID can hold.
  for (const auto& c : cases) {
    errord::Error err = killCgroupProcesses(c.pids);
    EXPECT_EQ(err.Message(), errord::Sprintf("unsafe cgroup PID %d: refusing to signal it", c.named));
  }
  // No signal was sent: the child still runs.
  int status = 0;
  // With WNOHANG, 0 means the child exists but has not ended; a dead one would be reaped here and
  // its PID returned.
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);

  // An Error tests true when it holds a failure, so EXPECT_FALSE on one means the call succeeded.
  EXPECT_FALSE(killCgroupProcesses({child}));
  // Reaping matters for the last call: an unreaped zombie still owns its PID and can be signalled
  // without error, so the "already gone" case would not be reached.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Gone between listing and signalling: not an error.
  EXPECT_FALSE(killCgroupProcesses({child}));
}

// readUintFile cannot report a failure: garbage, an empty file and a missing one all read as 0.
// readV2PidsCurrent tells its cases apart: an empty optional for a missing file, a value for a
// number, an error for text that does not parse.
TEST(FileHelpersTest, ReadUintFileAndPidsCurrent) {
  testsupport::TempDir dir;
  const std::string f = dir.Sub("v");
  struct {
    std::string content;
    uint64_t want;
  } cases[] = {{"42\n", 42}, {"max\n", std::numeric_limits<uint64_t>::max()}, {"x", 0}, {"", 0}};
  for (const auto& c : cases) {
    WriteText(f, c.content);
    EXPECT_EQ(readUintFile(f), c.want) << c.content;
  }
  EXPECT_EQ(readUintFile(dir.Sub("missing")), 0u);

  auto none = readV2PidsCurrent(dir.Sub("missing"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  WriteText(f, "3\n");
  // The outer value_or turns a failed Result into an empty optional, which then differs from 3 and
  // fails the test.
  EXPECT_EQ(readV2PidsCurrent(f).value_or(std::nullopt), std::optional<uint64_t>(3));
  WriteText(f, "three");
  auto bad = readV2PidsCurrent(f);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr("parse " + f + ": "));
}

// Keys are matched whole: "oom" gives 2 even though "oom_kill" and "oom_group_kill" begin with the
// same letters.
TEST(FileHelpersTest, ReadEventValue) {
  testsupport::TempDir dir;
  const std::string f = dir.Sub("memory.events");
  WriteText(f, "low 0\nhigh 0\nmax 4\noom 2\noom_kill 1\noom_group_kill 0\n");
  // 99 is in no fixture line, so a failed read cannot pass for a count.
  EXPECT_EQ(readEventValue(f, "oom_kill").value_or(99), 1u);
  EXPECT_EQ(readEventValue(f, "oom").value_or(99), 2u);
  // An entry with a second number is refused and quoted in full, rather than read as 1.
  WriteText(f, "oom_kill 1 2\n");
  EXPECT_EQ(readEventValue(f, "oom_kill").error().Message(),
            "invalid oom_kill entry \"oom_kill 1 2\"");
  WriteText(f, "low 0\n");
  EXPECT_EQ(readEventValue(f, "oom_kill").error().Message(),
            "memory.events does not contain oom_kill");
  // The errno survives in the error, which lets a caller tell a missing file from one that lacks
  // the key.
  EXPECT_TRUE(errord::IsErrno(readEventValue(dir.Sub("none"), "oom_kill").error(), ENOENT));
}

// The directory to read and the prefix of the returned names are separate arguments, so entries of
// the temp dir come back below "/sandbox". The plain file is skipped, and the order of the names
// is left open.
TEST(FileHelpersTest, ListChildDirs) {
  testsupport::TempDir dir;
  auto missing = listChildDirs(dir.Sub("nope"), "/sandbox");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  mkdir(dir.Sub("ab12").c_str(), 0755);
  mkdir(dir.Sub("cd34").c_str(), 0755);
  WriteText(dir.Sub("cgroup.procs"), "");
  auto got = listChildDirs(dir.path(), "/sandbox");
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, UnorderedElementsAre("/sandbox/ab12", "/sandbox/cd34"));
}

// A fixture cgroup v2 tree: the mount point offers `controllers`.
class V2FixtureTest : public ::testing::Test {
 protected:
  // enableControllers checks the controllers it is asked for against this file, level by level,
  // starting at the mount point.
  void SetUp() override {
    WriteText(dir_.Sub("cgroup.controllers"), "cpuset cpu io memory hugetlb pids rdma misc\n");
  }
  // Pool names begin with a slash, so joining them to the directory needs no separator.
  std::string Cg(const std::string& name) { return dir_.path() + name; }
  // Only the last level gets the two files: "/sandbox/a" leaves "/sandbox" a bare directory. A
  // test that enables controllers along a path must therefore make each level itself.
  void MakeCgroup(const std::string& name, const std::string& controllers = "cpu memory pids") {
    ASSERT_EQ(system(("mkdir -p " + Cg(name)).c_str()), 0);
    WriteText(Cg(name) + "/cgroup.controllers", controllers + "\n");
    WriteText(Cg(name) + "/cgroup.procs", "");
  }

  testsupport::TempDir dir_;
  // Must stay below dir_: members are initialized in declaration order, and this one reads dir_'s
  // path.
  cgroupV2 ops_{dir_.path()};
};

TEST_F(V2FixtureTest, ResetWritesTheDefaults) {
  MakeCgroup("/sandbox/a");
  ASSERT_FALSE(ops_.reset("/sandbox/a"));
  EXPECT_EQ(ReadText(Cg("/sandbox/a/cpu.max")), "max 100000");
  // The reset weight is cgroup v2's own default of 100, not the 39 that cpuWeightFromShares gives
  // for the v1 default of 1024 shares.
  EXPECT_EQ(ReadText(Cg("/sandbox/a/cpu.weight")), "100");
  EXPECT_EQ(ReadText(Cg("/sandbox/a/memory.max")), "max");
}

TEST_F(V2FixtureTest, Update) {
  MakeCgroup("/sandbox/a");
  const std::string a = "/sandbox/a";
  // A period without a quota still writes cpu.max, with "max" in the quota's place.
  ASSERT_FALSE(ops_.update(a, {.cpuShares = 1024, .cpuPeriod = 100000}));
  EXPECT_EQ(ReadText(Cg(a + "/cpu.weight")), "39");
  EXPECT_EQ(ReadText(Cg(a + "/cpu.max")), "max 100000");

  // The quota is half of the period, so half a CPU; 1 << 26 is 67108864 bytes, or 64 MiB.
  ASSERT_FALSE(ops_.update(a, {.cpuQuota = 50000, .cpuPeriod = 100000, .memoryLimit = 1 << 26}));
  EXPECT_EQ(ReadText(Cg(a + "/cpu.max")), "50000 100000");
  EXPECT_EQ(ReadText(Cg(a + "/memory.max")), "67108864");

  // A quota without a period leaves cpu.max alone.
  ASSERT_FALSE(ops_.update(a, {.cpuQuota = 20000}));
  EXPECT_EQ(ReadText(Cg(a + "/cpu.max")), "50000 100000");
  // Nothing to write: nothing is touched, even for a cgroup that does not exist.
  EXPECT_FALSE(ops_.update("/sandbox/none", {}));
}

TEST_F(V2FixtureTest, Stat) {
  MakeCgroup("/sandbox/a");
  const std::string a = Cg("/sandbox/a");
  // Microseconds become nanoseconds, so 1500 reads as 1500000. The system time is the smallest
  // value whose product with 1000 exceeds 2^64 - 1; it must saturate, since wrapping around would
  // report 384.
  WriteText(a + "/cpu.stat", "usage_usec 1500\nuser_usec 1000\nsystem_usec 18446744073709552\n");
  WriteText(a + "/memory.stat", "anon 0\n");
  WriteText(a + "/memory.current", "4096\n");
  WriteText(a + "/memory.max", "max\n");
  auto s = ops_.stat("/sandbox/a");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->CPUUsageNanos, 1500000u);
  EXPECT_EQ(s->CPUUserNanos, 1000000u);
  EXPECT_EQ(s->CPUKernelNanos, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(s->MemoryUsageBytes, 4096u);
  EXPECT_EQ(s->MemoryLimitBytes, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(s->MemoryMaxUsageBytes, 4096u) << "no memory.peak: the usage stands in";
  WriteText(a + "/memory.peak", "8192\n");
  EXPECT_EQ(ops_.stat("/sandbox/a")->MemoryMaxUsageBytes, 8192u);
  // v2 sets none of them back: each is the next lease's baseline, and nothing is written.
  EXPECT_EQ(ops_.zeroCounters("/sandbox/a").value_or(CounterBaseline{}),
            (CounterBaseline{.cpuUsageNanos = 1500000,
                             .cpuUserNanos = 1000000,
                             .cpuKernelNanos = std::numeric_limits<uint64_t>::max(),
                             .memoryPeakBytes = 8192}));
  EXPECT_EQ(testsupport::ReadText(a + "/memory.peak"), "8192\n");
  EXPECT_FALSE(ops_.zeroCounters("/sandbox/none").has_value());

  // The top of the hierarchy has no memory files: they read as 0.
  auto top = ops_.stat("/");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->MemoryUsageBytes, 0u);
  EXPECT_EQ(top->MemoryLimitBytes, 0u);
  // Zeros are not the answer for every missing file: a cgroup that does not exist is an error, so
  // it cannot pass for an idle one.
  EXPECT_FALSE(ops_.stat("/sandbox/none").has_value());
}

TEST_F(V2FixtureTest, EnableControllersLevelByLevel) {
  // A real cgroupfs fills a new level's controller list itself; the fixture cannot, so the walk
  // stops at the first new level, after the mount point's subtree control was written.
  errord::Error err = ops_.enableControllers("/pool/inner", {"cpu", "memory", "pids"});
  EXPECT_THAT(err.Message(), HasSubstr("read controllers at " + Cg("/pool") + ": "));
  EXPECT_EQ(ReadText(dir_.Sub("cgroup.subtree_control")), "+cpu +memory +pids");

  testsupport::TempDir other;
  WriteText(other.Sub("cgroup.controllers"), "cpu memory\n");
  cgroupV2 ops(other.path());
  // One controller that is not offered refuses the level, although the other two are available
  // there.
  err = ops.enableControllers("/sandbox", {"cpu", "memory", "pids"});
  EXPECT_EQ(err.Message(), "cgroup v2 controller \"pids\" is not delegated at " + other.path() +
                               " (available: cpu memory)");
  EXPECT_FALSE(Exists(other.Sub("sandbox"))) << "nothing is created below a refusing level";
}

TEST_F(V2FixtureTest, EnableControllersOnEveryLevel) {
  MakeCgroup("/pool", "cpu memory");
  MakeCgroup("/pool/inner", "cpu memory");
  // A limit of 0 asks for cpu and memory only, so levels without pids are accepted. The limit of
  // 10 further down also asks for pids: the mount point offers it, and "/pool" is the first level
  // to refuse.
  ASSERT_FALSE(ops_.prepareRoot("/pool/inner", 0));
  for (const std::string& level : {dir_.path(), Cg("/pool"), Cg("/pool/inner")}) {
    EXPECT_EQ(ReadText(level + "/cgroup.subtree_control"), "+cpu +memory") << level;
  }
  errord::Error err = ops_.prepareRoot("/pool/inner", 10);
  EXPECT_THAT(err.Message(), HasSubstr("controller \"pids\" is not delegated at " + Cg("/pool")));
}

TEST_F(V2FixtureTest, PidsLimit) {
  MakeCgroup("/sandbox/a");
  EXPECT_FALSE(ops_.setPidsLimit("/sandbox/a", 0)) << "no pids controller, no limit: fine";
  // writeCgroupFile would create the missing file on a fixture tree, so ENOENT shows that a limit
  // is not written blindly. Once pids.max exists, 0 is written as "max".
  errord::Error err = ops_.setPidsLimit("/sandbox/a", 100);
  EXPECT_TRUE(errord::IsErrno(err, ENOENT)) << err.Message();
  WriteText(Cg("/sandbox/a/pids.max"), "max");
  ASSERT_FALSE(ops_.setPidsLimit("/sandbox/a", 100));
  EXPECT_EQ(ReadText(Cg("/sandbox/a/pids.max")), "100");
  ASSERT_FALSE(ops_.setPidsLimit("/sandbox/a", 0));
  EXPECT_EQ(ReadText(Cg("/sandbox/a/pids.max")), "max");
}

TEST_F(V2FixtureTest, CreateWithPidsLimitEnablesPidsDownToTheRoot) {
  MakeCgroup("/sandbox");
  // A cgroup gets its controllers from its parent's subtree control, so pids has to be enabled at
  // the mount point and at "/sandbox" for the child to have a pids.max. Only the pids limit is
  // given, hence "+pids" alone.
  ASSERT_FALSE(ops_.create("/sandbox/child", {.pidsLimit = 64}));
  EXPECT_EQ(ReadText(dir_.Sub("cgroup.subtree_control")), "+pids");
  EXPECT_EQ(ReadText(Cg("/sandbox/cgroup.subtree_control")), "+pids");
  EXPECT_EQ(ReadText(Cg("/sandbox/child/pids.max")), "64");
  auto listed = ops_.list("/sandbox");
  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(*listed, ElementsAre("/sandbox/child"));
}

// The v2 watcher on fixture event files: writing them is what the kernel does on an OOM kill
// or when the last process leaves.
class V2WatcherTest : public V2FixtureTest {
 protected:
  // The event files must be there before Add, which reads the current kill count as the baseline,
  // here 0, and fails when it cannot.
  void SetUp() override {
    V2FixtureTest::SetUp();
    MakeCgroup("/sandbox/a");
    WriteText(Cg("/sandbox/a/memory.events"), "low 0\nhigh 0\nmax 0\noom 0\noom_kill 0\n");
    // While populated is 1, a query that has seen no kill waits for the settle time; with 0 it
    // answers at once.
    WriteText(Cg("/sandbox/a/cgroup.events"), "populated 1\nfrozen 0\n");
    auto w = newV2OOMWatcher(dir_.path());
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    w_ = std::move(*w);
    ASSERT_FALSE(w_->Add("/sandbox/a"));
  }
  // `n` is the cumulative count, as in the kernel's file: Kill(2) after Kill(1) stands for one
  // further kill.
  void Kill(int n) {
    WriteText(Cg("/sandbox/a/memory.events"),
          "low 0\nhigh 0\nmax 3\noom " + std::to_string(n) + "\noom_kill " + std::to_string(n) + "\n");
  }
  // Held by the derived class, so it is destroyed before the base's dir_, while the watched files
  // still exist.
  std::unique_ptr<oomWatcher> w_;
};

TEST_F(V2WatcherTest, OOMKillStaysSeenUntilReset) {
  Kill(1);
  // Seen through the watcher's own task, without waiting for the settle time.
  const auto begin = std::chrono::steady_clock::now();
  auto got = w_->OOMKilled("/sandbox/a");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(*got);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900));
  // Asking does not use up the kill: the same answer comes again until Reset.
  EXPECT_TRUE(w_->OOMKilled("/sandbox/a").value_or(false));

  // Reset makes the count of 1 the new baseline, so only a count above 1 is a kill from here on.
  ASSERT_FALSE(w_->Reset("/sandbox/a"));
  WriteText(Cg("/sandbox/a/cgroup.events"), "populated 0\nfrozen 0\n");
  const auto again = std::chrono::steady_clock::now();
  // value_or supplies the answer the test does not expect, so a failed query cannot pass for a
  // correct one.
  EXPECT_FALSE(w_->OOMKilled("/sandbox/a").value_or(true)) << "the count at reset is the baseline";
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(900))
      << "an emptied cgroup answers at once";
  // The count rises from 1 to 2 while populated is still 0: an empty cgroup must still report a
  // kill.
  Kill(2);
  EXPECT_TRUE(w_->OOMKilled("/sandbox/a").value_or(false));
}

TEST_F(V2WatcherTest, WithoutEventsTheAnswerComesAfterTheSettleTime) {
  const auto begin = std::chrono::steady_clock::now();
  // The cgroup is still populated and its count unchanged, so "no kill" may only be said once a
  // late event has had its time to arrive.
  EXPECT_FALSE(w_->OOMKilled("/sandbox/a").value_or(true));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, v2OOMEventSettleTimeout);
}

TEST_F(V2WatcherTest, RegistrationRemovalAndClose) {
  // A second Add keeps the first registration (and its baseline).
  Kill(1);
  // Had this Add read a new baseline, it would be 1, and the query below would see no rise and
  // answer false.
  ASSERT_FALSE(w_->Add("/sandbox/a"));
  EXPECT_TRUE(w_->OOMKilled("/sandbox/a").value_or(false));

  EXPECT_THAT(w_->Add("/sandbox/none").Message(), HasSubstr("read OOM baseline for /sandbox/none"));
  // Removing a name that is no longer registered does nothing, while OOMKilled and Reset on it are
  // errors.
  w_->Remove("/sandbox/a");
  w_->Remove("/sandbox/a");
  auto gone = w_->OOMKilled("/sandbox/a");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "OOM watcher for cgroup /sandbox/a is not registered");
  EXPECT_EQ(w_->Reset("/sandbox/a").Message(), "OOM watcher for cgroup /sandbox/a is not registered");

  // A removed name can be registered again, so Close runs here with a live registration; closing
  // twice succeeds, and afterwards both Add and queries fail.
  ASSERT_FALSE(w_->Add("/sandbox/a"));
  EXPECT_FALSE(w_->Close());
  EXPECT_FALSE(w_->Close());
  EXPECT_EQ(w_->Add("/sandbox/a").Message(), "cgroup v2 OOM watcher is closed");
  EXPECT_FALSE(w_->OOMKilled("/sandbox/a").has_value());
}

TEST_F(V2WatcherTest, RemoveReleasesAWaitingQuery) {
  // The delay lets the query start waiting first; a removal before it would give "is not
  // registered" instead of "was removed". The jthread joins when the test body ends, before the
  // fixture destroys w_.
  std::jthread remover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    w_->Remove("/sandbox/a");
  });
  const auto begin = std::chrono::steady_clock::now();
  auto got = w_->OOMKilled("/sandbox/a");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "OOM watcher for cgroup /sandbox/a was removed");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900));
}

// Hybrid shares the v1 implementation with Legacy but still reports itself as Hybrid. The value 7
// matches no case of the switch and so reaches the error after it; opsMode is not read in the rows
// that expect an error.
TEST(ModeTest, NewCgroupOpsFollowsTheDetectedMode) {
  struct {
    CgroupMode mode;
    std::string err;
    int opsMode;
  } cases[] = {{Unavailable, "cgroup filesystem is unavailable", 0},
               {Legacy, "", 1},
               {Hybrid, "", 2},
               {Unified, "", 3},
               {static_cast<CgroupMode>(7), "unsupported cgroup mode 7", 0}};
  for (const auto& c : cases) {
    auto ops = newCgroupOps(c.mode);
    if (c.err.empty()) {
      ASSERT_TRUE(ops.has_value());
      EXPECT_EQ((*ops)->mode(), c.opsMode);
    } else {
      ASSERT_FALSE(ops.has_value());
      EXPECT_EQ(ops.error().Message(), c.err);
    }
  }
  EXPECT_EQ(CgroupModeName(Hybrid), "hybrid");
}

}  // namespace
}  // namespace corvalod::cgroupmanager

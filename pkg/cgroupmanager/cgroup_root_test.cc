// The pool and the operations on this host's real cgroups, each test below its own uniquely named
// root, which the test removes (with any process left in it) whatever the outcome.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "internal/logging/logging.h"
#include "internal/util/cgroup_mode.h"
#include "internal/util/id_generator.h"
#include "internal/util/strings.h"
#include "pkg/cgroupmanager/cgroup_pool.h"
#include "pkg/pool/lease_set.h"
#include "pkg/store/store.h"
#include "test/support/files.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::cgroupmanager {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kV1 = "/sys/fs/cgroup";

using testsupport::ReadTrimmed;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string V2Mount() {
  return util::HostCgroupLayout().mode == Unified ? std::string(kV1) : std::string(kV1) + "/unified";
}

// Every directory that may hold a cgroup of `root`: each v1 hierarchy, those beside them and the
// v2 tree.
std::vector<std::string> CgroupDirsOf(const std::string& root) {
  std::vector<std::string> out;
  if (auto hs = v1Hierarchies()) {
    for (const v1Hierarchy& h : *hs) out.push_back(h.path + root);
  }
  if (auto hs = v1ExtraHierarchies()) {
    for (const v1Hierarchy& h : *hs) out.push_back(h.path + root);
  }
  if (std::find(out.begin(), out.end(), V2Mount() + root) == out.end()) {
    out.push_back(V2Mount() + root);
  }
  return out;
}

// Removes the test's root from every hierarchy, killing what still runs there.
class CgroupRootGuard {
 public:
  CgroupRootGuard()
      : root_("/corvalod-test-" + util::randomID(10).value_or("fallback000")) {}
  ~CgroupRootGuard() {
    for (const std::string& dir : CgroupDirsOf(root_)) {
      if (!Exists(dir)) continue;
      for (int i = 0; i < 100; ++i) {
        auto pids = collectTreeProcs(dir);
        if (!pids || pids->empty()) break;
        (void)killCgroupProcesses(*pids);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (errord::Error err = removeCgroupDir(dir)) ADD_FAILURE() << err.Message();
    }
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// A child process placed in the cgroup directory `dir` (written to its cgroup.procs before the
// body runs); the body uses raw system calls only.
pid_t SpawnIn(const std::vector<std::string>& dirs, void (*body)()) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    char self[32];
    int n = snprintf(self, sizeof(self), "%d", getpid());
    for (const std::string& d : dirs) {
      int fd = open((d + "/cgroup.procs").c_str(), O_WRONLY);
      if (fd < 0 || write(fd, self, n) != n) _exit(3);
      close(fd);
    }
    char ok = 1;
    if (write(ready[1], &ok, 1) != 1) _exit(4);
    close(ready[1]);
    body();
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  if (read(ready[0], &ok, 1) != 1) {
    close(ready[0]);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  close(ready[0]);
  return pid;
}

void Sleeper() {
  for (;;) pause();
}

// Touches far more memory than the small limits the tests set.
void Hog() {
  constexpr size_t kSize = 256u << 20;
  void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) _exit(5);
  for (size_t off = 0; off < kSize; off += 4096) static_cast<char*>(p)[off] = 1;
  _exit(6);
}

// A fork bomb in the cgroup directories `dirs`: a process that forks children which sleep, until
// the pids limit refuses it (it keeps trying then) or it has made `most`, after which it goes on
// forking children that end at once. A subreaper outside the cgroup reaps them all and ends once
// every one of them is gone; it is the pid returned (-1 when the bomb could not start), which the
// caller reaps. Raw system calls only, after the fork.
pid_t SpawnForkBomb(const std::vector<std::string>& dirs, int most) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t reaper = fork();
  if (reaper == 0) {
    close(ready[0]);
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) _exit(2);
    if (fork() == 0) {
      char self[32];
      int n = snprintf(self, sizeof(self), "%d", getpid());
      for (const std::string& d : dirs) {
        int fd = open((d + "/cgroup.procs").c_str(), O_WRONLY);
        if (fd < 0 || write(fd, self, n) != n) _exit(3);
        close(fd);
      }
      bool told = false;
      auto tell = [&] {
        if (told) return;
        char ok = 1;
        (void)!write(ready[1], &ok, 1);
        close(ready[1]);
        told = true;
      };
      for (int made = 0;;) {
        if (made >= most) {
          tell();
          pid_t c = fork();
          if (c == 0) _exit(0);
          if (c > 0) waitpid(c, nullptr, 0);
          continue;
        }
        pid_t c = fork();
        if (c == 0) {
          for (;;) pause();
        }
        if (c > 0) ++made;
        else tell();
      }
    }
    close(ready[1]);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  const bool started = read(ready[0], &ok, 1) == 1;
  close(ready[0]);
  if (!started) {
    waitpid(reaper, nullptr, 0);
    return -1;
  }
  return reaper;
}

// Waits for the reaper of SpawnForkBomb, which ends once every process of the bomb is gone.
bool ReaperEnds(pid_t reaper) {
  int status = 0;
  return waitpid(reaper, &status, 0) == reaper && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Burns 300 ms of CPU and touches 24 MiB, then ends: a sandbox that used both.
void Burner() {
  constexpr size_t kSize = 24u << 20;
  void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) _exit(5);
  for (size_t off = 0; off < kSize; off += 4096) static_cast<char*>(p)[off] = 1;
  timespec t{};
  do {
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  } while (t.tv_sec == 0 && t.tv_nsec < 300'000'000);
  _exit(0);
}

// Touches 4 MiB, burns 50 ms of CPU and stays.
void Holder() {
  constexpr size_t kSize = 4u << 20;
  void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) _exit(5);
  for (size_t off = 0; off < kSize; off += 4096) static_cast<char*>(p)[off] = 1;
  timespec t{};
  do {
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  } while (t.tv_sec == 0 && t.tv_nsec < 50'000'000);
  for (;;) pause();
}

bool KilledBySigkill(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Reaps `pid` on a thread of its own, as a sandbox's parent (the shim) does: under cgroup v2 an
// unreaped child still counts in pids.current, and the drain waits for that to reach 0.
// A test that stops early kills the process still unreaped, so its end does not wait for it.
class Reaping {
 public:
  explicit Reaping(pid_t pid)
      : pid_(pid), done_(std::async(std::launch::async, [pid] { return KilledBySigkill(pid); })) {}
  Reaping(Reaping&&) = default;
  Reaping& operator=(Reaping&&) = delete;
  ~Reaping() {
    // Not reaped yet, so the pid is still this process's.
    if (done_.valid() && done_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      kill(pid_, SIGKILL);
    }
  }
  bool get() { return done_.get(); }

 private:
  pid_t pid_;
  std::future<bool> done_;
};

Reaping ReapLater(pid_t pid) { return Reaping(pid); }

// The configuration of the pools these tests build: their cgroups below `root`, one idle cgroup
// kept ready, and a pids limit when `pidsMax` is set.
config::ResourceConfig PoolConfig(const std::string& root, int64_t pidsMax = 0) {
  config::ResourceConfig cfg;
  cfg.CgroupRootName = root;
  cfg.CgroupCacheSize = 1;
  cfg.PidsMax = pidsMax;
  return cfg;
}

bool ExitedCleanly(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A sandbox that used CPU and memory and was OOM-killed gives its cgroup back; the next lease of
// the same cgroup reports only what its own sandbox does, from the start and once a restarted
// daemon's pool takes it back, and an OOM kill it had before the restart stays its own.
// `dirsOf` names the directories a process of a pooled cgroup is placed in.
void ExpectARecycledCgroupToCountFromZero(
    const std::string& root, const std::string& dbPath,
    const std::function<std::vector<std::string>(const std::string&)>& dirsOf) {
  using std::chrono::milliseconds;
  auto nanos = [](milliseconds d) { return static_cast<uint64_t>(d.count()) * 1'000'000u; };
  auto db = store::NewStoreImp(dbPath);
  auto m = NewCgroupManager(db, 3, PoolConfig(root));
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  // The idle cgroup made ahead; taken before then, it would find the idle queue full at Recycle.
  for (int i = 0; i < 500 && (*m)->Status().second.empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  auto a = (*m)->Allocate();
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  v1::LinuxSandboxResources limit;
  limit.set_memory_limit_in_bytes(32 << 20);
  ASSERT_FALSE((*m)->Prepare(*a, limit));
  pid_t burner = SpawnIn(dirsOf(*a), Burner);
  ASSERT_GT(burner, 0);
  ASSERT_TRUE(ExitedCleanly(burner));
  pid_t hog = SpawnIn(dirsOf(*a), Hog);
  ASSERT_GT(hog, 0);
  ASSERT_TRUE(KilledBySigkill(hog));
  auto used = (*m)->Stats(*a);
  ASSERT_TRUE(used.has_value()) << used.error().Message();
  ASSERT_GE(used->CPUUsageNanos, nanos(milliseconds(300)));
  ASSERT_GE(used->CPUUserNanos + used->CPUKernelNanos, nanos(milliseconds(200)));
  ASSERT_GE(used->MemoryMaxUsageBytes, 24u << 20);
  ASSERT_TRUE((*m)->OOMKilled(*a).value_or(false));

  ASSERT_FALSE((*m)->Recycle(*a));
  auto b = (*m)->Allocate();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  ASSERT_EQ(*b, *a) << "the recycled cgroup is taken again";
  auto fresh = (*m)->Stats(*b);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
  EXPECT_LT(fresh->CPUUsageNanos, nanos(milliseconds(10)));
  EXPECT_LT(fresh->CPUUserNanos + fresh->CPUKernelNanos, nanos(milliseconds(10)));
  EXPECT_LT(fresh->MemoryMaxUsageBytes, 8u << 20) << "not the 24 MiB of the sandbox before";
  EXPECT_FALSE((*m)->OOMKilled(*b).value_or(true));

  // The next sandbox's own use, read while it runs (its 50 ms of CPU less what it spent before
  // it joined the cgroup).
  pid_t holder = SpawnIn(dirsOf(*b), Holder);
  ASSERT_GT(holder, 0);
  auto holderDone = ReapLater(holder);
  errord::Result<Stats> own = (*m)->Stats(*b);
  constexpr uint64_t kHeld = (4u << 20) - (512u << 10);  // less what the kernel charges late
  for (int i = 0; i < 3000 && own &&
                  (own->CPUUsageNanos < nanos(milliseconds(30)) || own->MemoryUsageBytes < kHeld);
       ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    own = (*m)->Stats(*b);
  }
  ASSERT_TRUE(own.has_value()) << own.error().Message();
  EXPECT_GE(own->CPUUsageNanos, nanos(milliseconds(30)));
  EXPECT_LT(own->CPUUsageNanos, used->CPUUsageNanos);
  EXPECT_GE(own->MemoryMaxUsageBytes, kHeld);
  EXPECT_LT(own->MemoryMaxUsageBytes, 16u << 20);
  ASSERT_FALSE((*m)->Prepare(*b, limit));
  hog = SpawnIn(dirsOf(*b), Hog);
  ASSERT_GT(hog, 0);
  ASSERT_TRUE(KilledBySigkill(hog));
  ASSERT_TRUE((*m)->OOMKilled(*b).value_or(false));
  auto before = (*m)->Stats(*b);
  ASSERT_TRUE(before.has_value()) << before.error().Message();
  ASSERT_FALSE((*m)->ShutDown());
  m->reset();

  // Read again by the next pool, the figures go on from where they were (the holder may still
  // spend what is left of its 50 ms), not from where the first sandbox began.
  auto again = NewCgroupManager(db, 3, PoolConfig(root));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_THAT((*again)->Status().first, ElementsAre(*b));
  auto adopted = (*again)->Stats(*b);
  ASSERT_TRUE(adopted.has_value()) << adopted.error().Message();
  EXPECT_GE(adopted->CPUUsageNanos, before->CPUUsageNanos);
  EXPECT_LT(adopted->CPUUsageNanos, before->CPUUsageNanos + used->CPUUsageNanos)
      << "the baseline outlives the restart";
  EXPECT_LT(adopted->CPUUserNanos + adopted->CPUKernelNanos,
            before->CPUUserNanos + before->CPUKernelNanos + used->CPUUserNanos +
                used->CPUKernelNanos);
  EXPECT_TRUE((*again)->OOMKilled(*b).value_or(false)) << "the kill before the restart is its own";
  ASSERT_FALSE((*again)->Recycle(*b));
  EXPECT_TRUE(holderDone.get());
  ASSERT_FALSE((*again)->ShutDown());
}

class V1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::RequireRoot();
    if (util::HostCgroupLayout().mode == Unified || !Exists(std::string(kV1) + "/memory/cgroup.procs")) {
      GTEST_SKIP() << "needs the cgroup v1 memory hierarchy (a hybrid or legacy host)";
    }
  }
  std::string Mem(const std::string& name) { return std::string(kV1) + "/memory" + name; }
  std::string Cpu(const std::string& name) { return std::string(kV1) + "/cpu" + name; }
  std::string V2(const std::string& name) { return V2Mount() + name; }
  // A hybrid host: the v1 hierarchies and the v2 tree beside them at "unified".
  static bool HybridHost() { return util::HostCgroupLayout().mode == Hybrid; }

  CgroupRootGuard guard_;
  testsupport::TempDir tmp_;
};

TEST_F(V1Test, PoolLeasesLimitsReportsOOMAndRecycles) {
  testsupport::RunIsolated([&] {
    const std::string root = guard_.root();
    auto db = store::NewStoreImp(tmp_.Sub("metadata.db"));
    auto m = NewCgroupManager(db, 3, PoolConfig(root, 128));
    ASSERT_TRUE(m.has_value()) << m.error().Message();

    std::vector<std::string> idle;
    for (int i = 0; i < 500 && idle.empty(); ++i) {
      idle = (*m)->Status().second;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(idle.size(), 1u) << "the idle cgroup is made ahead";
    const std::string name = idle[0];
    ASSERT_TRUE(belongsToRoot(name, root));
    for (const std::string& dir : CgroupDirsOf(name)) {
      if (dir.find("/unified/") != std::string::npos) continue;
      EXPECT_TRUE(Exists(dir)) << dir;
    }
    EXPECT_EQ(ReadTrimmed(std::string(kV1) + "/pids" + name + "/pids.max"), "128");
    if (Exists(std::string(kV1) + "/cpuset")) {
      EXPECT_EQ(ReadTrimmed(std::string(kV1) + "/cpuset" + name + "/cpuset.cpus"),
                ReadTrimmed(std::string(kV1) + "/cpuset/cpuset.cpus"));
    }

    auto a = (*m)->Allocate();
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    ASSERT_EQ(*a, name);
    v1::LinuxSandboxResources r;
    r.set_cpu_period(100000);
    r.set_cpu_quota(50000);
    r.set_memory_limit_in_bytes(32 << 20);
    ASSERT_FALSE((*m)->Prepare(*a, r));
    EXPECT_EQ(ReadTrimmed(Cpu(*a) + "/cpu.cfs_period_us"), "100000");
    EXPECT_EQ(ReadTrimmed(Cpu(*a) + "/cpu.cfs_quota_us"), "50000");
    EXPECT_EQ(ReadTrimmed(Mem(*a) + "/memory.limit_in_bytes"), std::to_string(32 << 20));
    EXPECT_EQ((*m)->OOMKilled(*a).value_or(true), false);

    pid_t hog = SpawnIn({Mem(*a)}, Hog);
    ASSERT_GT(hog, 0);
    ASSERT_TRUE(KilledBySigkill(hog));
    auto oom = (*m)->OOMKilled(*a);
    ASSERT_TRUE(oom.has_value()) << oom.error().Message();
    EXPECT_TRUE(*oom);
    auto stats = (*m)->Stats(*a);
    ASSERT_TRUE(stats.has_value()) << stats.error().Message();
    EXPECT_EQ(stats->MemoryLimitBytes, 32u << 20);
    EXPECT_GE(stats->MemoryMaxUsageBytes, 16u << 20);
    EXPECT_TRUE((*m)->Stats("/").has_value());

    // Recycling kills what is left and resets the limits.
    pid_t sleeper = SpawnIn({Mem(*a), Cpu(*a)}, Sleeper);
    ASSERT_GT(sleeper, 0);
    ASSERT_FALSE((*m)->Recycle(*a));
    EXPECT_TRUE(KilledBySigkill(sleeper));
    EXPECT_EQ(ReadTrimmed(Mem(*a) + "/cgroup.procs"), "");
    EXPECT_EQ(ReadTrimmed(Cpu(*a) + "/cpu.cfs_quota_us"), "-1");
    EXPECT_EQ(ReadTrimmed(Cpu(*a) + "/cpu.shares"), "1024");
    EXPECT_EQ((*m)->Status().second, std::vector<std::string>{*a});

    auto b = (*m)->Allocate();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*b, *a) << "the recycled cgroup is reused";
    EXPECT_EQ((*m)->OOMKilled(*b).value_or(true), false) << "the OOM kill was forgotten";

    ASSERT_FALSE((*m)->ShutDown());
    const std::string record = db->LoadRaw("cgroup").value_or("");
    EXPECT_THAT(pool::DecodeLeaseRecord(record).value_or(std::vector<std::string>{}),
                ElementsAre(*b));
    EXPECT_THAT(pool::DecodeLeaseDetails(record, kBaselinesKey).value_or(std::map<std::string, std::string>{}),
                Contains(::testing::Key(*b)));
    EXPECT_TRUE(Exists(Mem(*b)));
  });
}

TEST_F(V1Test, ARecycledCgroupCountsFromZero) {
  testsupport::RunIsolated([&] {
    ExpectARecycledCgroupToCountFromZero(guard_.root(), tmp_.Sub("metadata.db"),
                                         [](const std::string& name) {
                                           std::vector<std::string> dirs;
                                           for (const v1Hierarchy& h : v1Locate(name).value_or(std::vector<v1Hierarchy>{})) {
                                             if (h.controller == "memory" || h.controller == "cpuacct") {
                                               dirs.push_back(h.path + name);
                                             }
                                           }
                                           return dirs;
                                         });
  });
}

TEST_F(V1Test, SecondPoolTakesBackItsLeases) {
  testsupport::RunIsolated([&] {
    const std::string root = guard_.root();
    auto db = store::NewStoreImp(tmp_.Sub("metadata.db"));
    const config::ResourceConfig cfg = PoolConfig(root);
    auto first = NewCgroupManager(db, 4, cfg);
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    auto a = (*first)->Allocate();
    auto b = (*first)->Allocate();
    auto c = (*first)->Allocate();
    ASSERT_TRUE(a && b && c);
    ASSERT_FALSE((*first)->Recycle(*c));
    pid_t sleeper = SpawnIn({Mem(*a)}, Sleeper);
    ASSERT_GT(sleeper, 0);
    ASSERT_FALSE((*first)->ShutDown());
    for (const std::string& n : {*a, *b, *c}) EXPECT_TRUE(Exists(Mem(n))) << "kept: " << n;
    first->reset();

    // b vanished while no daemon ran.
    cgroupV1 ops(Hybrid);
    ASSERT_FALSE(ops.remove(*b));
    ASSERT_FALSE(Exists(Mem(*b)));

    logging::Capture logs;
    auto second = NewCgroupManager(db, 4, cfg);
    ASSERT_TRUE(second.has_value()) << second.error().Message();
    auto [leased, idle] = (*second)->Status();
    EXPECT_THAT(leased, ElementsAre(*a));
    EXPECT_THAT(idle, ElementsAre(*c));
    EXPECT_THAT(logs.Lines(), Contains(HasSubstr("drop stale persisted cgroup id " + *b)));
    // The running sandbox's process was left alone.
    EXPECT_EQ(::kill(sleeper, 0), 0);
    EXPECT_EQ(ReadTrimmed(Mem(*a) + "/cgroup.procs"), std::to_string(sleeper));

    ASSERT_FALSE((*second)->Recycle(*a));
    EXPECT_TRUE(KilledBySigkill(sleeper));
    ASSERT_FALSE((*second)->ShutDown());
    EXPECT_EQ(db->LoadRaw("cgroup").value_or(""), R"({"items":[]})");
  });
}

// runc makes a sandbox's cgroup in every hierarchy it finds, the v2 tree of a hybrid host
// included, and its delete removes only its own child "runc" there. A recycled cgroup is left as
// a new one is, and a removed one goes from the v2 tree too.
TEST_F(V1Test, RecycleAndRemovalTakeWhatRuncMadeInTheUnifiedTree) {
  if (!HybridHost()) GTEST_SKIP() << "needs a hybrid host (cgroup v2 at /sys/fs/cgroup/unified)";
  testsupport::RunIsolated([&] {
    const std::string root = guard_.root();
    auto db = store::NewStoreImp(tmp_.Sub("metadata.db"));
    auto m = NewCgroupManager(db, 3, PoolConfig(root));
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    auto a = (*m)->Allocate();
    auto b = (*m)->Allocate();
    ASSERT_TRUE(a && b);
    for (const std::string& n : {*a, *b}) {
      ASSERT_FALSE(Exists(V2(n))) << "the pool makes nothing in the v2 tree";
      ASSERT_TRUE(std::filesystem::create_directories(V2(n) + "/runc"));
    }
    // a as runc's delete leaves it; b's child stays as after a runc that was killed.
    ASSERT_EQ(rmdir((V2(*a) + "/runc").c_str()), 0);

    ASSERT_FALSE((*m)->Recycle(*a));
    EXPECT_EQ((*m)->Status().second, std::vector<std::string>{*a});
    EXPECT_TRUE(Exists(Mem(*a)));
    EXPECT_FALSE(Exists(V2(*a)));

    // The idle queue is full: b goes to the deleter, which removes it hierarchy by hierarchy.
    ASSERT_FALSE((*m)->Recycle(*b));
    const std::vector<std::string> dirs = CgroupDirsOf(*b);
    auto anyLeft = [&] { return std::any_of(dirs.begin(), dirs.end(), Exists); };
    for (int i = 0; i < 3000 && anyLeft(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const std::string& dir : dirs) EXPECT_FALSE(Exists(dir)) << dir;
    ASSERT_FALSE((*m)->ShutDown());
  });
}

// What a crash or runc leaves of cgroups the pool no longer owns: directories below the root in
// some hierarchy but not in the memory hierarchy the pool takes its cgroups back from. The next
// start removes the empty ones and leaves one with a process in it alone.
TEST_F(V1Test, StartUpSweepsLeftoversBesideTheMemoryHierarchy) {
  const std::string named = std::string(kV1) + "/systemd";
  if (!HybridHost() || !Exists(named + "/cgroup.procs")) {
    GTEST_SKIP() << "needs a hybrid host with the named hierarchy systemd";
  }
  testsupport::RunIsolated([&] {
    namespace fs = std::filesystem;
    const std::string root = guard_.root();
    auto db = store::NewStoreImp(tmp_.Sub("metadata.db"));
    cgroupV1 ops(Hybrid);
    // Taken back: an idle cgroup whose v2 directory runc left, and a leased one with its sandbox.
    const std::string idle = root + "/idle00000000";
    const std::string leased = root + "/leased000000";
    ASSERT_FALSE(ops.create(idle, {}));
    ASSERT_FALSE(ops.create(leased, {}));
    ASSERT_TRUE(fs::create_directories(V2(idle)));
    ASSERT_TRUE(fs::create_directories(Mem(leased) + "/runc"));
    ASSERT_TRUE(fs::create_directories(V2(leased) + "/runc"));
    pid_t sandbox = SpawnIn({Mem(leased) + "/runc", V2(leased) + "/runc"}, Sleeper);
    ASSERT_GT(sandbox, 0);
    ASSERT_FALSE(db->StoreRaw("cgroup", R"({"items":[")" + leased + R"("]})"));
    // Left over: runc's v2 directories of a cgroup the pool removed, the first hierarchy of a
    // creation that a crash cut short, and a v2 directory something still runs in.
    const std::string removed = root + "/removed00000";
    const std::string halfMade = root + "/halfmade0000";
    const std::string busy = root + "/busy00000000";
    ASSERT_TRUE(fs::create_directories(V2(removed) + "/runc"));
    ASSERT_TRUE(fs::create_directories(named + halfMade));
    ASSERT_TRUE(fs::create_directories(V2(busy)));
    pid_t stray = SpawnIn({V2(busy)}, Sleeper);
    ASSERT_GT(stray, 0);

    logging::Capture logs;
    auto m = NewCgroupManager(db, 4, PoolConfig(root));
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    auto [leasedNow, idleNow] = (*m)->Status();
    EXPECT_THAT(leasedNow, ElementsAre(leased));
    EXPECT_THAT(idleNow, ElementsAre(idle));
    EXPECT_TRUE(Exists(Mem(idle)));
    EXPECT_FALSE(Exists(V2(idle)));
    EXPECT_TRUE(Exists(V2(leased) + "/runc"));
    EXPECT_EQ(::kill(sandbox, 0), 0);
    for (const std::string& n : {removed, halfMade}) {
      for (const std::string& dir : CgroupDirsOf(n)) EXPECT_FALSE(Exists(dir)) << dir;
    }
    EXPECT_TRUE(Exists(V2(busy)));
    EXPECT_EQ(::kill(stray, 0), 0) << "the sweep signals nothing";
    EXPECT_THAT(logs.Lines(),
                Contains(HasSubstr("remove leftover cgroup " + busy + " failed; leave it")));
    ASSERT_FALSE((*m)->ShutDown());

    for (pid_t pid : {sandbox, stray}) {
      ::kill(pid, SIGKILL);
      EXPECT_TRUE(KilledBySigkill(pid));
    }
  });
}

TEST_F(V1Test, KillDrainsTheTreeAndRemoveTakesItAway) {
  const std::string name = guard_.root() + "/x";
  cgroupV1 ops(Hybrid);
  ASSERT_FALSE(ops.create(name, {.pidsLimit = 16}));
  ASSERT_FALSE(ops.create(name + "/runc", {}));
  // On a hybrid host runc puts the container into the v2 tree as well.
  std::vector<std::string> nestedDirs = {Mem(name + "/runc")};
  if (HybridHost()) {
    ASSERT_TRUE(std::filesystem::create_directories(V2(name + "/runc")));
    nestedDirs.push_back(V2(name + "/runc"));
  }
  pid_t top = SpawnIn({Mem(name)}, Sleeper);
  pid_t nested = SpawnIn(nestedDirs, Sleeper);
  ASSERT_GT(top, 0);
  ASSERT_GT(nested, 0);

  errord::Error busy = ops.remove(name);
  EXPECT_THAT(busy.Message(), HasSubstr("memory: cgroup contains running processes"));
  if (HybridHost()) {
    EXPECT_THAT(busy.Message(), HasSubstr("unified: cgroup contains running processes (1)"));
    EXPECT_TRUE(Exists(V2(name + "/runc")));
  }
  EXPECT_TRUE(Exists(Mem(name)));

  ASSERT_FALSE(ops.kill(name));
  EXPECT_TRUE(KilledBySigkill(top));
  EXPECT_TRUE(KilledBySigkill(nested));
  ASSERT_FALSE(ops.remove(name));
  for (const std::string& dir : CgroupDirsOf(name)) EXPECT_FALSE(Exists(dir)) << dir;
  EXPECT_FALSE(ops.remove(name)) << "already gone";
  EXPECT_TRUE(ops.kill(name)) << "a cgroup that no longer exists cannot be drained";
}

// A sandbox forked to its pids limit under a quota of 1% of a CPU, its nested cgroup left frozen
// (as by a runc kill cut short), dies whole: the limits are lifted first, the bomb cannot fork
// past the kill, and every level is thawed.
TEST_F(V1Test, KillAllEndsAForkBombThrottledByItsQuota) {
  const std::string name = guard_.root() + "/x";
  const std::string nested = name + "/runc";
  cgroupV1 ops(Hybrid);
  ASSERT_FALSE(ops.create(name, {.pidsLimit = 400}));
  ASSERT_FALSE(ops.create(nested, {}));
  std::vector<std::string> dirs;
  for (const char* c : {"memory", "cpu", "pids", "freezer"}) {
    dirs.push_back(std::string(kV1) + "/" + c + nested);
  }
  const pid_t reaper = SpawnForkBomb(dirs, 1 << 20);
  ASSERT_GT(reaper, 0);
  EXPECT_EQ(ReadTrimmed(std::string(kV1) + "/pids" + name + "/pids.current"), "400");
  for (const std::string& level : {name, nested}) {
    std::ofstream(Cpu(level) + "/cpu.cfs_quota_us") << "1000";
    ASSERT_EQ(ReadTrimmed(Cpu(level) + "/cpu.cfs_quota_us"), "1000");
  }
  std::ofstream(std::string(kV1) + "/freezer" + nested + "/freezer.state") << "FROZEN";

  auto [ctx, cancel] = util::WithTimeout(util::Background(), std::chrono::seconds(60));
  errord::Error err = ops.killAll(ctx, name);
  cancel();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(collectTreeProcs(Mem(name)).value_or(std::vector<int64_t>{-1}), IsEmpty());
  EXPECT_TRUE(ReaperEnds(reaper));
  for (const std::string& level : {name, nested}) {
    EXPECT_EQ(ReadTrimmed(Cpu(level) + "/cpu.cfs_quota_us"), "-1") << level;
    EXPECT_EQ(ReadTrimmed(Cpu(level) + "/cpu.shares"), "1024") << level;
    EXPECT_EQ(ReadTrimmed(std::string(kV1) + "/freezer" + level + "/freezer.state"), "THAWED")
        << level;
  }
  EXPECT_FALSE(ops.killAll(util::Background(), name)) << "an empty cgroup is done at once";
  EXPECT_TRUE(ops.killAll(util::Background(), guard_.root() + "/gone"));
}

TEST_F(V1Test, OOMWatcherCountsUntilReset) {
  const std::string name = guard_.root() + "/x";
  cgroupV1 ops(Hybrid);
  ASSERT_FALSE(ops.create(name, {}));
  ASSERT_FALSE(ops.update(name, {.memoryLimit = 16 << 20}));
  auto w = ops.newOOMWatcher();
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  ASSERT_FALSE((*w)->Add(name));
  EXPECT_FALSE((*w)->OOMKilled(name).value_or(true));
  for (int i = 0; i < 2; ++i) {
    pid_t hog = SpawnIn({Mem(name)}, Hog);
    ASSERT_GT(hog, 0);
    ASSERT_TRUE(KilledBySigkill(hog));
  }
  EXPECT_TRUE((*w)->OOMKilled(name).value_or(false));
  EXPECT_TRUE((*w)->OOMKilled(name).value_or(false));
  ASSERT_FALSE((*w)->Reset(name));
  EXPECT_FALSE((*w)->OOMKilled(name).value_or(true));
  pid_t hog = SpawnIn({Mem(name)}, Hog);
  ASSERT_TRUE(KilledBySigkill(hog));
  EXPECT_TRUE((*w)->OOMKilled(name).value_or(false));
  (*w)->Remove(name);
  EXPECT_FALSE((*w)->OOMKilled(name).has_value());
  EXPECT_FALSE((*w)->Close());
  EXPECT_FALSE((*w)->Close());
  EXPECT_EQ((*w)->Add(name).Message(), "cgroup v1 OOM watcher is closed");
}

// runc puts its container in the child "runc" of the pooled cgroup with a limit of its own. When
// the child's limit is the one hit, the kernel signals and counts the OOM kill in the child only
// (here the child's limit is made the tighter one so that it surely is).
TEST_F(V1Test, OOMWatcherSeesAKillInAChildCgroup) {
  const std::string name = guard_.root() + "/x";
  const std::string child = name + "/runc";
  cgroupV1 ops(Hybrid);
  ASSERT_FALSE(ops.create(name, {}));
  ASSERT_FALSE(ops.update(name, {.memoryLimit = 64 << 20}));
  auto w = ops.newOOMWatcher();
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  ASSERT_FALSE((*w)->Add(name));
  ASSERT_EQ(mkdir(Mem(child).c_str(), 0755), 0) << strerror(errno);
  ASSERT_FALSE(writeCgroupFile(Mem(child) + "/memory.limit_in_bytes", std::to_string(16 << 20)));
  EXPECT_FALSE((*w)->OOMKilled(name).value_or(true));

  pid_t hog = SpawnIn({Mem(child)}, Hog);
  ASSERT_GT(hog, 0);
  ASSERT_TRUE(KilledBySigkill(hog));
  EXPECT_TRUE((*w)->OOMKilled(name).value_or(false));
  EXPECT_TRUE((*w)->OOMKilled(name).value_or(false)) << "the answer stays until Reset";

  // A reset forgets the kill though the child that counted it is still there.
  ASSERT_FALSE((*w)->Reset(name));
  EXPECT_FALSE((*w)->OOMKilled(name).value_or(true));
  hog = SpawnIn({Mem(child)}, Hog);
  ASSERT_GT(hog, 0);
  ASSERT_TRUE(KilledBySigkill(hog));
  EXPECT_TRUE((*w)->OOMKilled(name).value_or(false));

  // A cgroup adopted with a child that counted kills before is not taken for a killed one.
  auto w2 = ops.newOOMWatcher();
  ASSERT_TRUE(w2.has_value());
  ASSERT_FALSE((*w2)->Add(name));
  EXPECT_FALSE((*w2)->OOMKilled(name).value_or(true));
  EXPECT_FALSE((*w)->Close());
  EXPECT_FALSE((*w2)->Close());
}

TEST(V2Test, CreateMoveKillAndRemoveOnTheUnifiedTree) {
  CORVALOD_REQUIRE_ROOT();
  const std::string mount = V2Mount();
  if (!Exists(mount + "/cgroup.procs")) {
    GTEST_SKIP() << "needs a cgroup v2 tree (the guest tier has one)";
  }
  CgroupRootGuard guard;
  cgroupV2 ops(mount);
  const std::string name = guard.root() + "/child";
  ASSERT_FALSE(ops.create(name, {}));
  auto listed = ops.list(guard.root());
  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(*listed, ElementsAre(name));
  ASSERT_EQ(mkdir((mount + name + "/runc").c_str(), 0755), 0);

  pid_t top = SpawnIn({mount + name}, Sleeper);
  pid_t nested = SpawnIn({mount + name + "/runc"}, Sleeper);
  ASSERT_GT(top, 0);
  ASSERT_GT(nested, 0);
  EXPECT_EQ(ReadTrimmed(mount + name + "/cgroup.procs"), std::to_string(top));
  EXPECT_THAT(ops.remove(name).Message(), HasSubstr("cgroup contains running processes (2)"));

  ASSERT_FALSE(ops.kill(name));
  EXPECT_TRUE(KilledBySigkill(top));
  EXPECT_TRUE(KilledBySigkill(nested));
  ASSERT_FALSE(ops.remove(name));
  EXPECT_FALSE(Exists(mount + name));
  EXPECT_FALSE(ops.remove(name)) << "already gone";
  auto empty = ops.list(guard.root());
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(*empty, IsEmpty());
}


// A fork bomb dies whole through "cgroup.kill": under a quota where the tree has the cpu
// controller (a host with cgroup v2 alone), which the kill lifts first.
TEST(V2Test, KillAllEndsAForkBomb) {
  CORVALOD_REQUIRE_ROOT();
  const std::string mount = V2Mount();
  if (!Exists(mount + "/cgroup.procs")) {
    GTEST_SKIP() << "needs a cgroup v2 tree (the guest tier has one)";
  }
  CgroupRootGuard guard;
  cgroupV2 ops(mount);
  const std::string name = guard.root() + "/x";
  const std::string nested = name + "/runc";
  const bool controllers = util::HostCgroupLayout().mode == Unified;
  if (controllers) {
    ASSERT_FALSE(ops.prepareRoot(guard.root(), 400));
  }
  ASSERT_FALSE(ops.create(name, controllers ? CgroupResources{.pidsLimit = 400} : CgroupResources{}));
  ASSERT_FALSE(ops.create(nested, {}));
  if (controllers) {
    std::ofstream(mount + name + "/cgroup.subtree_control") << "+cpu +pids";
  }
  // Without a pids controller (the v2 tree of a hybrid host) the bomb stops growing by itself.
  const pid_t reaper = SpawnForkBomb({mount + nested}, controllers ? 1 << 20 : 300);
  ASSERT_GT(reaper, 0);
  if (controllers) {
    EXPECT_EQ(ReadTrimmed(mount + name + "/pids.current"), "400");
    // Throttled once it is full, as a bomb under a small quota grown to its limit is: set before,
    // the quota would make the growth itself last minutes on a slow machine.
    for (const std::string& level : {name, nested}) {
      std::ofstream(mount + level + "/cpu.max") << "1000 100000";
      ASSERT_EQ(ReadTrimmed(mount + level + "/cpu.max"), "1000 100000");
    }
  }

  auto [ctx, cancel] = util::WithTimeout(util::Background(), std::chrono::seconds(60));
  errord::Error err = ops.killAll(ctx, name);
  cancel();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(collectTreeProcs(mount + name).value_or(std::vector<int64_t>{-1}), IsEmpty());
  EXPECT_TRUE(ReaperEnds(reaper));
  if (controllers) {
    for (const std::string& level : {name, nested}) {
      EXPECT_EQ(ReadTrimmed(mount + level + "/cpu.max"), "max 100000") << level;
      EXPECT_EQ(ReadTrimmed(mount + level + "/cpu.weight"), "100") << level;
    }
  }
  EXPECT_FALSE(ops.killAll(util::Background(), name)) << "an empty cgroup is done at once";
  EXPECT_TRUE(ops.killAll(util::Background(), guard.root() + "/gone"));
}

// The pool and the operations on a host with cgroup v2 alone (the guest tier boots such a kernel;
// elsewhere these tests skip).
class UnifiedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::RequireRoot();
    if (IsSkipped()) return;
    if (util::HostCgroupLayout().mode != Unified) {
      GTEST_SKIP() << "needs a host with cgroup v2 alone (the guest tier is one)";
    }
  }
  static std::string Dir(const std::string& name) { return std::string(kV1) + name; }
  static std::vector<std::string> Fields(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  }
  static uint64_t EventValue(const std::string& name, const std::string& key) {
    auto v = readEventValue(Dir(name) + "/memory.events", key);
    return v.value_or(0);
  }

  CgroupRootGuard guard_;
  testsupport::TempDir tmp_;
};

TEST_F(UnifiedTest, PoolLeasesLimitsReportsOOMAndRecycles) {
  testsupport::RunIsolated([&] {
    // A root two levels down: every level above the pool's children must enable the controllers.
    const std::string root = guard_.root() + "/pool";
    auto db = store::NewStoreImp(tmp_.Sub("metadata.db"));
    logging::Capture logs;
    auto m = NewCgroupManager(db, 3, PoolConfig(root, 128));
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_THAT(logs.Lines(), Contains(HasSubstr("detected cgroup mode unified; using transparent "
                                                 "cgroup v2 operations under " + root)));
    for (const std::string& level : {std::string(), guard_.root(), root}) {
      EXPECT_THAT(Fields(ReadTrimmed(Dir(level) + "/cgroup.subtree_control")),
                  ::testing::IsSupersetOf({"cpu", "memory", "pids"}))
          << "subtree_control of " << Dir(level);
    }

    std::vector<std::string> idle;
    for (int i = 0; i < 500 && idle.empty(); ++i) {
      idle = (*m)->Status().second;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(idle.size(), 1u) << "the idle cgroup is made ahead";
    const std::string name = idle[0];
    ASSERT_TRUE(belongsToRoot(name, root));
    EXPECT_EQ(ReadTrimmed(Dir(name) + "/pids.max"), "128");
    EXPECT_THAT(Fields(ReadTrimmed(Dir(name) + "/cgroup.controllers")),
                ::testing::IsSupersetOf({"cpu", "memory", "pids"}));

    auto a = (*m)->Allocate();
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    ASSERT_EQ(*a, name);
    v1::LinuxSandboxResources r;
    r.set_cpu_period(100000);
    r.set_cpu_quota(50000);
    r.set_cpu_shares(1024);
    r.set_memory_limit_in_bytes(32 << 20);
    ASSERT_FALSE((*m)->Prepare(*a, r));
    EXPECT_EQ(ReadTrimmed(Dir(*a) + "/cpu.max"), "50000 100000");
    EXPECT_EQ(ReadTrimmed(Dir(*a) + "/cpu.weight"), "39");
    EXPECT_EQ(ReadTrimmed(Dir(*a) + "/memory.max"), std::to_string(32 << 20));
    EXPECT_EQ((*m)->OOMKilled(*a).value_or(true), false);

    // The kernel counts the kill in memory.events; the watcher sees it through inotify.
    pid_t hog = SpawnIn({Dir(*a)}, Hog);
    ASSERT_GT(hog, 0);
    ASSERT_TRUE(KilledBySigkill(hog));
    EXPECT_GE(EventValue(*a, "oom_kill"), 1u);
    auto oom = (*m)->OOMKilled(*a);
    ASSERT_TRUE(oom.has_value()) << oom.error().Message();
    EXPECT_TRUE(*oom);
    auto stats = (*m)->Stats(*a);
    ASSERT_TRUE(stats.has_value()) << stats.error().Message();
    EXPECT_EQ(stats->MemoryLimitBytes, 32u << 20);
    EXPECT_EQ((*m)->ReadMemoryLimit(*a).value_or(0), 32 << 20);
    if (Exists(Dir(*a) + "/memory.peak")) {
      EXPECT_GE(stats->MemoryMaxUsageBytes, 16u << 20) << "memory.peak";
    } else {
      EXPECT_EQ(stats->MemoryMaxUsageBytes, stats->MemoryUsageBytes) << "no memory.peak";
    }
    EXPECT_GT(stats->CPUUsageNanos, 0u);
    auto top = (*m)->Stats("/");
    ASSERT_TRUE(top.has_value()) << top.error().Message();
    EXPECT_GT(top->CPUUsageNanos, 0u);
    EXPECT_EQ(top->MemoryLimitBytes, 0u) << "the top of the tree has no memory.max";

    // Recycling kills what is left and resets the limits. Here the sandbox was left as runc
    // leaves one whose delete failed: a nested cgroup "runc" (frozen, with a process) and the
    // controllers enabled for it, which under v2 bars processes from the pooled cgroup itself.
    ASSERT_EQ(mkdir((Dir(*a) + "/runc").c_str(), 0755), 0);
    std::ofstream(Dir(*a) + "/cgroup.subtree_control") << "+cpu +memory +pids";
    ASSERT_THAT(Fields(ReadTrimmed(Dir(*a) + "/cgroup.subtree_control")),
                ::testing::IsSupersetOf({"cpu", "memory", "pids"}));
    pid_t nested = SpawnIn({Dir(*a) + "/runc"}, Sleeper);
    ASSERT_GT(nested, 0);
    std::ofstream(Dir(*a) + "/runc/cgroup.freeze") << "1";
    auto nested_done = ReapLater(nested);
    ASSERT_FALSE((*m)->Recycle(*a));
    EXPECT_TRUE(nested_done.get()) << "a frozen process dies of SIGKILL";
    EXPECT_EQ(ReadTrimmed(Dir(*a) + "/cgroup.procs"), "");
    EXPECT_FALSE(Exists(Dir(*a) + "/runc")) << "the drained nested cgroup is removed";
    EXPECT_EQ(ReadTrimmed(Dir(*a) + "/cgroup.subtree_control"), "");
    EXPECT_EQ(ReadTrimmed(Dir(*a) + "/cpu.max"), "max 100000");
    EXPECT_EQ(ReadTrimmed(Dir(*a) + "/cpu.weight"), "100");
    EXPECT_EQ(ReadTrimmed(Dir(*a) + "/memory.max"), "max");
    EXPECT_EQ(ReadTrimmed(Dir(*a) + "/pids.max"), "128") << "the pids limit stays";
    EXPECT_EQ((*m)->Status().second, std::vector<std::string>{*a});
    EXPECT_EQ((*m)->ReadMemoryLimit(*a).value_or(0), -1) << "unlimited reads as -1";

    auto b = (*m)->Allocate();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*b, *a) << "the recycled cgroup is reused";
    pid_t direct = SpawnIn({Dir(*b)}, [] { _exit(0); });
    EXPECT_GT(direct, 0) << "the next sandbox's process can be placed in the cgroup itself";
    if (direct > 0) waitpid(direct, nullptr, 0);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ((*m)->OOMKilled(*b).value_or(true), false) << "the OOM kill was forgotten";
    EXPECT_LE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));

    ASSERT_FALSE((*m)->ShutDown());
    const std::string record = db->LoadRaw("cgroup").value_or("");
    EXPECT_THAT(pool::DecodeLeaseRecord(record).value_or(std::vector<std::string>{}),
                ElementsAre(*b));
    EXPECT_THAT(pool::DecodeLeaseDetails(record, kBaselinesKey).value_or(std::map<std::string, std::string>{}),
                Contains(::testing::Key(*b)));
    EXPECT_TRUE(Exists(Dir(*b)));
  });
}

TEST_F(UnifiedTest, ARecycledCgroupCountsFromZero) {
  testsupport::RunIsolated([&] {
    ExpectARecycledCgroupToCountFromZero(
        guard_.root(), tmp_.Sub("metadata.db"),
        [](const std::string& name) { return std::vector<std::string>{Dir(name)}; });
  });
}

TEST_F(UnifiedTest, SecondPoolTakesBackItsLeasesAndRewritesPidsLimits) {
  testsupport::RunIsolated([&] {
    const std::string root = guard_.root();
    auto db = store::NewStoreImp(tmp_.Sub("metadata.db"));
    config::ResourceConfig cfg = PoolConfig(root, 64);
    auto first = NewCgroupManager(db, 4, cfg);
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    auto a = (*first)->Allocate();
    auto b = (*first)->Allocate();
    auto c = (*first)->Allocate();
    ASSERT_TRUE(a && b && c);
    ASSERT_FALSE((*first)->Recycle(*c));
    pid_t sleeper = SpawnIn({Dir(*a)}, Sleeper);
    ASSERT_GT(sleeper, 0);
    ASSERT_FALSE((*first)->ShutDown());
    for (const std::string& n : {*a, *b, *c}) EXPECT_TRUE(Exists(Dir(n))) << "kept: " << n;
    first->reset();

    // b vanished while no daemon ran.
    cgroupV2 ops(kV1);
    ASSERT_FALSE(ops.remove(*b));
    ASSERT_FALSE(Exists(Dir(*b)));

    cfg.PidsMax = 0;
    logging::Capture logs;
    auto second = NewCgroupManager(db, 4, cfg);
    ASSERT_TRUE(second.has_value()) << second.error().Message();
    auto [leased, idle] = (*second)->Status();
    EXPECT_THAT(leased, ElementsAre(*a));
    EXPECT_THAT(idle, ElementsAre(*c));
    EXPECT_THAT(logs.Lines(), Contains(HasSubstr("drop stale persisted cgroup id " + *b)));
    EXPECT_EQ(ReadTrimmed(Dir(*a) + "/pids.max"), "max") << "pids_max 0 lifts the earlier limit";
    EXPECT_EQ(::kill(sleeper, 0), 0) << "the running sandbox's process was left alone";
    EXPECT_EQ(ReadTrimmed(Dir(*a) + "/cgroup.procs"), std::to_string(sleeper));

    auto sleeper_done = ReapLater(sleeper);
    ASSERT_FALSE((*second)->Recycle(*a));
    EXPECT_TRUE(sleeper_done.get());
    // The idle queue is full, so the drained cgroup is removed.
    EXPECT_THAT((*second)->Status().second, ElementsAre(*c));
    for (int i = 0; i < 200 && Exists(Dir(*a)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(Exists(Dir(*a)));
    ASSERT_FALSE((*second)->ShutDown());
    EXPECT_EQ(db->LoadRaw("cgroup").value_or(""), R"({"items":[]})");
  });
}

// Limits as the kernel takes them: the weight clamp at both ends, quota without a period, pids.max
// enforced, and the removal of a cgroup right after its processes were killed.
TEST_F(UnifiedTest, LimitsTheKernelAcceptsAndRemovalRightAfterTheKill) {
  cgroupV2 ops(kV1);
  ASSERT_FALSE(ops.prepareRoot(guard_.root(), 8));
  const std::string name = guard_.root() + "/x";
  ASSERT_FALSE(ops.create(name, {.pidsLimit = 8}));
  struct Case {
    uint64_t shares;
    const char* weight;
  };
  for (const Case& c : {Case{0, "1"}, Case{2, "1"}, Case{1024, "39"}, Case{262144, "10000"},
                        Case{1u << 20, "10000"}}) {
    ASSERT_FALSE(ops.update(name, {.cpuShares = c.shares})) << "shares " << c.shares;
    EXPECT_EQ(ReadTrimmed(Dir(name) + "/cpu.weight"), c.weight) << "shares " << c.shares;
  }
  ASSERT_FALSE(ops.update(name, {.cpuQuota = 20000, .cpuPeriod = 50000}));
  EXPECT_EQ(ReadTrimmed(Dir(name) + "/cpu.max"), "20000 50000");
  ASSERT_FALSE(ops.update(name, {.cpuQuota = 30000}));
  EXPECT_EQ(ReadTrimmed(Dir(name) + "/cpu.max"), "20000 50000") << "a quota without a period is not written";
  ASSERT_FALSE(ops.update(name, {.cpuQuota = -1, .cpuPeriod = 100000}));
  EXPECT_EQ(ReadTrimmed(Dir(name) + "/cpu.max"), "max 100000");
  EXPECT_EQ(ReadTrimmed(Dir(name) + "/memory.swap.max"), "max") << "swap is left as the kernel has it";
  EXPECT_EQ(ReadTrimmed(Dir(name) + "/memory.high"), "max");

  // pids.max holds: 8 tasks at most, so the ninth fork fails.
  pid_t forker = SpawnIn({Dir(name)}, [] {
    pid_t kids[16];
    int made = 0;
    for (; made < 16; ++made) {
      pid_t p = fork();
      if (p == 0) {
        for (;;) pause();
      }
      if (p < 0) break;
      kids[made] = p;
    }
    for (int i = 0; i < made; ++i) {
      ::kill(kids[i], SIGKILL);
      waitpid(kids[i], nullptr, 0);
    }
    _exit(made);
  });
  ASSERT_GT(forker, 0);
  int status = 0;
  ASSERT_EQ(waitpid(forker, &status, 0), forker);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7) << "the forker and 7 children fill pids.max 8";
  EXPECT_GE(readEventValue(Dir(name) + "/pids.events", "max").value_or(0), 1u);

  // Many processes at once, killed and removed at once: the directory can stay busy for a moment
  // after the last process was reaped.
  for (int round = 0; round < 3; ++round) {
    const std::string busy = guard_.root() + "/busy" + std::to_string(round);
    ASSERT_FALSE(ops.create(busy, {}));
    std::vector<Reaping> reaped;
    for (int i = 0; i < 4; ++i) reaped.push_back(ReapLater(SpawnIn({Dir(busy)}, Sleeper)));
    ASSERT_FALSE(ops.kill(busy));
    for (auto& r : reaped) EXPECT_TRUE(r.get());
    EXPECT_FALSE(ops.remove(busy)) << "round " << round;
    EXPECT_FALSE(Exists(Dir(busy)));
  }
  ASSERT_FALSE(ops.kill(name));
}

TEST_F(UnifiedTest, OOMWatcherSeesKillsThroughMemoryEvents) {
  cgroupV2 ops(kV1);
  ASSERT_FALSE(ops.prepareRoot(guard_.root(), 0));
  const std::string name = guard_.root() + "/x";
  ASSERT_FALSE(ops.create(name, {}));
  ASSERT_FALSE(ops.update(name, {.memoryLimit = 16 << 20}));
  ASSERT_EQ(mkdir((Dir(name) + "/runc").c_str(), 0755), 0);
  auto w = ops.newOOMWatcher();
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  ASSERT_FALSE((*w)->Add(name));

  // A cgroup whose process ended without an OOM kill answers false without waiting the settle time.
  pid_t quiet = SpawnIn({Dir(name)}, [] { _exit(0); });
  ASSERT_GT(quiet, 0);
  waitpid(quiet, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE((*w)->OOMKilled(name).value_or(true));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, v2OOMEventSettleTimeout);

  // A kill in the child "runc" (where runc puts the container) counts for the pooled cgroup.
  for (int i = 0; i < 2; ++i) {
    pid_t hog = SpawnIn({Dir(name) + "/runc"}, Hog);
    ASSERT_GT(hog, 0);
    ASSERT_TRUE(KilledBySigkill(hog));
  }
  EXPECT_GE(EventValue(name, "oom_kill"), 2u);
  EXPECT_TRUE((*w)->OOMKilled(name).value_or(false));
  EXPECT_TRUE((*w)->OOMKilled(name).value_or(false)) << "stays true until reset";
  ASSERT_FALSE((*w)->Reset(name));
  EXPECT_FALSE((*w)->OOMKilled(name).value_or(true));
  pid_t hog = SpawnIn({Dir(name)}, Hog);
  ASSERT_TRUE(KilledBySigkill(hog));
  EXPECT_TRUE((*w)->OOMKilled(name).value_or(false));
  (*w)->Remove(name);
  EXPECT_FALSE((*w)->OOMKilled(name).has_value());
  EXPECT_FALSE((*w)->Close());
  EXPECT_FALSE((*w)->Close());
  EXPECT_EQ((*w)->Add(name).Message(), "cgroup v2 OOM watcher is closed");
}

}  // namespace
}  // namespace corvalod::cgroupmanager

// The pool and the operations on this host's real cgroups, each test below its own uniquely named
// root, which the test removes (with any process left in it) whatever the outcome.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/logging/logging.h"
#include "internal/util/id_generator.h"
#include "pkg/cgroupmanager/cgroup_pool.h"
#include "pkg/store/store.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::cgroupmanager {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kV1 = "/sys/fs/cgroup";

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return trimSpace(ss.str());
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string V2Mount() {
  return detectCgroupMode() == Unified ? std::string(kV1) : std::string(kV1) + "/unified";
}

// Every directory that may hold a cgroup of `root`: each v1 hierarchy and the v2 tree.
std::vector<std::string> CgroupDirsOf(const std::string& root) {
  std::vector<std::string> out;
  if (auto hs = v1Hierarchies()) {
    for (const v1Hierarchy& h : *hs) out.push_back(h.path + root);
  }
  out.push_back(V2Mount() + root);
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

bool KilledBySigkill(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

class V1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::RequireRoot();
    if (detectCgroupMode() == Unified || !Exists(std::string(kV1) + "/memory/cgroup.procs")) {
      GTEST_SKIP() << "no cgroup v1 memory hierarchy";
    }
  }
  std::string Mem(const std::string& name) { return std::string(kV1) + "/memory" + name; }
  std::string Cpu(const std::string& name) { return std::string(kV1) + "/cpu" + name; }

  CgroupRootGuard guard_;
  testsupport::TempDir tmp_;
};

TEST_F(V1Test, PoolLeasesLimitsReportsOOMAndRecycles) {
  testsupport::RunIsolated([&] {
    const std::string root = guard_.root();
    auto db = store::NewStoreImp(tmp_.Sub("metadata.db"));
    config::ResourceConfig cfg;
    cfg.CgroupRootName = root;
    cfg.CgroupCacheSize = 1;
    cfg.PidsMax = 128;
    auto m = NewCgroupManager(db, 3, cfg);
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
    EXPECT_EQ(Read(std::string(kV1) + "/pids" + name + "/pids.max"), "128");
    if (Exists(std::string(kV1) + "/cpuset")) {
      EXPECT_EQ(Read(std::string(kV1) + "/cpuset" + name + "/cpuset.cpus"),
                Read(std::string(kV1) + "/cpuset/cpuset.cpus"));
    }

    auto a = (*m)->Allocate();
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    ASSERT_EQ(*a, name);
    v1::LinuxSandboxResources r;
    r.set_cpu_period(100000);
    r.set_cpu_quota(50000);
    r.set_memory_limit_in_bytes(32 << 20);
    ASSERT_FALSE((*m)->Prepare(*a, r));
    EXPECT_EQ(Read(Cpu(*a) + "/cpu.cfs_period_us"), "100000");
    EXPECT_EQ(Read(Cpu(*a) + "/cpu.cfs_quota_us"), "50000");
    EXPECT_EQ(Read(Mem(*a) + "/memory.limit_in_bytes"), std::to_string(32 << 20));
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
    EXPECT_EQ(Read(Mem(*a) + "/cgroup.procs"), "");
    EXPECT_EQ(Read(Cpu(*a) + "/cpu.cfs_quota_us"), "-1");
    EXPECT_EQ(Read(Cpu(*a) + "/cpu.shares"), "1024");
    EXPECT_EQ((*m)->Status().second, std::vector<std::string>{*a});

    auto b = (*m)->Allocate();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*b, *a) << "the recycled cgroup is reused";
    EXPECT_EQ((*m)->OOMKilled(*b).value_or(true), false) << "the OOM kill was forgotten";

    ASSERT_FALSE((*m)->ShutDown());
    EXPECT_EQ(db->LoadRaw("cgroup").value_or(""), "{\"items\":[\"" + *b + "\"]}");
    EXPECT_TRUE(Exists(Mem(*b)));
  });
}

TEST_F(V1Test, SecondPoolTakesBackItsLeases) {
  testsupport::RunIsolated([&] {
    const std::string root = guard_.root();
    auto db = store::NewStoreImp(tmp_.Sub("metadata.db"));
    config::ResourceConfig cfg;
    cfg.CgroupRootName = root;
    cfg.CgroupCacheSize = 1;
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
    EXPECT_EQ(Read(Mem(*a) + "/cgroup.procs"), std::to_string(sleeper));

    ASSERT_FALSE((*second)->Recycle(*a));
    EXPECT_TRUE(KilledBySigkill(sleeper));
    ASSERT_FALSE((*second)->ShutDown());
    EXPECT_EQ(db->LoadRaw("cgroup").value_or(""), R"({"items":[]})");
  });
}

TEST_F(V1Test, KillDrainsTheTreeAndRemoveTakesItAway) {
  const std::string name = guard_.root() + "/x";
  cgroupV1 ops(Hybrid);
  ASSERT_FALSE(ops.create(name, {.pidsLimit = 16}));
  ASSERT_FALSE(ops.create(name + "/runc", {}));
  pid_t top = SpawnIn({Mem(name)}, Sleeper);
  pid_t nested = SpawnIn({Mem(name + "/runc")}, Sleeper);
  ASSERT_GT(top, 0);
  ASSERT_GT(nested, 0);

  errord::Error busy = ops.remove(name);
  EXPECT_THAT(busy.Message(), HasSubstr("memory: cgroup contains running processes"));
  EXPECT_TRUE(Exists(Mem(name)));

  ASSERT_FALSE(ops.kill(name));
  EXPECT_TRUE(KilledBySigkill(top));
  EXPECT_TRUE(KilledBySigkill(nested));
  ASSERT_FALSE(ops.remove(name));
  for (const std::string& dir : CgroupDirsOf(name)) EXPECT_FALSE(Exists(dir)) << dir;
  EXPECT_FALSE(ops.remove(name)) << "already gone";
  EXPECT_TRUE(ops.kill(name)) << "a cgroup that no longer exists cannot be drained";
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

TEST(V2Test, CreateMoveKillAndRemoveOnTheUnifiedTree) {
  CORVALOD_REQUIRE_ROOT();
  const std::string mount = V2Mount();
  if (!Exists(mount + "/cgroup.procs")) GTEST_SKIP() << "no cgroup v2 tree";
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
  EXPECT_EQ(Read(mount + name + "/cgroup.procs"), std::to_string(top));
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

}  // namespace
}  // namespace corvalod::cgroupmanager

// The Firecracker memory headroom against the real cgroup pool, below a uniquely named cgroup root
// that the test removes whatever the outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/util/cgroup_mode.h"
#include "internal/util/id_generator.h"
#include "pkg/cgroupmanager/cgroup_ops.h"
#include "pkg/cgroupmanager/cgroup_pool.h"
#include "service/checkpoint/checkpoint.h"
#include "test/fakes/neighbour_fakes.h"
#include "test/support/isolation.h"

namespace corvalod::server {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

// Owns the name of a test cgroup root and removes its directories on destruction. Declare it
// before the pool: locals are destroyed in reverse order, so the clean-up then runs after the pool
// is gone, also when an ASSERT leaves the test early.
class CgroupRootGuard {
 public:
  CgroupRootGuard() : root_("/corvalod-test-glue-" + util::randomID(10).value_or("fallback00")) {}
  ~CgroupRootGuard() {
    std::vector<std::string> dirs;
    // On cgroup v1 the root has one directory per mounted hierarchy. If the hierarchies cannot be
    // listed, just the unified candidate below is tried.
    if (auto hs = cgroupmanager::v1Hierarchies()) {
      for (const auto& h : *hs) dirs.push_back(h.path + root_);
    }
    dirs.push_back(util::HostCgroupLayout().mode == util::Unified
                       ? "/sys/fs/cgroup" + root_
                       : "/sys/fs/cgroup/unified" + root_);
    for (const auto& dir : dirs) {
      // The list holds candidates, so a path that does not exist on this host is skipped.
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0) continue;
      // A cgroup that still holds processes cannot be removed, and a killed process leaves it some
      // time after the signal. Hence kill, wait 10 ms and look again, for about one second at the
      // most.
      for (int i = 0; i < 100; ++i) {
        auto pids = cgroupmanager::collectTreeProcs(dir);
        if (!pids || pids->empty()) break;
        (void)cgroupmanager::killCgroupProcesses(*pids);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // A non-fatal failure, so that the loop still gets to the remaining hierarchies.
      if (auto err = cgroupmanager::removeCgroupDir(dir)) ADD_FAILURE() << err.Message();
    }
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// Firecracker's VMM allowance on the host side.
class VMMHandler : public runtime::Handler, public runtime::HostResourcesProvider {
 public:
  errord::Error Delete(const util::Context&, const std::string&) override { return {}; }
  errord::Result<std::vector<runtime::State>> List(const util::Context&) override {
    return std::vector<runtime::State>{};
  }
  errord::Error Start(const util::Context&, const runtime::StartConfig&) override { return {}; }
  errord::Result<runtime::Exit> Wait(const util::Context&, const std::string&) override {
    return runtime::Exit{};
  }
  // The host limit is the guest's plus 64 MiB: a 128 MiB guest gives L = 192 MiB.
  std::optional<v1::LinuxSandboxResources> HostResources(
      const std::optional<v1::LinuxSandboxResources>& r) const override {
    if (!r) return std::nullopt;
    auto host = *r;
    host.set_memory_limit_in_bytes(host.memory_limit_in_bytes() + 64 * kMiB);
    return host;
  }
};

// Half of 192 MiB added to it gives 288 MiB, below the 512 MiB minimum, so the headroom is 512 MiB
// and the raised limit 192 + 512 = 704 MiB.
TEST(CheckpointRootTest, RestoreRaisesTheRealCgroupLimitOnce) {
  testsupport::RequireRoot();
  if (util::HostCgroupLayout().mode == util::Unavailable) {
    GTEST_SKIP() << "no cgroup file system";
  }
  // The guard's own view of the host agrees with the pool's.
  EXPECT_EQ(hostCgroupUnified(), util::HostCgroupLayout().mode == util::Unified);
  CgroupRootGuard guard;
  config::ResourceConfig cfg;
  cfg.CgroupRootName = guard.root();
  cfg.CgroupCacheSize = 1;
  auto pool = cgroupmanager::NewCgroupManager(std::make_shared<fakes::MemoryStore>(), 4, cfg);
  ASSERT_TRUE(pool.has_value()) << pool.error().Message();
  auto path = (*pool)->Allocate();
  ASSERT_TRUE(path.has_value()) << path.error().Message();

  v1::LinuxSandboxResources guest;
  guest.set_memory_limit_in_bytes(128 * kMiB);
  VMMHandler handler;
  // What the launch applies before the restore: the host-side limit L.
  ASSERT_FALSE((*pool)->Prepare(*path, *handler.HostResources(guest)));
  ASSERT_EQ((*pool)->ReadMemoryLimit(*path).value(), 192 * kMiB);

  auto module = std::make_shared<fakes::FakeResourceModule>();
  // The empty third option leaves the mode detection to hostCgroupUnified. It does not matter
  // here, since a restore needs the headroom in either mode.
  checkpointCoordinator coord({*pool, module, {}});
  // The first round finds 192 MiB and raises it. The second finds 704 MiB and must accept that as
  // already raised, not add another 512 MiB.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    int64_t during = 0;
    auto err = coord.withTransientFirecrackerCheckpointMemory(
        util::Background(), "firecracker", "sbox-1", *path, guest, &handler,
        /*isCheckpoint=*/false, [&] {
          // -1 makes a failed read show up as a wrong number in the comparison below.
          during = (*pool)->ReadMemoryLimit(*path).value_or(-1);
          return errord::Error();
        });
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(during, 704 * kMiB);
    EXPECT_EQ((*pool)->ReadMemoryLimit(*path).value(), 704 * kMiB);
    // The limit stays raised, but the node's reservation is given back when the operation ends.
    EXPECT_TRUE(module->reservations().empty());
  }
  EXPECT_FALSE((*pool)->Recycle(*path));
  EXPECT_FALSE((*pool)->ShutDown());
}

}  // namespace
}  // namespace corvalod::server

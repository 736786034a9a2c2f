#include "pkg/runtime/firecracker/handler.h"

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>

#include <gtest/gtest.h>

#include "test/support/temp_dir.h"

namespace corvalod::runtime::firecracker {
namespace {

v1::LinuxSandboxResources limits(int64_t quota, uint64_t period, uint64_t shares, int64_t mem,
                                 int64_t swap = 0) {
  v1::LinuxSandboxResources r;
  r.set_cpu_quota(quota);
  r.set_cpu_period(period);
  r.set_cpu_shares(shares);
  r.set_memory_limit_in_bytes(mem);
  r.set_memory_swap_limit_in_bytes(swap);
  return r;
}

TEST(FirecrackerHandler, MachineSizeFromLimitsAndDefaults) {
  constexpr int64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    std::optional<v1::LinuxSandboxResources> r;
    uint32_t vcpus, mem;
    std::string err;
  } cases[] = {
      {"500 millicores", limits(50000, 100000, 0, 0), 1, 512, ""},
      {"1500 millicores", limits(150000, 100000, 0, 0), 2, 512, ""},
      {"32001 millicores", limits(3200100, 100000, 0, 0), 0, 0,
       "Firecracker vCPU count 33 is outside 1..32"},
      {"shares 2048", limits(0, 0, 2048, 0), 2, 512, ""},
      {"shares 2049", limits(0, 0, 2049, 0), 3, 512, ""},
      {"4 GiB", limits(0, 0, 0, 4096 * MiB), 1, 4096, ""},
      {"128 MiB and a byte", limits(0, 0, 0, 128 * MiB + 1), 1, 129, ""},
      {"100 MiB", limits(0, 0, 0, 100 * MiB), 0, 0,
       "Firecracker requires at least 128 MiB of memory, got 100 MiB"},
      {"no limits", std::nullopt, 1, 512, ""},
  };
  for (const auto& c : cases) {
    auto got = machineSize(c.r, 1, 512);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->vcpus, c.vcpus) << c.name;
    EXPECT_EQ(got->memoryMiB, c.mem) << c.name;
  }
  auto bad_default = machineSize(std::nullopt, 1, 64);
  ASSERT_FALSE(bad_default);
}

TEST(FirecrackerHandler, HostResourcesAddTheVMMMemory) {
  constexpr int64_t GiB = 1LL << 30, extra = 64LL << 20;
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  EXPECT_FALSE(firecrackerHostResources(std::nullopt));
  auto r = firecrackerHostResources(limits(0, 0, 0, 4 * GiB, 4 * GiB));
  EXPECT_EQ(r->memory_limit_in_bytes(), 4 * GiB + extra);
  EXPECT_EQ(r->memory_swap_limit_in_bytes(), 4 * GiB + extra);
  r = firecrackerHostResources(limits(0, 0, 0, 0, GiB));
  EXPECT_EQ(r->memory_limit_in_bytes(), 0);
  EXPECT_EQ(r->memory_swap_limit_in_bytes(), GiB);
  r = firecrackerHostResources(limits(0, 0, 0, max));
  EXPECT_EQ(r->memory_limit_in_bytes(), max);
}

TEST(FirecrackerHandler, ConstructionChecksInOrder) {
  testsupport::TempDir dir;
  const std::string kernel = dir.Sub("vmlinux"), initrd = dir.Sub("initrd");
  std::ofstream(kernel) << "k";
  std::ofstream(initrd) << "i";
  const std::string vmm = dir.Sub("vmm");
  std::ofstream(vmm) << "#!/bin/sh\n";
  ::chmod(vmm.c_str(), 0755);
  auto base = [&] {
    config::Config cfg;
    cfg.RootDir = dir.Sub("root");
    auto& fc = cfg.PluginConfig.RuntimeConfig.Firecracker;
    fc.KernelImagePath = kernel;
    fc.InitrdPath = initrd;
    fc.KVMDevice = "/dev/null";  // a character device that opens, but not the KVM path
    cfg.PluginConfig.RuntimeConfig.FilestoreDir = dir.Sub("fs");
    return cfg;
  };
  struct Case {
    const char* name;
    std::function<void(config::Config&)> change;
    std::string binary, err;
  } cases[] = {
      {"engine", [](config::Config& c) { c.PluginConfig.RuntimeConfig.Firecracker.WritableIOEngine = "Fast"; },
       vmm, "unsupported firecracker writable_io_engine \"Fast\": want Sync, Async, SyncDirect, or AsyncDirect"},
      {"cache", [](config::Config& c) { c.PluginConfig.RuntimeConfig.Firecracker.WritableCacheType = "None"; },
       vmm, "unsupported firecracker writable_cache_type \"None\": want Unsafe or Writeback"},
      {"binary not executable", [](config::Config&) {}, kernel,
       "Firecracker binary " + kernel + " is not executable"},
      {"kernel missing", [&](config::Config& c) { c.PluginConfig.RuntimeConfig.Firecracker.KernelImagePath = dir.Sub("none"); },
       vmm, "Firecracker kernel " + dir.Sub("none") + ": "},
      {"kvm not a character device", [&](config::Config& c) { c.PluginConfig.RuntimeConfig.Firecracker.KVMDevice = kernel; },
       vmm, "Firecracker KVM path " + kernel + " is not a character device"},
      {"checkpoint mode", [](config::Config& c) { c.PluginConfig.RuntimeConfig.Firecracker.CheckpointMode = "lazy"; },
       vmm, "invalid firecracker checkpoint_mode \"lazy\": want \"full\" or \"incremental\""},
      {"virtiofsd", [&](config::Config& c) {
         c.PluginConfig.RuntimeConfig.Firecracker.VirtioFSEnabled = true;
         c.PluginConfig.RuntimeConfig.Firecracker.VirtioFSDPath = kernel;
       },
       vmm, "virtiofsd binary " + kernel + " is not executable"},
      {"kvm path", [](config::Config&) {}, vmm, "stock Firecracker requires KVM at /dev/kvm"},
  };
  for (const auto& c : cases) {
    auto cfg = base();
    c.change(cfg);
    auto h = Handler::New(c.binary, nullptr, cfg, dir.Sub("run"));
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().Message().substr(0, c.err.size()), c.err) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("run")));
}

TEST(FirecrackerCheckpoint, TheCheckpointCgroupSequence) {
  int moves = 0, fail_at = 2;
  std::vector<std::string> to;
  auto move = [&](const std::string& c, int64_t) -> errord::Error {
    to.push_back(c);
    return ++moves == fail_at ? errord::Error::New("no such cgroup") : errord::Error();
  };
  bool terminated = false;
  EXPECT_EQ(withFirecrackerProcessInCheckpointCgroup("/", 7, [] { return errord::Error(); }, move,
                                                     [] { return errord::Error(); })
                .Message(),
            "Firecracker checkpoint requires a non-root sandbox cgroup");
  EXPECT_EQ(withFirecrackerProcessInCheckpointCgroup("/corvalod-firecracker-checkpoint/", 7,
                                                     [] { return errord::Error(); }, move,
                                                     [] { return errord::Error(); })
                .Message(),
            "Firecracker checkpoint requires a non-root sandbox cgroup");
  EXPECT_TRUE(to.empty());
  auto err = withFirecrackerProcessInCheckpointCgroup(
      "/pool/sbox//", 7, [] { return errord::Error::New("snapshot failed"); }, move, [&] {
        terminated = true;
        return errord::Error::New("Firecracker VMM pid 7 is still running");
      });
  EXPECT_EQ(to, (std::vector<std::string>{"/corvalod-firecracker-checkpoint", "/pool/sbox//"}));
  EXPECT_TRUE(terminated);
  EXPECT_EQ(err.Message(),
            "snapshot failed\nmove paused Firecracker VMM back to sandbox cgroup /pool/sbox//: no such cgroup\n"
            "terminate Firecracker VMM after cgroup rollback failure: Firecracker VMM pid 7 is still running");
  moves = 0;
  fail_at = 1;
  err = withFirecrackerProcessInCheckpointCgroup("/pool/sbox", 7, [] { return errord::Error(); }, move,
                                                 [] { return errord::Error(); });
  EXPECT_EQ(err.Message(), "move paused Firecracker VMM to checkpoint cgroup: no such cgroup");
}

TEST(FirecrackerCheckpoint, AFullWritebackQueueRefusesWithoutWaiting) {
  // The worker outlives the test: what it touches is shared with it.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto s = newCheckpointWritebackSchedulerWith(1, 2, [gate](const std::string&) {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->open; });
    return errord::Error();
  });
  int accepted = 0;
  for (int i = 0; i < 5; i++) accepted += s->schedule("/m" + std::to_string(i)) ? 1 : 0;
  EXPECT_GE(accepted, 2);
  EXPECT_LE(accepted, 3);  // two queued, one perhaps taken by the worker
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
}

}  // namespace
}  // namespace corvalod::runtime::firecracker

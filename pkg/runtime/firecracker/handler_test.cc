#include "pkg/runtime/firecracker/handler.h"

#include <sys/stat.h>

#include <fstream>
#include <limits>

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

}  // namespace
}  // namespace corvalod::runtime::firecracker

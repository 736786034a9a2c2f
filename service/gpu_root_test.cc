// A GPU sandbox over the real gRPC socket: the service with the GPU allocator (its NVIDIA tools
// scripted) and the runsc handler on the fake runsc, whose private root is a real overlay; the
// lease reaches the sandbox's environment and "config.json", refuses a second sandbox, and is
// rebuilt from that file by a new allocator. Isolated: own network and mount namespaces.
#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/errord/grpc.h"
#include "pkg/runtime/runsc/handler.h"
#include "pkg/xpumanager/allocator.h"
#include "service/rpc_test_harness.h"
#include "test/fakes/runsc/sandbox_guard.h"
#include "test/support/files.h"
#include "test/support/isolation.h"

namespace corvalod::server::testing {
namespace {

xpumanager::gpuManager::Hooks ScriptedNVIDIA() {
  return {.run =
              [](const util::Context&, const std::string& program, const std::vector<std::string>&)
              -> std::pair<std::string, errord::Error> {
            if (program.ends_with("nvidia-container-cli")) {
              return {"NVRM version: 550.54.15\nDevice Index: 0\nModel: NVIDIA T4\nGPU UUID: GPU-t0\n",
                      errord::Error()};
            }
            return {"550.54.15\n", errord::Error()};
          },
          .stat = [](const std::string&) { return errord::Error(); },
          .lookPath = [](const std::string& name) -> errord::Result<std::string> {
            return "/usr/bin/" + name;
          }};
}

std::string TapLease(const std::string& tap, int host) {
  networkmanager::NetResource r;
  r.SchemaVersion = networkmanager::NetResourceSchemaVersion;
  r.EndpointType = "tap";
  r.GuestMAC = {0x02, 0xfc, 10, 0, 0, static_cast<uint8_t>(host)};
  r.Interface = networkmanager::HostInterface{.Index = 1, .MTU = 1500, .Name = tap};
  r.Ip = "10.0.0." + std::to_string(host);
  r.Mask = {255, 255, 255, 0};
  r.Gateway = "10.0.0.1";
  return r.ToString();
}

TEST(GPUService, LeaseReachesTheSandboxRefusesASecondAndIsRebuilt) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    HarnessOptions opts;
    opts.xpuManager = [](const std::string& runsc, const std::string& root) {
      return std::make_shared<xpumanager::gpuManager>(runsc, root, ScriptedNVIDIA());
    };
    opts.runscHandler = [](config::Config cfg, const std::string&,
                           std::shared_ptr<runtime::BundleLoader> loader, std::shared_ptr<util::GarbageBin>) {
      cfg.PluginConfig.RuntimeConfig.Runsc.StdioRelayBinary = STDIO_RELAY_PATH;
      return runtime::runsc::NewRuntimeHandler(cfg, FAKE_RUNSC_PATH, std::move(loader));
    };
    Harness h(opts);
    h.Up();
    fakes::FakeRunscSandboxGuard guard(h.dir.Sub("root/runsc"));
    testsupport::TempDir rootfs;

    auto request = [&](const std::string& id) {
      auto req = h.Request(id, {"/bin/sh", "-c", "echo $NVIDIA_VISIBLE_DEVICES"});
      req.mutable_rootfs()->set_path(rootfs.path());
      req.set_stdout(h.dir.Sub(id + ".out"));
      auto* gpu = req.add_xpu_allocations();
      gpu->set_type("gpu");
      gpu->add_device_ids(0);
      return req;
    };
    h.iface->nextLeaseText(TapLease("tapgpu0", 2));
    auto started = h.client->Start(request("sbox-gpu1"));
    ASSERT_TRUE(started.ok()) << started.status.error_message();
    v1::WaitRequest wait;
    wait.set_id("sbox-gpu1");
    auto waited = h.client->Wait(wait, {.timeout = 30s});
    ASSERT_TRUE(waited.ok()) << waited.status.error_message();
    EXPECT_EQ(waited.response.exit_code(), 0);
    EXPECT_EQ(testsupport::ReadTrimmed(h.dir.Sub("sbox-gpu1.out")), "GPU-t0");
    const std::string bundle = h.BundleDir("sbox-gpu1");
    EXPECT_TRUE(testsupport::IsMountPoint(bundle + "/nvproxy-rootfs"));

    h.iface->nextLeaseText(TapLease("tapgpu1", 3));
    auto second = h.client->Start(request("sbox-gpu2"));
    EXPECT_EQ(second.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    // gRPC carries no response beside the error; the allocator's refusal is in the unit tests.
    EXPECT_EQ(second.status.error_message(), "invalid argument");
    EXPECT_FALSE(std::filesystem::exists(h.BundleDir("sbox-gpu2")));

    // A new allocator over the same bundles (as after a restart) finds the lease again.
    xpumanager::gpuManager rebuilt("/bin/true", h.dir.Sub("root/containers"), ScriptedNVIDIA());
    ASSERT_TRUE(rebuilt.Healthy()) << rebuilt.Reason().Message();
    EXPECT_EQ(rebuilt.Leases(), (std::map<std::string, std::string>{{"GPU-t0", "sbox-gpu1"}}));

    v1::DeleteRequest del;
    del.set_id("sbox-gpu1");
    auto deleted = h.client->Delete(del);
    ASSERT_TRUE(deleted.ok()) << deleted.status.error_message();
    EXPECT_FALSE(std::filesystem::exists(bundle + "/nvproxy-rootfs"));
    h.Down();
  });
}

}  // namespace
}  // namespace corvalod::server::testing

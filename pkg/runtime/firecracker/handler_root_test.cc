// Start against the fake VMM, its guest agent and the fake virtiofsd, in namespaces of the test's
// own: a real TAP device, a v1 cgroup of the test's own, and a private /dev whose "kvm" is a bind
// of /dev/null.
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/firecrackerproto/protocol.h"
#include "internal/util/fileutil.h"
#include "pkg/cgroupmanager/cgroup_ops.h"
#include "pkg/runtime/bundle_loader.h"
#include "pkg/runtime/firecracker/handler.h"
#include "test/fakes/firecracker/knobs.h"
#include "test/support/command.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::firecracker {
namespace {

using namespace std::chrono_literals;

// /dev becomes a tmpfs with binds of the host's null, zero, urandom and net/tun, and a "kvm"
// that binds null.
void privateDev(const testsupport::TempDir& dir) {
  const std::string old = dir.Sub("olddev");
  std::filesystem::create_directories(old);
  ASSERT_EQ(::mount("/dev", old.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);
  ASSERT_EQ(::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755"), 0);
  std::filesystem::create_directories("/dev/net");
  for (auto [name, from] : {std::pair{"null", "null"}, {"zero", "zero"}, {"urandom", "urandom"},
                            {"net/tun", "net/tun"}, {"kvm", "null"}}) {
    const std::string to = std::string("/dev/") + name;
    std::ofstream(to) << "";
    ASSERT_EQ(::mount((old + "/" + from).c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0) << to;
  }
}

struct Fixture {
  testsupport::TempDir dir;
  std::string cgroup = "/corvalod-fc-start-" + std::to_string(::getpid());
  std::unique_ptr<Handler> handler;
  cgroupmanager::cgroupV1 ops{cgroupmanager::Hybrid};

  void SetUp() {
    ASSERT_TRUE(testsupport::RunCommand({"ip", "tuntap", "add", "dev", "tap0", "mode", "tap"}).ok());
    privateDev(dir);
    ASSERT_NE(cgroupmanager::detectCgroupMode(), cgroupmanager::Unified);
    ASSERT_FALSE(ops.create(cgroup, {}));
    for (const char* f : {"vmlinux", "initrd.img"}) std::ofstream(dir.Sub(f)) << f;
    std::filesystem::create_directories(dir.Sub("rootfs/bin"));
    std::filesystem::copy_file("/bin/busybox", dir.Sub("rootfs/bin/busybox"));
    std::filesystem::create_symlink("busybox", dir.Sub("rootfs/bin/sh"));
    ::setenv(fakes::firecracker::kControlEnv, dir.Sub("control.json").c_str(), 1);
    ::setenv(fakes::firecracker::kLogEnv, dir.Sub("requests.log").c_str(), 1);
    std::ofstream(dir.Sub("control.json")) << "{}";
    config::Config cfg;
    cfg.RootDir = dir.Sub("root");
    auto& fc = cfg.PluginConfig.RuntimeConfig.Firecracker;
    fc.KernelImagePath = dir.Sub("vmlinux");
    fc.InitrdPath = dir.Sub("initrd.img");
    fc.KVMDevice = "//dev/kvm";
    fc.VirtioFSEnabled = true;
    fc.VirtioFSDPath = FAKE_VIRTIOFSD_PATH;
    cfg.PluginConfig.RuntimeConfig.FilestoreDir = dir.Sub("fs");
    auto loader = std::make_shared<BundleLoader>(DefaultBaseSpec(), dir.Sub("root/containers"));
    auto h = Handler::New(FAKE_FIRECRACKER_PATH, loader, cfg, dir.Sub("run"));
    ASSERT_TRUE(h) << h.error().Message();
    handler = std::move(*h);
  }
  void TearDown() {
    (void)ops.kill(cgroup);
    (void)ops.remove(cgroup);
  }

  StartConfig config(const std::string& id, std::vector<std::string> command) {
    StartConfig c;
    c.ID = id;
    c.Command = std::move(command);
    c.Rootfs = dir.Sub("rootfs");
    c.Resources = v1::LinuxSandboxResources();
    c.CgroupPath = cgroup;
    c.Cwd = "/";
    c.Stdout = dir.Sub("out/" + id + ".stdout");
    networkmanager::NetResource net;
    net.Interface = networkmanager::HostInterface{.Name = "tap0"};
    net.GuestMAC = {2, 0, 10, 213, 0, 2};
    net.Ip = "10.213.0.2";
    net.Gateway = "10.213.0.1";
    net.Mask = {255, 255, 255, 0};
    c.Network = net;
    return c;
  }
};

TEST(FirecrackerStart, BootsConfiguresAndRecordsTheGuestExit) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    Fixture f;
    f.SetUp();
    if (testing::Test::HasFatalFailure()) return;
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 60s);
    auto err = f.handler->Start(ctx, f.config("sbox-1", {"/bin/sh", "-c", "echo hi; exit 3"}));
    ASSERT_FALSE(err) << err.Message();
    auto inst = f.handler->instance("sbox-1");
    ASSERT_TRUE(inst);
    ASSERT_TRUE(inst->waitDone(ctx));
    EXPECT_EQ(inst->result().ExitCode, 3);
    EXPECT_EQ(*util::ReadFile(f.dir.Sub("out/sbox-1.stdout")), "hi\n");
    const std::string bundle = f.dir.Sub("root/containers/sbox-1");
    EXPECT_EQ(*util::ReadFile(bundle + "/runtime.json"), R"({"runtime":"firecracker"})");
    auto state = readFirecrackerState(bundle);
    ASSERT_TRUE(state) << state.error().Message();
    EXPECT_TRUE(state->Configured);
    EXPECT_EQ(state->Vcpus, 1u);
    EXPECT_EQ(state->MemoryMiB, 512u);
    ASSERT_TRUE(state->VirtioFS);

    // Already there.
    err = f.handler->Start(ctx, f.config("sbox-1", {"/bin/true"}));
    EXPECT_EQ(err.Message(), "Firecracker sandbox sbox-1 already exists");

    // A refused Configure leaves no VMM, socket, state or storage directory.
    std::ofstream(f.dir.Sub("control.json"))
        << R"({"sbox-2": {"agent": {"Configure": {"refuse": "no such program"}}}})";
    err = f.handler->Start(ctx, f.config("sbox-2", {"/bin/true"}));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("configure Firecracker guest: "), std::string::npos)
        << err.Message();
    EXPECT_NE(err.Message().find("no such program"), std::string::npos) << err.Message();
    EXPECT_FALSE(f.handler->instance("sbox-2"));
    EXPECT_FALSE(std::filesystem::exists(f.dir.Sub("root/containers/sbox-2/firecracker")));
    EXPECT_FALSE(std::filesystem::exists(f.dir.Sub("fs/.firecracker/sbox-2")));
    EXPECT_FALSE(std::filesystem::exists(
        firecrackerproto::HostRuntimeDirectory(f.dir.Sub("run"), "sbox-2")));

    // Refusals before anything is made.
    auto c = f.config("sbox-3", {"/bin/true"});
    c.CgroupPath.clear();
    EXPECT_EQ(f.handler->Start(ctx, c).Message(), "Firecracker requires a managed cgroup");
    c = f.config("sbox-3", {"/bin/true"});
    c.Network.reset();
    EXPECT_EQ(f.handler->Start(ctx, c).Message(), "Firecracker requires a cached TAP network");
    EXPECT_FALSE(std::filesystem::exists(f.dir.Sub("root/containers/sbox-3")));

    // List, then Delete: twice, and for an unknown ID.
    auto list = f.handler->List(ctx);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].ID, "sbox-1");
    EXPECT_EQ((*list)[0].Status, "stopped");
    ASSERT_FALSE(f.handler->Delete(ctx, "sbox-1"));
    EXPECT_FALSE(std::filesystem::exists(bundle + "/firecracker"));
    EXPECT_FALSE(std::filesystem::exists(f.dir.Sub("fs/.firecracker/sbox-1")));
    EXPECT_FALSE(std::filesystem::exists(
        firecrackerproto::HostRuntimeDirectory(f.dir.Sub("run"), "sbox-1")));
    EXPECT_FALSE(f.handler->Delete(ctx, "sbox-1"));
    EXPECT_FALSE(f.handler->Delete(ctx, "sbox-unknown"));
    EXPECT_TRUE(f.handler->List(ctx)->empty());
    f.TearDown();
  });
}

TEST(FirecrackerStart, ANewHandlerReadoptsRunningAndSkipsInconsistentState) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    Fixture f;
    f.SetUp();
    if (testing::Test::HasFatalFailure()) return;
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 60s);
    ASSERT_FALSE(f.handler->Start(ctx, f.config("sbox-1", {"/bin/busybox", "sleep", "60"})));
    auto pid = f.handler->instance("sbox-1")->snapshot().PID;
    // A bundle whose state names another sandbox is skipped.
    std::filesystem::create_directories(f.dir.Sub("root/containers/sbox-9/firecracker"));
    std::ofstream(f.dir.Sub("root/containers/sbox-9/firecracker/state.json")) << R"({"id":"sbox-8"})";

    config::Config cfg;
    cfg.RootDir = f.dir.Sub("root");
    auto& fc = cfg.PluginConfig.RuntimeConfig.Firecracker;
    fc.KernelImagePath = f.dir.Sub("vmlinux");
    fc.InitrdPath = f.dir.Sub("initrd.img");
    fc.VirtioFSEnabled = true;
    fc.VirtioFSDPath = FAKE_VIRTIOFSD_PATH;
    cfg.PluginConfig.RuntimeConfig.FilestoreDir = f.dir.Sub("fs");
    auto again = Handler::New(FAKE_FIRECRACKER_PATH, nullptr, cfg, f.dir.Sub("run"));
    ASSERT_TRUE(again) << again.error().Message();
    auto list = (*again)->List(ctx);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].Status, "running");
    EXPECT_EQ((*list)[0].InitProcessPid, pid);
    auto inst = (*again)->instance("sbox-1");
    EXPECT_TRUE(inst->snapshot().BaseMemoryLineageLost);
    EXPECT_EQ((*again)->Delete(ctx, "sbox-9").Message(),
              "Firecracker state ID \"sbox-8\" does not match sandbox \"sbox-9\"");
    // The VMM killed without a guest report: 255 from the re-adopting handler.
    ::kill(pid_t(pid), SIGKILL);
    auto exit = (*again)->Wait(ctx, "sbox-1");
    ASSERT_TRUE(exit) << exit.error().Message();
    EXPECT_EQ(exit->ExitCode, 255);
    ASSERT_FALSE((*again)->Delete(ctx, "sbox-1"));
    f.TearDown();
  });
}

}  // namespace
}  // namespace corvalod::runtime::firecracker

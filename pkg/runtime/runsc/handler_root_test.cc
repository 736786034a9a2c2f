// The runsc handler with real mounts, isolated: a GPU sandbox's private root on a real overlay
// (of a directory and of an EROFS image) through the fake runsc, and List and Delete of a sandbox
// that the machine's runsc created.
#include "pkg/runtime/runsc/handler.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include <sys/mount.h>

#include "internal/util/fsutil.h"
#include "internal/util/process.h"
#include "pkg/networkmanager/netlink/netlink.h"
#include "pkg/runtime/runsc/root_test_tap.h"
#include "test/fakes/runsc/sandbox_guard.h"
#include "test/support/files.h"
#include "test/support/fixtures.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::runsc {
namespace {

using roottest::MakeTap;

struct World {
  testsupport::TempDir dir;
  config::Config cfg;
  std::shared_ptr<BundleLoader> loader;

  explicit World(const std::string& binary, std::shared_ptr<Handler>* handler) {
    cfg.RootDir = dir.Sub("var/root");
    cfg.PluginConfig.RuntimeConfig.FilestoreDir = dir.Sub("fs");
    cfg.PluginConfig.ResourceConfig.DisableCgroup = true;
    std::filesystem::create_directories(dir.Sub("fs"));
    auto l = NewBundleLoader("", cfg.RootDir + "/containers");
    EXPECT_TRUE(l) << l.error().Message();
    if (l) loader = *l;
    auto h = NewHandler(binary, loader, cfg);
    EXPECT_TRUE(h) << h.error().Message();
    if (h) *handler = *h;
  }
};

StartConfig GPUConfig(const std::string& id, const std::string& rootfs,
                      const networkmanager::HostInterface& tap) {
  StartConfig c;
  c.ID = id;
  c.Rootfs = rootfs;
  c.RootfsReadonly = true;
  c.DisableCgroup = true;
  c.Command = {"/bin/sh", "-c", "exit 4"};
  c.SpecUpdates = SpecUpdates{.RequiresHostWritableRootfs = true};
  c.Network = networkmanager::NetResource{.GuestMAC = {0x02, 0xfc, 10, 2, 0, 2},
                                          .Interface = tap,
                                          .Ip = "10.2.0.2",
                                          .Mask = {255, 255, 255, 0},
                                          .Gateway = "10.2.0.1"};
  return c;
}

TEST(HandlerRoot, GPUSandboxOnARealOverlay) {
  testsupport::RunIsolated([] {
    std::shared_ptr<Handler> h;
    World w(FAKE_RUNSC_PATH, &h);
    ASSERT_TRUE(h);
    fakes::FakeRunscSandboxGuard guard(w.cfg.RootDir + "/runsc");
    const auto tap = MakeTap("taphandler0");
    std::filesystem::create_directories(w.dir.Sub("rootfs/bin"));
    testsupport::WriteText(w.dir.Sub("rootfs/marker"), "from the lower layer");
    // A root whose name holds the overlay's separators is still one lower layer.
    std::filesystem::create_directories(w.dir.Sub("root,x:y/bin"));
    testsupport::WriteText(w.dir.Sub("root,x:y/marker"), "from the lower layer");
    std::vector<std::pair<std::string, std::string>> roots = {{"sbox-dir", w.dir.Sub("rootfs")},
                                                              {"sbox-odd", w.dir.Sub("root,x:y")}};
    if (util::LookPath("mkfs.erofs")) {
      auto mk = util::Run(util::Background(),
                          util::Command{.args = {"mkfs.erofs", w.dir.Sub("root.erofs"), w.dir.Sub("rootfs")}});
      ASSERT_FALSE(mk.err) << mk.err.Message() << mk.stderr_data;
      roots.emplace_back("sbox-erofs", w.dir.Sub("root.erofs"));
    }
    auto ctx = util::Background();
    for (const auto& [id, rootfs] : roots) {
      SCOPED_TRACE(id);
      auto err = h->Start(ctx, GPUConfig(id, rootfs, tap));
      ASSERT_FALSE(err) << err.Message();
      const std::string bundle = w.cfg.RootDir + "/containers/" + id;
      EXPECT_TRUE(testsupport::IsMountPoint(bundle + "/nvproxy-rootfs"));
      EXPECT_EQ(testsupport::ReadText(bundle + "/nvproxy-rootfs/marker"), "from the lower layer");
      EXPECT_TRUE(std::filesystem::is_directory(bundle + "/nvproxy-rootfs/proc/driver/nvidia"));
      auto exit = h->Wait(ctx, id);
      ASSERT_TRUE(exit) << exit.error().Message();
      EXPECT_EQ(exit->ExitCode, 4);
      auto listed = h->List(ctx);
      ASSERT_TRUE(listed) << listed.error().Message();
      EXPECT_EQ(listed->size(), 1u);
      ASSERT_FALSE(h->Delete(ctx, id));
      for (const char* d : {"nvproxy-rootfs", "nvproxy-lower", "nvproxy-upper", "nvproxy-work"}) {
        EXPECT_FALSE(std::filesystem::exists(bundle + "/" + d)) << d;
      }
      ASSERT_FALSE(h->Delete(ctx, id));
    }
    for (const auto& m : testsupport::MountPoints()) {
      EXPECT_EQ(m.find(w.dir.path()), std::string::npos) << m;
    }
  });
}

// A mount left below the private root (here on the scratch directory) is never entered: its files
// stay and the removal names it.
TEST(HandlerRoot, PrivateRootCleanupNeverEntersALeftoverMount) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    const std::string held = dir.Sub("nvproxy-work/held");
    std::filesystem::create_directories(held);
    ASSERT_EQ(::mount("tmpfs", held.c_str(), "tmpfs", 0, "size=1m"), 0);
    testsupport::WriteText(held + "/not-ours", "x");
    testsupport::WriteText(dir.Sub("nvproxy-upper/file"), "y");
    errord::Error err = cleanupRunscNVProxyRootfs(dir.path());
    EXPECT_TRUE(errord::Is(err, util::ErrStillMounted) || err.Message().find("mount point") != std::string::npos)
        << err.Message();
    EXPECT_EQ(testsupport::ReadText(held + "/not-ours"), "x");
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("nvproxy-upper")));
    ASSERT_EQ(::umount2(held.c_str(), MNT_DETACH), 0);
    EXPECT_FALSE(cleanupRunscNVProxyRootfs(dir.path()));
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("nvproxy-work")));
  });
}

TEST(HandlerRoot, ListAndDeleteOfARealRunscSandbox) {
  CORVALOD_REQUIRE_ROOT();
  if (!util::LookPath("runsc")) GTEST_SKIP() << "runsc is not installed";
  testsupport::RunIsolated([] {
    std::shared_ptr<Handler> h;
    World w(RUNSC_WRAPPER_PATH, &h);
    ASSERT_TRUE(h);
    std::string why;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(w.dir.Sub("rootfs"), &why)) << why;
    StartConfig c;
    c.ID = "sbox-real";
    c.Rootfs = w.dir.Sub("rootfs");
    c.RootfsReadonly = true;
    c.DisableCgroup = true;
    c.Command = {"/bin/sleep", "100"};
    OciLoadOptions opts{.SandboxID = c.ID, .Config = c};
    auto bundle = w.loader->GenerateOci(opts);
    ASSERT_TRUE(bundle) << bundle.error().Message();
    auto ctx = util::Background();
    struct Cleanup {
      std::function<void()> f;
      ~Cleanup() { f(); }
    } cleanup{[&] { (void)h->Delete(ctx, c.ID); }};
    auto err = h->fields().runsc->Create(
        ctx, StartArgs{.ID = c.ID, .BundleDir = bundle->BundleDir, .UserStderr = w.dir.Sub("stderr")});
    ASSERT_FALSE(err) << err.Message() << testsupport::ReadText(w.dir.Sub("stderr"));
    auto listed = h->List(ctx);
    ASSERT_TRUE(listed) << listed.error().Message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].ID, "sbox-real");
    EXPECT_EQ((*listed)[0].Status, "created");
    EXPECT_GT((*listed)[0].InitProcessPid, 0);
    ASSERT_FALSE(h->Delete(ctx, c.ID));
    listed = h->List(ctx);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    ASSERT_FALSE(h->Delete(ctx, c.ID));
  });
}

}  // namespace
}  // namespace corvalod::runtime::runsc

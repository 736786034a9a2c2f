// The whole boot sequence against the fake VMM, which wants a real TAP device: run in a network
// namespace of the test's own.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/firecrackerproto/protocol.h"
#include "pkg/runtime/firecracker/agent.h"
#include "pkg/runtime/firecracker/api.h"
#include "pkg/runtime/firecracker/virtiofs.h"
#include "test/fakes/firecracker/fake_vmm_harness.h"
#include "test/support/command.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::firecracker {
namespace {

namespace proto = firecrackerproto;
using fakes::firecracker::FakeVMMProcess;
using nlohmann::json;
using namespace std::chrono_literals;

// The path and body of each API request in the log, in order.
std::vector<std::pair<std::string, json>> requests(const FakeVMMProcess& vmm) {
  // Keeps only the "api" entries of the log, in log order, and joins method and path with one
  // space, as in "PUT /vsock". That is the form of the keys in `want`, so comparing the two
  // vectors checks the order as well as the bodies.
  std::vector<std::pair<std::string, json>> out;
  for (const auto& e : vmm.Log()) {
    if (e["kind"] == "api") out.emplace_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>(), e["body"]);
  }
  return out;
}

TEST(BootSequence, BodiesInOrderWithAndWithoutAShare) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    // Added once, outside the loop, because both rounds name the same tap0. It belongs to the
    // isolated namespace, so it cannot clash with a device of the host.
    ASSERT_TRUE(testsupport::RunCommand({"ip", "tuntap", "add", "dev", "tap0", "mode", "tap"}).ok());
    for (bool with_share : {false, true}) {
      SCOPED_TRACE(with_share ? "with a share" : "without a share");
      testsupport::TempDir dir;
      for (const char* f : {"vmlinux", "initrd.img", "root.erofs", "overlay.ext4"}) {
        // The temporary stream is closed at the end of the statement, so each file is complete on
        // disk before the VMM is told of it. The content is just the file's own name.
        std::ofstream(dir.Sub(f)) << f;
      }
      const std::string share = dir.Sub("share");
      std::filesystem::create_directories(share + "/rootfs/bin");
      std::filesystem::copy_file("/bin/busybox", share + "/rootfs/bin/busybox");
      // The marker exists only in the shared tree. Its presence tells the guest process below
      // which root it was given: found with the share, not found with the drive.
      std::ofstream(share + "/rootfs/marker") << "";
      // The fake virtiofsd names its shared directory to the VMM, whose agent then checks the
      // virtio-fs sources against it.
      std::optional<firecrackerVirtioFSStarted> virtiofsd;
      // The socket must be served before the boot sequence names it in PUT /fs/root. The started
      // process is moved out of this block because it has to live until the end of the round.
      if (with_share) {
        auto started = startFirecrackerVirtioFS(util::Background(), FAKE_VIRTIOFSD_PATH, share,
                                                dir.Sub("virtiofs.sock"), -1, -1);
        ASSERT_TRUE(started) << started.error().Message();
        virtiofsd = std::move(*started);
      }

      FakeVMMProcess vmm(dir.path(), "sbox-1", FAKE_FIRECRACKER_PATH);
      ASSERT_FALSE(vmm.Start());
      auto api = newFirecrackerAPI(vmm.APISocket());
      auto [ctx, cancel] = util::WithTimeout(util::Background(), 30s);
      ASSERT_FALSE(api.waitReady(ctx));
      std::vector<firecrackerDrive> drives;
      // The order of the drives decides their names in the guest. Without a share rootfs comes
      // first and is /dev/vda, which makes the overlay /dev/vdb; with a share the overlay is the
      // only drive and moves up to /dev/vda.
      if (!with_share) drives.push_back({"rootfs", dir.Sub("root.erofs"), true, "", ""});
      drives.push_back({"overlay", "overlay.ext4", false, "AsyncDirect", "Writeback"});
      ASSERT_FALSE(configureFirecrackerVM(ctx, api, dir.Sub("vmlinux"), dir.Sub("initrd.img"),
                                          "console=ttyS0", 2, 256, "tap0", "02:00:0a:d5:00:02",
                                          vmm.VsockSocket(),
                                          with_share ? dir.Sub("virtiofs.sock") : "", drives));

      // These are plain `json` objects, so the order of the keys within a body does not count,
      // while the order of the vector does. The values of smt and track_dirty_pages are not
      // arguments of configureFirecrackerVM: it adds them itself.
      std::vector<std::pair<std::string, json>> want{
          {"PUT /boot-source", {{"kernel_image_path", dir.Sub("vmlinux")},
                                {"initrd_path", dir.Sub("initrd.img")},
                                {"boot_args", "console=ttyS0"}}},
          {"PUT /machine-config",
           {{"vcpu_count", 2}, {"mem_size_mib", 256}, {"smt", false}, {"track_dirty_pages", true}}}};
      // The two kinds of root exclude each other here: either the virtio-fs device or the rootfs
      // drive follows the machine configuration, and the overlay comes after it in both rounds.
      if (with_share) {
        want.push_back({"PUT /fs/root", {{"fs_id", "root"},
                                         {"socket_path", dir.Sub("virtiofs.sock")},
                                         {"tag", "sandboxfs"}}});
      } else {
        // Even the drive holding the root goes out with is_root_device false, and its body has no
        // io_engine or cache_type key, unlike the overlay's.
        want.push_back({"PUT /drives/rootfs", {{"drive_id", "rootfs"},
                                               {"path_on_host", dir.Sub("root.erofs")},
                                               {"is_root_device", false},
                                               {"is_read_only", true}}});
      }
      want.push_back({"PUT /drives/overlay", {{"drive_id", "overlay"},
                                              {"path_on_host", "overlay.ext4"},
                                              {"is_root_device", false},
                                              {"is_read_only", false},
                                              {"io_engine", "AsyncDirect"},
                                              {"cache_type", "Writeback"}}});
      want.push_back({"PUT /network-interfaces/eth0", {{"iface_id", "eth0"},
                                                       {"host_dev_name", "tap0"},
                                                       {"guest_mac", "02:00:0a:d5:00:02"}}});
      want.push_back({"PUT /vsock", {{"guest_cid", 3}, {"uds_path", vmm.VsockSocket()}}});
      // InstanceStart has to be last, since the VMM takes no more configuration once the VM runs.
      want.push_back({"PUT /actions", {{"action_type", "InstanceStart"}}});
      // Comparing the whole vector makes a missing, additional or reordered request fail, not just
      // a wrong body.
      EXPECT_EQ(requests(vmm), want);

      // The guest: a shared root is the workload's root; a source missing from the share is
      // refused.
      ASSERT_FALSE(waitForFirecrackerAgent(ctx, vmm.VsockSocket()));
      proto::ConfigureRequest req;
      req.network = {"eth0", "02:00:0a:d5:00:02", "10.213.0.2", "255.255.252.0", "10.213.0.1"};
      // Follows from the drive order above: /dev/vda when the overlay is alone, /dev/vdb when
      // rootfs precedes it.
      req.overlay_device = with_share ? "/dev/vda" : "/dev/vdb";
      if (with_share) {
        req.root_fs_type = "virtiofs";
        req.root_source = "rootfs";
        req.virtio_fs_tag = "sandboxfs";
        // Nothing was created at mounts/0000 in the share, so this Configure has to be refused,
        // and the error names the source as it was sent.
        req.mounts = {{"", "mounts/0000", "/data", "virtiofs", {}}};
        EXPECT_EQ(requestFirecrackerAgentWaiting(ctx, vmm.VsockSocket(), proto::MessageConfigure,
                                                 req, kAgentRequestWait)
                      .Message(),
                  R"(virtio-fs source "mounts/0000" is not in the share)");
        // A refused Configure leaves the guest open to another one: the same request without the
        // mount is accepted below.
        req.mounts.clear();
        req.process.args = {"/bin/busybox", "sh", "-c", "test -e /marker"};
      } else {
        req.root_device = "/dev/vda";
        req.root_fs_type = "erofs";
        req.process.args = {"/bin/busybox", "sh", "-c", "test -e /marker || exit 3"};
      }
      ASSERT_FALSE(requestFirecrackerAgentWaiting(ctx, vmm.VsockSocket(), proto::MessageConfigure,
                                                  req, kAgentRequestWait));
      // The wait uses a connection of its own, apart from the one that carried Configure. Its
      // answer brings the exit code of the workload.
      auto wait_conn = proto::DialAgent(vmm.VsockSocket(), 5s);
      ASSERT_TRUE(wait_conn);
      ASSERT_FALSE(proto::WriteMessage(*wait_conn, proto::MessageWait));
      auto code = proto::ReadWaitResponse(*wait_conn);
      ASSERT_TRUE(code) << code.error().Message();
      // With the share `test -e /marker` succeeds and gives 0; without it the test fails and `||
      // exit 3` gives 3. Two different codes show that each round ran on the root it asked for.
      EXPECT_EQ(*code, with_share ? 0 : 3);
      // Only the round with a share has a virtiofsd. It is stopped after the guest has finished
      // with its root, and then waited for.
      if (virtiofsd) {
        stopFirecrackerVirtioFS(&virtiofsd->state, FAKE_VIRTIOFSD_PATH);
        EXPECT_FALSE(virtiofsd->process->wait());
      }
    }
  });
}

// The VMM takes the writable drive's engine and cache type only among the values its build
// documents: the public Sync and Async, the build's SyncDirect and AsyncDirect (the default of
// writable_io_engine), Unsafe and Writeback.
TEST(BootSequence, DriveEnginesAndCacheTypesAreTheBuildsOnly) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    std::ofstream(dir.Sub("overlay.ext4")) << "overlay";
    FakeVMMProcess vmm(dir.path(), "sbox-1", FAKE_FIRECRACKER_PATH);
    ASSERT_FALSE(vmm.Start());
    auto api = newFirecrackerAPI(vmm.APISocket());
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 30s);
    ASSERT_FALSE(api.waitReady(ctx));
    // The accepted rows use each of the four engines once. Each refused row has one wrong field
    // next to a valid one, so the refusal can only come from that field; "asyncdirect" and
    // "writeback" show that case matters.
    struct Case {
      const char* engine;
      const char* cache;
      bool accepted;
    } cases[] = {{"Sync", "Unsafe", true},          {"Async", "Writeback", true},
                 {"SyncDirect", "Unsafe", true},    {"AsyncDirect", "Writeback", true},
                 {"asyncdirect", "Writeback", false}, {"Direct", "Writeback", false},
                 {"AsyncDirect", "writeback", false}, {"AsyncDirect", "None", false}};
    // One VMM serves all rows, because it is never started and its configuration stays open.
    // Sending the same drive id again is accepted.
    for (const Case& c : cases) {
      json body{{"drive_id", "overlay"},   {"path_on_host", dir.Sub("overlay.ext4")},
                {"is_root_device", false}, {"is_read_only", false},
                {"io_engine", c.engine},   {"cache_type", c.cache}};
      // Goes straight through `request`, so the values reach the VMM exactly as the table spells
      // them.
      errord::Error err = api.request(ctx, "PUT", "/drives/overlay", body);
      EXPECT_EQ(!err, c.accepted) << c.engine << " " << c.cache << ": " << err.Message();
    }
  });
}

}  // namespace
}  // namespace corvalod::runtime::firecracker

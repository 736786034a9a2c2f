#include "pkg/runtime/firecracker/api.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/firecrackerproto/protocol.h"
#include "pkg/runtime/firecracker/agent.h"
#include "test/fakes/firecracker/fake_vmm_harness.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::firecracker {
namespace {

namespace proto = firecrackerproto;
using fakes::firecracker::FakeVMMProcess;
using namespace std::chrono_literals;

// The guest network every Configure carries.
const firecrackerproto::NetworkSpec kApiGuestNetwork{"eth0", "02:fc:0a:00:00:02", "10.0.0.2", "255.255.255.0",
                                                 "10.0.0.1"};

// gtest builds a new fixture for each test, so knobs, log and VM state do not carry over. Starting
// the VMM is left to the test rather than to SetUp, because some tests set knobs before it or must
// not wait for the socket.
class FakeVMM : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.Sub("vmlinux")) << "kernel";
    std::ofstream(dir_.Sub("initrd.img")) << "initrd";
    std::ofstream(dir_.Sub("overlay.ext4")) << "overlay";
  }
  // Starts the VMM and waits for its API socket.
  void Start() {
    // A process that has just been started may not have made its socket yet, so the first request
    // has to wait for readiness. The 30 s only limit a failing run. A failed ASSERT here leaves
    // this helper, not the test that called it.
    ASSERT_FALSE(vmm_.Start());
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 30s);
    ASSERT_FALSE(api_.waitReady(ctx));
  }
  // The boot requests of a VM without network, straight through `request`.
  void Boot(const util::Context& ctx) {
    // The order matters at its end: InstanceStart is refused without a boot source, and once it
    // has succeeded the configuration is closed. With no network interface no TAP device is
    // needed, so these tests run without root.
    ASSERT_FALSE(api_.request(ctx, "PUT", "/boot-source",
                              Json{{"kernel_image_path", "vmlinux"},
                                   {"initrd_path", "initrd.img"},
                                   {"boot_args", "console=ttyS0"}}));
    ASSERT_FALSE(api_.request(ctx, "PUT", "/machine-config",
                              Json{{"vcpu_count", 1}, {"mem_size_mib", 512}, {"smt", false},
                                   {"track_dirty_pages", true}}));
    // The only drive of this VM, therefore /dev/vda in the guest.
    ASSERT_FALSE(api_.request(ctx, "PUT", "/drives/overlay",
                              Json{{"drive_id", "overlay"}, {"path_on_host", "overlay.ext4"},
                                   {"is_root_device", false}, {"is_read_only", false}}));
    // Without the vsock device there would be no way to the guest agent, which is reached through
    // this socket path.
    ASSERT_FALSE(api_.request(ctx, "PUT", "/vsock",
                              Json{{"guest_cid", 3}, {"uds_path", vmm_.VsockSocket()}}));
    ASSERT_FALSE(api_.request(ctx, "PUT", "/actions", Json{{"action_type", "InstanceStart"}}));
  }

  // The order of these members is needed: the VMM is built from the directory's path and the
  // client from the VMM's socket path. They are destroyed in reverse, so the directory goes last.
  testsupport::TempDir dir_;
  FakeVMMProcess vmm_{dir_.path(), "sbox-1", FAKE_FIRECRACKER_PATH};
  firecrackerAPI api_ = newFirecrackerAPI(vmm_.APISocket());
};

TEST_F(FakeVMM, ErrorAnswersKeepTheStatusAndTheStartOfTheBody) {
  // The first body is longer than the limit of 4096 bytes and the second is nothing but white
  // space, one for the cut and one for the trimming.
  vmm_.SetKnobs({{"api",
                  {{"PUT /boot-source", {{"status", 400}, {"body", std::string(10000, 'x')}}},
                   {"PUT /machine-config", {{"status", 400}, {"body", " \n\t "}}}}}});
  Start();
  auto ctx = util::Background();
  // Of the 10000 bytes 4096 are kept and 5904 dropped, with no mark of the cut in the message.
  EXPECT_EQ(api_.request(ctx, "PUT", "/boot-source", Json::object()).Message(),
            "Firecracker PUT /boot-source returned 400 Bad Request: " + std::string(4096, 'x'));
  // The body trims to nothing, yet the colon and space after the status stay.
  EXPECT_EQ(api_.request(ctx, "PUT", "/machine-config", Json::object()).Message(),
            "Firecracker PUT /machine-config returned 400 Bad Request: ");
  // The fake's own refusals: an unknown key, a missing file, start before configuration.
  EXPECT_EQ(api_.request(ctx, "PUT", "/vsock", Json{{"guest_cid", 3}, {"uds_path", "v"}, {"x", 1}})
                .Message(),
            R"(Firecracker PUT /vsock returned 400 Bad Request: {"fault_message":"unknown field `x`"})");
  // `request` puts the path on the wire as given, so the caller escapes it. The client's part of
  // the message shows "a%20b", while the VMM has decoded it to "a b", which matches drive_id; the
  // missing file is thus the only fault.
  EXPECT_EQ(api_.request(ctx, "PUT", "/drives/a%20b",
                         Json{{"drive_id", "a b"}, {"path_on_host", "missing.img"},
                              {"is_root_device", false}, {"is_read_only", true}})
                .Message(),
            "Firecracker PUT /drives/a%20b returned 400 Bad Request: "
            R"({"fault_message":"drive a b: missing.img is not a file"})");
  EXPECT_TRUE(api_.request(ctx, "PUT", "/actions", Json{{"action_type", "InstanceStart"}})
                  .Message()
                  .find("InstanceStart needs the boot source") != std::string::npos);
}

TEST_F(FakeVMM, ReadinessOnASocketNeverMadeNamesIt) {
  // The fixture's Start would wait for a socket that this knob keeps from appearing, so the VMM is
  // started directly.
  vmm_.SetKnobs({{"no_api_socket", true}});
  ASSERT_FALSE(vmm_.Start());
  auto [ctx, cancel] = util::WithTimeout(util::Background(), 100ms);
  auto err = api_.waitReady(ctx);
  EXPECT_EQ(err.Message(),
            "wait for Firecracker API socket " + vmm_.APISocket() + ": context deadline exceeded");
  // Checked apart from the text: the wrapped error must still be recognisable by its cause, not
  // only by its wording.
  EXPECT_TRUE(errord::IsDeadlineExceeded(err));
}

TEST_F(FakeVMM, ARequestEndsWithItsContextAndKeepsTheCause) {
  // The request is taken but never answered. As the client has no time-out of its own, only the
  // Context can end it.
  vmm_.SetKnobs({{"api", {{"PUT /machine-config", {{"hang", true}}}}}});
  Start();
  {
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 150ms);
    auto err = api_.request(ctx, "PUT", "/machine-config", Json::object());
    // "read unix" places the failure: the connection was made and the request sent, and the
    // deadline struck while waiting for the answer.
    EXPECT_EQ(err.Message(), "Firecracker PUT /machine-config: read unix " + vmm_.APISocket() +
                                 ": context deadline exceeded");
    EXPECT_TRUE(errord::IsDeadlineExceeded(err));
  }
  auto [ctx, cancel] = util::WithCancel(util::Background());
  // This Context has no deadline, so the request below blocks until the other thread cancels it.
  // The thread holds its own copy of `cancel`.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto err = api_.request(ctx, "PUT", "/machine-config", Json::object());
  // Joined before the check, since destroying a thread that is still joinable ends the program.
  canceller.join();
  EXPECT_TRUE(errord::IsCanceled(err)) << err.Message();
}

TEST_F(FakeVMM, ConfigureThroughTheBridgeThenWaitThenShutdown) {
  Start();
  auto [ctx, cancel] = util::WithTimeout(util::Background(), 30s);
  Boot(ctx);
  // The agent answers only from a running VM, so this comes after Boot and before the first agent
  // request.
  ASSERT_FALSE(waitForFirecrackerAgent(ctx, vmm_.VsockSocket()));
  proto::ConfigureRequest req;
  req.network = kApiGuestNetwork;
  req.overlay_device = "/dev/vda";
  // The text and the code 7 are both picked to be recognisable: 7 cannot be mistaken for success
  // or for a usual failure code of 1.
  req.process.args = {"sh", "-c", "echo from the guest; exit 7"};
  ASSERT_FALSE(requestFirecrackerAgentWaiting(ctx, vmm_.VsockSocket(), proto::MessageConfigure,
                                              req, kAgentRequestWait));
  // Waiting has its own connection, and the answer comes when the workload has ended. That is why
  // the output can be compared in full right after it.
  auto wait_conn = proto::DialAgent(vmm_.VsockSocket(), 5s);
  ASSERT_TRUE(wait_conn) << wait_conn.error().Message();
  ASSERT_FALSE(proto::WriteMessage(*wait_conn, proto::MessageWait));
  auto code = proto::ReadWaitResponse(*wait_conn);
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(vmm_.Output(), "from the guest\n");

  // Configuration is closed once the VM runs; Paused holds agent answers until Resumed.
  EXPECT_TRUE(api_.request(ctx, "PUT", "/vsock", Json{{"guest_cid", 3}, {"uds_path", "x"}})
                  .Message()
                  .find("configuration is closed") != std::string::npos);
  ASSERT_FALSE(api_.request(ctx, "PATCH", "/vm", Json{{"state", "Paused"}}));
  {
    // The short Context is derived from `ctx` and ends after 150 ms. The Health request gets no
    // answer while the VM is paused, so the deadline is the expected result here.
    auto [short_ctx, c] = util::WithTimeout(ctx, 150ms);
    EXPECT_TRUE(errord::IsDeadlineExceeded(requestFirecrackerAgentWaiting(
        short_ctx, vmm_.VsockSocket(), proto::MessageHealth, kAgentRequestWait)));
  }
  // The same Health request succeeds after Resumed, which shows that the pause held the agent back
  // and did not break it.
  ASSERT_FALSE(api_.request(ctx, "PATCH", "/vm", Json{{"state", "Resumed"}}));
  EXPECT_FALSE(requestFirecrackerAgentWaiting(ctx, vmm_.VsockSocket(), proto::MessageHealth,
                                              kAgentRequestWait));

  EXPECT_FALSE(requestFirecrackerAgentWaiting(ctx, vmm_.VsockSocket(), proto::MessageShutdown,
                                              kAgentRequestWait));
  // Shutdown ends the VMM process itself. Its exit code is 0, independent of the 7 with which the
  // workload ended earlier.
  auto st = vmm_.Wait(ctx);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->exit_code, 0);
}

TEST_F(FakeVMM, SnapshotBodies) {
  Start();
  auto ctx = util::Background();
  // Loading is for a fresh VMM, with and without a virtio-fs share. The stand-in refuses these
  // (there is no snapshot at those paths) after it has logged the bodies, which are what counts.
  (void)api_.loadSnapshot(ctx, "/c/vm.state", "/c/memory", "/s/memory.live", "tap0",
                          "/r/agent.vsock", "", "");
  (void)api_.loadSnapshot(ctx, "/c/vm.state", "/c/memory", "/s/memory.live", "tap0",
                          "/r/agent.vsock", "/r/virtiofs.sock", "/c/fs.state");
  auto log = vmm_.Log();
  // Exactly two entries: the readiness check in Start only connects and leaves no request in the
  // log. The ASSERT also guards the indexing below.
  ASSERT_EQ(log.size(), 2u);
  // Without a virtiofsd socket the snapshot's memory file is the back-end itself, and the live
  // path passed to the call does not appear in it.
  EXPECT_EQ(log[0]["body"]["mem_backend"],
            (nlohmann::json{{"backend_type", "File"}, {"backend_path", "/c/memory"}}));
  EXPECT_FALSE(log[0]["body"].contains("fs_override"));
  // With the socket the roles shift: /s/memory.live becomes the back-end and /c/memory its source.
  // The whole body is compared, so an additional key would fail too.
  EXPECT_EQ(log[1]["body"],
            nlohmann::json::parse(R"({"snapshot_path":"/c/vm.state",
              "mem_backend":{"backend_type":"SharedFile","backend_path":"/s/memory.live",
                             "source_path":"/c/memory"},
              "track_dirty_pages":true,"resume_vm":true,
              "network_overrides":[{"iface_id":"eth0","host_dev_name":"tap0"}],
              "vsock_override":{"uds_path":"/r/agent.vsock"},
              "fs_override":{"fs_id":"root","socket_path":"/r/virtiofs.sock",
                             "state_path":"/c/fs.state"}})"));

  // The refused loads have left the VMM unconfigured, so it can still be booted normally.
  auto [boot_ctx, cancel] = util::WithTimeout(util::Background(), 30s);
  Boot(boot_ctx);
  // Refused too: the VM is not paused.
  (void)api_.createSnapshot(ctx, "/c/vm.state", "/c/memory", "", "Full");
  (void)api_.createSnapshot(ctx, "/c/vm.state", "/c/memory", "/c/fs.state", "SoftDirty");
  // `log` is a copy from before the boot, so it is read again. Counting from the end finds the two
  // create requests without depending on how many requests Boot sends.
  log = vmm_.Log();
  // Comparing the whole body also proves that fs_state_path is left out of the first request.
  // deferred_sync is not an argument: createSnapshot adds it.
  EXPECT_EQ(log[log.size() - 2]["body"],
            (nlohmann::json{{"snapshot_type", "Full"}, {"snapshot_path", "/c/vm.state"},
                            {"mem_file_path", "/c/memory"}, {"deferred_sync", true}}));
  EXPECT_EQ(log.back()["body"]["fs_state_path"], "/c/fs.state");
}

// The stand-in holds each body to the VMM's public API: values the daemon never sends but the API
// allows pass, what the API does not allow is refused before the VM is configured.
TEST_F(FakeVMM, BodiesAreHeldToThePublicAPI) {
  Start();
  auto ctx = util::Background();
  struct Case {
    const char* path;
    Json body;
    const char* fault;  // "" when the VMM takes it
  };
  // Each refused body breaks one rule, mostly just past its edge: 0 and 33 lie outside 1 to 32
  // vCPUs, 3 is odd with smt, 255 MiB does not divide into 2 MiB pages, 67 is one below the
  // smallest MTU of 68, and CID 2 is one below the first for a guest. The tap0 rows need no TAP
  // device, as their bodies are refused first. "Start" is refused as a name although the boot
  // source is missing as well.
  const Case cases[] = {
      {"/machine-config", {{"vcpu_count", 2}, {"mem_size_mib", 256}, {"smt", true}, {"huge_pages", "2M"},
                           {"cpu_template", "T2"}}, ""},
      {"/machine-config", {{"vcpu_count", 0}, {"mem_size_mib", 256}}, "field `vcpu_count` is out of range: 0"},
      {"/machine-config", {{"vcpu_count", 33}, {"mem_size_mib", 256}}, "field `vcpu_count` is out of range: 33"},
      {"/machine-config", {{"vcpu_count", 3}, {"mem_size_mib", 256}, {"smt", true}},
       "with smt the vCPU count must be 1 or even"},
      {"/machine-config", {{"vcpu_count", 1}, {"mem_size_mib", 255}, {"huge_pages", "2M"}},
       "with 2M huge pages the memory size must be even"},
      {"/machine-config", {{"vcpu_count", 1}, {"mem_size_mib", 256}, {"huge_pages", "1G"}},
       "unknown variant \"1G\" of field `huge_pages`"},
      {"/machine-config", {{"vcpu_count", "1"}, {"mem_size_mib", 256}},
       "invalid type of field `vcpu_count`: expected an integer"},
      {"/machine-config", {{"mem_size_mib", 256}}, "missing field `vcpu_count`"},
      {"/boot-source", {{"boot_args", "console=ttyS0"}}, "missing field `kernel_image_path`"},
      {"/drives/overlay", {{"drive_id", "overlay"}, {"path_on_host", "overlay.ext4"}, {"is_root_device", false},
                           {"is_read_only", false}, {"io_engine", "Async"}, {"cache_type", "Writeback"},
                           {"partuuid", "x"}}, ""},
      {"/drives/overlay", {{"drive_id", "overlay"}, {"path_on_host", "overlay.ext4"}, {"is_root_device", false},
                           {"is_read_only", false}, {"io_engine", "Fast"}},
       "unknown variant \"Fast\" of field `io_engine`"},
      {"/drives/overlay", {{"drive_id", "overlay"}, {"path_on_host", "overlay.ext4"}, {"is_root_device", false},
                           {"is_read_only", false}, {"cache_type", "WriteBack"}},
       "unknown variant \"WriteBack\" of field `cache_type`"},
      {"/drives/overlay", {{"drive_id", "overlay"}, {"path_on_host", "overlay.ext4"}, {"is_read_only", false}},
       "missing field `is_root_device`"},
      {"/vsock", {{"guest_cid", 2}, {"uds_path", "v.sock"}}, "field `guest_cid` is out of range: 2"},
      {"/network-interfaces/eth0", {{"iface_id", "eth0"}, {"host_dev_name", "tap0"}, {"mtu", 67}},
       "field `mtu` is out of range: 67"},
      {"/network-interfaces/eth0", {{"iface_id", "eth0"}, {"host_dev_name", "tap0"}, {"guest_mac", "02:00:0a"}},
       "invalid guest_mac \"02:00:0a\""},
      {"/actions", {{"action_type", "Start"}}, "unknown variant \"Start\" of field `action_type`"},
  };
  // All rows go to one VMM that is never started, so the configuration stays open, and a refused
  // row does not keep later ones from being accepted.
  for (const auto& c : cases) {
    auto err = api_.request(ctx, "PUT", c.path, c.body);
    if (std::string(c.fault).empty()) {
      EXPECT_FALSE(err) << c.path << " " << c.body.dump() << ": " << err.Message();
    } else {
      // The fault is put through `dump` because the answer is JSON: the quotes in `unknown variant
      // "1G"` arrive escaped as \"1G\", so pasting the plain text would not match.
      const std::string want = std::string("Firecracker PUT ") + c.path + " returned 400 Bad Request: " +
                               Json({{"fault_message", c.fault}}).dump();
      EXPECT_EQ(err.Message(), want) << c.body.dump();
    }
  }
  // The VM is not running here, yet the answer is about the value: the body is checked before the
  // state of the VM. The same holds for the snapshot type below.
  EXPECT_EQ(api_.request(ctx, "PATCH", "/vm", Json{{"state", "Running"}}).Message(),
            R"(Firecracker PATCH /vm returned 400 Bad Request: {"fault_message":"unknown variant \"Running\" of field `state`"})");
  EXPECT_EQ(api_.request(ctx, "PUT", "/snapshot/create",
                         Json{{"snapshot_path", "s"}, {"mem_file_path", "m"}, {"snapshot_type", "Partial"}})
                .Message(),
            "Firecracker PUT /snapshot/create returned 400 Bad Request: "
            R"({"fault_message":"unknown variant \"Partial\" of field `snapshot_type`"})");
  // A fault within a nested object is prefixed with the name of that object, here "mem_backend: ".
  EXPECT_EQ(api_.request(ctx, "PUT", "/snapshot/load",
                         Json{{"snapshot_path", "s"}, {"mem_backend", {{"backend_type", "Memory"}, {"backend_path", "m"}}}})
                .Message(),
            "Firecracker PUT /snapshot/load returned 400 Bad Request: "
            R"({"fault_message":"mem_backend: unknown variant \"Memory\" of field `backend_type`"})");
  // Each of the two ways to name the memory is well formed by itself; giving both is what is
  // refused.
  EXPECT_EQ(api_.request(ctx, "PUT", "/snapshot/load",
                         Json{{"snapshot_path", "s"}, {"mem_file_path", "m"},
                              {"mem_backend", {{"backend_type", "File"}, {"backend_path", "m"}}}})
                .Message(),
            "Firecracker PUT /snapshot/load returned 400 Bad Request: "
            R"({"fault_message":"exactly one of mem_backend and mem_file_path is required"})");
}

TEST(RemoveSocket, AbsentCountsAsRemoved) {
  testsupport::TempDir dir;
  EXPECT_FALSE(removeFirecrackerSocket(dir.Sub("api.sock")));
  // An ordinary file does in place of a socket, since removal goes by path. The first call above
  // found nothing and succeeded, this second one has something to delete.
  std::ofstream(dir.Sub("api.sock")) << "";
  EXPECT_FALSE(removeFirecrackerSocket(dir.Sub("api.sock")));
  struct stat st;
  // The missing error alone would not tell a removal from a call that did nothing, so the path is
  // looked up again.
  EXPECT_NE(::stat(dir.Sub("api.sock").c_str(), &st), 0);
  // The space, the slash and the semicolon are escaped to %20, %2F and %3B, while "=" stays. An
  // unescaped slash would split the id into two path segments.
  EXPECT_EQ(escapePathSegment("a b/c;d=e"), "a%20b%2Fc%3Bd=e");
}

}  // namespace
}  // namespace corvalod::runtime::firecracker

#include "pkg/runtime/firecracker/agent.h"

#include <poll.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "test/fakes/firecracker/guest_agent.h"
#include "test/fakes/firecracker/knobs.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::firecracker {
namespace {

namespace proto = firecrackerproto;
using fakes::firecracker::AgentDrive;
using fakes::firecracker::AgentOptions;
using fakes::firecracker::FakeGuestAgent;
using fakes::firecracker::VsockBridge;
using namespace std::chrono_literals;

// The fake agent alone on a Unix socket, with knobs from a control file of the test's own.
class StandaloneAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(fakes::firecracker::kControlEnv, dir_.Sub("control.json").c_str(), 1);
    ::setenv(fakes::firecracker::kLogEnv, dir_.Sub("requests.log").c_str(), 1);
    agent_ = std::make_unique<FakeGuestAgent>(
        AgentOptions{.id = "sbox-1", .drives = {{"rootfs", true}, {"overlay", false}}});
  }
  void TearDown() override {
    bridge_.reset();
    agent_.reset();
    ::unsetenv(fakes::firecracker::kControlEnv);
    ::unsetenv(fakes::firecracker::kLogEnv);
  }
  void Listen() {
    auto b = VsockBridge::Start(Path(), agent_.get(), "sbox-1");
    ASSERT_TRUE(b) << b.error().Message();
    bridge_ = std::move(*b);
  }
  void SetKnobs(const std::string& json) { std::ofstream(dir_.Sub("control.json")) << json; }
  std::string Path() const { return dir_.Sub("agent.vsock"); }

  testsupport::TempDir dir_;
  std::unique_ptr<FakeGuestAgent> agent_;
  std::unique_ptr<VsockBridge> bridge_;
};

TEST_F(StandaloneAgent, NoTimeLeftOpensNoConnection) {
  // A listener nobody accepts on: a connection would wait in its backlog.
  auto listener = util::UnixListener::Listen(Path());
  ASSERT_TRUE(listener);
  auto [ctx, cancel] = util::WithDeadline(util::Background(), util::Clock::now() - 1ms);
  auto err = requestFirecrackerAgentWaiting(ctx, Path(), proto::MessageHealth, kAgentRequestWait);
  EXPECT_EQ(err.Message(), "context deadline exceeded");
  EXPECT_TRUE(errord::IsDeadlineExceeded(err));
  pollfd pending{listener->Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "a connection was opened";
}

TEST_F(StandaloneAgent, WaitRetriesUntilTheAgentListensOrTheDeadline) {
  {
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 100ms);
    auto err = waitForFirecrackerAgent(ctx, Path());
    EXPECT_EQ(err.Message(), "wait for Firecracker guest agent: context deadline exceeded");
    EXPECT_TRUE(errord::IsDeadlineExceeded(err));
  }
  auto [ctx, cancel] = util::WithTimeout(util::Background(), 30s);
  std::thread late([this] {
    std::this_thread::sleep_for(100ms);
    Listen();
  });
  EXPECT_FALSE(waitForFirecrackerAgent(ctx, Path()));
  late.join();
}

TEST_F(StandaloneAgent, ConfigureThenWaitGivesTheExitCode) {
  Listen();
  auto [ctx, cancel] = util::WithTimeout(util::Background(), 30s);
  proto::ConfigureRequest req;
  req.root_device = "/dev/vda";
  req.overlay_device = "/dev/vdb";
  req.process.args = {"sh", "-c", "exit 7"};
  req.process.env = {"PATH=/usr/bin:/bin"};

  // Wait is opened first, as a restarted daemon may: it answers once the workload has ended.
  auto wait_conn = proto::DialAgent(Path(), 5s);
  ASSERT_TRUE(wait_conn) << wait_conn.error().Message();
  ASSERT_FALSE(proto::WriteMessage(*wait_conn, proto::MessageWait));

  ASSERT_FALSE(requestFirecrackerAgentWaiting(ctx, Path(), proto::MessageConfigure, req,
                                              kAgentRequestWait));
  auto code = proto::ReadWaitResponse(*wait_conn);
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, 7);

  // A second Configure, a device that is no drive of the VM, and a knob's refusal.
  auto again = requestFirecrackerAgentWaiting(ctx, Path(), proto::MessageConfigure, req,
                                              kAgentRequestWait);
  EXPECT_EQ(again.Message(), "guest is already configured");
  SetKnobs(R"({"sbox-1":{"agent":{"Flush":{"refuse":"disk full"}}}})");
  EXPECT_EQ(requestFirecrackerAgentWaiting(ctx, Path(), proto::MessageFlush, kAgentFlushWait)
                .Message(),
            "disk full");
  EXPECT_FALSE(requestFirecrackerAgentWaiting(ctx, Path(), proto::MessageShrink, kAgentFlushWait));
  EXPECT_EQ(requestFirecrackerAgentWaiting(ctx, Path(), proto::MessageExec, kAgentRequestWait)
                .Message(),
            "unsupported message type 4");
}

TEST_F(StandaloneAgent, ConfigureChecksDevicesAgainstTheDrives) {
  Listen();
  auto [ctx, cancel] = util::WithTimeout(util::Background(), 30s);
  struct Case {
    const char* root;
    const char* overlay;
    std::string want;
  } cases[] = {
      {"/dev/vdc", "/dev/vdb", "root device /dev/vdc is not a drive of this VM"},
      {"/dev/vda", "/dev/vda", "overlay device \"/dev/vda\" is not the overlay drive"},
      {"", "/dev/vdb", "an erofs root needs a root device"},
  };
  for (const auto& c : cases) {
    proto::ConfigureRequest req;
    req.root_device = c.root;
    req.root_fs_type = "erofs";
    req.overlay_device = c.overlay;
    req.process.args = {"true"};
    EXPECT_EQ(requestFirecrackerAgentWaiting(ctx, Path(), proto::MessageConfigure, req,
                                             kAgentRequestWait)
                  .Message(),
              c.want);
  }
  proto::ConfigureRequest shared;
  shared.overlay_device = "/dev/vdb";
  shared.root_fs_type = "virtiofs";
  shared.root_source = "rootfs";
  shared.virtio_fs_tag = "sandboxfs";
  shared.process.args = {"true"};
  EXPECT_EQ(requestFirecrackerAgentWaiting(ctx, Path(), proto::MessageConfigure, shared,
                                           kAgentRequestWait)
                .Message(),
            "the VM has no virtio-fs device");
}

TEST_F(StandaloneAgent, ContextRulesTheExchangeAfterTheHandshake) {
  Listen();
  SetKnobs(R"({"sbox-1":{"agent":{"Health":{"hang":true}}}})");
  // The handshake bound (1 s) is longer than the context: the deadline ends the read.
  {
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 150ms);
    auto err = requestFirecrackerAgentWaiting(ctx, Path(), proto::MessageHealth, 10s);
    EXPECT_TRUE(errord::IsDeadlineExceeded(err)) << err.Message();
  }
  // Cancellation ends it too, with its own kind.
  {
    auto [ctx, cancel] = util::WithCancel(util::Background());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    auto err = requestFirecrackerAgentWaiting(ctx, Path(), proto::MessageHealth, 10s);
    canceller.join();
    EXPECT_TRUE(errord::IsCanceled(err)) << err.Message();
  }
  // A bridge that answers the handshake wrongly.
  SetKnobs(R"({"sbox-1":{"handshake_reply":"NO\n"}})");
  auto [ctx, cancel] = util::WithTimeout(util::Background(), 10s);
  EXPECT_EQ(requestFirecrackerAgentWaiting(ctx, Path(), proto::MessageHealth, kAgentRequestWait)
                .Message(),
            R"(Firecracker vsock handshake failed: "NO")");
}

}  // namespace
}  // namespace corvalod::runtime::firecracker

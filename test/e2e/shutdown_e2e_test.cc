// The shutdown of the daemon process (the daemon of shutdown_daemon.cc) while a teardown behind an
// answered Delete keeps failing at its access-control removal, and while a Start cannot come back
// from its runtime's launch: the shutdown gives each up after its wait, answers the Starts that
// only wait for a teardown at once, stops the managers and ends the process with status 0 and its
// warnings, without a retry reaching access control once it has closed; the next start takes
// back what was left.

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test/support/client/api_client.h"
#include "test/support/client/requests.h"
#include "test/support/daemon.h"
#include "test/support/files.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Access control on, the stand-in as runsc, no cgroups, and at most `maxSandboxes` sandboxes.
std::string Config(const testsupport::TempDir& dir, int maxSandboxes) {
  return "[plugin.network]\nenable_network_acl = true\n"
         "[plugin.runtime]\nfilestore_dir = \"" + dir.Sub("state/filestore") + "\"\n"
         "[plugin.runtime.runtime_binary]\nrunsc = \"/bin/true\"\n"
         "[plugin.resource]\nmax_instance_num = " + std::to_string(maxSandboxes) +
         "\ndisable_cgroup = true\ninterface_cache_size = 1\n";
}

TEST(ShutdownE2ETest, ATeardownThatKeepsFailingEndsWithItsWarningAndStatusZero) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    fs::create_directories(dir.Sub("work"));
    testsupport::DaemonProcess daemon(dir, CORVALOD_SHUTDOWN_DAEMON, Config(dir, 4));
    daemon.Start();
    auto dialed = testsupport::ApiClient::Dial(daemon.Socket(), 20s);
    ASSERT_TRUE(dialed.has_value()) << dialed.error().Message() << daemon.Diagnostics();
    auto& client = **dialed;

    v1::StartRequest req = testsupport::MakeStartRequest({.id = "sbox-stuck",
                                                          .runtime = "runsc",
                                                          .localRootfs = dir.Sub("work"),
                                                          .command = {"/bin/sleep", "60"}});
    auto started = testsupport::RetryWhileUnavailable([&] { return client.Start(req); });
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    v1::DeleteRequest del;
    del.set_id("sbox-stuck");
    auto deleted = client.Delete(del);
    ASSERT_TRUE(deleted.ok()) << deleted.status.error_message() << daemon.Diagnostics();

    dialed->reset();
    EXPECT_EQ(daemon.Stop(60s), 0) << daemon.Diagnostics();
    const std::string log = daemon.Log();
    EXPECT_NE(log.find("shutdown: 1 sandbox teardowns still running after 500ms"),
              std::string::npos)
        << daemon.Diagnostics();
    EXPECT_NE(log.find("teardown of sandbox sbox-stuck incomplete at shutdown, the next start of "
                       "the daemon takes back the rest"),
              std::string::npos)
        << daemon.Diagnostics();
    EXPECT_NE(log.find("sandbox service shutdown complete"), std::string::npos)
        << daemon.Diagnostics();
    // The bundle without its record is there for the next start's clean-up.
    EXPECT_TRUE(fs::exists(dir.Sub("state/root/containers/sbox-stuck")));
    EXPECT_FALSE(fs::exists(dir.Sub("state/root/containers/sbox-stuck/meta.pb")));
  });
}

// A Start stuck in its runtime's launch, and two Starts waiting for a teardown that keeps
// failing (one of the same identifier, one at the sandbox limit the teardown's reservation holds).
TEST(ShutdownE2ETest, AStartThatCannotEndAndStartsWaitingForATeardownDoNotHoldTheShutdown) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    fs::create_directories(dir.Sub("work"));
    testsupport::DaemonProcess daemon(dir, CORVALOD_SHUTDOWN_DAEMON, Config(dir, 2));
    const std::string cleanupFails = dir.Sub("acl-cleanup-fails");
    testsupport::WriteText(cleanupFails, "");
    daemon.SetEnv("CORVALOD_TEST_ACL_CLEANUP_FAILS", cleanupFails);
    daemon.Start();
    auto dialed = testsupport::ApiClient::Dial(daemon.Socket(), 20s);
    ASSERT_TRUE(dialed.has_value()) << dialed.error().Message() << daemon.Diagnostics();
    auto& client = **dialed;
    auto request = [&](const std::string& id, std::vector<std::string> command) {
      return testsupport::MakeStartRequest({.id = id,
                                            .runtime = "runsc",
                                            .localRootfs = dir.Sub("work"),
                                            .command = command,
                                            .stdoutPath = dir.Sub(id + ".out")});
    };

    auto started = testsupport::RetryWhileUnavailable(
        [&] { return client.Start(request("sbox-stuck", {"/bin/sleep", "60"})); });
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    v1::DeleteRequest del;
    del.set_id("sbox-stuck");
    auto deleted = client.Delete(del);
    ASSERT_TRUE(deleted.ok()) << deleted.status.error_message() << daemon.Diagnostics();

    auto startAsync = [&](const std::string& id, std::vector<std::string> command) {
      return std::async(std::launch::async, [&client, req = request(id, command)] {
        return client.Start(req, {.timeout = 120s});
      });
    };
    // The stand-in creates the sandbox's stdout file when its launch stops for good.
    auto hung = startAsync("sbox-hang", {"hang"});
    for (int i = 0; i < 1000 && !fs::exists(dir.Sub("sbox-hang.out")); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    if (!fs::exists(dir.Sub("sbox-hang.out"))) {
      auto reply = hung.get();
      FAIL() << "the launch was not reached: " << reply.status.error_message()
             << daemon.Diagnostics();
    }
    auto sameID = startAsync("sbox-stuck", {"/bin/sleep", "60"});
    auto atLimit = startAsync("sbox-more", {"/bin/sleep", "60"});
    // Time for both to reach their wait; were they later, the admission refuses them the same way.
    std::this_thread::sleep_for(500ms);

    EXPECT_EQ(daemon.Stop(60s), 0) << daemon.Diagnostics();
    for (auto* reply : {&sameID, &atLimit}) {
      auto got = reply->get();
      EXPECT_EQ(got.status.error_code(), grpc::StatusCode::UNAVAILABLE);
      EXPECT_EQ(got.status.error_message(), "sandbox service is shutting down: unavailable")
          << daemon.Diagnostics();
    }
    EXPECT_FALSE(hung.get().ok());
    const std::string log = daemon.Log();
    EXPECT_NE(log.find("shutdown: 1 sandbox starts still running after 500ms"), std::string::npos)
        << daemon.Diagnostics();
    EXPECT_NE(log.find("sandbox service shutdown complete"), std::string::npos)
        << daemon.Diagnostics();
    EXPECT_TRUE(fs::exists(dir.Sub("state/root/containers/sbox-hang")));
    EXPECT_FALSE(fs::exists(dir.Sub("state/root/containers/sbox-hang/meta.pb")));
    dialed->reset();

    // The next start takes back both identifiers and the limit's room: both start again.
    fs::remove(cleanupFails);
    daemon.Start();
    dialed = testsupport::ApiClient::Dial(daemon.Socket(), 20s);
    ASSERT_TRUE(dialed.has_value()) << dialed.error().Message() << daemon.Diagnostics();
    EXPECT_FALSE(fs::exists(dir.Sub("state/root/containers/sbox-hang")));
    EXPECT_FALSE(fs::exists(dir.Sub("state/root/containers/sbox-stuck")));
    for (const std::string id : {"sbox-hang", "sbox-stuck"}) {
      started = testsupport::RetryWhileUnavailable(
          [&] { return (*dialed)->Start(request(id, {"/bin/sleep", "60"})); });
      EXPECT_TRUE(started.ok()) << id << ": " << started.status.error_message()
                                << daemon.Diagnostics();
    }
    EXPECT_EQ(testsupport::ListedIds(**dialed).size(), 2u);
    dialed->reset();
    EXPECT_EQ(daemon.Stop(60s), 0) << daemon.Diagnostics();
  });
}

}  // namespace
}  // namespace corvalod

// The shutdown of the daemon process while a teardown behind an answered Delete keeps failing at
// its access-control removal (the daemon of shutdown_daemon.cc): the shutdown gives it up after
// its wait, stops the managers and ends the process with status 0 and its warning, without a
// retry reaching access control once it has closed.

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "test/support/client/api_client.h"
#include "test/support/client/requests.h"
#include "test/support/daemon.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ShutdownE2ETest, ATeardownThatKeepsFailingEndsWithItsWarningAndStatusZero) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    fs::create_directories(dir.Sub("work"));
    testsupport::DaemonProcess daemon(
        dir, CORVALOD_SHUTDOWN_DAEMON,
        "[plugin.network]\nenable_network_acl = true\n"
        "[plugin.runtime]\nfilestore_dir = \"" + dir.Sub("state/filestore") + "\"\n"
        "[plugin.runtime.runtime_binary]\nrunsc = \"/bin/true\"\n"
        "[plugin.resource]\nmax_instance_num = 4\ndisable_cgroup = true\n"
        "interface_cache_size = 1\n");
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

}  // namespace
}  // namespace corvalod

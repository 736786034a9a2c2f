// The node-resource endpoint through the daemon binary: the daemon confined to a cgroup of the
// test's own (a 1.5-CPU quota and a 3.5 GiB limit), the cgroup provider and a 2G XFS filestore.
// It runs in its own network and mount namespaces; the filestore's mount stays in them.
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/util/scope_guard.h"
#include "test/support/client/api_client.h"
#include "test/support/command.h"
#include "test/support/daemon.h"
#include "test/support/files.h"
#include "test/support/fixtures.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using HealthStatus = grpc::health::v1::HealthCheckResponse;

// The body of "/resource", read with curl; empty when it did not answer.
std::string resource(const std::string& sock) {
  auto got = testsupport::RunCommand(
      {"curl", "-sS", "--max-time", "10", "--unix-socket", sock, "http://localhost/resource"});
  return got.ok() ? got.output : "";
}

// The loop device mounted on `dir`, empty when none is.
std::string mountSource(const std::string& dir) {
  auto got = testsupport::RunCommand({"findmnt", "-n", "-o", "SOURCE,FSTYPE", "--mountpoint", dir});
  return got.ok() ? got.output : "";
}

TEST(NodeResourceE2E, CgroupProviderWithAFilestoreAcrossAKill) {
  CORVALOD_REQUIRE_ROOT();
  std::random_device rd;
  const std::string rel =
      "/corvalod-rme2e-" + std::to_string(getpid()) + "-" + std::to_string(rd() % 1000000);
  util::ScopeGuard cleanup([&] { testsupport::RemoveCgroupTree(rel); });
  testsupport::RunIsolated([&] {
    std::string why;
    ASSERT_TRUE(testsupport::MakeConfinedCgroup(rel, 150000, int64_t{7} << 29, getpid(), &why))
        << why;
    testsupport::TempDir dir;
    fs::create_directories(dir.Sub("run"));
    const std::string sock = dir.Sub("run/node-resource.sock");
    const std::string filestore = dir.Sub("file store/fs");
    const std::string image = dir.Sub("file store/xfs.img");
    testsupport::DaemonProcess d(
        dir, CORVALOD_BINARY,
        "[plugin.node_resource]\nsock_path = \"" + sock + "\"\nprovider = \"cgroup\"\n"
        "[plugin.runtime]\nfilestore_dir = \"" + filestore + "\"\nfilestore_dir_size = \"2G\"\n"
        "filestore_xfs_enabled = true\nfilestore_overcommit_ratio = 2.0\n");
    d.Start({"-http-address", "", "-log-level", "debug"});
    auto client = testsupport::ApiClient::Dial(d.Socket(), 30s);
    ASSERT_TRUE(client) << client.error().Message() << d.Diagnostics();

    const std::string body = resource(sock);
    ASSERT_FALSE(body.empty()) << d.Diagnostics();
    auto info = nlohmann::json::parse(body, nullptr, false);
    ASSERT_TRUE(info.is_object()) << body;
    EXPECT_EQ(info.value("cpu", -1), 1) << body;
    EXPECT_EQ(info.value("mem", int64_t{-1}), int64_t{3221225472}) << body;
    EXPECT_EQ(info.at("xpu"), nlohmann::json::array()) << body;
    EXPECT_EQ(info.at("features"), nlohmann::json::array({"storage-quota-v1"})) << body;
    struct statfs st {};
    ASSERT_EQ(statfs(filestore.c_str(), &st), 0);
    EXPECT_EQ(info.value("storage", uint64_t{0}), 2 * st.f_bavail * static_cast<uint64_t>(st.f_bsize))
        << body;
    const std::string mounted = mountSource(filestore);
    EXPECT_TRUE(mounted.starts_with("/dev/loop") && mounted.find("xfs") != std::string::npos)
        << mounted;

    // Ready once the registry's first housekeeping pass (about 35 s in) has reported.
    bool serving = false;
    for (auto end = std::chrono::steady_clock::now() + 90s;
         !serving && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(500ms);
      serving = (*client)->Check("sandbox").response.status() == HealthStatus::SERVING;
    }
    EXPECT_TRUE(serving) << d.Log();

    // Killed, the daemon leaves its socket and the mount; the next one adopts the filestore.
    testsupport::WriteText(filestore + "/kept", "data");
    // The old channel goes first: gRPC shares its connection with a new channel to the same
    // address, which would then pass for one to the new daemon.
    client->reset();
    d.Kill();
    ASSERT_TRUE(fs::exists(fs::symlink_status(sock)));
    d.Start({"-http-address", ""});
    client = testsupport::ApiClient::Dial(d.Socket(), 30s);
    ASSERT_TRUE(client) << client.error().Message() << d.Diagnostics();
    EXPECT_EQ(mountSource(filestore), mounted);
    EXPECT_EQ(testsupport::ReadText(filestore + "/kept"), "data");
    const std::string again = resource(sock);
    EXPECT_NE(again.find("\"storage-quota-v1\""), std::string::npos) << again << d.Diagnostics();

    // SIGTERM: the socket, the mount and the image go.
    EXPECT_EQ(d.Stop(), 0) << d.Diagnostics();
    EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
    EXPECT_EQ(mountSource(filestore), "");
    EXPECT_FALSE(fs::exists(image));
    EXPECT_FALSE(fs::exists(filestore));
  });
}

}  // namespace
}  // namespace corvalod

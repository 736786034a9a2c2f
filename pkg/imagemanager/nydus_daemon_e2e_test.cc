// A sandbox whose root filesystem is a Nydus image of a loopback TLS registry, through the daemon
// process with real runc and the brisvel_fs stand-in, in the isolation helper's namespaces: the
// image's last layer carries the bootstrap annotation and an "image/image.boot" that is a busybox
// tar, which the stand-in unpacks on its mount. The sandbox runs busybox from that mount, the
// mount record names the Nydus road, and after a SIGKILL and a restart Delete unmounts through
// the lazy-image daemon, which ends.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/util/path.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "pkg/imagemanager/api/mount_store.h"
#include "pkg/imagemanager/api/worker.h"
#include "pkg/imagemanager/imageregistry/registry_test_harness.h"
#include "test/support/client/api_client.h"
#include "test/support/daemon.h"
#include "test/support/files.h"
#include "test/support/fixtures.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod {
namespace {

namespace fs = std::filesystem;
namespace rt = imageregistry::testing;
using namespace std::chrono_literals;
using testsupport::ReadText;
using testsupport::ReadTrimmed;

class NydusDaemon : public testsupport::DaemonProcess {
 public:
  NydusDaemon(const testsupport::TempDir& dir, const std::string& cgroupRoot)
      : DaemonProcess(dir, CORVALOD_BINARY,
                      "[plugin.network]\nip_range = \"10.216.0.1/22\"\n"
                      "[plugin.runtime]\nfilestore_dir = \"" + dir.Sub("state/filestore") + "\"\n"
                      "[plugin.runtime.runtime_binary]\nrunc = \"/usr/sbin/runc\"\n"
                      "[plugin.runtime.runc]\nshim_binary = \"" RUNC_SHIM_PATH "\"\n"
                      "state_root = \"" + dir.Sub("state/runc") + "\"\n"
                      "[plugin.resource]\nmax_instance_num = 2\ncgroup_root_name = \"" + cgroupRoot +
                          "\"\ncgroup_cache_size = 1\ninterface_cache_size = 1\n",
                      "brisvel_fs_bin = \"" BRISVEL_FS_STANDIN "\"\n") {}
  void Start() { DaemonProcess::Start({"-log-level", "debug"}); }
};

template <typename F>
auto retryUnavailable(F call) {
  auto r = call();
  for (int i = 0; i < 200 && r.status.error_code() == grpc::StatusCode::UNAVAILABLE; ++i) {
    std::this_thread::sleep_for(50ms);
    r = call();
  }
  return r;
}

// A live process (a zombie has no executable link).
bool running(const std::string& pid) {
  std::error_code ec;
  return !pid.empty() && fs::exists(fs::read_symlink("/proc/" + pid + "/exe", ec)) && !ec;
}

// The mounts below the lazy-image daemons' mount points.
std::string daemonMounts(const testsupport::TempDir& dir) {
  std::string out;
  for (const auto& line : util::Split(ReadText("/proc/self/mountinfo"), '\n')) {
    if (line.find(dir.Sub("state/image/mnt/")) != std::string_view::npos) out += std::string(line) + "\n";
  }
  return out;
}

std::optional<imagemanager::api::MountRecord> record(const testsupport::TempDir& dir, const std::string& url) {
  auto store = imagemanager::api::OpenMountStore(dir.Sub("state/image/mount_records.db"));
  EXPECT_TRUE(store) << store.error().Message();
  if (!store) return std::nullopt;
  auto rec = (*store)->Get(url);
  EXPECT_TRUE(rec) << rec.error().Message();
  return rec ? *rec : std::nullopt;
}

TEST(NydusDaemonE2ETest, StartFromANydusImageRunsFromTheDaemonsMountAndDeleteUnmountsIt) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    std::random_device rd;
    const std::string cgroupRoot = "/corvalod-nydus-e2e-" + std::to_string(rd() % 1000000);
    struct Cleanup {
      const testsupport::TempDir& dir;
      std::string cgroupRoot;
      ~Cleanup() {
        // Whatever a failure left running: the lazy-image daemons and the sandbox's shim (their
        // command lines name this test's directory), and the sandbox's processes in its cgroups.
        // Then the cgroups of the sandbox and the daemons.
        for (const auto& e : fs::directory_iterator("/proc")) {
          const std::string name = e.path().filename().string();
          if (!std::all_of(name.begin(), name.end(), ::isdigit) || std::stoi(name) == ::getpid()) continue;
          if (ReadText(e.path().string() + "/cmdline").find(dir.path() + "/") != std::string::npos) {
            ::kill(std::stoi(name), SIGKILL);
          }
        }
        auto cgroupPids = [&] {
          std::vector<int> pids;
          std::error_code ec;
          for (const auto& h : fs::directory_iterator("/sys/fs/cgroup", ec)) {
            const fs::path top = h.path().string() + cgroupRoot;
            if (!fs::is_directory(top, ec)) continue;
            for (const auto& d : fs::recursive_directory_iterator(top, ec)) {
              if (d.path().filename() != "cgroup.procs") continue;
              for (const auto& p : util::Split(ReadText(d.path().string()), '\n')) {
                if (!p.empty()) pids.push_back(std::stoi(std::string(p)));
              }
            }
          }
          return pids;
        };
        for (int i = 0; i < 100; ++i) {
          const auto pids = cgroupPids();
          if (pids.empty()) break;
          for (int pid : pids) ::kill(pid, SIGKILL);
          std::this_thread::sleep_for(50ms);
        }
        testsupport::RemoveCgroupTree(cgroupRoot);
        ::rmdir("/sys/fs/cgroup/brisvelfs");
      }
    } cleanup{dir, cgroupRoot};

    // The registry speaks TLS from a test CA that only this mount namespace trusts.
    const auto ca = rt::MakeCA(dir.Sub("ca"));
    ASSERT_EQ(::mount(ca.caCert.c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr), 0);
    auto reg = rt::TestRegistry::Start(dir.Sub("reg"), {.tls = true, .ca = ca});
    ASSERT_NE(reg, nullptr);

    std::string rootfsError;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &rootfsError)) << rootfsError;
    testsupport::WriteText(dir.Sub("busybox/hello"), "from the bootstrap");
    auto tar = util::Run(util::Background(),
                         util::Command{.args = {"tar", "-C", dir.Sub("busybox"), "-cf", dir.Sub("boot.tar"), "."}});
    ASSERT_FALSE(tar.err) << tar.err.Message() << tar.stderr_data;
    ASSERT_TRUE(rt::PushTarImage(*reg, "app", "nydus", {rt::TarOf({{"image/image.boot", ReadText(dir.Sub("boot.tar"))}})},
                                 R"({"Env":["N=1"]})", R"({"containerd.io/snapshot/nydus-bootstrap":"true"})"));
    const std::string url = reg->host() + "/app:nydus";
    const std::string daemonDir = util::Join(dir.Sub("state/image/daemons"), imagemanager::api::NydusDaemonID(url));
    ::setenv("BRISVEL_STANDIN_CTL", dir.Sub("ctl").c_str(), 1);

    NydusDaemon daemon(dir, cgroupRoot);
    daemon.Start();
    auto client = testsupport::ApiClient::Dial(daemon.Socket(), 20s);
    ASSERT_TRUE(client) << daemon.Diagnostics();

    v1::StartRequest req;
    req.set_sandbox_id("sbox-nydus");
    req.set_runtime("runc");
    req.mutable_rootfs()->set_type(v1::IMAGE);
    req.mutable_rootfs()->set_image_url(url);
    for (const char* a : {"/bin/busybox", "sh", "-c", "/bin/busybox cat /hello; sleep 600 & wait"}) req.add_command(a);
    req.set_cwd("/");
    (*req.mutable_resources())["CPU"] = 500;
    (*req.mutable_resources())["Memory"] = 64;
    req.set_stdout(dir.Sub("out"));
    req.set_stderr(dir.Sub("err"));
    auto started = retryUnavailable([&] { return (*client)->Start(req); });
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    for (int i = 0; i < 400 && ReadText(dir.Sub("out")).empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ReadText(dir.Sub("out")), "from the bootstrap") << ReadText(dir.Sub("err")) << daemon.Diagnostics();
    const std::string pid = ReadTrimmed(util::Join(daemonDir, "pid"));
    ASSERT_TRUE(running(pid)) << daemon.Diagnostics();
    EXPECT_THAT(daemonMounts(dir), ::testing::HasSubstr(imagemanager::api::NydusDaemonID(url)));
    EXPECT_TRUE(fs::exists(util::Join(daemonDir, "bootstrap")));

    // Killed: the record names the Nydus road and the lazy-image daemon keeps serving; restarted
    // without the registry, Delete unmounts through that daemon.
    client->reset();
    daemon.Kill();
    auto rec = record(dir, url);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->MountType, "nydus");
    EXPECT_EQ(rec->NydusImageURL, url);
    EXPECT_TRUE(running(pid));
    reg.reset();
    daemon.Start();
    client = testsupport::ApiClient::Dial(daemon.Socket(), 20s);
    ASSERT_TRUE(client) << daemon.Diagnostics();
    v1::DeleteRequest del;
    del.set_id("sbox-nydus");
    auto deleted = retryUnavailable([&] { return (*client)->Delete(del); });
    ASSERT_TRUE(deleted.ok()) << deleted.status.error_message() << daemon.Diagnostics();
    for (int i = 0; i < 200 && running(pid); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(running(pid)) << daemon.Diagnostics();
    EXPECT_EQ(daemonMounts(dir), "") << daemon.Diagnostics();
    client->reset();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
    EXPECT_FALSE(record(dir, url));
  });
}

}  // namespace
}  // namespace corvalod

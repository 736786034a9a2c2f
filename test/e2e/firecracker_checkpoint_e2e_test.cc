// Checkpoint and restore of Firecracker sandboxes through the daemon binary: the fake VMM, its
// guest agent and the fake virtiofsd, both pools, a filestore and the node-resource module (which
// backs the memory headroom the service gives a checkpoint or restore on a host whose cgroups are
// not unified). The daemon runs in the isolation helper's namespaces with a private /dev and its
// cgroups under a root of the test's own; the fake VMM's request log shows what reached it.
#include <net/if.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test/fakes/firecracker/knobs.h"
#include "test/support/client/api_client.h"
#include "test/support/client/requests.h"
#include "test/support/command.h"
#include "test/support/daemon.h"
#include "test/support/files.h"
#include "test/support/firecracker_daemon.h"
#include "test/support/fixtures.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ReadText;

// One daemon with Firecracker, a busybox root and the fake VMM's control file and request log.
class FirecrackerDaemon {
 public:
  // `mode` is the handler's checkpoint_mode.
  FirecrackerDaemon(const testsupport::TempDir& dir, std::string cgroupRoot,
                    std::string mode = "full")
      : dir_(dir), cgroupRoot_(std::move(cgroupRoot)), mode_(std::move(mode)) {
    Configure(/*virtiofs=*/true);
  }
  ~FirecrackerDaemon() {
    client.reset();
    if (daemon_) daemon_->Stop();
  }

  // A new daemon process object with this configuration (the last one must be stopped).
  void Configure(bool virtiofs) {
    fs::create_directories(dir_.Sub("run"));
    daemon_ = std::make_unique<testsupport::DaemonProcess>(
        dir_, CORVALOD_BINARY,
        testsupport::FirecrackerDaemonConfig(
            dir_, {.firecracker = FAKE_FIRECRACKER_PATH,
                   .virtiofsd = FAKE_VIRTIOFSD_PATH,
                   .cgroupRoot = cgroupRoot_,
                   .virtiofs = virtiofs,
                   .firecracker_lines = "checkpoint_mode = \"" + mode_ + "\"\n",
                   .extra = "[plugin.node_resource]\nsock_path = \"" +
                            dir_.Sub("run/node-resource.sock") + "\"\nprovider = \"cgroup\"\n"}));
    daemon_->SetEnv(fakes::firecracker::kControlEnv, dir_.Sub("control.json"));
    daemon_->SetEnv(fakes::firecracker::kLogEnv, dir_.Sub("requests.log"));
  }

  testsupport::DaemonProcess& process() { return *daemon_; }

  // Starts the daemon and dials it; false (with the test failed) when it does not answer.
  bool Up() {
    daemon_->Start({"-http-address", "", "-log-level", "debug"});
    auto dialed = testsupport::ApiClient::Dial(daemon_->Socket(), 30s);
    EXPECT_TRUE(dialed) << dialed.error().Message() << daemon_->Diagnostics();
    if (!dialed) return false;
    client = std::move(*dialed);
    return true;
  }
  void Down() {
    client.reset();
    EXPECT_EQ(daemon_->Stop(), 0) << daemon_->Diagnostics();
  }

  // Start, retried while the service is not ready yet.
  testsupport::Reply<v1::StartResponse> Start(const v1::StartRequest& req) {
    return testsupport::RetryWhileUnavailable([&] { return client->Start(req); }, 400);
  }

  // A sandbox on the busybox directory, or on the root `rootfs` names.
  v1::StartRequest Request(const std::string& id, const std::string& script,
                           const std::string& rootfs = "") const {
    return testsupport::MakeStartRequest({.id = id,
                                          .runtime = "firecracker",
                                          .localRootfs = rootfs.empty() ? dir_.Sub("busybox") : rootfs,
                                          .command = {"/bin/sh", "-c", script},
                                          .cwd = "/",
                                          .cpu = 1000,
                                          .memory = 256,
                                          .stdoutPath = dir_.Sub(id + ".out"),
                                          .stderrPath = dir_.Sub(id + ".err")});
  }
  v1::StartRequest RestoreRequest(const std::string& id, const std::string& checkpoint,
                                  const std::string& rootfs = "") const {
    v1::StartRequest req = Request(id, "echo booted", rootfs);  // a restored VM boots nothing
    req.mutable_checkpoint_info()->set_checkpoint_dir(checkpoint);
    (*req.mutable_envs())["RESTORED_AS"] = id;
    return req;
  }

  testsupport::Reply<v1::CheckpointResponse> Checkpoint(const std::string& id,
                                                        const std::string& out, uint32_t timeout,
                                                        bool leaveRunning, bool compress = false) {
    v1::CheckpointRequest req;
    req.set_id(id);
    req.set_checkpoint_dir(out);
    req.set_timeout_seconds(timeout);
    req.set_leave_running(leaveRunning);
    req.set_compress(compress);
    return client->Checkpoint(req);
  }

  testsupport::Reply<v1::DeleteResponse> Delete(const std::string& id) {
    v1::DeleteRequest req;
    req.set_id(id);
    return client->Delete(req);
  }

  // The sandbox's state as List gives it; UNKNOWN when it is not listed.
  v1::SandboxState State(const std::string& id) {
    auto listed = client->List({});
    EXPECT_TRUE(listed.ok()) << listed.status.error_message();
    for (const auto& s : listed.response.sandboxes()) {
      if (s.id() == id) return s.state();
    }
    return v1::SANDBOX_STATE_UNKNOWN;
  }

  // Replaces the fake VMM's knobs.
  void SetKnobs(const json& knobs) const {
    testsupport::WriteText(dir_.Sub("control.json.tmp"), knobs.dump());
    fs::rename(dir_.Sub("control.json.tmp"), dir_.Sub("control.json"));
  }

  // The request log's entries of sandbox `id`, each as "api PUT /snapshot/create" or
  // "agent Flush", with the entries themselves in `entries`.
  std::vector<std::string> Requests(const std::string& id, std::vector<json>* entries = nullptr) const {
    std::vector<std::string> out;
    std::istringstream in(ReadText(dir_.Sub("requests.log")));
    for (std::string line; std::getline(in, line);) {
      json e = json::parse(line, nullptr, false);
      if (!e.is_object() || e.value("id", "") != id) continue;
      if (e.value("kind", "") == "api") {
        std::string what = "api " + e.value("method", "") + " " + e.value("path", "");
        if (e.contains("body") && e["body"].is_object() && e["body"].contains("state")) {
          what += " " + e["body"].value("state", "");
        }
        out.push_back(what);
      } else {
        out.push_back("agent " + e.value("type", ""));
      }
      if (entries) entries->push_back(e);
    }
    return out;
  }
  // The payload of the last agent message of that type, null when none was sent.
  json LastAgentPayload(const std::string& id, const std::string& type) const {
    std::vector<json> entries;
    Requests(id, &entries);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->value("kind", "") == "agent" && it->value("type", "") == type) {
        return it->contains("payload") ? it->at("payload") : json();
      }
    }
    return json();
  }

  // Waits up to `limit` for `done`.
  static bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  std::unique_ptr<testsupport::ApiClient> client;

 private:
  const testsupport::TempDir& dir_;
  const std::string cgroupRoot_;
  const std::string mode_;
  std::unique_ptr<testsupport::DaemonProcess> daemon_;
};

// The processes of this test's mount namespace whose command line starts with `binary` and, when
// `id` is given, holds "--id" `id` (the VMM of that sandbox).
std::vector<pid_t> ProcessesOf(const std::string& binary, const std::string& id = "") {
  std::vector<pid_t> out;
  std::error_code ec;
  const fs::path ours = fs::read_symlink("/proc/self/ns/mnt", ec);
  for (const auto& p : fs::directory_iterator("/proc", ec)) {
    const std::string name = p.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadText(p.path().string() + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (!cmdline.starts_with(binary + " ")) continue;
    if (!id.empty() && cmdline.find(" --id " + id + " ") == std::string::npos) continue;
    std::error_code nsErr;
    if (fs::read_symlink(p.path() / "ns/mnt", nsErr) != ours) continue;
    out.push_back(std::stoi(name));
  }
  return out;
}

// What deleted Firecracker sandboxes must not leave: their VMMs and their storage, bundle and
// socket directories; once no sandbox runs (`noneRuns`) also no virtiofsd, no mount below the
// filestore's Firecracker tree, no process in a pooled cgroup and no TAP device up. Empty when
// nothing is left.
std::vector<std::string> Leftovers(const testsupport::TempDir& dir, const std::string& cgroupRoot,
                                   const std::vector<std::string>& ids, bool noneRuns = true) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (!ProcessesOf(FAKE_FIRECRACKER_PATH, id).empty()) out.push_back("VMM of " + id);
    for (const std::string& path :
         {dir.Sub("state/filestore/.firecracker/" + id), dir.Sub("state/root/containers/" + id),
          "/run/corvalod/firecracker/" + id}) {
      if (fs::exists(fs::symlink_status(path))) out.push_back(path);
    }
  }
  if (!noneRuns) return out;
  if (!ProcessesOf(FAKE_VIRTIOFSD_PATH).empty()) out.push_back("a virtiofsd");
  if (ReadText("/proc/self/mountinfo").find(dir.Sub("state/filestore/.firecracker")) !=
      std::string::npos) {
    out.push_back("a mount below the Firecracker storage");
  }
  const std::string base =
      testsupport::UnifiedCgroups() ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
  std::error_code ec;
  for (const auto& c : fs::recursive_directory_iterator(base + cgroupRoot, ec)) {
    if (c.is_directory() && !ReadText(c.path().string() + "/cgroup.procs").empty()) {
      out.push_back(c.path().string() + " holds processes");
    }
  }
  for (const auto& link : fs::directory_iterator("/sys/class/net", ec)) {
    const std::string name = link.path().filename();
    if (!name.starts_with("tap.")) continue;
    if (std::stoul(ReadText(link.path().string() + "/flags"), nullptr, 16) & IFF_UP) {
      out.push_back("TAP " + name + " is up");
    }
  }
  return out;
}

// The memory limit of the cgroup that holds the sandbox's VMM, -1 when there is none.
int64_t MemoryLimitOf(const std::string& id) {
  const std::vector<pid_t> vmm = ProcessesOf(FAKE_FIRECRACKER_PATH, id);
  if (vmm.size() != 1) return -1;
  const bool unified = testsupport::UnifiedCgroups();
  std::istringstream in(ReadText("/proc/" + std::to_string(vmm[0]) + "/cgroup"));
  for (std::string line; std::getline(in, line);) {
    // "hierarchy:controllers:path"
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (unified && controllers.empty()) {
      const std::string max = ReadText("/sys/fs/cgroup" + path + "/memory.max");
      return max.starts_with("max") ? -1 : std::stoll(max);
    }
    if (!unified && controllers == "memory") {
      return std::stoll(ReadText("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes"));
    }
  }
  return -1;
}

// Sets up the isolated body: a private /dev, the busybox root and the cgroup root's clean-up.
void RunWithFirecracker(const std::string& prefix,
                        const std::function<void(const testsupport::TempDir&, const std::string&)>& body) {
  CORVALOD_REQUIRE_ROOT();
  std::random_device rd;
  const std::string cgroupRoot = prefix + std::to_string(rd() % 1000000);
  testsupport::RunIsolated([&] {
    const testsupport::CgroupTreeGuard guard{cgroupRoot};
    testsupport::TempDir dir;
    testsupport::PrivateDevWithKvm(dir);
    if (testing::Test::HasFatalFailure()) return;
    std::string why;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &why)) << why;
    body(dir, cgroupRoot);
  });
}

std::vector<std::string> Entries(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(path, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The steps from the checkpoint's Flush on, as the VMM and the guest saw them.
std::vector<std::string> FromFlush(std::vector<std::string> requests) {
  auto it = std::find(requests.begin(), requests.end(), "agent Flush");
  return std::vector<std::string>(it, requests.end());
}

TEST(FirecrackerCheckpointE2ETest, CheckpointRestoreTwiceAndDeleteThroughTheApi) {
  RunWithFirecracker("/corvalod-fc-ck-", [](const testsupport::TempDir& dir,
                                            const std::string& cgroupRoot) {
    FirecrackerDaemon d(dir, cgroupRoot, "incremental");
    ASSERT_TRUE(d.Up());

    auto src = d.Start(d.Request("sbox-src", "echo up; exec /bin/busybox sleep 300"));
    ASSERT_TRUE(src.ok()) << src.status.error_message() << d.process().Diagnostics();
    ASSERT_TRUE(FirecrackerDaemon::Eventually(
        [&] { return ReadText(dir.Sub("sbox-src.out")) == "up\n"; }));

    // With leave_running the VM is flushed, paused, snapshotted, resumed and released, and runs
    // on; the directory (created by the call) is sealed.
    const std::string ck = dir.Sub("ck");
    auto taken = d.Checkpoint("sbox-src", ck, 60, /*leaveRunning=*/true);
    ASSERT_TRUE(taken.ok()) << taken.status.error_message() << d.process().Diagnostics();
    EXPECT_EQ(FromFlush(d.Requests("sbox-src")),
              (std::vector<std::string>{"agent Flush", "api PATCH /vm Paused",
                                        "api PUT /snapshot/create", "api PATCH /vm Resumed",
                                        "agent Checkpoint"}));
    EXPECT_EQ(d.LastAgentPayload("sbox-src", "Checkpoint"), json({{"outcome", "resume"}}));
    EXPECT_EQ(Entries(ck), (std::vector<std::string>{"manifest.json", "memory", "overlay.ext4",
                                                     "virtiofs.state", "vmstate"}));
    const json manifest = json::parse(ReadText(ck + "/manifest.json"), nullptr, false);
    ASSERT_TRUE(manifest.is_object()) << ReadText(ck + "/manifest.json");
    EXPECT_EQ(manifest.value("snapshot_type", ""), "Full") << manifest.dump();
    EXPECT_EQ(manifest.value("virtio_fs", false), true) << manifest.dump();
    EXPECT_EQ(manifest.value("memory_size", int64_t{0}), int64_t{256} << 20) << manifest.dump();
    EXPECT_EQ(fs::status(ck).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(d.State("sbox-src"), v1::SANDBOX_STATE_RUNNING);
    // The VM's cgroup keeps its limit (the guest's 256 MiB and the VMM's 64 MiB) on a host with
    // cgroup v2 alone; on any other host the checkpoint raised it by the 512 MiB headroom.
    EXPECT_EQ(MemoryLimitOf("sbox-src"),
              (testsupport::UnifiedCgroups() ? int64_t{320} : int64_t{832}) << 20);

    // One checkpoint restores into two sandboxes, each with an address of its own (the first
    // while the source still runs, the second after it is gone), the workload running again and
    // the restore environment its own request gave.
    const std::string manifestText = ReadText(ck + "/manifest.json");
    std::map<std::string, std::string> ips;
    auto restore = [&](const std::string& id, const std::string& otherIP) {
      auto restored = d.Start(d.RestoreRequest(id, ck));
      ASSERT_TRUE(restored.ok()) << id << ": " << restored.status.error_message()
                                 << d.process().Diagnostics();
      const std::string ip = restored.response.sandbox_ip();
      EXPECT_NE(ip, otherIP);
      ips[id] = ip;
      EXPECT_TRUE(FirecrackerDaemon::Eventually(
          [&] { return ReadText(dir.Sub(id + ".out")) == "up\n"; }))
          << ReadText(dir.Sub(id + ".out"));
      const std::vector<std::string> requests = d.Requests(id);
      EXPECT_EQ(std::count(requests.begin(), requests.end(), "api PUT /snapshot/load"), 1);
      EXPECT_EQ(std::count(requests.begin(), requests.end(), "api PUT /boot-source"), 0);
      EXPECT_EQ(d.LastAgentPayload(id, "SetNetwork").value("address", ""), ip);
      const json notice = d.LastAgentPayload(id, "Checkpoint");
      EXPECT_EQ(notice.value("outcome", ""), "restore") << notice.dump();
      const json env = notice.value("environment", json::array());
      EXPECT_NE(std::find(env.begin(), env.end(), "RESTORED_AS=" + id), env.end()) << notice.dump();
      EXPECT_EQ(d.State(id), v1::SANDBOX_STATE_RUNNING);
      // Every restore runs with the headroom added to its limit, and keeps it.
      EXPECT_EQ(MemoryLimitOf(id), int64_t{832} << 20);
    };
    restore("sbox-dst1", src.response.sandbox_ip());
    if (testing::Test::HasFatalFailure()) return;

    // Compress changes nothing, and an empty directory of the caller's is used as it is. Without
    // leave_running the sandbox ends with exit code 0.
    const std::string ck2 = dir.Sub("ck2");
    fs::create_directories(ck2);
    taken = d.Checkpoint("sbox-src", ck2, 60, /*leaveRunning=*/false, /*compress=*/true);
    ASSERT_TRUE(taken.ok()) << taken.status.error_message() << d.process().Diagnostics();
    EXPECT_EQ(Entries(ck2), Entries(ck));
    const json next = json::parse(ReadText(ck2 + "/manifest.json"), nullptr, false);
    EXPECT_EQ(next.value("snapshot_type", ""), "SoftDirty") << next.dump();
    EXPECT_EQ(next.value("base_memory", ""), "ck") << next.dump();
    v1::WaitRequest wait;
    wait.set_id("sbox-src");
    auto waited = d.client->Wait(wait, {.timeout = 30s});
    ASSERT_TRUE(waited.ok()) << waited.status.error_message();
    EXPECT_EQ(waited.response.exit_code(), 0);
    auto deleted = d.Delete("sbox-src");
    ASSERT_TRUE(deleted.ok()) << deleted.status.error_message() << d.process().Diagnostics();

    restore("sbox-dst2", ips["sbox-dst1"]);
    if (testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(ReadText(ck + "/manifest.json"), manifestText);

    // A restored sandbox checkpoints again, on the memory it was restored from as its base.
    taken = d.Checkpoint("sbox-dst1", dir.Sub("ck3"), 60, /*leaveRunning=*/true);
    ASSERT_TRUE(taken.ok()) << taken.status.error_message() << d.process().Diagnostics();
    EXPECT_EQ(d.State("sbox-dst1"), v1::SANDBOX_STATE_RUNNING);
    const json again = json::parse(ReadText(dir.Sub("ck3/manifest.json")), nullptr, false);
    EXPECT_EQ(again.value("snapshot_type", ""), "Incremental") << again.dump();
    EXPECT_EQ(again.value("base_memory", ""), "ck") << again.dump();

    // The runtime list (served once the service reports healthy) names the guest paths.
    testsupport::Reply<v1::ListAvailableRuntimesResponse> runtimes;
    ASSERT_TRUE(FirecrackerDaemon::Eventually([&] {
      runtimes = d.client->ListAvailableRuntimes({});
      return runtimes.status.error_code() != grpc::StatusCode::UNAVAILABLE;
    }, 90s));
    ASSERT_TRUE(runtimes.ok()) << runtimes.status.error_message();
    ASSERT_EQ(runtimes.response.runtimes_size(), 1);
    const v1::RuntimeInfo& fc = runtimes.response.runtimes(0);
    EXPECT_EQ(fc.runtime_class(), "firecracker");
    EXPECT_TRUE(fc.supports_checkpoint_restore());
    EXPECT_EQ(fc.checkpoint_handoff_path(), "/run/corvalod/checkpoint");
    EXPECT_EQ(fc.restore_env_path(), "/run/corvalod/restore-environ");

    for (const std::string id : {"sbox-dst1", "sbox-dst2"}) {
      deleted = d.Delete(id);
      ASSERT_TRUE(deleted.ok()) << id << ": " << deleted.status.error_message()
                                << d.process().Diagnostics();
    }
    EXPECT_EQ(Leftovers(dir, cgroupRoot, {"sbox-src", "sbox-dst1", "sbox-dst2"}),
              std::vector<std::string>{});
    EXPECT_EQ(d.State("sbox-dst1"), v1::SANDBOX_STATE_UNKNOWN);
    d.Down();
  });
}

TEST(FirecrackerCheckpointE2ETest, OneCheckpointAtATimeAndTheRefusals) {
  RunWithFirecracker("/corvalod-fc-ckr-", [](const testsupport::TempDir& dir,
                                             const std::string& cgroupRoot) {
    FirecrackerDaemon d(dir, cgroupRoot);
    ASSERT_TRUE(d.Up());
    auto expectStatus = [](const auto& reply, grpc::StatusCode code, const std::string& text) {
      EXPECT_EQ(reply.status.error_code(), code) << reply.status.error_message();
      EXPECT_EQ(reply.status.error_message(), text);
    };

    // Nothing to checkpoint: an unknown sandbox, one that has exited.
    auto exited = d.Start(d.Request("sbox-exit", "exit 0"));
    ASSERT_TRUE(exited.ok()) << exited.status.error_message() << d.process().Diagnostics();
    v1::WaitRequest wait;
    wait.set_id("sbox-exit");
    ASSERT_TRUE(d.client->Wait(wait, {.timeout = 30s}).ok());
    expectStatus(d.Checkpoint("sbox-none", dir.Sub("ck-none"), 30, true), grpc::StatusCode::NOT_FOUND,
                 "not found");
    expectStatus(d.Checkpoint("sbox-exit", dir.Sub("ck-exit"), 30, true),
                 grpc::StatusCode::FAILED_PRECONDITION,
                 "sandbox sbox-exit is not running: failed precondition");
    EXPECT_FALSE(fs::exists(dir.Sub("ck-none")));
    EXPECT_FALSE(fs::exists(dir.Sub("ck-exit")));
    ASSERT_TRUE(d.Delete("sbox-exit").ok());

    for (const std::string id : {"sbox-a", "sbox-b"}) {
      auto started = d.Start(d.Request(id, "echo up; exec /bin/busybox sleep 300"));
      ASSERT_TRUE(started.ok()) << started.status.error_message() << d.process().Diagnostics();
    }

    // sbox-a's snapshot hangs until its 10 s deadline: meanwhile a second checkpoint of sbox-a is
    // refused at once, and sbox-b's waits for the node's one slot and runs out of its 1 s.
    d.SetKnobs({{"sbox-a", {{"api", {{"PUT /snapshot/create", {{"hang", true}}}}}}}});
    auto first = std::async(std::launch::async, [&] {
      return d.Checkpoint("sbox-a", dir.Sub("ck-a"), 10, /*leaveRunning=*/true);
    });
    ASSERT_TRUE(FirecrackerDaemon::Eventually([&] {
      auto r = d.Requests("sbox-a");
      return std::find(r.begin(), r.end(), "api PUT /snapshot/create") != r.end();
    })) << d.process().Diagnostics();
    expectStatus(d.Checkpoint("sbox-a", dir.Sub("ck-a2"), 30, true),
                 grpc::StatusCode::FAILED_PRECONDITION,
                 "checkpoint is already in progress for sandbox sbox-a: failed precondition");
    expectStatus(d.Checkpoint("sbox-b", dir.Sub("ck-b"), 1, true),
                 grpc::StatusCode::DEADLINE_EXCEEDED,
                 "checkpoint sandbox sbox-b failed; source sandbox state is not guaranteed: "
                 "context deadline exceeded");
    EXPECT_EQ(FromFlush(d.Requests("sbox-b")), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir.Sub("ck-b")));
    EXPECT_FALSE(fs::exists(dir.Sub("ck-a2")));

    // The deadline passed during the snapshot: the VM was resumed all the same and the guest
    // told the checkpoint failed; the directory the call created is gone.
    auto hung = first.get();
    expectStatus(hung, grpc::StatusCode::DEADLINE_EXCEEDED,
                 "checkpoint sandbox sbox-a failed; source sandbox state is not guaranteed: "
                 "context deadline exceeded");
    EXPECT_EQ(FromFlush(d.Requests("sbox-a")),
              (std::vector<std::string>{"agent Flush", "api PATCH /vm Paused",
                                        "api PUT /snapshot/create", "api PATCH /vm Resumed",
                                        "agent Checkpoint"}));
    EXPECT_EQ(d.LastAgentPayload("sbox-a", "Checkpoint"), json({{"outcome", "error"}}));
    EXPECT_FALSE(fs::exists(dir.Sub("ck-a")));
    EXPECT_EQ(d.State("sbox-a"), v1::SANDBOX_STATE_RUNNING);

    // The slot is free again, and both VMs take a checkpoint.
    d.SetKnobs(json::object());
    for (const std::string id : {"sbox-a", "sbox-b"}) {
      auto taken = d.Checkpoint(id, dir.Sub("ck-" + id), 60, /*leaveRunning=*/true);
      ASSERT_TRUE(taken.ok()) << id << ": " << taken.status.error_message()
                              << d.process().Diagnostics();
    }

    // Restores that are refused: a missing, an empty and an altered directory. None starts a
    // VMM or leaves anything, and the identifier is free again afterwards.
    const std::string missing = dir.Sub("ck-missing");
    auto refused = d.Start(d.RestoreRequest("sbox-r", missing));
    expectStatus(refused, grpc::StatusCode::UNKNOWN,
                 "inspect checkpoint path " + missing + ": lstat " + missing +
                     ": no such file or directory");
    fs::create_directories(dir.Sub("ck-empty"));
    refused = d.Start(d.RestoreRequest("sbox-r", dir.Sub("ck-empty")));
    expectStatus(refused, grpc::StatusCode::FAILED_PRECONDITION,
                 "checkpoint directory " + dir.Sub("ck-empty") + " is empty: failed precondition");
    const std::string altered = dir.Sub("ck-altered");
    // A copy that keeps the memory file sparse.
    auto copied = testsupport::RunCommand({"cp", "-a", "--sparse=always", dir.Sub("ck-sbox-b"), altered});
    ASSERT_TRUE(copied.ok()) << copied.output;
    {
      std::fstream vmstate(altered + "/vmstate", std::ios::in | std::ios::out | std::ios::binary);
      vmstate.seekp(0);
      vmstate.put('#');
    }
    refused = d.Start(d.RestoreRequest("sbox-r", altered));
    EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::UNKNOWN)
        << refused.status.error_message();
    EXPECT_NE(refused.status.error_message().find("verify Firecracker checkpoint " + altered + ": "),
              std::string::npos)
        << refused.status.error_message();
    EXPECT_EQ(d.Requests("sbox-r"), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(dir, cgroupRoot, {"sbox-r"}, /*noneRuns=*/false),
              std::vector<std::string>{});
    auto restored = d.Start(d.RestoreRequest("sbox-r", dir.Sub("ck-sbox-b")));
    ASSERT_TRUE(restored.ok()) << restored.status.error_message() << d.process().Diagnostics();

    // A Delete during a checkpoint waits for it: the hung snapshot's undo still finds the VMM
    // alive and resumes it before the Delete shuts the guest down (the log read backwards).
    d.SetKnobs({{"sbox-a", {{"api", {{"PUT /snapshot/create", {{"hang", true}}}}}}}});
    auto snapshots = [&] {
      auto r = d.Requests("sbox-a");
      return std::count(r.begin(), r.end(), "api PUT /snapshot/create");
    };
    const auto before = snapshots();
    auto during = std::async(std::launch::async, [&] {
      return d.Checkpoint("sbox-a", dir.Sub("ck-del"), 3, /*leaveRunning=*/true);
    });
    ASSERT_TRUE(FirecrackerDaemon::Eventually([&] { return snapshots() > before; }));
    auto deletedDuring = d.Delete("sbox-a");
    ASSERT_TRUE(deletedDuring.ok()) << deletedDuring.status.error_message();
    EXPECT_EQ(during.get().status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    const auto afterDelete = d.Requests("sbox-a");
    const auto lastFlush = std::find(afterDelete.rbegin(), afterDelete.rend(), "agent Flush");
    EXPECT_EQ(std::vector<std::string>(afterDelete.rbegin(), lastFlush + 1),
              (std::vector<std::string>{"agent Shutdown", "agent Checkpoint",
                                        "api PATCH /vm Resumed", "api PUT /snapshot/create",
                                        "api PATCH /vm Paused", "agent Flush"}));
    EXPECT_FALSE(fs::exists(dir.Sub("ck-del")));
    d.SetKnobs(json::object());

    for (const std::string id : {"sbox-b", "sbox-r"}) {
      auto deleted = d.Delete(id);
      ASSERT_TRUE(deleted.ok()) << id << ": " << deleted.status.error_message();
    }
    EXPECT_EQ(Leftovers(dir, cgroupRoot, {"sbox-a", "sbox-b", "sbox-r"}), std::vector<std::string>{});

    // A daemon with virtio-fs off refuses a checkpoint that holds a virtio-fs share, and
    // checkpoints and restores a VM on an EROFS root without one.
    d.Down();
    d.Configure(/*virtiofs=*/false);
    ASSERT_TRUE(d.Up());
    refused = d.Start(d.RestoreRequest("sbox-r", dir.Sub("ck-sbox-b")));
    EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::UNKNOWN)
        << refused.status.error_message();
    EXPECT_NE(refused.status.error_message().find(
                  "Firecracker checkpoint contains virtio-fs but virtiofs_enabled is false"),
              std::string::npos)
        << refused.status.error_message();
    EXPECT_EQ(Leftovers(dir, cgroupRoot, {"sbox-r"}), std::vector<std::string>{});

    const std::string erofs = dir.Sub("root.erofs");
    auto made = testsupport::RunCommand(
        {"mkfs.erofs", "--quiet", "--all-root", erofs, dir.Sub("busybox")});
    ASSERT_TRUE(made.ok()) << made.output;
    // Without a share the fake guest runs the workload on the host's root.
    auto plain = d.Start(d.Request("sbox-e", "echo up; exec sleep 300", erofs));
    ASSERT_TRUE(plain.ok()) << plain.status.error_message() << d.process().Diagnostics();
    ASSERT_TRUE(FirecrackerDaemon::Eventually(
        [&] { return ReadText(dir.Sub("sbox-e.out")) == "up\n"; }));
    auto taken = d.Checkpoint("sbox-e", dir.Sub("ck-e"), 60, /*leaveRunning=*/true);
    ASSERT_TRUE(taken.ok()) << taken.status.error_message() << d.process().Diagnostics();
    EXPECT_EQ(Entries(dir.Sub("ck-e")),
              (std::vector<std::string>{"manifest.json", "memory", "overlay.ext4", "vmstate"}));
    auto again = d.Start(d.RestoreRequest("sbox-e2", dir.Sub("ck-e"), erofs));
    ASSERT_TRUE(again.ok()) << again.status.error_message() << d.process().Diagnostics();
    EXPECT_TRUE(FirecrackerDaemon::Eventually(
        [&] { return ReadText(dir.Sub("sbox-e2.out")) == "up\n"; }));
    EXPECT_EQ(d.State("sbox-e2"), v1::SANDBOX_STATE_RUNNING);
    for (const std::string id : {"sbox-e", "sbox-e2"}) {
      auto deleted = d.Delete(id);
      ASSERT_TRUE(deleted.ok()) << id << ": " << deleted.status.error_message();
    }
    EXPECT_EQ(Leftovers(dir, cgroupRoot, {"sbox-e", "sbox-e2"}), std::vector<std::string>{});
    d.Down();
  });
}

// Two Firecracker checkpoints into one directory at once: both found it empty, the second waited
// for the node's slot and, when its turn came, its clean-up took the first one's files away. The
// second is refused while the first runs, the first one's checkpoint restores whole, and a restore
// from a directory a checkpoint is still writing is refused too.
TEST(FirecrackerCheckpointE2ETest, OneCheckpointPerDirectory) {
  RunWithFirecracker("/corvalod-fc-ckd-", [](const testsupport::TempDir& dir,
                                             const std::string& cgroupRoot) {
    FirecrackerDaemon d(dir, cgroupRoot);
    ASSERT_TRUE(d.Up());
    for (const std::string id : {"sbox-a", "sbox-b", "sbox-c"}) {
      auto started = d.Start(d.Request(id, "echo up; exec /bin/busybox sleep 300"));
      ASSERT_TRUE(started.ok()) << started.status.error_message() << d.process().Diagnostics();
    }
    auto snapshotsOf = [&](const std::string& id) {
      auto r = d.Requests(id);
      return std::count(r.begin(), r.end(), "api PUT /snapshot/create");
    };
    auto ready = [](const auto& future) {
      return future.wait_for(0s) == std::future_status::ready;
    };
    auto expectInUse = [](const auto& reply, const std::string& path) {
      EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION)
          << reply.status.error_message();
      EXPECT_EQ(reply.status.error_message(),
                "checkpoint directory " + path +
                    " is in use by a checkpoint in progress: failed precondition");
    };

    // sbox-c's snapshot holds the node's one slot until released: sbox-a's checkpoint into the
    // shared directory makes it and waits for the slot behind it.
    const std::string releaseC = dir.Sub("release-c");
    d.SetKnobs({{"sbox-c", {{"api", {{"PUT /snapshot/create", {{"hold_until", releaseC}}}}}}}});
    auto c = std::async(std::launch::async, [&] {
      return d.Checkpoint("sbox-c", dir.Sub("ck-c"), 60, /*leaveRunning=*/true);
    });
    ASSERT_TRUE(FirecrackerDaemon::Eventually([&] { return snapshotsOf("sbox-c") == 1; }))
        << d.process().Diagnostics();
    const std::string shared = dir.Sub("ck-shared");
    auto a = std::async(std::launch::async, [&] {
      return d.Checkpoint("sbox-a", shared, 60, /*leaveRunning=*/true);
    });
    ASSERT_TRUE(FirecrackerDaemon::Eventually([&] { return fs::exists(shared); }));
    auto b = std::async(std::launch::async, [&] {
      return d.Checkpoint("sbox-b", shared + "/", 60, /*leaveRunning=*/true);
    });
    // The refusal comes at once; before, the second waited for the slot as well.
    (void)FirecrackerDaemon::Eventually([&] { return ready(b); }, 10s);
    testsupport::WriteText(releaseC, "");
    expectInUse(b.get(), shared);
    auto taken = a.get();
    ASSERT_TRUE(taken.ok()) << taken.status.error_message() << d.process().Diagnostics();
    ASSERT_TRUE(c.get().ok());
    EXPECT_EQ(snapshotsOf("sbox-b"), 0);
    EXPECT_EQ(Entries(shared), (std::vector<std::string>{"manifest.json", "memory", "overlay.ext4",
                                                         "virtiofs.state", "vmstate"}));
    auto restored = d.Start(d.RestoreRequest("sbox-r", shared));
    ASSERT_TRUE(restored.ok()) << restored.status.error_message() << d.process().Diagnostics();
    for (const std::string id : {"sbox-b", "sbox-c", "sbox-r"}) {
      auto deleted = d.Delete(id);
      ASSERT_TRUE(deleted.ok()) << id << ": " << deleted.status.error_message();
    }

    // While sbox-a's next snapshot is held its directory holds the laid-out checkpoint; a restore
    // from it is refused rather than read half written.
    const std::string releaseA = dir.Sub("release-a");
    d.SetKnobs({{"sbox-a", {{"api", {{"PUT /snapshot/create", {{"hold_until", releaseA}}}}}}}});
    const std::string writing = dir.Sub("ck-writing");
    a = std::async(std::launch::async, [&] {
      return d.Checkpoint("sbox-a", writing, 60, /*leaveRunning=*/true);
    });
    ASSERT_TRUE(FirecrackerDaemon::Eventually([&] { return snapshotsOf("sbox-a") == 2; }))
        << d.process().Diagnostics();
    ASSERT_FALSE(Entries(writing).empty());
    auto early = std::async(std::launch::async,
                            [&] { return d.Start(d.RestoreRequest("sbox-early", writing)); });
    (void)FirecrackerDaemon::Eventually([&] { return ready(early); }, 10s);
    testsupport::WriteText(releaseA, "");
    expectInUse(early.get(), writing);
    taken = a.get();
    ASSERT_TRUE(taken.ok()) << taken.status.error_message() << d.process().Diagnostics();
    d.SetKnobs(json::object());

    for (const std::string id : {"sbox-a", "sbox-early"}) {
      auto deleted = d.Delete(id);
      ASSERT_TRUE(deleted.ok()) << id << ": " << deleted.status.error_message();
    }
    EXPECT_EQ(Leftovers(dir, cgroupRoot, {"sbox-a", "sbox-b", "sbox-c", "sbox-r", "sbox-early"}),
              std::vector<std::string>{});
    d.Down();
  });
}

}  // namespace
}  // namespace corvalod

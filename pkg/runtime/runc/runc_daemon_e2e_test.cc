// Sandboxes through the daemon process with real runc: the cgroup pool, the interface pool with
// its runc veth endpoints and iptables port forwarding, the runc handler and its shim. The daemon
// runs in the isolation helper's network and mount namespaces, its cgroups under a root of the
// test's own that the test removes.

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/store/store.h"
#include "pkg/errord/grpc.h"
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
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ReadText;
using testsupport::ReadTrimmed;
using testsupport::RunCommand;

// The daemon binary configured for runc, the cgroup pool under `cgroupRoot` and the interface pool.
class RuncDaemon : public testsupport::DaemonProcess {
 public:
  // `runcLines` are further lines of [plugin.runtime.runc], `resourceLines` of [plugin.resource].
  RuncDaemon(const testsupport::TempDir& dir, const std::string& cgroupRoot,
             const std::string& runcLines = "", const std::string& resourceLines = "")
      : DaemonProcess(
            dir, CORVALOD_BINARY,
            "[plugin.network]\nip_range = \"10.213.0.1/22\"\n"
            "[plugin.runtime]\nfilestore_dir = \"" + dir.Sub("state/filestore") + "\"\n"
            "[plugin.runtime.runtime_binary]\nrunc = \"/usr/sbin/runc\"\n"
            "[plugin.runtime.runc]\n" + runcLines + "shim_binary = \"" RUNC_SHIM_PATH "\"\n"
            "state_root = \"" + dir.Sub("state/runc") + "\"\n"
            "[plugin.resource]\nmax_instance_num = 4\ncgroup_root_name = \"" + cgroupRoot +
            "\"\ncgroup_cache_size = 2\ninterface_cache_size = 1\n" + resourceLines) {}

  void Start() { DaemonProcess::Start({"-log-level", "debug"}); }
};

std::unique_ptr<testsupport::ApiClient> Dial(const RuncDaemon& d) {
  auto dialed = testsupport::ApiClient::Dial(d.Socket(), 20s);
  EXPECT_TRUE(dialed.has_value()) << dialed.error().Message() << d.Diagnostics();
  return dialed ? std::move(*dialed) : nullptr;
}

testsupport::Reply<v1::StartResponse> StartRetrying(testsupport::ApiClient& c,
                                                    const v1::StartRequest& req) {
  testsupport::Reply<v1::StartResponse> r;
  for (int i = 0; i < 200; ++i) {
    r = c.Start(req);
    if (r.status.error_code() != grpc::StatusCode::UNAVAILABLE) break;
    std::this_thread::sleep_for(50ms);
  }
  return r;
}

v1::StartRequest Request(const testsupport::TempDir& dir, const std::string& id,
                         const std::string& script) {
  v1::StartRequest req;
  req.set_sandbox_id(id);
  req.set_runtime("runc");
  req.mutable_rootfs()->set_type(v1::LOCAL);
  req.mutable_rootfs()->set_path(dir.Sub("busybox"));
  req.add_command("/bin/sh");
  req.add_command("-c");
  req.add_command(script);
  req.set_cwd("/");
  (*req.mutable_resources())["CPU"] = 500;    // millicores
  (*req.mutable_resources())["Memory"] = 64;  // MiB
  req.add_ports("tcp:18080:8080");
  req.set_stdout(dir.Sub(id + ".out"));
  req.set_stderr(dir.Sub(id + ".err"));
  return req;
}

// The cgroup a sandbox's container was put in, as its bundle's specification names it.
std::string CgroupsPathOf(const testsupport::TempDir& dir, const std::string& id) {
  const std::string spec = ReadText(dir.Sub("state/root/containers/" + id + "/config.json"));
  const std::string key = "\"cgroupsPath\":\"";
  const auto at = spec.find(key);
  if (at == std::string::npos) return "";
  const auto from = at + key.size();
  return spec.substr(from, spec.find('"', from) - from);
}

// The host-side traces of a sandbox that Delete must remove.
struct Traces {
  bool netns, link, rule, mount, container;
};
Traces TracesOf(const testsupport::TempDir& dir, const std::string& id, const std::string& ip) {
  Traces t{};
  t.netns = fs::exists("/var/run/netns/runc-" + id);
  t.link = RunCommand({"ip", "-o", "link", "show"}).output.find("hv.") != std::string::npos;
  t.rule = RunCommand({"iptables-save", "-t", "nat"}).output.find(ip + ":8080") !=
           std::string::npos;
  t.mount = ReadText("/proc/self/mountinfo").find(dir.Sub("state/root/containers/" + id)) !=
            std::string::npos;
  t.container = RunCommand({"runc", "--root", dir.Sub("state/runc"), "list", "-q"})
                    .output.find(id) != std::string::npos;
  return t;
}

// The traces once the teardown behind a Delete's answer has ended them (the container and the
// forwarding rule go before the answer), or as they are after 30 s.
Traces SettledTracesOf(const testsupport::TempDir& dir, const std::string& id,
                       const std::string& ip) {
  Traces t = TracesOf(dir, id, ip);
  for (int i = 0; i < 300 && (t.netns || t.mount || fs::exists(dir.Sub("state/filestore/.runc/" + id)));
       ++i) {
    std::this_thread::sleep_for(100ms);
    t = TracesOf(dir, id, ip);
  }
  return t;
}

TEST(RuncDaemonE2ETest, SandboxLifeAndReadoptionAfterSIGKILL) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    std::random_device rd;
    const std::string cgroupRoot = "/corvalod-runc-e2e-" + std::to_string(rd() % 1000000);
    const testsupport::CgroupTreeGuard guard{cgroupRoot};
    std::string rootfs_error;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &rootfs_error)) << rootfs_error;
    RuncDaemon daemon(dir, cgroupRoot);
    daemon.Start();
    auto client = Dial(daemon);
    ASSERT_TRUE(client);

    // One sandbox that reports what it sees and ends.
    auto started = StartRetrying(
        *client, Request(dir, "sbox-see",
                         "ip -4 -o addr show eth0; cat /proc/self/cgroup; exit 5"));
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    const std::string ip = started.response.sandbox_ip();
    ASSERT_EQ(ip.rfind("10.213.", 0), 0u) << ip;

    v1::WaitRequest wait;
    wait.set_id("sbox-see");
    auto waited = client->Wait(wait, {.timeout = 30s});
    ASSERT_TRUE(waited.ok()) << waited.status.error_message();
    EXPECT_EQ(waited.response.exit_code(), 5) << ReadText(dir.Sub("sbox-see.err"));
    const std::string out = ReadText(dir.Sub("sbox-see.out"));
    EXPECT_THAT(out, HasSubstr("eth0    inet " + ip + "/22"));
    // The container's cgroup is the pooled one's child "runc", with the requested limits; inside,
    // its cgroup namespace shows that cgroup as the root.
    const bool unified = testsupport::UnifiedCgroups();
    EXPECT_THAT(out, HasSubstr(unified ? "0::/\n" : ":memory:/\n"));
    const std::string cg = CgroupsPathOf(dir, "sbox-see");
    EXPECT_EQ(cg.rfind(cgroupRoot + "/", 0), 0u) << cg;
    EXPECT_TRUE(cg.ends_with("/runc")) << cg;
    if (unified) {
      EXPECT_EQ(ReadTrimmed("/sys/fs/cgroup" + cg + "/memory.max"), "67108864");
      EXPECT_EQ(ReadTrimmed("/sys/fs/cgroup" + cg + "/cpu.max"), "50000 100000");
    } else {
      EXPECT_EQ(ReadTrimmed("/sys/fs/cgroup/memory" + cg + "/memory.limit_in_bytes"),
                "67108864");
      EXPECT_EQ(ReadTrimmed("/sys/fs/cgroup/cpu" + cg + "/cpu.cfs_quota_us"), "50000");
    }

    auto listed = client->List({});
    ASSERT_TRUE(listed.ok()) << listed.status.error_message();
    ASSERT_EQ(listed.response.sandboxes_size(), 1);
    EXPECT_EQ(listed.response.sandboxes(0).runtime(), "runc");
    EXPECT_EQ(listed.response.sandboxes(0).exit_code(), 5);
    v1::StatsRequest stats;
    stats.set_id("sbox-see");
    auto st = client->Stats(stats);
    ASSERT_TRUE(st.ok()) << st.status.error_message();

    v1::DeleteRequest del;
    del.set_id("sbox-see");
    auto deleted = client->Delete(del);
    ASSERT_TRUE(deleted.ok()) << deleted.status.error_message() << daemon.Diagnostics();
    EXPECT_FALSE(TracesOf(dir, "sbox-see", ip).container);
    Traces t = SettledTracesOf(dir, "sbox-see", ip);
    EXPECT_FALSE(t.netns);
    EXPECT_FALSE(t.rule);
    EXPECT_FALSE(t.mount);
    EXPECT_FALSE(t.container);
    EXPECT_FALSE(fs::exists(dir.Sub("state/filestore/.runc/sbox-see")));

    // A running sandbox outlives a daemon killed with SIGKILL and is adopted again.
    // The workload runs until the test tells it to stop, so a slow restart on a loaded machine
    // never finds it already gone; the marker, unique to this test process, lets the test find
    // its shell and nobody else's.
    const std::string marker = "readopt-marker-" + std::to_string(getpid());
    started = StartRetrying(
        *client, Request(dir, "sbox-long", "trap 'exit 9' TERM; sleep 120 & wait # " + marker));
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    const std::string ip2 = started.response.sandbox_ip();
    EXPECT_TRUE(TracesOf(dir, "sbox-long", ip2).rule);
    EXPECT_TRUE(TracesOf(dir, "sbox-long", ip2).netns);
    client.reset();
    daemon.Kill();
    daemon.Start();
    client = Dial(daemon);
    ASSERT_TRUE(client);
    testsupport::Reply<v1::ListSandboxesResponse> relisted;
    for (int i = 0; i < 200; ++i) {
      relisted = client->List({});
      if (relisted.ok() && relisted.response.sandboxes_size() == 1) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(relisted.ok()) << relisted.status.error_message();
    ASSERT_EQ(relisted.response.sandboxes_size(), 1) << daemon.Diagnostics();
    EXPECT_EQ(relisted.response.sandboxes(0).id(), "sbox-long");
    EXPECT_EQ(relisted.response.sandboxes(0).state(), v1::SANDBOX_STATE_RUNNING);

    // The new daemon learns the exit from the shim that kept running.
    auto stopped = RunCommand({"pkill", "-TERM", "-f", marker});
    ASSERT_TRUE(stopped.ok()) << stopped.output;
    v1::WaitRequest longWait;
    longWait.set_id("sbox-long");
    waited = client->Wait(longWait, {.timeout = 60s});
    ASSERT_TRUE(waited.ok()) << waited.status.error_message();
    EXPECT_EQ(waited.response.exit_code(), 9);
    del.set_id("sbox-long");
    deleted = client->Delete(del);
    ASSERT_TRUE(deleted.ok()) << deleted.status.error_message() << daemon.Diagnostics();
    t = SettledTracesOf(dir, "sbox-long", ip2);
    EXPECT_FALSE(t.netns);
    EXPECT_FALSE(t.rule);
    EXPECT_FALSE(t.mount);
    EXPECT_FALSE(t.container);
    EXPECT_THAT(RunCommand({"ps", "-eo", "args"}).output, Not(HasSubstr("--bundle " +
                                                                         dir.Sub("state/root/containers/sbox-long"))));

    client.reset();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
    // With the pool's idle TAP devices gone as well, no endpoint device is left.
    EXPECT_FALSE(TracesOf(dir, "sbox-long", ip2).link);
  });
}

// The cgroup paths of one sandbox's pooled cgroup on this host.
struct PooledCgroup {
  std::string name;  // the pool's name, e.g. /corvalod-runc-e2e-1/ab12cd34ef56
  // Where its processes are listed (the memory hierarchy under cgroup v1) and counted.
  std::string ListDir() const {
    return (testsupport::UnifiedCgroups() ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory") + name;
  }
  std::string PidsDir() const {
    return (testsupport::UnifiedCgroups() ? "/sys/fs/cgroup" : "/sys/fs/cgroup/pids") + name;
  }
  // How many tasks it counts (pids.current), -1 when it cannot be read.
  int64_t Tasks() const {
    const std::string text = ReadTrimmed(PidsDir() + "/pids.current");
    return text.empty() ? -1 : std::stoll(text);
  }
};

// The pids of every process in the cgroup tree `dir`.
std::vector<std::string> ProcsOfTree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  std::vector<fs::path> dirs = {dir};
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec)) dirs.push_back(it->path());
  }
  for (const fs::path& d : dirs) {
    std::istringstream lines(ReadText((d / "cgroup.procs").string()));
    for (std::string pid; std::getline(lines, pid);) {
      if (!pid.empty()) out.push_back(pid);
    }
  }
  return out;
}

// Ends, when it goes out of scope, every process still in the cgroup tree `root` (the test's own),
// so that a failing test leaves no fork bomb behind: their CPU limits lifted, then SIGKILL until
// none is left, for 60 s at most.
class KillTreeGuard {
 public:
  explicit KillTreeGuard(std::string root) : root_(std::move(root)) {}
  ~KillTreeGuard() {
    const std::string list =
        (testsupport::UnifiedCgroups() ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory") + root_;
    const std::string cpu =
        (testsupport::UnifiedCgroups() ? "/sys/fs/cgroup" : "/sys/fs/cgroup/cpu") + root_;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(cpu, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_directory(ec)) continue;
      std::ofstream(it->path() / (testsupport::UnifiedCgroups() ? "cpu.max" : "cpu.cfs_quota_us"))
          << (testsupport::UnifiedCgroups() ? "max" : "-1");
    }
    for (int i = 0; i < 600; ++i) {
      const std::vector<std::string> pids = ProcsOfTree(list);
      if (pids.empty()) return;
      for (const std::string& pid : pids) ::kill(std::stoi(pid), SIGKILL);
      std::this_thread::sleep_for(100ms);
    }
  }
  KillTreeGuard(const KillTreeGuard&) = delete;
  KillTreeGuard& operator=(const KillTreeGuard&) = delete;

 private:
  std::string root_;
};

// A sandbox that forks until its pids limit refuses it, its processes ignoring TERM.
v1::StartRequest ForkBombRequest(const testsupport::TempDir& dir, const std::string& id) {
  auto req = Request(dir, id,
                     "trap '' TERM; i=0; while [ $i -lt 16 ]; do "
                     "(while :; do sleep 1000 & done) 2>/dev/null & i=$((i+1)); done; "
                     "exec sleep 100000");
  req.clear_ports();
  (*req.mutable_resources())["CPU"] = 500;
  // The page tables and kernel stacks of 4,096 processes are charged to the sandbox.
  (*req.mutable_resources())["Memory"] = 1024;
  return req;
}

// The pids limit of the daemons below (the shipped configuration's).
constexpr int64_t kPidsMax = 4096;
// What a fork bomb must have grown to for a test to mean something: a few hundred processes under
// 10 millicores outlived their Delete.
constexpr int64_t kBombFloor = 300;

// Starts the fork bomb `id` and waits until its pooled cgroup counts `tasks` tasks, or for two
// minutes: how far it gets by then depends on the host's load (an emulated guest forks slowly),
// so it only has to pass kBombFloor.
PooledCgroup StartForkBomb(testsupport::ApiClient& client, const RuncDaemon& daemon,
                           const testsupport::TempDir& dir, const std::string& id, int64_t tasks) {
  PooledCgroup cg;
  auto started = StartRetrying(client, ForkBombRequest(dir, id));
  EXPECT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
  if (!started.ok()) return cg;
  // The container's cgroup is the pooled one's child "runc" (the bundle names it; inside, the
  // sandbox's cgroup namespace shows it as the root).
  const std::string path = CgroupsPathOf(dir, id);
  EXPECT_TRUE(path.ends_with("/runc")) << path;
  if (path.ends_with("/runc")) cg.name = path.substr(0, path.rfind('/'));
  EXPECT_FALSE(cg.name.empty()) << ReadText(dir.Sub(id + ".err"));
  if (cg.name.empty()) return cg;
  for (int i = 0; i < 1200 && cg.Tasks() < tasks; ++i) std::this_thread::sleep_for(100ms);
  const int64_t grown = cg.Tasks();
  std::cout << id << ": " << grown << " tasks" << std::endl;
  EXPECT_GE(grown, std::min(tasks, kBombFloor)) << "the bomb did not grow";
  return cg;
}

// Lowers the sandbox's CPU quota to `quota` per 100 ms, in its cgroup and runc's below it.
void LowerQuota(const PooledCgroup& cg, int64_t quota) {
  const bool v2 = testsupport::UnifiedCgroups();
  // The child first: under cgroup v1 no child may have more than its parent.
  for (const std::string& level : {cg.name + "/runc", cg.name}) {
    const std::string file = v2 ? "/sys/fs/cgroup" + level + "/cpu.max"
                                : "/sys/fs/cgroup/cpu" + level + "/cpu.cfs_quota_us";
    const std::string text = std::to_string(quota) + (v2 ? " 100000" : "");
    std::ofstream(file) << text;
    ASSERT_EQ(ReadTrimmed(file), text) << file;
  }
}

// What a sandbox ended whole leaves: no process in its pooled cgroup, which is still there (idle
// in the pool, whose cache has room), empty, without runc's child and with its pids limit. The
// cgroup goes back to the pool behind the Delete's answer: looked at for 30 s.
void ExpectEndedWhole(const testsupport::TempDir& dir, const std::string& id,
                      const PooledCgroup& cg) {
  ASSERT_FALSE(cg.name.empty());
  for (int i = 0; i < 300 && (!ProcsOfTree(cg.ListDir()).empty() || cg.Tasks() != 0 ||
                              fs::exists(cg.ListDir() + "/runc"));
       ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(ProcsOfTree(cg.ListDir()).size(), 0u) << cg.name;
  EXPECT_EQ(cg.Tasks(), 0) << cg.name;
  EXPECT_TRUE(fs::exists(cg.ListDir())) << cg.name << " is kept in the pool";
  EXPECT_FALSE(fs::exists(cg.ListDir() + "/runc")) << cg.name;
  EXPECT_EQ(ReadTrimmed(cg.PidsDir() + "/pids.max"), std::to_string(kPidsMax)) << cg.name;
  EXPECT_FALSE(TracesOf(dir, id, "").container) << id;
}

// The world of the fork bomb tests: a busybox root, the daemon with the shipped pids limit, its
// cgroups below a root of the test's own whose processes are all killed whatever the outcome.
struct BombWorld {
  testsupport::TempDir dir;
  const std::string cgroupRoot = "/corvalod-runc-bomb-" + std::to_string(std::random_device()() % 1000000);
  const testsupport::CgroupTreeGuard guard{cgroupRoot};
  const KillTreeGuard killer{cgroupRoot};
  RuncDaemon daemon{dir, cgroupRoot, "", "pids_max = " + std::to_string(kPidsMax) + "\n"};

  void Up(std::unique_ptr<testsupport::ApiClient>& client) {
    std::string rootfs_error;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &rootfs_error)) << rootfs_error;
    daemon.Start();
    client = Dial(daemon);
    ASSERT_TRUE(client);
  }
};

int64_t MillisSince(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               begin)
      .count();
}

// A runc sandbox forked to its pids limit, whose processes ignore TERM, is ended whole by its
// Delete: once the grace period is over every process of its cgroup is killed at once, its CPU
// limit lifted, and the Delete answers OK soon after the grace period. Killed one at a time under
// its quota, such a sandbox outlived its Delete ("container init still running", UNKNOWN after
// 31.7 s at 500 millicores; after 23 s at 10 millicores with some hundred processes).
TEST(RuncDaemonE2ETest, AForkBombEndsWholeByItsDelete) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    BombWorld w;
    std::unique_ptr<testsupport::ApiClient> client;
    w.Up(client);
    if (!client) return;
    // Forking under 10 millicores is slow, the more so on a loaded host: that sandbox forks under
    // 500 and is left with 10 once it holds some hundred processes, as a 10 millicore sandbox's
    // workload may over its life.
    struct Case {
      std::string id;
      int64_t tasks;    // how far the bomb grows before the Delete
      int64_t lowerTo;  // the quota (per 100 ms) it is then left with; 0 keeps 500 millicores
    } cases[] = {{"sbox-bomb500", kPidsMax - 6, 0}, {"sbox-bomb10", 600, 1000}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.id);
      const PooledCgroup cg = StartForkBomb(*client, w.daemon, w.dir, c.id, c.tasks);
      ASSERT_FALSE(cg.name.empty());
      if (c.lowerTo != 0) LowerQuota(cg, c.lowerTo);
      v1::DeleteRequest del;
      del.set_id(c.id);
      const auto begin = std::chrono::steady_clock::now();
      auto deleted = client->Delete(del, {.timeout = 120s});
      ASSERT_TRUE(deleted.ok()) << deleted.status.error_message() << w.daemon.Diagnostics();
      std::cout << c.id << ": Delete answered after " << MillisSince(begin) << " ms" << std::endl;
      ExpectEndedWhole(w.dir, c.id, cg);
    }
    client.reset();
    EXPECT_EQ(w.daemon.Stop(), 0) << w.daemon.Diagnostics();
  });
}

// The same sandbox is ended whole by the daemon's shutdown (SIGTERM).
TEST(RuncDaemonE2ETest, AForkBombEndsWholeByTheShutdown) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    BombWorld w;
    std::unique_ptr<testsupport::ApiClient> client;
    w.Up(client);
    if (!client) return;
    const PooledCgroup cg = StartForkBomb(*client, w.daemon, w.dir, "sbox-bombterm", kPidsMax - 6);
    ASSERT_FALSE(cg.name.empty());
    client.reset();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(w.daemon.Stop(120s), 0) << w.daemon.Diagnostics();
    std::cout << "the shutdown ended after " << MillisSince(begin) << " ms" << std::endl;
    ExpectEndedWhole(w.dir, "sbox-bombterm", cg);
  });
}

// The same sandbox outlives a kill -9 of its daemon and is ended whole by the Delete of the daemon
// started again.
TEST(RuncDaemonE2ETest, AForkBombEndsWholeByTheDeleteAfterAKill) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    BombWorld w;
    std::unique_ptr<testsupport::ApiClient> client;
    w.Up(client);
    if (!client) return;
    const PooledCgroup cg = StartForkBomb(*client, w.daemon, w.dir, "sbox-bombkill", kPidsMax - 6);
    ASSERT_FALSE(cg.name.empty());
    client.reset();
    w.daemon.Kill();
    w.daemon.Start();
    client = Dial(w.daemon);
    ASSERT_TRUE(client);
    EXPECT_GT(cg.Tasks(), 0) << "the sandbox outlived the kill";
    v1::DeleteRequest del;
    del.set_id("sbox-bombkill");
    const auto begin = std::chrono::steady_clock::now();
    auto deleted = client->Delete(del, {.timeout = 120s});
    ASSERT_TRUE(deleted.ok()) << deleted.status.error_message() << w.daemon.Diagnostics();
    std::cout << "sbox-bombkill: Delete answered after " << MillisSince(begin) << " ms" << std::endl;
    ExpectEndedWhole(w.dir, "sbox-bombkill", cg);
    client.reset();
    EXPECT_EQ(w.daemon.Stop(), 0) << w.daemon.Diagnostics();
  });
}

// What a sandbox's code can build in its writable root without ever naming a path longer than
// 2,000 bytes: a chain of 100,000 directories, each step making 1,000 levels and moving the
// chain so far to their bottom.
const char kDeepChain[] =
    "set -e; cd /; mkdir c; p=a; i=1; while [ $i -lt 1000 ]; do p=$p/a; i=$((i+1)); done; "
    "s=0; while [ $s -lt 100 ]; do mkdir -p t/$p; mv c t/$p/; mv t c; s=$((s+1)); done; "
    "echo built";

// Neither the teardown behind a Delete, nor a start that finds the writable layer of a Delete cut
// short by a kill, nor the shutdown after it may be brought down by a sandbox's deep tree: each
// removes it and the daemon serves on.
TEST(RuncDaemonE2ETest, ADeepTreeInTheWritableRootNeverBringsTheDaemonDown) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    std::random_device rd;
    const std::string cgroupRoot = "/corvalod-runc-deep-" + std::to_string(rd() % 1000000);
    const testsupport::CgroupTreeGuard guard{cgroupRoot};
    std::string rootfs_error;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &rootfs_error)) << rootfs_error;
    // The writable layers on a tmpfs: on a disk mounted with "discard" every removed directory
    // waits for the device, and 100,000 of them take minutes.
    fs::create_directories(dir.Sub("state/filestore"));
    ASSERT_EQ(mount("tmpfs", dir.Sub("state/filestore").c_str(), "tmpfs", 0, "size=512m"), 0);
    RuncDaemon daemon(dir, cgroupRoot);

    auto buildDeepChain = [&](testsupport::ApiClient& client, const std::string& id) {
      auto req = Request(dir, id, kDeepChain);
      req.clear_ports();
      // The directories' kernel memory is the sandbox's.
      (*req.mutable_resources())["Memory"] = 1024;
      ASSERT_FALSE(req.rootfs().readonly());
      auto started = StartRetrying(client, req);
      ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
      v1::WaitRequest wait;
      wait.set_id(id);
      auto waited = client.Wait(wait, {.timeout = 240s});
      ASSERT_TRUE(waited.ok()) << waited.status.error_message();
      ASSERT_EQ(waited.response.exit_code(), 0) << ReadText(dir.Sub(id + ".err"));
      ASSERT_EQ(ReadText(dir.Sub(id + ".out")), "built\n");
      ASSERT_TRUE(fs::exists(dir.Sub("state/filestore/.runc/" + id + "/upper/c/a")));
    };

    // A Delete cut short once the sandbox is no longer recorded: the next start finds its
    // writable layer with no record and removes it while the runtimes load.
    daemon.SetEnv("CORVALOD_CRASH_AT", "delete-after-unregister");
    daemon.Start();
    auto client = Dial(daemon);
    ASSERT_TRUE(client);
    buildDeepChain(*client, "sbox-deep1");
    v1::DeleteRequest del;
    del.set_id("sbox-deep1");
    EXPECT_FALSE(client->Delete(del).ok());
    ASSERT_EQ(daemon.WaitExit(20s), 128 + SIGKILL) << daemon.Diagnostics();
    client.reset();

    daemon.SetEnv("CORVALOD_CRASH_AT", "");
    daemon.Start();
    client = Dial(daemon);
    ASSERT_TRUE(client);
    EXPECT_THAT(daemon.Log(), HasSubstr("runc: cleaning orphaned sandbox sbox-deep1 without metadata"));
    EXPECT_FALSE(fs::exists(dir.Sub("state/filestore/.runc/sbox-deep1"))) << daemon.Diagnostics();

    // The teardown behind a Delete's answer, then the shutdown and a start after it.
    buildDeepChain(*client, "sbox-deep2");
    del.set_id("sbox-deep2");
    auto deleted = client->Delete(del);
    ASSERT_TRUE(deleted.ok()) << deleted.status.error_message() << daemon.Diagnostics();
    for (int i = 0; i < 600 && fs::exists(dir.Sub("state/filestore/.runc/sbox-deep2")); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(fs::exists(dir.Sub("state/filestore/.runc/sbox-deep2"))) << daemon.Diagnostics();
    client.reset();
    ASSERT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
    daemon.Start();
    client = Dial(daemon);
    ASSERT_TRUE(client);
    auto req = Request(dir, "sbox-after", "exit 3");
    req.clear_ports();
    auto started = StartRetrying(*client, req);
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    v1::WaitRequest wait;
    wait.set_id("sbox-after");
    auto waited = client->Wait(wait, {.timeout = 30s});
    ASSERT_TRUE(waited.ok()) << waited.status.error_message();
    EXPECT_EQ(waited.response.exit_code(), 3);
    del.set_id("sbox-after");
    EXPECT_TRUE(client->Delete(del).ok());
    client.reset();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
  });
}

// A Wait pending while a Delete or the daemon's shutdown stops a sandbox answers the exit that
// stop caused: 137 for a workload that ignores TERM and is killed, its own code for one that
// ends on TERM.
TEST(RuncDaemonE2ETest, PendingWaitAnswersTheExitOfTheStop) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    std::random_device rd;
    const std::string cgroupRoot = "/corvalod-runc-wait-" + std::to_string(rd() % 1000000);
    const testsupport::CgroupTreeGuard guard{cgroupRoot};
    std::string rootfs_error;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &rootfs_error)) << rootfs_error;
    RuncDaemon daemon(dir, cgroupRoot);
    daemon.Start();
    auto client = Dial(daemon);
    ASSERT_TRUE(client);
    const std::vector<std::pair<std::string, std::string>> sandboxes = {
        {"sbox-ignores", "sleep 1000"},  // the container's init ignores TERM
        {"sbox-ends", "trap 'exit 3' TERM; while :; do sleep 0.1; done"},
        {"sbox-shutdown", "trap 'exit 3' TERM; while :; do sleep 0.1; done"}};
    std::map<std::string, std::future<testsupport::Reply<v1::WaitResponse>>> waits;
    for (const auto& [id, script] : sandboxes) {
      auto req = Request(dir, id, script);
      req.clear_ports();
      auto started = StartRetrying(*client, req);
      ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
      waits[id] = std::async(std::launch::async, [&client, id] {
        v1::WaitRequest wait;
        wait.set_id(id);
        return client->Wait(wait, {.timeout = 120s});
      });
    }
    // The Waits are under way long before each stop ends (TERM alone takes runc a while).
    for (const std::string id : {"sbox-ignores", "sbox-ends"}) {
      v1::DeleteRequest del;
      del.set_id(id);
      auto deleted = client->Delete(del);
      ASSERT_TRUE(deleted.ok()) << deleted.status.error_message() << daemon.Diagnostics();
    }
    auto ignored = waits["sbox-ignores"].get();
    ASSERT_TRUE(ignored.ok()) << ignored.status.error_message();
    EXPECT_EQ(ignored.response.exit_code(), 128 + SIGKILL) << daemon.Diagnostics();
    auto ended = waits["sbox-ends"].get();
    ASSERT_TRUE(ended.ok()) << ended.status.error_message();
    EXPECT_EQ(ended.response.exit_code(), 3) << daemon.Diagnostics();

    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
    auto shutDown = waits["sbox-shutdown"].get();
    ASSERT_TRUE(shutDown.ok()) << shutDown.status.error_message() << daemon.Diagnostics();
    EXPECT_EQ(shutDown.response.exit_code(), 3) << daemon.Diagnostics();
    client.reset();
  });
}

// The children of the pool's root in the memory hierarchy (v1) or the one tree (v2), and whether
// any of them still holds a process or a cgroup of its own (runc's "runc").
struct PoolLeftovers {
  size_t children = 0;
  std::vector<std::string> busy;
};
PoolLeftovers LeftoversUnder(const std::string& cgroupRoot) {
  const std::string base = testsupport::UnifiedCgroups() ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
  PoolLeftovers out;
  std::error_code ec;
  for (const auto& child : fs::directory_iterator(base + cgroupRoot, ec)) {
    if (!child.is_directory()) continue;
    ++out.children;
    for (const auto& inner : fs::recursive_directory_iterator(child.path(), ec)) {
      if (inner.is_directory()) out.busy.push_back(inner.path().string() + " (a nested cgroup)");
    }
    if (!ReadTrimmed(child.path().string() + "/cgroup.procs").empty()) {
      out.busy.push_back(child.path().string() + " (processes)");
    }
    // Under v2 a cgroup that enables controllers for its children cannot hold processes itself,
    // so the next sandbox of another runtime could not be placed in it.
    const std::string subtree = ReadTrimmed(child.path().string() + "/cgroup.subtree_control");
    if (!subtree.empty()) {
      out.busy.push_back(child.path().string() + " (subtree_control: " + subtree + ")");
    }
  }
  return out;
}

// runc puts the container in the pooled cgroup's child "runc" with the same limit, so the kernel
// sees the OOM there; the daemon must still report it, in Wait and with the limit and the peak in
// Stats. After Delete and shutdown the pool's root holds only clean idle cgroups.
TEST(RuncDaemonE2ETest, OOMKillOfARuncSandboxIsReported) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    std::random_device rd;
    const std::string cgroupRoot = "/corvalod-runc-oom-" + std::to_string(rd() % 1000000);
    const testsupport::CgroupTreeGuard guard{cgroupRoot};
    std::string rootfs_error;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &rootfs_error)) << rootfs_error;
    RuncDaemon daemon(dir, cgroupRoot);
    daemon.Start();
    auto client = Dial(daemon);
    ASSERT_TRUE(client);

    // 64 MiB of memory (Request), a 200 MiB buffer asked for.
    auto req = Request(dir, "sbox-oom", "dd if=/dev/zero of=/dev/null bs=200M count=1");
    req.clear_ports();
    auto started = StartRetrying(*client, req);
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    v1::WaitRequest wait;
    wait.set_id("sbox-oom");
    auto waited = client->Wait(wait, {.timeout = 120s});
    ASSERT_TRUE(waited.ok()) << waited.status.error_message();
    EXPECT_EQ(waited.response.exit_code(), 137);
    EXPECT_EQ(waited.response.message(),
              "sandbox was oom-killed by the kernel (memory cgroup limit exceeded)")
        << daemon.Diagnostics();
    v1::StatsRequest stats;
    stats.set_id("sbox-oom");
    auto st = client->Stats(stats);
    ASSERT_TRUE(st.ok()) << st.status.error_message();
    EXPECT_EQ(st.response.memory_limit_bytes(), 64u << 20);
    EXPECT_GE(st.response.memory_max_usage_bytes(), 32u << 20) << "the peak of the allocation";
    EXPECT_LE(st.response.memory_max_usage_bytes(), 64u << 20);
    EXPECT_GT(st.response.cpu_usage_ns(), 0u);

    v1::DeleteRequest del;
    del.set_id("sbox-oom");
    auto deleted = client->Delete(del);
    ASSERT_TRUE(deleted.ok()) << deleted.status.error_message() << daemon.Diagnostics();
    // The pooled cgroup is recycled behind the answer.
    for (int i = 0; i < 300 && !LeftoversUnder(cgroupRoot).busy.empty(); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_THAT(LeftoversUnder(cgroupRoot).busy, ::testing::IsEmpty()) << "after Delete";

    client.reset();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
    const PoolLeftovers left = LeftoversUnder(cgroupRoot);
    EXPECT_THAT(left.busy, ::testing::IsEmpty()) << "after shutdown";
    EXPECT_LE(left.children, 2u) << "at most the idle cgroups of the pool (cgroup_cache_size 2)";
  });
}

// The pooled cgroup a runc sandbox runs in, from its bundle (runc puts the container in the
// pooled cgroup's child "runc"); empty when the bundle names none.
std::string PooledCgroupOf(const testsupport::TempDir& dir, const std::string& id) {
  const std::string cg = CgroupsPathOf(dir, id);
  if (!cg.ends_with("/runc")) return {};
  return cg.substr(0, cg.size() - std::string("/runc").size());
}

// A sandbox that used CPU and memory is deleted; the next sandbox given the same pooled cgroup
// reports its own figures in Stats right after its Start, not its predecessor's, and still after
// the daemon was killed and started again.
TEST(RuncDaemonE2ETest, ARecycledCgroupReportsOnlyItsNewSandboxsUse) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    std::random_device rd;
    const std::string cgroupRoot = "/corvalod-runc-fresh-" + std::to_string(rd() % 1000000);
    const testsupport::CgroupTreeGuard guard{cgroupRoot};
    std::string rootfs_error;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &rootfs_error)) << rootfs_error;
    RuncDaemon daemon(dir, cgroupRoot);
    daemon.Start();
    auto client = Dial(daemon);
    ASSERT_TRUE(client);
    auto stats = [&](const std::string& id) {
      v1::StatsRequest req;
      req.set_id(id);
      return client->Stats(req);
    };

    // About 1 s of CPU on a host (at most half a CPU: some 2 s; many times more under emulation)
    // and a 40 MiB buffer.
    auto busy = Request(dir, "sbox-busy",
                        "i=0; while [ $i -lt 1000000 ]; do i=$((i+1)); done; "
                        "dd if=/dev/zero of=/dev/null bs=40M count=1 2>/dev/null");
    busy.clear_ports();
    auto started = StartRetrying(*client, busy);
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    v1::WaitRequest wait;
    wait.set_id("sbox-busy");
    auto waited = client->Wait(wait, {.timeout = 300s});
    ASSERT_TRUE(waited.ok()) << waited.status.error_message() << daemon.Diagnostics();
    ASSERT_EQ(waited.response.exit_code(), 0) << ReadText(dir.Sub("sbox-busy.err"));
    const std::string pooled = PooledCgroupOf(dir, "sbox-busy");
    ASSERT_EQ(pooled.rfind(cgroupRoot + "/", 0), 0u) << CgroupsPathOf(dir, "sbox-busy");
    auto used = stats("sbox-busy");
    ASSERT_TRUE(used.ok()) << used.status.error_message();
    ASSERT_GE(used.response.cpu_usage_ns(), 500'000'000u);
    ASSERT_GE(used.response.memory_max_usage_bytes(), 40u << 20);

    // The other idle cgroup goes to a sandbox that stays, so the busy one's, once its Delete has
    // given it back, is the only idle one left.
    auto filler = Request(dir, "sbox-filler", "sleep 300");
    filler.clear_ports();
    started = StartRetrying(*client, filler);
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    v1::DeleteRequest del;
    del.set_id("sbox-busy");
    auto deleted = client->Delete(del);
    ASSERT_TRUE(deleted.ok()) << deleted.status.error_message() << daemon.Diagnostics();
    const std::string released = "release resource cgroup[" + pooled + "] success";
    for (int i = 0; i < 600 && daemon.Log().find(released) == std::string::npos;
         ++i) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_THAT(daemon.Log(), HasSubstr(released));

    auto next = Request(dir, "sbox-next", "sleep 300");
    next.clear_ports();
    started = StartRetrying(*client, next);
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    auto fresh = stats("sbox-next");
    ASSERT_TRUE(fresh.ok()) << fresh.status.error_message();
    ASSERT_EQ(PooledCgroupOf(dir, "sbox-next"), pooled) << "the busy sandbox's cgroup is taken again";
    // Its own start alone: runc's set-up and a shell, less than the busy sandbox's start and loop.
    // Carried over, the busy one's figures would be in it whole (the kernel's counters only grow).
    const uint64_t usedCpu = used.response.cpu_usage_ns();
    const uint64_t usedTimes = used.response.cpu_user_ns() + used.response.cpu_kernel_ns();
    auto expectOwn = [&](const v1::StatsResponse& s, const char* when) {
      EXPECT_LT(s.cpu_usage_ns(), usedCpu) << when;
      EXPECT_LT(s.cpu_user_ns() + s.cpu_kernel_ns(), usedTimes) << when;
      EXPECT_LT(s.memory_max_usage_bytes(), 32u << 20) << "not the busy one's 40 MiB, " << when;
      EXPECT_EQ(s.memory_limit_bytes(), 64u << 20) << when;
    };
    expectOwn(fresh.response, "right after the start");

    client.reset();
    daemon.Kill();
    daemon.Start();
    client = Dial(daemon);
    ASSERT_TRUE(client);
    auto adopted = stats("sbox-next");
    ASSERT_TRUE(adopted.ok()) << adopted.status.error_message() << daemon.Diagnostics();
    expectOwn(adopted.response, "after the daemon's restart");

    for (const char* id : {"sbox-next", "sbox-filler"}) {
      del.set_id(id);
      deleted = client->Delete(del);
      ASSERT_TRUE(deleted.ok()) << id << ": " << deleted.status.error_message()
                                << daemon.Diagnostics();
    }
    client.reset();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
  });
}

// A Start that would hand its runc sandbox one of the daemon's own folders (as its root, a bind
// mount or an output file; directly or through a link) is refused, naming the folder, and leaves
// nothing behind; a bind mount of any other host folder shows the sandbox that folder's files.
TEST(RuncDaemonE2ETest, TheDaemonsOwnFoldersAreHandedToNoSandbox) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    std::random_device rd;
    const std::string cgroupRoot = "/corvalod-runc-owned-" + std::to_string(rd() % 1000000);
    const testsupport::CgroupTreeGuard guard{cgroupRoot};
    std::string rootfs_error;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &rootfs_error)) << rootfs_error;
    RuncDaemon daemon(dir, cgroupRoot);
    daemon.Start();
    auto client = Dial(daemon);
    ASSERT_TRUE(client);
    const std::string rootDir = dir.Sub("state/root");
    fs::create_directories(dir.Sub("links"));
    fs::create_directory_symlink(rootDir, dir.Sub("links/root"));

    auto withRoot = [&](const std::string& root) {
      auto req = Request(dir, "sbox-owned", "cat /etc/shadow");
      req.mutable_rootfs()->set_path(root);
      return req;
    };
    auto withBind = [&](const std::string& source) {
      auto req = Request(dir, "sbox-owned", "ls /data");
      auto* m = req.add_mounts();
      m->set_type("bind");
      m->set_target("/data");
      m->add_options("rbind");
      m->add_options("ro");
      m->set_host_path(source);
      return req;
    };
    struct Case {
      const char* name;
      v1::StartRequest req;
      std::string folder;  // as the message names it
    };
    auto stdoutIn = Request(dir, "sbox-owned", "echo hi");
    stdoutIn.set_stdout(dir.Sub("state/store/sbox-owned.out"));
    const std::vector<Case> cases = {
        {"the host's root", withRoot("/"), "rootDir \"" + rootDir + "\""},
        {"rootDir", withRoot(rootDir), "rootDir \"" + rootDir + "\""},
        {"the image root", withRoot(dir.Sub("state/image")),
         "plugin.image.root \"" + dir.Sub("state/image") + "\""},
        {"a folder inside filestore_dir", withBind(dir.Sub("state/filestore/.runc")),
         "plugin.runtime.filestore_dir \"" + dir.Sub("state/filestore") + "\""},
        {"a link to rootDir", withBind(dir.Sub("links/root") + "/containers"),
         "rootDir \"" + rootDir + "\""},
        {"runc's state", withBind(dir.Sub("state/runc")),
         "plugin.runtime.runc.state_root \"" + dir.Sub("state/runc") + "\""},
        {"stdout into storeDir", stdoutIn, "storeDir \"" + dir.Sub("state/store") + "\""},
    };
    for (const Case& c : cases) {
      auto refused = StartRetrying(*client, c.req);
      EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT)
          << c.name << ": " << refused.status.error_message();
      EXPECT_THAT(refused.status.error_message(),
                  HasSubstr(c.folder + ", a folder the daemon alone owns"))
          << c.name;
    }
    EXPECT_FALSE(fs::exists(rootDir + "/containers/sbox-owned"));
    EXPECT_FALSE(fs::exists(dir.Sub("state/store/sbox-owned.out")));

    // Any other host folder is the client's choice.
    fs::create_directories(dir.Sub("shared"));
    testsupport::WriteText(dir.Sub("shared/note"), "from the host\n");
    auto shared = withBind(dir.Sub("shared"));
    shared.mutable_command(2)->assign("cat /data/note");
    shared.clear_ports();
    auto started = StartRetrying(*client, shared);
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    v1::WaitRequest wait;
    wait.set_id("sbox-owned");
    auto waited = client->Wait(wait, {.timeout = 120s});
    ASSERT_TRUE(waited.ok()) << waited.status.error_message() << daemon.Diagnostics();
    EXPECT_EQ(waited.response.exit_code(), 0) << ReadText(dir.Sub("sbox-owned.err"));
    EXPECT_EQ(ReadText(dir.Sub("sbox-owned.out")), "from the host\n");
    v1::DeleteRequest del;
    del.set_id("sbox-owned");
    auto deleted = client->Delete(del);
    ASSERT_TRUE(deleted.ok()) << deleted.status.error_message() << daemon.Diagnostics();
    client.reset();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
  });
}

// A daemon killed with SIGKILL at a step of a Start, then restarted on the same state, gives
// back everything the unfinished Start held: after a final Delete of everything, the pools hold
// no lease and no trace of the sandbox is left.
TEST(RuncDaemonE2ETest, KillAtAStartStepLeavesThePoolsWhole) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    std::random_device rd;
    const std::string cgroupRoot = "/corvalod-runc-kill-" + std::to_string(rd() % 1000000);
    const testsupport::CgroupTreeGuard guard{cgroupRoot};
    std::string rootfs_error;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &rootfs_error)) << rootfs_error;
    RuncDaemon daemon(dir, cgroupRoot);
    int n = 0;
    for (const std::string step : {"start-before-runtime", "start-after-runtime"}) {
      SCOPED_TRACE(step);
      daemon.SetEnv("CORVALOD_CRASH_AT", step);
      daemon.Start();
      auto client = Dial(daemon);
      ASSERT_TRUE(client);
      auto req = Request(dir, "sbox-kill" + std::to_string(n++), "sleep 1000");
      req.clear_ports();
      auto started = StartRetrying(*client, req);
      EXPECT_FALSE(started.ok());
      ASSERT_EQ(daemon.WaitExit(20s), 128 + SIGKILL) << daemon.Diagnostics();
      client.reset();
    }
    daemon.SetEnv("CORVALOD_CRASH_AT", "");
    daemon.Start();
    auto client = Dial(daemon);
    ASSERT_TRUE(client);
    // The pools still serve as many sandboxes as before.
    for (int i = 0; i < 4; ++i) {
      auto req = Request(dir, "sbox-after" + std::to_string(i),
                         "trap 'exit 0' TERM; while :; do sleep 0.1; done");
      req.clear_ports();
      auto started = StartRetrying(*client, req);
      ASSERT_TRUE(started.ok()) << started.status.error_message() << "\n" << daemon.Diagnostics();
    }
    auto listed = client->List({});
    ASSERT_TRUE(listed.ok());
    for (const auto& sb : listed.response.sandboxes()) {
      v1::DeleteRequest del;
      del.set_id(sb.id());
      auto deleted = client->Delete(del);
      ASSERT_TRUE(deleted.ok()) << deleted.status.error_message();
    }
    client.reset();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();

    auto db = store::NewStoreImp(dir.Sub("state/store/metadata.db"));
    EXPECT_EQ(db->LoadRaw("cgroup").value_or("?"), "{\"items\":[]}");
    EXPECT_THAT(RunCommand({"runc", "--root", dir.Sub("state/runc"), "list", "-q"}).output,
                Not(HasSubstr("sbox-")));
    EXPECT_FALSE(fs::exists("/var/run/netns") && !fs::is_empty("/var/run/netns"));
    EXPECT_THAT(daemon.Log(), HasSubstr("leased to no registered sandbox"));
  });
}

// What a host user other than root (nobody, 65534) meets at `path`, from a forked child that
// drops to that user before it tries: the errno of a stat of it (0: it may stat it) and of an
// exec of it (0: it ran).
struct Reach {
  int stat = -1;
  int exec = -1;
};
Reach ReachAsNobody(const std::string& path) {
  char* const argv[] = {const_cast<char*>("true"), nullptr};
  char* const envp[] = {nullptr};
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    int r[2] = {-1, -1};
    if (setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
        setresuid(65534, 65534, 65534) == 0) {
      struct stat st;
      r[0] = ::stat(path.c_str(), &st) == 0 ? 0 : errno;
      [[maybe_unused]] ssize_t n = write(report[1], r, sizeof(int));
      execve(path.c_str(), argv, envp);
      r[1] = errno;
      n = write(report[1], &r[1], sizeof(int));
    }
    _exit(0);
  }
  close(report[1]);
  Reach out;
  int got[2] = {-1, -1};
  size_t have = 0;
  for (;;) {
    const ssize_t n = read(report[0], reinterpret_cast<char*>(got) + have, sizeof(got) - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += size_t(n);
  }
  close(report[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  if (have >= sizeof(int)) out.stat = got[0];
  // The report closes with a successful exec (close-on-exec) before its second number.
  if (have == sizeof(int)) out.exec = 0;
  if (have == sizeof(got)) out.exec = got[1];
  return out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A runc sandbox with a writable root leaves a set-user-ID root program in it. No other host user
// may reach it, neither through the sandbox's root in its bundle nor through its writable layer;
// and a daemon that starts over folders an earlier build left 0755 closes them again before it
// serves, the sandbox still running.
TEST(RuncDaemonE2ETest, ASetUIDProgramInAWritableRootIsOutOfOtherHostUsersReach) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    // The test's folder is open to every user, as /var/lib is: only the daemon's folders may
    // close the path.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::random_device rd;
    const std::string cgroupRoot = "/corvalod-runc-suid-" + std::to_string(rd() % 1000000);
    const testsupport::CgroupTreeGuard guard{cgroupRoot};
    std::string rootfs_error;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &rootfs_error)) << rootfs_error;
    ASSERT_EQ(ReachAsNobody(dir.Sub("busybox/bin/busybox")).stat, 0) << "the test's own files";
    RuncDaemon daemon(dir, cgroupRoot);
    daemon.Start();
    auto client = Dial(daemon);
    ASSERT_TRUE(client);

    const std::string id = "sbox-suid";
    const std::string marker = "suid-marker-" + std::to_string(getpid());
    auto req = Request(dir, id,
                       "cp /bin/busybox /suid && chmod 4755 /suid && echo ready; "
                       "trap 'exit 9' TERM; sleep 120 & wait # " + marker);
    req.clear_ports();
    ASSERT_FALSE(req.rootfs().readonly());
    auto started = StartRetrying(*client, req);
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    for (int i = 0; i < 600 && ReadText(dir.Sub(id + ".out")) != "ready\n"; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(ReadText(dir.Sub(id + ".out")), "ready\n") << ReadText(dir.Sub(id + ".err"));

    const std::string rootDir = dir.Sub("state/root");
    const std::string storage = dir.Sub("state/filestore/.runc");
    const std::vector<std::string> programs = {rootDir + "/containers/" + id + "/rootfs/suid",
                                               storage + "/" + id + "/upper/suid"};
    const std::vector<std::string> folders = {rootDir, rootDir + "/containers",
                                              rootDir + "/containers/" + id, rootDir + "/_recycle",
                                              storage, storage + "/" + id};
    auto expectOutOfReach = [&] {
      for (const auto& f : folders) EXPECT_EQ(ModeOf(f), 0700u) << std::oct << f;
      for (const auto& p : programs) {
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 07777, 04755u) << p;
        EXPECT_EQ(st.st_uid, 0u) << p;
        const Reach r = ReachAsNobody(p);
        EXPECT_EQ(r.stat, EACCES) << p;
        EXPECT_EQ(r.exec, EACCES) << p;
      }
    };
    expectOutOfReach();

    // The folders as an earlier build left them: the program is within everyone's reach.
    client.reset();
    daemon.Kill();
    for (const auto& f : folders) ASSERT_EQ(chmod(f.c_str(), 0755), 0) << f;
    for (const auto& p : programs) EXPECT_EQ(ReachAsNobody(p).stat, 0) << p;

    // The next daemon closes them before it serves, and adopts the sandbox again.
    daemon.Start();
    client = Dial(daemon);
    ASSERT_TRUE(client);
    expectOutOfReach();
    testsupport::Reply<v1::ListSandboxesResponse> listed;
    for (int i = 0; i < 200; ++i) {
      listed = client->List({});
      if (listed.ok() && listed.response.sandboxes_size() == 1) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(listed.response.sandboxes_size(), 1) << daemon.Diagnostics();
    EXPECT_EQ(listed.response.sandboxes(0).state(), v1::SANDBOX_STATE_RUNNING);

    auto stopped = RunCommand({"pkill", "-TERM", "-f", marker});
    ASSERT_TRUE(stopped.ok()) << stopped.output;
    v1::WaitRequest wait;
    wait.set_id(id);
    auto waited = client->Wait(wait, {.timeout = 60s});
    ASSERT_TRUE(waited.ok()) << waited.status.error_message();
    EXPECT_EQ(waited.response.exit_code(), 9);
    v1::DeleteRequest del;
    del.set_id(id);
    auto deleted = client->Delete(del);
    ASSERT_TRUE(deleted.ok()) << deleted.status.error_message() << daemon.Diagnostics();
    client.reset();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
  });
}

// A real program on the shipped base: Python's multiprocessing (a process pool, a process pool
// executor, shared memory and a queue, all built on the C library's semaphores and shared
// memory in /dev/shm), its own limits read where runtimes read them, ping over an ICMP socket to
// the bridge, and /dev/shm of the size the runc section sets. The root is the host's own /usr,
// bound read-only.
TEST(RuncDaemonE2ETest, APythonProcessPoolRunsOnTheBuiltInBase) {
  CORVALOD_REQUIRE_ROOT();
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3 to bind into a sandbox";
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    std::random_device rd;
    const std::string cgroupRoot = "/corvalod-runc-python-" + std::to_string(rd() % 1000000);
    const testsupport::CgroupTreeGuard guard{cgroupRoot};
    // A root of the merged /usr layout, whose /usr is the host's.
    const std::string root = dir.Sub("python-root");
    for (const char* d : {"usr", "proc", "sys", "dev", "tmp", "etc", "var/task"}) {
      fs::create_directories(root + "/" + d);
    }
    for (const char* l : {"bin", "sbin", "lib", "lib64"}) {
      if (fs::exists(std::string("/usr/") + l)) fs::create_symlink(std::string("usr/") + l, root + "/" + l);
    }
    RuncDaemon daemon(dir, cgroupRoot, "shm_size_bytes = 33554432\n");
    daemon.Start();
    auto client = Dial(daemon);
    ASSERT_TRUE(client);

    const std::string program = R"(
import multiprocessing as mp, os, socket, struct
from concurrent.futures import ProcessPoolExecutor
from multiprocessing import shared_memory

def square(x):
    return x * x

def read(path):
    with open(path) as f:
        return f.read().split()

if __name__ == "__main__":
    with mp.Pool(4) as pool:
        print("pool:", sum(pool.map(square, range(100))))
    with ProcessPoolExecutor(2) as ex:
        print("executor:", sum(ex.map(square, range(10))))
    shm = shared_memory.SharedMemory(create=True, size=16)
    shm.buf[0] = 7
    print("shared-memory:", shm.buf[0])
    shm.close()
    shm.unlink()
    q = mp.Queue()
    q.put("queued")
    print("queue:", q.get(timeout=30))
    if os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
        print("memory:", read("/sys/fs/cgroup/memory.max")[0])
        quota, period = read("/sys/fs/cgroup/cpu.max")
    else:
        print("memory:", read("/sys/fs/cgroup/memory/memory.limit_in_bytes")[0])
        quota = read("/sys/fs/cgroup/cpu/cpu.cfs_quota_us")[0]
        period = read("/sys/fs/cgroup/cpu/cpu.cfs_period_us")[0]
    print("cpus:", int(quota) / int(period))
    st = os.statvfs("/dev/shm")
    print("shm-bytes:", st.f_blocks * st.f_frsize)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP)
    s.settimeout(3)
    for seq in range(1, 11):
        s.sendto(struct.pack("!BBHHH", 8, 0, 0, 0, seq) + b"corvalod", ("10.213.0.1", 0))
        try:
            print("echo-reply-type:", s.recv(64)[0])
            break
        except socket.timeout:
            pass
)";
    v1::StartRequest req = Request(dir, "sbox-python", "");
    req.clear_ports();
    req.mutable_rootfs()->set_path(root);
    req.clear_command();
    req.add_command("/usr/bin/python3");
    req.add_command("-c");
    req.add_command(program);
    (*req.mutable_resources())["CPU"] = 1500;
    (*req.mutable_resources())["Memory"] = 512;
    v1::Mount* usr = req.add_mounts();
    usr->set_type("bind");
    usr->set_target("/usr");
    usr->set_host_path("/usr");
    usr->add_options("rbind");
    usr->add_options("ro");
    auto started = StartRetrying(*client, req);
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    v1::WaitRequest wait;
    wait.set_id("sbox-python");
    auto waited = client->Wait(wait, {.timeout = 120s});
    ASSERT_TRUE(waited.ok()) << waited.status.error_message();
    const std::string out = ReadText(dir.Sub("sbox-python.out"));
    const std::string err = ReadText(dir.Sub("sbox-python.err"));
    EXPECT_EQ(waited.response.exit_code(), 0) << out << err;
    EXPECT_EQ(out,
              "pool: 328350\nexecutor: 285\nshared-memory: 7\nqueue: queued\n"
              "memory: 536870912\ncpus: 1.5\nshm-bytes: 33554432\necho-reply-type: 0\n")
        << err;

    v1::DeleteRequest del;
    del.set_id("sbox-python");
    auto deleted = client->Delete(del);
    ASSERT_TRUE(deleted.ok()) << deleted.status.error_message() << daemon.Diagnostics();
    client.reset();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
  });
}

}  // namespace
}  // namespace corvalod

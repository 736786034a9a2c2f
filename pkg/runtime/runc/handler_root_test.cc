// The runc handler against real runc, the shim built here, real overlay and EROFS mounts, a
// cgroup under a root of the test's own and a named network namespace made by the test. Every
// test body runs isolated (own network and mount namespaces, fresh /run).
#include "pkg/runtime/runc/handler.h"

#include <fcntl.h>
#include <linux/keyctl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/runtime/runc/exit_record.h"
#include "internal/util/process.h"
#include "internal/util/netaddr.h"
#include "pkg/networkmanager/interface_pool.h"
#include "pkg/runtime/bundle_loader.h"
#include "pkg/runtime/runc/rootfs.h"
#include "test/support/command.h"
#include "test/support/fixtures.h"
#include "test/support/garbage_bin.h"
#include "test/support/isolation.h"
#include "test/support/stdio_probe.h"
#include "test/support/temp_dir.h"
#include "test/support/files.h"

namespace corvalod::runtime::runc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::RunCommand;
using testsupport::TempDir;

using testsupport::ReadText;

std::string RandomSuffix() {
  std::random_device rd;
  return std::to_string(getpid()) + "-" + std::to_string(rd() % 1000000);
}

// Mount points at or below `prefix`.
std::vector<std::string> MountsBelow(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& m : testsupport::MountPoints()) {
    if (m == prefix || m.starts_with(prefix + "/")) out.push_back(m);
  }
  return out;
}

// The test's world: directories, a loader, a pool cgroup and a handler.
class RuncWorld {
 public:
  RuncWorld() {
    cgroupRoot_ = "/corvalod-runc-test-" + RandomSuffix();
    std::string rootfs_error;
    EXPECT_TRUE(testsupport::MakeBusyboxRootfs(dir_.Sub("busybox"), &rootfs_error)) << rootfs_error;
    cfg_.RootDir = dir_.Sub("root");
    cfg_.PluginConfig.RuntimeConfig.FilestoreDir = dir_.Sub("filestore");
    cfg_.PluginConfig.RuntimeConfig.Runc.StateRoot = dir_.Sub("state");
    cfg_.PluginConfig.RuntimeConfig.Runc.ShimBinary = RUNC_SHIM_PATH;
  }
  ~RuncWorld() {
    // Whatever a failed test left: containers, mounts, cgroups.
    auto list = RunCommand({"runc", "--root", dir_.Sub("state"), "list", "-q"});
    std::istringstream ids(list.output);
    std::string id;
    while (ids >> id) RunCommand({"runc", "--root", dir_.Sub("state"), "delete", "--force", id});
    testsupport::UnmountBelow(dir_.path());
    testsupport::RemoveCgroupTree(cgroupRoot_);
  }

  std::shared_ptr<Handler> NewRuncHandler(std::shared_ptr<util::GarbageBin> garbage = nullptr) {
    auto loader = NewBundleLoader("", cfg_.RootDir + "/containers");
    EXPECT_TRUE(loader.has_value());
    auto h = NewHandler("/usr/sbin/runc", *loader, cfg_, std::move(garbage));
    EXPECT_TRUE(h.has_value()) << h.error().Message();
    return h ? *h : nullptr;
  }

  // A start record with a namespace of its own and a cgroup under the test's root.
  StartConfig Config(const std::string& id, std::vector<std::string> command) {
    const std::string ns = "runc-" + id;
    auto made = RunCommand({"ip", "netns", "add", ns});
    EXPECT_TRUE(made.ok()) << made.output;
    StartConfig c;
    c.ID = id;
    c.Command = std::move(command);
    c.Rootfs = dir_.Sub("busybox");
    c.Cwd = "/";
    c.Stdout = dir_.Sub(id + ".out");
    c.Stderr = dir_.Sub(id + ".err");
    c.CgroupPath = cgroupRoot_ + "/" + id;
    c.Resources = v1::LinuxSandboxResources();
    networkmanager::NetResource net;
    net.Interface = networkmanager::HostInterface{.Name = "pv.0a000002"};
    net.Lifecycle = "ephemeral";
    net.NetNSPath = "/var/run/netns/" + ns;
    c.Network = net;
    return c;
  }

  // The bin the daemon opens, on the root folder and the filestore (here one file system, so the
  // first folder is the one in use). Its task is not started: what moves in stays to be looked at.
  std::shared_ptr<util::GarbageBin> OpenBin() {
    return testsupport::OpenBin(
        {cfg_.RootDir + "/_garbage", cfg_.PluginConfig.RuntimeConfig.FilestoreDir + "/_garbage"});
  }

  std::string Bundle(const std::string& id) const { return cfg_.RootDir + "/containers/" + id; }
  std::string Storage(const std::string& id) const {
    return cfg_.PluginConfig.RuntimeConfig.FilestoreDir + "/.runc/" + id;
  }
  std::vector<std::string> RuncIDs() {
    auto list = RunCommand({"runc", "--root", dir_.Sub("state"), "list", "-q"});
    std::vector<std::string> ids;
    std::istringstream in(list.output);
    std::string id;
    while (in >> id) ids.push_back(id);
    return ids;
  }

  // Creates the container `id` in runc's state directory straight from `bundle`, made from the
  // specification of the sandbox bundle `from` (a plain `sleep`, no namespace paths).
  testing::AssertionResult CreatePlainContainer(const std::string& from, const std::string& bundle,
                                                const std::string& id) {
    fs::create_directories(bundle);
    auto spec = LoadSpec(from + "/config.json");
    if (!spec) return testing::AssertionFailure() << spec.error().Message();
    spec->root = Root{.path = dir_.Sub("busybox"), .readonly = true};
    spec->process->args = {"sleep", "100"};
    spec->linux->cgroupsPath = cgroupRoot_ + "/" + id;
    for (auto& ns : spec->linux->namespaces) ns.path.clear();
    spec->mounts.pop_back();  // devpts, added by the handler
    std::ofstream(bundle + "/config.json") << MarshalSpec(*spec);
    // The container keeps runc's standard streams, so none of them may be a pipe we drain.
    util::Command create{
        .args = {"runc", "--root", dir_.Sub("state"), "create", "--bundle", bundle, id},
        .stdout_to = util::Output::Null(),
        .stderr_to = util::Output::File(dir_.Sub(id + ".create.err"))};
    auto created = util::Run(util::Background(), create);
    if (created.err) {
      return testing::AssertionFailure()
             << created.err.Message() << ReadText(dir_.Sub(id + ".create.err"));
    }
    return testing::AssertionSuccess();
  }

  TempDir dir_;
  config::Config cfg_;
  std::string cgroupRoot_;
};

// A workload that ends with 7 on SIGTERM (as a namespace's init, a plain sleep would ignore it).
// It says "ready" once the trap is set: a TERM before that is lost on a namespace's init.
const std::vector<std::string> kTermAware = {
    "sh", "-c", "trap 'exit 7' TERM; echo ready; while true; do sleep 0.05; done"};

// Waits (bounded) until a kTermAware workload has set its trap.
bool TrapSet(const std::string& stdoutPath) {
  for (int i = 0; i < 1500; ++i) {
    if (ReadText(stdoutPath).find("ready") != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool Alive(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  // A zombie has ended.
  return ReadText("/proc/" + std::to_string(pid) + "/stat").find(") Z ") == std::string::npos;
}

TEST(RuncHandlerRootTest, StartWaitListDelete) {
  testsupport::RunIsolated([] {
    RuncWorld w;
    auto h = w.NewRuncHandler();
    ASSERT_TRUE(h);
    const std::string id = "sbox-echo";
    auto cfg = w.Config(id, {"sh", "-c", "echo hi; cat /proc/self/cgroup >&2; exit 3"});
    ASSERT_FALSE(h->Start(util::Background(), cfg)) << "start";

    auto exit = h->Wait(util::Background(), id);
    ASSERT_TRUE(exit.has_value()) << exit.error().Message();
    EXPECT_EQ(exit->ExitCode, 3);
    EXPECT_LT(std::chrono::system_clock::now() - exit->ExitedAt, 30s);
    EXPECT_EQ(ReadText(cfg.Stdout), "hi\n");
    // The container sits in the pooled cgroup's child "runc", where runc's cgroup driver put it;
    // inside, its cgroup namespace shows that cgroup as the root.
    auto spec = LoadSpec(w.Bundle(id) + "/config.json");
    ASSERT_TRUE(spec.has_value()) << spec.error().Message();
    EXPECT_EQ(spec->linux->cgroupsPath, cfg.CgroupPath + "/runc");
    EXPECT_THAT(ReadText(cfg.Stderr),
                HasSubstr(testsupport::UnifiedCgroups() ? "0::/\n" : ":memory:/\n"));

    // A container of runc's that is not one of ours is not listed.
    ASSERT_TRUE(w.CreatePlainContainer(w.Bundle(id), w.dir_.Sub("foreign"), "sbox-foreign"));

    auto listed = h->List(util::Background());
    ASSERT_TRUE(listed.has_value()) << listed.error().Message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].ID, id);
    EXPECT_EQ((*listed)[0].Status, "stopped");
    EXPECT_FALSE((*listed)[0].Created.empty());

    ASSERT_FALSE(h->Delete(util::Background(), id));
    EXPECT_EQ(w.RuncIDs(), std::vector<std::string>{"sbox-foreign"});
    EXPECT_THAT(MountsBelow(w.Bundle(id)), IsEmpty());
    EXPECT_FALSE(fs::exists(w.Storage(id)));
    EXPECT_FALSE(fs::exists(w.Bundle(id) + "/rootfs"));
    EXPECT_FALSE(runcShimAlive(RUNC_SHIM_PATH, w.Bundle(id)));
    // Deleting again, now that runc does not know it, is still success.
    EXPECT_FALSE(h->Delete(util::Background(), id));
  });
}

// The workload is uid 0 of the host: on the built-in base it can open no kernel setting for
// writing and reads nothing of the host's memory. Each setting is only opened for appending and
// closed (": >>"), so nothing is ever written to it, even where the protection were missing.
TEST(RuncHandlerRootTest, BuiltInBaseKeepsTheHostKernelOutOfReach) {
  testsupport::RunIsolated([] {
    RuncWorld w;
    auto h = w.NewRuncHandler();
    ASSERT_TRUE(h);
    const std::string id = "sbox-kernel";
    const std::string script =
        "for f in /proc/sysrq-trigger /proc/sys/kernel/core_pattern /proc/sys/vm/drop_caches "
        "/proc/sys/kernel/panic; do "
        "  if [ ! -e $f ]; then echo \"$f absent\"; "
        "  elif ( : >> $f ) 2>/dev/null; then echo \"$f opened for writing\"; "
        "  else echo \"$f refused\"; fi; "
        "done; "
        "echo \"kcore $(cat /proc/kcore 2>/dev/null | head -c 16 | wc -c)\"; "
        "exit 7";
    auto cfg = w.Config(id, {"sh", "-c", script});
    ASSERT_FALSE(h->Start(util::Background(), cfg));
    auto exit = h->Wait(util::Background(), id);
    ASSERT_TRUE(exit.has_value()) << exit.error().Message();
    EXPECT_EQ(exit->ExitCode, 7) << ReadText(cfg.Stderr);
    const std::string out = ReadText(cfg.Stdout);
    EXPECT_THAT(out, Not(HasSubstr("opened for writing"))) << out;
    for (const char* f : {"/proc/sys/kernel/core_pattern", "/proc/sys/vm/drop_caches", "/proc/sys/kernel/panic"}) {
      EXPECT_THAT(out, HasSubstr(std::string(f) + " refused\n")) << out;
    }
    if (fs::exists("/proc/sysrq-trigger")) {
      EXPECT_THAT(out, HasSubstr("/proc/sysrq-trigger refused\n"));
    }
    EXPECT_THAT(out, HasSubstr("kcore 0\n"));
    ASSERT_FALSE(h->Delete(util::Background(), id));
  });
}

// Puts the static syscall probe into the world's root filesystem as /bin/syscall-probe.
void InstallSyscallProbe(RuncWorld& w) {
  const std::string to = w.dir_.Sub("busybox/bin/syscall-probe");
  fs::copy_file(SYSCALL_PROBE_PATH, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(0755));
}

// The probe's answer per case ("errno 1", "ok", ...), from its output lines "<case>: <answer>".
std::map<std::string, std::string> ProbeAnswers(const std::string& out) {
  std::map<std::string, std::string> answers;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(": ");
    if (colon != std::string::npos) answers[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return answers;
}

// Runs `command` in a sandbox `id` of the world on the built-in base, waits for it and returns
// its standard output; `exitCode` receives its exit code.
std::string RunToEnd(Handler& h, const StartConfig& cfg, int* exitCode) {
  const std::string& id = cfg.ID;
  // The namespace the test made has its loopback down; the workload may not raise it.
  auto up = RunCommand({"ip", "netns", "exec", "runc-" + id, "ip", "link", "set", "lo", "up"});
  EXPECT_TRUE(up.ok()) << up.output;
  auto err = h.Start(util::Background(), cfg);
  EXPECT_FALSE(err) << err.Message();
  if (err) return "";
  auto exit = h.Wait(util::Background(), id);
  EXPECT_TRUE(exit.has_value()) << exit.error().Message();
  *exitCode = exit ? exit->ExitCode : -1;
  EXPECT_FALSE(h.Delete(util::Background(), id));
  return ReadText(cfg.Stdout) + ReadText(cfg.Stderr);
}
std::string RunToEnd(RuncWorld& w, Handler& h, const std::string& id,
                     std::vector<std::string> command, int* exitCode) {
  return RunToEnd(h, w.Config(id, std::move(command)), exitCode);
}

// On the built-in base the workload, uid 0 of the host, reaches none of what the kernel does not
// namespace, by any road to it, while what an ordinary workload does still works. Every call is
// refused with the filter's errno (EPERM; ENOSYS where a C library falls back).
TEST(RuncHandlerRootTest, BuiltInBaseFilterRefusesWhatTheKernelDoesNotNamespace) {
  testsupport::RunIsolated([] {
    RuncWorld w;
    InstallSyscallProbe(w);
    auto h = w.NewRuncHandler();
    ASSERT_TRUE(h);
    const std::map<std::string, std::string> want = {
        {"keyctl-user-keyring", "errno 1"}, {"add_key", "errno 1"}, {"request_key", "errno 1"},
        {"unshare-user", "errno 1"}, {"clone-newuser", "errno 1"}, {"clone3", "errno 38"},
        {"setns", "errno 1"}, {"userfaultfd", "errno 1"}, {"perf_event_open", "errno 1"},
        {"io_uring_setup", "errno 1"}, {"bpf", "errno 1"}, {"mount", "errno 1"},
        {"open_by_handle_at", "errno 1"}, {"personality-norandom", "errno 1"},
        {"vsock", "errno 1"}, {"vsock-high-bits", "errno 1"},
        // The x86 (32-bit) entry: the direct call is filtered by its family, the multiplexer
        // (whose arguments no filter can read) is refused whole.
        {"vsock-x86", "errno 1"}, {"vsock-x86-socketcall", "errno 38"},
        // What a workload does.
        {"threads", "ok"}, {"fork-exec", "ok"}, {"tcp-loopback", "ok"}, {"ptrace-child", "ok"},
        {"signal", "ok"}, {"timer-epoll", "ok"}, {"socketpair", "ok"},
        {"personality-query", "ok"}, {"prctl", "ok"}};
    std::string cases;
    for (const auto& [name, answer] : want) cases += " " + name;
    int code = -1;
    const std::string out =
        RunToEnd(w, *h, "sbox-filter",
                 {"sh", "-c",
                  "grep '^Seccomp:' /proc/self/status; /bin/syscall-probe" + cases +
                      "; echo \"pipeline $(echo hello world | tr a-z A-Z | wc -c)\"; exit 7"},
                 &code);
    EXPECT_EQ(code, 7) << out;
    EXPECT_THAT(out, HasSubstr("Seccomp:\t2\n"));  // a filter is in force
    EXPECT_THAT(out, HasSubstr("pipeline 12\n"));
    auto got = ProbeAnswers(out);
    for (const char* x86 : {"vsock-x86", "vsock-x86-socketcall"}) {
      if (got[x86] == "unavailable") {
        std::cout << "this kernel takes no x86 calls from a 64-bit program: " << x86 << " not tried\n";
        got[x86] = want.at(x86);
      }
    }
    for (const auto& [name, answer] : want) EXPECT_EQ(got[name], answer) << name << "\n" << out;
  });
}

// The host root's user keyring, and the session keyring runc gives another sandbox
// ("_ses.<id>"), which uid 0 may search and so join by name, are both out of a sandbox's reach:
// the filter refuses every keyring call.
TEST(RuncHandlerRootTest, NoSandboxReachesTheHostsKeysNorAnotherSandboxsKeyring) {
  testsupport::RunIsolated([] {
    RuncWorld w;
    InstallSyscallProbe(w);
    auto h = w.NewRuncHandler();
    ASSERT_TRUE(h);

    // A key of the host's root, in root's user keyring, which every uid 0 process shares.
    const std::string desc = "corvalod-test-" + RandomSuffix();
    const std::string payload = "host-secret-" + RandomSuffix();
    const long serial = syscall(SYS_add_key, "user", desc.c_str(), payload.data(), payload.size(),
                                KEY_SPEC_USER_KEYRING);
    ASSERT_GT(serial, 0) << strerror(errno);
    struct KeyGuard {
      long serial;
      ~KeyGuard() { syscall(SYS_keyctl, KEYCTL_INVALIDATE, serial); }
    } guard{serial};

    // Sandbox B runs on; runc made its session keyring.
    const std::string b = "sbox-keys-b";
    const auto cfgB = w.Config(b, kTermAware);
    ASSERT_FALSE(h->Start(util::Background(), cfgB));
    ASSERT_TRUE(TrapSet(cfgB.Stdout));
    EXPECT_THAT(ReadText("/proc/keys"), HasSubstr("_ses." + b));

    const std::string ses = "keyctl-join=_ses." + b;
    const std::string read = "keyctl-read=" + std::to_string(serial);
    const std::string search = "keyctl-search=" + desc;
    int code = -1;
    const std::string out = RunToEnd(
        w, *h, "sbox-keys-a",
        {"/bin/syscall-probe", "keyctl-user-keyring", read, search, ses}, &code);
    EXPECT_EQ(code, 0) << out;
    auto got = ProbeAnswers(out);
    for (const std::string& c : {std::string("keyctl-user-keyring"), read, search, ses}) {
      EXPECT_EQ(got[c], "errno 1") << c << "\n" << out;
    }
    EXPECT_THAT(out, Not(HasSubstr(payload)));
    ASSERT_FALSE(h->Delete(util::Background(), b));
  });
}

// Gives the sandbox `id` of `cfg` an endpoint as the interface pool builds one: a veth pair on the
// bridge "sandbox0" (10.0.0.1/24, made on the first call), its peer eth0 with 10.0.0.<last> in
// the namespace bound as runc-<id>.
void BuildBridgedEndpoint(StartConfig& cfg, int last) {
  if (!RunCommand({"ip", "link", "show", "sandbox0"}).ok()) {
    ASSERT_TRUE(RunCommand({"ip", "link", "add", "sandbox0", "type", "bridge"}).ok());
    ASSERT_TRUE(RunCommand({"ip", "addr", "add", "10.0.0.1/24", "dev", "sandbox0"}).ok());
    ASSERT_TRUE(RunCommand({"ip", "link", "set", "sandbox0", "up"}).ok());
  }
  auto host = netlink::Handle::Open();
  ASSERT_TRUE(host.has_value()) << host.error().Message();
  auto bridge = (*host)->LinkByName("sandbox0");
  ASSERT_TRUE(bridge.has_value());
  const std::string ip = "10.0.0." + std::to_string(last);
  const auto [hv, pv] = util::IpToVeth(ip);
  bool pair = false;
  auto built = networkmanager::buildEphemeralEndpoint(
      **host,
      {.hostName = hv, .peerName = pv, .ip = ip, .mask = {255, 255, 255, 0}, .gateway = "10.0.0.1",
       .bridgeIndex = bridge->index},
      &pair);
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  ASSERT_FALSE(networkmanager::bindNetNS(built->netns.Get(), "runc-" + cfg.ID));
  cfg.Network->Interface = networkmanager::HostInterface{.Name = pv};
}

// Bounding, effective and permitted sets of a sandbox on the built-in base, as /proc shows them:
// CHOWN, DAC_OVERRIDE, FOWNER, FSETID, KILL, SETGID, SETUID, SETPCAP, NET_BIND_SERVICE,
// SYS_CHROOT, MKNOD, AUDIT_WRITE and SETFCAP (container engines' 00000000a80425fb less NET_RAW).
constexpr char kBaseCaps[] = "00000000a80405fb";

// What a program expects of a Linux container, in one sandbox on the built-in base: the C
// library's semaphores and shared memory, message queues, a pool of worker processes sharing
// memory, its own limits under /sys/fs/cgroup, changing owners and users, chroot, ping over an
// ICMP socket, and the calls container engines allow. What stays out of reach stays so: raw and
// packet sockets, opening a device the device cgroup does not list, writing the cgroup view,
// changing the clock discipline, opening a file by its handle.
TEST(RuncHandlerRootTest, BuiltInBaseGivesWhatALinuxContainerGives) {
  testsupport::RunIsolated([] {
    RuncWorld w;
    InstallSyscallProbe(w);
    auto h = w.NewRuncHandler();
    ASSERT_TRUE(h);
    const std::string id = "sbox-defaults";
    const std::string ns = "runc-" + id;
    auto cfg = w.Config(id, {});
    ASSERT_TRUE(RunCommand({"ip", "netns", "delete", ns}).ok());
    cfg.Command = {"sh", "-c", ""};
    BuildBridgedEndpoint(cfg, 2);
    cfg.Resources->set_memory_limit_in_bytes(256LL << 20);
    cfg.Resources->set_cpu_quota(150000);
    cfg.Resources->set_cpu_period(100000);
    const std::map<std::string, std::string> want = {
        {"sem-open", "ok"}, {"shm-open", "ok"}, {"mqueue", "ok"}, {"process-pool", "ok"},
        {"chown", "ok"}, {"setresuid-drop", "ok"}, {"chroot", "ok"},
        {"icmp-echo=10.0.0.1", "ok"}, {"adjtimex-read", "ok"}, {"clock_adjtime-read", "ok"},
        {"modify_ldt", "ok"},
        // No CAP_NET_RAW: no raw or packet socket to forge another sandbox's address with.
        {"raw-socket", "errno 1"}, {"packet-socket", "errno 1"},
        // The node is made (CAP_MKNOD); the device cgroup refuses to open it.
        {"mknod-blockdev", "errno 1"},
        // The kernel refuses a change of the clock discipline without CAP_SYS_TIME.
        {"adjtimex-set", "errno 1"}, {"clock_adjtime-set", "errno 1"},
        {"open_by_handle_at", "errno 1"}};
    // Let through by the filter; the kernel answers as it will (a call this kernel or the
    // filter library does not know yet gives ENOSYS, a process that is not exiting EINVAL).
    const std::vector<std::string> passed = {"name_to_handle_at", "memfd_secret",
                                             "process_mrelease", "cachestat"};
    std::string cases;
    for (const auto& [name, answer] : want) cases += " " + name;
    for (const auto& name : passed) cases += " " + name;
    const std::string script =
        "grep ^Cap /proc/self/status | tr '\\t' ' '; "
        "if [ -e /sys/fs/cgroup/cgroup.controllers ]; then "
        "  echo \"memory-limit: $(cat /sys/fs/cgroup/memory.max)\"; "
        "  echo \"cpu-limit: $(cat /sys/fs/cgroup/cpu.max)\"; "
        "  limit=/sys/fs/cgroup/memory.max; "
        "else "
        "  echo \"memory-limit: $(cat /sys/fs/cgroup/memory/memory.limit_in_bytes)\"; "
        "  echo \"cpu-limit: $(cat /sys/fs/cgroup/cpu/cpu.cfs_quota_us) "
        "$(cat /sys/fs/cgroup/cpu/cpu.cfs_period_us)\"; "
        "  limit=/sys/fs/cgroup/memory/memory.limit_in_bytes; "
        "fi; "
        "if ( echo max > $limit ) 2>/dev/null; then echo 'cgroup-write: ok'; "
        "else echo 'cgroup-write: refused'; fi; "
        "echo \"cgroup-paths-shown: $(grep -v ':/$' /proc/self/cgroup | wc -l)\"; "
        "/bin/syscall-probe" + cases + "; exit 7";
    cfg.Command[2] = script;
    int code = -1;
    const std::string out = RunToEnd(*h, cfg, &code);
    EXPECT_EQ(code, 7) << out;
    auto got = ProbeAnswers(out);
    for (const auto& [name, answer] : want) EXPECT_EQ(got[name], answer) << name << "\n" << out;
    for (const auto& name : passed) {
      EXPECT_FALSE(got[name].empty()) << name << "\n" << out;
      EXPECT_NE(got[name], "errno 1") << name << "\n" << out;
    }
    for (const char* set : {"CapBnd", "CapEff", "CapPrm"}) EXPECT_EQ(got[set], kBaseCaps) << set;
    EXPECT_EQ(got["CapInh"], "0000000000000000");
    EXPECT_EQ(got["CapAmb"], "0000000000000000");
    EXPECT_EQ(got["memory-limit"], "268435456");
    EXPECT_EQ(got["cpu-limit"], "150000 100000");
    EXPECT_EQ(got["cgroup-write"], "refused");
    // The cgroup namespace roots every hierarchy at the sandbox's own cgroup.
    EXPECT_EQ(got["cgroup-paths-shown"], "0");
  });
}

// Pages in /dev/shm count against the sandbox's memory limit: a sandbox that fills it beyond
// that limit is refused or killed within its cgroup, never charged to the host. And its view of
// /sys/fs/cgroup holds its own cgroup alone: a neighbour running beside it does not show there.
TEST(RuncHandlerRootTest, SharedMemoryIsChargedToTheSandboxAndNoOtherCgroupShows) {
  testsupport::RunIsolated([] {
    RuncWorld w;
    InstallSyscallProbe(w);
    auto h = w.NewRuncHandler();
    ASSERT_TRUE(h);
    const auto neighbour = w.Config("sbox-neighbour", kTermAware);
    ASSERT_FALSE(h->Start(util::Background(), neighbour));
    ASSERT_TRUE(TrapSet(neighbour.Stdout));

    const std::string id = "sbox-shm-fill";
    auto cfg = w.Config(id, {"sh", "-c",
                             "df -k /dev/shm | tail -1 | awk '{print \"shm-kib: \" $2}'; "
                             "echo view; find /sys/fs/cgroup -type d; cat /proc/self/cgroup; "
                             "grep cgroup /proc/self/mountinfo; echo end-of-view; "
                             "/bin/syscall-probe shm-fill=96; echo done"});
    constexpr int64_t kLimit = 48LL << 20;
    cfg.Resources->set_memory_limit_in_bytes(kLimit);
    ASSERT_FALSE(h->Start(util::Background(), cfg));
    auto exit = h->Wait(util::Background(), id);
    ASSERT_TRUE(exit.has_value()) << exit.error().Message();
    const std::string out = ReadText(cfg.Stdout);

    // The built-in size: 64 MiB. 96 MiB asked for, 48 MiB of memory: the fill never completes.
    EXPECT_THAT(out, HasSubstr("shm-kib: 65536\n")) << out;
    EXPECT_THAT(out, Not(HasSubstr("shm-fill=96: ok"))) << out;
    // The sandbox's cgroup paid for what was written, up to its limit and no further.
    const std::string memory = testsupport::UnifiedCgroups()
                                   ? "/sys/fs/cgroup" + cfg.CgroupPath + "/runc/memory.peak"
                                   : "/sys/fs/cgroup/memory" + cfg.CgroupPath + "/runc" +
                                         "/memory.max_usage_in_bytes";
    const int64_t peak = std::stoll(testsupport::ReadTrimmed(memory));
    EXPECT_GE(peak, kLimit / 2) << out;
    EXPECT_LE(peak, kLimit) << out;

    // Nothing of the neighbour, the test's cgroup root or any other cgroup in the view.
    const auto from = out.find("view\n"), to = out.find("end-of-view\n");
    ASSERT_NE(from, std::string::npos) << out;
    ASSERT_NE(to, std::string::npos) << out;
    const std::string view = out.substr(from, to - from);
    EXPECT_THAT(view, Not(HasSubstr("neighbour")));
    EXPECT_THAT(view, Not(HasSubstr(w.cgroupRoot_.substr(1))));
    EXPECT_THAT(view, Not(HasSubstr(id)));
    std::istringstream lines(view);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.starts_with("/sys/fs/cgroup")) continue;
      // The view's root, and on a v1 host the root of each hierarchy: no cgroup below them.
      EXPECT_LE(std::count(line.begin(), line.end(), '/'), 4) << line << "\n" << view;
      if (testsupport::UnifiedCgroups()) {
        EXPECT_EQ(line, "/sys/fs/cgroup") << view;
      }
    }
    ASSERT_FALSE(h->Delete(util::Background(), id));
    ASSERT_FALSE(h->Delete(util::Background(), neighbour.ID));
  });
}

TEST(RuncHandlerRootTest, DeleteStopsARunningSandboxAndWaitSeesIt) {
  testsupport::RunIsolated([] {
    RuncWorld w;
    auto h = w.NewRuncHandler();
    ASSERT_TRUE(h);
    const std::string id = "sbox-sleep";
    const auto cfg = w.Config(id, kTermAware);
    ASSERT_FALSE(h->Start(util::Background(), cfg));
    ASSERT_TRUE(TrapSet(cfg.Stdout));
    auto shim = readShimPid(w.Bundle(id));
    ASSERT_TRUE(shim.has_value());
    EXPECT_TRUE(runcShimAlive(RUNC_SHIM_PATH, w.Bundle(id)));

    auto listed = h->List(util::Background());
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].Status, "running");
    EXPECT_GT((*listed)[0].InitProcessPid, 1);

    // A Wait whose caller gives up returns the caller's error.
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 300ms);
    auto early = h->Wait(ctx, id);
    cancel();
    ASSERT_FALSE(early.has_value());
    EXPECT_TRUE(errord::IsDeadlineExceeded(early.error()));

    std::optional<errord::Result<Exit>> waited;
    std::thread waiter([&] { waited = h->Wait(util::Background(), id); });
    ASSERT_FALSE(h->Delete(util::Background(), id));
    waiter.join();
    ASSERT_TRUE(waited->has_value()) << waited->error().Message();
    EXPECT_EQ((*waited)->ExitCode, 7);
    EXPECT_THAT(w.RuncIDs(), IsEmpty());
    EXPECT_THAT(MountsBelow(w.Bundle(id)), IsEmpty());
    for (int i = 0; i < 50 && Alive(*shim); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(Alive(*shim));
  });
}

// A Delete may find the container stopped (its init a zombie) before the shim has recorded the
// exit, and then asks the shim to end: the shim still records the exit first.
TEST(RuncHandlerRootTest, ShimAskedToEndAfterItsInitEndedStillRecordsTheExit) {
  testsupport::RunIsolated([] {
    RuncWorld w;
    auto h = w.NewRuncHandler();
    ASSERT_TRUE(h);
    const std::string id = "sbox-late-shim";
    const auto cfg = w.Config(id, kTermAware);
    ASSERT_FALSE(h->Start(util::Background(), cfg));
    ASSERT_TRUE(TrapSet(cfg.Stdout));
    auto shim = readShimPid(w.Bundle(id));
    ASSERT_TRUE(shim.has_value());
    // The shim is held while its init ends, so both its SIGCHLD and the TERM wait for it.
    ASSERT_EQ(kill(*shim, SIGSTOP), 0);
    auto killed = RunCommand({"runc", "--root", w.dir_.Sub("state"), "kill", id, "TERM"});
    EXPECT_TRUE(killed.ok()) << killed.output;
    bool stopped = false;
    for (int i = 0; i < 1500 && !stopped; ++i) {
      auto state = RunCommand({"runc", "--root", w.dir_.Sub("state"), "state", id});
      stopped = state.output.find("\"stopped\"") != std::string::npos;
      if (!stopped) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(stopped);
    kill(*shim, SIGTERM);
    kill(*shim, SIGCONT);
    auto exit = h->Wait(util::Background(), id);
    ASSERT_TRUE(exit.has_value()) << exit.error().Message();
    EXPECT_EQ(exit->ExitCode, 7);
    ASSERT_FALSE(h->Delete(util::Background(), id));
    EXPECT_THAT(w.RuncIDs(), IsEmpty());
  });
}

TEST(RuncHandlerRootTest, FailedStartLeavesNothing) {
  testsupport::RunIsolated([] {
    RuncWorld w;
    auto h = w.NewRuncHandler();
    ASSERT_TRUE(h);
    const std::string id = "sbox-missing";
    auto err = h->Start(util::Background(), w.Config(id, {"/no/such/program"}));
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr("runc failed before becoming ready: exit=1: "));
    EXPECT_THAT(err.Message(), HasSubstr("/no/such/program"));
    EXPECT_THAT(w.RuncIDs(), IsEmpty());
    EXPECT_THAT(MountsBelow(w.Bundle(id)), IsEmpty());
    EXPECT_FALSE(fs::exists(w.Storage(id)));
    EXPECT_FALSE(runcShimAlive(RUNC_SHIM_PATH, w.Bundle(id)));
    // Wait reports runc's own failure text.
    auto waited = h->Wait(util::Background(), id);
    ASSERT_FALSE(waited.has_value());
    EXPECT_THAT(waited.error().Message(), HasSubstr("/no/such/program"));
  });
}

// The container holds no file of the host as a standard stream: its input is an empty pipe and
// its output reaches the files through the shim, so a chmod or chown through /proc/self/fd
// changes neither the files nor the host's /dev/null, and the output is whole once Wait returns.
TEST(RuncHandlerRootTest, TheContainerHoldsNoHostFileAsAStandardStream) {
  testsupport::RunIsolated([] {
    RuncWorld w;
    auto h = w.NewRuncHandler();
    ASSERT_TRUE(h);
    const std::string devNull = testsupport::OwnerAndMode("/dev/null");
    const std::string id = "sbox-stdio";
    auto cfg = w.Config(id, testsupport::StdioProbeCommand());
    ASSERT_FALSE(h->Start(util::Background(), cfg)) << "start";
    auto exit = h->Wait(util::Background(), id);
    ASSERT_TRUE(exit.has_value()) << exit.error().Message();
    EXPECT_EQ(exit->ExitCode, 0);
    EXPECT_EQ(ReadText(cfg.Stdout), testsupport::kStdioProbeStdout);
    EXPECT_TRUE(testsupport::IsStdioProbeStderr(ReadText(cfg.Stderr))) << ReadText(cfg.Stderr);
    EXPECT_FALSE(h->Delete(util::Background(), id));
    for (const auto& path : {cfg.Stdout, cfg.Stderr}) {
      EXPECT_EQ(testsupport::OwnerAndMode(path), "644 0:0") << path;
    }
    EXPECT_EQ(testsupport::OwnerAndMode("/dev/null"), devNull);
  });
}

// An output path is opened without following a link in its last component and without waiting
// for a FIFO's reader: a link or a FIFO nobody reads fails the start at once, and a FIFO with a
// reader gets the output.
TEST(RuncHandlerRootTest, OutputPathsNeverFollowALinkNorWaitForAReader) {
  testsupport::RunIsolated([] {
    RuncWorld w;
    auto h = w.NewRuncHandler();
    ASSERT_TRUE(h);
    const std::string target = w.dir_.Sub("target");
    testsupport::WriteText(target, "kept\n");
    fs::create_symlink(target, w.dir_.Sub("link"));
    ASSERT_EQ(mkfifo(w.dir_.Sub("unread").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(w.dir_.Sub("read").c_str(), 0644), 0);
    struct Case {
      std::string id, stdoutPath, stderrPath, want;
    };
    const Case refused[] = {
        {"sbox-link", w.dir_.Sub("link"), "", "too many levels of symbolic links"},
        {"sbox-fifo", "", w.dir_.Sub("unread"), "no such device or address"},
    };
    for (const auto& c : refused) {
      SCOPED_TRACE(c.id);
      auto cfg = w.Config(c.id, {"sh", "-c", "echo hi; echo ho >&2"});
      cfg.Stdout = c.stdoutPath;
      cfg.Stderr = c.stderrPath;
      auto err = h->Start(util::Background(), cfg);
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), HasSubstr("runc failed before becoming ready: exit=1: "));
      EXPECT_THAT(err.Message(), HasSubstr(c.want));
      EXPECT_THAT(w.RuncIDs(), IsEmpty());
    }
    EXPECT_EQ(ReadText(target), "kept\n");

    // The reader is there before the start, and gets the output once the container has ended.
    util::UniqueFd reader(open(w.dir_.Sub("read").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    auto cfg = w.Config("sbox-read", {"sh", "-c", "echo through the fifo"});
    cfg.Stdout = w.dir_.Sub("read");
    ASSERT_FALSE(h->Start(util::Background(), cfg));
    auto exit = h->Wait(util::Background(), "sbox-read");
    ASSERT_TRUE(exit.has_value()) << exit.error().Message();
    EXPECT_FALSE(h->Delete(util::Background(), "sbox-read"));
    char buf[256];
    const ssize_t n = read(reader.Get(), buf, sizeof(buf));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "through the fifo\n");
  });
}

// The CPU limit is written once the container exists and before its process runs; when writing
// it fails, the process never runs and nothing of the container is left.
TEST(RuncHandlerRootTest, CPULimitIsWrittenBetweenCreateAndStart) {
  testsupport::RunIsolated([] {
    RuncWorld w;
    auto h = w.NewRuncHandler();
    ASSERT_TRUE(h);
    const std::string id = "sbox-limited";
    auto cfg = w.Config(id, {"sh", "-c", "echo ran"});
    bool created = false, running = false;
    cfg.ApplyCPULimit = [&]() -> errord::Error {
      created = fs::exists(w.Bundle(id) + "/runc-create.pid");
      running = fs::exists(w.Bundle(id) + "/runc-init.pid");
      return {};
    };
    ASSERT_FALSE(h->Start(util::Background(), cfg));
    EXPECT_TRUE(created);
    EXPECT_FALSE(running);
    auto exit = h->Wait(util::Background(), id);
    ASSERT_TRUE(exit.has_value()) << exit.error().Message();
    EXPECT_EQ(ReadText(cfg.Stdout), "ran\n");
    ASSERT_FALSE(h->Delete(util::Background(), id));

    const std::string refused = "sbox-refused";
    auto failing = w.Config(refused, {"sh", "-c", "echo ran"});
    failing.ApplyCPULimit = [] { return errord::Error::New("prepare cgroup /x: EBUSY"); };
    auto err = h->Start(util::Background(), failing);
    EXPECT_THAT(err.Message(), HasSubstr("prepare cgroup /x: EBUSY"));
    EXPECT_EQ(ReadText(failing.Stdout), "");
    EXPECT_THAT(w.RuncIDs(), IsEmpty());
    EXPECT_THAT(MountsBelow(w.Bundle(refused)), IsEmpty());
    EXPECT_FALSE(runcShimAlive(RUNC_SHIM_PATH, w.Bundle(refused)));
  });
}

// The start hold and its release belong to one launch: what an earlier Start left of them in the
// bundle is gone before the shim is launched, with a CPU limit or without one.
TEST(RuncHandlerRootTest, StaleStartHoldAndReleaseAreGoneBeforeEveryLaunch) {
  testsupport::RunIsolated([] {
    RuncWorld w;
    auto h = w.NewRuncHandler();
    ASSERT_TRUE(h);
    struct Row {
      const char* id;
      bool hold, release, limit;
    };
    const Row rows[] = {
        {"sbox-stale-hold", true, false, false},
        {"sbox-stale-release", false, true, false},
        {"sbox-stale-both-limited", true, true, true},
    };
    for (const Row& r : rows) {
      SCOPED_TRACE(r.id);
      const std::string bundle = w.Bundle(r.id);
      fs::create_directories(bundle);
      if (r.hold) std::ofstream(bundle + "/" + kStartHoldFile) << "";
      if (r.release) std::ofstream(bundle + "/" + kStartReleaseFile) << "";
      auto cfg = w.Config(r.id, {"sh", "-c", "echo ran"});
      bool heldAtLimit = false;
      if (r.limit) {
        cfg.ApplyCPULimit = [&]() -> errord::Error {
          heldAtLimit = fs::exists(bundle + "/" + kStartHoldFile) &&
                        !fs::exists(bundle + "/" + kStartReleaseFile) &&
                        !fs::exists(bundle + "/" + kInitPidFile);
          return {};
        };
      }
      const auto began = std::chrono::steady_clock::now();
      auto err = h->Start(util::Background(), cfg);
      ASSERT_FALSE(err) << err.Message() << " after "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - began)
                               .count()
                        << " ms";
      EXPECT_FALSE(fs::exists(bundle + "/" + kStartHoldFile));
      // Only this launch's own release is left, and only when it had a limit to write.
      EXPECT_EQ(fs::exists(bundle + "/" + kStartReleaseFile), r.limit);
      EXPECT_EQ(heldAtLimit, r.limit);
      auto exit = h->Wait(util::Background(), r.id);
      ASSERT_TRUE(exit.has_value()) << exit.error().Message();
      EXPECT_EQ(ReadText(cfg.Stdout), "ran\n");
      ASSERT_FALSE(h->Delete(util::Background(), r.id));
    }
  });
}

TEST(RuncHandlerRootTest, ErofsRootAndRequestMounts) {
  testsupport::RunIsolated([] {
    RuncWorld w;
    const std::string image = w.dir_.Sub("rootfs.erofs");
    auto made = RunCommand({"mkfs.erofs", "--quiet", "--all-root", image, w.dir_.Sub("busybox")});
    ASSERT_TRUE(made.ok()) << made.output;
    fs::create_directories(w.dir_.Sub("data"));
    std::ofstream(w.dir_.Sub("data/hello.txt")) << "hello from erofs\n";
    const std::string dataImage = w.dir_.Sub("data.erofs");
    made = RunCommand({"mkfs.erofs", "--quiet", "--all-root", dataImage, w.dir_.Sub("data")});
    ASSERT_TRUE(made.ok()) << made.output;
    fs::create_symlink(dataImage, w.dir_.Sub("data-link.erofs"));

    auto h = w.NewRuncHandler();
    ASSERT_TRUE(h);
    const std::string id = "sbox-erofs";
    auto cfg = w.Config(id, {"sh", "-c", "cat /a/hello.txt /b/hello.txt; touch /x && echo rw"});
    cfg.Rootfs = image;
    for (auto [target, source] : {std::pair{"/a", dataImage},
                                  std::pair{"/b", w.dir_.Sub("data-link.erofs")}}) {
      v1::Mount m;
      m.set_type("erofs");
      m.set_target(target);
      m.set_host_path(source);
      m.add_options("ro");
      cfg.Mounts.push_back(m);
    }
    ASSERT_FALSE(h->Start(util::Background(), cfg));
    // One loop mount for the shared image, one for the root.
    EXPECT_TRUE(fs::exists(w.Bundle(id) + "/runc-erofs-mounts/0/lower/hello.txt"));
    EXPECT_FALSE(fs::exists(w.Bundle(id) + "/runc-erofs-mounts/1"));
    EXPECT_TRUE(fs::exists(w.Bundle(id) + "/runc-rootfs-lower/bin/busybox"));
    // The caller's record is unchanged.
    EXPECT_EQ(cfg.Mounts[0].type(), "erofs");

    auto exit = h->Wait(util::Background(), id);
    ASSERT_TRUE(exit.has_value()) << exit.error().Message();
    EXPECT_EQ(exit->ExitCode, 0) << ReadText(cfg.Stderr);
    EXPECT_EQ(ReadText(cfg.Stdout), "hello from erofs\nhello from erofs\nrw\n");
    // The write went to the writable layer.
    EXPECT_TRUE(fs::exists(w.Storage(id) + "/upper/x"));

    ASSERT_FALSE(h->Delete(util::Background(), id));
    EXPECT_THAT(MountsBelow(w.Bundle(id)), IsEmpty());
    EXPECT_FALSE(fs::exists(w.Bundle(id) + "/runc-erofs-mounts"));
    EXPECT_FALSE(fs::exists(w.Bundle(id) + "/runc-rootfs-lower"));
    EXPECT_FALSE(fs::exists(w.Storage(id)));
    // The images stay, and no loop device holds them once the mounts are gone.
    EXPECT_TRUE(fs::exists(image));
    bool bound = true;
    for (int i = 0; i < 100 && bound; ++i) {
      auto loops = RunCommand({"losetup", "-j", image});
      auto loops2 = RunCommand({"losetup", "-j", dataImage});
      bound = !loops.output.empty() || !loops2.output.empty();
      if (bound) std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(bound);
  });
}

TEST(RuncHandlerRootTest, NewHandlerReconcilesOrphans) {
  testsupport::RunIsolated([] {
    RuncWorld w;
    auto h = w.NewRuncHandler();
    ASSERT_TRUE(h);
    const auto kept = w.Config("sbox-kept", kTermAware);
    ASSERT_FALSE(h->Start(util::Background(), kept));
    ASSERT_TRUE(TrapSet(kept.Stdout));
    ASSERT_FALSE(h->Start(util::Background(), w.Config("sbox-orphan", {"sleep", "1000"})));
    std::ofstream(w.Bundle("sbox-kept") + "/meta.pb") << "x";
    // A container made from a bundle that is gone since: nothing but runc's state names it.
    ASSERT_TRUE(w.CreatePlainContainer(w.Bundle("sbox-kept"), w.Bundle("sbox-lost"), "sbox-lost"));
    fs::remove_all(w.Bundle("sbox-lost"));
    fs::create_directories(w.Storage("sbox-stray") + "/upper");
    fs::create_directories(w.Storage("not-a-sandbox"));
    // An orphan whose writable layer cannot be removed (a mount left in it) is left with a
    // warning: the runtime still loads, and the orphans after it are still cleaned.
    const std::string held = w.Storage("sbox-held") + "/upper/held";
    fs::create_directories(held);
    ASSERT_EQ(mount("tmpfs", held.c_str(), "tmpfs", 0, "size=1m"), 0);
    std::ofstream(held + "/not-ours") << "keep";
    h.reset();

    auto again = w.NewRuncHandler();
    ASSERT_TRUE(again);
    EXPECT_EQ(ReadText(held + "/not-ours"), "keep");
    EXPECT_EQ(w.RuncIDs(), std::vector<std::string>{"sbox-kept"});
    EXPECT_THAT(MountsBelow(w.Bundle("sbox-orphan")), IsEmpty());
    EXPECT_FALSE(fs::exists(w.Storage("sbox-orphan")));
    EXPECT_FALSE(fs::exists(w.Storage("sbox-stray")));
    EXPECT_TRUE(fs::exists(w.Storage("not-a-sandbox")));
    // The bundle directory itself is the registry's.
    EXPECT_TRUE(fs::exists(w.Bundle("sbox-orphan") + "/config.json"));

    // The kept sandbox is still whole: a new handler waits for it and deletes it.
    EXPECT_FALSE(MountsBelow(w.Bundle("sbox-kept")).empty());
    auto listed = again->List(util::Background());
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].Status, "running");
    ASSERT_FALSE(again->Delete(util::Background(), "sbox-kept"));
    auto exit = again->Wait(util::Background(), "sbox-kept");
    ASSERT_TRUE(exit.has_value()) << exit.error().Message();
    EXPECT_EQ(exit->ExitCode, 7);
  });
}

// With a bin, the writable layer a sandbox filled only moves into it, at Delete as at the orphan
// clean-up of a new handler; without one it is removed in place. A layer that holds a mount never
// moves: it stays with its mount, as without a bin.
TEST(RuncHandlerRootTest, FilledWritableLayersGoIntoTheBin) {
  testsupport::RunIsolated([] {
    RuncWorld w;
    auto bin = w.OpenBin();
    ASSERT_TRUE(bin);
    if (bin->Dirs().empty()) GTEST_SKIP() << "the temporary folder is on a memory file system";
    const auto filler = std::vector<std::string>{
        "sh", "-c", "mkdir -p /filled/a/b && echo x > /filled/a/b/f"};
    for (const bool withBin : {false, true}) {
      SCOPED_TRACE(withBin ? "with a bin" : "without a bin");
      const std::string id = withBin ? "sbox-binned" : "sbox-in-place";
      auto h = w.NewRuncHandler(withBin ? bin : nullptr);
      ASSERT_TRUE(h);
      ASSERT_FALSE(h->Start(util::Background(), w.Config(id, filler)));
      auto exit = h->Wait(util::Background(), id);
      ASSERT_TRUE(exit.has_value()) << exit.error().Message();
      ASSERT_EQ(exit->ExitCode, 0) << ReadText(w.dir_.Sub(id + ".err"));
      ASSERT_FALSE(h->Delete(util::Background(), id));
      EXPECT_FALSE(fs::exists(w.Storage(id)));
      EXPECT_FALSE(fs::exists(w.Bundle(id) + "/rootfs"));
      const auto moved = testsupport::Binned(*bin, id);
      if (withBin) {
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_EQ(ReadText(moved[0] + "/upper/filled/a/b/f"), "x\n");
      } else {
        EXPECT_THAT(moved, IsEmpty());
      }
    }

    // What a crash left: a filled layer of a sandbox without metadata, and one holding a mount.
    fs::create_directories(w.Storage("sbox-stray") + "/upper/deep/er");
    const std::string held = w.Storage("sbox-held") + "/upper/held";
    fs::create_directories(held);
    ASSERT_EQ(mount("tmpfs", held.c_str(), "tmpfs", 0, "size=1m"), 0);
    std::ofstream(held + "/not-ours") << "keep";
    ASSERT_TRUE(w.NewRuncHandler(bin));
    EXPECT_FALSE(fs::exists(w.Storage("sbox-stray")));
    const auto stray = testsupport::Binned(*bin, "sbox-stray");
    ASSERT_EQ(stray.size(), 1u);
    EXPECT_TRUE(fs::is_directory(stray[0] + "/upper/deep/er"));
    EXPECT_EQ(ReadText(held + "/not-ours"), "keep");
    EXPECT_THAT(testsupport::Binned(*bin, "sbox-held"), IsEmpty());
  });
}

// Whether a loop device still backs `image`, waiting a little for the kernel's auto-clear.
bool LoopBound(const std::string& image) {
  for (int i = 0; i < 100; ++i) {
    if (RunCommand({"losetup", "-j", image}).output.empty()) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(RuncHandlerRootTest, NewHandlerUnmountsTheImagesOfAStartKilledBeforeItsStorage) {
  testsupport::RunIsolated([] {
    RuncWorld w;
    const std::string image = w.dir_.Sub("root.erofs");
    auto made = RunCommand({"mkfs.erofs", "--quiet", "--all-root", image, w.dir_.Sub("busybox")});
    ASSERT_TRUE(made.ok()) << made.output;
    auto mounter = common::NewEROFSImageMounter("");
    ASSERT_TRUE(mounter.has_value()) << mounter.error().Message();
    // What a Start killed right after its first mounts leaves: no "runtime.json", no storage.
    const std::string requestOnly = w.Bundle("sbox-request-only");
    ASSERT_FALSE(mountRuncEROFS(image, requestOnly + "/runc-erofs-mounts/0/lower", *mounter));
    const std::string withRoot = w.Bundle("sbox-root-image");
    ASSERT_FALSE(mountRuncEROFS(image, withRoot + "/runc-erofs-mounts/1/lower", *mounter));
    ASSERT_FALSE(mountRuncEROFS(image, withRoot + "/runc-rootfs-lower", *mounter));
    ASSERT_EQ(MountsBelow(w.dir_.Sub("root")).size(), 3u);

    ASSERT_TRUE(w.NewRuncHandler());
    EXPECT_THAT(MountsBelow(w.dir_.Sub("root")), IsEmpty());
    EXPECT_FALSE(fs::exists(requestOnly + "/runc-erofs-mounts"));
    EXPECT_FALSE(fs::exists(withRoot + "/runc-rootfs-lower"));
    EXPECT_FALSE(LoopBound(image));
  });
}

// A shim pid that cannot be recorded must not leave the container its `runc create` made.
TEST(RuncHandlerRootTest, FailedShimPidWriteLeavesNoContainer) {
  testsupport::RunIsolated([] {
    RuncWorld w;
    auto h = w.NewRuncHandler();
    ASSERT_TRUE(h);
    const std::string id = "sbox-nopid";
    const std::string bundle = w.Bundle(id);
    HandlerFields f = h->fields();
    f.writeShimPid = [&](const std::string&, const std::string&) {
      // Fail only once the shim got as far as a running container.
      for (int i = 0; i < 400 && !fs::exists(bundle + "/runc-init.pid"); ++i) {
        std::this_thread::sleep_for(25ms);
      }
      return errord::Error::New("disk full");
    };
    Handler failing(std::move(f));
    auto err = failing.Start(util::Background(), w.Config(id, kTermAware));
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr("persist runc shim pid: disk full"));
    EXPECT_THAT(w.RuncIDs(), IsEmpty());
    EXPECT_THAT(MountsBelow(bundle), IsEmpty());
    EXPECT_FALSE(fs::exists(w.Storage(id)));
    EXPECT_THAT(RunCommand({"ps", "-eo", "args"}).output, Not(HasSubstr("--bundle " + bundle)));
  });
}

// A stand-in runc for the shim and the handler whose `create` waits (up to a minute) until the
// test makes the file "go" in `dir`; it records its pid in "create.pid" there first. The other
// commands find no container.
void WriteSlowCreateRunc(const std::string& path, const std::string& dir) {
  std::ofstream(path) << "#!/bin/sh\n"
                         "dir=" << dir << "\n"
                         "while [ $# -gt 0 ]; do\n"
                         "  case \"$1\" in --root|--log|--log-format) shift 2 ;; *) break ;; esac\n"
                         "done\n"
                         "cmd=$1; shift\n"
                         "case \"$cmd\" in\n"
                         "create)\n"
                         "  echo $$ > \"$dir/create.pid.tmp\" && mv \"$dir/create.pid.tmp\" \"$dir/create.pid\"\n"
                         "  i=0\n"
                         "  while [ ! -e \"$dir/go\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
                         "  echo created > \"$dir/container\"\n"
                         "  exit 0 ;;\n"
                         "list) echo '[]' ;;\n"
                         "*) echo 'container does not exist' >&2; exit 1 ;;\n"
                         "esac\n";
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A Start that gives up while `runc create` still runs ends the create with the shim: it cannot
// go on to make a container that nothing names.
TEST(RuncHandlerRootTest, StartGivingUpDuringCreateEndsTheCreate) {
  testsupport::RunIsolated([] {
    RuncWorld w;
    auto h = w.NewRuncHandler();
    ASSERT_TRUE(h);
    const std::string fakeDir = w.dir_.Sub("fake");
    fs::create_directories(fakeDir);
    const std::string fake = w.dir_.Sub("slow-runc");
    WriteSlowCreateRunc(fake, fakeDir);
    HandlerFields f = h->fields();
    f.binary = fake;
    f.client = std::make_shared<Client>(fake, f.stateRoot);
    Handler slow(std::move(f));

    const std::string id = "sbox-slowcreate";
    auto cfg = w.Config(id, {"true"});
    cfg.ApplyCPULimit = [] { return errord::Error(); };
    auto [ctx, cancel] = util::WithCancel(util::Background());
    errord::Error err;
    std::thread starter([&, ctx = ctx] { err = slow.Start(ctx, cfg); });
    pid_t create = 0;
    for (int i = 0; i < 1500 && create <= 1; ++i) {
      create = std::atoi(testsupport::ReadTrimmed(fakeDir + "/create.pid").c_str());
      if (create <= 1) std::this_thread::sleep_for(20ms);
    }
    cancel();
    starter.join();
    ASSERT_GT(create, 1);
    EXPECT_TRUE(err);
    EXPECT_FALSE(Alive(create)) << "runc create outlived its Start";
    EXPECT_THAT(RunCommand({"ps", "-eo", "args"}).output,
                Not(HasSubstr("--bundle " + w.Bundle(id))));
    EXPECT_THAT(MountsBelow(w.Bundle(id)), IsEmpty());
    if (Alive(create)) kill(create, SIGKILL);
  });
}

// Starts `argv` as a child in a process group of its own and returns its pid.
pid_t SpawnProcess(std::vector<std::string> argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  return pid;
}

// Kills the child's whole group: the look-alike's own child must not outlive the test.
void Reap(pid_t pid) {
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(RuncHandlerRootTest, ForeignShimPidIsNeverSignalled) {
  testsupport::RunIsolated([] {
    RuncWorld w;
    auto h = w.NewRuncHandler();
    ASSERT_TRUE(h);
    const std::string id = "sbox-foreignpid";
    ASSERT_FALSE(h->Start(util::Background(), w.Config(id, kTermAware)));
    const std::string bundle = w.Bundle(id);
    const auto realShim = readShimPid(bundle);
    ASSERT_TRUE(realShim.has_value());

    // Another program, and a process named like the shim but for another bundle.
    const pid_t sleeper = SpawnProcess({"sleep", "1000"});
    const pid_t lookalike = SpawnProcess(
        {"bash", "-c", "exec -a " + std::string(RUNC_SHIM_PATH) +
                           " bash -c 'sleep 1000; true' x --bundle /elsewhere"});
    // The exec takes a while on a slow (emulated) machine.
    for (int i = 0; i < 250 && !runcShimProcessMatches(lookalike, RUNC_SHIM_PATH, "/elsewhere");
         ++i) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(runcShimProcessMatches(sleeper, RUNC_SHIM_PATH, bundle));
    EXPECT_FALSE(runcShimProcessMatches(lookalike, RUNC_SHIM_PATH, bundle));
    EXPECT_TRUE(runcShimProcessMatches(lookalike, RUNC_SHIM_PATH, "/elsewhere"));
    EXPECT_TRUE(runcShimProcessMatches(*realShim, RUNC_SHIM_PATH, bundle));

    for (pid_t foreign : {sleeper, lookalike}) {
      std::ofstream(bundle + "/runc-shim.pid") << foreign;
      EXPECT_FALSE(runcShimAlive(RUNC_SHIM_PATH, bundle));
      stopShim(RUNC_SHIM_PATH, bundle);
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(Alive(foreign)) << foreign;
    }
    // Delete with a foreign pid recorded stops the container but signals no stranger.
    ASSERT_FALSE(h->Delete(util::Background(), id));
    EXPECT_TRUE(Alive(sleeper));
    EXPECT_TRUE(Alive(lookalike));
    Reap(sleeper);
    Reap(lookalike);
    EXPECT_THAT(w.RuncIDs(), IsEmpty());
  });
}

// A Start killed while its shim waited in `runc create` leaves that shim running: the next
// handler's reconciliation ends its whole group, the create with it, before it deletes the
// container; a pid file that names another process signals nothing.
TEST(RuncHandlerRootTest, ReconciliationEndsTheShimOfAnOrphanStuckInCreate) {
  testsupport::RunIsolated([] {
    RuncWorld w;
    const std::string fakeDir = w.dir_.Sub("fake");
    fs::create_directories(fakeDir);
    const std::string fake = w.dir_.Sub("slow-runc");
    WriteSlowCreateRunc(fake, fakeDir);
    // What the killed Start had made: the bundle, the writable layer's directory, the shim.
    const std::string id = "sbox-stuck";
    const std::string bundle = w.Bundle(id);
    fs::create_directories(bundle);
    fs::create_directories(w.Storage(id));
    const pid_t shim = SpawnProcess({RUNC_SHIM_PATH, "--binary", fake, "--root", w.dir_.Sub("state"),
                                     "--bundle", bundle, "--id", id, "--stdout", "", "--stderr", ""});
    ASSERT_GT(shim, 0);
    std::ofstream(bundle + "/runc-shim.pid") << shim;
    pid_t create = 0;
    for (int i = 0; i < 1500 && create <= 1; ++i) {
      create = std::atoi(testsupport::ReadTrimmed(fakeDir + "/create.pid").c_str());
      if (create <= 1) std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(create, 1) << "the shim never ran runc create";
    // Another orphan whose pid file names a stranger.
    const std::string other = "sbox-stranger";
    fs::create_directories(w.Storage(other));
    fs::create_directories(w.Bundle(other));
    const pid_t sleeper = SpawnProcess({"sleep", "1000"});
    std::ofstream(w.Bundle(other) + "/runc-shim.pid") << sleeper;

    ASSERT_TRUE(w.NewRuncHandler());
    EXPECT_FALSE(Alive(shim)) << "the orphan's shim outlived the reconciliation";
    EXPECT_FALSE(Alive(create)) << "its runc create outlived the reconciliation";
    EXPECT_TRUE(Alive(sleeper));
    EXPECT_FALSE(fs::exists(w.Storage(id)));
    // The create, had it lived on, would make its container now.
    std::ofstream(fakeDir + "/go") << "";
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(fakeDir + "/container"));
    Reap(sleeper);
    if (Alive(create)) kill(create, SIGKILL);
    Reap(shim);
  });
}

}  // namespace
}  // namespace corvalod::runtime::runc

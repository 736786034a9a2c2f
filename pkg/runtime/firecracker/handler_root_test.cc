// Start against the fake VMM, its guest agent and the fake virtiofsd, in namespaces of the test's
// own: a real TAP device, a cgroup of the test's own (v1 hierarchies or the unified tree, as the
// host has them), and a private /dev whose "kvm" is a bind of /dev/null.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/firecrackerproto/protocol.h"
#include "internal/util/cgroup_mode.h"
#include "internal/util/fileutil.h"
#include "internal/util/scope_guard.h"
#include "internal/util/strings.h"
#include "internal/util/timeutil.h"
#include "pkg/cgroupmanager/cgroup_ops.h"
#include "pkg/runtime/bundle_loader.h"
#include "pkg/runtime/firecracker/checkpoint.h"
#include "pkg/runtime/firecracker/handler.h"
#include "test/fakes/firecracker/knobs.h"
#include "test/support/census.h"
#include "test/support/command.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::firecracker {
namespace {

using namespace std::chrono_literals;

// /dev becomes a tmpfs with binds of the host's null, zero, urandom and net/tun, and a "kvm"
// that binds null.
void privateDev(const testsupport::TempDir& dir) {
  const std::string old = dir.Sub("olddev");
  std::filesystem::create_directories(old);
  ASSERT_EQ(::mount("/dev", old.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);
  ASSERT_EQ(::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755"), 0);
  std::filesystem::create_directories("/dev/net");
  for (auto [name, from] : {std::pair{"null", "null"}, {"zero", "zero"}, {"urandom", "urandom"},
                            {"net/tun", "net/tun"}, {"kvm", "null"}}) {
    const std::string to = std::string("/dev/") + name;
    std::ofstream(to) << "";
    ASSERT_EQ(::mount((old + "/" + from).c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0) << to;
  }
}

struct Fixture {
  testsupport::TempDir dir;
  std::string cgroup = "/corvalod-fc-start-" + std::to_string(::getpid());
  std::unique_ptr<Handler> handler;
  std::unique_ptr<cgroupmanager::cgroupOps> ops;
  std::string mode = "full";

  void SetUp() {
    ASSERT_TRUE(testsupport::RunCommand({"ip", "tuntap", "add", "dev", "tap0", "mode", "tap"}).ok());
    privateDev(dir);
    auto made = cgroupmanager::newCgroupOps(util::HostCgroupLayout().mode);
    ASSERT_TRUE(made) << made.error().Message();
    ops = std::move(*made);
    ASSERT_FALSE(ops->create(cgroup, {}));
    for (const char* f : {"vmlinux", "initrd.img"}) std::ofstream(dir.Sub(f)) << f;
    std::filesystem::create_directories(dir.Sub("rootfs/bin"));
    std::filesystem::copy_file("/bin/busybox", dir.Sub("rootfs/bin/busybox"));
    std::filesystem::create_symlink("busybox", dir.Sub("rootfs/bin/sh"));
    ::setenv(fakes::firecracker::kControlEnv, dir.Sub("control.json").c_str(), 1);
    ::setenv(fakes::firecracker::kLogEnv, dir.Sub("requests.log").c_str(), 1);
    std::ofstream(dir.Sub("control.json")) << "{}";
    config::Config cfg;
    cfg.RootDir = dir.Sub("root");
    auto& fc = cfg.PluginConfig.RuntimeConfig.Firecracker;
    fc.KernelImagePath = dir.Sub("vmlinux");
    fc.InitrdPath = dir.Sub("initrd.img");
    fc.KVMDevice = "//dev/kvm";
    fc.VirtioFSEnabled = true;
    fc.VirtioFSDPath = FAKE_VIRTIOFSD_PATH;
    fc.CheckpointMode = mode;
    cfg.PluginConfig.RuntimeConfig.FilestoreDir = dir.Sub("fs");
    auto loader = std::make_shared<BundleLoader>(DefaultBaseSpec(), dir.Sub("root/containers"));
    auto h = Handler::New(FAKE_FIRECRACKER_PATH, loader, cfg, dir.Sub("run"));
    ASSERT_TRUE(h) << h.error().Message();
    handler = std::move(*h);
  }
  // Also when an assertion ended the test early: the VMMs and virtiofsd left in the cgroup die
  // with it.
  ~Fixture() {
    if (!ops) return;
    (void)ops->kill(cgroup);
    (void)ops->remove(cgroup);
  }

  StartConfig config(const std::string& id, std::vector<std::string> command) {
    StartConfig c;
    c.ID = id;
    c.Command = std::move(command);
    c.Rootfs = dir.Sub("rootfs");
    c.Resources = v1::LinuxSandboxResources();
    c.CgroupPath = cgroup;
    c.Cwd = "/";
    c.Stdout = dir.Sub("out/" + id + ".stdout");
    c.WritableLayerLimitBytes = 64 << 20;
    networkmanager::NetResource net;
    net.Interface = networkmanager::HostInterface{.Name = "tap0"};
    net.GuestMAC = {2, 0, 10, 213, 0, 2};
    net.Ip = "10.213.0.2";
    net.Gateway = "10.213.0.1";
    net.Mask = {255, 255, 255, 0};
    c.Network = net;
    return c;
  }
};

TEST(FirecrackerStart, BootsConfiguresAndRecordsTheGuestExit) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    Fixture f;
    f.SetUp();
    if (testing::Test::HasFatalFailure()) return;
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 60s);
    auto err = f.handler->Start(ctx, f.config("sbox-1", {"/bin/sh", "-c", "echo hi; exit 3"}));
    ASSERT_FALSE(err) << err.Message();
    auto inst = f.handler->instance("sbox-1");
    ASSERT_TRUE(inst);
    ASSERT_TRUE(inst->waitDone(ctx));
    EXPECT_EQ(inst->result().ExitCode, 3);
    EXPECT_EQ(*util::ReadFile(f.dir.Sub("out/sbox-1.stdout")), "hi\n");
    const std::string bundle = f.dir.Sub("root/containers/sbox-1");
    EXPECT_EQ(*util::ReadFile(bundle + "/runtime.json"), R"({"runtime":"firecracker"})");
    auto state = readFirecrackerState(bundle);
    ASSERT_TRUE(state) << state.error().Message();
    EXPECT_TRUE(state->Configured);
    EXPECT_EQ(state->Vcpus, 1u);
    EXPECT_EQ(state->MemoryMiB, 512u);
    ASSERT_TRUE(state->VirtioFS);

    // Already there.
    err = f.handler->Start(ctx, f.config("sbox-1", {"/bin/true"}));
    EXPECT_EQ(err.Message(), "Firecracker sandbox sbox-1 already exists");

    // A refused Configure leaves no VMM, socket, state or storage directory.
    std::ofstream(f.dir.Sub("control.json"))
        << R"({"sbox-2": {"agent": {"Configure": {"refuse": "no such program"}}}})";
    err = f.handler->Start(ctx, f.config("sbox-2", {"/bin/true"}));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("configure Firecracker guest: "), std::string::npos)
        << err.Message();
    EXPECT_NE(err.Message().find("no such program"), std::string::npos) << err.Message();
    EXPECT_FALSE(f.handler->instance("sbox-2"));
    EXPECT_FALSE(std::filesystem::exists(f.dir.Sub("root/containers/sbox-2/firecracker")));
    EXPECT_FALSE(std::filesystem::exists(f.dir.Sub("fs/.firecracker/sbox-2")));
    EXPECT_FALSE(std::filesystem::exists(
        firecrackerproto::HostRuntimeDirectory(f.dir.Sub("run"), "sbox-2")));

    // A runtime directory already there is refused and left as it is; the state directory made
    // before it goes.
    const std::string taken = firecrackerproto::HostRuntimeDirectory(f.dir.Sub("run"), "sbox-4");
    std::filesystem::create_directories(taken);
    std::ofstream(taken + "/api.sock") << "";
    err = f.handler->Start(ctx, f.config("sbox-4", {"/bin/true"}));
    EXPECT_EQ(err.Message(),
              "create Firecracker socket directory " + taken + ": mkdir " + taken + ": file exists");
    EXPECT_TRUE(std::filesystem::exists(taken + "/api.sock"));
    EXPECT_FALSE(std::filesystem::exists(f.dir.Sub("root/containers/sbox-4/firecracker")));
    EXPECT_FALSE(std::filesystem::exists(f.dir.Sub("fs/.firecracker/sbox-4")));
    std::filesystem::remove_all(taken);

    // Refusals before anything is made.
    auto c = f.config("sbox-3", {"/bin/true"});
    c.CgroupPath.clear();
    EXPECT_EQ(f.handler->Start(ctx, c).Message(), "Firecracker requires a managed cgroup");
    c = f.config("sbox-3", {"/bin/true"});
    c.Network.reset();
    EXPECT_EQ(f.handler->Start(ctx, c).Message(), "Firecracker requires a cached TAP network");
    EXPECT_FALSE(std::filesystem::exists(f.dir.Sub("root/containers/sbox-3")));

    // List, then Delete: twice, and for an unknown ID.
    auto list = f.handler->List(ctx);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].ID, "sbox-1");
    EXPECT_EQ((*list)[0].Status, "stopped");
    ASSERT_FALSE(f.handler->Delete(ctx, "sbox-1"));
    EXPECT_FALSE(std::filesystem::exists(bundle + "/firecracker"));
    EXPECT_FALSE(std::filesystem::exists(f.dir.Sub("fs/.firecracker/sbox-1")));
    EXPECT_FALSE(std::filesystem::exists(
        firecrackerproto::HostRuntimeDirectory(f.dir.Sub("run"), "sbox-1")));
    EXPECT_FALSE(f.handler->Delete(ctx, "sbox-1"));
    EXPECT_FALSE(f.handler->Delete(ctx, "sbox-unknown"));
    EXPECT_TRUE(f.handler->List(ctx)->empty());
  });
}

// An output path is opened without following a link in its last component and without waiting
// for a FIFO's reader: a link or a FIFO nobody reads fails the start at once, leaving nothing,
// the directories made for the output files included; a FIFO with a reader gets the output.
TEST(FirecrackerStart, OutputPathsNeverFollowALinkNorWaitForAReader) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    Fixture f;
    f.SetUp();
    if (testing::Test::HasFatalFailure()) return;
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 60s);
    const std::string target = f.dir.Sub("target");
    std::ofstream(target) << "kept\n";
    std::filesystem::create_symlink(target, f.dir.Sub("link"));
    ASSERT_EQ(::mkfifo(f.dir.Sub("unread").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(f.dir.Sub("read").c_str(), 0644), 0);
    struct Case {
      std::string stdoutPath, stderrPath, want;
      std::string control = "{}";  // the stand-in's knobs during the start
    };
    const Case refused[] = {
        {f.dir.Sub("link"), "", "too many levels of symbolic links"},
        {f.dir.Sub("made/a/stdout"), f.dir.Sub("unread"), "no such device or address"},
        // Both files in one directory made for them, and a guest that fails once they exist.
        {f.dir.Sub("made/c/stdout"), f.dir.Sub("made/c/stderr"), "no such program",
         R"({"sbox-refused": {"agent": {"Configure": {"refuse": "no such program"}}}})"},
    };
    for (const auto& tc : refused) {
      SCOPED_TRACE(tc.stdoutPath);
      auto c = f.config("sbox-refused", {"/bin/sh", "-c", "echo hi"});
      c.Stdout = tc.stdoutPath;
      c.Stderr = tc.stderrPath;
      std::ofstream(f.dir.Sub("control.json")) << tc.control;
      auto err = f.handler->Start(ctx, c);
      std::ofstream(f.dir.Sub("control.json")) << "{}";
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(tc.want), std::string::npos) << err.Message();
      EXPECT_FALSE(f.handler->instance("sbox-refused"));
      EXPECT_FALSE(std::filesystem::exists(f.dir.Sub("made")));
      EXPECT_FALSE(std::filesystem::exists(f.dir.Sub("root/containers/sbox-refused/firecracker")));
      EXPECT_FALSE(std::filesystem::exists(f.dir.Sub("fs/.firecracker/sbox-refused")));
    }
    EXPECT_EQ(*util::ReadFile(target), "kept\n");

    // The reader is there before the start, and gets the output once the VM has ended.
    util::UniqueFd reader(::open(f.dir.Sub("read").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    auto c = f.config("sbox-read", {"/bin/sh", "-c", "echo through the fifo"});
    c.Stdout = f.dir.Sub("read");
    auto err = f.handler->Start(ctx, c);
    ASSERT_FALSE(err) << err.Message();
    auto inst = f.handler->instance("sbox-read");
    ASSERT_TRUE(inst);
    ASSERT_TRUE(inst->waitDone(ctx));
    ASSERT_FALSE(f.handler->Delete(ctx, "sbox-read"));
    char buf[256];
    const ssize_t n = ::read(reader.Get(), buf, sizeof(buf));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "through the fifo\n");
  });
}

// Whether `pid` sits in `cgroup`: in every v1 hierarchy it names, or in the unified tree on a
// host with cgroup v2 alone.
bool inCgroup(int64_t pid, const std::string& cgroup) {
  auto text = util::ReadFile("/proc/" + std::to_string(pid) + "/cgroup");
  if (!text) return false;
  if (util::HostCgroupLayout().mode == util::Unified) {
    return text->find("0::" + cgroup + "\n") != std::string::npos;
  }
  int lines = 0, matching = 0;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':', line.find(':') + 1);
    if (colon == std::string::npos || line.compare(0, 2, "0:") == 0) continue;  // v2 line
    const std::string controllers = line.substr(line.find(':') + 1, colon - line.find(':') - 1);
    if (controllers.empty() || controllers.starts_with("name=")) continue;
    lines++;
    if (line.substr(colon + 1) == cgroup) matching++;
  }
  return lines > 0 && lines == matching;
}

std::vector<nlohmann::json> driveRequests(const std::string& log, const std::string& id) {
  std::vector<nlohmann::json> out;
  std::istringstream in(*util::ReadFile(log));
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);
    if (j.value("id", "") == id && j.value("kind", "") == "api" &&
        j.value("path", "").starts_with("/drives/")) {
      out.push_back(j["body"]);
    }
  }
  return out;
}

TEST(FirecrackerStart, AnEROFSRootWithMountsPutsVMMAndVirtiofsdInTheSandboxCgroup) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    Fixture f;
    f.SetUp();
    if (testing::Test::HasFatalFailure()) return;
    auto mk = testsupport::RunCommand(
        {"mkfs.erofs", "--quiet", "--all-root", f.dir.Sub("root.erofs"), f.dir.Sub("rootfs")});
    ASSERT_TRUE(mk.ok()) << mk.output;
    std::filesystem::create_directories(f.dir.Sub("data/in"));
    std::ofstream(f.dir.Sub("data/in/file")) << "data";
    mk = testsupport::RunCommand(
        {"mkfs.erofs", "--quiet", "--all-root", f.dir.Sub("data.erofs"), f.dir.Sub("data")});
    ASSERT_TRUE(mk.ok()) << mk.output;
    std::filesystem::create_directories(f.dir.Sub("shared"));
    std::ofstream(f.dir.Sub("control.json")) << R"({"virtiofsd": {"fork_child": true}})";

    auto c = f.config("sbox-1", {"/bin/busybox", "sleep", "60"});
    c.Rootfs = f.dir.Sub("root.erofs");
    v1::Mount data;
    data.set_type("erofs");
    data.set_target("/data");
    data.set_host_path(f.dir.Sub("data.erofs"));
    v1::Mount shared;
    shared.set_type("bind");
    shared.set_target("/shared");
    shared.set_host_path(f.dir.Sub("shared"));
    shared.add_options("ro");
    c.Mounts = {data, shared};
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 60s);
    auto err = f.handler->Start(ctx, c);
    ASSERT_FALSE(err) << err.Message();

    // Root, writable layer, then the mount drives.
    auto drives = driveRequests(f.dir.Sub("requests.log"), "sbox-1");
    ASSERT_EQ(drives.size(), 3u);
    EXPECT_EQ(drives[0]["drive_id"], "rootfs");
    EXPECT_EQ(drives[0]["is_read_only"], true);
    EXPECT_EQ(drives[1]["drive_id"], "overlay");
    EXPECT_EQ(drives[1]["is_read_only"], false);
    EXPECT_EQ(drives[2]["drive_id"], "mount_0");
    EXPECT_EQ(drives[2]["is_read_only"], true);

    // The VMM, virtiofsd and virtiofsd's child all run in the sandbox's cgroup.
    const auto s = f.handler->instance("sbox-1")->snapshot();
    ASSERT_TRUE(s.VirtioFS);
    EXPECT_TRUE(inCgroup(s.PID, f.cgroup))
        << *util::ReadFile("/proc/" + std::to_string(s.PID) + "/cgroup");
    auto group = firecrackerProcessGroupPIDs(s.VirtioFS->PID);
    ASSERT_TRUE(group) << group.error().Message();
    EXPECT_EQ(group->size(), 2u);
    for (int64_t pid : *group) EXPECT_TRUE(inCgroup(pid, f.cgroup)) << pid;

    ASSERT_FALSE(f.handler->Delete(ctx, "sbox-1"));
    EXPECT_FALSE(firecrackerProcessMatches(s.PID, f.handler->binary(), s.APIPath, s.ID));
    EXPECT_FALSE(firecrackerVirtioFSProcessMatches(s.VirtioFS.get(), FAKE_VIRTIOFSD_PATH));
  });
}

// Starts the sandboxes of `ids` (the command of `command`) in a child process that is then
// killed with SIGKILL, the way a daemon dies, once `then` has run there; "+" when all went well,
// else what failed.
std::string startInADaemonThatDies(
    Fixture& f, const std::vector<std::string>& ids,
    const std::function<std::vector<std::string>(const std::string&)>& command,
    const std::function<std::string()>& then = [] { return std::string(); }) {
  int ready[2];
  if (::pipe(ready) != 0) return "pipe";
  const pid_t child = ::fork();
  if (child < 0) return "fork";
  if (child == 0) {
    ::close(ready[0]);
    auto fail = [&](const std::string& why) {
      (void)!::write(ready[1], why.data(), why.size());
      ::_exit(1);
    };
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 60s);
    for (const auto& id : ids) {
      if (auto err = f.handler->Start(ctx, f.config(id, command(id)))) fail(id + ": " + err.Message());
    }
    if (auto why = then(); !why.empty()) fail(why);
    (void)!::write(ready[1], "+", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char buf[512];
  const ssize_t n = ::read(ready[0], buf, sizeof(buf));
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return std::string(buf, size_t(std::max<ssize_t>(n, 0)));
}

// A second handler on the fixture's directories, as the daemon's next start makes it.
errord::Result<std::unique_ptr<Handler>> reopen(Fixture& f) {
  config::Config cfg;
  cfg.RootDir = f.dir.Sub("root");
  auto& fc = cfg.PluginConfig.RuntimeConfig.Firecracker;
  fc.KernelImagePath = f.dir.Sub("vmlinux");
  fc.InitrdPath = f.dir.Sub("initrd.img");
  fc.VirtioFSEnabled = true;
  fc.VirtioFSDPath = FAKE_VIRTIOFSD_PATH;
  cfg.PluginConfig.RuntimeConfig.FilestoreDir = f.dir.Sub("fs");
  return Handler::New(FAKE_FIRECRACKER_PATH, nullptr, cfg, f.dir.Sub("run"));
}

// What each VM has become after the daemon died is made by hand, and a new handler re-adopts
// them.
TEST(FirecrackerStart, ANewHandlerDecidesTheFateOfEveryRecoveredVM) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    Fixture f;
    f.SetUp();
    if (testing::Test::HasFatalFailure()) return;
    const std::vector<std::string> ids{"sbox-exited", "sbox-vmm-gone", "sbox-fs-gone",
                                       "sbox-alive", "sbox-unconfigured"};
    auto started = startInADaemonThatDies(
        f, ids,
        [](const std::string& id) {
          return id == "sbox-exited" ? std::vector<std::string>{"/bin/sh", "-c", "exit 3"}
                                     : std::vector<std::string>{"/bin/busybox", "sleep", "60"};
        },
        [&]() -> std::string {
          // The guest's report is written before its VMM is stopped.
          const std::string bundle = f.dir.Sub("root/containers/sbox-exited");
          auto exited = f.handler->instance("sbox-exited")->snapshot();
          if (!waitFirecrackerProcess(exited, f.handler->binary(), 20s)) return "sbox-exited: still running";
          if (!readFirecrackerState(bundle)->Exited) return "sbox-exited: not recorded";
          return "";
        });
    ASSERT_EQ(started, "+");

    auto bundle = [&](const std::string& id) { return f.dir.Sub("root/containers/" + id); };
    std::map<std::string, firecrackerPersistedState> before;
    for (const auto& id : ids) {
      auto s = readFirecrackerState(bundle(id));
      ASSERT_TRUE(s) << s.error().Message();
      before[id] = *s;
    }
    const std::string vmm = f.handler->binary();
    // The VMM ended while nobody watched.
    ::kill(-pid_t(before["sbox-vmm-gone"].PID), SIGKILL);
    ASSERT_TRUE(waitFirecrackerProcess(before["sbox-vmm-gone"], vmm, 10s));
    // virtiofsd ended while nobody watched.
    const auto* share = before["sbox-fs-gone"].VirtioFS.get();
    ::kill(-pid_t(share->PID), SIGKILL);
    for (int i = 0; i < 500 && firecrackerVirtioFSProcessMatches(share, FAKE_VIRTIOFSD_PATH); i++) {
      std::this_thread::sleep_for(20ms);
    }
    // The daemon died between the VMM's start and the guest's configuration.
    before["sbox-unconfigured"].Configured = false;
    std::ofstream(firecrackerStatePath(bundle("sbox-unconfigured")))
        << encodeFirecrackerState(before["sbox-unconfigured"]);
    // A bundle whose state names another sandbox.
    std::filesystem::create_directories(bundle("sbox-9") + "/firecracker");
    std::ofstream(firecrackerStatePath(bundle("sbox-9"))) << R"({"id":"sbox-8"})";
    const std::string gone_text = *util::ReadFile(firecrackerStatePath(bundle("sbox-vmm-gone")));

    auto again = reopen(f);
    ASSERT_TRUE(again) << again.error().Message();
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 60s);

    struct Row {
      std::string id;
      std::string status;
      int code;           // -1: still running
      bool written;       // the state file records the exit
    };
    const std::vector<Row> rows{
        {"sbox-alive", "running", -1, false},
        {"sbox-exited", "stopped", 3, true},
        {"sbox-fs-gone", "stopped", 255, true},
        {"sbox-unconfigured", "stopped", 255, true},
        {"sbox-vmm-gone", "stopped", 255, false},
    };
    auto list = (*again)->List(ctx);
    ASSERT_EQ(list->size(), rows.size());  // not the inconsistent one
    for (size_t i = 0; i < rows.size(); i++) {
      const Row& r = rows[i];
      SCOPED_TRACE(r.id);
      const auto& was = before[r.id];
      EXPECT_EQ((*list)[i].ID, r.id);
      EXPECT_EQ((*list)[i].InitProcessPid, was.PID);
      if (r.status == "stopped") {
        // Either the row's SIGKILL is on its way or the VMM is gone already.
        EXPECT_TRUE(waitFirecrackerProcess(was, vmm, 10s));
      } else {
        EXPECT_EQ((*list)[i].Status, "running");
      }
      auto state = readFirecrackerState(bundle(r.id));
      ASSERT_TRUE(state);
      if (r.code < 0) {
        EXPECT_TRUE(state->BaseMemoryLineageLost);
        EXPECT_TRUE((*again)->instance(r.id)->snapshot().BaseMemoryLineageLost);
        EXPECT_FALSE(state->Exited);
        EXPECT_TRUE(firecrackerVirtioFSProcessMatches(was.VirtioFS.get(), FAKE_VIRTIOFSD_PATH));
        continue;
      }
      auto exit = (*again)->Wait(ctx, r.id);
      ASSERT_TRUE(exit) << exit.error().Message();
      EXPECT_EQ(exit->ExitCode, r.code);
      EXPECT_EQ(state->Exited, r.written);
      if (r.written) {
        EXPECT_EQ(state->ExitCode, r.code);
      }
      if (r.id == "sbox-exited") {
        // The recorded exit time, to the nanosecond the text holds.
        EXPECT_EQ(firecrackerTimeText(exit->ExitedAt), was.ExitedAt);
      }
      // Every share of a VM that is gone is torn down.
      EXPECT_FALSE(firecrackerVirtioFSProcessMatches(was.VirtioFS.get(), FAKE_VIRTIOFSD_PATH));
    }
    EXPECT_EQ(*util::ReadFile(firecrackerStatePath(bundle("sbox-vmm-gone"))), gone_text);
    EXPECT_EQ((*again)->Delete(ctx, "sbox-9").Message(),
              "Firecracker state ID \"sbox-8\" does not match sandbox \"sbox-9\"");

    // The live VM is waited for by the new handler: killed without a guest report, 255.
    ::kill(pid_t(before["sbox-alive"].PID), SIGKILL);
    auto exit = (*again)->Wait(ctx, "sbox-alive");
    ASSERT_TRUE(exit) << exit.error().Message();
    EXPECT_EQ(exit->ExitCode, 255);
    for (const auto& id : ids) EXPECT_FALSE((*again)->Delete(ctx, id)) << id;
  });
}

// Starts "sbox-alive", a VM with a share whose workload sleeps, in a daemon that then dies; the
// state file that daemon left.
errord::Result<firecrackerPersistedState> aliveInADaemonThatDied(Fixture& f) {
  const std::string started = startInADaemonThatDies(f, {"sbox-alive"}, [](const std::string&) {
    return std::vector<std::string>{"/bin/busybox", "sleep", "60"};
  });
  if (started != "+") return errord::Unexpected(errord::Errorf("start sbox-alive: %s", started));
  auto state = readFirecrackerState(f.dir.Sub("root/containers/sbox-alive"));
  if (state && !state->VirtioFS) return errord::Unexpected(errord::Errorf("sbox-alive has no share"));
  return state;
}

// Kills the VMM of `was`, re-adopted by `h`: without a report from the guest its exit is 255, the
// watcher tears the share down right after it records the exit, and Delete removes the rest.
void expectTheEndOfAKilledVMSeen(Handler& h, const firecrackerPersistedState& was,
                                 const util::Context& ctx) {
  ::kill(pid_t(was.PID), SIGKILL);
  auto exit = h.Wait(ctx, was.ID);
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_EQ(exit->ExitCode, 255);
  const auto* share = was.VirtioFS.get();
  for (int i = 0; i < 500 && firecrackerVirtioFSProcessMatches(share, FAKE_VIRTIOFSD_PATH); i++) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(firecrackerVirtioFSProcessMatches(share, FAKE_VIRTIOFSD_PATH));
  EXPECT_FALSE(h.Delete(ctx, was.ID));
}

// A daemon killed after its Start had launched virtiofsd and the VMM and before it wrote the state
// file leaves them running with nothing that names them but their command lines. The next
// handler cannot re-adopt that VM, but its Delete still finds the VMM and virtiofsd, ends them
// and removes the share, the sockets and the writable layer.
TEST(FirecrackerStart, ADeleteWithoutAStateFileEndsTheVMMAStartLaunched) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    Fixture f;
    f.SetUp();
    if (testing::Test::HasFatalFailure()) return;
    std::filesystem::create_directories(f.dir.Sub("shared"));
    std::ofstream(f.dir.Sub("shared/file")) << "data";
    const std::string id = "sbox-nostate";
    const std::string bundle = f.dir.Sub("root/containers/" + id);
    firecrackerPersistedState was;
    auto started = startInADaemonThatDies(
        f, {}, [](const std::string&) { return std::vector<std::string>(); },
        [&]() -> std::string {
          auto c = f.config(id, {"/bin/busybox", "sleep", "60"});
          v1::Mount shared;
          shared.set_type("bind");
          shared.set_target("/shared");
          shared.set_host_path(f.dir.Sub("shared"));
          shared.add_options("ro");
          c.Mounts = {shared};
          auto [ctx, cancel] = util::WithTimeout(util::Background(), 60s);
          if (auto err = f.handler->Start(ctx, c)) return err.Message();
          return "";
        });
    ASSERT_EQ(started, "+");
    auto state = readFirecrackerState(bundle);
    ASSERT_TRUE(state) << state.error().Message();
    was = *state;
    ASSERT_TRUE(was.VirtioFS);
    ASSERT_TRUE(std::filesystem::remove(firecrackerStatePath(bundle)));
    const std::string vmm = f.handler->binary();
    ASSERT_TRUE(firecrackerProcessMatches(was.PID, vmm, was.APIPath, id));
    ASSERT_TRUE(firecrackerVirtioFSProcessMatches(was.VirtioFS.get(), FAKE_VIRTIOFSD_PATH));

    auto again = reopen(f);
    ASSERT_TRUE(again) << again.error().Message();
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 60s);
    EXPECT_TRUE((*again)->List(ctx)->empty());

    // A VMM that outlives SIGKILL (as one in uninterruptible sleep does) fails the Delete, which
    // leaves virtiofsd, the share and the directories to the next one.
    {
      firecrackerKill = [](pid_t pid, int sig) -> int {
        return sig == SIGKILL ? 0 : ::kill(pid, sig);
      };
      firecrackerKillWait = 100ms;
      util::ScopeGuard restore([] {
        firecrackerKill = ::kill;
        firecrackerKillWait = 1000ms;
      });
      EXPECT_EQ((*again)->Delete(ctx, id).Message(),
                "Firecracker VMM pid " + std::to_string(was.PID) + " of sandbox " + id +
                    " did not exit after SIGKILL");
      EXPECT_TRUE(firecrackerProcessMatches(was.PID, vmm, was.APIPath, id));
      EXPECT_TRUE(firecrackerVirtioFSProcessMatches(was.VirtioFS.get(), FAKE_VIRTIOFSD_PATH));
      EXPECT_TRUE(std::filesystem::exists(was.APIPath));
      EXPECT_TRUE(std::filesystem::exists(was.OverlayPath));
    }

    auto err = (*again)->Delete(ctx, id);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_FALSE(firecrackerProcessMatches(was.PID, vmm, was.APIPath, id));
    EXPECT_FALSE(firecrackerVirtioFSProcessMatches(was.VirtioFS.get(), FAKE_VIRTIOFSD_PATH));
    EXPECT_FALSE(std::filesystem::exists(bundle + "/firecracker"));
    EXPECT_FALSE(std::filesystem::exists(util::Dir(was.APIPath)));
    EXPECT_FALSE(std::filesystem::exists(util::Dir(was.OverlayPath)));
    EXPECT_EQ(testsupport::MountsBelow(f.dir.Sub("fs")), "");
    // Nothing is left to end: a second Delete succeeds as well.
    EXPECT_FALSE((*again)->Delete(ctx, id));
  });
}

// A watcher whose pidfds cannot be waited on still records the end of its VMM: the re-adopted VM
// killed without a report from its guest gives 255, and the share it leaves is torn down.
TEST(FirecrackerStart, ARecoveredVMWhoseWatcherCannotPollStillEnds) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    Fixture f;
    f.SetUp();
    if (testing::Test::HasFatalFailure()) return;
    auto was = aliveInADaemonThatDied(f);
    ASSERT_TRUE(was) << was.error().Message();

    static std::atomic<int> polls{0};
    recoveredWatchPoll = [](pollfd*, nfds_t, int) -> int {
      polls++;
      errno = ENOMEM;
      return -1;
    };
    util::ScopeGuard restore([] { recoveredWatchPoll = ::poll; });
    auto again = reopen(f);
    ASSERT_TRUE(again) << again.error().Message();
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 60s);
    EXPECT_EQ((*(*again)->List(ctx))[0].Status, "running");
    // The VMM ends only once the watcher has found it cannot poll; killed before, it would be
    // found gone before any poll.
    for (int i = 0; i < 1500 && polls.load() == 0; i++) std::this_thread::sleep_for(20ms);
    ASSERT_GE(polls.load(), 1);

    expectTheEndOfAKilledVMSeen(**again, *was, ctx);
  });
}

// A watcher that cannot open the pidfds of a re-adopted VM (too many open files, no memory) has not
// seen the VMM end: it looks at it instead, so the VM keeps running with its share and its end is
// still recorded when it comes.
TEST(FirecrackerStart, ARecoveredVMWhosePidfdsCannotBeOpenedKeepsRunning) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    Fixture f;
    f.SetUp();
    if (testing::Test::HasFatalFailure()) return;
    auto was = aliveInADaemonThatDied(f);
    ASSERT_TRUE(was) << was.error().Message();
    const std::string bundle = f.dir.Sub("root/containers/sbox-alive");

    static std::atomic<int> opens{0};
    static std::atomic<int> failure{0};
    recoveredWatchPidfd = [](pid_t) -> errord::Result<util::UniqueFd> {
      opens++;
      return errord::Unexpected(errord::Error::FromErrno(failure.load()));
    };
    util::ScopeGuard restore([] { recoveredWatchPidfd = util::OpenPidfd; });
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 60s);
    std::unique_ptr<Handler> again;
    for (int err : {EMFILE, ENFILE, ENOMEM}) {
      SCOPED_TRACE(err);
      failure = err;
      opens = 0;
      again.reset();  // the previous handler's watcher ends with it; the VM stays
      auto made = reopen(f);
      ASSERT_TRUE(made) << made.error().Message();
      again = std::move(*made);
      // Both pidfds, the VMM's and virtiofsd's, are asked for before the watcher decides.
      for (int i = 0; i < 1500 && opens.load() < 2; i++) std::this_thread::sleep_for(20ms);
      ASSERT_GE(opens.load(), 2);
      // A watcher that took the failure for the VMM's end has recorded it well within this.
      std::this_thread::sleep_for(1s);
      EXPECT_FALSE(again->instance("sbox-alive")->done());
      auto listed = again->List(ctx);
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ((*listed)[0].Status, "running");
      EXPECT_FALSE(readFirecrackerState(bundle)->Exited);
      EXPECT_TRUE(firecrackerVirtioFSProcessMatches(was->VirtioFS.get(), FAKE_VIRTIOFSD_PATH));
    }
    ASSERT_TRUE(again);

    expectTheEndOfAKilledVMSeen(*again, *was, ctx);
  });
}

// A VMM that outlives SIGKILL (in uninterruptible sleep no signal takes effect) still holds its
// TAP, cgroup and files: Delete fails and keeps the sandbox as it is until the VMM has ended.
TEST(FirecrackerDelete, AVMMThatOutlivesSIGKILLKeepsItsSandboxUntilItEnds) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    Fixture f;
    f.SetUp();
    if (testing::Test::HasFatalFailure()) return;
    // Neither the guest's shutdown nor SIGTERM ends this VMM.
    std::ofstream(f.dir.Sub("control.json"))
        << R"({"sbox-1": {"ignore_sigterm": true, "agent": {"Shutdown": {"refuse": "busy"}}}})";
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 60s);
    ASSERT_FALSE(f.handler->Start(ctx, f.config("sbox-1", {"/bin/busybox", "sleep", "60"})));
    const auto s = f.handler->instance("sbox-1")->snapshot();
    const std::string bundle = f.dir.Sub("root/containers/sbox-1");
    const std::string runtimeDir = firecrackerproto::HostRuntimeDirectory(f.dir.Sub("run"), "sbox-1");
    const std::string storage = f.dir.Sub("fs/.firecracker/sbox-1");

    static std::atomic<int> kills{0};
    firecrackerKill = [](pid_t pid, int sig) -> int {
      if (sig != SIGKILL) return ::kill(pid, sig);
      kills++;
      return 0;
    };
    firecrackerKillWait = 100ms;
    util::ScopeGuard restore([] {
      firecrackerKill = ::kill;
      firecrackerKillWait = 1000ms;
    });
    auto err = f.handler->Delete(ctx, "sbox-1");
    EXPECT_EQ(err.Message(), "stop Firecracker sandbox sbox-1: VMM pid " + std::to_string(s.PID) +
                                 " did not exit after SIGKILL");
    EXPECT_GE(kills.load(), 1);
    EXPECT_TRUE(firecrackerProcessMatches(s.PID, f.handler->binary(), s.APIPath, s.ID));
    EXPECT_TRUE(f.handler->instance("sbox-1"));
    EXPECT_EQ(f.handler->List(ctx)->size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(firecrackerStatePath(bundle)));
    EXPECT_TRUE(std::filesystem::exists(runtimeDir + "/api.sock"));
    EXPECT_TRUE(std::filesystem::exists(storage + "/overlay.ext4"));

    // Once SIGKILL takes effect the VMM ends and the next Delete removes everything.
    restore.Fire();
    ASSERT_FALSE(f.handler->Delete(ctx, "sbox-1"));
    EXPECT_FALSE(firecrackerProcessMatches(s.PID, f.handler->binary(), s.APIPath, s.ID));
    EXPECT_FALSE(f.handler->instance("sbox-1"));
    EXPECT_FALSE(std::filesystem::exists(bundle + "/firecracker"));
    EXPECT_FALSE(std::filesystem::exists(runtimeDir));
    EXPECT_FALSE(std::filesystem::exists(storage));
    EXPECT_FALSE(f.handler->Delete(ctx, "sbox-1"));
  });
}


// The requests and agent messages of one sandbox in the fake's log, as "api PATCH /vm Paused" or
// "agent Checkpoint resume".
std::vector<std::string> events(const std::string& log, const std::string& id) {
  std::vector<std::string> out;
  std::istringstream in(*util::ReadFile(log));
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);
    if (j.value("id", "") != id) continue;
    std::string e = j.value("kind", "");
    const auto& body = j.contains("body") ? j["body"] : j["payload"];
    if (e == "api") e += " " + j.value("method", "") + " " + j.value("path", "");
    if (e == "agent") e += " " + j.value("type", "");
    if (body.is_object() && body.contains("state") && body["state"].is_string()) e += " " + body["state"].get<std::string>();
    if (body.is_object() && body.contains("outcome")) e += " " + body["outcome"].get<std::string>();
    out.push_back(e);
  }
  return out;
}

// Whether `want` appears in `got` in this order, other entries between them.
bool inOrder(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  size_t i = 0;
  for (const auto& e : got) {
    if (i < want.size() && e == want[i]) i++;
  }
  return i == want.size();
}

std::string joined(const std::vector<std::string>& v) { return util::JoinStrings(v, "\n"); }

TEST(FirecrackerCheckpoint, LeavesRunningThenSoftDirtyFromTheBaseThenStops) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    Fixture f;
    f.mode = "incremental";
    f.SetUp();
    if (testing::Test::HasFatalFailure()) return;
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 60s);
    ASSERT_FALSE(f.handler->Start(ctx, f.config("sbox-1", {"/bin/busybox", "sleep", "60"})));
    CheckpointConfig cp{.ID = "sbox-1", .Directory = f.dir.Sub("cp/one"), .CgroupPath = f.cgroup,
                        .Compress = true, .LeaveRunning = true};
    auto err = f.handler->Checkpoint(ctx, cp);
    ASSERT_FALSE(err) << err.Message();
    auto log = events(f.dir.Sub("requests.log"), "sbox-1");
    EXPECT_TRUE(inOrder(log, {"agent Flush", "api PATCH /vm Paused", "api PUT /snapshot/create",
                              "api PATCH /vm Resumed", "agent Checkpoint resume"}))
        << joined(log);
    auto one = openFirecrackerCheckpoint(cp.Directory);
    ASSERT_TRUE(one) << one.error().Message();
    EXPECT_EQ(one->Manifest->SnapshotType, "Full");
    EXPECT_EQ(one->Manifest->MemorySize, int64_t(512) << 20);
    EXPECT_EQ(one->Manifest->Compat->Vcpus, 1u);
    EXPECT_EQ((*f.handler->List(ctx))[0].Status, "running");
    const std::string bundle = f.dir.Sub("root/containers/sbox-1");
    EXPECT_EQ(readFirecrackerState(bundle)->BaseMemoryPath, cp.Directory + "/memory");

    // The next one starts from that memory.
    cp.Directory = f.dir.Sub("cp/two");
    ASSERT_FALSE(f.handler->Checkpoint(ctx, cp));
    auto two = openFirecrackerCheckpoint(cp.Directory);
    ASSERT_TRUE(two) << two.error().Message();
    EXPECT_EQ(two->Manifest->SnapshotType, "SoftDirty");
    EXPECT_EQ(two->Manifest->BaseMemory, "one");
    EXPECT_EQ(readFirecrackerState(bundle)->BaseMemoryPath, cp.Directory + "/memory");

    // Without LeaveRunning the sandbox ends with 0.
    cp.Directory = f.dir.Sub("cp/three");
    cp.LeaveRunning = false;
    ASSERT_FALSE(f.handler->Checkpoint(ctx, cp));
    auto exit = f.handler->Wait(ctx, "sbox-1");
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->ExitCode, 0);
    EXPECT_TRUE(openFirecrackerCheckpoint(cp.Directory));
    auto state = readFirecrackerState(bundle);
    EXPECT_TRUE(state->Exited);
    EXPECT_EQ(state->ExitCode, 0);
    EXPECT_EQ(f.handler->Checkpoint(ctx, cp).Message(), "Firecracker sandbox sbox-1 is not running");
    ASSERT_FALSE(f.handler->Delete(ctx, "sbox-1"));
  });
}

TEST(FirecrackerCheckpoint, FailuresResumeTheVMAndTellTheGuest) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    Fixture f;
    f.SetUp();
    if (testing::Test::HasFatalFailure()) return;
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 60s);
    ASSERT_FALSE(f.handler->Start(ctx, f.config("sbox-1", {"/bin/busybox", "sleep", "60"})));
    auto inst = f.handler->instance("sbox-1");

    // The snapshot fails: components gone, VM resumed, guest told, lineage lost.
    std::ofstream(f.dir.Sub("control.json"))
        << R"({"sbox-1": {"api": {"PUT /snapshot/create": {"status": 400, "body": "disk full"}}}})";
    CheckpointConfig cp{.ID = "sbox-1", .Directory = f.dir.Sub("cp1"), .CgroupPath = f.cgroup, .LeaveRunning = true};
    auto err = f.handler->Checkpoint(ctx, cp);
    EXPECT_TRUE(err.Message().starts_with("create Firecracker Full snapshot for sbox-1: ")) << err.Message();
    EXPECT_NE(err.Message().find("disk full"), std::string::npos) << err.Message();
    EXPECT_TRUE(std::filesystem::is_empty(cp.Directory));
    auto log = events(f.dir.Sub("requests.log"), "sbox-1");
    EXPECT_TRUE(inOrder(log, {"api PATCH /vm Paused", "api PUT /snapshot/create", "api PATCH /vm Resumed",
                              "agent Checkpoint error"}))
        << joined(log);
    EXPECT_TRUE(inst->snapshot().BaseMemoryLineageLost);
    EXPECT_FALSE(inst->done());

    // The resume fails: the directory stays sealed and the undo resumes once more.
    std::ofstream(f.dir.Sub("requests.log"), std::ios::trunc) << "";
    std::ofstream(f.dir.Sub("control.json"))
        << R"({"sbox-1": {"api": {"PATCH /vm Resumed": {"status": 400, "body": "busy", "once": true}}}})";
    cp.Directory = f.dir.Sub("cp2");
    err = f.handler->Checkpoint(ctx, cp);
    EXPECT_TRUE(err.Message().starts_with("resume Firecracker sandbox sbox-1: ")) << err.Message();
    EXPECT_TRUE(openFirecrackerCheckpoint(cp.Directory));
    log = events(f.dir.Sub("requests.log"), "sbox-1");
    EXPECT_TRUE(inOrder(log, {"api PUT /snapshot/create", "api PATCH /vm Resumed", "api PATCH /vm Resumed",
                              "agent Checkpoint error"}))
        << joined(log);
    EXPECT_FALSE(inOrder(log, {"agent Checkpoint resume"}))
        << joined(log);
    EXPECT_EQ(readFirecrackerState(f.dir.Sub("root/containers/sbox-1"))->BaseMemoryPath, cp.Directory + "/memory");

    // A Flush that never answers costs its 2 s and no more; a SoftDirty in mode "full" is refused.
    std::ofstream(f.dir.Sub("control.json")) << R"({"sbox-1": {"agent": {"Flush": {"hang": true}}}})";
    cp.Directory = f.dir.Sub("cp3");
    const auto before = std::chrono::steady_clock::now();
    ASSERT_FALSE(f.handler->Checkpoint(ctx, cp));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    cp.SnapshotType = "SoftDirty";
    EXPECT_EQ(f.handler->Checkpoint(ctx, cp).Message(),
              "Firecracker sandbox sbox-1: snapshot type \"SoftDirty\" requires checkpoint_mode = "
              "\"incremental\" (currently \"full\")");
    EXPECT_EQ(f.handler->Checkpoint(ctx, {.ID = "sbox-none", .Directory = f.dir.Sub("cp4")}).Message().empty(),
              false);
    ASSERT_FALSE(f.handler->Delete(ctx, "sbox-1"));
  });
}

TEST(FirecrackerRestore, RestoresIntoNewSandboxesAndRefusesWhatDoesNotFit) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    Fixture f;
    f.SetUp();
    if (testing::Test::HasFatalFailure()) return;
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 60s);
    // The workload waits for /go, made only once the checkpoint has been taken.
    auto start = f.config("sbox-1", {"/bin/sh", "-c", "while [ ! -e /go ]; do sleep 0.05; done; exit 7"});
    ASSERT_FALSE(f.handler->Start(ctx, start));
    const std::string dir = f.dir.Sub("cp");
    ASSERT_FALSE(f.handler->Checkpoint(ctx, {.ID = "sbox-1", .Directory = dir, .CgroupPath = f.cgroup}));
    ASSERT_EQ(f.handler->Wait(ctx, "sbox-1")->ExitCode, 0);
    std::ofstream(f.dir.Sub("rootfs/go")) << "";

    // Twice from one directory, each with its own address.
    for (const std::string id : {"sbox-2", "sbox-3"}) {
      SCOPED_TRACE(id);
      auto c = f.config(id, {"/bin/true"});
      c.Network->Ip = id == "sbox-2" ? "10.213.0.22" : "10.213.0.33";
      v1::KeyValue colour;
      colour.set_key("COLOUR");
      colour.set_value("blue");
      c.Envs = {colour};
      c.CheckpointDir = dir;
      auto err = f.handler->Restore(ctx, c);
      ASSERT_FALSE(err) << err.Message();
      auto log = events(f.dir.Sub("requests.log"), id);
      EXPECT_TRUE(inOrder(log, {"api PUT /snapshot/load", "agent SetNetwork", "agent Checkpoint restore"}))
          << joined(log);
      const std::string bundle = f.dir.Sub("root/containers/" + id);
      auto state = readFirecrackerState(bundle);
      ASSERT_TRUE(state);
      EXPECT_TRUE(state->Configured);
      EXPECT_EQ(state->BaseMemoryPath, dir + "/memory");
      EXPECT_TRUE(state->BaseMemoryIncremental);
      EXPECT_EQ(state->MemoryMiB, 512u);
      EXPECT_EQ(*util::ReadFile(bundle + "/runtime.json"), R"({"runtime":"firecracker"})");
      std::istringstream in(*util::ReadFile(f.dir.Sub("requests.log")));
      bool address = false, environment = false;
      for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line);
        if (j.value("id", "") != id || j.value("kind", "") != "agent") continue;
        if (j["type"] == "SetNetwork") address = j["payload"].dump().find(c.Network->Ip) != std::string::npos;
        if (j["type"] == "Checkpoint") environment = j["payload"].dump().find("COLOUR=blue") != std::string::npos;
      }
      EXPECT_TRUE(address);
      EXPECT_TRUE(environment);
      // The recorded workload runs again.
      auto exit = f.handler->Wait(ctx, id);
      ASSERT_TRUE(exit);
      EXPECT_EQ(exit->ExitCode, 7);
    }

    // Refusals: a taken ID, an altered vmstate, a load the VMM refuses; none leaves anything.
    auto c = f.config("sbox-2", {"/bin/true"});
    c.CheckpointDir = dir;
    EXPECT_EQ(f.handler->Restore(ctx, c).Message(), "Firecracker sandbox sbox-2 already exists");
    c.ID = "sbox-4";
    std::ofstream(f.dir.Sub("control.json"))
        << R"({"sbox-4": {"api": {"PUT /snapshot/load": {"status": 400, "body": "bad snapshot"}}}})";
    auto err = f.handler->Restore(ctx, c);
    EXPECT_TRUE(err.Message().starts_with("load Firecracker checkpoint for sbox-4: ")) << err.Message();
    EXPECT_FALSE(f.handler->instance("sbox-4"));
    EXPECT_FALSE(std::filesystem::exists(f.dir.Sub("root/containers/sbox-4/firecracker")));
    EXPECT_FALSE(std::filesystem::exists(f.dir.Sub("fs/.firecracker/sbox-4")));
    EXPECT_FALSE(std::filesystem::exists(firecrackerproto::HostRuntimeDirectory(f.dir.Sub("run"), "sbox-4")));
    std::ofstream(f.dir.Sub("control.json")) << "{}";
    std::ofstream(dir + "/vmstate", std::ios::app) << " ";
    err = f.handler->Restore(ctx, c);
    EXPECT_TRUE(err.Message().starts_with("verify Firecracker checkpoint " + dir + ": ")) << err.Message();
    EXPECT_FALSE(std::filesystem::exists(f.dir.Sub("root/containers/sbox-4/firecracker")));
    EXPECT_FALSE(std::filesystem::exists(f.dir.Sub("fs/.firecracker/sbox-4")));
    for (const char* id : {"sbox-1", "sbox-2", "sbox-3"}) EXPECT_FALSE(f.handler->Delete(ctx, id));
  });
}


TEST(FirecrackerRestore, AnArchiveRestoresAndMismatchedSharesAreRefused) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    Fixture f;
    f.SetUp();
    if (testing::Test::HasFatalFailure()) return;
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 60s);
    auto mk = testsupport::RunCommand(
        {"mkfs.erofs", "--quiet", "--all-root", f.dir.Sub("root.erofs"), f.dir.Sub("rootfs")});
    ASSERT_TRUE(mk.ok()) << mk.output;
    auto start = f.config("sbox-1", {"/bin/busybox", "sleep", "60"});
    start.Rootfs = f.dir.Sub("root.erofs");
    ASSERT_FALSE(f.handler->Start(ctx, start));
    const std::string dir = f.dir.Sub("cp");
    ASSERT_FALSE(f.handler->Checkpoint(ctx, {.ID = "sbox-1", .Directory = dir, .CgroupPath = f.cgroup}));

    // The same components as an archive: memory and writable layer sparse, all hole.
    const std::string v1 = f.dir.Sub("v1");
    std::filesystem::create_directories(v1);
    nlohmann::json spec{
        {"gzip", true},
        {"entries",
         {{{"name", ".corvalod-checkpoint-format"}, {"data", "1\n"}},
          {{"name", "vmstate"}, {"data", *util::ReadFile(dir + "/vmstate")}},
          {{"name", "memory"}, {"length", int64_t(512) << 20}, {"extents", nlohmann::json::array()}},
          {{"name", "overlay.ext4"}, {"length", int64_t(64) << 20}, {"extents", {{0, 4096}}}}}}};
    auto made = testsupport::RunCommand(
        {"python3", CHECKPOINT_ARCHIVE_SCRIPT, nlohmann::json{{v1 + "/checkpoint.img", spec}}.dump()});
    ASSERT_TRUE(made.ok()) << made.output;
    auto c = f.config("sbox-2", {"/bin/true"});
    c.Rootfs = start.Rootfs;
    c.CheckpointDir = v1;
    auto err = f.handler->Restore(ctx, c);
    ASSERT_FALSE(err) << err.Message();
    auto state = readFirecrackerState(f.dir.Sub("root/containers/sbox-2"));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->Vcpus, 0u);
    EXPECT_EQ(state->MemoryMiB, 512u);
    EXPECT_EQ(state->BaseMemoryPath, f.dir.Sub("root/containers/sbox-2/firecracker/memory"));

    // An archive into a sandbox with virtio-fs, a directory checkpoint without one into a
    // virtio-fs root: refused, nothing left.
    c = f.config("sbox-3", {"/bin/true"});
    c.CheckpointDir = v1;
    EXPECT_EQ(f.handler->Restore(ctx, c).Message(),
              "Firecracker checkpoint virtio-fs layout does not match the restore rootfs and mounts");
    EXPECT_FALSE(std::filesystem::exists(f.dir.Sub("fs/.firecracker/sbox-3")));
    EXPECT_FALSE(std::filesystem::exists(f.dir.Sub("root/containers/sbox-3/firecracker")));
    // A guest that refuses SetNetwork: the VM is stopped and everything removed.
    std::ofstream(f.dir.Sub("control.json"))
        << R"({"sbox-4": {"agent": {"SetNetwork": {"refuse": "no such device"}}}})";
    c = f.config("sbox-4", {"/bin/true"});
    c.Rootfs = start.Rootfs;
    c.CheckpointDir = dir;
    err = f.handler->Restore(ctx, c);
    EXPECT_TRUE(err.Message().starts_with("configure restored Firecracker network: ")) << err.Message();
    EXPECT_FALSE(f.handler->instance("sbox-4"));
    EXPECT_FALSE(std::filesystem::exists(f.dir.Sub("fs/.firecracker/sbox-4")));
    EXPECT_FALSE(std::filesystem::exists(firecrackerproto::HostRuntimeDirectory(f.dir.Sub("run"), "sbox-4")));
    for (const char* id : {"sbox-1", "sbox-2"}) EXPECT_FALSE(f.handler->Delete(ctx, id));
  });
}

}  // namespace
}  // namespace corvalod::runtime::firecracker

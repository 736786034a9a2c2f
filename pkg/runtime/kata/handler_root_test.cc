// The handler against a real shim v2 peer: Debian's containerd-shim-runc-v2 behind the wrapper of
// test/fakes/kata (which writes "shim.pid"), the fake sandbox logger, real overlays, a real TAP
// and runc containers from a busybox root, all in the test's own namespaces with /run a tmpfs.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "internal/util/path.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "pkg/networkmanager/netlink/netlink.h"
#include "pkg/runtime/bundle_loader.h"
#include "pkg/runtime/kata/handler.h"
#include "pkg/runtime/kata/network.h"
#include "test/support/files.h"
#include "test/support/fixtures.h"
#include "test/support/garbage_bin.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::kata {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Kills every process whose working directory lies under `dir` (the shims and tasks of a test
// that failed half-way; a shim works in its bundle).
void killProcessesUnder(const std::string& dir) {
  // A process's working directory is read from its /proc/<pid>/cwd link, so shims are found even
  // when no handler has them registered.
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    // Only names made of digits are processes. The check also keeps std::stoi below from throwing
    // on entries such as "self" or "meminfo".
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const std::string cwd = fs::read_symlink(e.path() / "cwd", ec).string();
    // A process may end between the listing and the read of its link; the error code then skips it
    // instead of throwing. The added "/" keeps a sibling out: for "/tmp/a", a process in
    // "/tmp/a/root" is killed and one in "/tmp/ab" is not.
    if (!ec && cwd.rfind(dir + "/", 0) == 0) ::kill(std::stoi(pid), SIGKILL);
  }
}

// The fake Kata shim wraps this very program, which in turn runs the containers with runc; if
// either is absent the tests skip instead of failing.
bool havePeer() { return fs::exists("/usr/bin/containerd-shim-runc-v2") && util::LookPath("runc"); }

// Everything one test needs inside its isolated child.
struct World {
  // Must stay the first member: the paths below are built from it in declaration order, and it is
  // destroyed last, after the handler and the loader that work inside it.
  testsupport::TempDir dir;
  std::string root = dir.Sub("root");
  std::string sandboxRoot = dir.Sub("root/containers");
  std::string knobs = dir.Sub("knobs");
  std::string rootfs = dir.Sub("busybox");
  // The parent of the cgroups of all sandboxes in one test: config() puts each under
  // "<cgroup>/<id>", and the destructor removes the whole tree at once.
  std::string cgroup = "/corvalod-kata-test-" + std::to_string(::getpid());
  std::shared_ptr<BundleLoader> loader;
  std::unique_ptr<Handler> h;

  // Prepares the host side before the handler is built, since Handler::New checks the host at
  // once. gtest's ASSERT macros cannot be used in a constructor, so a failure here is only
  // recorded; the tests therefore check w.h before they use it.
  World() {
    fs::create_directories(knobs);
    fs::create_directories("/run/containerd");
    fs::create_directories("/run/kata-containers");
    // The host check asks for a regular file at the configuration path.
    std::ofstream(dir.Sub("configuration.toml")) << "# kata\n";
    ::setenv("CORVALOD_FAKE_KATA_SHIM_KNOBS", knobs.c_str(), 1);
    std::string why;
    EXPECT_TRUE(testsupport::MakeBusyboxRootfs(rootfs, &why)) << why;
    auto nl = netlink::Handle::Open();
    EXPECT_TRUE(nl);
    // The TAP that config() names for each sandbox has to exist before the first Start. LinkAddTap
    // returns an error object, so false means the link was added.
    EXPECT_FALSE((*nl)->LinkAddTap(netlink::TapOptions{.name = "ktap0"}));
    auto l = NewBundleLoader("", sandboxRoot);
    EXPECT_TRUE(l) << l.error().Message();
    loader = *l;
    h = newHandler();
  }
  // The order matters: Delete stops the sandboxes the handler still knows, the kill catches the
  // processes it does not know, and the cgroup tree comes last because the kernel refuses to
  // remove a cgroup that still holds processes.
  ~World() {
    if (h) {
      // A List that fails counts as an empty one, so the clean-up below still runs.
      for (const auto& s : h->List(util::Background()).value_or(std::vector<State>{})) {
        (void)h->Delete(util::Background(), s.ID);
      }
    }
    killProcessesUnder(dir.path());
    testsupport::RemoveCgroupTree(cgroup);
  }

  // Each call builds a handler over the same root and sandbox root. A second call thus stands for
  // a restart of the service: it recovers from the bundles the earlier handler left. Returns null
  // on failure, with the reason recorded.
  std::unique_ptr<Handler> newHandler(std::shared_ptr<util::GarbageBin> garbage = nullptr) {
    config::Config cfg;
    cfg.RootDir = root;
    cfg.PluginConfig.RuntimeConfig.Kata.ConfigPath = dir.Sub("configuration.toml");
    // The check asks only for a character device, which /dev/null is, so the tests run on hosts
    // without KVM.
    cfg.PluginConfig.RuntimeConfig.Kata.KVMDevice = "/dev/null";
    cfg.PluginConfig.RuntimeConfig.Kata.DANConfigDir = dir.Sub("dans");
    cfg.PluginConfig.RuntimeConfig.Kata.LoggerBinary = FAKE_SANDBOX_LOGGER_PATH;
    auto made = Handler::New(FAKE_KATA_SHIM_PATH, loader, cfg, std::move(garbage));
    EXPECT_TRUE(made) << made.error().Message();
    if (!made) return nullptr;
    (*made)->mutableFields().omitRuntimeOptions = true;
    // The move is needed because the unique_ptr inside the Result cannot be copied.
    return std::move(*made);
  }

  // A configuration that starts as it stands; tests change single fields of it to provoke
  // failures. The TAP, address and gateway are the same for every ID, so two sandboxes of one test
  // share them.
  StartConfig config(const std::string& id) const {
    StartConfig c;
    c.ID = id;
    c.Rootfs = rootfs;
    // The trap before the greeting: the container's init takes a signal from outside its pid
    // namespace only once it has a handler, and the tests signal it once they read "hi".
    c.Command = {"/bin/sh", "-c", "trap 'exit 3' TERM; echo hi; while :; do sleep 0.1; done"};
    c.CgroupPath = cgroup + "/" + id;
    v1::LinuxSandboxResources r;
    // 256 << 20 is 268435456 bytes, or 256 MiB. The limit must be set: expectNoLeftovers tells the
    // full config.json from the reduced one by its presence.
    r.set_memory_limit_in_bytes(256 << 20);
    c.Resources = r;
    networkmanager::NetResource n;
    n.SchemaVersion = networkmanager::NetResourceSchemaVersion;
    n.EndpointType = "tap";
    n.Interface = networkmanager::HostInterface{.Name = "ktap0"};
    n.Ip = "10.0.0.7";
    n.Mask = {255, 255, 255, 0};
    n.Gateway = "10.0.0.1";
    // The last four bytes repeat the IP address, 10.0.0.7.
    n.GuestMAC = {0x02, 0xfc, 10, 0, 0, 7};
    c.Network = n;
    // Output goes to one file per sandbox; the tests read it to learn that the container is up.
    c.Stdout = dir.Sub(id + ".out");
    c.Stderr = dir.Sub(id + ".err");
    return c;
  }
  std::string bundle(const std::string& id) const { return sandboxRoot + "/" + id; }
  // Tells the fake shim how to behave for one sandbox, through a file named by its ID in the
  // folder the environment variable points to. Has to be written before Start.
  void setKnob(const std::string& id, const std::string& text) const {
    std::ofstream(knobs + "/" + id) << text;
  }

  // Nothing of `id` is left but (perhaps) its bundle directory with the full config.json; after
  // an orderly stop the shim's "shim.pid" and "address" may stay.
  void expectNoLeftovers(const std::string& id, bool orderly = false) const {
    EXPECT_FALSE(h->shim(id)) << id;
    const std::string b = bundle(id);
    EXPECT_FALSE(fs::exists(b + "/kata-network.json")) << id;
    for (const char* f : {"shim.pid", "address"}) {
      // Without an orderly stop these two files must be gone, because a later recovery would take
      // them for the state of a shim.
      if (!orderly) {
        EXPECT_FALSE(fs::exists(b + "/" + f)) << id << ": " << f;
      }
    }
    EXPECT_FALSE(fs::exists(dir.Sub("dans/" + id + ".json"))) << id;
    // The bundle path is searched for anywhere in the mount point, so an ID must not be the
    // beginning of another ID that is still mounted: "k1" would also find the mounts of "k10".
    for (const auto& m : testsupport::MountPoints()) {
      EXPECT_EQ(m.find(b), std::string::npos) << m;
    }
    // A start that failed early may have written no config.json, which is fine. One that exists
    // must hold the memory limit.
    if (fs::exists(b + "/config.json")) {
      auto spec = nlohmann::json::parse(testsupport::ReadText(b + "/config.json"));
      EXPECT_TRUE(spec.contains(nlohmann::json::json_pointer("/linux/resources/memory/limit")))
          << id << ": the reduced config.json was left";
    }
  }
};

// Whether a shim left its socket in containerd's socket folder. No folder means no sockets; a
// folder that cannot be read counts as holding some, since is_empty answers false on an error.
bool shimSockets() {
  std::error_code ec;
  return fs::exists("/run/containerd/s", ec) && !fs::is_empty("/run/containerd/s", ec);
}

// The whole life of one sandbox in order: started, listed as running, ended by a signal while a
// Wait is pending, and deleted, after which the handler no longer knows it.
TEST(KataHandlerRoot, StartListWaitDelete) {
  CORVALOD_REQUIRE_ROOT();
  if (!havePeer()) GTEST_SKIP() << "containerd-shim-runc-v2 or runc is not installed";
  // A failed ASSERT returns from the lambda only, so the World is still destroyed and cleans up.
  testsupport::RunIsolated([] {
    World w;
    ASSERT_TRUE(w.h);
    auto ctx = util::Background();
    const auto c = w.config("k1");
    auto started = w.h->Start(ctx, c);
    // An errord::Error is true when it holds a failure, so ASSERT_FALSE means success here. A
    // Result is the other way round: true means it holds a value. The shim's log is printed
    // because it tells more than the error alone.
    ASSERT_FALSE(started) << started.Message() << "\n" << testsupport::ReadText(w.bundle("k1") + "/log");
    EXPECT_EQ(testsupport::ReadText(w.bundle("k1") + "/runtime.json"), R"({"runtime":"kata"})");
    auto shim = w.h->shim("k1");
    ASSERT_TRUE(shim);
    EXPECT_TRUE(kataShimCmdlineMatches(shim->pid, FAKE_KATA_SHIM_PATH, "k1"));

    auto listed = w.h->List(ctx);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].ID, "k1");
    EXPECT_EQ((*listed)[0].Status, "running");
    const int64_t taskPid = (*listed)[0].InitProcessPid;
    EXPECT_GT(taskPid, 0);
    // List gives the container's init process, not the shim that manages it; the signal below
    // relies on this.
    EXPECT_NE(taskPid, shim->pid);

    // Starts as an error, so the check after the join fails unless Wait really delivered an exit.
    errord::Result<Exit> exit = errord::Error::New("not waited");
    std::thread waiter([&] { exit = w.h->Wait(ctx, "k1"); });
    // Up to 300 rounds of 10 ms, about 3 seconds, for the greeting. It shows that the trap is set,
    // so the signal cannot come too early.
    for (int i = 0; i < 300 && testsupport::ReadText(c.Stdout).empty(); i++) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(testsupport::ReadText(c.Stdout), "hi\n");
    // The shell runs its trap once the current "sleep 0.1" returns, so the exit follows within
    // about a tenth of a second.
    ASSERT_EQ(::kill(static_cast<pid_t>(taskPid), SIGTERM), 0);
    waiter.join();
    ASSERT_TRUE(exit) << exit.error().Message();
    // The 3 comes from the trap, which proves that the container's own exit code travels through
    // the shim to the caller.
    EXPECT_EQ(exit->ExitCode, 3);
    // A time that was never filled in, such as the epoch, would fail this.
    EXPECT_LT(std::chrono::system_clock::now() - exit->ExitedAt, 60s);

    ASSERT_FALSE(w.h->Delete(ctx, "k1"));
    // With a timeout of zero this only looks, without waiting: the shim must already be gone when
    // Delete returns.
    EXPECT_TRUE(waitForKataProcess(shim->pid, 0ms) == false);
    EXPECT_FALSE(shimSockets());
    w.expectNoLeftovers("k1", true);
    EXPECT_TRUE(w.h->List(ctx)->empty());
    // After Delete the sandbox is unknown, which Wait reports as an error and not as an exit.
    auto gone = w.h->Wait(ctx, "k1");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().Message(), "kata shim for k1 is not available");
  });
}

// With a bin, the writable layer the guest filled only moves into it at Delete; without one it is
// removed in place. The shared folder lies on /run, a memory file system: it goes in place either
// way, so that its pages stop charging the sandbox's cgroup.
TEST(KataHandlerRoot, DeleteMovesTheFilledUpperFolderIntoTheBin) {
  CORVALOD_REQUIRE_ROOT();
  if (!havePeer()) GTEST_SKIP() << "containerd-shim-runc-v2 or runc is not installed";
  testsupport::RunIsolated([] {
    World w;
    ASSERT_TRUE(w.h);
    auto bin = testsupport::OpenBin({w.root + "/_garbage"});
    ASSERT_TRUE(bin);
    // The bin offers no folder on a memory file system, so there would be nothing to move into.
    if (bin->Dirs().empty()) GTEST_SKIP() << "the temporary folder is on a memory file system";
    auto ctx = util::Background();
    // The run without a bin comes first, so the one entry counted in the second run can only be
    // that run's own.
    for (const bool withBin : {false, true}) {
      SCOPED_TRACE(withBin ? "with a bin" : "without a bin");
      w.h = w.newHandler(withBin ? bin : nullptr);
      ASSERT_TRUE(w.h);
      const std::string id = withBin ? "k-binned" : "k-in-place";
      StartConfig c = w.config(id);
      // The command ends by itself with code 0 and leaves a file in the writable layer, by which
      // the moved folder is recognised.
      c.Command = {"/bin/sh", "-c", "mkdir -p /filled/a && echo x > /filled/a/f"};
      auto started = w.h->Start(ctx, c);
      ASSERT_FALSE(started) << started.Message();
      auto exit = w.h->Wait(ctx, id);
      ASSERT_TRUE(exit) << exit.error().Message();
      ASSERT_EQ(exit->ExitCode, 0);
      // The test fills the shared folder itself, so that Delete has something to remove there.
      const std::string shared = std::string(kataSharedRoot) + "/" + id;
      fs::create_directories(shared + "/guest");
      std::ofstream(shared + "/guest/file") << "x";

      ASSERT_FALSE(w.h->Delete(ctx, id));
      w.expectNoLeftovers(id, true);
      EXPECT_FALSE(fs::exists(w.bundle(id) + "/rootfs-upper"));
      EXPECT_FALSE(fs::exists(shared));
      // The shared folder is named by the sandbox's ID; no entry of that name in the bin means it
      // was not moved there.
      EXPECT_TRUE(testsupport::Binned(*bin, id).empty());
      const auto upper = testsupport::Binned(*bin, "rootfs-upper");
      if (withBin) {
        ASSERT_EQ(upper.size(), 1u);
        // Reading the file through the bin shows that the layer arrived whole, not as an emptied
        // folder.
        EXPECT_EQ(testsupport::ReadText(upper[0] + "/filled/a/f"), "x\n");
      } else {
        EXPECT_TRUE(upper.empty());
      }
    }
  });
}

// Each case breaks one step of Start and expects both the error of that step and a full rollback.
// All cases share one handler, so a leftover of one could also disturb the next.
TEST(KataHandlerRoot, StartFailuresLeaveNothing) {
  CORVALOD_REQUIRE_ROOT();
  if (!havePeer()) GTEST_SKIP() << "containerd-shim-runc-v2 or runc is not installed";
  testsupport::RunIsolated([] {
    World w;
    ASSERT_TRUE(w.h);
    // A case spoils the start through `edit` (the configuration), `knob` (the fake shim's
    // behaviour) or one of the two flags (the handler's own fields). A null `edit` or an empty
    // `knob` changes nothing.
    struct Case {
      std::string id;
      std::function<void(StartConfig&)> edit;
      std::string knob;
      std::string want;  // a part of the error text
      bool relativeLogger = false;
      bool sendOptions = false;
    };
    // The process IDs "0" and "-3" are numbers but name no process, while "abc" is no number; all
    // three get the same error. In "e-create" the shim is already running when the runtime options
    // it cannot decode make Create fail, so the rollback has to stop a live shim.
    const std::vector<Case> cases = {
        {"e-rootfs", [](StartConfig& c) { c.Rootfs.clear(); }, "", "kata rootfs is required"},
        {"e-kind", [](StartConfig& c) { c.Rootfs = "/dev/null"; }, "",
         "Kata rootfs /dev/null must be a directory or regular EROFS image"},
        {"e-cgroup", [](StartConfig& c) { c.CgroupPath.clear(); }, "", "generate OCI bundle: "},
        {"e-logger", nullptr, "", R"(prepare task logger: logger binary path "sandbox-logger" is not absolute)",
         true},
        {"e-fail", nullptr, "fail", "shim start: exit status 1: fake shim refuses to start"},
        {"e-noaddr", nullptr, "no-address", "shim returned an empty address: "},
        {"e-pid0", nullptr, "bad-pid 0", R"(invalid shim pid "0")"},
        {"e-pidneg", nullptr, "bad-pid -3\n", R"(invalid shim pid "-3")"},
        {"e-pidtext", nullptr, "bad-pid abc", R"(invalid shim pid "abc")"},
        {"e-create", nullptr, "", "kata task create: ", false, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.id);
      StartConfig sc = w.config(c.id);
      if (c.edit) c.edit(sc);
      if (!c.knob.empty()) w.setKnob(c.id, c.knob);
      // The fields belong to the shared handler, so both are put back right after Start and before
      // any check can leave the loop.
      auto& f = w.h->mutableFields();
      const std::string logger = f.loggerBinary;
      if (c.relativeLogger) f.loggerBinary = "sandbox-logger";
      f.omitRuntimeOptions = !c.sendOptions;
      auto err = w.h->Start(util::Background(), sc);
      f.loggerBinary = logger;
      f.omitRuntimeOptions = true;
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
      // Not an orderly stop: "shim.pid" and "address" must be gone as well.
      w.expectNoLeftovers(c.id);
    }
    EXPECT_FALSE(shimSockets());
  });
}

TEST(KataHandlerRoot, CancelledStartKillsTheCommand) {
  CORVALOD_REQUIRE_ROOT();
  if (!havePeer()) GTEST_SKIP() << "containerd-shim-runc-v2 or runc is not installed";
  testsupport::RunIsolated([] {
    World w;
    ASSERT_TRUE(w.h);
    w.setKnob("e-hang", "hang");
    // The fake shim hangs instead of announcing an address, so Start can only end when these 500
    // ms run out.
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 500ms);
    auto err = w.h->Start(ctx, w.config("e-hang"));
    cancel();
    ASSERT_TRUE(err);
    // Only the beginning is compared; it shows that the start command itself was cut short and not
    // a later step.
    EXPECT_EQ(err.Message().rfind("shim start: ", 0), 0u) << err.Message();
    // The caller's context is over by now, so the rollback cannot have depended on it.
    w.expectNoLeftovers("e-hang");
  });
}

// A shim that dies: Wait says 255 at once, Delete cleans up through the "delete" command, and
// a socket that refuses lists as "unknown".
TEST(KataHandlerRoot, DeadAndUnreachableShims) {
  CORVALOD_REQUIRE_ROOT();
  if (!havePeer()) GTEST_SKIP() << "containerd-shim-runc-v2 or runc is not installed";
  testsupport::RunIsolated([] {
    World w;
    ASSERT_TRUE(w.h);
    auto ctx = util::Background();
    ASSERT_FALSE(w.h->Start(ctx, w.config("k-dead")));
    ASSERT_FALSE(w.h->Start(ctx, w.config("k-refuse")));

    // The refusing socket: the real one moved away, a closed listener's file in its place.
    auto refuse = w.h->shim("k-refuse");
    ASSERT_TRUE(refuse);
    const std::string path(util::TrimPrefix(refuse->address, "unix://"));
    ASSERT_EQ(::rename(path.c_str(), (path + ".away").c_str()), 0);
    {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
      // bind creates the socket file and close leaves it behind, with nobody listening. A connect
      // is then refused, which differs from a missing file.
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
      ::close(fd);
    }
    auto listed = w.h->List(ctx);
    ASSERT_TRUE(listed);
    bool seen = false;
    for (const auto& s : *listed) {
      if (s.ID != "k-refuse") continue;
      seen = true;
      EXPECT_EQ(s.Status, "unknown");
      // The task cannot be asked for its own process ID, so the shim's stands in for it.
      EXPECT_EQ(s.InitProcessPid, refuse->pid);
      EXPECT_FALSE(s.Created.empty());
    }
    EXPECT_TRUE(seen);
    // Puts the real socket back over the dead file, so that the Delete at the end can stop this
    // shim in an orderly way.
    ASSERT_EQ(::rename((path + ".away").c_str(), path.c_str()), 0);

    auto dead = w.h->shim("k-dead");
    ASSERT_TRUE(dead);
    ASSERT_EQ(::kill(dead->pid, SIGKILL), 0);
    // Waits up to 10 seconds for the kill to take effect; otherwise the Wait below could still
    // find a live shim.
    EXPECT_FALSE(waitForKataProcess(dead->pid, 10s));
    auto exit = w.h->Wait(ctx, "k-dead");
    ASSERT_TRUE(exit) << exit.error().Message();
    // The true exit code was lost with the shim, so 255 stands for an unknown one.
    EXPECT_EQ(exit->ExitCode, 255);
    auto err = w.h->Delete(ctx, "k-dead");
    EXPECT_FALSE(err) << err.Message();
    // A dead shim cannot tidy up after itself, so here its state files must be gone too, unlike
    // for "k-refuse" below.
    w.expectNoLeftovers("k-dead");
    ASSERT_FALSE(w.h->Delete(ctx, "k-refuse"));
    w.expectNoLeftovers("k-refuse", true);
    EXPECT_FALSE(shimSockets());
  });
}

// A new handler registers the live shim again, cleans the dead one's bundle, leaves another
// runtime's, and never signals a foreign process named in "shim.pid".
TEST(KataHandlerRoot, RecoveryAfterRestart) {
  CORVALOD_REQUIRE_ROOT();
  if (!havePeer()) GTEST_SKIP() << "containerd-shim-runc-v2 or runc is not installed";
  testsupport::RunIsolated([] {
    World w;
    ASSERT_TRUE(w.h);
    auto ctx = util::Background();
    ASSERT_FALSE(w.h->Start(ctx, w.config("k-live")));
    ASSERT_FALSE(w.h->Start(ctx, w.config("k-gone")));
    // Both process IDs are noted before the restart, to tell a shim taken over from one started
    // anew.
    const int livePid = w.h->shim("k-live")->pid;
    const int gonePid = w.h->shim("k-gone")->pid;
    ASSERT_EQ(::kill(gonePid, SIGKILL), 0);
    EXPECT_FALSE(waitForKataProcess(gonePid, 10s));

    // The bundle of another runtime, told apart by its "runtime.json"; the file "keep" shows later
    // whether the recovery touched it.
    fs::create_directories(w.bundle("r-other"));
    std::ofstream(w.bundle("r-other") + "/runtime.json") << R"({"runtime":"runc"})";
    std::ofstream(w.bundle("r-other") + "/keep") << "x";
    // A Kata bundle whose "shim.pid" names a process that is not its shim.
    auto foreign = util::Start(ctx, util::Command{.args = {"/bin/sleep", "100"},
                                                  .stdout_to = util::Output::Null(),
                                                  .stderr_to = util::Output::Null()});
    ASSERT_TRUE(foreign);
    fs::create_directories(w.bundle("k-foreign"));
    std::ofstream(w.bundle("k-foreign") + "/runtime.json") << R"({"runtime":"kata"})";
    // The number is valid and the process is alive, so only a look at its command line can tell
    // that it is not the shim.
    std::ofstream(w.bundle("k-foreign") + "/shim.pid") << (*foreign)->Pid() << "\n";

    // The first handler still exists while the second one recovers, and its shims keep running as
    // they would over a restart.
    auto h2 = w.newHandler();
    ASSERT_TRUE(h2);
    auto live = h2->shim("k-live");
    ASSERT_TRUE(live);
    EXPECT_EQ(live->pid, livePid);
    EXPECT_FALSE(h2->shim("k-gone"));
    EXPECT_FALSE(h2->shim("k-foreign"));
    auto listed = h2->List(ctx);
    ASSERT_TRUE(listed);
    // Only "k-live" may be listed: the dead shim, the foreign process and the other runtime's
    // bundle must all stay out.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].Status, "running");

    // The old handler forgets its shims; the new one owns them now.
    w.h = std::move(h2);
    for (const char* f : {"shim.pid", "address"}) {
      EXPECT_FALSE(fs::exists(w.bundle("k-gone") + "/" + f)) << f;
    }
    for (const auto& m : testsupport::MountPoints()) {
      EXPECT_EQ(m.find(w.bundle("k-gone")), std::string::npos) << m;
    }
    EXPECT_TRUE(fs::exists(w.bundle("r-other") + "/keep"));
    EXPECT_TRUE(kataProcessAlive((*foreign)->Pid()));
    // The stale state file is removed although the process it names was left alone.
    EXPECT_FALSE(fs::exists(w.bundle("k-foreign") + "/shim.pid"));
    ASSERT_FALSE(w.h->Delete(ctx, "k-live"));
    w.expectNoLeftovers("k-live", true);
  });
}

// A live shim a new handler cannot re-adopt (its "address" is gone, or its socket refuses) is not
// listed; its Delete still ends it through "shim.pid" and leaves nothing of the sandbox, so a
// caller that finds the sandbox unrecorded can have it deleted all the same.
TEST(KataHandlerRoot, DeleteEndsALiveShimTheRecoveryCouldNotReadopt) {
  CORVALOD_REQUIRE_ROOT();
  if (!havePeer()) GTEST_SKIP() << "containerd-shim-runc-v2 or runc is not installed";
  testsupport::RunIsolated([] {
    World w;
    ASSERT_TRUE(w.h);
    auto ctx = util::Background();
    ASSERT_FALSE(w.h->Start(ctx, w.config("k-noaddr")));
    ASSERT_FALSE(w.h->Start(ctx, w.config("k-refuse")));
    const int noaddrPid = w.h->shim("k-noaddr")->pid;
    const int refusePid = w.h->shim("k-refuse")->pid;
    // Without "address" the new handler has no socket to dial, although the shim is well and
    // "shim.pid" still names it.
    ASSERT_TRUE(fs::remove(w.bundle("k-noaddr") + "/address"));
    const std::string path(util::TrimPrefix(w.h->shim("k-refuse")->address, "unix://"));
    ASSERT_EQ(::rename(path.c_str(), (path + ".away").c_str()), 0);

    w.h = w.newHandler();
    ASSERT_TRUE(w.h);
    auto listed = w.h->List(ctx);
    ASSERT_TRUE(listed);
    // Both shims are alive, yet neither was registered, so Delete cannot find them in the
    // registry.
    EXPECT_TRUE(listed->empty());
    for (const auto& [id, pid] : {std::pair{"k-noaddr", noaddrPid}, {"k-refuse", refusePid}}) {
      SCOPED_TRACE(id);
      // The recovery itself must not have ended the shim; that is left to Delete.
      EXPECT_TRUE(kataProcessAlive(pid));
      auto err = w.h->Delete(ctx, id);
      EXPECT_FALSE(err) << err.Message();
      EXPECT_FALSE(kataProcessAlive(pid));
      // The shim was ended by force here, so its state files must be gone too.
      w.expectNoLeftovers(id);
    }
  });
}

}  // namespace
}  // namespace corvalod::runtime::kata

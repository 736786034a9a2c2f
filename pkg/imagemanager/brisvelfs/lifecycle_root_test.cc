// The life of real daemon processes (the brisvel_fs stand-in) in the test's own mount namespace:
// start and readiness, restart after a kill, deaths and failures during the start, a mount
// request that gives up, unmount with SIGTERM and SIGKILL, recovery of live and dead daemons, a
// busy mount point, Nydus bootstraps and the daemon cgroup.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "pkg/imagemanager/brisvelfs/daemon.h"
#include "test/support/files.h"
#include "test/support/fixtures.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::imagemanager::brisvelfs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ReadText;
using testsupport::ReadTrimmed;
using testsupport::WriteText;

int CountLines(const logging::Capture& cap, const std::string& text) {
  int n = 0;
  for (const auto& l : cap.Lines()) n += l.find(text) != std::string::npos;
  return n;
}

// Polls `pred` for up to 30 s (the machine may be loaded; nothing here waits that long when it
// works).
template <typename P>
bool Eventually(P pred) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool ZeroBlocks(const std::string& path) {
  struct statfs st {};
  return statfs(path.c_str(), &st) == 0 && st.f_blocks == 0;
}

// One image root with its daemons, the stand-in's control directory, and the clean-up of every
// process and mount the stand-in made, whatever the test did.
class World {
 public:
  World() : bin_(ResolveBinPath(BRISVEL_FS_STANDIN)), ctl_(root_.Sub("ctl")) {
    fs::create_directories(ctl_);
    setenv("BRISVEL_STANDIN_CTL", ctl_.c_str(), 1);
  }
  ~World() {
    for (auto& d : made_) d->Close();
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator(ctl_, ec)) {
      const std::string pids = ReadText(dir.path().string() + "/pids");
      for (const auto& pid : util::Split(pids, '\n')) {
        const int n = atoi(std::string(pid).c_str());
        if (n > 0 && fs::read_symlink("/proc/" + std::to_string(n) + "/exe", ec) == bin_) kill(n, SIGKILL);
      }
    }
    testsupport::UnmountBelow(root_.path());
  }

  const std::string& bin() const { return bin_; }
  std::string Knob(const std::string& id, const std::string& knob) const { return ctl_ + "/name-" + id + "/" + knob; }
  void SetKnob(const std::string& id, const std::string& knob, const std::string& value) const {
    fs::create_directories(ctl_ + "/name-" + id);
    WriteText(Knob(id, knob), value);
  }
  int Launches(const std::string& id) const {
    return static_cast<int>(util::Split(ReadText(Knob(id, "launches")), '\n').size()) - 1;
  }

  DaemonMeta Meta(const std::string& id, const std::string& sourceType) const {
    const std::string r = root_.path();
    const std::string d = r + "/daemons/" + id;
    DaemonMeta m{.ID = id, .Name = "name-" + id, .CfgPath = d + "/backend.cfg", .MountPoint = r + "/mnt/" + id,
                 .DaemonDir = d, .DaemonLogPath = d + "/daemon.log", .PidFilePath = d + "/pid",
                 .ImageMetaDir = r + "/image_metas/" + id, .ChunkDBDir = r + "/chunk_db", .SourceType = sourceType};
    if (sourceType == kSourceTypeNydus) {
      m.CacheDir = d + "/cache_dir";
      m.ImageURL = "registry.test/busybox:1";
    } else {
      m.CachePath = d + "/cache";
    }
    for (const auto& dir : {d, m.MountPoint, m.ImageMetaDir, m.ChunkDBDir, r + "/daemon_configs"}) {
      fs::create_directories(dir);
    }
    return m;
  }

  DaemonOptions Options(const std::string& id, const std::string& sourceType = kSourceTypeOSS) const {
    DaemonOptions o;
    o.binPath = bin_;
    o.meta = Meta(id, sourceType);
    o.savedPath = root_.path() + "/daemon_configs/" + id + ".json";
    o.config.BackendType = sourceType;
    o.timings.watchInterval = 100ms;
    return o;
  }

  std::shared_ptr<Daemon> Make(DaemonOptions o) {
    auto d = NewDaemon(std::move(o));
    made_.push_back(d);
    return d;
  }
  std::shared_ptr<Daemon> Make(const std::string& id) { return Make(Options(id)); }

 private:
  testsupport::TempDir root_;
  std::string bin_;
  std::string ctl_;
  std::vector<std::shared_ptr<Daemon>> made_;
};

bool ProcessGone(int pid) {
  std::error_code ec;
  return pid <= 0 || fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).empty();
}

// A process other than `dead` serves. The pid file is read once: the remount removes it before
// its start makes the record Mounting, so two reads could see the dead pid, then none, while the
// state is still the old start's Running.
bool Restarted(const Daemon& d, int dead) {
  const int pid = d.getPid();
  return pid > 0 && pid != dead && d.state.load() == DaemonStateRunning;
}

TEST(DaemonLifecycle, ObjectStoreDaemonServesAndUnmounts) {
  testsupport::RunIsolated([] {
    World w;
    auto o = w.Options("oss1");
    o.config.Oss = OssConfig{.Endpoint = "oss.test", .BucketName = "b", .AccessKeyID = "AKID", .AccessKeySecret = "s3cr3t"};
    WriteText(o.meta.CfgPath, "{}");
    chmod(o.meta.CfgPath.c_str(), 0644);
    w.SetKnob("oss1", "content", "object bytes");
    auto d = w.Make(std::move(o));
    logging::Capture cap;

    ASSERT_FALSE(d->Mount());
    EXPECT_EQ(d->state.load(), DaemonStateRunning);
    EXPECT_TRUE(d->IsAlive());
    EXPECT_TRUE(ZeroBlocks(d->MountPoint()));
    EXPECT_EQ(ReadText(d->MountPoint() + "/name-oss1"), "object bytes");
    // The stand-in saw exactly the command line; the credentials went only into the 0600 file.
    EXPECT_EQ(ReadText(w.Knob("oss1", "argv")), util::JoinStrings(d->buildMountArgs(), "\n") + "\n");
    struct stat st {};
    stat(d->Meta().CfgPath.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_THAT(ReadText(d->Meta().CfgPath), HasSubstr("s3cr3t"));
    EXPECT_EQ(ReadText(d->savedPath()), DaemonMetaToJson(d->Meta()).dump() + "\n");
    EXPECT_EQ(CountLines(cap, "s3cr3t"), 0);
    EXPECT_EQ(CountLines(cap, "AKID"), 0);
    EXPECT_THAT(ReadText(d->DaemonLogPath()), Not(HasSubstr("s3cr3t")));
    // The start task ends (and writes its summary) just after the state became Running.
    EXPECT_TRUE(Eventually([&] {
      return CountLines(cap, "brisvelfs trace operation=daemon.startDaemonProcess daemon=oss1") == 1;
    }));
    EXPECT_EQ(CountLines(cap, "mount daemon successfully"), 1);

    // A second request finds it running.
    ASSERT_FALSE(d->Mount());
    EXPECT_EQ(CountLines(cap, "daemon already mounted"), 1);
    EXPECT_EQ(w.Launches("oss1"), 1);

    const int pid = d->getPid();
    ASSERT_FALSE(d->Unmount());
    EXPECT_EQ(d->state.load(), DaemonStateStopped);
    EXPECT_FALSE(*isMountPoint(d->MountPoint()));
    EXPECT_FALSE(fs::exists(d->PidFilePath()));
    EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); }));
    EXPECT_GT(d->expiredAt.load(), 0);
    EXPECT_EQ(CountLines(cap, "brisvelfs trace operation=daemon.Unmount daemon=oss1"), 1);

    // No automatic mount after an unmount; a user's mount starts it again.
    EXPECT_EQ(d->mount(false).Message(), "daemon oss1 was explicitly unmounted, skip auto-remount");
    ASSERT_FALSE(d->Mount());
    EXPECT_NE(d->getPid(), pid);
    EXPECT_EQ(w.Launches("oss1"), 2);
    ASSERT_FALSE(d->Unmount());
  });
}

TEST(DaemonLifecycle, KilledDaemonIsRestartedAtTheNextTick) {
  testsupport::RunIsolated([] {
    World w;
    auto d = w.Make("kill9");
    ASSERT_FALSE(d->Mount());
    const int first = d->getPid();
    ASSERT_GT(first, 0);
    logging::Capture cap;
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] { return Restarted(*d, first); }));
    EXPECT_TRUE(d->IsAlive());
    EXPECT_EQ(w.Launches("kill9"), 2);
    EXPECT_EQ(CountLines(cap, "try remount daemon"), 1);
    // The dead daemon's mount was cleaned before the new one came.
    EXPECT_EQ(CountLines(cap, "successfully unmount using syscall"), 1);
    EXPECT_TRUE(ZeroBlocks(d->MountPoint()));
    ASSERT_FALSE(d->Unmount());
  });
}

// A crashed daemon leaves a dead FUSE mount: statfs and stat of the mount point fail with
// ENOTCONN. A request that comes after the crash but before the watcher's tick finds the record
// Running and not alive; its start waits for the old watcher, never sees the mount ready, and fails
// once that watcher ends. The next request unmounts the dead mount and starts a new process.
TEST(DaemonLifecycle, RequestAfterACrashBeforeTheTickFailsAndTheNextStartsAnew) {
  testsupport::RunIsolated([] {
    World w;
    auto o = w.Options("crash");
    // The watcher's tick comes long after the request; nothing below waits for it but the request.
    o.timings.watchInterval = 10s;
    auto d = w.Make(std::move(o));
    ASSERT_FALSE(d->Mount());
    const int first = d->getPid();
    w.SetKnob("crash", "crash", "");
    ASSERT_TRUE(Eventually([&] { return ProcessGone(first); }));
    fs::remove(w.Knob("crash", "crash"));  // the next process serves
    struct statfs st {};
    const int rc = statfs(d->MountPoint().c_str(), &st);
    const int err = errno;
    ASSERT_NE(rc, 0);
    EXPECT_EQ(err, ENOTCONN);
    EXPECT_EQ(d->state.load(), DaemonStateRunning);
    ASSERT_TRUE(*isMountPoint(d->MountPoint())) << "a dead FUSE mount is still a mount point";

    logging::Capture cap;
    EXPECT_EQ(d->Mount().Message(), "daemon crash failed to start");
    EXPECT_EQ(w.Launches("crash"), 1);
    EXPECT_EQ(CountLines(cap, "try remount daemon"), 0);
    EXPECT_EQ(d->state.load(), DaemonStateStopped);

    ASSERT_FALSE(d->Mount());
    EXPECT_EQ(w.Launches("crash"), 2);
    EXPECT_NE(d->getPid(), first);
    EXPECT_TRUE(ZeroBlocks(d->MountPoint()));
    ASSERT_FALSE(d->Unmount());
  });
}

TEST(DaemonLifecycle, FailedStartsAreNotRestarted) {
  testsupport::RunIsolated([] {
    World w;
    // Dies before its mount is ready.
    w.SetKnob("early", "exit_after_ms", "100");
    w.SetKnob("early", "ready_delay_ms", "60000");
    // The launcher itself fails.
    w.SetKnob("nolaunch", "fail_launch", "");
    auto early = w.Make("early");
    auto nolaunch = w.Make("nolaunch");
    logging::Capture cap;
    EXPECT_EQ(early->Mount().Message(), "daemon early failed to start");
    // The start task logs the exit just after the request saw the record stopped.
    EXPECT_TRUE(Eventually([&] { return CountLines(cap, "daemon exited abnormally") == 1; }));
    EXPECT_EQ(nolaunch->Mount().Message(), "daemon nolaunch failed to start");
    EXPECT_EQ(CountLines(cap, "brisvel daemon exited abnormal"), 1);
    // Several watcher intervals later nothing was started again.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(w.Launches("early"), 1);
    EXPECT_EQ(w.Launches("nolaunch"), 1);
    EXPECT_EQ(early->state.load(), DaemonStateStopped);
    EXPECT_EQ(CountLines(cap, "try remount daemon"), 0);
  });
}

// The mount request's time-out also bounds the launcher, which only forks and waits for the pid
// file: 3 s is a margin load can't eat. The daemon's mount appears only once the test removes its
// "hold_ready" knob, so the request gives up whatever the machine's load.
constexpr auto kGivenUpMountTimeout = 3s;

// The options of a daemon `id` whose start the knob `knob` holds up, so that its mount requests
// give up after kGivenUpMountTimeout.
DaemonOptions GivenUpOptions(World& w, const std::string& id, const std::string& knob) {
  w.SetKnob(id, knob, "");
  auto o = w.Options(id);
  o.timings.daemonMountTimeout = kGivenUpMountTimeout;
  return o;
}

TEST(DaemonLifecycle, GivenUpMountKeepsStartingAndIsJoinedByTheNextRequest) {
  testsupport::RunIsolated([] {
    World w;
    auto d = w.Make(GivenUpOptions(w, "slow", "hold_ready"));
    logging::Capture cap;
    EXPECT_EQ(d->Mount().Message(), "timeout waiting for daemon slow to start");
    EXPECT_TRUE(d->mountFailed.load());
    EXPECT_EQ(d->state.load(), DaemonStateMounting);
    // The start goes on and succeeds on its own.
    fs::remove(w.Knob("slow", "hold_ready"));
    ASSERT_TRUE(Eventually([&] { return d->state.load() == DaemonStateRunning; }));
    EXPECT_TRUE(d->mountFailed.load());
    // A newer request clears the flag, so garbage collection leaves the daemon alone.
    ASSERT_FALSE(d->Mount());
    EXPECT_FALSE(d->mountFailed.load());
    EXPECT_FALSE(d->unmountForGC());
    EXPECT_EQ(CountLines(cap, "gc: abort unmount, new mount cleared mountFailed"), 1);
    EXPECT_EQ(w.Launches("slow"), 1);
    d->mountFailed.store(true);
    EXPECT_TRUE(d->unmountForGC());
    EXPECT_EQ(d->state.load(), DaemonStateStopped);
    EXPECT_FALSE(*isMountPoint(d->MountPoint()));
  });
}

TEST(DaemonLifecycle, RequestWhileAGivenUpStartRunsWaitsForTheSameStart) {
  testsupport::RunIsolated([] {
    World w;
    auto d = w.Make(GivenUpOptions(w, "join", "hold_ready"));
    EXPECT_EQ(d->Mount().Message(), "timeout waiting for daemon join to start");
    EXPECT_EQ(d->state.load(), DaemonStateMounting);
    // Still Mounting: this request launches nothing and gives up as well.
    EXPECT_EQ(d->Mount().Message(), "timeout waiting for daemon join to start");
    EXPECT_EQ(d->state.load(), DaemonStateMounting);
    EXPECT_EQ(w.Launches("join"), 1);
    // Released, the one start ends; a request now finds it running.
    fs::remove(w.Knob("join", "hold_ready"));
    ASSERT_TRUE(Eventually([&] { return d->state.load() == DaemonStateRunning; }));
    ASSERT_FALSE(d->Mount());
    EXPECT_EQ(w.Launches("join"), 1);
    ASSERT_FALSE(d->Unmount());
  });
}

// A given-up start can outlive an unmount and the next request: its launcher hangs, and it fails
// only once the newer start has launched its own process. That late failure (the launcher killed,
// the clean-up of what it left, the end of its task) belongs to the old start alone: the newer
// start's process, its pid file and its state are not its to touch.
TEST(DaemonLifecycle, LateFailureOfAGivenUpStartLeavesTheNewerStartAlone) {
  testsupport::RunIsolated([] {
    World w;
    auto o = GivenUpOptions(w, "late", "hang_launch");
    // The test ends the hung launcher itself, long before this.
    o.timings.launchTimeout = 10min;
    auto d = w.Make(std::move(o));
    logging::Capture cap;
    EXPECT_EQ(d->Mount().Message(), "timeout waiting for daemon late to start");
    ASSERT_EQ(w.Launches("late"), 1);
    // The record is Stopped; the first start's task still waits for its launcher.
    ASSERT_FALSE(d->Unmount());
    ASSERT_EQ(d->state.load(), DaemonStateStopped);

    // The second launch goes through; its daemon holds its mount back, so the second start is
    // still Mounting when the first one fails.
    fs::remove(w.Knob("late", "hang_launch"));
    w.SetKnob("late", "hold_ready", "");
    errord::Error second;
    std::jthread request([&] { second = d->Mount(); });
    ASSERT_TRUE(Eventually([&] { return w.Launches("late") == 2 && d->IsAlive(); }));
    const int pid = d->getPid();

    const int launcher = atoi(std::string(util::Split(ReadText(w.Knob("late", "launcher_pids")), '\n').at(0)).c_str());
    ASSERT_GT(launcher, 0);
    ASSERT_EQ(kill(launcher, SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] { return CountLines(cap, "brisvel daemon exited abnormal") == 1; }));
    EXPECT_EQ(CountLines(cap, "killed the daemon a failed launcher left"), 0);
    EXPECT_EQ(d->getPid(), pid);
    EXPECT_TRUE(d->IsAlive());

    fs::remove(w.Knob("late", "hold_ready"));
    request.join();
    // Served, or given up if load ate the request's time; never failed by the old start.
    EXPECT_NE(second.Message(), "daemon late failed to start");
    ASSERT_TRUE(Eventually([&] { return d->state.load() == DaemonStateRunning; }));
    EXPECT_EQ(d->getPid(), pid);
    EXPECT_TRUE(ZeroBlocks(d->MountPoint()));
    EXPECT_EQ(w.Launches("late"), 2);
    ASSERT_FALSE(d->Unmount());
    EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); }));
  });
}

TEST(DaemonLifecycle, DaemonIgnoringSigtermIsKilled) {
  testsupport::RunIsolated([] {
    World w;
    w.SetKnob("stubborn", "ignore_sigterm", "");
    auto o = w.Options("stubborn");
    o.timings.daemonUnmountTimeout = 300ms;
    auto d = w.Make(std::move(o));
    ASSERT_FALSE(d->Mount());
    const int pid = d->getPid();
    logging::Capture cap;
    ASSERT_FALSE(d->Unmount());
    EXPECT_EQ(CountLines(cap, "wait daemon exited timeout, force kill it"), 1);
    EXPECT_TRUE(ProcessGone(pid));
    // The daemon could not detach its mount itself; the clean-up did.
    EXPECT_FALSE(*isMountPoint(d->MountPoint()));
    EXPECT_EQ(d->state.load(), DaemonStateStopped);
    EXPECT_EQ(CountLines(cap, "try remount daemon"), 0);
  });
}

TEST(DaemonLifecycle, LoadExistedOverLiveAndDeadDaemons) {
  testsupport::RunIsolated([] {
    World w;
    auto first = w.Make("rec");
    ASSERT_FALSE(first->Mount());
    const int pid = first->getPid();
    // The service restarts: its records and tasks go, the daemon stays.
    const std::string saved = first->savedPath();
    first->Close();

    DaemonOptions o;
    o.binPath = w.bin();
    o.timings.watchInterval = 100ms;
    auto live = w.Make(std::move(o));
    ASSERT_FALSE(live->LoadExisted(saved));
    live->setSavedPath(saved);  // as the manager does after a load
    EXPECT_EQ(live->state.load(), DaemonStateRunning);
    EXPECT_TRUE(live->watcherActive.load());
    EXPECT_EQ(live->getPid(), pid);
    // A recovered daemon is still restarted when it dies.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] { return Restarted(*live, pid); }));
    ASSERT_FALSE(live->Unmount());

    DaemonOptions o2;
    o2.binPath = w.bin();
    auto dead = w.Make(std::move(o2));
    ASSERT_FALSE(dead->LoadExisted(saved));
    dead->setSavedPath(saved);
    EXPECT_EQ(dead->state.load(), DaemonStateStopped);
    EXPECT_FALSE(dead->watcherActive.load());
    // Never started by this record: the unmount waits for nothing.
    ASSERT_FALSE(dead->Unmount());
  });
}

TEST(DaemonLifecycle, BusyMountPointGivesItsText) {
  testsupport::RunIsolated([] {
    World w;
    auto d = w.Make("busy");
    const std::string mp = d->MountPoint();
    ASSERT_EQ(mount("tmpfs", mp.c_str(), "tmpfs", 0, "size=1m"), 0);
    int fd = open((mp + "/held").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(d->cleanMountPoint().Message(),
              "failed to unmount '" + mp + "' because it is busy. Error: device or resource busy");
    // The start fails with it, naming the mount point.
    logging::Capture cap;
    EXPECT_EQ(d->Mount().Message(), "daemon busy failed to start");
    EXPECT_EQ(CountLines(cap, "failed to clean mountpoint"), 1);
    close(fd);
    EXPECT_FALSE(d->cleanMountPoint());
    EXPECT_FALSE(*isMountPoint(mp));
  });
}

class FakeNydusClient final : public NydusClient {
 public:
  explicit FakeNydusClient(std::string tar) : tar_(std::move(tar)) {}
  errord::Result<Bootstrap> FetchAndExtractBootstrapWithImageConfig(const util::Context&, const std::string&,
                                                                    const std::string& outputDir,
                                                                    const std::string&) override {
    ++calls;
    const std::string out = outputDir + "/bootstrap";
    fs::copy_file(tar_, out, fs::copy_options::overwrite_existing);
    return Bootstrap{.BootstrapPath = out, .Env = {"PATH=/bin"}, .Process = imageconfig::Process{.Cmd = {"/bin/sh"}}};
  }
  std::atomic<int> calls{0};

 private:
  std::string tar_;
};

TEST(DaemonLifecycle, NydusDaemonUnpacksItsBootstrap) {
  testsupport::RunIsolated([] {
    World w;
    testsupport::TempDir image;
    std::string error;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(image.Sub("rootfs"), &error)) << error;
    auto tar = util::Run(util::Background(),
                         util::Command{.args = {"tar", "-C", image.Sub("rootfs"), "-cf", image.Sub("image.tar"), "."}});
    ASSERT_FALSE(tar.err) << tar.stderr_data;
    auto o = w.Options("ny", kSourceTypeNydus);
    auto client = std::make_shared<FakeNydusClient>(image.Sub("image.tar"));
    o.nydusClient = client;
    auto d = w.Make(std::move(o));
    ASSERT_FALSE(d->Mount());
    EXPECT_TRUE(fs::exists(d->MountPoint() + "/bin/busybox"));
    EXPECT_EQ(d->BootstrapPath(), d->ArtifactDir() + "/bootstrap");
    EXPECT_EQ(d->Env(), std::vector<std::string>{"PATH=/bin"});
    EXPECT_EQ(d->ImageProcess()->Cmd, std::vector<std::string>{"/bin/sh"});
    EXPECT_EQ(util::Split(ReadText(w.Knob("ny", "argv")), '\n').size(), 23u);  // 22 and the last newline
    auto saved = nlohmann::json::parse(ReadText(d->savedPath()));
    EXPECT_EQ(saved.at("bootstrap_path"), d->BootstrapPath());
    EXPECT_EQ(saved.at("env_resolved"), true);
    // The process is stored: no second fetch.
    ASSERT_TRUE(d->ResolveImageProcess(util::Background()).has_value());
    EXPECT_EQ(client->calls.load(), 1);
    ASSERT_FALSE(d->Unmount());
  });
}

TEST(DaemonLifecycle, DaemonStartsInsideTheUnifiedCgroup) {
  testsupport::RunIsolated([] {
    const std::string unified = testsupport::UnifiedCgroups() ? "/sys/fs/cgroup" : "/sys/fs/cgroup/unified";
    if (!fs::exists(unified + "/cgroup.controllers")) {
      GTEST_SKIP() << "needs a cgroup v2 tree (the guest tier has one)";
    }
    const std::string rel = "/corvalod-test-brisvelfs-" + std::to_string(getpid());
    struct Cleanup {
      std::string rel;
      ~Cleanup() { testsupport::RemoveCgroupTree(rel); }
    } cleanup{rel};
    ASSERT_EQ(mkdir((unified + rel).c_str(), 0755), 0);
    {
      World w;
      auto o = w.Options("cg");
      o.cgroupCtrl = imgcgroup::NewController(0, {.V2Root = unified + rel, .V1Root = "/nonexistent"});
      ASSERT_NE(o.cgroupCtrl, nullptr);
      auto d = w.Make(std::move(o));
      ASSERT_FALSE(d->Mount());
      EXPECT_THAT(ReadText("/proc/" + std::to_string(d->getPid()) + "/cgroup"), HasSubstr("0::" + rel + "/brisvelfs\n"));
      ASSERT_FALSE(d->Unmount());
    }
  });
}

}  // namespace
}  // namespace corvalod::imagemanager::brisvelfs

// The runsc handler with real mounts, isolated: a GPU sandbox's private root on a real overlay
// (of a directory and of an EROFS image) through the fake runsc, and List and Delete of a sandbox
// that the machine's runsc created.
#include "pkg/runtime/runsc/handler.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "internal/util/fsutil.h"
#include "internal/util/process.h"
#include "pkg/networkmanager/netlink/netlink.h"
#include "pkg/runtime/runsc/root_test_tap.h"
#include "pkg/runtime/runsc/stdio_relay.h"
#include "test/fakes/runsc/sandbox_guard.h"
#include "test/support/files.h"
#include "test/support/fixtures.h"
#include "test/support/garbage_bin.h"
#include "test/support/isolation.h"
#include "test/support/stdio_probe.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::runsc {
namespace {

using roottest::MakeTap;

struct World {
  testsupport::TempDir dir;
  config::Config cfg;
  std::shared_ptr<BundleLoader> loader;

  explicit World(const std::string& binary, std::shared_ptr<Handler>* handler,
                 std::shared_ptr<util::GarbageBin> garbage = nullptr) {
    cfg.RootDir = dir.Sub("var/root");
    cfg.PluginConfig.RuntimeConfig.FilestoreDir = dir.Sub("fs");
    cfg.PluginConfig.ResourceConfig.DisableCgroup = true;
    cfg.PluginConfig.RuntimeConfig.Runsc.StdioRelayBinary = STDIO_RELAY_PATH;
    std::filesystem::create_directories(dir.Sub("fs"));
    auto l = NewBundleLoader("", cfg.RootDir + "/containers");
    EXPECT_TRUE(l) << l.error().Message();
    if (l) loader = *l;
    auto h = NewHandler(binary, loader, cfg, std::move(garbage));
    EXPECT_TRUE(h) << h.error().Message();
    if (h) *handler = *h;
  }
};

StartConfig PlainConfig(const std::string& id, const std::string& rootfs,
                        const networkmanager::HostInterface& tap, std::vector<std::string> command) {
  StartConfig c;
  c.ID = id;
  c.Rootfs = rootfs;
  c.RootfsReadonly = true;
  c.DisableCgroup = true;
  c.Command = std::move(command);
  c.Network = networkmanager::NetResource{.GuestMAC = {0x02, 0xfc, 10, 2, 0, 2},
                                          .Interface = tap,
                                          .Ip = "10.2.0.2",
                                          .Mask = {255, 255, 255, 0},
                                          .Gateway = "10.2.0.1"};
  return c;
}

StartConfig GPUConfig(const std::string& id, const std::string& rootfs,
                      const networkmanager::HostInterface& tap) {
  StartConfig c = PlainConfig(id, rootfs, tap, {"/bin/sh", "-c", "exit 4"});
  c.SpecUpdates = SpecUpdates{.RequiresHostWritableRootfs = true};
  return c;
}

// The pids of the stdio relays of sandbox `id`.
std::vector<pid_t> StdioRelayPids(const std::string& id) {
  const std::string prefix = std::string(STDIO_RELAY_PATH) + '\0' + "--id" + '\0' + id + '\0';
  std::vector<pid_t> pids;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (testsupport::ReadText("/proc/" + pid + "/cmdline").starts_with(prefix)) {
      pids.push_back(static_cast<pid_t>(std::stol(pid)));
    }
  }
  return pids;
}
int StdioRelays(const std::string& id) { return static_cast<int>(StdioRelayPids(id).size()); }

// The processes that hold `path` open.
std::vector<std::string> ProcessesHolding(const std::string& path) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& p : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = p.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fdErr;
    for (const auto& fd : std::filesystem::directory_iterator(p.path() / "fd", fdErr)) {
      std::error_code linkErr;
      if (std::filesystem::read_symlink(fd.path(), linkErr) == path) out.push_back(pid);
    }
  }
  return out;
}

TEST(HandlerRoot, GPUSandboxOnARealOverlay) {
  testsupport::RunIsolated([] {
    std::shared_ptr<Handler> h;
    World w(FAKE_RUNSC_PATH, &h);
    ASSERT_TRUE(h);
    fakes::FakeRunscSandboxGuard guard(w.cfg.RootDir + "/runsc");
    const auto tap = MakeTap("taphandler0");
    std::filesystem::create_directories(w.dir.Sub("rootfs/bin"));
    testsupport::WriteText(w.dir.Sub("rootfs/marker"), "from the lower layer");
    // A root whose name holds the overlay's separators is still one lower layer.
    std::filesystem::create_directories(w.dir.Sub("root,x:y/bin"));
    testsupport::WriteText(w.dir.Sub("root,x:y/marker"), "from the lower layer");
    std::vector<std::pair<std::string, std::string>> roots = {{"sbox-dir", w.dir.Sub("rootfs")},
                                                              {"sbox-odd", w.dir.Sub("root,x:y")}};
    if (util::LookPath("mkfs.erofs")) {
      auto mk = util::Run(util::Background(),
                          util::Command{.args = {"mkfs.erofs", w.dir.Sub("root.erofs"), w.dir.Sub("rootfs")}});
      ASSERT_FALSE(mk.err) << mk.err.Message() << mk.stderr_data;
      roots.emplace_back("sbox-erofs", w.dir.Sub("root.erofs"));
    }
    auto ctx = util::Background();
    for (const auto& [id, rootfs] : roots) {
      SCOPED_TRACE(id);
      auto err = h->Start(ctx, GPUConfig(id, rootfs, tap));
      ASSERT_FALSE(err) << err.Message();
      const std::string bundle = w.cfg.RootDir + "/containers/" + id;
      EXPECT_TRUE(testsupport::IsMountPoint(bundle + "/nvproxy-rootfs"));
      EXPECT_EQ(testsupport::ReadText(bundle + "/nvproxy-rootfs/marker"), "from the lower layer");
      EXPECT_TRUE(std::filesystem::is_directory(bundle + "/nvproxy-rootfs/proc/driver/nvidia"));
      auto exit = h->Wait(ctx, id);
      ASSERT_TRUE(exit) << exit.error().Message();
      EXPECT_EQ(exit->ExitCode, 4);
      auto listed = h->List(ctx);
      ASSERT_TRUE(listed) << listed.error().Message();
      EXPECT_EQ(listed->size(), 1u);
      ASSERT_FALSE(h->Delete(ctx, id));
      for (const char* d : {"nvproxy-rootfs", "nvproxy-lower", "nvproxy-upper", "nvproxy-work"}) {
        EXPECT_FALSE(std::filesystem::exists(bundle + "/" + d)) << d;
      }
      ASSERT_FALSE(h->Delete(ctx, id));
    }
    for (const auto& m : testsupport::MountPoints()) {
      EXPECT_EQ(m.find(w.dir.path()), std::string::npos) << m;
    }
  });
}

// What a GPU sandbox wrote into its private root only moves into the bin at Delete, when there is
// one; without one it is removed in place.
TEST(HandlerRoot, GPUSandboxPrivateRootGoesIntoTheBin) {
  testsupport::RunIsolated([] {
    testsupport::TempDir binDir;
    auto bin = testsupport::OpenBin({binDir.Sub("_garbage")});
    ASSERT_TRUE(bin);
    if (bin->Dirs().empty()) GTEST_SKIP() << "the temporary folder is on a memory file system";
    const auto tap = MakeTap("taphandler0");
    auto ctx = util::Background();
    for (const bool withBin : {false, true}) {
      SCOPED_TRACE(withBin ? "with a bin" : "without a bin");
      std::shared_ptr<Handler> h;
      World w(FAKE_RUNSC_PATH, &h, withBin ? bin : nullptr);
      ASSERT_TRUE(h);
      fakes::FakeRunscSandboxGuard guard(w.cfg.RootDir + "/runsc");
      std::filesystem::create_directories(w.dir.Sub("rootfs/bin"));
      const std::string id = "sbox-gpu";
      ASSERT_FALSE(h->Start(ctx, GPUConfig(id, w.dir.Sub("rootfs"), tap)));
      const std::string bundle = w.cfg.RootDir + "/containers/" + id;
      // What the sandbox writes through its root lands in the upper folder.
      std::filesystem::create_directories(bundle + "/nvproxy-rootfs/filled/a");
      testsupport::WriteText(bundle + "/nvproxy-rootfs/filled/a/f", "x");
      auto exit = h->Wait(ctx, id);
      ASSERT_TRUE(exit) << exit.error().Message();
      ASSERT_FALSE(h->Delete(ctx, id));
      for (const char* d : {"nvproxy-rootfs", "nvproxy-lower", "nvproxy-upper", "nvproxy-work"}) {
        EXPECT_FALSE(std::filesystem::exists(bundle + "/" + d)) << d;
      }
      const auto upper = testsupport::Binned(*bin, "nvproxy-upper");
      if (withBin) {
        ASSERT_EQ(upper.size(), 1u);
        EXPECT_EQ(testsupport::ReadText(upper[0] + "/filled/a/f"), "x");
      } else {
        EXPECT_TRUE(upper.empty());
      }
    }
  });
}

// runsc (the stand-in, which like runsc hands its standard streams to the sandbox's user) gets no
// file of the host: an empty pipe as input and pipes whose relay writes the output files, so the
// host's /dev/null keeps its owner, a chmod or chown through /proc/self/fd changes no file, and
// the output is whole once Wait returns.
TEST(HandlerRoot, TheSandboxHoldsNoHostFileAsAStandardStream) {
  testsupport::RunIsolated([] {
    std::shared_ptr<Handler> h;
    World w(FAKE_RUNSC_PATH, &h);
    ASSERT_TRUE(h);
    fakes::FakeRunscSandboxGuard guard(w.cfg.RootDir + "/runsc");
    const auto tap = MakeTap("tapstdio0");
    std::filesystem::create_directories(w.dir.Sub("rootfs"));
    const std::string devNull = testsupport::OwnerAndMode("/dev/null");
    auto c = PlainConfig("sbox-stdio", w.dir.Sub("rootfs"), tap, testsupport::StdioProbeCommand());
    c.Stdout = w.dir.Sub("out/stdout");
    c.Stderr = w.dir.Sub("out/stderr");
    auto ctx = util::Background();
    auto err = h->Start(ctx, c);
    ASSERT_FALSE(err) << err.Message();
    auto exit = h->Wait(ctx, c.ID);
    ASSERT_TRUE(exit) << exit.error().Message();
    EXPECT_EQ(exit->ExitCode, 0);
    EXPECT_EQ(testsupport::ReadText(c.Stdout), testsupport::kStdioProbeStdout);
    EXPECT_TRUE(testsupport::IsStdioProbeStderr(testsupport::ReadText(c.Stderr)))
        << testsupport::ReadText(c.Stderr);
    ASSERT_FALSE(h->Delete(ctx, c.ID));
    for (const auto& path : {c.Stdout, c.Stderr}) {
      EXPECT_EQ(testsupport::OwnerAndMode(path), "644 0:0") << path;
    }
    EXPECT_EQ(testsupport::OwnerAndMode("/dev/null"), devNull);
    // The relay ended with the sandbox.
    EXPECT_EQ(StdioRelays(c.ID), 0);
  });
}

// A process that runsc's create left outside the sandbox (the stand-in's stray writer) keeps the
// relay's pipes open after runsc has deleted the sandbox: the Delete ends the relay all the same,
// so that nothing holds the output file or writes into it any more.
TEST(HandlerRoot, DeleteEndsARelayThatAStrayWriterKeepsGoing) {
  testsupport::RunIsolated([] {
    std::shared_ptr<Handler> h;
    World w(FAKE_RUNSC_PATH, &h);
    ASSERT_TRUE(h);
    fakes::FakeRunscSandboxGuard guard(w.cfg.RootDir + "/runsc");
    const auto tap = MakeTap("tapstray0");
    std::filesystem::create_directories(w.dir.Sub("rootfs"));
    auto c = PlainConfig("sbox-stray", w.dir.Sub("rootfs"), tap, {"/bin/sh", "-c", "echo from the sandbox"});
    c.Stdout = w.dir.Sub("out/stdout");
    c.Stderr = w.dir.Sub("out/stderr");
    const std::string knobs = w.cfg.RootDir + "/runsc/fake-runsc.knobs";
    testsupport::WriteText(knobs, R"({"stray_writer": true})");
    auto ctx = util::Background();
    auto err = h->Start(ctx, c);
    testsupport::WriteText(knobs, "{}");
    ASSERT_FALSE(err) << err.Message();
    auto exit = h->Wait(ctx, c.ID);
    ASSERT_TRUE(exit) << exit.error().Message();
    EXPECT_NE(testsupport::ReadText(c.Stdout).find("from the sandbox\n"), std::string::npos);
    const std::string strayPid = testsupport::ReadText(w.cfg.RootDir + "/runsc/sbox-stray.stray.pid");
    ASSERT_FALSE(strayPid.empty());
    ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(strayPid)), 0), 0);
    // The bundle records the process that relays (the one the client started has ended).
    const std::string bundle = w.cfg.RootDir + "/containers/" + c.ID;
    ASSERT_EQ(StdioRelayPids(c.ID), std::vector<pid_t>{*recordedStdioRelay(bundle)});
    EXPECT_EQ(testsupport::OwnerAndMode(bundle + "/" + kStdioRelayPidFile), "644 0:0");

    ASSERT_FALSE(h->Delete(ctx, c.ID));
    EXPECT_EQ(StdioRelays(c.ID), 0);
    EXPECT_EQ(ProcessesHolding(c.Stdout), std::vector<std::string>{});
    EXPECT_EQ(ProcessesHolding(c.Stderr), std::vector<std::string>{});
    // The stray writer outside the sandbox is not the runtime's to end; its output goes nowhere.
    EXPECT_EQ(::kill(static_cast<pid_t>(std::stol(strayPid)), 0), 0);
  });
}

// A started sandbox whose relay a stray writer keeps going: its ID, bundle and relay's pid.
struct StrayRelay {
  std::string id, bundle;
  pid_t relay = -1;
};
StrayRelay StartWithStrayWriter(Handler& h, const World& w, const networkmanager::HostInterface& tap,
                                const std::string& id) {
  const std::string knobs = w.cfg.RootDir + "/runsc/fake-runsc.knobs";
  testsupport::WriteText(knobs, R"({"stray_writer": true})");
  auto c = PlainConfig(id, w.dir.Sub("rootfs"), tap, {"/bin/sh", "-c", "echo " + id});
  c.Stdout = w.dir.Sub("out/" + id);
  auto err = h.Start(util::Background(), c);
  testsupport::WriteText(knobs, "{}");
  EXPECT_FALSE(err) << err.Message();
  StrayRelay s{.id = id, .bundle = w.cfg.RootDir + "/containers/" + id};
  const auto pids = StdioRelayPids(id);
  EXPECT_EQ(pids.size(), 1u) << id;
  if (!pids.empty()) s.relay = pids[0];
  return s;
}

// Whether `pid` still runs (and is no zombie).
bool Runs(pid_t pid) {
  auto fd = util::OpenPidfd(pid);
  return fd && !util::WaitPidfd(fd->Get(), util::Background(), std::chrono::milliseconds(0));
}

// A pid file is believed only for the relay of its own bundle: one that names another bundle's
// relay, or a process that took a relay's pid, gets no signal, neither from a Delete nor when the
// relay is to be ended.
TEST(HandlerRoot, APidFileThatNamesAnotherProcessSignalsNothing) {
  testsupport::RunIsolated([] {
    std::shared_ptr<Handler> h;
    World w(FAKE_RUNSC_PATH, &h);
    ASSERT_TRUE(h);
    fakes::FakeRunscSandboxGuard guard(w.cfg.RootDir + "/runsc");
    const auto tap = MakeTap("tapforeign0");
    std::filesystem::create_directories(w.dir.Sub("rootfs"));
    const StrayRelay a = StartWithStrayWriter(*h, w, tap, "sbox-a");
    const StrayRelay b = StartWithStrayWriter(*h, w, tap, "sbox-b");
    ASSERT_TRUE(Runs(a.relay) && Runs(b.relay));
    auto sleeper = util::Start(util::Background(), util::Command{.args = {"sleep", "100"},
                                                               .stdout_to = util::Output::Null(),
                                                               .stderr_to = util::Output::Null()});
    ASSERT_TRUE(sleeper) << sleeper.error().Message();
    const pid_t stranger = (*sleeper)->Pid();
    const std::string pidFile = b.bundle + "/" + kStdioRelayPidFile;
    auto ctx = util::Background();

    // b's Delete, with a's relay in b's pid file, leaves a's relay alone.
    testsupport::WriteText(pidFile, std::to_string(a.relay));
    ASSERT_FALSE(h->Delete(ctx, b.id));
    EXPECT_TRUE(Runs(a.relay));
    EXPECT_TRUE(Runs(b.relay));
    for (pid_t foreign : {a.relay, stranger}) {
      auto ended = endStdioRelay(STDIO_RELAY_PATH, b.bundle, foreign);
      ASSERT_TRUE(ended) << ended.error().Message();
      EXPECT_FALSE(*ended) << foreign;
    }
    EXPECT_TRUE(Runs(a.relay));
    EXPECT_TRUE(Runs(stranger));
    EXPECT_TRUE(Runs(b.relay));

    // With its own pid back the relay goes, and so does a's with a's Delete.
    testsupport::WriteText(pidFile, std::to_string(b.relay));
    ASSERT_FALSE(h->Delete(ctx, b.id));
    EXPECT_EQ(StdioRelays(b.id), 0);
    ASSERT_FALSE(h->Delete(ctx, a.id));
    EXPECT_EQ(StdioRelays(a.id), 0);
  });
}

// Building the handler again (the daemon's start) ends the relays whose sandbox is gone: one
// whose sandbox runsc no longer lists (a Delete cut short after runsc's), one whose bundle was
// moved away, and the one an earlier sandbox of a reused ID left beside the relay its bundle now
// records. The relays of sandboxes that are still there, the new one of the reused ID included,
// are left alone and still answer.
TEST(HandlerRoot, TheStartUpEndsTheRelaysOfSandboxesThatAreGone) {
  testsupport::RunIsolated([] {
    std::shared_ptr<Handler> h;
    World w(FAKE_RUNSC_PATH, &h);
    ASSERT_TRUE(h);
    fakes::FakeRunscSandboxGuard guard(w.cfg.RootDir + "/runsc");
    const auto tap = MakeTap("tapsweep0");
    std::filesystem::create_directories(w.dir.Sub("rootfs"));
    auto ctx = util::Background();
    const StrayRelay unlisted = StartWithStrayWriter(*h, w, tap, "sbox-unlisted");
    ASSERT_FALSE(h->fields().runsc->Delete(ctx, unlisted.id, true));
    const StrayRelay moved = StartWithStrayWriter(*h, w, tap, "sbox-moved");
    std::filesystem::create_directories(w.cfg.RootDir + "/_recycle");
    std::filesystem::rename(moved.bundle, w.cfg.RootDir + "/_recycle/" + moved.id);
    const StrayRelay old = StartWithStrayWriter(*h, w, tap, "sbox-reused");
    ASSERT_FALSE(h->fields().runsc->Delete(ctx, old.id, true));
    auto again = PlainConfig(old.id, w.dir.Sub("rootfs"), tap, {"/bin/sh", "-c", "sleep 100"});
    ASSERT_FALSE(h->Start(ctx, again));
    const pid_t reused = *recordedStdioRelay(old.bundle);
    ASSERT_NE(reused, old.relay);
    const StrayRelay live = StartWithStrayWriter(*h, w, tap, "sbox-live");
    for (pid_t pid : {unlisted.relay, moved.relay, old.relay, reused, live.relay}) {
      ASSERT_TRUE(Runs(pid)) << pid;
    }

    // A daemon of another root leaves them all alone.
    std::shared_ptr<Handler> other;
    World elsewhere(FAKE_RUNSC_PATH, &other);
    ASSERT_TRUE(other);
    for (pid_t pid : {unlisted.relay, moved.relay, old.relay, reused, live.relay}) {
      EXPECT_TRUE(Runs(pid)) << pid;
    }

    auto built = NewHandler(FAKE_RUNSC_PATH, w.loader, w.cfg);
    ASSERT_TRUE(built) << built.error().Message();
    for (pid_t pid : {unlisted.relay, moved.relay, old.relay}) EXPECT_FALSE(Runs(pid)) << pid;
    EXPECT_TRUE(Runs(reused));
    EXPECT_TRUE(Runs(live.relay));
    EXPECT_TRUE(syncStdioRelay(ctx, live.bundle, kStdioRelaySyncWait));

    ASSERT_FALSE((*built)->Delete(ctx, old.id));
    ASSERT_FALSE((*built)->Delete(ctx, live.id));
    ASSERT_FALSE((*built)->fields().runsc->Delete(ctx, moved.id, true));
    EXPECT_FALSE(Runs(reused));
    EXPECT_FALSE(Runs(live.relay));
  });
}

// An output path is opened without following a link in its last component and without waiting
// for a FIFO's reader: a link or a FIFO nobody reads fails the start at once and takes back the
// directories made for the output files; a FIFO with a reader gets the output.
TEST(HandlerRoot, OutputPathsNeverFollowALinkNorWaitForAReader) {
  testsupport::RunIsolated([] {
    std::shared_ptr<Handler> h;
    World w(FAKE_RUNSC_PATH, &h);
    ASSERT_TRUE(h);
    fakes::FakeRunscSandboxGuard guard(w.cfg.RootDir + "/runsc");
    const auto tap = MakeTap("tapstdio1");
    std::filesystem::create_directories(w.dir.Sub("rootfs"));
    const std::string target = w.dir.Sub("target");
    testsupport::WriteText(target, "kept\n");
    std::filesystem::create_symlink(target, w.dir.Sub("link"));
    ASSERT_EQ(mkfifo(w.dir.Sub("unread").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(w.dir.Sub("read").c_str(), 0644), 0);
    struct Case {
      std::string stdoutPath, stderrPath, want;
      std::string knobs = "{}";  // the stand-in's knobs during the start
    };
    const Case refused[] = {
        {w.dir.Sub("link"), "", "too many levels of symbolic links"},
        {w.dir.Sub("made/a/stdout"), w.dir.Sub("unread"), "no such device or address"},
        {w.dir.Sub("unread"), w.dir.Sub("made/b/stderr"), "no such device or address"},
        // Both files in one directory made for them, and a create that fails once they exist.
        {w.dir.Sub("made/c/stdout"), w.dir.Sub("made/c/stderr"), "the create failed",
         R"({"fail": {"create": "the create failed"}})"},
    };
    auto ctx = util::Background();
    const std::string knobs = w.cfg.RootDir + "/runsc/fake-runsc.knobs";
    for (const auto& tc : refused) {
      SCOPED_TRACE(tc.stdoutPath + " " + tc.stderrPath);
      auto c = PlainConfig("sbox-refused", w.dir.Sub("rootfs"), tap, {"/bin/sh", "-c", "echo hi"});
      c.Stdout = tc.stdoutPath;
      c.Stderr = tc.stderrPath;
      testsupport::WriteText(knobs, tc.knobs);
      auto err = h->Start(ctx, c);
      testsupport::WriteText(knobs, "{}");
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(tc.want), std::string::npos) << err.Message();
      EXPECT_FALSE(std::filesystem::exists(w.dir.Sub("made")));
      EXPECT_FALSE(std::filesystem::exists(w.cfg.RootDir + "/runsc/sbox-refused_sandbox:sbox-refused.state"));
    }
    EXPECT_EQ(testsupport::ReadText(target), "kept\n");
    EXPECT_EQ(StdioRelays("sbox-refused"), 0);

    // The reader is there before the start, and gets the output once the sandbox has ended.
    util::UniqueFd reader(::open(w.dir.Sub("read").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    auto c = PlainConfig("sbox-read", w.dir.Sub("rootfs"), tap,
                         {"/bin/sh", "-c", "echo through the fifo"});
    c.Stdout = w.dir.Sub("read");
    auto err = h->Start(ctx, c);
    ASSERT_FALSE(err) << err.Message();
    auto exit = h->Wait(ctx, c.ID);
    ASSERT_TRUE(exit) << exit.error().Message();
    ASSERT_FALSE(h->Delete(ctx, c.ID));
    char buf[256];
    const ssize_t n = ::read(reader.Get(), buf, sizeof(buf));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "through the fifo\n");
  });
}

// A mount left below the private root (here on the scratch directory) is never entered: its files
// stay and the removal names it, with a bin as without one (a folder holding a mount never moves
// into it); the folders beside it still go.
TEST(HandlerRoot, PrivateRootCleanupNeverEntersALeftoverMount) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    auto bin = testsupport::OpenBin({dir.Sub("_garbage")});
    ASSERT_TRUE(bin);
    for (const bool withBin : {false, true}) {
      SCOPED_TRACE(withBin ? "with a bin" : "without a bin");
      PrivateRootfsOps ops = HostPrivateRootfsOps();
      if (withBin) ops.garbage = bin;
      const std::string held = dir.Sub("nvproxy-work/held");
      std::filesystem::create_directories(held);
      ASSERT_EQ(::mount("tmpfs", held.c_str(), "tmpfs", 0, "size=1m"), 0);
      testsupport::WriteText(held + "/not-ours", "x");
      std::filesystem::create_directories(dir.Sub("nvproxy-upper"));
      testsupport::WriteText(dir.Sub("nvproxy-upper/file"), "y");
      errord::Error err = cleanupRunscNVProxyRootfs(dir.path(), ops);
      EXPECT_TRUE(errord::Is(err, util::ErrStillMounted) || err.Message().find("mount point") != std::string::npos)
          << err.Message();
      EXPECT_EQ(testsupport::ReadText(held + "/not-ours"), "x");
      EXPECT_FALSE(std::filesystem::exists(dir.Sub("nvproxy-upper")));
      EXPECT_TRUE(testsupport::Binned(*bin, "nvproxy-work").empty());
      ASSERT_EQ(::umount2(held.c_str(), MNT_DETACH), 0);
      EXPECT_FALSE(cleanupRunscNVProxyRootfs(dir.path(), ops));
      EXPECT_FALSE(std::filesystem::exists(dir.Sub("nvproxy-work")));
    }
    if (!bin->Dirs().empty()) {
      EXPECT_EQ(testsupport::Binned(*bin, "nvproxy-upper").size(), 1u);
      EXPECT_EQ(testsupport::Binned(*bin, "nvproxy-work").size(), 1u);
    }
  });
}

TEST(HandlerRoot, ListAndDeleteOfARealRunscSandbox) {
  CORVALOD_REQUIRE_ROOT();
  if (!util::LookPath("runsc")) GTEST_SKIP() << "runsc is not installed";
  testsupport::RunIsolated([] {
    std::shared_ptr<Handler> h;
    World w(RUNSC_WRAPPER_PATH, &h);
    ASSERT_TRUE(h);
    std::string why;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(w.dir.Sub("rootfs"), &why)) << why;
    StartConfig c;
    c.ID = "sbox-real";
    c.Rootfs = w.dir.Sub("rootfs");
    c.RootfsReadonly = true;
    c.DisableCgroup = true;
    c.Command = {"/bin/sleep", "100"};
    const std::string devNull = testsupport::OwnerAndMode("/dev/null");
    OciLoadOptions opts{.SandboxID = c.ID, .Config = c};
    auto bundle = w.loader->GenerateOci(opts);
    ASSERT_TRUE(bundle) << bundle.error().Message();
    auto ctx = util::Background();
    struct Cleanup {
      std::function<void()> f;
      ~Cleanup() { f(); }
    } cleanup{[&] { (void)h->Delete(ctx, c.ID); }};
    auto err = h->fields().runsc->Create(
        ctx, StartArgs{.ID = c.ID, .BundleDir = bundle->BundleDir, .UserStderr = w.dir.Sub("stderr")});
    ASSERT_FALSE(err) << err.Message() << testsupport::ReadText(w.dir.Sub("stderr"));
    auto listed = h->List(ctx);
    ASSERT_TRUE(listed) << listed.error().Message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].ID, "sbox-real");
    EXPECT_EQ((*listed)[0].Status, "created");
    EXPECT_GT((*listed)[0].InitProcessPid, 0);
    ASSERT_FALSE(h->Delete(ctx, c.ID));
    listed = h->List(ctx);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    ASSERT_FALSE(h->Delete(ctx, c.ID));
    // runsc gave the files of its standard streams to the sandbox's user: none was the host's.
    EXPECT_EQ(testsupport::OwnerAndMode("/dev/null"), devNull);
    EXPECT_EQ(StdioRelays(c.ID), 0);
  });
}

}  // namespace
}  // namespace corvalod::runtime::runsc

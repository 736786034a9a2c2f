// A runc sandbox that fills its writable root with a wide tree, through the daemon binary: none of
// the roads someone waits on (a Delete's answer, a Start that reuses the identifier, the shutdown,
// the next start) waits for the tree's removal, which the garbage bin does behind them; and what
// the bin still held when the daemon was killed is removed by the next start.
//
// The daemon's state (rootDir, the filestore with the writable layers, runc's state) lies on an
// ext4 file system of the test's own, loop-mounted from an image in the test's folder, so what the
// host disk is busy with does not decide how long a removal takes. The times are printed; the
// verdicts take margins no load eats.

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "test/support/client/api_client.h"
#include "test/support/client/requests.h"
#include "test/support/command.h"
#include "test/support/daemon.h"
#include "test/support/files.h"
#include "test/support/fixtures.h"
#include "test/support/isolation.h"
#include "test/support/runc_daemon.h"
#include "test/support/temp_dir.h"

namespace corvalod {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::ReadText;
using testsupport::RunCommand;

// What a road may take at most: far above what it takes when it does not wait for a removal (well
// under a second), far below the minute or more of removing the tree in place on a loaded disk.
constexpr auto kRoadLimit = 30s;
// How long the bin may take to remove everything in the end.
constexpr auto kEmptyLimit = 300s;
// The folders of the wide tree: removing them in place takes about a minute on an idle disk.
constexpr int kWideTreeFolders = 200000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The daemon's state on a small ext4 file system of its own: 1 KiB blocks and inodes enough for
// the trees of these tests, mounted without "discard" at <dir>/state. Its image lies on a tmpfs
// (in the test's own mount namespace), so the host disk's load does not decide how long a removal
// takes; the daemon sees ext4, whose trees its bin takes.
void MountStateFilesystem(const testsupport::TempDir& dir) {
  const std::string backing = dir.Sub("backing");
  const std::string image = backing + "/state.img";
  const std::string state = dir.Sub("state");
  fs::create_directories(backing);
  fs::create_directories(state);
  ASSERT_EQ(mount("tmpfs", backing.c_str(), "tmpfs", 0, "size=1200m"), 0) << strerror(errno);
  auto made = RunCommand({"truncate", "-s", "1024M", image});
  ASSERT_TRUE(made.ok()) << made.output;
  made = RunCommand({"mkfs.ext4", "-q", "-F", "-b", "1024", "-N", "300000", image});
  ASSERT_TRUE(made.ok()) << made.output;
  made = RunCommand({"mount", "-t", "ext4", "-o", "loop,nodiscard", image, state});
  ASSERT_TRUE(made.ok()) << made.output;
}

std::string GarbageFolder(const testsupport::TempDir& dir) { return dir.Sub("state/root/_garbage"); }
std::string FilestoreGarbageFolder(const testsupport::TempDir& dir) {
  return dir.Sub("state/filestore/_garbage");
}
std::string WritableLayer(const testsupport::TempDir& dir, const std::string& id) {
  return dir.Sub("state/filestore/.runc/" + id);
}

bool Empty(const std::string& folder) {
  std::error_code ec;
  return fs::is_empty(folder, ec) || ec == std::errc::no_such_file_or_directory;
}

// True once both bin folders are empty and the sandbox's writable layer is gone, within `limit`.
bool AwaitGarbageGone(const testsupport::TempDir& dir, const std::string& id, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (Empty(GarbageFolder(dir)) && Empty(FilestoreGarbageFolder(dir)) &&
        !fs::exists(fs::symlink_status(WritableLayer(dir, id)))) {
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
}

// What a test changes of the daemon's configuration.
struct DaemonShape {
  int maxInstances = 2;
  std::string extra;  // further TOML tables
};

class WideTreeTest {
 public:
  WideTreeTest(const testsupport::TempDir& dir, const std::string& cgroupRoot, const DaemonShape& shape)
      : dir_(dir),
        daemon_(dir, CORVALOD_BINARY,
                testsupport::RuncDaemonConfig(dir, {.shim = RUNC_SHIM_PATH,
                                                    .ipRange = "10.216.0.1/22",
                                                    .cgroupRoot = cgroupRoot,
                                                    .maxInstances = shape.maxInstances,
                                                    .extra = shape.extra})) {}

  testsupport::DaemonProcess& daemon() { return daemon_; }

  // Starts the daemon and dials it; the time until its first answer (a List that succeeds).
  Clock::duration StartAndDial() {
    const auto begin = Clock::now();
    daemon_.Start({"-log-level", "debug"});
    auto dialed = testsupport::ApiClient::Dial(daemon_.Socket(), 60s);
    EXPECT_TRUE(dialed.has_value()) << dialed.error().Message() << daemon_.Diagnostics();
    if (!dialed) return Clock::duration::max();
    client_ = std::move(*dialed);
    auto listed = testsupport::RetryWhileUnavailable([&] { return client_->List({}); }, 2400);
    EXPECT_TRUE(listed.ok()) << listed.status.error_message() << daemon_.Diagnostics();
    return Clock::now() - begin;
  }
  testsupport::ApiClient& client() { return *client_; }
  void Hangup() { client_.reset(); }

  v1::StartRequest Request(const std::string& id, const std::string& script) const {
    auto req = testsupport::MakeStartRequest({.id = id,
                                              .localRootfs = dir_.Sub("busybox"),
                                              .command = {"/bin/sh", "-c", script},
                                              .cwd = "/",
                                              .cpu = 1000,
                                              // The directories' kernel memory is the sandbox's.
                                              .memory = 1024,
                                              .stdoutPath = dir_.Sub(id + ".out"),
                                              .stderrPath = dir_.Sub(id + ".err")});
    EXPECT_FALSE(req.rootfs().readonly());
    return req;
  }

  // Runs a sandbox that makes `dirs` folders below /w of its writable root and ends.
  void FillWritableRoot(const std::string& id, int dirs) {
    const auto begin = Clock::now();
    auto started = testsupport::RetryWhileUnavailable([&] {
      return client_->Start(Request(id, "mkdir /w && cd /w && seq " + std::to_string(dirs) +
                                            " | xargs mkdir && echo built"));
    });
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon_.Diagnostics();
    v1::WaitRequest wait;
    wait.set_id(id);
    auto waited = client_->Wait(wait, {.timeout = 400s});
    ASSERT_TRUE(waited.ok()) << waited.status.error_message();
    ASSERT_EQ(waited.response.exit_code(), 0) << ReadText(dir_.Sub(id + ".err"));
    ASSERT_EQ(ReadText(dir_.Sub(id + ".out")), "built\n");
    ASSERT_TRUE(fs::exists(WritableLayer(dir_, id) + "/upper/w/" + std::to_string(dirs)));
    std::printf("[ times    ] %d folders made in %.2f s\n", dirs, Seconds(Clock::now() - begin));
  }

  // A Delete; the time until its answer.
  Clock::duration Delete(const std::string& id) {
    v1::DeleteRequest del;
    del.set_id(id);
    const auto begin = Clock::now();
    auto deleted = testsupport::RetryWhileUnavailable([&] { return client_->Delete(del, {.timeout = 300s}); });
    const auto took = Clock::now() - begin;
    EXPECT_TRUE(deleted.ok()) << deleted.status.error_message() << daemon_.Diagnostics();
    return took;
  }

 private:
  const testsupport::TempDir& dir_;
  testsupport::DaemonProcess daemon_;
  std::unique_ptr<testsupport::ApiClient> client_;
};

// Runs `body` isolated, over a daemon whose state lies on an ext4 of the test's own and whose
// cgroups lie below a root named from `cgroupPrefix`; what the daemon leaves is checked at the end
// and the cgroup root removed, also when `body` fails.
void RunOnOwnState(const std::string& cgroupPrefix,
                   const std::function<void(const testsupport::TempDir&, WideTreeTest&)>& body,
                   const DaemonShape& shape = {}) {
  testsupport::RunIsolated([&] {
    testsupport::TempDir dir;
    std::random_device rd;
    const std::string cgroupRoot = cgroupPrefix + std::to_string(rd() % 1000000);
    const testsupport::CgroupTreeGuard guard{cgroupRoot};
    std::string rootfs_error;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &rootfs_error)) << rootfs_error;
    MountStateFilesystem(dir);
    if (testing::Test::HasFatalFailure()) return;
    testsupport::LeftoverGuard leftovers(dir, cgroupRoot);
    WideTreeTest t(dir, cgroupRoot, shape);
    body(dir, t);
  });
}

TEST(GarbageBinE2ETest, AWideTreeInTheWritableRootHoldsUpNoRoad) {
  CORVALOD_REQUIRE_ROOT();
  RunOnOwnState("/corvalod-garbage-e2e-", [](const testsupport::TempDir& dir, WideTreeTest& t) {
    auto& daemon = t.daemon();
    t.StartAndDial();
    t.FillWritableRoot("sbox-wide", kWideTreeFolders);
    if (testing::Test::HasFatalFailure()) return;

    const auto deleted = t.Delete("sbox-wide");
    std::printf("[ times    ] Delete answered in %.2f s\n", Seconds(deleted));
    EXPECT_LT(deleted, kRoadLimit);

    // The same identifier at once: its Start waits for the teardown of the one before, which must
    // not wait for the tree. The deadline only keeps a failure from waiting for the whole tree.
    auto begin = Clock::now();
    auto started = testsupport::RetryWhileUnavailable(
        [&] { return t.client().Start(t.Request("sbox-wide", "exit 4"), {.timeout = 120s}); });
    const auto restarted = Clock::now() - begin;
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    std::printf("[ times    ] Start of the same identifier answered in %.2f s\n", Seconds(restarted));
    EXPECT_LT(restarted, kRoadLimit);
    v1::WaitRequest wait;
    wait.set_id("sbox-wide");
    auto waited = t.client().Wait(wait, {.timeout = 60s});
    ASSERT_TRUE(waited.ok()) << waited.status.error_message();
    EXPECT_EQ(waited.response.exit_code(), 4);

    // A shutdown that deletes the sandbox; then a start, whose first answer comes before the bin
    // has removed what it holds.
    t.Hangup();
    begin = Clock::now();
    EXPECT_EQ(daemon.Stop(120s), 0) << daemon.Diagnostics();
    const auto stopped = Clock::now() - begin;
    std::printf("[ times    ] SIGTERM to exit in %.2f s\n", Seconds(stopped));
    EXPECT_LT(stopped, kRoadLimit);
    const auto served = t.StartAndDial();
    std::printf("[ times    ] next start's first answer in %.2f s\n", Seconds(served));
    EXPECT_LT(served, kRoadLimit);

    begin = Clock::now();
    EXPECT_TRUE(AwaitGarbageGone(dir, "sbox-wide", kEmptyLimit)) << daemon.Diagnostics();
    std::printf("[ times    ] bins empty %.2f s after the start\n", Seconds(Clock::now() - begin));
    t.Hangup();
    EXPECT_EQ(daemon.Stop(120s), 0) << daemon.Diagnostics();
  });
}

// A daemon killed while its bin still holds a sandbox's trees (CORVALOD_GARBAGE_HOLD=1 keeps the
// bin's task from starting): the next start removes them.
TEST(GarbageBinE2ETest, WhatAKilledDaemonLeftInTheBinIsRemovedByTheNextStart) {
  CORVALOD_REQUIRE_ROOT();
  RunOnOwnState("/corvalod-garbage-kill-", [](const testsupport::TempDir& dir, WideTreeTest& t) {
    auto& daemon = t.daemon();
    daemon.SetEnv("CORVALOD_GARBAGE_HOLD", "1");
    t.StartAndDial();
    t.FillWritableRoot("sbox-held", 20000);
    if (testing::Test::HasFatalFailure()) return;
    t.Delete("sbox-held");
    // The bundle goes into the bin once the teardown behind the answer is done with it.
    const auto deadline = Clock::now() + 60s;
    while (Empty(GarbageFolder(dir)) && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(Empty(GarbageFolder(dir))) << daemon.Diagnostics();
    std::this_thread::sleep_for(1s);  // so that whatever the teardown still moves is in as well
    t.Hangup();
    daemon.Kill();
    EXPECT_FALSE(Empty(GarbageFolder(dir)));

    daemon.SetEnv("CORVALOD_GARBAGE_HOLD", "");
    t.StartAndDial();
    EXPECT_TRUE(AwaitGarbageGone(dir, "sbox-held", kEmptyLimit)) << daemon.Diagnostics();
    t.Hangup();
    EXPECT_EQ(daemon.Stop(120s), 0) << daemon.Diagnostics();
  });
}

// The entries of `folder` but "." and "..".
size_t CountIn(const std::string& folder) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// The value of the series `name` (with its labels) in the daemon's metrics, or -1.
double Metric(const std::string& name) {
  httplib::Client http("127.0.0.1", 23001);
  auto res = http.Get("/metrics");
  if (!res || res->status != 200) return -1;
  const auto at = res->body.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(res->body.substr(at + name.size() + 2));
}

// Sandboxes that each leave a wide tree in their writable root, started and deleted in rounds of
// four at once, against a bin of one worker and a bound of two trees: four Deletes leave their
// trees far faster than one worker removes them. The bin never holds more than its bound (the
// Deletes' teardowns remove the rest in place); every Start and every Delete succeeds; and in the
// end every writable layer is gone and the gauge of the backlog is back at 0.
TEST(GarbageBinE2ETest, AChurnOfWideTreesKeepsTheBinWithinItsBound) {
  CORVALOD_REQUIRE_ROOT();
  constexpr int kRounds = 3;
  constexpr int kAtOnce = 4;
  constexpr int kFolders = 20000;
  constexpr size_t kBound = 2;
  // Room for a round's sandboxes beside the round before, whose teardowns may still hold their
  // endpoints while they remove their trees in place.
  const DaemonShape shape{.maxInstances = 3 * kAtOnce,
                          .extra = "[plugin.garbage]\nworkers = 1\nmax_entries = " + std::to_string(kBound) +
                                   "\nmin_free_percent = 0\n"};
  RunOnOwnState(
      "/corvalod-garbage-churn-",
      [&](const testsupport::TempDir& dir, WideTreeTest& t) {
        auto& daemon = t.daemon();
        t.StartAndDial();
        std::atomic<bool> churning{true};
        std::atomic<size_t> mostWaiting{0};
        std::jthread sampler([&] {
          while (churning.load()) {
            const size_t n = CountIn(GarbageFolder(dir)) + CountIn(FilestoreGarbageFolder(dir));
            if (n > mostWaiting.load()) mostWaiting = n;
            std::this_thread::sleep_for(5ms);
          }
        });
        std::vector<std::string> ids;
        const auto begin = Clock::now();
        for (int round = 0; round < kRounds && !testing::Test::HasFailure(); ++round) {
          std::vector<std::string> these;
          for (int i = 0; i < kAtOnce; ++i) these.push_back("sbox-churn-" + std::to_string(round) + "-" + std::to_string(i));
          {
            std::vector<std::jthread> fills;
            for (const auto& id : these) fills.emplace_back([&t, id] { t.FillWritableRoot(id, kFolders); });
          }
          {
            std::vector<std::jthread> deletes;
            for (const auto& id : these) deletes.emplace_back([&t, id] { t.Delete(id); });
          }
          ids.insert(ids.end(), these.begin(), these.end());
        }
        std::printf("[ times    ] %zu sandboxes of %d folders started and deleted in %.2f s\n", ids.size(), kFolders,
                    Seconds(Clock::now() - begin));
        for (const auto& id : ids) EXPECT_TRUE(AwaitGarbageGone(dir, id, kEmptyLimit)) << id << daemon.Diagnostics();
        churning = false;
        sampler.join();
        const double pushedBack = Metric("sandbox_internal_garbage_removed_entries{road=\"pushed_back\"}");
        const double background = Metric("sandbox_internal_garbage_removed_entries{road=\"background\"}");
        std::printf("[ churn    ] at most %zu trees in the bin; %.0f entries removed by the worker, %.0f in place\n",
                    mostWaiting.load(), background, pushedBack);
        EXPECT_LE(mostWaiting.load(), kBound);
        EXPECT_EQ(Metric("sandbox_internal_gc_queue_len{type=\"garbage\"}"), 0);
        // Each writable layer's folders, removed by one road or the other.
        EXPECT_GE(background + pushedBack, double(ids.size()) * kFolders);
        t.Hangup();
        EXPECT_EQ(daemon.Stop(120s), 0) << daemon.Diagnostics();
      },
      shape);
}

}  // namespace
}  // namespace corvalod

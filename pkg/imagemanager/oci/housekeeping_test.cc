// Start-up reconciliation and garbage collection over a real key/value file and real directories,
// with the mount table, the unmount, the clock and the disk usage scripted (no privileges).
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/logging/logging.h"
#include "pkg/imagemanager/oci/manager.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::oci {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr int64_t kNow = 1'700'000'000;

// Writes a file, making its directories.
void Put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  testsupport::WriteText(path, text);
}

class HousekeepingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Sub("oci");
    for (const char* d : {"layers", "lowerdirs", "mounts"}) fs::create_directories(root_ + "/" + d);
    auto store = openMetadataStore(root_ + "/metadata.db");
    ASSERT_TRUE(store) << store.error().Message();
    m_ = std::make_unique<Manager>(root_, "", nullptr, std::move(*store));
    m_->now = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load())); };
    m_->readMnts = [this] { return table_; };
    // Never the host's disk: its fill must not start a disk-pressure pass.
    m_->diskUsage = [](const std::string&) -> errord::Result<double> { return 0.0; };
    m_->unmountFn = [this](const std::string& target) -> errord::Error {
      unmounted_.push_back(target);
      return {};
    };
    table_.known = true;
  }

  // A layer record whose directory exists (unless `makeDir` is false).
  LayerRecord Layer(const std::string& digest, const std::string& name, int64_t refs, int64_t zeroAt,
                    int64_t lastUsed = 0, bool makeDir = true) {
    LayerRecord r{.Digest = digest, .Path = root_ + "/layers/" + name + "/fs", .RefCount = refs,
                  .RefZeroAtUnix = zeroAt, .LastUsedUnix = lastUsed};
    if (makeDir) Put(r.Path + "/file", digest);
    EXPECT_FALSE(m_->store->putLayer(r));
    return r;
  }
  ChainRecord Chain(const std::string& id, const std::string& name, int64_t refs, int64_t zeroAt,
                    int64_t lastUsed = 0, bool makeDir = true) {
    ChainRecord r{.ChainID = id, .Path = root_ + "/lowerdirs/" + name + "/fs", .RefCount = refs,
                  .RefZeroAtUnix = zeroAt, .LastUsedUnix = lastUsed};
    if (makeDir) Put(r.Path + "/file", id);
    EXPECT_FALSE(m_->store->putChain(r));
    return r;
  }
  // A mount record; its mount point is put into the scripted mount table when `mounted`.
  OciMountRecord Mount(const std::string& url, std::vector<std::string> digests, std::vector<std::string> chains,
                       bool mounted = true) {
    OciMountRecord r{.ImageURL = url, .MountID = "id-" + url, .MountPath = root_ + "/mounts/id-" + url + "/merged",
                     .LayerDigests = std::move(digests), .ChainIDs = std::move(chains),
                     .LowerDirs = std::vector<std::string>{"/l"}, .Env = {"E=" + url},
                     .ImageProcess = imageconfig::Process{{"/bin/" + url}, {}, "/", ""}, .CreatedAtUnix = 42};
    fs::create_directories(r.MountPath);
    if (mounted) table_.mounts.insert(r.MountPath);
    EXPECT_FALSE(m_->store->putMount(r));
    return r;
  }
  std::optional<LayerRecord> GetLayer(const std::string& d) { return *m_->store->getLayer(d); }
  std::optional<ChainRecord> GetChain(const std::string& c) { return *m_->store->getChain(c); }
  std::vector<std::string> MountURLs() {
    std::vector<std::string> out;
    auto all = m_->store->listMounts();
    for (const auto& r : *all) out.push_back(r.ImageURL);
    return out;
  }
  std::vector<std::string> TableURLs() {
    std::vector<std::string> out;
    for (const auto& [url, _] : m_->containers) out.push_back(url);
    return out;
  }

  testsupport::TempDir dir_;
  std::string root_;
  std::unique_ptr<Manager> m_;
  std::atomic<int64_t> now_{kNow};
  managedMounts table_;
  std::vector<std::string> unmounted_;
};

TEST_F(HousekeepingTest, ReconcileRecordsDirectoriesAndCounts) {
  Layer("sha256:a", "l1", 5, 0);              // listed twice by one mount and once by another: 3
  Layer("sha256:b", "l2", 1, 0);              // listed by one mount: stays at 1, not rewritten
  Layer("sha256:c", "l3", 2, 0, 7);           // listed by none, never stamped: 0 and now
  Layer("sha256:d", "l4", 3, 50);             // listed by none, stamped before: keeps its time
  Layer("sha256:gone", "l5", 2, 0, 0, false);  // its directory vanished
  ASSERT_FALSE(m_->store->putLayer({.Digest = "sha256:nopath", .RefCount = 1}));
  Chain("c1", "c1", 0, 11);
  Chain("cgone", "c2", 1, 0, 0, false);
  // Work directories left half written, a chain directory no record names, a layer directory
  // without a record.
  Put(root_ + "/layers/l1/tmp-17/x", "x");
  Put(root_ + "/lowerdirs/c1/tmp-18/x", "x");
  Put(root_ + "/lowerdirs/c9/fs/x", "x");
  Put(root_ + "/layers/l9/fs/x", "x");

  const auto good = Mount("good", {"sha256:a", "sha256:a", "sha256:b"}, {"c1"});
  Mount("plain", {"sha256:a"}, {});
  Mount("vanished-layer", {"sha256:a", "sha256:gone"}, {});
  Mount("no-path-layer", {"sha256:nopath"}, {});
  Mount("vanished-chain", {"sha256:a"}, {"cgone"});
  Mount("unmounted", {"sha256:a"}, {}, false);
  ASSERT_FALSE(m_->store->putMount({.ImageURL = "empty", .MountPath = "/x", .LayerDigests = std::vector<std::string>{}}));
  // An overlay under the mounts directory with no record, and one outside it.
  const std::string orphan = root_ + "/mounts/orphan/merged";
  fs::create_directories(orphan);
  table_.mounts.insert(orphan);
  table_.mounts.insert(dir_.Sub("elsewhere/merged"));

  ASSERT_FALSE(m_->reconcileState());

  EXPECT_THAT(MountURLs(), UnorderedElementsAre("good", "plain"));
  EXPECT_THAT(TableURLs(), ElementsAre("good", "plain"));
  ContainerInfo want{.MountID = good.MountID, .ImageURL = "good", .MountPath = good.MountPath,
                     .LayerDigests = *good.LayerDigests, .ChainIDs = good.ChainIDs, .LowerDirs = *good.LowerDirs,
                     .Env = good.Env, .ImageProcess = good.ImageProcess, .CreatedAtUnix = 42};
  EXPECT_EQ(m_->containers["good"], want);
  // Records whose mount point is still mounted are unmounted as orphans; nothing outside.
  EXPECT_THAT(unmounted_, UnorderedElementsAre(root_ + "/mounts/id-vanished-layer/merged",
                                              root_ + "/mounts/id-no-path-layer/merged",
                                              root_ + "/mounts/id-vanished-chain/merged", orphan));
  EXPECT_FALSE(fs::exists(root_ + "/mounts/orphan"));
  EXPECT_TRUE(fs::exists(root_ + "/mounts/id-good/merged"));

  EXPECT_EQ(GetLayer("sha256:a")->RefCount, 3);
  EXPECT_EQ(GetLayer("sha256:a")->LastUsedUnix, kNow);
  EXPECT_EQ(GetLayer("sha256:b")->LastUsedUnix, 0);  // already right: not written
  EXPECT_EQ(GetLayer("sha256:c")->RefZeroAtUnix, kNow);
  EXPECT_EQ(GetLayer("sha256:d")->RefCount, 0);
  EXPECT_EQ(GetLayer("sha256:d")->RefZeroAtUnix, 50);
  EXPECT_FALSE(GetLayer("sha256:gone"));
  EXPECT_FALSE(GetLayer("sha256:nopath"));
  EXPECT_EQ(GetChain("c1")->RefCount, 1);
  EXPECT_EQ(GetChain("c1")->RefZeroAtUnix, 0);
  EXPECT_FALSE(GetChain("cgone"));

  EXPECT_FALSE(fs::exists(root_ + "/layers/l1/tmp-17"));
  EXPECT_FALSE(fs::exists(root_ + "/lowerdirs/c1/tmp-18"));
  EXPECT_TRUE(fs::exists(root_ + "/lowerdirs/c1/fs/file"));
  EXPECT_FALSE(fs::exists(root_ + "/lowerdirs/c9"));
  EXPECT_TRUE(fs::exists(root_ + "/layers/l9/fs/x"));
}

TEST_F(HousekeepingTest, ReconcileRecoversTransactions) {
  Layer("sha256:a", "l1", 3, 0);  // raised by both transactions and the completed mount
  Chain("c1", "c1", 2, 0);
  auto txn = [&](const std::string& url, std::vector<std::string> digests, bool mounted) {
    OciMountTxnRecord t{.ImageURL = url, .MountID = "id-" + url, .MountPath = root_ + "/mounts/id-" + url + "/merged",
                        .LayerDigests = std::move(digests), .ChainIDs = {"c1"},
                        .LowerDirs = std::vector<std::string>{"/c1"}, .CreatedAtUnix = 9};
    fs::create_directories(t.MountPath);
    if (mounted) table_.mounts.insert(t.MountPath);
    EXPECT_FALSE(m_->store->putMountTxn(t));
    return t;
  };
  const auto after = txn("after-mount", {"sha256:a"}, true);  // killed after the overlay was mounted
  txn("before-mount", {"sha256:a"}, false);                   // killed before
  txn("missing-layer", {"sha256:x"}, true);
  Mount("completed", {"sha256:a"}, {"c1"});
  txn("completed", {"sha256:a"}, true);
  logging::Capture logs;

  ASSERT_FALSE(m_->reconcileState());

  EXPECT_TRUE(m_->store->listMountTxns()->empty());
  EXPECT_THAT(MountURLs(), UnorderedElementsAre("after-mount", "completed"));
  auto rec = *m_->store->getMount("after-mount");
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, (OciMountRecord{.ImageURL = after.ImageURL, .MountID = after.MountID, .MountPath = after.MountPath,
                                  .LayerDigests = after.LayerDigests, .ChainIDs = after.ChainIDs,
                                  .LowerDirs = after.LowerDirs, .CreatedAtUnix = 9}));
  EXPECT_EQ(GetLayer("sha256:a")->RefCount, 2);
  EXPECT_EQ(GetChain("c1")->RefCount, 2);
  // The overlay of the recovered mount stays; that of the dropped transaction is an orphan.
  EXPECT_THAT(unmounted_, ElementsAre(root_ + "/mounts/id-missing-layer/merged"));
  EXPECT_TRUE(fs::exists(root_ + "/mounts/id-before-mount"));
  EXPECT_THAT(logs.Lines(), testing::Contains(HasSubstr(
                                "drop mount transaction for missing-layer: missing layer metadata/path")));
}

TEST_F(HousekeepingTest, ReconcileWithoutMountTable) {
  Layer("sha256:a", "l1", 0, 0);
  Mount("kept", {"sha256:a"}, {});
  OciMountTxnRecord t{.ImageURL = "t", .MountPath = root_ + "/mounts/t/merged",
                      .LayerDigests = std::vector<std::string>{"sha256:a"}};
  ASSERT_FALSE(m_->store->putMountTxn(t));
  table_ = managedMounts{};  // no mount table at all
  ASSERT_FALSE(m_->reconcileState());
  EXPECT_THAT(MountURLs(), ElementsAre("kept"));
  EXPECT_TRUE(m_->store->listMountTxns()->empty());
  EXPECT_THAT(unmounted_, IsEmpty());
  EXPECT_EQ(GetLayer("sha256:a")->RefCount, 1);

  table_.known = true;
  table_.err = errord::Errorf("boom");
  EXPECT_EQ(m_->reconcileState().Message(), "failed to read /proc/mounts: boom");
}

TEST_F(HousekeepingTest, ReconcileStopsOnAPathItCannotExamine) {
  // A path that fails with ELOOP (not ENOENT or ENOTDIR) even for root: the record is not taken
  // for stale, nothing is deleted, and the error names the path.
  Layer("sha256:a", "l1", 1, 0);
  Mount("m", {"sha256:a"}, {});
  fs::create_symlink("loop", root_ + "/layers/loop");
  ASSERT_FALSE(m_->store->putLayer({.Digest = "sha256:loop", .Path = root_ + "/layers/loop/fs", .RefCount = 1}));
  errord::Error err = m_->reconcileState();
  ASSERT_TRUE(err) << fs::is_symlink(root_ + "/layers/loop");
  EXPECT_THAT(err.Message(), HasSubstr(root_ + "/layers/loop/fs"));
  EXPECT_TRUE(GetLayer("sha256:loop"));
  EXPECT_THAT(MountURLs(), ElementsAre("m"));

  // The same inside a transaction's and a mount's validation.
  ASSERT_FALSE(m_->store->deleteLayer("sha256:loop"));
  Chain("cloop", "cl", 1, 0);
  ASSERT_FALSE(m_->store->putChain({.ChainID = "cloop", .Path = root_ + "/layers/loop/fs"}));
  auto valid = m_->validateChainIDs({"cloop"});
  ASSERT_FALSE(valid);
  EXPECT_THAT(valid.error().Message(), HasSubstr("loop/fs"));
}

TEST_F(HousekeepingTest, TTLPasses) {
  const auto ttl = std::chrono::duration_cast<std::chrono::seconds>(defaultLayerZeroRefTTL).count();
  Layer("sha256:expired", "l1", 0, kNow - ttl);
  Layer("sha256:young", "l2", 0, kNow - ttl + 1);
  Layer("sha256:nozero", "l3", 0, 0);
  Layer("sha256:held", "l4", 1, kNow - 10 * ttl);
  Chain("cexpired", "c1", 0, kNow - 2 * ttl);
  Chain("cyoung", "c2", 0, kNow - 1);
  logging::Capture logs;

  ASSERT_FALSE(m_->gcLayersWithContext(util::Background()));
  EXPECT_FALSE(GetLayer("sha256:expired"));
  EXPECT_FALSE(fs::exists(root_ + "/layers/l1"));
  for (const char* d : {"sha256:young", "sha256:nozero", "sha256:held"}) EXPECT_TRUE(GetLayer(d)) << d;
  EXPECT_FALSE(GetChain("cexpired"));
  EXPECT_FALSE(fs::exists(root_ + "/lowerdirs/c1"));
  EXPECT_TRUE(GetChain("cyoung"));
  EXPECT_THAT(logs.Lines(), testing::Contains(HasSubstr("OCI GC (ttl) finished: ttl=30m0s removed=1")));
  EXPECT_THAT(logs.Lines(), testing::Contains(HasSubstr("OCI chain GC (ttl) finished: ttl=30m0s removed=1")));

  // A TTL of zero switches both passes off.
  now_ += 100 * ttl;
  m_->layerTTL = std::chrono::nanoseconds::zero();
  ASSERT_FALSE(m_->gcLayersWithContext(util::Background()));
  EXPECT_TRUE(GetLayer("sha256:young"));
  EXPECT_TRUE(GetChain("cyoung"));
}

TEST_F(HousekeepingTest, DiskPressurePasses) {
  Layer("sha256:old", "l1", 0, 0, 1);  // never stamped: only disk pressure takes it
  Layer("sha256:mid", "l2", 0, kNow, 2);
  Layer("sha256:new", "l3", 0, kNow, 3);
  Layer("sha256:held", "l4", 1, 0, 0);
  std::vector<double> usage;
  m_->diskUsage = [&](const std::string& path) -> errord::Result<double> {
    EXPECT_EQ(path, root_);
    if (usage.empty()) return errord::Errorf("no more readings");
    double u = usage.front();
    usage.erase(usage.begin());
    return u;
  };
  logging::Capture logs;
  // Just below the mark: nothing, for chains and layers alike.
  usage = {0.8499, 0.8499};
  ASSERT_FALSE(m_->gcLayersWithContext(util::Background()));
  EXPECT_EQ(m_->store->listLayers()->size(), 4u);

  // At the mark: the chain pass finds no candidates, the layer pass deletes oldest first and stops
  // once the target is met.
  usage = {0.85, 0.85, 0.80, 0.75};
  ASSERT_FALSE(m_->gcLayersWithContext(util::Background()));
  EXPECT_TRUE(usage.empty());
  EXPECT_FALSE(GetLayer("sha256:old"));
  EXPECT_FALSE(GetLayer("sha256:mid"));
  EXPECT_TRUE(GetLayer("sha256:new"));
  EXPECT_TRUE(GetLayer("sha256:held"));
  const auto lines = logs.Lines();
  EXPECT_THAT(lines, testing::Contains(HasSubstr(
                         "OCI chain GC (disk pressure): usage=0.8500 >= 0.85 but no unreferenced lowerdirs")));
  EXPECT_THAT(lines, testing::Contains(HasSubstr(
                         "OCI GC (disk pressure) started: usage=0.8500 target<=0.75 candidates=3")));
  EXPECT_THAT(lines, testing::Contains(HasSubstr(
                         "OCI GC (disk pressure) finished: start_usage=0.8500 end_usage=0.7500 removed=2")));

  // A failing refresh ends the pass with its error.
  usage = {0.1, 0.9};
  EXPECT_EQ(m_->gcLayersWithContext(util::Background()).Message(),
            "failed to refresh disk usage: no more readings");
}

TEST_F(HousekeepingTest, CandidateTakenOrRemadeIsLeft) {
  const auto cand = Layer("sha256:a", "l1", 0, 1);
  const auto chain = Chain("c1", "c1", 0, 1);
  // A mount reserves it after the snapshot.
  ASSERT_TRUE(m_->store->incrementLayerRef("sha256:a", kNow));
  auto deleted = m_->tryDeleteLayerCandidate(cand, kNow, {}, false, "during GC");
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
  EXPECT_TRUE(fs::exists(cand.Path));
  // Deleted and made again under another directory since the snapshot.
  ChainRecord remade = chain;
  remade.Path = root_ + "/lowerdirs/c2/fs";
  ASSERT_FALSE(m_->store->putChain(remade));
  deleted = m_->tryDeleteChainCandidate(chain, kNow, {}, false, "during GC");
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
  EXPECT_TRUE(fs::exists(chain.Path));
  // A record that cannot be read again is an error, and nothing is removed.
  ASSERT_FALSE(m_->store->putRaw("layer_records", "sha256:a", "{"));
  auto unreadable = m_->tryDeleteLayerCandidate(cand, kNow, {}, false, "during GC");
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().Message(), testing::StartsWith("failed to re-read layer metadata sha256:a during GC: "));
  EXPECT_TRUE(fs::exists(cand.Path));
  // Gone already: left, no error.
  ASSERT_FALSE(m_->store->deleteChain("c1"));
  deleted = m_->tryDeleteChainCandidate(chain, kNow, {}, false, "during GC");
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
}

TEST_F(HousekeepingTest, FailingPassEndsTheCycleWithItsStages) {
  Chain("c1", "c1", 0, 1);
  ASSERT_FALSE(m_->store->putRaw("layer_records", "bad", "{"));
  int usageCalls = 0;
  m_->diskUsage = [&](const std::string&) -> errord::Result<double> {
    ++usageCalls;
    return 0.99;
  };
  logging::Capture logs;
  errord::Error err = m_->gcLayersWithContext(util::Background());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), testing::StartsWith("failed to list layers: "));
  EXPECT_EQ(usageCalls, 0);
  EXPECT_FALSE(GetChain("c1"));  // the chain pass ran before
  std::string summary;
  for (const auto& l : logs.Lines()) {
    if (l.find("operation=oci.GCLayers") != std::string::npos) summary = l;
  }
  EXPECT_THAT(summary, HasSubstr("chain_ttl_gc"));
  EXPECT_THAT(summary, testing::Not(HasSubstr(", ttl_gc=")));
  EXPECT_THAT(summary, testing::Not(HasSubstr("disk_pressure")));
}

TEST_F(HousekeepingTest, CloseWaitsForARunningCycle) {
  Layer("sha256:a", "l1", 0, 0, 1);
  Layer("sha256:b", "l2", 0, 0, 2);
  std::promise<void> entered;
  std::atomic<int> calls{0};
  std::atomic<bool> storeOpenAfterStop{false};
  m_->diskUsage = [&](const std::string&) -> errord::Result<double> {
    if (++calls == 3) {
      // In the middle of the layer pass: let Close begin, then give it time to close the file if
      // it were not waiting. The cycle must still find its store open.
      entered.set_value();
      (void)m_->stopCh.WaitDone();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto l = m_->store->listLayers();
      if (!l) ADD_FAILURE() << l.error().Message();
      storeOpenAfterStop = static_cast<bool>(l);
    }
    return 0.9;
  };
  m_->layerTTL = std::chrono::nanoseconds::zero();
  m_->startPruneLoop();
  m_->setPruneInterval(std::chrono::milliseconds(1));
  entered.get_future().wait();
  ASSERT_FALSE(m_->Close());
  EXPECT_TRUE(storeOpenAfterStop);
  // The stop signal ended the pass between candidates: the second candidate stays.
  EXPECT_FALSE(fs::exists(root_ + "/layers/l1"));
  EXPECT_TRUE(fs::exists(root_ + "/layers/l2"));
  EXPECT_FALSE(m_->Close());
  EXPECT_TRUE(m_->store->listLayers().error());  // closed: later store calls fail cleanly
}

}  // namespace
}  // namespace corvalod::oci

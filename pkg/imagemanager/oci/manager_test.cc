/*
 * Checks the OCI image manager against a real metadata store in a temporary directory. The fixture
 * opens the store, hands it to the Manager and fixes the clock at 1000 seconds, so stamps can be
 * compared exactly. Tests on the fixture cover the defaults, the keyed locks, the container table
 * and the undoing of a mount, where a fake stands in for the unmount call. The remaining tests
 * call free helpers for mount errors, the mount table, directory sizes and the timing log, and
 * need no Manager.
 */
#include "pkg/imagemanager/oci/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/logging/logging.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::oci {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The directory is declared before the manager, so destruction runs the other way round: the
// manager and the store it owns go before the directory is removed.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.Sub("oci/mounts"));
    auto s = openMetadataStore(dir_.Sub("oci/metadata.db"));
    ASSERT_TRUE(s) << s.error().Message();
    m_ = std::make_unique<Manager>(dir_.Sub("oci"), "", nullptr, std::move(*s));
    m_->now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1000)); };
  }
  testsupport::TempDir dir_;
  std::unique_ptr<Manager> m_;
};

TEST_F(ManagerTest, RecordDefaults) {
  EXPECT_EQ(m_->layersDir, dir_.Sub("oci/layers"));
  EXPECT_EQ(m_->chainsDir, dir_.Sub("oci/lowerdirs"));
  EXPECT_EQ(m_->mountsDir, dir_.Sub("oci/mounts"));
  EXPECT_EQ(m_->layerWorkers, 4);
  EXPECT_EQ(m_->layerTTL, std::chrono::minutes(30));
  EXPECT_TRUE(m_->mountFn && m_->unmountFn && m_->diskUsage && m_->readMnts);
  EXPECT_FALSE(m_->stopCh.Done());
  m_->raiseStop();
  m_->raiseStop();
  EXPECT_TRUE(m_->stopCh.Done());
  auto usage = m_->diskUsage(dir_.path());
  ASSERT_TRUE(usage);
  EXPECT_LE(*usage, 1.0);
}

// Locks are taken in the order image, layer, chain in every round, so the eight threads cannot
// wait on each other in a circle.
TEST_F(ManagerTest, KeyedLocksLeaveNoEntries) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto image = m_->acquireImageLock("img");
        // fetch_add returns the count before the addition, so anything but 0 means another thread
        // is inside the same image lock. The fetch_sub below has to run while that lock is still
        // held, or false overlaps would be reported.
        if (inside.fetch_add(1) != 0) overlap = true;
        auto layer = m_->acquireLayerLock("sha256:" + std::to_string((t + i) % 3));
        auto chain = m_->acquireChainLock("sha256:c" + std::to_string(i % 5));
        inside.fetch_sub(1);
        // The image handle is not called, so the test counts on it letting go at the end of the
        // scope; otherwise the next round would block.
        chain();
        layer();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
  // An entry has to vanish with its last user, or the lock table would grow with each new digest.
  EXPECT_EQ(m_->lockEntries(), 0u);
}

TEST_F(ManagerTest, TableHandsOutCopies) {
  EXPECT_EQ(m_->getContainer("u"), std::nullopt);
  ContainerInfo e{.MountID = "m", .ImageURL = "u", .LayerDigests = {"a"},
                  .ImageProcess = imageconfig::Process{.Cmd = {"sh"}}, .CreatedAtUnix = 5};
  m_->setContainer("u", e);
  auto copy = m_->getContainer("u");
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, e);
  copy->LayerDigests.push_back("b");
  copy->ImageProcess->Cmd.clear();
  EXPECT_EQ(*m_->getContainer("u"), e);
  m_->deleteContainer("u");
  EXPECT_EQ(m_->getContainer("u"), std::nullopt);
}

TEST_F(ManagerTest, Rollback) {
  std::vector<std::string> unmounted;
  errord::Error unmountErr;
  // unmountErr is captured by reference, so a later assignment changes what the fake returns;
  // while it is empty, the unmount succeeds.
  m_->unmountFn = [&](const std::string& t) {
    unmounted.push_back(t);
    return unmountErr;
  };
  logging::Capture capture;
  // Nothing to undo: nothing happens.
  m_->rollbackMountTransaction(std::nullopt, {}, {});
  EXPECT_THAT(unmounted, IsEmpty());

  ASSERT_FALSE(m_->store->putLayer({.Digest = "sha256:l", .RefCount = 2}));
  ASSERT_FALSE(m_->store->putChain({.ChainID = "sha256:c", .RefCount = 1}));
  const std::string mountPath = dir_.Sub("oci/mounts/id1/merged");
  std::filesystem::create_directories(mountPath);
  // A file beside merged shows that the whole id1 directory is removed, not just the mount point.
  testsupport::WriteText(dir_.Sub("oci/mounts/id1/leftover"), "x");
  OciMountTxnRecord txn{.ImageURL = "reg/app:1", .MountID = "id1", .MountPath = mountPath};
  ASSERT_FALSE(m_->store->putMountTxn(txn));
  // A record that is gone already is passed over silently; "not mounted" is no problem.
  unmountErr = errord::Errorf("overlay unmount failed: target=%s: %w", mountPath, errord::Error::FromErrno(EINVAL));
  // The layer count goes from 2 to 1; the chain count goes from 1 to 0 and so receives the zero
  // stamp. The empty digest must not cause a log line either.
  m_->rollbackMountTransaction(txn, {"sha256:l", "", "sha256:gone"}, {"sha256:c", "sha256:gone"});
  EXPECT_THAT(unmounted, ElementsAre(mountPath));
  EXPECT_EQ((*m_->store->getLayer("sha256:l"))->RefCount, 1);
  EXPECT_EQ((*m_->store->getChain("sha256:c"))->RefCount, 0);
  EXPECT_EQ((*m_->store->getChain("sha256:c"))->RefZeroAtUnix, 1000);
  EXPECT_THAT(*m_->store->listMountTxns(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("oci/mounts/id1")));
  EXPECT_THAT(capture.Lines(), IsEmpty());

  // A real unmount failure is logged and the roll-back goes on.
  unmountErr = errord::Errorf("overlay unmount failed: target=%s: %w", mountPath, errord::Error::FromErrno(EBUSY));
  // The transaction record and the directory went in the first pass, yet the unmount failure must
  // be the only line logged.
  m_->rollbackMountTransaction(txn, {"sha256:l"}, {});
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_THAT(capture.Lines()[0], HasSubstr("failed to rollback mount " + mountPath));
  EXPECT_EQ((*m_->store->getLayer("sha256:l"))->RefCount, 0);
}

// The kernel answers EINVAL when the target is no mount point, so that counts as not mounted, as
// does a path that is gone. Without an errno the text is searched, whatever its case.
TEST(MountHelpersTest, NotMountedAndData) {
  struct Case {
    errord::Error err;
    bool want;
  } cases[] = {
      {errord::Errorf("overlay unmount failed: target=/x: %w", errord::Error::FromErrno(EBUSY)), false},
      {errord::Errorf("overlay unmount failed: target=/x: %w", errord::Error::FromErrno(EINVAL)), true},
      {errord::Error::FromErrno(ENOENT), true},
      // An errno decides even when the text says otherwise.
      {errord::Errorf("not mounted: %w", errord::Error::FromErrno(EPERM)), false},
      {errord::Error::New("umount: /x: Not Mounted."), true},
      {errord::Error::New("device busy"), false},
      {errord::Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNotMountedError(c.err), c.want) << c.err.Message();

  // The order must be kept: overlayfs takes the leftmost lowerdir as the topmost layer.
  EXPECT_EQ(*buildOverlayMountData({"/c2/fs", "/c1/fs"}), "lowerdir=/c2/fs:/c1/fs");
  auto empty = buildOverlayMountData({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "lowerDirs is empty");
  EXPECT_EQ(defaultOverlayMount("/nonexistent", {}).Message(), "lowerDirs is empty");
}

TEST(MountHelpersTest, MountTable) {
  testsupport::TempDir dir;
  // A missing table is no error, but known stays false, which sets it apart from a table without
  // matching mounts.
  auto none = readManagedMountsFrom(dir.Sub("no-mountinfo"), "/x/mounts");
  EXPECT_THAT(none.mounts, IsEmpty());
  EXPECT_FALSE(none.known);
  EXPECT_FALSE(none.err);

  // The table escapes blanks and backslashes in octal; a root with a space must still match.
  testsupport::WriteText(dir.Sub("mountinfo"),
                         "22 1 0:21 / / rw - ext4 /dev/sda rw\n"
                         "30 22 0:40 / /img\\040root/oci/mounts/m1/merged ro - overlay overlay ro\n"
                         "31 22 0:41 / /img\\040root/oci/mounts ro - tmpfs tmpfs ro\n"
                         "32 22 0:42 / /img\\040root/oci/mountsX/m2 ro - tmpfs tmpfs ro\n"
                         "33 22 0:43 / /img\\040root/oci/mounts/b\\134s rw - tmpfs tmpfs rw\n");
  // Two of the five lines match: the root itself is not below the root, and mountsX merely begins
  // with the same text. The slash at the end of the argument must make no difference.
  auto got = readManagedMountsFrom(dir.Sub("mountinfo"), "/img root/oci/mounts/");
  EXPECT_TRUE(got.known);
  EXPECT_FALSE(got.err);
  // The result is sorted by path: the entry b\s is last in the table but comes first here.
  EXPECT_THAT(got.mounts, ElementsAre("/img root/oci/mounts/b\\s", "/img root/oci/mounts/m1/merged"));

  auto unreadable = readManagedMountsFrom(dir.path(), "/x");  // a directory: EISDIR
  EXPECT_TRUE(unreadable.known);
  EXPECT_TRUE(unreadable.err);
  EXPECT_TRUE(readManagedMounts(dir.path()).known);
}

TEST(MountHelpersTest, DirSize) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.Sub("t/sub"));
  testsupport::WriteText(dir.Sub("t/sub/ten"), "0123456789");
  ASSERT_EQ(::symlink("1234567", dir.Sub("t/link").c_str()), 0);  // its own size: 7
  // The file gives 10 and the link text 7, which makes 17; directories add nothing, and the link
  // is not followed.
  EXPECT_EQ(*dirSizeBytes(dir.Sub("t")), 17);
  auto missing = dirSizeBytes(dir.Sub("none"));
  EXPECT_FALSE(missing);
}

TEST(TimedOperationTest, OciSummary) {
  logging::Capture capture;
  auto [op, ctx] = StartOCITimedOperation(util::Background(), "oci.MountImage", "reg/app:1");
  op.Stage("validate_request", std::chrono::milliseconds(1));
  op.End();
  ASSERT_EQ(capture.Lines().size(), 1u);
  // The total differs from run to run, so the match stops just before its value.
  EXPECT_THAT(capture.Lines()[0],
              HasSubstr("msg=\"OCI trace operation=oci.MountImage identifier=reg/app:1 total="));
  EXPECT_THAT(capture.Lines()[0], HasSubstr(", validate_request=1ms("));
}

}  // namespace
}  // namespace corvalod::oci

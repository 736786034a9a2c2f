// Chain lower directories built from real layer trees: hard links, directory metadata and
// attributes of every namespace, and the reservation roads.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/imagemanager/oci/chains.h"
#include "pkg/imagemanager/oci/manager.h"
#include "pkg/imagemanager/oci/unpack.h"
#include "test/support/files.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::oci {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A failed lstat marks the test as failed but does not stop it; the caller then gets a zeroed
// structure.
struct stat Lstat(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// A layer tree: a file, a symbolic link, and a directory with an opaque marker, an owner, a
// time and the sticky bit.
std::string MakeLayer(const std::string& dir) {
  fs::create_directories(dir + "/tmp/sub");
  testsupport::WriteText(dir + "/file", "data");
  testsupport::WriteText(dir + "/tmp/sub/inner", "inner");
  EXPECT_EQ(::symlink("../file", (dir + "/tmp/link").c_str()), 0);
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the marker was set.
  EXPECT_FALSE(setOverlayXattr(dir + "/tmp", "opaque", "y"));
  EXPECT_EQ(::setxattr((dir + "/tmp").c_str(), "user.k", "v", 1, 0), 0);
  EXPECT_EQ(::chown((dir + "/tmp").c_str(), 1234, 5678), 0);
  EXPECT_EQ(::chmod((dir + "/tmp").c_str(), 01777), 0);
  const timespec t[2] = {{1600000000, 0}, {1600000000, 0}};
  // Set after the directory's entries exist, because creating "sub" or "link" would move its
  // modification time again.
  EXPECT_EQ(::utimensat(AT_FDCWD, (dir + "/tmp").c_str(), t, 0), 0);
  return dir;
}

// Gives each test its own store and a Manager over a temporary directory. Root is required because
// the tests change owners, use trusted attributes and mount a file system.
class ChainsRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVALOD_REQUIRE_ROOT();
    fs::create_directories(dir_.Sub("oci/lowerdirs"));
    auto s = openMetadataStore(dir_.Sub("oci/metadata.db"));
    ASSERT_TRUE(s);
    m_ = std::make_unique<Manager>(dir_.Sub("oci"), "", nullptr, std::move(*s));
    // A clock fixed at 2000 seconds makes the stored LastUsedUnix and RefZeroAtUnix predictable.
    m_->now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(2000)); };
  }
  testsupport::TempDir dir_;
  std::unique_ptr<Manager> m_;
};

// Follows one chain from layer to record and checks each kind of entry: files by inode, the link
// by its text, the directory by its copied metadata.
TEST_F(ChainsRootTest, TreeSharesInodesAndCopiesDirectories) {
  const std::string layer = MakeLayer(dir_.Sub("layer"));
  auto dirs = m_->ensureChainLowerDirs({"sha256:c1"}, {layer});
  ASSERT_TRUE(dirs) << dirs.error().Message();
  const std::string chain = (*dirs)[0];
  EXPECT_EQ(chain, dir_.Sub("oci/lowerdirs/c1/fs"));
  // Equal inode numbers show a hard link; a copied file would have its own inode even with equal
  // content.
  EXPECT_EQ(Lstat(chain + "/file").st_ino, Lstat(layer + "/file").st_ino);
  EXPECT_EQ(Lstat(chain + "/tmp/sub/inner").st_ino, Lstat(layer + "/tmp/sub/inner").st_ino);
  EXPECT_EQ(fs::read_symlink(chain + "/tmp/link"), "../file");
  const struct stat d = Lstat(chain + "/tmp");
  EXPECT_EQ(d.st_mode & 07777, 01777u);  // the sticky bit stays
  EXPECT_EQ(d.st_uid, 1234u);
  EXPECT_EQ(d.st_gid, 5678u);
  EXPECT_EQ(d.st_mtime, 1600000000);
  char v[4] = {};
  // The call returns the length of the value, and "y" has one byte.
  EXPECT_EQ(::lgetxattr((chain + "/tmp").c_str(), "trusted.overlay.opaque", v, sizeof v), 1);
  EXPECT_EQ(::lgetxattr((chain + "/tmp").c_str(), "user.k", v, sizeof v), 1);
  auto rec = m_->store->getChain("sha256:c1");
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->RefCount, 1);
  EXPECT_EQ((*rec)->Path, chain);
  EXPECT_EQ((*rec)->LastUsedUnix, 2000);
}

// Takes one chain through reuse, adoption and rebuild in turn. Each step relies on the state left
// by the one before, so the order matters.
TEST_F(ChainsRootTest, ReservationRoads) {
  const std::string layer = MakeLayer(dir_.Sub("layer"));
  // Counts and empty entries: what was reserved is given back.
  auto mismatch = m_->ensureChainLowerDirs({"a", "b", "c"}, {layer, layer});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "chain count mismatch: chainIDs=3 paths=2");
  // Two entries are reserved before the empty third one fails, so this exercises the rollback and
  // not just the argument check.
  auto empty = m_->ensureChainLowerDirs({"sha256:x0", "sha256:x1", ""}, {layer, layer, layer});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "chainID at index 2 is empty");
  // The record outlives the rollback with a count of 0, and the next step depends on that.
  EXPECT_EQ((*m_->store->getChain("sha256:x0"))->RefCount, 0);
  EXPECT_EQ((*m_->store->getChain("sha256:x1"))->RefCount, 0);
  EXPECT_EQ((*m_->store->getChain("sha256:x1"))->RefZeroAtUnix, 2000);

  // Record and directory exist: reserved without building.
  const std::string x0 = (*m_->store->getChain("sha256:x0"))->Path;
  // The marker exists only in the chain directory. A rebuild from the layer would lose it, so its
  // presence later proves that the directory was reused.
  testsupport::WriteText(x0 + "/marker", "m");
  ASSERT_TRUE(m_->getOrCreateChainLowerDir("sha256:x0", layer));
  EXPECT_TRUE(fs::exists(x0 + "/marker"));
  EXPECT_EQ((*m_->store->getChain("sha256:x0"))->RefCount, 1);
  EXPECT_EQ((*m_->store->getChain("sha256:x0"))->RefZeroAtUnix, 0);

  // Directory without a record: adopted with a count of one.
  ASSERT_FALSE(m_->store->deleteChain("sha256:x0"));
  ASSERT_TRUE(m_->getOrCreateChainLowerDir("sha256:x0", layer));
  EXPECT_TRUE(fs::exists(x0 + "/marker"));
  EXPECT_EQ((*m_->store->getChain("sha256:x0"))->RefCount, 1);

  // Record without its directory: rebuilt at the same name, count stored + 1.
  fs::remove_all(x0);
  // The stored count is 1 from the adoption, and the rebuild adds its own reference, giving 2.
  auto again = m_->getOrCreateChainLowerDir("sha256:x0", layer);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, x0);
  EXPECT_TRUE(fs::exists(x0 + "/file") && !fs::exists(x0 + "/marker"));
  EXPECT_EQ((*m_->store->getChain("sha256:x0"))->RefCount, 2);
}

// A failed build must leave neither a final tree nor a record, only its temporary directory.
TEST_F(ChainsRootTest, FailedLinkLeavesOnlyTheTemporaryDirectory) {
  testsupport::RunIsolated([&] {
    // A layer on another file system cannot be hard-linked into the chain directory.
    fs::create_directories(dir_.Sub("other"));
    // A fresh tmpfs is a separate file system, so link() into the chain directory fails.
    ASSERT_EQ(::mount("tmpfs", dir_.Sub("other").c_str(), "tmpfs", 0, nullptr), 0);
    testsupport::WriteText(dir_.Sub("other/file"), "x");
    auto r = m_->getOrCreateChainLowerDir("sha256:far", dir_.Sub("other"));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), StartsWith("failed to build lowerdir for chain sha256:far from "));
    EXPECT_THAT(r.error().Message(), HasSubstr("failed to hardlink "));
    // The directory name comes from the store and not from the chain ID: "sha256:far" gets "c1"
    // here.
    const std::string chainDir = dir_.Sub("oci/lowerdirs/c1");
    EXPECT_FALSE(fs::exists(chainDir + "/fs"));
    int tmps = 0;
    for (const auto& e : fs::directory_iterator(chainDir)) tmps += e.path().filename().string().starts_with("tmp-");
    // buildHardlinkTree failed before materializeChainLowerDir set up its clean-up guard, so
    // exactly one temporary directory remains.
    EXPECT_EQ(tmps, 1);
    EXPECT_EQ(*m_->store->getChain("sha256:far"), std::nullopt);
  });
}

// Checks that the decision rests on the error number, found even under a wrapping message.
TEST(XattrErrorsTest, Ignorable) {
  for (int e : {ENOTSUP, EOPNOTSUPP, EPERM, ENODATA}) {
    EXPECT_TRUE(isIgnorableXattrErr(errord::Errorf("x: %w", errord::Error::FromErrno(e)))) << e;
  }
  EXPECT_FALSE(isIgnorableXattrErr(errord::Error::FromErrno(EIO)));
  // The text alone resembles an ignorable error, but without an errno it does not count as one.
  EXPECT_FALSE(isIgnorableXattrErr(errord::Error::New("operation not supported")));
}

}  // namespace
}  // namespace corvalod::oci

/*
 * Checks the parts of the filestore that need neither root nor a real mount: byte scaling,
 * mountinfo parsing, image paths and the module's state changes. The pure functions are called
 * directly with fixed input. The module tests use temporary directories and replace the mount and
 * clean-up hooks to make single steps fail on demand.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "pkg/volumemanager/filestore.h"
#include "test/support/temp_dir.h"

namespace corvalod::volumemanager {
namespace {

TEST(ScaleStorageBytes, Table) {
  constexpr uint64_t GiB = 1ull << 30;
  // Equals 18446744073709551610. As a double it would round to 2^64, so the 1.0 row passes only if
  // that ratio skips floating point.
  const uint64_t nearMax = std::numeric_limits<uint64_t>::max() - 5;
  struct Case {
    uint64_t bytes;
    double ratio;
    uint64_t want;
    std::string err;
  } cases[] = {
      {100 * GiB, 1.5, 150 * GiB, ""},
      {nearMax, 1.0, nearMax, ""},
      {0, 3.0, 0, ""},
      {nearMax, 1.5, 0, "logical storage overflows uint64: physical bytes 18446744073709551610, ratio 1.5"},
      {10, 0.5, 0, "overcommit ratio must be finite and at least 1.0, got 0.5"},
      {10, std::nan(""), 0, "overcommit ratio must be finite and at least 1.0, got NaN"},
      {10, INFINITY, 0, "overcommit ratio must be finite and at least 1.0, got +Inf"},
  };
  for (const auto& c : cases) {
    auto got = scaleStorageBytes(c.bytes, c.ratio);
    // An empty err marks a row that must succeed; otherwise want is ignored and the whole message
    // is compared.
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(MountInfo, ParsesEscapesAndSkipsMalformedLines) {
  // \041 is not among the four decoded escapes and has to come through unchanged.
  EXPECT_EQ(unescapeMountInfoPath(R"(a\040b\011c\012d\134e\041)"), "a b\tc\nd\\e\\041");
  // The first line has no separator and the last has a type but no source, so both are skipped. In
  // the loop path exactly three digits belong to the escape, which leaves the 7 behind it.
  const std::string table =
      "garbage line\n"
      "1 2 3:4 / /other rw - ext4 /dev/sda1 rw\n"
      "5 6 7:8 / /srv/my\\040store rw shared:1 - xfs /dev/loop\\0407 rw\n"
      "9 10 7:9 / /srv/short - xfs\n";
  auto m = parseMountedFilesystem(table, "/srv/my store");
  EXPECT_EQ(m.type, "xfs");
  EXPECT_EQ(m.source, "/dev/loop 7");
  EXPECT_EQ(parseMountedFilesystem(table, "/srv/short").type, "");
  // Mount points are decoded before the comparison, so the escaped spelling finds nothing.
  EXPECT_EQ(parseMountedFilesystem(table, "/srv/my\\040store").type, "");
  EXPECT_EQ(filestoreImagePath("/srv/fs/store", true), "/srv/fs/xfs.img");
  EXPECT_EQ(filestoreImagePath("/srv/fs/store", false), "/srv/fs/ext4.img");
}

TEST(FilestoreModule, WithoutDirectoryAndPlainDirectory) {
  // With no directory the module still starts and turns healthy; only the capacity query fails.
  filestoreModule none(Config{});
  EXPECT_FALSE(none.Healthy());
  ASSERT_FALSE(none.Start());
  EXPECT_TRUE(none.Healthy());
  auto cap = none.EphemeralStorageCapacity();
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().Message(), "filestore_dir is not configured");
  ASSERT_FALSE(none.Stop());
  EXPECT_FALSE(none.Healthy());

  testsupport::TempDir tmp;
  filestoreModule plain(Config{.FilestoreDir = tmp.Sub("a/b"), .OvercommitRatio = 2});
  ASSERT_FALSE(plain.Start());
  auto got = plain.EphemeralStorageCapacity();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_GT(got->capacity, 0u);
  // Ratio 2 doubles the physical byte count, so the result must be even.
  EXPECT_EQ(got->capacity % 2, 0u);
  EXPECT_LE(got->allocatable, got->capacity);
  ASSERT_FALSE(plain.Stop());
  // The second Stop returns early because started_ is already false.
  ASSERT_FALSE(plain.Stop());
}

// A failed mount step keeps the module unstarted; a failed clean-up keeps it started so that the
// stop can be repeated.
TEST(FilestoreModule, FailuresKeepState) {
  testsupport::TempDir tmp;
  // Start still builds the real loop manager on /dev before it calls the replaced hook.
  filestoreModule m(Config{.FilestoreDir = tmp.Sub("fs"), .Size = "1G", .LoopDeviceDir = "/dev"});
  m.ensureMount = [](const std::string&, const std::string&, bool, const loopdevice::Manager&)
      -> errord::Result<std::unique_ptr<loopdevice::Device>> {
    return errord::Unexpected(errord::Errorf("boom"));
  };
  auto err = m.Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mount filestore: boom");
  EXPECT_FALSE(m.Healthy());

  // A null device is enough here, since the replaced clean-up does not touch it.
  m.ensureMount = [](const std::string&, const std::string&, bool, const loopdevice::Manager&)
      -> errord::Result<std::unique_ptr<loopdevice::Device>> { return std::unique_ptr<loopdevice::Device>(); };
  // The first clean-up sees 1 and fails, the second sees 0 and succeeds.
  int fails = 1;
  m.cleanupMount = [&fails](const std::string&, bool, loopdevice::Device*) -> errord::Error {
    return fails-- > 0 ? errord::Errorf("busy") : errord::Error();
  };
  ASSERT_FALSE(m.Start());
  ASSERT_TRUE(m.Stop());
  EXPECT_FALSE(m.Healthy());
  ASSERT_FALSE(m.Stop());
  // Set again so that an unwanted clean-up call would show up as a failed Stop.
  fails = 1;
  ASSERT_FALSE(m.Stop());  // not started any more: the clean-up is not called

  // The default hooks stay in place but are not reached, because creating the loop manager from a
  // relative directory fails first.
  filestoreModule badLoops(Config{.FilestoreDir = tmp.Sub("fs2"), .Size = "1G", .LoopDeviceDir = "rel"});
  err = badLoops.Start();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("initialize loop manager: ")) << err.Message();
}

}  // namespace
}  // namespace corvalod::volumemanager

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "internal/util/garbage.h"
#include "internal/util/garbage_test_support.h"
#include "test/support/files.h"
#include "test/support/garbage_bin.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::util {
namespace {

using testsupport::WriteText;


// What the bin must not take: a tree holding a mount keeps its mount where it is and is otherwise
// removed in place, with the caller's options; a tree on tmpfs is removed in place, never left
// charging the memory of whoever wrote it; a tree on a file system without a bin folder as well.
TEST(GarbageBinTest, RemovesInPlaceWhatItMustNotMove) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    const std::string garbage = dir.Sub("_garbage");
    auto b = testsupport::OpenBin({garbage});
    ASSERT_TRUE(b);
    if (b->Dirs().empty()) GTEST_SKIP() << "the temporary folder is on a memory file system";

    const std::string bundle = dir.Sub("bundle");
    garbagetest::MakeTree(bundle, 3);
    ASSERT_EQ(mkdir((bundle + "/mnt").c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", (bundle + "/mnt").c_str(), "tmpfs", 0, "size=1m"), 0);
    WriteText(bundle + "/mnt/keep", "x");
    auto err = b->Discard(bundle);
    EXPECT_TRUE(errord::Is(err, ErrStillMounted)) << err.Message();
    EXPECT_TRUE(garbagetest::Exists(bundle + "/mnt/keep"));
    EXPECT_FALSE(garbagetest::Exists(bundle + "/d0"));
    EXPECT_EQ(garbagetest::CountIn(garbage), 0u);
    ASSERT_EQ(umount2((bundle + "/mnt").c_str(), MNT_DETACH), 0);

    const std::string mem = dir.Sub("mem");
    ASSERT_EQ(mkdir(mem.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", mem.c_str(), "tmpfs", 0, "size=4m"), 0);
    garbagetest::MakeTree(mem + "/tree", 10);
    EXPECT_FALSE(b->Discard(mem + "/tree"));
    EXPECT_FALSE(garbagetest::Exists(mem + "/tree"));
    EXPECT_EQ(garbagetest::CountIn(garbage), 0u);

    // A bin folder on tmpfs is passed over.
    auto onMem = testsupport::OpenBin({mem + "/_garbage"});
    ASSERT_TRUE(onMem);
    EXPECT_TRUE(onMem->Dirs().empty());
    ASSERT_EQ(umount2(mem.c_str(), MNT_DETACH), 0);
  });
}

}  // namespace
}  // namespace corvalod::util

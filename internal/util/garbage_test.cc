#include "internal/util/garbage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/util/garbage_test_support.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::util {
namespace {

using namespace std::chrono_literals;
using testsupport::WriteText;

struct Bin {
  std::shared_ptr<GarbageBin> bin;
  std::atomic<int> errors{0};
};

std::unique_ptr<Bin> OpenBin(const std::string& dir) {
  auto b = std::make_unique<Bin>();
  auto opened = GarbageBin::Open({.dirs = {dir}, .onError = [p = b.get()](const errord::Error&) { ++p->errors; }});
  EXPECT_TRUE(opened) << opened.error().Message();
  if (opened) b->bin = *opened;
  return b;
}

TEST(GarbageBinTest, MovesATreeAsideAndRemovesItBehind) {
  testsupport::TempDir dir;
  const std::string garbage = dir.Sub("_garbage");
  auto b = OpenBin(garbage);
  ASSERT_TRUE(b->bin);
  if (b->bin->Dirs().empty()) GTEST_SKIP() << "the temporary folder is on a memory file system";
  struct stat st {};
  ASSERT_EQ(stat(garbage.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string tree = dir.Sub("tree");
  garbagetest::MakeTree(tree, 100);
  ASSERT_FALSE(b->bin->Discard(tree));
  // Gone from its place at once, waiting in the bin until the task runs.
  EXPECT_FALSE(garbagetest::Exists(tree));
  EXPECT_EQ(garbagetest::CountIn(garbage), 1u);
  EXPECT_FALSE(b->bin->WaitEmpty(0ms));

  // A missing path and a plain file need no bin.
  EXPECT_FALSE(b->bin->Discard(dir.Sub("missing")));
  EXPECT_FALSE(b->bin->Discard(dir.Sub("missing/below")));
  WriteText(dir.Sub("file"), "x");
  EXPECT_FALSE(b->bin->Discard(dir.Sub("file")));
  EXPECT_FALSE(garbagetest::Exists(dir.Sub("file")));

  b->bin->Start();
  EXPECT_TRUE(b->bin->WaitEmpty(60s));
  // Trees discarded while the task waits are removed as well.
  garbagetest::MakeTree(tree, 10);
  ASSERT_FALSE(b->bin->Discard(tree));
  EXPECT_FALSE(garbagetest::Exists(tree));
  EXPECT_TRUE(b->bin->WaitEmpty(60s));
  b->bin->Stop();
  EXPECT_EQ(b->errors.load(), 0);
}

// A task stopped in the middle of a removal leaves the rest in the bin folder; a bin opened later
// over the same folder (the next start of the daemon) finishes it.
TEST(GarbageBinTest, AStoppedRemovalIsFinishedByTheNextBin) {
  testsupport::TempDir dir;
  const std::string garbage = dir.Sub("_garbage");
  {
    auto b = OpenBin(garbage);
    ASSERT_TRUE(b->bin);
    if (b->bin->Dirs().empty()) GTEST_SKIP() << "the temporary folder is on a memory file system";
    garbagetest::MakeTree(dir.Sub("tree"), 5000);
    ASSERT_FALSE(b->bin->Discard(dir.Sub("tree")));
    b->bin->Start();
    b->bin->Stop();  // at once: whatever it reached, it ends without an error
    EXPECT_EQ(b->errors.load(), 0);
    b->bin->Stop();  // twice is harmless
  }
  // Something an earlier run left there under a name of its own is swept as well.
  garbagetest::MakeTree(garbage + "/left-by-a-crash", 3);
  auto next = OpenBin(garbage);
  ASSERT_TRUE(next->bin);
  EXPECT_GE(garbagetest::CountIn(garbage), 1u);
  next->bin->Start();
  EXPECT_TRUE(next->bin->WaitEmpty(120s));
  EXPECT_EQ(next->errors.load(), 0);
}

}  // namespace
}  // namespace corvalod::util

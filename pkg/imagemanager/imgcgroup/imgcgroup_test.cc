// The daemon cgroup on fixture trees: version detection, the files each version writes, and the
// set-up failures that leave the daemons unconfined.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/logging/logging.h"
#include "pkg/imagemanager/imgcgroup/imgcgroup.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::imagemanager::imgcgroup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::ReadText;
using testsupport::WriteText;

// Matches a substring, so a test can give just the fixed start of a message and leave out the
// system's error text that follows it.
bool Logged(const logging::Capture& cap, const std::string& text) {
  for (const auto& l : cap.Lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// A fixture tree: `v2` gives the root a "cgroup.controllers", `v1` a "memory" directory.
Locations Tree(const testsupport::TempDir& dir, bool v2, bool v1) {
  // V1Root lies inside V2Root, as on a real host, but is only a path until `v1` creates it.
  Locations where{.V2Root = dir.Sub("cg"), .V1Root = dir.Sub("cg/memory")};
  fs::create_directories(where.V2Root);
  if (v2) WriteText(where.V2Root + "/cgroup.controllers", "cpu memory\n");
  if (v1) fs::create_directories(where.V1Root);
  return where;
}

TEST(Imgcgroup, DetectionOnFixtureTrees) {
  struct Case {
    bool v2, v1;
    // With both markers present the answer is 2: the v2 check comes first.
    int version;
  } cases[] = {{true, true, 2}, {true, false, 2}, {false, true, 1}, {false, false, 0}};
  for (const auto& c : cases) {
    // A new directory for each case, so that one case's marker files cannot decide the next.
    testsupport::TempDir dir;
    EXPECT_EQ(detectCgroupVersion(Tree(dir, c.v2, c.v1)), c.version) << c.v2 << c.v1;
  }
  // A "memory" that is not a directory is no v1 hierarchy.
  testsupport::TempDir dir;
  Locations where = Tree(dir, false, false);
  // The path now exists as a regular file, so stat succeeds and only the directory check rejects
  // it.
  WriteText(where.V1Root, "");
  EXPECT_EQ(detectCgroupVersion(where), 0);
  logging::Capture cap;
  EXPECT_EQ(NewController(0, where), nullptr);
  EXPECT_TRUE(Logged(cap, "cgroup: unable to detect cgroup version, cgroup management disabled"));
}

TEST(Imgcgroup, V2WritesTheLimitAndPlacesThroughTheDescriptor) {
  testsupport::TempDir dir;
  // Both hierarchies are there, so the directory check below also proves that the cgroup went
  // under V2Root.
  Locations where = Tree(dir, true, true);
  logging::Capture cap;
  // 512 << 20 is 512 * 1048576 = 536870912, the text expected in memory.max.
  auto c = NewController(512LL << 20, where);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->cgroupVersion(), 2);
  EXPECT_EQ(c->cgroupDir(), where.V2Root + "/brisvelfs");
  EXPECT_EQ(ReadText(c->cgroupDir() + "/memory.max"), "536870912");
  EXPECT_TRUE(Logged(cap, "cgroup: v2 controller initialized at " + c->cgroupDir() + " (memory_limit=536870912)"));
  // Must hold before the comparison below: a command's cgroup_fd starts at -1, so a missing
  // descriptor would compare equal and hide a failure.
  ASSERT_GE(c->cgroupFD(), 0);
  util::Command cmd{.args = {"true"}};
  c->Apply(cmd);
  EXPECT_EQ(cmd.cgroup_fd, c->cgroupFD());
  // On v2 the pid list is never written.
  EXPECT_FALSE(c->AddPID(42));
  EXPECT_FALSE(fs::exists(c->cgroupDir() + "/cgroup.procs"));
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(c->cgroupFD(), -1);
  // The second Close finds no open descriptor and reports success.
  EXPECT_FALSE(c->Close());
}

TEST(Imgcgroup, V1WritesTheLimitAndThePidList) {
  testsupport::TempDir dir;
  Locations where = Tree(dir, false, true);
  auto c = NewController(512LL << 20, where);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->cgroupVersion(), 1);
  EXPECT_EQ(c->cgroupDir(), where.V1Root + "/brisvelfs");
  EXPECT_EQ(ReadText(c->cgroupDir() + "/memory.limit_in_bytes"), "536870912");
  EXPECT_EQ(c->cgroupFD(), -1);
  util::Command cmd{.args = {"true"}};
  // v1 has no descriptor to pass on, so the command keeps its default of -1.
  c->Apply(cmd);
  EXPECT_EQ(cmd.cgroup_fd, -1);
  ASSERT_FALSE(c->AddPID(4242));
  // Compared whole, which also shows that no newline is written after the number.
  EXPECT_EQ(ReadText(c->cgroupDir() + "/cgroup.procs"), "4242");
  EXPECT_FALSE(c->Close());
}

TEST(Imgcgroup, ZeroLimitWritesNoLimitFile) {
  for (bool v2 : {true, false}) {
    testsupport::TempDir dir;
    // Exactly one hierarchy exists in each round, so the loop covers both init paths.
    Locations where = Tree(dir, v2, !v2);
    const std::string leaf = (v2 ? where.V2Root : where.V1Root) + "/brisvelfs";
    const std::string file = leaf + (v2 ? "/memory.max" : "/memory.limit_in_bytes");
    // A limit an earlier run left stays in force.
    fs::create_directories(leaf);
    WriteText(file, "1234");
    // Zero and negative limits both fail the "> 0" test, so the file is not even opened; opening
    // it would already truncate the 1234. The leaf directory made above also shows that an
    // existing cgroup is accepted.
    ASSERT_NE(NewController(0, where), nullptr);
    ASSERT_NE(NewController(-5, where), nullptr);
    EXPECT_EQ(ReadText(file), "1234");
  }
}

TEST(Imgcgroup, SetUpFailuresLeaveNoController) {
  testsupport::TempDir dir;
  Locations where = Tree(dir, true, false);
  // A regular file at the leaf's path makes the mkdir fail, before any limit or descriptor is
  // touched.
  WriteText(where.V2Root + "/brisvelfs", "a file where the cgroup should be");
  logging::Capture cap;
  EXPECT_EQ(NewController(0, where), nullptr);
  EXPECT_TRUE(Logged(cap, "cgroup: failed to initialize v2 cgroup: mkdir " + where.V2Root + "/brisvelfs"));

  testsupport::TempDir dir1;
  Locations v1 = Tree(dir1, false, true);
  // A directory in the file's place fails the open even for root, whom permission bits would not
  // stop.
  fs::create_directories(v1.V1Root + "/brisvelfs/memory.limit_in_bytes");  // cannot be opened for writing
  // The limit has to be positive here: with 0 the file would be skipped and the set-up would
  // succeed.
  EXPECT_EQ(NewController(1, v1), nullptr);
  EXPECT_TRUE(Logged(cap, "cgroup: failed to initialize v1 cgroup: set memory.limit_in_bytes: open "));
}

}  // namespace
}  // namespace corvalod::imagemanager::imgcgroup

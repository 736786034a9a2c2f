// The daemon cgroup on the kernel's own hierarchies, each under a uniquely named root that the
// test removes: the v1 memory hierarchy's limit and pid list, and the start of a process directly
// inside a unified cgroup.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/logging/logging.h"
#include "internal/util/process.h"
#include "pkg/imagemanager/imgcgroup/imgcgroup.h"
#include "test/support/files.h"
#include "test/support/fixtures.h"
#include "test/support/isolation.h"

namespace corvalod::imagemanager::imgcgroup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::ReadTrimmed;

// A uniquely named top-level cgroup in the hierarchy at `mount`, removed with everything below it.
class UniqueRoot {
 public:
  explicit UniqueRoot(const std::string& mount)
      : rel_("/corvalod-test-imgcgroup-" + std::to_string(getpid()) + "-" + std::to_string(++counter_)),
        path_(mount + rel_) {
    made_ = fs::create_directory(path_);
  }
  ~UniqueRoot() { testsupport::RemoveCgroupTree(rel_); }
  bool made() const { return made_; }
  const std::string& rel() const { return rel_; }
  const std::string& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string rel_, path_;
  bool made_ = false;
};

std::string UnifiedMount() {
  if (testsupport::UnifiedCgroups()) return "/sys/fs/cgroup";
  return fs::exists("/sys/fs/cgroup/unified/cgroup.controllers") ? "/sys/fs/cgroup/unified" : "";
}

TEST(ImgcgroupRoot, V1MemoryLimitAndPidList) {
  CORVALOD_REQUIRE_ROOT();
  if (testsupport::UnifiedCgroups() || !fs::exists("/sys/fs/cgroup/memory/memory.limit_in_bytes")) {
    GTEST_SKIP() << "needs the cgroup v1 memory hierarchy (a hybrid or legacy host)";
  }
  UniqueRoot root("/sys/fs/cgroup/memory");
  ASSERT_TRUE(root.made());
  auto c = NewController(512LL << 20, {.V2Root = "/nonexistent", .V1Root = root.path()});
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->cgroupVersion(), 1);
  EXPECT_EQ(ReadTrimmed(c->cgroupDir() + "/memory.limit_in_bytes"), "536870912");

  auto p = util::Start(util::Background(), util::Command{.args = {"sleep", "300"},
                                                         .stdout_to = util::Output::Null(),
                                                         .stderr_to = util::Output::Null()});
  ASSERT_TRUE(p.has_value());
  ASSERT_FALSE(c->AddPID((*p)->Pid()));
  EXPECT_EQ(ReadTrimmed(c->cgroupDir() + "/cgroup.procs"), std::to_string((*p)->Pid()));
  EXPECT_THAT(testsupport::ReadText("/proc/" + std::to_string((*p)->Pid()) + "/cgroup"),
              HasSubstr(":memory:" + root.rel() + "/brisvelfs\n"));
  (void)(*p)->Signal(SIGKILL);
  (void)(*p)->Wait(util::Background());
}

TEST(ImgcgroupRoot, UnifiedCgroupStartsTheProcessInside) {
  CORVALOD_REQUIRE_ROOT();
  const std::string mount = UnifiedMount();
  if (mount.empty()) GTEST_SKIP() << "needs a cgroup v2 tree (the guest tier has one)";
  UniqueRoot root(mount);
  ASSERT_TRUE(root.made());
  auto c = NewController(0, {.V2Root = root.path(), .V1Root = "/nonexistent"});
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->cgroupVersion(), 2);

  // The start through clone3 keeps everything the runner sets up: streams, input, directory and
  // environment.
  util::Command cmd{.args = {"sh", "-c", "cat /proc/self/cgroup | grep ^0::; pwd; echo \"$X\"; cat; echo err >&2"},
                    .env = std::vector<std::string>{"X=1", "PATH=/usr/bin:/bin"},
                    .dir = "/",
                    .stdin_data = "input\n"};
  c->Apply(cmd);
  ASSERT_GE(cmd.cgroup_fd, 0);
  auto res = util::Run(util::Background(), cmd);
  ASSERT_FALSE(res.err) << res.err.Message() << res.stderr_data;
  EXPECT_EQ(res.stdout_data, "0::" + root.rel() + "/brisvelfs\n/\n1\ninput\n");
  EXPECT_EQ(res.stderr_data, "err\n");
  auto failed = util::Run(util::Background(), util::Command{.args = {"/nonexistent/x"}, .cgroup_fd = c->cgroupFD()});
  EXPECT_FALSE(failed.started);
  EXPECT_EQ(failed.err.Message(), "fork/exec /nonexistent/x: no such file or directory");

  // A limit cannot be set where the memory controller is not enabled for the new cgroup.
  UniqueRoot bare(mount);
  ASSERT_TRUE(bare.made());
  logging::Capture cap;
  EXPECT_EQ(NewController(1 << 30, {.V2Root = bare.path(), .V1Root = "/nonexistent"}), nullptr);
  bool logged = false;
  for (const auto& l : cap.Lines()) logged |= l.find("cgroup: failed to initialize v2 cgroup: set memory.max: ") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_TRUE(fs::is_directory(bare.path() + "/brisvelfs"));
}

}  // namespace
}  // namespace corvalod::imagemanager::imgcgroup

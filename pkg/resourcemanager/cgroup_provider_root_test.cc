// The cgroup provider on this host's real cgroups: the isolated test process moved into a cgroup
// of its own with a CFS quota and a memory limit, then the module answering "/resource" to curl.
#include <unistd.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "internal/util/scope_guard.h"
#include "pkg/resourcemanager/cgroup_provider.h"
#include "pkg/resourcemanager/module.h"
#include "test/support/command.h"
#include "test/support/files.h"
#include "test/support/fixtures.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::resourcemanager {
namespace {

namespace fs = std::filesystem;

std::string uniqueCgroup() {
  std::random_device rd;
  return "/corvalod-rmtest-" + std::to_string(getpid()) + "-" + std::to_string(rd() % 1000000);
}

// The quota file of the cgroup `rel`, in the cpu hierarchy or the unified tree.
std::string quotaFile(const std::string& rel) {
  return testsupport::UnifiedCgroups() ? "/sys/fs/cgroup" + rel + "/cpu.max"
                                       : "/sys/fs/cgroup/cpu" + rel + "/cpu.cfs_quota_us";
}

TEST(CgroupProviderRoot, OwnCgroupQuotaAndLimit) {
  CORVALOD_REQUIRE_ROOT();
  const std::string rel = uniqueCgroup();
  util::ScopeGuard cleanup([&] { testsupport::RemoveCgroupTree(rel); });
  testsupport::RunIsolated([&] {
    std::string why;
    // A memory limit below the memory of any host the tests run on (a 2 GiB guest included), so
    // the limit is what the provider reports.
    ASSERT_TRUE(testsupport::MakeConfinedCgroup(rel, 150000, int64_t{3} << 29, getpid(), &why))
        << why;
    auto p = newCgroupResourceManager();
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ((*p)->mode, testsupport::UnifiedCgroups() ? cgroupMode::unified : cgroupMode::hybrid);
    auto r = (*p)->GetAvailableResource();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->cpuMilli, std::min<int64_t>(1500, 1000 * sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_EQ(r->memBytes, int64_t{1} << 30);  // 1.5 GiB in whole GiB

    // Read afresh at every call.
    testsupport::WriteText(quotaFile(rel), testsupport::UnifiedCgroups() ? "50000 100000" : "50000");
    r = (*p)->GetAvailableResource();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->cpuMilli, 500);

    // The module on the same cgroups, through curl on its socket.
    testsupport::TempDir tmp;
    const std::string sock = tmp.Sub("node resource.sock");
    auto mod = NewModule(sock, " CGroup ");
    ASSERT_TRUE(mod) << mod.error().Message();
    testsupport::WriteText(quotaFile(rel), testsupport::UnifiedCgroups() ? "150000 100000" : "150000");
    ASSERT_FALSE((*mod)->Start());
    util::ScopeGuard stop([&] { (*mod)->Stop(); });
    for (int i = 0; i < 200 && !(*mod)->Healthy(); ++i) usleep(20000);
    ASSERT_TRUE((*mod)->Healthy());
    auto got = testsupport::RunCommand(
        {"curl", "-sS", "--max-time", "10", "--unix-socket", sock, "http://localhost/resource"});
    ASSERT_TRUE(got.ok()) << got.output;
    EXPECT_EQ(got.output, R"({"cpu":1,"mem":1073741824,"xpu":[],"features":[]})");
    (*mod)->Stop();
    EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
  });
}

}  // namespace
}  // namespace corvalod::resourcemanager

/*
 * Checks the parsers behind the cgroup capacity provider, then the provider itself, against small
 * files written into a temporary directory instead of the host's own. The parser tests pin down
 * accepted values and exact error texts. The provider tests build a v2Tree, create a manager from
 * its paths and rewrite the quota, limit and CPU set files between calls, so the order of the
 * writes within a test matters. The last test covers failed construction and the mapping of a
 * group path onto a mount that does not start at the hierarchy's root.
 */
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/resourcemanager/cgroup_provider.h"
#include "internal/util/fileutil.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::resourcemanager {
namespace {

namespace fs = std::filesystem;
using testsupport::WriteText;

// The count is of distinct CPUs: "0-3,2-5" overlaps on 2 and 3 and gives 6, not 8. A blank value
// is an empty set without error, while a trailing comma leaves an empty item, which is refused.
TEST(ParseCPUSet, Table) {
  struct Case {
    std::string in;
    int64_t want;
    std::string err;
  } cases[] = {
      {"0-3,8", 5, ""},   {"0-3,2-5", 6, ""}, {"3", 1, ""},     {" ", 0, ""},
      {"0-1,1,0", 2, ""}, {"0-3,", 0, "invalid CPU \"\""},      {"x", 0, "invalid CPU \"x\""},
      {"-1", 0, "invalid CPU \"-1\""},        {"3-1", 0, "invalid CPU range \"3-1\""},
  };
  for (const auto& c : cases) {
    auto got = parseCPUSet(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(ParseSelfCgroups, MembershipAndErrors) {
  // The input also holds a trailing slash, a blank line and a ".." step: "/a/b/" must come back as
  // "/a/b" and "/u/../v" as "/v".
  std::istringstream ok("12:cpu,cpuacct:/a/b/\n\n3:memory:/m\n0::/u/../v\n");
  auto self = parseSelfCgroups(ok);
  ASSERT_TRUE(self);
  EXPECT_EQ(self->unified, "/v");
  EXPECT_EQ(self->v1.at("cpuacct"), "/a/b");
  EXPECT_EQ(self->v1.at("memory"), "/m");
  struct Case {
    std::string in, err;
  } cases[] = {
      {"1:cpu\n", "invalid cgroup membership line \"1:cpu\""},
      {"1:cpu:\n", "invalid cgroup membership line \"1:cpu:\""},
      {"1:cpu:rel/x\n", "cgroup membership path is not absolute: \"rel/x\""},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.in);
    auto got = parseSelfCgroups(in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

// 150000 * 1000 / 100000 is 1500. A quota of 500 in a period of 1000000 is half a millicore and is
// refused, not rounded to 0. The last quota times 1000 exceeds the int64_t maximum by 193.
TEST(QuotaToMilli, Table) {
  EXPECT_EQ(*quotaToMilli(150000, 100000, "f"), 1500);
  EXPECT_EQ(quotaToMilli(500, 1000000, "f").error().Message(), "CPU quota is below one millicore in f");
  EXPECT_EQ(quotaToMilli(9223372036854776, 1, "f").error().Message(), "CPU quota overflows millicores in f");
}

// A v2 fixture tree: /sys/fs/cgroup with the daemon in /a/b.
struct v2Tree {
  // Must stay the first member: the initialisers of mount and self build on it, and members are
  // initialised in the order of their declaration.
  testsupport::TempDir tmp;
  std::string mount = tmp.Sub("cg");
  std::string self = mount + "/a/b";
  cgroupSources src;
  v2Tree(const std::string& online = "0-15") {
    fs::create_directories(self);
    WriteText(tmp.Sub("cgroup"), "0::/a/b\n");
    // The mount's root is "/", so the group "/a/b" lands at mount + "/a/b", which is what self
    // holds.
    WriteText(tmp.Sub("mountinfo"),
              "30 1 0:26 / " + mount + " rw - cgroup2 cgroup2 rw,nsdelegate\n");
    WriteText(tmp.Sub("meminfo"), "MemFree: 1 kB\nMemTotal:       16777216 kB\n");
    WriteText(tmp.Sub("online"), online + "\n");
    WriteText(mount + "/a/cpu.max", "max 100000\n");
    WriteText(self + "/cpu.max", "max 100000\n");
    WriteText(mount + "/a/memory.max", "max\n");
    WriteText(self + "/memory.max", "max\n");
    // Mode and affinity are set here so that the results do not depend on the machine that runs
    // the tests. Sixteen CPUs match the default online list "0-15".
    src = cgroupSources{.selfCgroup = tmp.Sub("cgroup"), .mountinfo = tmp.Sub("mountinfo"),
                        .meminfo = tmp.Sub("meminfo"), .cpuOnline = tmp.Sub("online"),
                        .mode = cgroupMode::unified, .affinityCPUs = 16};
  }
};

TEST(ReadMemTotal, OpenErrorUnchangedAndLineErrors) {
  testsupport::TempDir tmp;
  const std::string missing = tmp.Sub("no-meminfo");
  auto err = readMemTotal(missing);
  ASSERT_FALSE(err);
  // The file layer's own error, as any other reader of the file would get it.
  EXPECT_EQ(err.error().Message(), util::ReadFile(missing).error().Message());
  EXPECT_TRUE(errord::IsErrno(err.error(), ENOENT));
  WriteText(tmp.Sub("meminfo"), "MemTotal: x kB\n");
  EXPECT_EQ(readMemTotal(tmp.Sub("meminfo")).error().Message(), "invalid MemTotal in " + tmp.Sub("meminfo"));
  WriteText(tmp.Sub("meminfo"), "MemFree: 1 kB\n");
  EXPECT_EQ(readMemTotal(tmp.Sub("meminfo")).error().Message(), "MemTotal not found in " + tmp.Sub("meminfo"));
  // The value is in units of 1024 bytes, so 2 kB is 2048.
  WriteText(tmp.Sub("meminfo"), "MemTotal:   2 kB\n");
  EXPECT_EQ(*readMemTotal(tmp.Sub("meminfo")), 2048);
}

TEST(CgroupProvider, V2QuotasLimitsAndCPUSets) {
  v2Tree t;
  auto p = newCgroupResourceManager(t.src);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->cpu.current, t.self);
  auto r = (*p)->GetAvailableResource();
  ASSERT_TRUE(r) << r.error().Message();
  // With "max" at both levels, the machine itself is the bound: 16 CPUs are 16000 millicores, and
  // 16777216 kB are 16 GiB.
  EXPECT_EQ(r->cpuMilli, 16000);
  EXPECT_EQ(r->memBytes, int64_t{16} << 30);

  // The daemon's own quota allows 2 CPUs and its parent's 1.5, so 1500 is expected. The limit of
  // 3.5 GiB comes back as 3 GiB, rounded down to whole GiB.
  WriteText(t.self + "/cpu.max", "200000 100000\n");
  WriteText(t.mount + "/a/cpu.max", "150000 100000\n");  // the parent is tighter
  WriteText(t.self + "/memory.max", "3758096384\n");     // 3.5 GiB
  r = (*p)->GetAvailableResource();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cpuMilli, 1500);
  EXPECT_EQ(r->memBytes, int64_t{3} << 30);

  // A limit below 1 GiB is reported in exact bytes, since rounding it down would give 0. With both
  // quotas lifted again, the two CPUs of the effective set are the bound.
  WriteText(t.self + "/memory.max", "536870912\n");
  WriteText(t.mount + "/a/cpu.max", "max 100000\n");
  WriteText(t.self + "/cpu.max", "max 100000\n");
  WriteText(t.self + "/cpuset.cpus.effective", "0-1\n");
  r = (*p)->GetAvailableResource();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cpuMilli, 2000);
  EXPECT_EQ(r->memBytes, 536870912);

  struct Case {
    std::string file, content, err;
  } bad[] = {
      {"/cpu.max", "50 100000", "CPU quota is below one millicore in " + t.self + "/cpu.max"},
      {"/cpu.max", "1 2 3", "invalid cpu.max value \"1 2 3\" in " + t.self + "/cpu.max"},
      {"/cpu.max", "max 0", "invalid cpu.max period \"0\" in " + t.self + "/cpu.max"},
      {"/cpu.max", "-5 100", "invalid cpu.max quota \"-5\" in " + t.self + "/cpu.max"},
      {"/memory.max", "lots", "invalid memory limit \"lots\" in " + t.self + "/memory.max"},
      {"/cpuset.cpus.effective", "0-", "parse " + t.self + "/cpuset.cpus.effective: invalid CPU range \"0-\""},
  };
  // The former content is put back after each case; otherwise the next one could fail on the fault
  // left by the last.
  for (const auto& c : bad) {
    const std::string file = t.self + c.file;
    const std::string keep = testsupport::ReadText(file);
    WriteText(file, c.content);
    auto got = (*p)->GetAvailableResource();
    ASSERT_FALSE(got) << c.content;
    EXPECT_EQ(got.error().Message(), c.err);
    WriteText(file, keep);
  }
  // A quota file missing below the root fails; at the root it is normal.
  fs::remove(t.self + "/cpu.max");
  EXPECT_FALSE((*p)->GetAvailableResource());
}

TEST(CgroupProvider, ConstructionErrors) {
  {
    v2Tree t;
    WriteText(t.tmp.Sub("cgroup"), "1:memory:/x\n");
    EXPECT_EQ(newCgroupResourceManager(t.src).error().Message(),
              "unified cgroup path not found in /proc/self/cgroup");
    t.src.mode = cgroupMode::legacy;
    EXPECT_EQ(newCgroupResourceManager(t.src).error().Message(),
              "cgroup v1 controller \"cpu\" not found in /proc/self/cgroup");
    // Both controllers now have a membership line, but the mount table still lists just a cgroup2
    // mount, so the failure moves on to finding the hierarchy.
    WriteText(t.tmp.Sub("cgroup"), "1:cpu:/x\n2:memory:/x\n");
    EXPECT_EQ(newCgroupResourceManager(t.src).error().Message(),
              "cgroup cpu hierarchy not found for cgroup /x");
    t.src.mode = cgroupMode::unavailable;
    EXPECT_EQ(newCgroupResourceManager(t.src).error().Message(), "cgroup filesystem is unavailable");
  }
  // A v1 hierarchy mounted from a non-root cgroup: the path must lie within its root.
  std::vector<cgroupMount> mounts = {{.fsType = "cgroup", .options = "rw,cpu,cpuacct", .root = "/pod", .mountpoint = "/cg/cpu"}};
  // The mount shows the hierarchy from "/pod" down, so that prefix is cut off: "/pod/x" becomes
  // "/cg/cpu/x", and "/other" cannot be reached through it.
  auto h = findHierarchy(mounts, "cgroup", "cpu", "/pod/x");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->current, "/cg/cpu/x");
  EXPECT_FALSE(findHierarchy(mounts, "cgroup", "cpu", "/other"));
  // A controller must match a whole mount option; "cpuacc" is merely the start of "cpuacct".
  EXPECT_FALSE(findHierarchy(mounts, "cgroup", "cpuacc", "/pod/x"));
  EXPECT_EQ(hierarchyAncestors(*h), (std::vector<std::string>{"/cg/cpu/x", "/cg/cpu"}));
}

}  // namespace
}  // namespace corvalod::resourcemanager

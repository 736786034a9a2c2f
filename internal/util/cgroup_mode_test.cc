/*
 * Runs the layout detection on invented hosts, given as tables of paths and file-system types, and
 * then on the real one. FakeHost turns a table into the lookup function that DetectCgroupLayout
 * expects, so the odd cases need no mounts or privileges.
 */
#include "internal/util/cgroup_mode.h"

#include <linux/magic.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

namespace corvalod::util {
namespace {

// A host as statfs sees it: the file-system type of each path, or an errno as a negative number;
// any other path is ENOENT.
FsTypeFunc FakeHost(std::map<std::string, int64_t> types) {
  // The table is moved into the lambda, so the returned function does not depend on the caller's
  // map.
  return [types = std::move(types)](const std::string& path) -> errord::Result<int64_t> {
    auto it = types.find(path);
    if (it == types.end()) return errord::Unexpected(errord::Error::FromErrno(ENOENT));
    // Turns the sign back: an entry of -EACCES becomes an error with errno EACCES.
    if (it->second < 0) {
      return errord::Unexpected(errord::Error::FromErrno(static_cast<int>(-it->second)));
    }
    return it->second;
  };
}

TEST(CgroupLayoutTest, OddHostsToo) {
  constexpr int64_t kCgroup2 = CGROUP2_SUPER_MAGIC;
  constexpr int64_t kTmpfs = TMPFS_MAGIC;
  constexpr int64_t kSysfs = SYSFS_MAGIC;
  constexpr int64_t kCgroup1 = CGROUP_SUPER_MAGIC;
  const std::string root = kCgroupMount;
  const std::string unified = kCgroupHybridUnifiedMount;
  // The rows vary the top path and the one below it separately. With the top unreadable, a cgroup2
  // below changes nothing, since detection stops at the first error.
  struct {
    const char* name;
    std::map<std::string, int64_t> types;
    CgroupLayout want;
  } cases[] = {
      {"cgroup v2 alone", {{root, kCgroup2}}, {Unified, false}},
      {"v2 at the top wins over a v2 below it",
       {{root, kCgroup2}, {unified, kCgroup2}},
       {Unified, false}},
      {"systemd hybrid", {{root, kTmpfs}, {unified, kCgroup2}}, {Hybrid, true}},
      {"legacy tmpfs", {{root, kTmpfs}}, {Legacy, true}},
      {"a unified directory that is no v2 mount",
       {{root, kTmpfs}, {unified, kTmpfs}},
       {Legacy, true}},
      {"unified unreadable", {{root, kTmpfs}, {unified, -EACCES}}, {Legacy, true}},
      {"nothing mounted: sysfs's own directory", {{root, kSysfs}}, {Legacy, false}},
      {"one v1 hierarchy mounted on the top", {{root, kCgroup1}}, {Legacy, false}},
      {"no tmpfs but v2 below", {{root, kSysfs}, {unified, kCgroup2}}, {Hybrid, false}},
      {"missing /sys/fs/cgroup", {}, {Unavailable, false}},
      {"unreadable /sys/fs/cgroup", {{root, -EACCES}, {unified, kCgroup2}}, {Unavailable, false}},
  };
  for (const auto& c : cases) {
    // The comparison covers mountIsTmpfs as well as the mode, which tells apart the two kinds of
    // legacy and hybrid host.
    EXPECT_EQ(DetectCgroupLayout(FakeHost(c.types)), c.want) << c.name;
  }
}

TEST(CgroupLayoutTest, NamesAndTheHost) {
  EXPECT_EQ(CgroupModeName(Unavailable), "unavailable");
  EXPECT_EQ(CgroupModeName(Legacy), "legacy");
  EXPECT_EQ(CgroupModeName(Hybrid), "hybrid");
  EXPECT_EQ(CgroupModeName(Unified), "unified");
  // 7 lies outside the enumerators, so it passes the whole switch and reaches the final return.
  EXPECT_EQ(CgroupModeName(static_cast<CgroupMode>(7)), "unknown");
  // The kept answer is the one a fresh look gives.
  EXPECT_EQ(HostCgroupLayout(), DetectCgroupLayout(StatFsType));
  // Equal addresses show that callers share one stored object and may keep the reference.
  EXPECT_EQ(&HostCgroupLayout(), &HostCgroupLayout());
  EXPECT_EQ(StatFsType("/nonexistent-cgroup-mode-test").error().Errno(), ENOENT);
}

}  // namespace
}  // namespace corvalod::util

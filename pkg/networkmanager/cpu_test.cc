/*
 * Checks CPU detection, quota rounding, cpuset parsing and the cache-size cap. Detection runs
 * against an in-memory reader built by Files, so its cases don't depend on the host. The last test
 * uses the real host through getLocalCpuNum and accepts either outcome, since a cgroup may not be
 * readable where the tests run. Table cases compare full error texts, so a change of wording or
 * wrapping in cpu.cc needs a matching change here.
 */
#include "pkg/networkmanager/cpu.h"

#include <gtest/gtest.h>

#include <map>

namespace corvalod::networkmanager {
namespace {

// Files by path; a path that is absent reads as ENOENT, one mapped to "!EACCES" as EACCES.
FileReader Files(std::map<std::string, std::string> files, std::vector<std::string>* reads = nullptr) {
  // The reader owns its map but only borrows the reads vector, which must outlive it when given.
  return [files = std::move(files), reads](const std::string& path) -> errord::Result<std::string> {
    // Recorded before the lookup, so attempts on absent files are listed as well.
    if (reads) reads->push_back(path);
    auto it = files.find(path);
    if (it == files.end()) {
      return errord::Unexpected(errord::Errorf("open %s: %w", path, errord::Error::FromErrno(ENOENT)));
    }
    // The marker is turned into an error before any content is returned, so no case can use this
    // text as file content.
    if (it->second == "!EACCES") {
      return errord::Unexpected(errord::Errorf("open %s: %w", path, errord::Error::FromErrno(EACCES)));
    }
    return it->second;
  };
}

// Each case lists only the files it needs; the rest read as ENOENT, which is how the fallback
// cases work. In "v2 without cpu.max" the quota file is absent, the effective set is unreadable,
// and "0-1" in the second cpuset file gives 2. In "v2 no cpuset" an empty effective set fails to
// parse, then the missing second file replaces that error. "v1 bad period" pairs a quota of -1
// with a malformed period to pin that the period is parsed first.
TEST(CpuCountTest, DetectionByModeAndFiles) {
  struct Case {
    const char* name;
    CgroupMode mode;
    std::map<std::string, std::string> files;
    int want;  // 0: an error
    const char* want_err;
  } cases[] = {
      {"v2 quota", util::Unified, {{"/sys/fs/cgroup/cpu.max", "150000 100000\n"}}, 2, ""},
      {"v2 max falls back to the effective cpuset", util::Unified,
       {{"/sys/fs/cgroup/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/cpuset.cpus.effective", "0-3,8\n"}},
       5, ""},
      {"v2 without cpu.max: unreadable effective set, then cpuset.cpus", util::Unified,
       {{"/sys/fs/cgroup/cpuset.cpus.effective", "!EACCES"}, {"/sys/fs/cgroup/cpuset.cpus", "0-1"}},
       2, ""},
      {"v2 one field", util::Unified, {{"/sys/fs/cgroup/cpu.max", " 150000\n"}}, 0,
       "invalid /sys/fs/cgroup/cpu.max value \"150000\""},
      {"v2 unreadable cpu.max", util::Unified, {{"/sys/fs/cgroup/cpu.max", "!EACCES"}}, 0,
       "read /sys/fs/cgroup/cpu.max failed: open /sys/fs/cgroup/cpu.max: permission denied"},
      {"v2 no cpuset gives the last error", util::Unified,
       {{"/sys/fs/cgroup/cpu.max", "max 100000"}, {"/sys/fs/cgroup/cpuset.cpus.effective", ""}}, 0,
       "read /sys/fs/cgroup/cpuset.cpus failed: open /sys/fs/cgroup/cpuset.cpus: no such file or directory"},
      {"v2 bad quota", util::Unified, {{"/sys/fs/cgroup/cpu.max", "x 100000"}}, 0,
       "parse CPU quota \"x\": strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"v1 unlimited quota uses the cpuset", util::Hybrid,
       {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpuset/cpuset.cpus", "0-7\n"}},
       8, ""},
      {"v1 quota", util::Legacy,
       {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "50000"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000"}},
       1, ""},
      {"v1 negative quota", util::Legacy,
       {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-2"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000"}},
       0, "invalid CPU quota -2 and period 100000"},
      {"v1 missing quota file does not fall back", util::Legacy,
       {{"/sys/fs/cgroup/cpuset/cpuset.cpus", "0-7"}}, 0,
       "read /sys/fs/cgroup/cpu/cpu.cfs_quota_us failed: open /sys/fs/cgroup/cpu/cpu.cfs_quota_us: "
       "no such file or directory"},
      {"v1 bad period", util::Legacy,
       {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "1e5"}},
       0, "parse CPU period \"1e5\": strconv.ParseInt: parsing \"1e5\": invalid syntax"},
      {"no cgroups", util::Unavailable, {}, 0, "cgroup filesystem is unavailable"},
  };
  for (const auto& c : cases) {
    auto n = detectLocalCpuNum(c.mode, Files(c.files));
    // Zero can mark an error case because a successful detection yields at least one CPU.
    if (c.want > 0) {
      ASSERT_TRUE(n.has_value()) << c.name << ": " << n.error().Message();
      EXPECT_EQ(*n, c.want) << c.name;
    } else {
      // ASSERT stops the test here, since error() on the next line is meaningful only without a
      // value.
      ASSERT_FALSE(n.has_value()) << c.name;
      EXPECT_EQ(n.error().Message(), c.want_err) << c.name;
    }
  }
}

// A tmpfs matters for Legacy and Hybrid alone: Unified keeps its mode without one.
TEST(CpuCountTest, ModeOfTheLayout) {
  // The v1 files are read below /sys/fs/cgroup, so without a tmpfs there the count has no cgroup.
  struct {
    util::CgroupLayout layout;
    CgroupMode want;
  } cases[] = {
      {{util::Unified, false}, util::Unified},   {{util::Hybrid, true}, util::Hybrid},
      {{util::Legacy, true}, util::Legacy},      {{util::Legacy, false}, util::Unavailable},
      {{util::Hybrid, false}, util::Unavailable}, {{util::Unavailable, false}, util::Unavailable},
  };
  for (const auto& c : cases) {
    // The layout's mode and tmpfs flag are printed because these cases have no name.
    EXPECT_EQ(cpuCgroupMode(c.layout), c.want) << util::CgroupModeName(c.layout.mode) << " "
                                               << c.layout.mountIsTmpfs;
  }
}

// Covers a fraction above one CPU, an exact multiple and a fraction below one.
TEST(CpuCountTest, QuotaRoundsUp) {
  EXPECT_EQ(cpuCountFromQuota(150000, 100000).value(), 2);
  // An exact multiple must not gain a CPU: 299999 / 100000 is still 2.
  EXPECT_EQ(cpuCountFromQuota(200000, 100000).value(), 2);
  // Half a CPU counts as one: 149999 / 100000 = 1.
  EXPECT_EQ(cpuCountFromQuota(50000, 100000).value(), 1);
  // A zero period has to be refused before the division.
  EXPECT_EQ(cpuCountFromQuota(100000, 0).error().Message(), "invalid CPU quota 100000 and period 0");
}

// "0,0" gives 2 because repeats are not merged, and " 1 - 2 , 4\n" gives 3 because blanks are
// trimmed around items and range ends. "0-1-2" splits into three parts and is refused. The longest
// range adds up to 9223372036854775807, which still fits int64 and is then stopped by the 1 << 20
// limit.
TEST(CpuCountTest, ParseCPUSet) {
  struct Case {
    const char* text;
    int want;
    const char* want_err;
  } cases[] = {
      {"0", 1, ""},
      {"0-3", 4, ""},
      {"0-3,8,10-11", 7, ""},
      {"0,0", 2, ""},
      {" 1 - 2 , 4\n", 3, ""},
      {"", 0, "cpuset is empty"},
      {"  \n", 0, "cpuset is empty"},
      {"0,,2", 0, "invalid empty CPU range"},
      {"3-1", 0, "invalid descending CPU range \"3-1\""},
      {"0-1-2", 0, "invalid CPU range \"0-1-2\""},
      {"a", 0, "invalid CPU \"a\": strconv.Atoi: parsing \"a\": invalid syntax"},
      {"1-b", 0, "invalid CPU range \"1-b\": strconv.Atoi: parsing \"b\": invalid syntax"},
      {"0-9223372036854775806", 0, "invalid CPU range \"0-9223372036854775806\""},
  };
  for (const auto& c : cases) {
    auto n = parseCPUSet(c.text);
    if (c.want > 0) {
      ASSERT_TRUE(n.has_value()) << c.text << ": " << n.error().Message();
      EXPECT_EQ(*n, c.want) << c.text;
    } else {
      ASSERT_FALSE(n.has_value()) << c.text;
      // The expected texts show which parser was used: cpuset numbers report strconv.Atoi, quota
      // numbers strconv.ParseInt.
      EXPECT_EQ(n.error().Message(), c.want_err) << c.text;
    }
  }
}

TEST(CpuCountTest, CacheSizeIsBoundedByTwiceTheCpus) {
  // This host's own count, detected once and kept; without a readable cgroup the configured size
  // stands.
  auto n = getLocalCpuNum();
  // Without a count, a second call must repeat the kept error and the configured size must come
  // back uncapped.
  if (!n) {
    EXPECT_EQ(getLocalCpuNum().error().Message(), n.error().Message());
    EXPECT_EQ(calcluteCacheSize(100000), 100000);
    return;
  }
  ASSERT_GT(*n, 0);
  EXPECT_EQ(getLocalCpuNum().value(), *n);
  // One is below twice any positive count, so the configured size wins.
  EXPECT_EQ(calcluteCacheSize(1), 1);
  // Here the cap wins, which assumes a host with at most 50000 CPUs.
  EXPECT_EQ(calcluteCacheSize(100000), 2 * *n);
}

}  // namespace
}  // namespace corvalod::networkmanager

/*
 * Derives a CPU count from cgroup files and uses it to cap a configured cache size.
 * calcluteCacheSize asks getLocalCpuNum, which runs detectLocalCpuNum once and keeps the outcome
 * in the globals below. Detection reads the quota files of the given mode and turns to the cpuset
 * when no quota limits the process. All file access in detection goes through the reader argument,
 * so it can run against made-up files. Errors gain the path or the bad text on their way up, until
 * calcluteCacheSize logs them and falls back to the configured value.
 */
#include "pkg/networkmanager/cpu.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"
#include "internal/util/strings.h"

namespace corvalod::networkmanager {
namespace {

// The v1 files sit in one directory per controller, while the v2 files share a single directory.
constexpr char kV1Quota[] = "/sys/fs/cgroup/cpu/cpu.cfs_quota_us";
constexpr char kV1Period[] = "/sys/fs/cgroup/cpu/cpu.cfs_period_us";
constexpr char kV1Cpuset[] = "/sys/fs/cgroup/cpuset/cpuset.cpus";
constexpr char kV2CpuMax[] = "/sys/fs/cgroup/cpu.max";
constexpr char kV2CpusetEffective[] = "/sys/fs/cgroup/cpuset.cpus.effective";
constexpr char kV2Cpuset[] = "/sys/fs/cgroup/cpuset.cpus";

// Base-10 64-bit integers with an optional sign, failing as Go's strconv does.
errord::Result<int64_t> ParseInt(std::string_view text, std::string_view fn) {
  // The sign is stripped from a copy, so error messages can still quote the text as it was given.
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t value = 0;
  // The magnitude is parsed as unsigned, which rejects a second sign as in "+-5" and leaves room
  // for 2^63, the magnitude of the smallest int64.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Syntax is judged before range: from_chars consumes all digits even on overflow, so an overlong
  // number followed by a letter is reported as invalid syntax.
  if (digits.empty() || end != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return errord::Unexpected(errord::Errorf("%s: parsing %q: invalid syntax", fn, text));
  }
  // Negative numbers reach one further than positive ones: 2^63 against 2^63 - 1.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || value > limit) {
    return errord::Unexpected(errord::Errorf("%s: parsing %q: value out of range", fn, text));
  }
  // Negation happens in unsigned arithmetic because the magnitude 2^63 has no positive int64 to
  // negate.
  return neg ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

errord::Result<int64_t> ParseInt64(std::string_view text) { return ParseInt(text, "strconv.ParseInt"); }

// Differs from ParseInt64 only in the function name that appears in error messages.
errord::Result<int64_t> Atoi(std::string_view text) { return ParseInt(text, "strconv.Atoi"); }

// Pass unlimited_v1 only for v1 files, where a quota of -1 means no limit. The flag is then set
// and the returned 0 is not a count, so the caller must check the flag first. With a null pointer,
// -1 goes on to cpuCountFromQuota and is refused. The period is parsed before the -1 test, so a
// malformed period is an error even without a limit.
errord::Result<int> QuotaFromTexts(std::string_view quota_text, std::string_view period_text,
                                   bool* unlimited_v1) {
  auto quota = ParseInt64(quota_text);
  if (!quota) return errord::Unexpected(errord::Errorf("parse CPU quota %q: %w", quota_text, quota.error()));
  auto period = ParseInt64(period_text);
  if (!period) {
    return errord::Unexpected(errord::Errorf("parse CPU period %q: %w", period_text, period.error()));
  }
  if (unlimited_v1 && *quota == -1) {
    *unlimited_v1 = true;
    return 0;
  }
  return cpuCountFromQuota(*quota, *period);
}

// call_once guards the two values below: they are written only inside it, and each reader passes
// through it first, so they need no lock.
std::once_flag g_fetch_cpu;
int g_cpu_num = 0;
errord::Error g_cpu_error;

}  // namespace

CgroupMode cpuCgroupMode(const util::CgroupLayout& layout) {
  // The tmpfs condition concerns only the v1 paths, so a unified layout skips it.
  if (layout.mode == util::Unified) return util::Unified;
  if (!layout.mountIsTmpfs) return util::Unavailable;
  return layout.mode;
}

int calcluteCacheSize(int configured) {
  auto n = getLocalCpuNum();
  if (!n) {
    logging::Errorf("get local cpu num failed: %v", n.error());
    return configured;
  }
  // With 4 CPUs tasks is 8, so a configured 100 becomes 8 and a configured 5 stays 5. The 1.1
  // factor, giving 9 here, is only logged.
  const int tasks = static_cast<int>(std::ceil(2.0 * *n));
  logging::Infof("max task count: %v, max calculative interface count: %v", tasks,
                 static_cast<int>(std::ceil(1.1 * tasks)));
  return std::min(configured, tasks);
}

errord::Result<int> getLocalCpuNum() {
  std::call_once(g_fetch_cpu, [] {
    auto n = detectLocalCpuNum(cpuCgroupMode(util::HostCgroupLayout()), util::ReadFile);
    if (n) {
      g_cpu_num = *n;
    } else {
      // A failure is kept too, so later calls return the same error without reading the files
      // again.
      g_cpu_error = n.error();
    }
  });
  if (g_cpu_error) return errord::Unexpected(g_cpu_error);
  return g_cpu_num;
}

errord::Result<int> detectLocalCpuNum(CgroupMode mode, const FileReader& read) {
  switch (mode) {
    case util::Legacy:
    case util::Hybrid: {
      auto quota = read(kV1Quota);
      // A missing v1 quota file is an error; only a quota of -1 leads to the cpuset.
      if (!quota) return errord::Unexpected(errord::Errorf("read %s failed: %w", kV1Quota, quota.error()));
      auto period = read(kV1Period);
      if (!period) {
        return errord::Unexpected(errord::Errorf("read %s failed: %w", kV1Period, period.error()));
      }
      bool unlimited = false;
      auto n = QuotaFromTexts(util::TrimASCIISpace(*quota), util::TrimASCIISpace(*period), &unlimited);
      if (n && unlimited) return getCpuCountFromCpuset(mode, read);
      return n;
    }
    case util::Unified: {
      auto content = read(kV2CpuMax);
      if (!content) {
        // The root cgroup of v2 has no cpu.max, so a missing file means no quota. Other read
        // errors, such as a permission failure, are reported and not hidden behind the cpuset.
        if (errord::IsErrno(content.error(), ENOENT)) return getCpuCountFromCpuset(mode, read);
        return errord::Unexpected(errord::Errorf("read %s failed: %w", kV2CpuMax, content.error()));
      }
      auto fields = util::Fields(*content);
      if (fields.size() != 2) {
        return errord::Unexpected(errord::Errorf("invalid %s value %q", kV2CpuMax, util::TrimASCIISpace(*content)));
      }
      // A line such as "max 100000" means no quota; its period is not parsed.
      if (fields[0] == "max") return getCpuCountFromCpuset(mode, read);
      return QuotaFromTexts(fields[0], fields[1], nullptr);
    }
    case util::Unavailable:
      break;
  }
  return errord::Unexpected(errord::Error::New("cgroup filesystem is unavailable"));
}

errord::Result<int> cpuCountFromQuota(int64_t quota, int64_t period) {
  // Refusing zero and negatives prevents a division by zero and makes each accepted pair count as
  // at least one CPU.
  if (quota <= 0 || period <= 0) {
    return errord::Unexpected(errord::Errorf("invalid CPU quota %d and period %d", quota, period));
  }
  logging::Debugf("local cpu quota is %v, period is %v", quota, period);
  // Adding period - 1 rounds up in integers: 150000 and 100000 give 249999 / 100000 = 2.
  return static_cast<int>((quota + period - 1) / period);
}

errord::Result<int> getCpuCountFromCpuset(CgroupMode mode, const FileReader& read) {
  std::vector<std::string> files;
  if (mode == util::Unified) {
    files = {kV2CpusetEffective, kV2Cpuset};
  } else {
    files = {kV1Cpuset};
  }
  // Holds the latest failure only: if both v2 files fail, the caller sees the error of
  // cpuset.cpus.
  errord::Error last;
  for (const auto& path : files) {
    auto content = read(path);
    if (!content) {
      last = errord::Errorf("read %s failed: %w", path, content.error());
      continue;
    }
    auto n = parseCPUSet(*content);
    if (!n) {
      last = errord::Errorf("parse %s failed: %w", path, n.error());
      continue;
    }
    return n;
  }
  if (!last) last = errord::Error::New("cgroup filesystem is unavailable");
  return errord::Unexpected(last);
}

// Adds up list items: "0-3,8,10-11" gives 4 + 1 + 2 = 7. One bad item fails the whole text.
errord::Result<int> parseCPUSet(std::string_view text) {
  text = util::TrimASCIISpace(text);
  if (text.empty()) return errord::Unexpected(errord::Error::New("cpuset is empty"));
  int64_t total = 0;
  for (std::string_view item : util::Split(text, ',')) {
    item = util::TrimASCIISpace(item);
    if (item.empty()) return errord::Unexpected(errord::Error::New("invalid empty CPU range"));
    auto parts = util::Split(item, '-');
    if (parts.size() == 1) {
      // The number is parsed just to validate it; a single CPU adds one whatever its index.
      auto cpu = Atoi(item);
      if (!cpu) return errord::Unexpected(errord::Errorf("invalid CPU %q: %w", item, cpu.error()));
      total += 1;
    } else if (parts.size() == 2) {
      auto start = Atoi(util::TrimASCIISpace(parts[0]));
      if (!start) return errord::Unexpected(errord::Errorf("invalid CPU range %q: %w", item, start.error()));
      auto end = Atoi(util::TrimASCIISpace(parts[1]));
      if (!end) return errord::Unexpected(errord::Errorf("invalid CPU range %q: %w", item, end.error()));
      if (*end < *start) return errord::Unexpected(errord::Errorf("invalid descending CPU range %q", item));
      // Both ends are included, so "0-3" adds 3 - 0 + 1 = 4.
      total += *end - *start + 1;
    } else {
      return errord::Unexpected(errord::Errorf("invalid CPU range %q", item));
    }
    // A count beyond int cannot be a real CPU set.
    if (total > 1 << 20) return errord::Unexpected(errord::Errorf("invalid CPU range %q", item));
  }
  if (total == 0) return errord::Unexpected(errord::Error::New("cpuset contains no CPUs"));
  return static_cast<int>(total);
}

}  // namespace corvalod::networkmanager

/*
 * Works out how much CPU, in millicores, and memory, in bytes, the process may use: the smallest
 * of what the machine offers and what its cgroup and the groups above it allow. Construction reads
 * the cgroup membership and the mount table once, settles on v1 or v2, and stores a mountpoint and
 * directory for the controllers. A capacity query then reads the limit files afresh, walking from
 * the stored directory up to the mountpoint, so it sees changed limits but not a move to another
 * cgroup. A limit or size of 0 means none or unknown and is left out when the minimum is taken.
 */
#include "pkg/resourcemanager/cgroup_provider.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"
#include "internal/util/path.h"
#include "internal/util/strings.h"

namespace corvalod::resourcemanager {

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

// Accepts a string only when all of it is one decimal number that fits int64_t: "", "+" and "12k"
// fail. "12k" has already stored 12 in `*out` by then, so the result must be checked before the
// value is used.
bool parseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  // from_chars takes a leading minus but not a plus, so the plus is stepped over here.
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, *out);
  return ec == std::errc() && p == e && b != e;
}

// Compares whole items, so "cpu" is not found in "cpuset,cpuacct".
bool commaListContains(std::string_view list, std::string_view item) {
  for (auto part : util::Split(list, ',')) {
    if (part == item) return true;
  }
  return false;
}

// The path of `p` relative to `base` when `p` lies within it ("." when they are equal).
bool relativeWithin(const std::string& base, const std::string& p, std::string* rel) {
  const std::string b = util::CleanPath(base);
  const std::string q = util::CleanPath(p);
  if (q == b) {
    rel->assign(1, '.');
    return true;
  }
  // The closing slash makes the match end at a path component: "/a/bc" is not within "/a/b". The
  // root already ends in one, and a second would match no cleaned path.
  std::string prefix = b;
  if (prefix != "/") prefix.push_back('/');
  if (!q.starts_with(prefix)) return false;
  *rel = q.substr(prefix.size());
  return true;
}

bool pathWithin(const std::string& base, const std::string& p) {
  std::string rel;
  return relativeWithin(base, p, &rel);
}

// A default-constructed hierarchy counts as empty, which is how a v1 process without a cpuset
// controller is represented.
bool hierarchyEmpty(const cgroupHierarchy& h) { return h.mountpoint.empty() || h.current.empty(); }

// Values of 0 or less are skipped as unknown or unlimited: {8000, 0, 2500} gives 2500. The result
// is 0 when none is positive.
int64_t minPositive(std::initializer_list<int64_t> values) {
  int64_t best = 0;
  for (int64_t v : values) {
    if (v > 0 && (best == 0 || v < best)) best = v;
  }
  return best;
}

// Undoes the octal escapes the kernel writes in mountinfo for blanks and backslashes: "\040"
// becomes 0*64 + 4*8 + 0 = 32, a space. A first digit of at most 3 keeps the value within one
// byte, and a backslash with fewer than three characters after it is copied as it is.
std::string unescapeMountField(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      // Skips the three digits; the loop's own increment steps over the backslash.
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

errord::Result<std::string> readCPUSetFile(const std::string& path) {
  auto text = util::ReadFile(path);
  if (!text) return errord::Unexpected(errord::Errorf("read %s: %w", path, text.error()));
  return std::string(util::TrimASCIISpace(*text));
}

// Counts the CPUs of the nearest non-empty cpuset, walking up from the group. Unlike the quota and
// memory walks it stops at the first value found and takes no minimum. The result is 0 when no
// directory has one, which `cpuCapacity` takes as unknown.
errord::Result<int64_t> readEffectiveCPUSet(const cgroupHierarchy& h, cgroupMode mode) {
  const std::vector<std::string> names =
      mode == cgroupMode::unified ? std::vector<std::string>{"cpuset.cpus.effective", "cpuset.cpus"}
                                  : std::vector<std::string>{"cpuset.cpus", "cpuset.effective_cpus"};
  for (const auto& dir : hierarchyAncestors(h)) {
    for (const auto& name : names) {
      const std::string file = util::Join(dir, name);
      auto text = util::ReadFile(file);
      if (!text) {
        // A missing file only means trying the other name or the parent. Any other read error ends
        // the walk, so that an unreadable cpuset is not passed over for a wider one further up.
        if (errord::IsErrno(text.error(), ENOENT)) continue;
        return errord::Unexpected(errord::Errorf("read %s: %w", file, text.error()));
      }
      const std::string value(util::TrimASCIISpace(*text));
      // An empty file means the group sets no CPUs of its own, so the search goes on.
      if (value.empty()) continue;
      auto n = parseCPUSet(value);
      if (!n) return errord::Unexpected(errord::Errorf("parse %s: %w", file, n.error()));
      return *n;
    }
  }
  return int64_t{0};
}

errord::Result<int64_t> readInt64File(const std::string& file) {
  auto text = util::ReadFile(file);
  if (!text) return errord::Unexpected(errord::Errorf("read %s: %w", file, text.error()));
  const std::string value(util::TrimASCIISpace(*text));
  int64_t v = 0;
  if (!parseInt64(value, &v)) {
    return errord::Unexpected(errord::Errorf("parse %s: %w", file,
                                             errord::Errorf("invalid syntax %q", value)));
  }
  return v;
}

// The quota in millicores, 0 for none.
errord::Result<int64_t> readV2CPUQuota(const std::string& file) {
  auto text = util::ReadFile(file);
  if (!text) return errord::Unexpected(errord::Errorf("read %s: %w", file, text.error()));
  const std::string trimmed(util::TrimASCIISpace(*text));
  const auto fields = util::Fields(trimmed);
  // The file holds a quota and a period in microseconds: "50000 100000" is half a CPU, 500
  // millicores, and "max 100000" is no quota.
  if (fields.size() != 2) {
    return errord::Unexpected(errord::Errorf("invalid cpu.max value %q in %s", trimmed, file));
  }
  int64_t period = 0;
  if (!parseInt64(fields[1], &period) || period <= 0) {
    return errord::Unexpected(errord::Errorf("invalid cpu.max period %q in %s", std::string(fields[1]), file));
  }
  // Tested after the period, so a line with a malformed period is an error even when its quota is
  // "max".
  if (fields[0] == "max") return int64_t{0};
  int64_t quota = 0;
  if (!parseInt64(fields[0], &quota) || quota <= 0) {
    return errord::Unexpected(errord::Errorf("invalid cpu.max quota %q in %s", std::string(fields[0]), file));
  }
  return quotaToMilli(quota, period, file);
}

errord::Result<int64_t> readV1CPUQuota(const std::string& group) {
  const std::string quotaFile = util::Join(group, "cpu.cfs_quota_us");
  auto quota = readInt64File(quotaFile);
  if (!quota) return errord::Unexpected(quota.error());
  // A negative quota is how v1 says unlimited; the period does not matter then and is not read.
  if (*quota < 0) return int64_t{0};
  auto period = readInt64File(util::Join(group, "cpu.cfs_period_us"));
  if (!period) return errord::Unexpected(period.error());
  // A quota of 0 goes to the error below, because returning 0 would mean no quota. The period test
  // also keeps `quotaToMilli` from dividing by zero.
  if (*quota != 0 && *period > 0) return quotaToMilli(*quota, *period, quotaFile);
  return errord::Unexpected(
      errord::Errorf("invalid cgroup v1 CPU quota=%d period=%d in %s", *quota, *period, group));
}

// The tightest quota on the way up, 0 for none.
errord::Result<int64_t> readCPUQuota(const cgroupHierarchy& h, cgroupMode mode) {
  int64_t best = 0;
  const std::string mount = util::CleanPath(h.mountpoint);
  // A quota binds the whole subtree below it, so an ancestor may be tighter than the group itself:
  // 4000 on the group and 2000 on its parent give 2000.
  for (const auto& dir : hierarchyAncestors(h)) {
    auto q = mode == cgroupMode::unified ? readV2CPUQuota(util::Join(dir, "cpu.max"))
                                         : readV1CPUQuota(dir);
    if (!q) {
      // The root cgroup of a v2 tree has no cpu.max, so a missing file is accepted at the
      // mountpoint. Further down it is an error, since skipping it could hide a limit. The
      // comparison relies on `hierarchyAncestors` returning cleaned paths.
      if (errord::IsErrno(q.error(), ENOENT) && dir == mount) continue;
      return errord::Unexpected(q.error());
    }
    if (*q > 0 && (best == 0 || *q < best)) best = *q;
  }
  return best;
}

// Takes the smallest limit on the way up, 0 for none, with the same allowance for a file missing
// at the mountpoint as `readCPUQuota`.
errord::Result<int64_t> readMemoryLimit(const cgroupHierarchy& h, cgroupMode mode) {
  int64_t best = 0;
  const std::string mount = util::CleanPath(h.mountpoint);
  const std::string name = mode == cgroupMode::unified ? "memory.max" : "memory.limit_in_bytes";
  for (const auto& dir : hierarchyAncestors(h)) {
    const std::string file = util::Join(dir, name);
    auto text = util::ReadFile(file);
    if (!text) {
      if (errord::IsErrno(text.error(), ENOENT) && dir == mount) continue;
      return errord::Unexpected(errord::Errorf("read %s: %w", file, text.error()));
    }
    const std::string value(util::TrimASCIISpace(*text));
    // This is the v2 word for no limit. v1 shows a very large number instead, which passes as a
    // limit here and then loses to the machine's total in `memoryCapacity`.
    if (value == "max") continue;
    int64_t limit = 0;
    if (!parseInt64(value, &limit) || limit <= 0) {
      return errord::Unexpected(errord::Errorf("invalid memory limit %q in %s", value, file));
    }
    if (best == 0 || limit < best) best = limit;
  }
  return best;
}

// A cgroup2 mount at /sys/fs/cgroup decides for v2 even when v1 mounts exist elsewhere. With
// cgroup2 mounted only at some other place beside v1, the mode is hybrid, and the controllers are
// then looked up in v1.
cgroupMode detectMode(const std::vector<cgroupMount>& mounts) {
  bool v1 = false, v2 = false, unifiedRoot = false;
  for (const auto& m : mounts) {
    if (m.fsType == "cgroup") v1 = true;
    if (m.fsType == "cgroup2") {
      v2 = true;
      if (util::CleanPath(m.mountpoint) == "/sys/fs/cgroup") unifiedRoot = true;
    }
  }
  if (unifiedRoot || (v2 && !v1)) return cgroupMode::unified;
  if (v1 && v2) return cgroupMode::hybrid;
  if (v1) return cgroupMode::legacy;
  return cgroupMode::unavailable;
}

int64_t affinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failure gives 0, which `cpuCapacity` ignores. That includes a kernel whose CPU mask is
  // larger than the fixed-size cpu_set_t.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return CPU_COUNT(&set);
}

}  // namespace

std::string cgroupModeName(cgroupMode mode) {
  switch (mode) {
    case cgroupMode::legacy: return "v1";
    case cgroupMode::hybrid: return "hybrid-v1";
    case cgroupMode::unified: return "v2";
    default: return "unavailable";
  }
}

// Reads lines of the form id:controllers:path. "4:cpu,cpuacct:/a" records "/a" under both "cpu"
// and "cpuacct"; "0::/b", with no controllers, sets the unified path. One malformed line fails the
// whole parse.
errord::Result<selfCgroups> parseSelfCgroups(std::istream& in) {
  selfCgroups out;
  std::string raw;
  while (std::getline(in, raw)) {
    const std::string line(util::TrimSpace(raw));
    if (line.empty()) continue;
    const size_t a = line.find(':');
    // Only the first two colons separate fields, so a path may itself contain colons.
    const size_t b = a == std::string::npos ? std::string::npos : line.find(':', a + 1);
    if (b == std::string::npos || b + 1 >= line.size()) {
      return errord::Unexpected(errord::Errorf("invalid cgroup membership line %q", line));
    }
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string rawPath = line.substr(b + 1);
    const std::string path = util::CleanPath(rawPath);
    if (!path.starts_with("/")) {
      return errord::Unexpected(errord::Errorf("cgroup membership path is not absolute: %q", rawPath));
    }
    if (controllers.empty()) {
      out.unified = path;
    } else {
      for (auto name : util::Split(controllers, ',')) {
        if (!name.empty()) out.v1[std::string(name)] = path;
      }
    }
  }
  // getline ends the loop alike at the end of the file and on a read error. Without this test a
  // membership cut short would pass as complete.
  if (in.bad()) {
    return errord::Unexpected(errord::Errorf("read cgroup membership: %w", errord::Error::FromErrno(EIO)));
  }
  return out;
}

std::vector<cgroupMount> parseCgroupMounts(const std::string& mountinfo) {
  std::vector<cgroupMount> out;
  for (auto line : util::Split(mountinfo, '\n')) {
    // The number of optional fields before the separator varies, so the line is split there first
    // and the fields are counted from the start of each half.
    const size_t sep = line.find(" - ");
    if (sep == std::string::npos) continue;
    const auto before = util::Fields(line.substr(0, sep));
    const auto after = util::Fields(line.substr(sep + 3));
    if (before.size() < 5 || after.size() < 3) continue;
    if (after[0] != "cgroup" && after[0] != "cgroup2") continue;
    // Paths are unescaped only after the split into fields; done earlier, an escaped space would
    // cut a path in two.
    out.push_back({.fsType = std::string(after[0]), .options = std::string(after[2]),
                   .root = unescapeMountField(before[3]), .mountpoint = unescapeMountField(before[4])});
  }
  return out;
}

// Turns a group path from the membership file into a directory under the first mount that shows
// it. With root "/a", mountpoint "/m" and group "/a/b", the relative part is "b" and the directory
// "/m/b".
errord::Result<cgroupHierarchy> findHierarchy(const std::vector<cgroupMount>& mounts,
                                              const std::string& fsType,
                                              const std::string& controller,
                                              const std::string& group) {
  for (const auto& m : mounts) {
    if (m.fsType != fsType) continue;
    // v1 mounts are told apart by the controllers in their options. cgroup2 has one tree for all
    // controllers, so there the name is not checked.
    if (fsType == "cgroup" && !commaListContains(m.options, controller)) continue;
    std::string rel;
    // A mount may show only a subtree of the hierarchy; when the group lies outside it, a later
    // mount may still contain it.
    if (!relativeWithin(m.root, group, &rel)) continue;
    return cgroupHierarchy{.mountpoint = util::CleanPath(m.mountpoint),
                           .current = util::Join(m.mountpoint, rel)};
  }
  std::string what = fsType;
  if (!controller.empty()) {
    what.push_back(' ');
    what.append(controller);
  }
  return errord::Unexpected(errord::Errorf("%s hierarchy not found for cgroup %s", what, group));
}

// In v1 a process can sit in a different group for each controller, so the path is looked up by
// controller name.
errord::Result<cgroupHierarchy> findV1Controller(const std::vector<cgroupMount>& mounts,
                                                 const selfCgroups& self,
                                                 const std::string& controller) {
  auto it = self.v1.find(controller);
  if (it == self.v1.end()) {
    return errord::Unexpected(
        errord::Errorf("cgroup v1 controller %q not found in %s", controller, "/proc/self/cgroup"));
  }
  return findHierarchy(mounts, "cgroup", controller, it->second);
}

// Lists the directories nearest first, both ends included: mountpoint "/m" and group "/m/a/b" give
// "/m/a/b", "/m/a", "/m". An empty hierarchy gives an empty list, for which the limit readers
// return 0.
std::vector<std::string> hierarchyAncestors(const cgroupHierarchy& h) {
  std::vector<std::string> out;
  if (hierarchyEmpty(h)) return out;
  const std::string mount = util::CleanPath(h.mountpoint);
  std::string dir = util::CleanPath(h.current);
  while (true) {
    out.push_back(dir);
    if (dir == mount) break;
    const std::string parent = util::Dir(dir);
    // Guards against a directory that is not below the mountpoint: the walk ends rather than
    // reading files outside the mount, or looping forever at "/", which is its own parent.
    if (parent == dir || !pathWithin(mount, parent)) break;
    dir = parent;
  }
  return out;
}

// Counts distinct CPUs, even when ranges overlap or repeat. "0-3,2-5,8" adds 4, then 2 for CPUs 4
// and 5, then 1, giving 7. Blank text gives 0, but an empty item, as in "0,,1", is an error.
errord::Result<int64_t> parseCPUSet(const std::string& value) {
  const std::string text(util::TrimASCIISpace(value));
  if (text.empty()) return int64_t{0};
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (auto rawItem : util::Split(text, ',')) {
    const std::string item(util::TrimASCIISpace(rawItem));
    const size_t dash = item.find('-');
    int64_t first = 0, last = 0;
    if (!parseInt64(item.substr(0, dash), &first) || first < 0) {
      return errord::Unexpected(errord::Errorf("invalid CPU %q", std::string(rawItem)));
    }
    last = first;
    if (dash != std::string::npos && (!parseInt64(item.substr(dash + 1), &last) || last < first)) {
      return errord::Unexpected(errord::Errorf("invalid CPU range %q", std::string(rawItem)));
    }
    ranges.emplace_back(first, last);
  }
  // Sorted by first CPU, no later range can start before an earlier one, so the highest CPU
  // counted is all the loop must remember.
  std::sort(ranges.begin(), ranges.end());
  int64_t count = 0, covered = -1;  // highest CPU counted so far
  for (auto [first, last] : ranges) {
    if (last <= covered) continue;
    count += last - std::max(first, covered + 1) + 1;
    covered = last;
  }
  return count;
}

// A quota of 150000 over a period of 100000 gives 1500. The period must be positive, which both
// callers check.
errord::Result<int64_t> quotaToMilli(int64_t quota, int64_t period, const std::string& source) {
  // Tested before the multiplication, since signed overflow is undefined behaviour.
  if (quota > std::numeric_limits<int64_t>::max() / 1000) {
    return errord::Unexpected(errord::Errorf("CPU quota overflows millicores in %s", source));
  }
  const int64_t milli = quota * 1000 / period;
  // A tiny quota, such as 50 over 100000, rounds down to 0, which callers would read as no quota,
  // so it is reported as an error.
  if (milli == 0) return errord::Unexpected(errord::Errorf("CPU quota is below one millicore in %s", source));
  return milli;
}

errord::Result<int64_t> readMemTotal(const std::string& filename) {
  // The open and read errors are the file layer's own, unchanged.
  auto text = util::ReadFile(filename);
  if (!text) return errord::Unexpected(text.error());
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    const auto f = util::Fields(line);
    if (f.size() < 2 || f[0] != "MemTotal:") continue;
    int64_t kib = 0;
    // The figure is in units of 1024 bytes; the upper bound keeps the multiplication below from
    // overflowing.
    if (!parseInt64(f[1], &kib) || kib < 1 || kib > std::numeric_limits<int64_t>::max() / 1024) {
      return errord::Unexpected(errord::Errorf("invalid MemTotal in %s", filename));
    }
    return kib * 1024;
  }
  return errord::Unexpected(errord::Errorf("MemTotal not found in %s", filename));
}

// Takes the minimum of online CPUs, cpuset and quota: 8 CPUs online, a cpuset of 4 and a quota of
// 2500 give min(8000, 4000, 2500) = 2500.
errord::Result<int64_t> cgroupResourceManager::cpuCapacity() const {
  int64_t online = 0;
  // A missing or malformed online list is no error: the affinity count stands in for it. Failures
  // reading the cpuset or quota below are returned, since ignoring them could overstate the
  // capacity.
  if (auto text = readCPUSetFile(cpuOnline)) {
    if (auto n = parseCPUSet(*text); n && *n > 0) online = *n * 1000;
  }
  if (online == 0 && affinityCPUs >= 1) online = affinityCPUs * 1000;
  int64_t effective = 0;
  if (!hierarchyEmpty(cpuset)) {
    auto n = readEffectiveCPUSet(cpuset, mode);
    if (!n) return errord::Unexpected(n.error());
    if (*n >= 1) effective = *n * 1000;
  }
  auto quota = readCPUQuota(cpu, mode);
  if (!quota) return errord::Unexpected(quota.error());
  const int64_t best = minPositive({online, effective, *quota});
  if (best == 0) return errord::Unexpected(errord::Errorf("could not determine effective cgroup CPU capacity"));
  return best;
}

errord::Result<int64_t> cgroupResourceManager::memoryCapacity() const {
  int64_t total = 0;
  // An unreadable total is tolerated as long as the cgroup sets a limit; with neither, the query
  // fails below.
  if (auto t = readMemTotal(meminfo); t && *t >= 1) total = *t;
  auto limit = readMemoryLimit(memory, mode);
  if (!limit) return errord::Unexpected(limit.error());
  int64_t best = minPositive({total, *limit});
  if (best == 0) return errord::Unexpected(errord::Errorf("could not determine effective cgroup memory capacity"));
  // Rounds down to whole GiB, so 7.6 GiB counts as 7. Smaller amounts are kept exact, as rounding
  // would turn them into 0.
  if (best >= kGiB) best = best / kGiB * kGiB;
  return best;
}

errord::Result<AvailableResource> cgroupResourceManager::GetAvailableResource() {
  auto cpuMilli = cpuCapacity();
  if (!cpuMilli) return errord::Unexpected(cpuMilli.error());
  auto mem = memoryCapacity();
  if (!mem) return errord::Unexpected(mem.error());
  logging::Debugf("node-resource cgroup capacity: cpu=%dm memory=%d bytes", *cpuMilli, *mem);
  return AvailableResource{.cpuMilli = *cpuMilli, .memBytes = *mem};
}

// Resolves paths only and reads no limit, so an unreadable limit file shows up at the first query,
// not here. A mode or affinity count given in `sources` replaces the detected one.
errord::Result<std::unique_ptr<cgroupResourceManager>> newCgroupResourceManager(
    const cgroupSources& sources) {
  selfCgroups self;
  {
    std::ifstream in(sources.selfCgroup);
    if (!in) {
      return errord::Unexpected(
          errord::Errorf("open %s: %w", sources.selfCgroup, errord::Error::FromErrno(errno)));
    }
    auto parsed = parseSelfCgroups(in);
    if (!parsed) return errord::Unexpected(parsed.error());
    self = std::move(*parsed);
  }
  auto table = util::ReadFile(sources.mountinfo);
  if (!table) return errord::Unexpected(errord::Errorf("read cgroup mounts: %w", table.error()));
  const auto mounts = parseCgroupMounts(*table);
  auto m = std::make_unique<cgroupResourceManager>();
  m->mode = sources.mode ? *sources.mode : detectMode(mounts);
  m->meminfo = sources.meminfo;
  m->cpuOnline = sources.cpuOnline;
  m->affinityCPUs = sources.affinityCPUs ? *sources.affinityCPUs : affinityCount();
  switch (m->mode) {
    case cgroupMode::unavailable:
      return errord::Unexpected(errord::Errorf("cgroup filesystem is unavailable"));
    case cgroupMode::legacy:
    case cgroupMode::hybrid: {
      auto cpu = findV1Controller(mounts, self, "cpu");
      if (!cpu) return errord::Unexpected(cpu.error());
      auto memory = findV1Controller(mounts, self, "memory");
      if (!memory) return errord::Unexpected(memory.error());
      m->cpu = *cpu;
      m->memory = *memory;
      // cpuset is optional in v1, unlike cpu and memory: without it the hierarchy stays empty and
      // `cpuCapacity` skips it. Once the membership lists it, though, its mount must be found.
      if (self.v1.contains("cpuset")) {
        auto cs = findV1Controller(mounts, self, "cpuset");
        if (!cs) return errord::Unexpected(cs.error());
        m->cpuset = *cs;
      }
      break;
    }
    case cgroupMode::unified: {
      if (self.unified.empty()) {
        return errord::Unexpected(errord::Errorf("unified cgroup path not found in %s", "/proc/self/cgroup"));
      }
      auto h = findHierarchy(mounts, "cgroup2", "", self.unified);
      if (!h) return errord::Unexpected(h.error());
      // v2 keeps all controllers in one tree, so the three share one directory.
      m->cpu = m->memory = m->cpuset = *h;
      break;
    }
  }
  logging::Infof("node-resource cgroup provider initialized: mode=%s cgroup=%s", cgroupModeName(m->mode),
                 m->cpu.current);
  return m;
}

}  // namespace corvalod::resourcemanager

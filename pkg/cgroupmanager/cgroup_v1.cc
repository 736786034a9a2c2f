// cgroup v1: a cgroup is one directory of the same name in every controller hierarchy. runc makes
// the same directory in the cgroup hierarchies beside them too (the v2 tree of a hybrid host);
// those go when the cgroup goes, and when it is cleaned for the next sandbox.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_set>

#include "internal/util/fileutil.h"
#include "internal/util/strings.h"
#include "pkg/cgroupmanager/cgroup_ops.h"

namespace corvalod::cgroupmanager {

namespace {

// Paths the pool checks and lists through, whatever the mount table says.
constexpr const char* kV1MemoryDir = "/sys/fs/cgroup/memory";
constexpr const char* kV1PidsDir = "/sys/fs/cgroup/pids";

bool dirExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Decodes the octal escapes (\040 for a blank) of a mountinfo field.
std::string unescapeMountField(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
        s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

struct cgroupMount {
  std::string type;  // "cgroup" or "cgroup2"
  std::string path;
};

// The cgroup file systems of /proc/self/mountinfo, in its order, as they are now.
errord::Result<std::vector<cgroupMount>> readCgroupMounts() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) {
    return errord::Unexpected(errord::Errorf("open /proc/self/mountinfo: %w",
                                             errord::Error::FromErrno(errno)));
  }
  std::vector<cgroupMount> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    size_t sep = 0;
    while (sep < f.size() && f[sep] != "-") ++sep;
    if (f.size() < 5 || sep + 1 >= f.size()) continue;
    if (f[sep + 1] != "cgroup" && f[sep + 1] != "cgroup2") continue;
    out.push_back({f[sep + 1], unescapeMountField(f[4])});
  }
  return out;
}

// The cgroup file systems, read from mountinfo once per process and kept, as the cgroup mode is:
// the daemon works with the cgroup layout the host had when it started. Every cgroup operation
// looks its hierarchies up here, and mountinfo grows with every sandbox (its root filesystem, its
// network namespace): reading it each time cost each Start and each Delete a walk of the whole
// mount table, under the lock its mounts and unmounts take. A read that failed or found no v1
// hierarchy is not kept.
errord::Result<std::vector<cgroupMount>> cgroupMounts() {
  static std::mutex mu;
  static std::optional<std::vector<cgroupMount>> kept;
  std::lock_guard lock(mu);
  if (kept) return *kept;
  auto read = readCgroupMounts();
  if (read && std::any_of(read->begin(), read->end(),
                          [](const cgroupMount& m) { return m.type == "cgroup"; })) {
    kept = *read;
  }
  return read;
}

// The directory a mount point sits in ("/" for a top-level one); empty for a relative path.
std::string parentOf(const std::string& mp) {
  size_t slash = mp.find_last_of('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : mp.substr(0, slash);
}

// The directory that holds the v1 hierarchies: the parent of the first "cgroup" mount.
errord::Result<std::string> v1Root(const std::vector<cgroupMount>& mounts) {
  for (const cgroupMount& m : mounts) {
    if (m.type != "cgroup") continue;
    std::string parent = parentOf(m.path);
    if (!parent.empty()) return parent;
  }
  return errord::Unexpected(errord::Error::New("no cgroup v1 hierarchy is mounted"));
}

errord::Result<std::string> v1Root() {
  auto mounts = cgroupMounts();
  if (!mounts) return errord::Unexpected(mounts.error());
  return v1Root(*mounts);
}

// The device of the file system at `path`: one per hierarchy, whatever the mounts and links
// that reach it.
std::optional<dev_t> deviceOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

bool inUserNamespace() {
  std::ifstream in("/proc/self/uid_map");
  if (!in) return false;
  uint64_t inside = 0, outside = 0, length = 0;
  in >> inside >> outside >> length;
  return !(inside == 0 && outside == 0 && length == 4294967295ULL);
}

bool hostHasHugetlb() { return dirExists("/sys/kernel/mm/hugepages"); }

errord::Result<uint64_t> parseUint(const std::string& path, std::string_view text) {
  std::string v(util::TrimASCIISpace(text));
  uint64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) {
    return errord::Unexpected(errord::Errorf("parse %s: invalid number %q", path, v));
  }
  return out;
}

errord::Result<uint64_t> readUint(const std::string& path) {
  auto text = readCgroupFile(path);
  if (!text) return errord::Unexpected(text.error());
  return parseUint(path, *text);
}

// The "user" and "system" lines of cpuacct.stat, which count clock ticks of 1/100 s, in
// nanoseconds.
errord::Error readCpuacctTimes(const std::string& dir, uint64_t& user, uint64_t& system) {
  auto text = readCgroupFile(dir + "/cpuacct.stat");
  if (!text) return text.error();
  std::istringstream lines(*text);
  std::string key;
  uint64_t ticks = 0;
  while (lines >> key >> ticks) {
    const auto nanos = static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * 1000000000u / 100u);
    if (key == "user") user = nanos;
    if (key == "system") system = nanos;
  }
  return {};
}

std::string decimal(int64_t v) { return std::to_string(v); }
std::string decimal(uint64_t v) { return std::to_string(v); }

// Gives a cpuset cgroup without CPUs or memory nodes those of its parent; the kernel refuses
// tasks in a cpuset that has neither.
errord::Error inheritCpuset(const std::string& parent, const std::string& dir) {
  for (const char* file : {"cpuset.cpus", "cpuset.mems"}) {
    auto own = readCgroupFile(dir + "/" + file);
    if (!own) return own.error();
    if (!util::TrimASCIISpace(*own).empty()) continue;
    auto from = readCgroupFile(parent + "/" + file);
    if (!from) return from.error();
    if (errord::Error err = writeCgroupFile(dir + "/" + file, util::TrimASCIISpace(*from))) return err;
  }
  return {};
}

errord::Error createCpuset(const std::string& hierarchy, const std::string& name) {
  std::string parent = hierarchy;
  std::string_view rest = name;
  while (!rest.empty()) {
    size_t b = rest.find_first_not_of('/');
    if (b == std::string_view::npos) break;
    rest = rest.substr(b);
    size_t e = rest.find('/');
    std::string part(rest.substr(0, e));
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
    std::string dir = parent + "/" + part;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return errord::Errorf("mkdir %s: %w", dir, errord::Error::FromErrno(errno));
    }
    if (errord::Error err = inheritCpuset(parent, dir)) return err;
    parent = dir;
  }
  return {};
}

// Removes the cgroup's directory from each of `hs` in which it has no process left, and names in
// `errs` every hierarchy where it stays.
void removeFrom(const std::vector<v1Hierarchy>& hs, const std::string& name,
                std::vector<errord::Error>& errs) {
  for (const v1Hierarchy& h : hs) {
    const std::string dir = h.path + name;
    auto pids = collectTreeProcs(dir);
    if (!pids) {
      if (errord::IsErrno(pids.error(), ENOENT)) continue;  // gone meanwhile
      errs.push_back(errord::Errorf("%s: %w", h.controller, pids.error()));
      continue;
    }
    if (!pids->empty()) {
      errs.push_back(errord::Errorf("%s: cgroup contains running processes (%d)", h.controller,
                                    pids->size()));
      continue;
    }
    if (errord::Error err = removeCgroupDir(dir)) {
      errs.push_back(errord::Errorf("%s: %w", h.controller, err));
    }
  }
}

// The hierarchies of `hs` in which `name` has a directory.
std::vector<v1Hierarchy> holding(std::vector<v1Hierarchy> hs, const std::string& name) {
  std::vector<v1Hierarchy> out;
  for (v1Hierarchy& h : hs) {
    if (dirExists(h.path + name)) out.push_back(std::move(h));
  }
  return out;
}

errord::Error notFound(const std::string& name) {
  return errord::Errorf("cgroup %s does not exist: %w", name, errord::Error::FromErrno(ENOENT));
}

}  // namespace

namespace {

// The controller hierarchies of the set below `root` that are mounted, as they are now.
std::vector<v1Hierarchy> readV1HierarchiesBelow(const std::string& root) {
  std::vector<std::string> controllers = {"systemd", "freezer",  "pids",   "net_cls", "net_prio",
                                          "perf_event", "cpuset", "cpu",    "cpuacct", "memory",
                                          "blkio",   "rdma"};
  if (!inUserNamespace()) controllers.push_back("devices");
  if (hostHasHugetlb()) controllers.push_back("hugetlb");
  std::vector<v1Hierarchy> out;
  for (const std::string& c : controllers) {
    std::string path = (root == "/" ? "" : root) + "/" + c;
    if (dirExists(path)) out.push_back({c, path});
  }
  return out;
}

// The same, looked at once per root and kept, like the mounts above: every cgroup operation
// names its hierarchies, and looking for each of them again (a stat apiece, the user namespace's
// map read) was a good part of a Start's cgroup work. A look that found none is not kept.
std::vector<v1Hierarchy> v1HierarchiesBelow(const std::string& root) {
  static std::mutex mu;
  static std::map<std::string, std::vector<v1Hierarchy>> kept;
  std::lock_guard lock(mu);
  if (auto it = kept.find(root); it != kept.end()) return it->second;
  std::vector<v1Hierarchy> found = readV1HierarchiesBelow(root);
  if (!found.empty()) kept.emplace(root, found);
  return found;
}

}  // namespace

errord::Result<std::vector<v1Hierarchy>> v1Hierarchies() {
  auto root = v1Root();
  if (!root) return errord::Unexpected(root.error());
  return v1HierarchiesBelow(*root);
}

errord::Result<std::vector<v1Hierarchy>> v1ExtraHierarchies() {
  auto mounts = cgroupMounts();
  if (!mounts) return errord::Unexpected(mounts.error());
  auto root = v1Root(*mounts);
  if (!root) return errord::Unexpected(root.error());
  std::vector<dev_t> seen;
  for (const v1Hierarchy& h : v1HierarchiesBelow(*root)) {
    if (std::optional<dev_t> dev = deviceOf(h.path)) seen.push_back(*dev);
  }
  std::vector<v1Hierarchy> out;
  for (const cgroupMount& m : *mounts) {
    if (parentOf(m.path) != *root) continue;
    std::optional<dev_t> dev = deviceOf(m.path);
    if (!dev || std::find(seen.begin(), seen.end(), *dev) != seen.end()) continue;
    seen.push_back(*dev);
    out.push_back({m.path.substr(m.path.find_last_of('/') + 1), m.path});
  }
  return out;
}

errord::Result<std::vector<v1Hierarchy>> v1Locate(const std::string& name) {
  auto hs = v1Hierarchies();
  if (!hs) return hs;
  std::vector<v1Hierarchy> out;
  for (v1Hierarchy& h : *hs) {
    if (dirExists(name == "/" ? h.path : h.path + name)) out.push_back(std::move(h));
  }
  return out;
}

errord::Error cgroupV1::prepareRoot(const std::string& /*root*/, int64_t /*pidsLimit*/) {
  struct stat st {};
  if (::stat(kV1MemoryDir, &st) != 0) {
    return errord::Errorf("cgroup v1 memory controller is unavailable at %s: %w", kV1MemoryDir,
                          errord::Error::FromErrno(errno));
  }
  return {};
}

errord::Result<std::vector<std::string>> cgroupV1::list(const std::string& root) {
  return listChildDirs(std::string(kV1MemoryDir) + root, root);
}

errord::Error cgroupV1::create(const std::string& name, const CgroupResources& resources) {
  auto hs = v1Hierarchies();
  if (!hs) return hs.error();
  for (const v1Hierarchy& h : *hs) {
    if (h.controller == "cpuset") {
      if (errord::Error err = createCpuset(h.path, name)) return err;
    } else if (errord::Error err = util::Os().MkdirAll(h.path + name, 0755)) {
      return err;
    }
    if (h.controller == "pids" && resources.pidsLimit && *resources.pidsLimit > 0) {
      if (errord::Error err =
              writeCgroupFile(h.path + name + "/pids.max", decimal(*resources.pidsLimit))) {
        return err;
      }
    }
  }
  return {};
}

errord::Error cgroupV1::reset(const std::string& name) {
  auto hs = v1Locate(name);
  if (!hs) return hs.error();
  if (hs->empty()) return notFound(name);
  for (const v1Hierarchy& h : *hs) {
    const std::string dir = h.path + name;
    if (h.controller == "cpu") {
      if (errord::Error err = writeCgroupFile(dir + "/cpu.shares", decimal(defaultV1CPUShares))) return err;
      if (errord::Error err = writeCgroupFile(dir + "/cpu.cfs_period_us", decimal(defaultCPUPeriod))) return err;
      if (errord::Error err = writeCgroupFile(dir + "/cpu.cfs_quota_us", decimal(defaultV1CPUQuota))) return err;
    } else if (h.controller == "memory") {
      if (errord::Error err = writeCgroupFile(dir + "/memory.limit_in_bytes", decimal(defaultV1MemoryMax))) return err;
    }
  }
  return {};
}

// cpuacct.usage takes 0 and memory.max_usage_in_bytes takes 0 (which sets the peak to the usage
// now, what the page cache of the earlier sandboxes still charges), memory.failcnt likewise;
// cpuacct.stat has no reset (writing cpuacct.usage leaves it as it is), so its times, read after
// that write, are the baseline. A reset the kernel refuses leaves its counter as the baseline.
errord::Result<CounterBaseline> cgroupV1::zeroCounters(const std::string& name) {
  auto hs = v1Locate(name);
  if (!hs) return errord::Unexpected(hs.error());
  if (hs->empty()) return errord::Unexpected(notFound(name));
  CounterBaseline b;
  for (const v1Hierarchy& h : *hs) {
    const std::string dir = h.path + name;
    if (h.controller == "cpuacct") {
      if (writeCgroupFile(dir + "/cpuacct.usage", "0")) {
        auto usage = readUint(dir + "/cpuacct.usage");
        if (!usage) return errord::Unexpected(usage.error());
        b.cpuUsageNanos = *usage;
      }
      if (errord::Error err = readCpuacctTimes(dir, b.cpuUserNanos, b.cpuKernelNanos)) {
        return errord::Unexpected(err);
      }
    } else if (h.controller == "memory") {
      if (writeCgroupFile(dir + "/memory.max_usage_in_bytes", "0")) {
        auto peak = readUint(dir + "/memory.max_usage_in_bytes");
        if (!peak) return errord::Unexpected(peak.error());
        b.memoryPeakBytes = *peak;
      }
      // No figure the pool reports reads it: a refusal changes nothing it answers.
      (void)writeCgroupFile(dir + "/memory.failcnt", "0");
    }
  }
  return b;
}

errord::Error cgroupV1::setPidsLimit(const std::string& name, int64_t limit) {
  const std::string file = std::string(kV1PidsDir) + name + "/pids.max";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT && limit == 0) return {};
    return errord::Errorf("stat %s: %w", file, errord::Error::FromErrno(e));
  }
  if (errord::Error err = writeCgroupFile(file, limit <= 0 ? std::string("max") : decimal(limit))) {
    return errord::Errorf("set pids.max for cgroup %s: %w", name, err);
  }
  return {};
}

errord::Error cgroupV1::update(const std::string& name, const CgroupResources& resources) {
  auto hs = v1Locate(name);
  if (!hs) return hs.error();
  if (hs->empty()) return notFound(name);
  for (const v1Hierarchy& h : *hs) {
    const std::string dir = h.path + name;
    if (h.controller == "cpu") {
      if (resources.cpuShares) {
        if (errord::Error err = writeCgroupFile(dir + "/cpu.shares", decimal(*resources.cpuShares))) return err;
      }
      if (resources.cpuPeriod) {
        if (errord::Error err = writeCgroupFile(dir + "/cpu.cfs_period_us", decimal(*resources.cpuPeriod))) return err;
      }
      if (resources.cpuQuota) {
        if (errord::Error err = writeCgroupFile(dir + "/cpu.cfs_quota_us", decimal(*resources.cpuQuota))) return err;
      }
    } else if (h.controller == "memory" && resources.memoryLimit) {
      if (errord::Error err = writeCgroupFile(dir + "/memory.limit_in_bytes", decimal(*resources.memoryLimit))) return err;
    }
  }
  return {};
}

errord::Result<Stats> cgroupV1::stat(const std::string& name) {
  auto hs = v1Locate(name);
  if (!hs) return errord::Unexpected(hs.error());
  if (hs->empty()) return errord::Unexpected(notFound(name));
  Stats s;
  for (const v1Hierarchy& h : *hs) {
    const std::string dir = name == "/" ? h.path : h.path + name;
    if (h.controller == "cpuacct") {
      auto usage = readUint(dir + "/cpuacct.usage");
      if (!usage) return errord::Unexpected(usage.error());
      s.CPUUsageNanos = *usage;
      if (errord::Error err = readCpuacctTimes(dir, s.CPUUserNanos, s.CPUKernelNanos)) {
        return errord::Unexpected(err);
      }
    } else if (h.controller == "memory") {
      auto usage = readUint(dir + "/memory.usage_in_bytes");
      if (!usage) return errord::Unexpected(usage.error());
      auto limit = readUint(dir + "/memory.limit_in_bytes");
      if (!limit) return errord::Unexpected(limit.error());
      auto peak = readUint(dir + "/memory.max_usage_in_bytes");
      if (!peak) return errord::Unexpected(peak.error());
      s.MemoryUsageBytes = *usage;
      s.MemoryLimitBytes = *limit;
      s.MemoryMaxUsageBytes = *peak;
    }
  }
  return s;
}

errord::Error cgroupV1::remove(const std::string& name) {
  auto hs = v1Locate(name);
  if (!hs) return hs.error();
  // runc makes the same path in the hierarchies beside the set; they go with the cgroup.
  auto extra = v1ExtraHierarchies();
  if (!extra) return extra.error();
  std::vector<v1Hierarchy> all = std::move(*hs);
  for (v1Hierarchy& h : holding(std::move(*extra), name)) all.push_back(std::move(h));
  std::vector<errord::Error> errs;
  removeFrom(all, name, errs);
  if (errs.empty()) return {};
  return errord::Errorf("delete cgroup %s: %w", name, errord::Join(errs));
}

errord::Error cgroupV1::removeExtra(const std::string& name) {
  auto extra = v1ExtraHierarchies();
  if (!extra) return extra.error();
  std::vector<errord::Error> errs;
  removeFrom(holding(std::move(*extra), name), name, errs);
  if (errs.empty()) return {};
  return errord::Errorf("remove cgroup %s beside the pool's hierarchies: %w", name,
                        errord::Join(errs));
}

errord::Result<std::vector<std::string>> cgroupV1::listEverywhere(const std::string& root) {
  auto listed = list(root);
  if (!listed) return listed;
  auto set = v1Hierarchies();
  if (!set) return errord::Unexpected(set.error());
  auto extra = v1ExtraHierarchies();
  if (!extra) return errord::Unexpected(extra.error());
  std::vector<v1Hierarchy> all = std::move(*set);
  for (v1Hierarchy& h : *extra) all.push_back(std::move(h));
  std::vector<std::string> out = std::move(*listed);
  std::unordered_set<std::string> seen(out.begin(), out.end());
  for (const v1Hierarchy& h : all) {
    auto names = listChildDirs(h.path + root, root);
    if (!names) return names;
    for (std::string& n : *names) {
      if (seen.insert(n).second) out.push_back(std::move(n));
    }
  }
  return out;
}

errord::Result<std::unique_ptr<oomWatcher>> cgroupV1::newOOMWatcher() { return newV1OOMWatcher(); }

}  // namespace corvalod::cgroupmanager

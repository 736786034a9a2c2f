// cgroup v2: one tree below the mount point; a child gets a controller only when every ancestor
// enables it in "cgroup.subtree_control".

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <sstream>

#include "internal/util/fileutil.h"
#include "internal/util/strings.h"
#include "pkg/cgroupmanager/cgroup_ops.h"

namespace corvalod::cgroupmanager {

namespace {

// Splits at runs of whitespace, so the newline that ends a cgroup file adds no field and an empty
// file gives an empty vector.
std::vector<std::string> splitFields(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Gives the names from the mount point downwards: "/sandbox/ab12" becomes {"sandbox", "ab12"}. An
// empty result stands for the mount point itself, and the callers' loops rely on that.
std::vector<std::string> pathComponents(const std::string& group) {
  std::vector<std::string> out;
  std::string clean = util::CleanPath(group);
  std::string_view rest = clean;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty()) {
    size_t e = rest.find('/');
    std::string_view part = rest.substr(0, e);
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (e == std::string_view::npos) break;
    rest = rest.substr(e + 1);
  }
  return out;
}

// usec * 1000, saturating at 2^64 - 1.
uint64_t usecToNanos(uint64_t usec) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // kMax / 1000 is 18446744073709551, the largest input whose product still fits; from
  // 18446744073709552 on, the multiplication would wrap to a small number, so the test has to come
  // before it.
  if (usec >= kMax / 1000 + 1) return kMax;
  return usec * 1000;
}

}  // namespace

// Nothing is put between the two parts, so every name other than "/" has to bring its own leading
// slash. "/" maps to the bare mount point, which keeps the file paths built from it free of a
// double slash.
std::string cgroupV2::path(const std::string& name) const {
  return name == "/" ? mountpoint_ : mountpoint_ + name;
}

// Makes the controllers usable in the children of `group`, not just in `group` itself: the last
// level written is the group's own subtree_control. A failure part of the way down leaves the
// levels above it enabled.
errord::Error cgroupV2::enableControllers(const std::string& group,
                                          const std::vector<std::string>& controllers) {
  std::string control;
  for (const std::string& c : controllers) {
    if (!control.empty()) control += " ";
    // {"cpu", "memory"} becomes "+cpu +memory", one write that enables both.
    control += "+" + c;
  }
  std::string level = mountpoint_;
  const std::vector<std::string> parts = pathComponents(group);
  // Goes from the top down, with one round more than there are components, since round 0 is the
  // mount point. The order matters: a level's cgroup.controllers lists only what its parent's
  // subtree_control has enabled, so the parent must be written before the child is read.
  for (size_t i = 0; i <= parts.size(); ++i) {
    if (i > 0) {
      level += "/" + parts[i - 1];
      if (errord::Error err = util::Os().MkdirAll(level, 0755)) {
        return errord::Errorf("create delegated cgroup %s: %w", level, err);
      }
    }
    auto available = readCgroupFile(level + "/cgroup.controllers");
    if (!available) return errord::Errorf("read controllers at %s: %w", level, available.error());
    const std::vector<std::string> have = splitFields(*available);
    // Checked before the write so that the error can name the missing controller and the level
    // where delegation stops.
    for (const std::string& c : controllers) {
      if (std::find(have.begin(), have.end(), c) == have.end()) {
        return errord::Errorf("cgroup v2 controller %q is not delegated at %s (available: %s)", c,
                              level, util::TrimASCIISpace(*available));
      }
    }
    if (errord::Error err = writeCgroupFile(level + "/cgroup.subtree_control", control)) {
      return errord::Errorf("enable cgroup v2 controllers %v at %s: %w", controllers, level, err);
    }
  }
  return {};
}

errord::Error cgroupV2::prepareRoot(const std::string& root, int64_t pidsLimit) {
  std::vector<std::string> controllers = {"cpu", "memory"};
  // Without a limit pids is not asked for, so a host that does not delegate it can still run the
  // pool.
  if (pidsLimit > 0) controllers.push_back("pids");
  return enableControllers(root, controllers);
}

errord::Result<std::vector<std::string>> cgroupV2::list(const std::string& root) {
  // The directory is read through its full path, while the second argument keeps the entries in
  // the form of cgroup names below `root`.
  return listChildDirs(path(root), root);
}

// Applies only the pids limit of `resources`; CPU and memory values are left to update.
errord::Error cgroupV2::create(const std::string& name, const CgroupResources& resources) {
  const std::string dir = path(name);
  if (errord::Error err = util::Os().MkdirAll(dir, 0755)) return err;
  if (!resources.pidsLimit) return {};
  // Enable pids down to the pool's root; only the last level decides, since the levels above may
  // already have it (or be managed by someone else) and refuse a write.
  const std::vector<std::string> parts = pathComponents(name);
  std::string level = mountpoint_;
  errord::Error last;
  for (const std::string& part : parts) {
    // Written before `level` moves on, so the new cgroup's own subtree_control stays untouched.
    // For "/sandbox/ab12" the writes go to the mount point and then to "/sandbox", and the result
    // of the latter is the one kept.
    last = writeCgroupFile(level + "/cgroup.subtree_control", "+pids");
    level += "/" + part;
  }
  errord::Error err = last;
  // pids.max exists in the cgroup only once its parent has enabled pids, hence after the loop.
  if (!err) err = writeCgroupFile(dir + "/pids.max", std::to_string(*resources.pidsLimit));
  if (err) {
    // Takes the leaf directory away again, so a failed create leaves no cgroup without its limit;
    // parents made on the way stay.
    rmdir(dir.c_str());
    return err;
  }
  return {};
}

// Makes a drained cgroup able to hold processes of its own again: a runtime that nested a cgroup
// below it (runc's "runc") enabled controllers in its subtree_control, and while any are enabled
// the kernel refuses processes directly in the cgroup (EBUSY), as the next sandbox's runtime may
// place them. The children are empty once the cgroup was drained, so they are removed first.
errord::Error cgroupV2::clearSubtree(const std::string& name) {
  const std::string dir = path(name);
  // Passing `dir` as the second argument too makes the entries full paths, which removeCgroupDir
  // takes.
  auto children = listChildDirs(dir, dir);
  if (!children) return errord::Errorf("list child cgroups of %s: %w", name, children.error());
  for (const std::string& child : *children) {
    if (errord::Error err = removeCgroupDir(child)) {
      return errord::Errorf("remove child cgroup %s: %w", child, err);
    }
  }
  auto enabled = readCgroupFile(dir + "/cgroup.subtree_control");
  if (!enabled) {
    if (errord::IsErrno(enabled.error(), ENOENT)) return {};
    return enabled.error();
  }
  std::string control;
  for (const std::string& c : splitFields(*enabled)) {
    if (!control.empty()) control += " ";
    // "cpu memory" read back becomes "-cpu -memory", so exactly what is enabled gets disabled.
    control += "-" + c;
  }
  if (control.empty()) return {};
  return writeCgroupFile(dir + "/cgroup.subtree_control", control);
}

errord::Error cgroupV2::reset(const std::string& name) {
  const std::string dir = path(name);
  // Comes first, while the limits below are still the old ones; if it fails, none of them has been
  // changed.
  if (errord::Error err = clearSubtree(name)) {
    return errord::Errorf("reset %s for cgroup %s: %w", "cgroup.subtree_control", name, err);
  }
  // The kernel's defaults for a new cgroup. pids.max is not among them: setPidsLimit handles it.
  const std::pair<const char*, std::string> files[] = {
      {"cpu.weight", "100"},
      {"memory.max", "max"},
      {"cpu.max", "max " + std::to_string(defaultCPUPeriod)},
  };
  for (const auto& [file, value] : files) {
    if (errord::Error err = writeCgroupFile(dir + "/" + file, value)) {
      return errord::Errorf("reset %s for cgroup %s: %w", file, name, err);
    }
  }
  return {};
}

// A limit of 0 or less means unlimited and is written as "max".
errord::Error cgroupV2::setPidsLimit(const std::string& name, int64_t limit) {
  const std::string file = path(name) + "/pids.max";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    const int e = errno;
    // Without the pids controller the file does not exist, and then there is no limit to lift. A
    // limit other than 0 still fails, as it could not be enforced.
    if (e == ENOENT && limit == 0) return {};
    return errord::Errorf("stat %s: %w", file, errord::Error::FromErrno(e));
  }
  if (errord::Error err =
          writeCgroupFile(file, limit <= 0 ? std::string("max") : std::to_string(limit))) {
    return errord::Errorf("set pids.max for cgroup %s: %w", name, err);
  }
  return {};
}

// Absent fields leave the kernel's values as they are. The writes are not undone: when a later one
// fails, the earlier ones stay in force.
errord::Error cgroupV2::update(const std::string& name, const CgroupResources& resources) {
  if (resources.empty()) return {};
  const std::string dir = path(name);
  if (resources.cpuShares) {
    if (errord::Error err = writeCgroupFile(dir + "/cpu.weight",
                                            std::to_string(cpuWeightFromShares(*resources.cpuShares)))) {
      return err;
    }
  }
  if (resources.cpuPeriod) {
    // A negative quota is the v1 spelling of "unlimited", which v2 writes as "max".
    std::string quota = resources.cpuQuota && *resources.cpuQuota >= 0
                            ? std::to_string(*resources.cpuQuota)
                            : std::string("max");
    if (errord::Error err =
            writeCgroupFile(dir + "/cpu.max", quota + " " + std::to_string(*resources.cpuPeriod))) {
      return err;
    }
  }
  if (resources.memoryLimit) {
    if (errord::Error err = writeCgroupFile(dir + "/memory.max", std::to_string(*resources.memoryLimit))) {
      return err;
    }
  }
  return {};
}

errord::Result<Stats> cgroupV2::stat(const std::string& name) {
  const std::string dir = path(name);
  auto controllers = readCgroupFile(dir + "/cgroup.controllers");
  if (!controllers) return errord::Unexpected(controllers.error());
  const std::vector<std::string> have = splitFields(*controllers);
  auto listed = [&](const char* c) { return std::find(have.begin(), have.end(), c) != have.end(); };
  Stats s;
  if (listed("cpu")) {
    auto text = readCgroupFile(dir + "/cpu.stat");
    // A missing file leaves the CPU figures at 0; any other read error fails the whole call.
    if (!text && !errord::IsErrno(text.error(), ENOENT)) return errord::Unexpected(text.error());
    if (text) {
      std::istringstream lines(*text);
      std::string key;
      uint64_t v = 0;
      while (lines >> key >> v) {
        if (key == "usage_usec") s.CPUUsageNanos = usecToNanos(v);
        if (key == "user_usec") s.CPUUserNanos = usecToNanos(v);
        if (key == "system_usec") s.CPUKernelNanos = usecToNanos(v);
      }
    }
  }
  if (listed("memory")) {
    auto text = readCgroupFile(dir + "/memory.stat");
    if (!text && !errord::IsErrno(text.error(), ENOENT)) return errord::Unexpected(text.error());
  }
  s.MemoryUsageBytes = readUintFile(dir + "/memory.current");
  s.MemoryLimitBytes = readUintFile(dir + "/memory.max");
  s.MemoryMaxUsageBytes = readUintFile(dir + "/memory.peak");
  // Where no peak can be had, the current usage stands in, so the figure may then fall between two
  // calls.
  if (s.MemoryMaxUsageBytes == 0) s.MemoryMaxUsageBytes = s.MemoryUsageBytes;
  return s;
}

// cgroup v2 sets none of them back: cpu.stat has no reset, and memory.peak takes a write only on
// newer kernels (6.12 on), and then resets the peak only for what that one open file reads, not
// for the next reader. So every figure is a baseline.
errord::Result<CounterBaseline> cgroupV2::zeroCounters(const std::string& name) {
  auto s = stat(name);
  if (!s) return errord::Unexpected(s.error());
  // The peak is read from the file again, not taken from `s`, where stat may have put the current
  // usage in place of a peak of 0.
  return CounterBaseline{.cpuUsageNanos = s->CPUUsageNanos,
                         .cpuUserNanos = s->CPUUserNanos,
                         .cpuKernelNanos = s->CPUKernelNanos,
                         .memoryPeakBytes = readUintFile(path(name) + "/memory.peak")};
}

errord::Error cgroupV2::remove(const std::string& name) {
  const std::string dir = path(name);
  // Looks through the whole tree before anything is removed, so a process in a nested cgroup also
  // blocks the deletion. Nothing is killed here; the caller has to drain the cgroup first.
  auto pids = collectTreeProcs(dir);
  if (!pids) {
    if (errord::IsErrno(pids.error(), ENOENT)) return {};
    return errord::Errorf("delete cgroup %s: %w", name, pids.error());
  }
  if (!pids->empty()) {
    return errord::Errorf("delete cgroup %s: cgroup contains running processes (%d)", name,
                          pids->size());
  }
  if (errord::Error err = removeCgroupDir(dir)) {
    // The cgroup may vanish between the two steps; being gone is the result wanted, so it counts
    // as success.
    if (errord::IsErrno(err, ENOENT)) return {};
    return errord::Errorf("delete cgroup %s: %w", name, err);
  }
  return {};
}

errord::Result<std::unique_ptr<oomWatcher>> cgroupV2::newOOMWatcher() { return newV2OOMWatcher(mountpoint_); }

}  // namespace corvalod::cgroupmanager

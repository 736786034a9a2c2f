/*
 * Creates and removes cgroups for tests and builds a small busybox root filesystem. UnifiedCgroups
 * decides between one tree below /sys/fs/cgroup and a tree per controller, so callers pass the
 * same relative path on either kind of host. The two builders return false and put the reason in
 * error when it is not null; removal reports nothing.
 */
#include "test/support/fixtures.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "internal/util/cgroup_mode.h"
#include "test/support/command.h"

namespace corvalod::testsupport {

namespace fs = std::filesystem;

// rel must name a cgroup below the root: with "/" the remaining path is empty and the walk covers
// the whole hierarchy.
void RemoveCgroupTree(const std::string& rel) {
  std::error_code ec;
  // The leading slash has to go, because appending an absolute path with / replaces the left side:
  // "/sys/fs/cgroup" / "/a" is "/a".
  const std::string sub = rel.substr(rel.starts_with("/") ? 1 : 0);
  std::vector<fs::path> roots;
  if (UnifiedCgroups()) {
    roots.push_back(fs::path("/sys/fs/cgroup") / sub);
  } else {
    for (const auto& h : fs::directory_iterator("/sys/fs/cgroup", ec)) roots.push_back(h.path() / sub);
  }
  for (const fs::path& root : roots) {
    if (!fs::exists(root, ec)) continue;
    std::vector<fs::path> dirs;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec)) dirs.push_back(it->path());
    }
    // A cgroup can be removed only once it has no children. A child's path is longer than its
    // parent's, so "/a/b/c" goes before "/a/b".
    std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
      return a.string().size() > b.string().size();
    });
    // rmdir is enough, as a cgroup's control files vanish with it. One that still holds processes
    // refuses and stays.
    for (const auto& d : dirs) rmdir(d.c_str());
    rmdir(root.c_str());
  }
}

bool UnifiedCgroups() { return util::HostCgroupLayout().mode == util::Unified; }

bool MakeConfinedCgroup(const std::string& rel, int64_t cpuQuotaMicros, int64_t memoryBytes,
                        pid_t pid, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  auto write = [&](const fs::path& file, const std::string& value) {
    std::ofstream out(file);
    out << value;
    // Closing flushes the value, so a write the kernel rejects shows in the stream state only now.
    out.close();
    if (!out) return fail("write " + value + " to " + file.string() + " failed");
    return true;
  };
  const std::string sub = rel.substr(rel.starts_with("/") ? 1 : 0);
  const std::string quota = std::to_string(cpuQuotaMicros);
  const std::string memory = std::to_string(memoryBytes);
  const std::string proc = std::to_string(pid);
  std::error_code ec;
  if (UnifiedCgroups()) {
    const fs::path root("/sys/fs/cgroup");
    // The limit files exist in a child cgroup only after its parent enables the controllers; this
    // covers direct children of the root.
    if (!write(root / "cgroup.subtree_control", "+cpu +memory")) return false;
    const fs::path dir = root / sub;
    fs::create_directories(dir, ec);
    if (ec) return fail("create " + dir.string() + ": " + ec.message());
    // The quota is per period of 100000 microseconds, so 50000 allows half a CPU. The process
    // joins last, when both limits already hold.
    return write(dir / "cpu.max", quota + " 100000") && write(dir / "memory.max", memory) &&
           write(dir / "cgroup.procs", proc);
  }
  const fs::path cpu = fs::path("/sys/fs/cgroup/cpu") / sub;
  const fs::path mem = fs::path("/sys/fs/cgroup/memory") / sub;
  for (const auto& dir : {cpu, mem}) {
    fs::create_directories(dir, ec);
    if (ec) return fail("create " + dir.string() + ": " + ec.message());
  }
  // Each hierarchy tracks its members separately, so the process is added to both.
  return write(cpu / "cpu.cfs_period_us", "100000") && write(cpu / "cpu.cfs_quota_us", quota) &&
         write(mem / "memory.limit_in_bytes", memory) && write(cpu / "cgroup.procs", proc) &&
         write(mem / "cgroup.procs", proc);
}

bool MakeBusyboxRootfs(const std::string& dir, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  std::error_code ec;
  for (const char* d : {"bin", "proc", "sys", "dev", "tmp", "etc", "var/task"}) {
    fs::create_directories(dir + "/" + d, ec);
    if (ec) return fail("create " + dir + "/" + d + ": " + ec.message());
  }
  // An existing target makes the copy fail, so the directory must not hold an earlier rootfs.
  fs::copy_file("/bin/busybox", dir + "/bin/busybox", ec);
  if (ec) return fail("copy /bin/busybox: " + ec.message());
  auto list = RunCommand({"/bin/busybox", "--list"});
  if (!list.ok()) return fail("busybox --list: " + list.output);
  std::istringstream names(list.output);
  std::string name;
  while (names >> name) {
    if (name == "busybox") continue;
    // The relative target resolves within bin, so the links still work once dir has become the
    // root.
    fs::create_symlink("busybox", dir + "/bin/" + name, ec);
    if (ec) return fail("link " + name + ": " + ec.message());
  }
  return true;
}

}  // namespace corvalod::testsupport

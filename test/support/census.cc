/*
 * Counts what is left on the host by reading /proc, `ps` output and the cgroup file system. The
 * text helpers match plain substrings line by line, and the cgroup count walks two directory
 * levels below the root PoolHierarchy picks.
 */
#include "test/support/census.h"

#include <filesystem>
#include <sstream>
#include <system_error>

#include "internal/util/strings.h"
#include "test/support/command.h"
#include "test/support/files.h"
#include "test/support/fixtures.h"

namespace corvalod::testsupport {

namespace fs = std::filesystem;

// A line counts once however often it holds `part`: "a b a\nb\n" with "a" gives 1. An empty `part`
// matches every line.
size_t CountLines(const std::string& text, const std::string& part) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) ++n;
  }
  return n;
}

std::string MountsBelow(const std::string& prefix) {
  std::string out;
  for (const auto& line : util::Split(ReadText("/proc/self/mountinfo"), '\n')) {
    if (line.find(prefix) != std::string_view::npos) out += std::string(line) + "\n";
  }
  return out;
}

std::string ProcessesNaming(const std::string& dir) {
  std::string out;
  std::istringstream in(RunCommand({"ps", "-eo", "pid,ppid,args"}).output);
  for (std::string line; std::getline(in, line);) {
    if (line.find(dir) != std::string::npos) out += line + "\n";
  }
  return out;
}

std::string PoolHierarchy() {
  return UnifiedCgroups() ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
}

PoolCgroupCount CountPoolCgroups(const std::string& cgroupRoot) {
  PoolCgroupCount c;
  std::error_code ec;
  // With the error code passed in, a root that does not exist yields an empty walk and zero counts
  // instead of an exception.
  for (const auto& child : fs::directory_iterator(PoolHierarchy() + cgroupRoot, ec)) {
    if (!child.is_directory()) continue;
    ++c.cgroups;
    // For example, one empty cgroup, one holding a pid and one holding a child cgroup give cgroups
    // 3 and busy 2.
    bool busy = !ReadTrimmed(child.path().string() + "/cgroup.procs").empty();
    for (const auto& inner : fs::directory_iterator(child.path(), ec)) {
      if (inner.is_directory()) busy = true;
    }
    if (busy) ++c.busy;
  }
  return c;
}

}  // namespace corvalod::testsupport

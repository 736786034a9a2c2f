// The capacity provider that reports the daemon's own cgroup confinement: the CPUs online, the
// nearest effective CPU set, the tightest CPU quota and memory limit from its cgroup up to the
// root of each hierarchy, and the machine's memory. Every call reads the files afresh.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errord/errord.h"

namespace corvalod::resourcemanager {

// A capacity provider: CPU millicores and memory bytes left for sandboxes.
struct AvailableResource {
  int64_t cpuMilli = 0;
  int64_t memBytes = 0;
};
class NodeResourceManager {
 public:
  virtual ~NodeResourceManager() = default;
  [[nodiscard]] virtual errord::Result<AvailableResource> GetAvailableResource() = 0;
  // Ends the provider's background work and waits for it.
  virtual void Stop() = 0;
};

enum class cgroupMode { unavailable, legacy, hybrid, unified };
std::string cgroupModeName(cgroupMode mode);

struct cgroupMount {
  std::string fsType;   // "cgroup" or "cgroup2"
  std::string options;  // superblock options
  std::string root;     // the root within the file system
  std::string mountpoint;
};

struct cgroupHierarchy {
  std::string mountpoint;
  std::string current;
};

struct selfCgroups {
  std::string unified;                        // empty: no v2 line
  std::map<std::string, std::string> v1;      // controller -> path
};

// Where the provider reads the host; tests point these at fixture trees.
struct cgroupSources {
  std::string selfCgroup = "/proc/self/cgroup";
  std::string mountinfo = "/proc/self/mountinfo";
  std::string meminfo = "/proc/meminfo";
  std::string cpuOnline = "/sys/devices/system/cpu/online";
  // Detected from the mount table when unset.
  std::optional<cgroupMode> mode;
  // The CPUs the process may run on; taken from its affinity when unset.
  std::optional<int64_t> affinityCPUs;
};

class cgroupResourceManager final : public NodeResourceManager {
 public:
  errord::Result<AvailableResource> GetAvailableResource() override;
  void Stop() override {}

  errord::Result<int64_t> cpuCapacity() const;
  errord::Result<int64_t> memoryCapacity() const;

  cgroupMode mode = cgroupMode::unavailable;
  cgroupHierarchy cpu;
  cgroupHierarchy memory;
  cgroupHierarchy cpuset;
  std::string meminfo;
  std::string cpuOnline;
  int64_t affinityCPUs = 0;
};

errord::Result<std::unique_ptr<cgroupResourceManager>> newCgroupResourceManager(
    const cgroupSources& sources = {});

errord::Result<selfCgroups> parseSelfCgroups(std::istream& in);
std::vector<cgroupMount> parseCgroupMounts(const std::string& mountinfo);
errord::Result<cgroupHierarchy> findV1Controller(const std::vector<cgroupMount>& mounts,
                                                 const selfCgroups& self,
                                                 const std::string& controller);
errord::Result<cgroupHierarchy> findHierarchy(const std::vector<cgroupMount>& mounts,
                                              const std::string& fsType,
                                              const std::string& controller,
                                              const std::string& group);
std::vector<std::string> hierarchyAncestors(const cgroupHierarchy& h);
errord::Result<int64_t> parseCPUSet(const std::string& value);
errord::Result<int64_t> quotaToMilli(int64_t quota, int64_t period, const std::string& source);
errord::Result<int64_t> readMemTotal(const std::string& filename);

}  // namespace corvalod::resourcemanager

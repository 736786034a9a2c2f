// A block device of a micro-VM as the VMM API is given it.
#pragma once

#include <string>

namespace corvalod::runtime::firecracker {

struct firecrackerDrive {
  std::string ID;
  std::string Path;  // relative paths are opened from the VMM's working directory
  bool ReadOnly = false;
  std::string IOEngine;   // empty: the VMM's default, and the key is not sent
  std::string CacheType;  // empty: the VMM's default, and the key is not sent

  bool operator==(const firecrackerDrive&) const = default;
};

}  // namespace corvalod::runtime::firecracker

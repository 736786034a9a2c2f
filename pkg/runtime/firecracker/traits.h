// The Firecracker runtime's traits: writable-layer limits on its block devices, and checkpoints
// that take turns on the node with a memory headroom for the VM's cgroup.
#pragma once

#include "pkg/runtime/runtime.h"

namespace corvalod::runtime::firecracker {

inline constexpr Traits kTraits{
    .Name = "firecracker",
    .WritableLayerLimit = true,
    .NeedsFilestore = true,
    .GuardedCheckpoint = true,
};

}  // namespace corvalod::runtime::firecracker

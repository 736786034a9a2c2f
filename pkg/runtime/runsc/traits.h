// The runsc runtime's traits: the default runtime, the one that may run without the daemon's
// cgroups, that runs the netstack network stack, and that takes GPUs and writable-layer limits.
#pragma once

#include "pkg/runtime/runtime.h"

namespace corvalod::runtime::runsc {

inline constexpr Traits kTraits{
    .Name = "runsc",
    .Default = true,
    .RunsWithoutCgroup = true,
    .NetworkStack = true,
    .GPU = true,
    .WritableLayerLimit = true,
    .NeedsFilestore = true,
};

}  // namespace corvalod::runtime::runsc

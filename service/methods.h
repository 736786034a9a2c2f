// The read-mostly RPCs of the service: Wait, List, Stats, ListAvailableRuntimes, SetNetworkPolicy
// and Checkpoint. They are members of sandboxService (service.h); what they share with tests is
// here.
//
// List, Stats and Wait take no service lock: the registry's and the handler map's own locks are
// enough. SetNetworkPolicy holds the access-control gate's lock from the registry lookup to its
// end, so that a policy change never interleaves with Start's registration or Delete's removal.
#pragma once

#include <string_view>

#include "api/runtime/v1/api.h"
#include "pkg/sandbox/sandbox.h"
#include "pkg/sandbox/status.h"

namespace corvalod::server {

// The Wait answer's message for a sandbox that the kernel's OOM killer ended.
inline constexpr std::string_view kOOMKilledMessage =
    "sandbox was oom-killed by the kernel (memory cgroup limit exceeded)";

// The listing entry of a sandbox from its metadata and current status: times in Unix seconds,
// labels copied (absent when there are none); command, message, mounts, envs and resources are
// never set.
v1::SandboxStatus sandboxStatusOf(const v1::SandboxMetadata& metadata,
                                  const sandbox::Status& status);

// The Wait answer for a recorded exit; `status` stays 0.
v1::WaitResponse waitResponseOf(const sandbox::Status& status);

}  // namespace corvalod::server

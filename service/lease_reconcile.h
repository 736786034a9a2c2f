// The pools' leases that no registered sandbox holds, given back once the registry has loaded.
//
// Both pools save a lease before they hand it out, so a daemon killed in the middle of a Start
// (before the sandbox's "meta.pb" exists) leaves a recorded lease that the restart takes back and
// that no Delete will ever end: each such kill would cost the pools a slot for good.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/cgroupmanager/cgroupmanager.h"
#include "pkg/networkmanager/interface_manager.h"
#include "pkg/sandbox/manager.h"

namespace corvalod::server {

// Recycles every leased cgroup and releases every leased endpoint that no sandbox of `registry`,
// nor the bundle of one of the unrecorded sandboxes `unrecorded` (which may still run), records as
// its resource, with one warning each. Run before the service takes requests: a Start in flight
// would hold leases that no sandbox records yet. When the resources of one of those sandboxes
// cannot be read, nothing is given back (its leases cannot be told apart) and no unrecorded one
// holds anything. Returns what each unrecorded sandbox holds, as the pools name it: what its
// bundle records, the pools still lease and no registered sandbox records (a resource given back
// before the restart may have gone to another sandbox since).
std::map<std::string, sandbox::OccupiedResource> recycleUnownedLeases(
    const sandbox::Manager& registry, const std::vector<std::string>& unrecorded,
    cgroupmanager::CgroupManager* cgroups, networkmanager::InterfaceManager* interfaces);

}  // namespace corvalod::server

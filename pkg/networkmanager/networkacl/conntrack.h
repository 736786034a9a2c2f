// Deletion of IPv4 connection-tracking flows through netlink (libnetfilter_conntrack).
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "pkg/errord/errord.h"

namespace corvalod::networkacl {

// A flow by its forward (original) and reverse (reply) tuples' addresses.
using conntrackFlowFilter = std::function<bool(
    const std::array<uint8_t, 4>& origSrc, const std::array<uint8_t, 4>& origDst,
    const std::array<uint8_t, 4>& replySrc, const std::array<uint8_t, 4>& replyDst)>;

// Deletes every IPv4 flow of the current network namespace that `match` accepts. A flow that
// went away meanwhile is no failure.
[[nodiscard]] errord::Error deleteConntrackFlows(const conntrackFlowFilter& match);

}  // namespace corvalod::networkacl

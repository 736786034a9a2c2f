// Time texts of the registry's records: RFC 3339 in the host's local zone, "Z" for UTC and a
// numeric offset otherwise, as the status file and the listing RPC expect them.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace corvalod::util {

using WallTime = std::chrono::system_clock::time_point;

// RFC 3339 with whole seconds, e.g. "2026-12-15T08:00:00Z".
std::string FormatRFC3339(WallTime t);
// RFC 3339 with up to nine fractional-second digits, trailing zeros (and a zero fraction)
// dropped, e.g. "2026-12-15T08:00:00.5+02:00". `utc_offset_seconds` picks the zone; without it
// the host's local zone at that moment is used.
std::string FormatRFC3339Nano(WallTime t, std::optional<int> utc_offset_seconds = std::nullopt);

}  // namespace corvalod::util

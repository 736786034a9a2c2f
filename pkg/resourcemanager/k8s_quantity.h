// Kubernetes resource quantities ("500m", "2Gi", "1.5", "12e3") as whole units, rounded up the
// way Kubernetes converts them (a quantity of 1.5 bytes is 2 bytes; 0.1m is 1 millicore).
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/errord/errord.h"

namespace corvalod::resourcemanager {

// ceil(quantity × 10^scale10), saturated to the int64 range. scale10 3 gives millicores, 0 bytes.
errord::Result<int64_t> parseQuantityScaled(std::string_view quantity, int scale10);

inline errord::Result<int64_t> quantityMilli(std::string_view q) { return parseQuantityScaled(q, 3); }
inline errord::Result<int64_t> quantityValue(std::string_view q) { return parseQuantityScaled(q, 0); }

}  // namespace corvalod::resourcemanager

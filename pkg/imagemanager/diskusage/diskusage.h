// How full a file system is, in the two measures the image code uses.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/errord/errord.h"

namespace corvalod::diskusage {

// Block counts of one file system: free counts the superuser's reserve, available does not.
struct statfsCounts {
  uint64_t total = 0;
  uint64_t free = 0;
  uint64_t available = 0;
};

// statfs of `path`: "failed to statfs %s: %w".
[[nodiscard]] errord::Result<statfsCounts> statfsUsage(const std::string& path);

// (total - available) / total in [0, 1]; 0 for a file system without blocks.
double RatioByAvailable(const statfsCounts& c);
// 100 * (total - free) / total in [0, 100]; 0 for a file system without blocks.
double PercentByFree(const statfsCounts& c);

// The measures of `path`'s file system; 0 with the error when statfs fails.
[[nodiscard]] errord::Result<double> UsedRatioByAvailable(const std::string& path);
[[nodiscard]] errord::Result<double> UsedPercentByFree(const std::string& path);

}  // namespace corvalod::diskusage

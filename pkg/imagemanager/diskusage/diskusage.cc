/*
 * Measures how full a file system is from one statfs call. The path functions fetch the counts,
 * pass on a failure unchanged, and otherwise apply one of two pure formulas that share
 * UsedFraction.
 */
#include "pkg/imagemanager/diskusage/diskusage.h"

#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>

namespace corvalod::diskusage {
namespace {

double UsedFraction(uint64_t total, uint64_t left) {
  // Without this check an empty file system would give 0/0, which is NaN and passes through clamp.
  if (total == 0) return 0;
  // Counts can disagree on a busy or odd file system (more left than in total): clamp.
  const double used = (static_cast<double>(total) - static_cast<double>(left)) /
                      static_cast<double>(total);
  // The subtraction is done in doubles because unsigned counts would wrap: total 100 and left 200
  // give -1 here, clamped to 0.
  return std::clamp(used, 0.0, 1.0);
}

}  // namespace

errord::Result<statfsCounts> statfsUsage(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) {
    return errord::Errorf("failed to statfs %s: %w", path, errord::Error::FromErrno(errno));
  }
  return statfsCounts{static_cast<uint64_t>(st.f_blocks), static_cast<uint64_t>(st.f_bfree),
                      static_cast<uint64_t>(st.f_bavail)};
}

double RatioByAvailable(const statfsCounts& c) { return UsedFraction(c.total, c.available); }
double PercentByFree(const statfsCounts& c) { return 100.0 * UsedFraction(c.total, c.free); }

errord::Result<double> UsedRatioByAvailable(const std::string& path) {
  auto c = statfsUsage(path);
  if (!c) return c.error();
  return RatioByAvailable(*c);
}

errord::Result<double> UsedPercentByFree(const std::string& path) {
  auto c = statfsUsage(path);
  if (!c) return c.error();
  return PercentByFree(*c);
}

}  // namespace corvalod::diskusage

// Garbage collection of daemons and maintenance of the chunk database shared by all daemons.
//
// The daemon passes run on the manager's table through `gcTable`, and read a record only through
// the free functions gcAlive, gcMounting, gcMountFailed, gcExpiredAt, gcUnmountForGC and
// gcLogFields, which the record's type provides beside itself. No pass touches a record in state
// Mounting: its start still runs and would make its directories and a process again after the
// record was removed.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/util/context.h"
#include "pkg/errord/errord.h"

namespace corvalod::imagemanager::brisvelfs {

inline constexpr std::chrono::seconds kGCInterval{120};
inline constexpr std::chrono::seconds kChunkDBCheckInterval{600};
// The disk-pressure pass starts above kDiskPressureHigh percent and stops below kDiskPressureLow.
inline constexpr double kDiskPressureHigh = 90;
inline constexpr double kDiskPressureLow = 85;
// The expiry pass removes at most this many daemons per cycle.
inline constexpr int kMaxExpiredPerCycle = 4;
// Above this usage in percent the chunk database is collected.
inline constexpr double kChunkDBUsageLimit = 80;

// The used share of the file system holding a path, in percent.
using usageFunc = std::function<errord::Result<double>(const std::string& path)>;

// ---- the chunk database -----------------------------------------------------------------------

struct ChunkDBStats {
  struct {
    int64_t newest_epoch_secs = 0;
    int64_t oldest_epoch_secs = 0;
  } access_time;
  struct {
    int64_t total_count = 0;
  } chunks;
  struct {
    int64_t current = 0;
    int64_t max = 0;
    int64_t stale_cleared = 0;
  } readers;
  struct {
    int64_t free_size_bytes = 0;
    int64_t total_size_bytes = 0;
    std::string usage_percent;
    int64_t used_size_bytes = 0;
  } storage;
};

// The JSON object that `stats-chunk` prints: missing keys read as zero or empty, unknown ones are
// ignored, a value of the wrong type (a bare number for usage_percent) fails.
[[nodiscard]] errord::Result<ChunkDBStats> parseChunkDBStats(const std::string& text);
std::string formatChunkDBStats(const ChunkDBStats& stats);
// "%d B" below 1024, else "%.2f" with KB, MB, GB or TB (which goes on past 1024 TB).
std::string formatBytes(int64_t bytes);
// Drops the terminal's colour and cursor sequences (ESC "[" digits and semicolons, one letter).
std::string stripANSI(std::string_view text);
// The decimal number at the start of the text, blanks before it skipped, anything after ignored.
[[nodiscard]] errord::Result<double> parseUsagePercent(const std::string& text);

// `binPath stats-chunk --chunk-db-dir dir`, standard output and error apart.
[[nodiscard]] errord::Result<ChunkDBStats> checkChunkDBStats(const util::Context& ctx, const std::string& binPath,
                                                             const std::string& chunkDBDir);
// `binPath gc-chunk --chunk-db-dir dir`, output captured together.
[[nodiscard]] errord::Error gcChunkDB(const util::Context& ctx, const std::string& binPath,
                                      const std::string& chunkDBDir);
// One cycle of the chunk-database worker: look, and collect above 80 %.
void chunkDBCleanupCycle(const util::Context& ctx, const std::string& binPath, const std::string& chunkDBDir);

// ---- the daemon passes ------------------------------------------------------------------------

// The manager's table as the passes see it; `mu` guards `daemons`.
template <typename D>
struct gcTable {
  std::shared_mutex& mu;
  std::map<std::string, std::shared_ptr<D>>& daemons;
  // The removal sequence; called with `mu` held for writing, the record still in the table.
  std::function<void(D&)> remove;
  // The image root's usage in percent.
  std::function<errord::Result<double>()> usage;
  // Unix nanoseconds.
  std::function<int64_t()> now;
};

template <typename D>
struct daemonWithExpiry {
  std::string id;
  std::shared_ptr<D> daemon;
  int64_t expiredAt = 0;
};

template <typename D>
void gcDaemonsByDiskPressure(gcTable<D>& t) {
  auto used = t.usage();
  if (!used) {
    logging::Errorf("failed to get disk usage: %v", used.error());
    return;
  }
  logging::Debugf("disk usage: %.2f%%", *used);
  if (*used <= kDiskPressureHigh) return;
  logging::Warnf("disk usage %.2f%% exceeds threshold, triggering daemon GC", *used);
  std::unique_lock lock(t.mu);
  std::vector<daemonWithExpiry<D>> dead;
  for (const auto& [id, d] : t.daemons) {
    if (!gcMounting(*d) && !gcAlive(*d)) dead.push_back({id, d, gcExpiredAt(*d)});
  }
  if (dead.empty()) {
    logging::Infof("no inactive daemons available for cleanup");
    return;
  }
  std::sort(dead.begin(), dead.end(), [](const auto& a, const auto& b) { return a.expiredAt < b.expiredAt; });
  int cleaned = 0;
  for (const auto& c : dead) {
    gcLogFields(*c.daemon).WithField("expired_at", c.expiredAt).Infof("cleaning up inactive daemon due to disk pressure");
    t.remove(*c.daemon);
    t.daemons.erase(c.id);
    cleaned++;
    auto again = t.usage();
    if (!again) {
      logging::Errorf("failed to re-check disk usage: %v", again.error());
      break;
    }
    logging::Infof("disk usage after cleanup: %.2f%%", *again);
    if (*again < kDiskPressureLow) {
      logging::Infof("disk usage dropped to %.2f%%, stopping cleanup", *again);
      break;
    }
  }
  logging::Infof("disk pressure GC completed, cleaned %d inactive daemons", cleaned);
}

template <typename D>
void gcDaemons(gcTable<D>& t) {
  std::unique_lock lock(t.mu);
  std::vector<std::pair<std::string, std::shared_ptr<D>>> failed;
  for (const auto& [id, d] : t.daemons) {
    if (gcMountFailed(*d) && !gcMounting(*d)) failed.emplace_back(id, d);
  }
  if (!failed.empty()) {
    // Unmounting takes the daemon's own lock, which a mount request holds for up to a minute.
    lock.unlock();
    for (const auto& [id, d] : failed) {
      if (!gcAlive(*d)) continue;
      gcLogFields(*d).Warnf("gc: unmounting daemon with failed mount but running process");
      (void)gcUnmountForGC(*d);
    }
    lock.lock();
    for (const auto& [id, d] : failed) {
      auto it = t.daemons.find(id);
      // Gone meanwhile, replaced, given a new mount, or starting again: not this pass's to remove.
      if (it == t.daemons.end() || it->second != d || !gcMountFailed(*d) || gcMounting(*d)) continue;
      gcLogFields(*d).Infof("gc: cleaning daemon with failed mount");
      t.remove(*d);
      t.daemons.erase(it);
    }
  }
  const int64_t now = t.now();
  int removed = 0;
  for (auto it = t.daemons.begin(); it != t.daemons.end() && removed < kMaxExpiredPerCycle;) {
    D& d = *it->second;
    if (gcMounting(d) || gcAlive(d) || gcExpiredAt(d) > now) {
      ++it;
      continue;
    }
    gcLogFields(d).Infof("delete daemon");
    t.remove(d);
    it = t.daemons.erase(it);
    removed++;
  }
}

// One cycle of the garbage-collection worker. Nothing is removed while recovery is pending.
template <typename D>
void gcCycle(gcTable<D>& t, const std::function<bool()>& recoveryPending) {
  size_t total = 0;
  bool pending = false;
  {
    std::shared_lock lock(t.mu);
    total = t.daemons.size();
    pending = recoveryPending();
  }
  logging::Infof("try gc daemons, total daemons number: %d", total);
  if (pending) return;
  gcDaemonsByDiskPressure(t);
  gcDaemons(t);
}

}  // namespace corvalod::imagemanager::brisvelfs

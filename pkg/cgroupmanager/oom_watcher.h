// OOM-kill detection for the pool's cgroups: one watcher for the whole pool, one entry per
// watched cgroup, and per entry a flag that, once the kernel reports an OOM kill, stays set until
// the entry is reset for the next sandbox.
//
// cgroup v1 uses the memory controller's OOM notification (an eventfd registered through
// "cgroup.event_control"); cgroup v2 watches "memory.events" and "cgroup.events" with inotify.
// Each watcher has one task that consumes notifications as they come; the queries consume them
// themselves as well, so they keep working when that task has ended.
//
// Locks: the map lock (mu_) is never held together with an entry's lock; under v2 the event lock
// (eventsMu_) is outermost: while it is held the map's read lock, then an entry's lock, are taken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/util/unique_fd.h"
#include "internal/util/wake_fd.h"
#include "pkg/errord/errord.h"

namespace corvalod::cgroupmanager {

class oomWatcher {
 public:
  virtual ~oomWatcher() = default;

  // Starts watching the cgroup; a name already watched keeps its first registration.
  [[nodiscard]] virtual errord::Error Add(const std::string& name) = 0;
  // Ends the task and every entry; later calls succeed at once.
  [[nodiscard]] virtual errord::Error Close() = 0;
  // Whether an OOM kill was seen since the entry was added or last reset.
  [[nodiscard]] virtual errord::Result<bool> OOMKilled(const std::string& name) = 0;
  // Stops watching; an unknown name is ignored.
  virtual void Remove(const std::string& name) = 0;
  // Forgets every OOM kill seen so far.
  [[nodiscard]] virtual errord::Error Reset(const std::string& name) = 0;
  // The OOM kills the kernel has counted in the cgroup's tree so far: under cgroup v1 those of the
  // cgroup and of every cgroup below it (the kernel counts a kill only where its task lives),
  // under v2 the cgroup's own count, which takes in its descendants'.
  [[nodiscard]] virtual errord::Result<uint64_t> Kills(const std::string& name) = 0;
  // Takes as the entry's, beside what it sees itself from now on, every OOM kill counted beyond
  // `kills`: a count Kills gave when the cgroup was leased, kept across a restart of the daemon,
  // so that a sandbox's kills before the restart stay its own and its predecessors' do not.
  [[nodiscard]] virtual errord::Error Rebase(const std::string& name, uint64_t kills) = 0;
};

// How long a v2 query waits for the kernel's event files to settle after the sandbox exited.
inline constexpr std::chrono::milliseconds v2OOMEventSettleTimeout{1000};

// Reads 8-byte values until the eventfd is empty; `readAny` tells whether anything was read,
// also when the error ends the reading early.
[[nodiscard]] errord::Error drainEventFD(int fd, bool& readAny);
// Writes the counter value 1 (errors ignored).
// The value of `key` in a flat-keyed cgroup file ("oom_kill 3").
[[nodiscard]] errord::Result<uint64_t> readEventValue(const std::string& path,
                                                      const std::string& key);

struct v1OOMEntry {
  std::string name;
  util::UniqueFd fd;  // closed (reset) under mu when the entry is removed
  // The cgroup's directory in the memory hierarchy.
  std::string memoryDir;
  std::mutex mu;
  bool removed = false;  // guarded by mu
  // The "oom_kill" counters of the cgroups below memoryDir when the entry was armed, by
  // directory; a child made later counts from 0. guarded by mu
  std::unordered_map<std::string, uint64_t> childBaseline;
  // Set by Rebase, cleared by Reset: the tree's kill count (Kills) that counts as none yet.
  // guarded by mu
  std::optional<uint64_t> leaseKills;
  std::atomic<bool> triggered{false};
};

class v1OOMWatcher final : public oomWatcher {
 public:
  ~v1OOMWatcher() override;

  errord::Error Add(const std::string& name) override;
  errord::Error Close() override;
  errord::Result<bool> OOMKilled(const std::string& name) override;
  void Remove(const std::string& name) override;
  errord::Error Reset(const std::string& name) override;
  errord::Result<uint64_t> Kills(const std::string& name) override;
  errord::Error Rebase(const std::string& name, uint64_t kills) override;

 private:
  friend errord::Result<std::unique_ptr<oomWatcher>> newV1OOMWatcher();
  v1OOMWatcher(util::UniqueFd epollFD, util::WakeFd wakeFD);

  errord::Error addFD(const std::string& name, util::UniqueFd fd, const std::string& memoryDir);
  errord::Result<std::shared_ptr<v1OOMEntry>> lookup(const std::string& name);
  void run();

  util::UniqueFd epollFD_;  // closed by Close, after the task has ended
  util::WakeFd wakeFD_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<v1OOMEntry>> byName_;  // guarded by mu_
  std::unordered_map<int, std::shared_ptr<v1OOMEntry>> byFD_;            // guarded by mu_
  std::atomic<bool> closed_{false};
  std::jthread task_;
};

[[nodiscard]] errord::Result<std::unique_ptr<oomWatcher>> newV1OOMWatcher();

// A signal given once; waiters return when it is given or their time is up.
class oneShot {
 public:
  void Give();
  bool Given();
  // True when given within `timeout`.
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool given_ = false;  // guarded by mu_
};

struct v2OOMEntry {
  std::string name;
  std::string memoryPath;
  std::string cgroupPath;
  int memoryWD = -1;
  int cgroupWD = -1;
  std::mutex mu;
  bool removed = false;                  // guarded by mu
  std::shared_ptr<oneShot> ready;        // guarded by mu; replaced at Reset
  bool readyClosed = false;              // guarded by mu
  uint64_t baseline = 0;                 // guarded by mu
  std::atomic<bool> triggered{false};

  // Gives `ready` unless it was given already; mu held.
  void signalReady();
  // Sets `triggered` when the count of kills is above the baseline; mu held.
  void seeCount();
};

class v2OOMWatcher final : public oomWatcher {
 public:
  ~v2OOMWatcher() override;

  errord::Error Add(const std::string& name) override;
  errord::Error Close() override;
  errord::Result<bool> OOMKilled(const std::string& name) override;
  void Remove(const std::string& name) override;
  errord::Error Reset(const std::string& name) override;
  errord::Result<uint64_t> Kills(const std::string& name) override;
  errord::Error Rebase(const std::string& name, uint64_t kills) override;

 private:
  friend errord::Result<std::unique_ptr<oomWatcher>> newV2OOMWatcher(const std::string&);
  v2OOMWatcher(std::string mountpoint, util::UniqueFd inotifyFD, util::UniqueFd epollFD,
               util::WakeFd wakeFD);

  errord::Result<std::shared_ptr<v2OOMEntry>> lookup(const std::string& name);
  errord::Error drainEvents();
  // eventsMu_ held.
  void handleEvents(const char* data, size_t len);
  void run();

  const std::string mountpoint_;
  // Closed by Close, after the task has ended.
  util::UniqueFd inotifyFD_;
  util::UniqueFd epollFD_;
  util::WakeFd wakeFD_;
  std::mutex eventsMu_;
  std::vector<char> eventBuffer_;  // guarded by eventsMu_
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<v2OOMEntry>> byName_;  // guarded by mu_
  std::unordered_map<int, std::shared_ptr<v2OOMEntry>> byWD_;            // guarded by mu_
  std::atomic<bool> closed_{false};
  std::jthread task_;
};

[[nodiscard]] errord::Result<std::unique_ptr<oomWatcher>> newV2OOMWatcher(
    const std::string& mountpoint);

}  // namespace corvalod::cgroupmanager

// Event-driven waits on runc bundles: one thread and one epoll set for every sandbox, instead of a
// polling loop per wait.
//
// A watch names a bundle directory and, optionally, the pidfd of the sandbox's shim. Its callback
// runs on the watcher's thread whenever an entry of the directory is created, renamed into it or
// removed (the shim replaces its files by rename, so a record appears in one event), when the
// directory itself goes, when the shim ends, and when the watch's own deadline passes. The
// callback only learns that something may have changed; it looks at the files itself, so a lost
// or merged event costs at most the caller's own fallback interval.
//
// Thread safety: every method may be called from any thread, also from inside a callback. Lock
// order: mu_ only; callbacks run with no lock of the watcher held.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/util/unique_fd.h"
#include "internal/util/wake_fd.h"
#include "pkg/errord/errord.h"

namespace corvalod::runtime::runc {

class bundleWatcher {
 public:
  using Callback = std::function<void()>;
  using TimePoint = std::chrono::steady_clock::time_point;

  bundleWatcher();
  ~bundleWatcher();
  bundleWatcher(const bundleWatcher&) = delete;
  bundleWatcher& operator=(const bundleWatcher&) = delete;

  // Starts a watch on `dir` (and on `pidfd` when it is not -1; the watcher owns and closes it).
  // Fails when the kernel refuses the inotify watch (a missing directory, the watch limit); the
  // pidfd is closed then too.
  [[nodiscard]] errord::Result<uint64_t> Add(const std::string& dir, int pidfd, Callback onChange);
  // Makes the watch's callback also run once at `when` (replacing an earlier deadline).
  void SetDeadline(uint64_t token, TimePoint when);
  // Ends the watch: its callback never starts again. With `wait`, Remove also waits for a run of
  // the callback that has already started (not when called from that callback itself).
  void Remove(uint64_t token, bool wait = true);

 private:
  struct Watch {
    std::string dir;
    int wd = -1;
    util::UniqueFd pidfd;
    Callback onChange;
    TimePoint deadline = TimePoint::max();
  };

  void loop(std::stop_token stop);
  void wake();
  void removeLocked(uint64_t token);

  util::UniqueFd epoll_fd_;
  util::UniqueFd inotify_fd_;
  util::WakeFd wake_fd_;

  std::mutex mu_;
  std::condition_variable idle_;          // a callback has finished
  std::map<uint64_t, Watch> watches_;     // guarded by mu_
  std::multimap<int, uint64_t> byWd_;     // inotify watch -> tokens; guarded by mu_
  std::map<int, uint64_t> byPidfd_;       // guarded by mu_
  uint64_t next_ = 1;                     // guarded by mu_
  uint64_t running_ = 0;                  // token whose callback runs now; guarded by mu_
  std::thread::id loopThread_;
  std::jthread thread_;
};

}  // namespace corvalod::runtime::runc

/*
 * Sleeps in epoll_wait on one background thread and turns kernel events and expired deadlines into
 * calls of registered callbacks. Each round takes its timeout from the nearest deadline, gathers
 * raw events, maps them to tokens under mu_, and then runs the callbacks one after another with
 * mu_ released. The token ties the shared state together: watches_ owns the entry, while byWd_ and
 * byPidfd_ lead back to it from kernel descriptors, so adding and removing must keep all three in
 * step.
 */
#include "pkg/runtime/runc/bundle_watch.h"

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>
#include <vector>

namespace corvalod::runtime::runc {

namespace {

// IN_ONLYDIR makes the add fail when the path is not a directory. Writes to an existing file are
// not in the mask and wake nobody.
constexpr uint32_t kDirEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

// A descriptor that could not be opened is not reported here; Add checks for it and refuses. The
// thread starts last because loop uses the descriptors at once.
bundleWatcher::bundleWatcher() {
  epoll_fd_.Reset(epoll_create1(EPOLL_CLOEXEC));
  inotify_fd_.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  wake_fd_.Open();
  for (int fd : {inotify_fd_.Get(), wake_fd_.Get()}) {
    if (!epoll_fd_ || fd < 0) continue;
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll_fd_.Get(), EPOLL_CTL_ADD, fd, &ev);
  }
  thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

// The stop request must come before the wake, or the loop could wake, see no request and sleep
// again. This must not run on the watcher's own thread, which cannot join itself.
bundleWatcher::~bundleWatcher() {
  thread_.request_stop();
  wake();
  if (thread_.joinable()) thread_.join();
}

void bundleWatcher::wake() { wake_fd_.Raise(); }

errord::Result<uint64_t> bundleWatcher::Add(const std::string& dir, int pidfd, Callback onChange) {
  // Taking ownership before the first check closes the pidfd on every early return.
  util::UniqueFd owned(pidfd);
  if (!epoll_fd_ || !inotify_fd_ || !wake_fd_.Valid()) {
    return errord::Unexpected(errord::Errorf("watch %s: %w", dir, errord::Error::New("no event loop")));
  }
  // Held across the kernel call so that the loop cannot look up the new descriptor before byWd_
  // knows it, and no concurrent removal can drop a watch that is being shared.
  std::lock_guard lock(mu_);
  const int wd = inotify_add_watch(inotify_fd_.Get(), dir.c_str(), kDirEvents);
  if (wd < 0) {
    const int e = errno;
    return errord::Unexpected(errord::Errorf("watch %s: %w", dir, errord::Error::FromErrno(e)));
  }
  const uint64_t token = next_++;
  Watch& w = watches_[token];
  w.dir = dir;
  w.wd = wd;
  w.onChange = std::move(onChange);
  byWd_.emplace(wd, token);
  if (owned) {
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.fd = pidfd;
    if (epoll_ctl(epoll_fd_.Get(), EPOLL_CTL_ADD, pidfd, &ev) == 0) {
      w.pidfd = std::move(owned);
      byPidfd_[pidfd] = token;
    }
  }
  return token;
}

void bundleWatcher::SetDeadline(uint64_t token, TimePoint when) {
  {
    std::lock_guard lock(mu_);
    auto it = watches_.find(token);
    if (it == watches_.end()) return;
    it->second.deadline = when;
  }
  // A sleeping loop took its timeout from the old deadlines. On the loop's own thread no wake is
  // needed, since the next round computes the timeout afresh.
  if (std::this_thread::get_id() != loopThread_) wake();
}

// The caller holds mu_. An unknown token is ignored, so removing twice is harmless.
void bundleWatcher::removeLocked(uint64_t token) {
  auto it = watches_.find(token);
  if (it == watches_.end()) return;
  Watch& w = it->second;
  if (w.pidfd) {
    epoll_ctl(epoll_fd_.Get(), EPOLL_CTL_DEL, w.pidfd.Get(), nullptr);
    byPidfd_.erase(w.pidfd.Get());
    w.pidfd.Reset();
  }
  if (w.wd >= 0) {
    auto [b, e] = byWd_.equal_range(w.wd);
    for (auto i = b; i != e; ++i) {
      if (i->second == token) {
        byWd_.erase(i);
        break;
      }
    }
    // The kernel keeps one watch per directory for every caller; drop it with its last user.
    if (byWd_.count(w.wd) == 0) inotify_rm_watch(inotify_fd_.Get(), w.wd);
  }
  watches_.erase(it);
}

void bundleWatcher::Remove(uint64_t token, bool wait) {
  std::unique_lock lock(mu_);
  removeLocked(token);
  // Waiting on the loop's thread would deadlock, because running_ is cleared only after the
  // callback returns.
  if (!wait || std::this_thread::get_id() == loopThread_) return;
  idle_.wait(lock, [&] { return running_ != token; });
}

void bundleWatcher::loop(std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    loopThread_ = std::this_thread::get_id();
  }
  std::vector<char> buf(64 * 1024);
  while (!stop.stop_requested()) {
    int timeout = -1;
    {
      std::lock_guard lock(mu_);
      auto next = TimePoint::max();
      for (const auto& [token, w] : watches_) next = std::min(next, w.deadline);
      if (next != TimePoint::max()) {
        // Rounding up avoids waking early: 2.3 ms left becomes 3 ms. A passed deadline gives 0,
        // and the 60000 cap keeps the cast in range; a later deadline just takes more rounds.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 60000)));
      }
    }
    struct epoll_event events[64];
    const int n = epoll_wait(epoll_fd_.Get(), events, 64, timeout);
    if (n < 0 && errno != EINTR) {
      // Nothing sensible to wait on; do not spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::set<uint64_t> due;
    bool everyone = false;
    std::vector<int> wds;
    for (int i = 0; i < std::max(n, 0); ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd_.Get()) {
        // Level-triggered epoll would report the descriptor again at once if it were not drained.
        uint64_t v;
        (void)!read(wake_fd_.Get(), &v, sizeof(v));
      } else if (fd == inotify_fd_.Get()) {
        for (;;) {
          const ssize_t len = read(inotify_fd_.Get(), buf.data(), buf.size());
          if (len <= 0) break;
          for (ssize_t off = 0; off < len;) {
            const auto* ev = reinterpret_cast<const struct inotify_event*>(buf.data() + off);
            if (ev->mask & IN_Q_OVERFLOW) everyone = true;
            if (ev->wd >= 0) wds.push_back(ev->wd);
            // The encoding keeps dropped descriptors apart from ordinary ones, zero included: 3 is
            // stored as -4, and -1 - (-4) gives 3 back.
            if (ev->mask & IN_IGNORED) wds.push_back(-1 - ev->wd);  // the kernel dropped it
            off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
          }
        }
      } else {
        std::lock_guard lock(mu_);
        auto it = byPidfd_.find(fd);
        // Remove may have run between epoll_wait and taking the lock.
        if (it == byPidfd_.end()) continue;
        // An ended process stays readable: report it once and forget the descriptor.
        const uint64_t token = it->second;
        epoll_ctl(epoll_fd_.Get(), EPOLL_CTL_DEL, fd, nullptr);
        byPidfd_.erase(it);
        watches_[token].pidfd.Reset();
        due.insert(token);
      }
    }
    {
      std::lock_guard lock(mu_);
      for (int wd : wds) {
        const bool dropped = wd < 0;
        if (dropped) wd = -1 - wd;
        auto [b, e] = byWd_.equal_range(wd);
        std::vector<uint64_t> tokens;
        for (auto i = b; i != e; ++i) tokens.push_back(i->second);
        for (uint64_t t : tokens) {
          due.insert(t);
          if (dropped) watches_[t].wd = -1;
        }
        if (dropped) byWd_.erase(wd);
      }
      const auto now = std::chrono::steady_clock::now();
      for (auto& [token, w] : watches_) {
        if (everyone || w.deadline <= now) {
          // Cleared before the callback runs, so a new deadline set from inside it is kept.
          w.deadline = TimePoint::max();
          due.insert(token);
        }
      }
    }
    for (uint64_t token : due) {
      Callback cb;
      {
        std::lock_guard lock(mu_);
        auto it = watches_.find(token);
        if (it == watches_.end()) continue;
        // The copy keeps the function alive if the callback removes its own watch. Setting
        // running_ under the same lock means a concurrent Remove either erases the watch first or
        // sees the run and can wait for it.
        cb = it->second.onChange;
        running_ = token;
      }
      cb();
      {
        std::lock_guard lock(mu_);
        running_ = 0;
      }
      idle_.notify_all();
    }
  }
}

}  // namespace corvalod::runtime::runc

// The cgroup v2 OOM watcher: inotify on each cgroup's "memory.events" (whose oom_kill count rises
// on every OOM kill) and "cgroup.events" (whose populated flag drops to 0 once the last process
// left, after which no OOM kill can be counted any more).

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

#include "pkg/cgroupmanager/cgroup_ops.h"
#include "pkg/cgroupmanager/oom_watcher.h"

namespace corvalod::cgroupmanager {

namespace {

// Modification, deletion and moving of the watched file.
constexpr uint32_t kV2WatchMask = IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF;
// The three bits are 0x2, 0x400 and 0x800, so the mask must come to 0xC02.
static_assert(kV2WatchMask == 0xC02);
constexpr size_t kEventBufferSize = 65536;
// An inotify_event starts with four 4-byte fields: wd, mask, cookie and len. That makes 16 bytes,
// with len at offset 12; handleEvents relies on both numbers.
constexpr size_t kInotifyHeader = 16;
// Only the inotify and the wake descriptor are ever registered, so one wait can report both.
constexpr int kV2MaxEvents = 2;

errord::Error errnoErrorV2() { return errord::Error::FromErrno(errno); }

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Scans a flat "key value" file for the first line whose first word equals `key` as a whole, so
// "oom_kill" does not match an "oom" line. "oom_kill 3" gives 3; a missing key, an extra word or a
// bad number is an error, never 0, so callers can tell "no kills" from "not readable".
errord::Result<uint64_t> readEventValue(const std::string& path, const std::string& key) {
  auto text = readCgroupFile(path);
  if (!text) return errord::Unexpected(text.error());
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> f;
    for (std::string w; words >> w;) f.push_back(w);
    if (f.empty() || f[0] != key) continue;
    if (f.size() != 2) {
      return errord::Unexpected(errord::Errorf("invalid %s entry %q", key, line));
    }
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), v);
    // from_chars stops at the first character it cannot use: "3x" parses as 3 with `p` short of
    // the end. Both tests are needed to reject trailing text as well as overflow.
    if (ec != std::errc() || p != f[1].data() + f[1].size()) {
      return errord::Unexpected(
          errord::Errorf("parse %s value %q: %w", key, f[1], errord::Error::New("invalid syntax")));
    }
    return v;
  }
  return errord::Unexpected(errord::Errorf("%s does not contain %s", baseName(path), key));
}

// The flag stays set, so a waiter that arrives after Give returns at once; a shot is never taken
// back, only replaced by a new oneShot.
void oneShot::Give() {
  std::lock_guard lock(mu_);
  given_ = true;
  cv_.notify_all();
}

bool oneShot::Given() {
  std::lock_guard lock(mu_);
  return given_;
}

bool oneShot::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return given_; });
}

// Tells waiters that nothing more is worth waiting for, which does not by itself mean a kill:
// `triggered` carries that. Call it with the entry's mu held, or before the entry is published, as
// Add does.
void v2OOMEntry::signalReady() {
  if (readyClosed) return;
  readyClosed = true;
  ready->Give();
}

// The kernel sends the notifications of a cgroup's files at most once per 10 ms, so the event of
// a kill can come after its victim was reaped; the count itself is there at once. Once the
// cgroup was seen empty no event is waited for any more, and only the count tells a later kill.
void v2OOMEntry::seeCount() {
  if (triggered.load()) return;
  auto kills = readEventValue(memoryPath, "oom_kill");
  if (kills && *kills > baseline) {
    triggered.store(true);
    signalReady();
  }
}

errord::Result<std::unique_ptr<oomWatcher>> newV2OOMWatcher(const std::string& mountpoint) {
  // Non-blocking is essential: drainEvents reads until EAGAIN while holding eventsMu_, and a
  // blocking descriptor would hang it there once the queue is empty.
  util::UniqueFd in(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!in) return errord::Unexpected(errord::Errorf("create cgroup v2 OOM inotify: %w", errnoErrorV2()));
  util::UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
  if (!ep) return errord::Unexpected(errord::Errorf("create cgroup v2 OOM epoll: %w", errnoErrorV2()));
  util::WakeFd wake;
  if (!wake.Open()) {
    return errord::Unexpected(errord::Errorf("create cgroup v2 OOM wake eventfd: %w", errnoErrorV2()));
  }
  for (auto [fd, what] :
       {std::pair<int, const char*>{in.Get(), "inotify"}, {wake.Get(), "wake eventfd"}}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(ep.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      return errord::Unexpected(errord::Errorf("register cgroup v2 OOM %s: %w", what, errnoErrorV2()));
    }
  }
  std::unique_ptr<v2OOMWatcher> w(
      new v2OOMWatcher(mountpoint, std::move(in), std::move(ep), std::move(wake)));
  // The thread starts last, when every member it uses is in place. It holds a bare pointer, so the
  // watcher must not go away before Close has joined it.
  w->task_ = std::jthread([p = w.get()] { p->run(); });
  return std::unique_ptr<oomWatcher>(std::move(w));
}

v2OOMWatcher::v2OOMWatcher(std::string mountpoint, util::UniqueFd inotifyFD,
                           util::UniqueFd epollFD, util::WakeFd wakeFD)
    : mountpoint_(std::move(mountpoint)),
      inotifyFD_(std::move(inotifyFD)),
      epollFD_(std::move(epollFD)),
      wakeFD_(std::move(wakeFD)),
      eventBuffer_(kEventBufferSize) {}

v2OOMWatcher::~v2OOMWatcher() { (void)Close(); }

errord::Error v2OOMWatcher::Add(const std::string& name) {
  // Held to the end: an event of a new watch that the thread reads meanwhile waits for this lock
  // in handleEvents, and then finds the entry in byWD_. It also settles the race with Close, which
  // sets closed_ before it empties the maps under the same lock.
  std::unique_lock lock(mu_);
  if (closed_.load()) return errord::Error::New("cgroup v2 OOM watcher is closed");
  if (byName_.contains(name)) return {};
  const std::string dir = name == "/" ? mountpoint_ : mountpoint_ + name;
  auto e = std::make_shared<v2OOMEntry>();
  e->name = name;
  e->memoryPath = dir + "/memory.events";
  e->cgroupPath = dir + "/cgroup.events";
  // The count is read before and after the watches are made. With 2 before and 3 after, the kill
  // fell into the gap; the baseline stays 2 and the entry starts out triggered.
  auto first = readEventValue(e->memoryPath, "oom_kill");
  if (!first) return errord::Errorf("read OOM baseline for %s: %w", name, first.error());
  e->memoryWD = inotify_add_watch(inotifyFD_.Get(), e->memoryPath.c_str(), kV2WatchMask);
  if (e->memoryWD < 0) return errord::Errorf("watch memory.events for %s: %w", name, errnoErrorV2());
  e->cgroupWD = inotify_add_watch(inotifyFD_.Get(), e->cgroupPath.c_str(), kV2WatchMask);
  if (e->cgroupWD < 0) {
    errord::Error err = errord::Errorf("watch cgroup.events for %s: %w", name, errnoErrorV2());
    inotify_rm_watch(inotifyFD_.Get(), e->memoryWD);
    return err;
  }
  auto second = readEventValue(e->memoryPath, "oom_kill");
  if (!second) {
    inotify_rm_watch(inotifyFD_.Get(), e->memoryWD);
    inotify_rm_watch(inotifyFD_.Get(), e->cgroupWD);
    return errord::Errorf("verify OOM baseline for %s: %w", name, second.error());
  }
  e->ready = std::make_shared<oneShot>();
  e->baseline = *first;
  if (*second > *first) {
    // Killed while the watches were being set up: no event will tell us.
    e->triggered.store(true);
    e->signalReady();
  }
  byName_[name] = e;
  byWD_[e->memoryWD] = e;
  byWD_[e->cgroupWD] = e;
  return {};
}

void v2OOMWatcher::Remove(const std::string& name) {
  std::shared_ptr<v2OOMEntry> e;
  {
    std::unique_lock lock(mu_);
    auto it = byName_.find(name);
    if (it == byName_.end()) return;
    e = it->second;
    byName_.erase(it);
    // A descriptor is dropped only while it still maps to this entry, so another entry's mapping
    // survives.
    for (int wd : {e->memoryWD, e->cgroupWD}) {
      auto w = byWD_.find(wd);
      if (w != byWD_.end() && w->second == e) byWD_.erase(w);
    }
  }
  std::lock_guard lock(e->mu);
  // The thread or a query may have fetched the entry before it left the maps; the flag, set under
  // e->mu, makes them stop. Signalling wakes an OOMKilled that is waiting, which then reports the
  // removal instead of sitting out its timeout.
  e->removed = true;
  e->signalReady();
  inotify_rm_watch(inotifyFD_.Get(), e->memoryWD);
  inotify_rm_watch(inotifyFD_.Get(), e->cgroupWD);
}

// The shared pointer keeps the entry alive after mu_ is released, but not registered: callers must
// check `removed` again once they hold its mu.
errord::Result<std::shared_ptr<v2OOMEntry>> v2OOMWatcher::lookup(const std::string& name) {
  std::shared_lock lock(mu_);
  auto it = byName_.find(name);
  if (it == byName_.end()) {
    return errord::Unexpected(errord::Errorf("OOM watcher for cgroup %s is not registered", name));
  }
  return it->second;
}

// Starts a new period: with a baseline of 2 and a count of 5, the baseline becomes 5 and only a
// sixth kill triggers. A failed read leaves the old state whole. The fresh oneShot is needed
// because a given one would end every later wait at once.
errord::Error v2OOMWatcher::Reset(const std::string& name) {
  auto e = lookup(name);
  if (!e) return e.error();
  // Handles events still queued from the previous period, so that an old "populated 0" does not
  // close the new oneShot. It must come before the entry is locked, since handleEvents takes the
  // same mutex.
  if (errord::Error err = drainEvents()) {
    return errord::Errorf("drain cgroup v2 OOM events before reset: %w", err);
  }
  std::lock_guard lock((*e)->mu);
  if ((*e)->removed) return errord::Errorf("OOM watcher for cgroup %s was removed", name);
  auto baseline = readEventValue((*e)->memoryPath, "oom_kill");
  if (!baseline) return errord::Errorf("reset OOM baseline for %s: %w", name, baseline.error());
  (*e)->baseline = *baseline;
  (*e)->triggered.store(false);
  (*e)->ready = std::make_shared<oneShot>();
  (*e)->readyClosed = false;
  return {};
}

// Gives the kernel's raw count, not the kills since the baseline; Rebase compares its `kills` with
// this same counter.
errord::Result<uint64_t> v2OOMWatcher::Kills(const std::string& name) {
  auto e = lookup(name);
  if (!e) return errord::Unexpected(e.error());
  std::lock_guard lock((*e)->mu);
  if ((*e)->removed) {
    return errord::Unexpected(errord::Errorf("OOM watcher for cgroup %s was removed", name));
  }
  auto kills = readEventValue((*e)->memoryPath, "oom_kill");
  if (!kills) return errord::Unexpected(errord::Errorf("read OOM kills of %s: %w", name, kills.error()));
  return *kills;
}

// Moves the baseline to an earlier count and judges at once what happened since. Given 3 with the
// counter at 5, the baseline is 3 and the entry triggers; given 7 with the counter at 1, the
// baseline is 0 and it triggers too. Unlike Reset it never clears `triggered`.
errord::Error v2OOMWatcher::Rebase(const std::string& name, uint64_t kills) {
  auto e = lookup(name);
  if (!e) return e.error();
  if (errord::Error err = drainEvents()) {
    return errord::Errorf("drain cgroup v2 OOM events before rebase: %w", err);
  }
  std::lock_guard lock((*e)->mu);
  if ((*e)->removed) return errord::Errorf("OOM watcher for cgroup %s was removed", name);
  auto current = readEventValue((*e)->memoryPath, "oom_kill");
  if (!current) return errord::Errorf("rebase OOM baseline for %s: %w", name, current.error());
  // A count below the one given was set back since (the cgroup was made anew): it counts from 0.
  (*e)->baseline = kills <= *current ? kills : 0;
  if (*current > (*e)->baseline) {
    (*e)->triggered.store(true);
    (*e)->signalReady();
  }
  return {};
}

// Answers from queued events and the counter first, and waits only while the entry is neither
// triggered nor settled.
errord::Result<bool> v2OOMWatcher::OOMKilled(const std::string& name) {
  auto found = lookup(name);
  if (!found) return errord::Unexpected(found.error());
  const std::shared_ptr<v2OOMEntry>& e = *found;
  if (errord::Error err = drainEvents()) {
    return errord::Unexpected(errord::Errorf("drain cgroup v2 OOM events: %w", err));
  }
  std::shared_ptr<oneShot> ready;
  {
    std::lock_guard lock(e->mu);
    if (e->removed) {
      return errord::Unexpected(errord::Errorf("OOM watcher for cgroup %s was removed", name));
    }
    e->seeCount();
    if (e->triggered.load() || e->readyClosed) return e->triggered.load();
    // Copied so the wait can run without e->mu, which the event thread needs in order to signal.
    // The copy also stays valid if Reset swaps in a new oneShot.
    ready = e->ready;
  }
  // The result is not used: whether signalled or timed out, the removal flag and the counter are
  // read afresh below.
  ready->WaitFor(v2OOMEventSettleTimeout);
  std::lock_guard lock(e->mu);
  if (e->removed) {
    return errord::Unexpected(errord::Errorf("OOM watcher for cgroup %s was removed", name));
  }
  e->seeCount();
  return e->triggered.load();
}

// Events serve only as hints to read the files again, so the mask is not looked at. Each record
// takes 16 bytes plus its name length: a length of 0 advances by 16, one of 16 by 32.
void v2OOMWatcher::handleEvents(const char* data, size_t len) {
  size_t off = 0;
  while (off + kInotifyHeader <= len) {
    int32_t wd = 0;
    uint32_t nameLen = 0;
    std::memcpy(&wd, data + off, sizeof(wd));
    std::memcpy(&nameLen, data + off + 12, sizeof(nameLen));
    off += kInotifyHeader + nameLen;
    std::shared_ptr<v2OOMEntry> e;
    {
      std::shared_lock lock(mu_);
      auto it = byWD_.find(wd);
      if (it != byWD_.end()) e = it->second;
    }
    // Removing a watch queues a final IN_IGNORED event, whose descriptor is no longer in the map.
    if (!e) continue;
    std::lock_guard lock(e->mu);
    if (e->removed) continue;
    auto kills = readEventValue(e->memoryPath, "oom_kill");
    if (kills && *kills > e->baseline) {
      e->triggered.store(true);
      e->signalReady();
      continue;
    }
    // An empty cgroup ends the wait without setting `triggered`, so OOMKilled can answer false
    // without running into its timeout.
    auto populated = readEventValue(e->cgroupPath, "populated");
    if (populated && *populated == 0) e->signalReady();
  }
}

// Shared by the event thread and the queries. Events are handled before eventsMu_ is released, so
// a query that returns from here also knows that whatever the thread had read is applied. Callers
// must hold neither mu_ nor an entry's mu, because handleEvents takes both.
errord::Error v2OOMWatcher::drainEvents() {
  std::lock_guard lock(eventsMu_);
  for (;;) {
    ssize_t n = read(inotifyFD_.Get(), eventBuffer_.data(), eventBuffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return {};
      return errnoErrorV2();
    }
    if (n == 0) return {};
    handleEvents(eventBuffer_.data(), static_cast<size_t>(n));
  }
}

void v2OOMWatcher::run() {
  epoll_event events[kV2MaxEvents];
  for (;;) {
    int n = epoll_wait(epollFD_.Get(), events, kV2MaxEvents, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wakeFD_.Get()) return;
      // A query may have emptied the queue first; the read then ends in EAGAIN, which counts as
      // success. Only a real read error ends the thread.
      if (events[i].data.fd == inotifyFD_.Get() && drainEvents()) return;
    }
  }
}

// Only the first call does the work; later ones, such as the destructor's, return success.
errord::Error v2OOMWatcher::Close() {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true)) return {};
  wakeFD_.Raise();
  // Joined before any descriptor is closed, so the thread cannot poll a closed one, and without
  // mu_, which the thread may need to finish its last events.
  if (task_.joinable()) task_.join();
  std::unordered_map<std::string, std::shared_ptr<v2OOMEntry>> entries;
  {
    std::unique_lock lock(mu_);
    entries.swap(byName_);
    byWD_.clear();
  }
  for (auto& [name, e] : entries) {
    std::lock_guard lock(e->mu);
    e->removed = true;
    // Releases queries still waiting on this entry; they find `removed` set and return an error.
    e->signalReady();
    inotify_rm_watch(inotifyFD_.Get(), e->memoryWD);
    inotify_rm_watch(inotifyFD_.Get(), e->cgroupWD);
  }
  wakeFD_ = util::WakeFd();
  inotifyFD_.Reset();
  return epollFD_.Close();
}

}  // namespace corvalod::cgroupmanager

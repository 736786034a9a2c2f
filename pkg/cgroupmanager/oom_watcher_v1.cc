// The cgroup v1 OOM watcher: the memory controller signals an eventfd registered through
// "cgroup.event_control" whenever its OOM killer acts in the cgroup.
//
// Under v1 the kernel signals and counts an OOM kill only in the cgroup whose limit was hit and
// below it, never in its parents. A runtime that puts its processes in a child of the pooled
// cgroup with the same limit (runc's "runc") therefore runs out of memory in that child: the
// queries also read the "oom_kill" counter of every cgroup below the watched one.

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "pkg/cgroupmanager/cgroup_ops.h"
#include "pkg/cgroupmanager/oom_watcher.h"

namespace corvalod::cgroupmanager {

namespace {

constexpr int kV1MaxEvents = 64;

errord::Error errnoError() { return errord::Error::FromErrno(errno); }

// Opens an OOM notification of the cgroup directory `memoryDir`: an eventfd the kernel signals on
// every OOM kill there.
errord::Result<util::UniqueFd> openOOMEventFD(const std::string& memoryDir) {
  util::UniqueFd efd(eventfd(0, EFD_CLOEXEC));
  if (!efd) return errord::Unexpected(errord::Errorf("eventfd: %w", errnoError()));
  const std::string control = memoryDir + "/memory.oom_control";
  util::UniqueFd ofd(open(control.c_str(), O_RDONLY | O_CLOEXEC));
  if (!ofd) return errord::Unexpected(errord::Errorf("open %s: %w", control, errnoError()));
  errord::Error err = writeCgroupFile(memoryDir + "/cgroup.event_control",
                                      errord::Sprintf("%d %d %s", efd.Get(), ofd.Get(), ""));
  if (err) return errord::Unexpected(err);
  return efd;
}

// Adds the "oom_kill" counter of every cgroup below `dir` to `out`, by directory. A child that
// vanishes during the walk, or a kernel that does not count OOM kills, leaves its entry out.
void collectChildOOMKills(const std::string& dir, std::unordered_map<std::string, uint64_t>& out,
                          int depth = 0) {
  if (depth > 32) return;
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> children;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (e->d_type == DT_DIR && n != "." && n != "..") children.push_back(dir + "/" + n);
  }
  closedir(d);
  for (const std::string& c : children) {
    if (auto v = readEventValue(c + "/memory.oom_control", "oom_kill")) out[c] = *v;
    collectChildOOMKills(c, out, depth + 1);
  }
}

std::unordered_map<std::string, uint64_t> childOOMKills(const std::string& dir) {
  std::unordered_map<std::string, uint64_t> out;
  collectChildOOMKills(dir, out);
  return out;
}

// Whether a cgroup below the entry's counted an OOM kill since the entry was armed; e->mu held.
bool childKilled(const v1OOMEntry& e) {
  for (const auto& [dir, count] : childOOMKills(e.memoryDir)) {
    auto it = e.childBaseline.find(dir);
    if (count > (it == e.childBaseline.end() ? 0 : it->second)) return true;
  }
  return false;
}

// The OOM kills counted in `dir` and every cgroup below it; a counter the kernel does not keep
// (older kernels have no "oom_kill" line) counts 0.
uint64_t treeOOMKills(const std::string& dir) {
  auto own = readEventValue(dir + "/memory.oom_control", "oom_kill");
  uint64_t total = own ? *own : 0;
  for (const auto& [child, count] : childOOMKills(dir)) total += count;
  return total;
}

}  // namespace

errord::Error drainEventFD(int fd, bool& readAny) {
  for (;;) {
    uint64_t value = 0;
    ssize_t n = read(fd, &value, sizeof(value));
    if (n == static_cast<ssize_t>(sizeof(value))) {
      readAny = true;
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return {};
      return errnoError();
    }
    return {};
  }
}

errord::Result<std::unique_ptr<oomWatcher>> newV1OOMWatcher() {
  util::UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
  if (!ep) return errord::Unexpected(errord::Errorf("create cgroup v1 OOM epoll: %w", errnoError()));
  util::WakeFd wake;
  if (!wake.Open()) {
    return errord::Unexpected(errord::Errorf("create cgroup v1 OOM wake eventfd: %w", errnoError()));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake.Get();
  if (epoll_ctl(ep.Get(), EPOLL_CTL_ADD, wake.Get(), &ev) != 0) {
    return errord::Unexpected(errord::Errorf("register cgroup v1 OOM wake eventfd: %w", errnoError()));
  }
  std::unique_ptr<v1OOMWatcher> w(new v1OOMWatcher(std::move(ep), std::move(wake)));
  w->task_ = std::jthread([p = w.get()] { p->run(); });
  return std::unique_ptr<oomWatcher>(std::move(w));
}

v1OOMWatcher::v1OOMWatcher(util::UniqueFd epollFD, util::WakeFd wakeFD)
    : epollFD_(std::move(epollFD)), wakeFD_(std::move(wakeFD)) {}

v1OOMWatcher::~v1OOMWatcher() { (void)Close(); }

errord::Error v1OOMWatcher::Add(const std::string& name) {
  if (closed_.load()) return errord::Error::New("cgroup v1 OOM watcher is closed");
  auto hs = v1Locate(name);
  if (!hs) return errord::Errorf("load cgroup %s for OOM watch: %w", name, hs.error());
  std::string memoryDir;
  for (const v1Hierarchy& h : *hs) {
    if (h.controller == "memory") memoryDir = h.path + name;
  }
  if (memoryDir.empty()) {
    return errord::Errorf("open OOM eventfd for %s: %w", name,
                          errord::Error::New("cgroup is not in the memory hierarchy"));
  }
  auto efd = openOOMEventFD(memoryDir);
  if (!efd) return errord::Errorf("open OOM eventfd for %s: %w", name, efd.error());
  int flags = fcntl(efd->Get(), F_GETFL);
  if (flags < 0 || fcntl(efd->Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return errord::Errorf("set OOM eventfd non-blocking for %s: %w", name, errnoError());
  }
  return addFD(name, std::move(*efd), memoryDir);
}

errord::Error v1OOMWatcher::addFD(const std::string& name, util::UniqueFd fd,
                                  const std::string& memoryDir) {
  std::unique_lock lock(mu_);
  if (closed_.load()) return errord::Error::New("cgroup v1 OOM watcher is closed");
  if (byName_.contains(name)) return {};
  const int raw = fd.Get();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = raw;
  if (epoll_ctl(epollFD_.Get(), EPOLL_CTL_ADD, raw, &ev) != 0) {
    return errord::Errorf("register OOM eventfd for %s: %w", name, errnoError());
  }
  auto e = std::make_shared<v1OOMEntry>();
  e->name = name;
  e->fd = std::move(fd);
  e->memoryDir = memoryDir;
  // A cgroup adopted at start-up may hold a child from before: only what it counts from now on
  // is this entry's.
  e->childBaseline = childOOMKills(memoryDir);
  byName_[name] = e;
  byFD_[raw] = e;
  return {};
}

void v1OOMWatcher::Remove(const std::string& name) {
  std::shared_ptr<v1OOMEntry> e;
  {
    std::unique_lock lock(mu_);
    auto it = byName_.find(name);
    if (it == byName_.end()) return;
    e = it->second;
    byName_.erase(it);
    byFD_.erase(e->fd.Get());
    epoll_ctl(epollFD_.Get(), EPOLL_CTL_DEL, e->fd.Get(), nullptr);
  }
  std::lock_guard lock(e->mu);
  e->removed = true;
  e->fd.Reset();
}

errord::Result<std::shared_ptr<v1OOMEntry>> v1OOMWatcher::lookup(const std::string& name) {
  std::shared_lock lock(mu_);
  auto it = byName_.find(name);
  if (it == byName_.end()) {
    return errord::Unexpected(errord::Errorf("OOM watcher for cgroup %s is not registered", name));
  }
  return it->second;
}

errord::Error v1OOMWatcher::Reset(const std::string& name) {
  auto e = lookup(name);
  if (!e) return e.error();
  std::lock_guard lock((*e)->mu);
  if ((*e)->removed) return errord::Errorf("OOM watcher for cgroup %s was removed", name);
  bool any = false;
  if (errord::Error err = drainEventFD((*e)->fd.Get(), any)) {
    return errord::Errorf("drain OOM eventfd for %s: %w", name, err);
  }
  (*e)->childBaseline = childOOMKills((*e)->memoryDir);
  (*e)->leaseKills.reset();
  (*e)->triggered.store(false);
  return {};
}

errord::Result<uint64_t> v1OOMWatcher::Kills(const std::string& name) {
  auto e = lookup(name);
  if (!e) return errord::Unexpected(e.error());
  std::lock_guard lock((*e)->mu);
  if ((*e)->removed) {
    return errord::Unexpected(errord::Errorf("OOM watcher for cgroup %s was removed", name));
  }
  return treeOOMKills((*e)->memoryDir);
}

errord::Error v1OOMWatcher::Rebase(const std::string& name, uint64_t kills) {
  auto e = lookup(name);
  if (!e) return e.error();
  std::lock_guard lock((*e)->mu);
  if ((*e)->removed) return errord::Errorf("OOM watcher for cgroup %s was removed", name);
  (*e)->leaseKills = kills;
  return {};
}

errord::Result<bool> v1OOMWatcher::OOMKilled(const std::string& name) {
  auto e = lookup(name);
  if (!e) return errord::Unexpected(e.error());
  std::lock_guard lock((*e)->mu);
  if ((*e)->removed) {
    return errord::Unexpected(errord::Errorf("OOM watcher for cgroup %s was removed", name));
  }
  bool any = false;
  if (errord::Error err = drainEventFD((*e)->fd.Get(), any)) {
    return errord::Unexpected(errord::Errorf("drain OOM eventfd for %s: %w", name, err));
  }
  if (any) (*e)->triggered.store(true);
  if (!(*e)->triggered.load() && childKilled(**e)) (*e)->triggered.store(true);
  // A count only grows while its cgroup lives, and a cgroup made later starts from 0: a tree
  // that counts more than at the lease saw a kill since.
  if (!(*e)->triggered.load() && (*e)->leaseKills &&
      treeOOMKills((*e)->memoryDir) > *(*e)->leaseKills) {
    (*e)->triggered.store(true);
  }
  return (*e)->triggered.load();
}

void v1OOMWatcher::run() {
  epoll_event events[kV1MaxEvents];
  for (;;) {
    int n = epoll_wait(epollFD_.Get(), events, kV1MaxEvents, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wakeFD_.Get()) return;
      std::shared_ptr<v1OOMEntry> e;
      {
        std::shared_lock lock(mu_);
        auto it = byFD_.find(fd);
        if (it != byFD_.end()) e = it->second;
      }
      if (!e) continue;
      std::lock_guard lock(e->mu);
      if (e->removed) continue;
      bool any = false;
      (void)drainEventFD(e->fd.Get(), any);
      if (any) e->triggered.store(true);
    }
  }
}

errord::Error v1OOMWatcher::Close() {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true)) return {};
  wakeFD_.Raise();
  if (task_.joinable()) task_.join();
  std::unordered_map<std::string, std::shared_ptr<v1OOMEntry>> entries;
  {
    std::unique_lock lock(mu_);
    entries.swap(byName_);
    byFD_.clear();
  }
  for (auto& [name, e] : entries) {
    std::lock_guard lock(e->mu);
    e->removed = true;
    e->fd.Reset();
  }
  wakeFD_ = util::WakeFd();
  return epollFD_.Close();
}

}  // namespace corvalod::cgroupmanager

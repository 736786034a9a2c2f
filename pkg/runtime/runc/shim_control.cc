#include "pkg/runtime/runc/shim_control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "pkg/runtime/internal/common/helper_process.h"
#include "pkg/runtime/runc/exit_record.h"
#include "internal/util/fileutil.h"
#include "internal/util/process.h"
#include "internal/util/process_watch.h"
#include "internal/util/unique_fd.h"

namespace corvalod::runtime::runc {

namespace {

int PidfdSignal(int fd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}
// A pidfd turns readable once its process has ended (a zombie has ended).
bool EndsWithin(int pidfd, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    struct pollfd p = {.fd = pidfd, .events = POLLIN, .revents = 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    const int rc = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}
bool Ended(int pidfd) { return EndsWithin(pidfd, 0); }

}  // namespace

std::optional<pid_t> readShimPid(const std::string& bundle) {
  return common::ReadPidFile(bundle + "/" + kShimPidFile);
}

bool runcShimProcessMatches(pid_t pid, const std::string& shimBinary, const std::string& bundle) {
  return common::ProcessRunsWith(pid, shimBinary, "--bundle", bundle);
}

bool runcShimAlive(const std::string& shimBinary, const std::string& bundle) {
  auto pid = readShimPid(bundle);
  return pid && runcShimProcessMatches(*pid, shimBinary, bundle);
}

namespace {

// The bundle's shim as "runc-shim.pid" names it, with a pidfd of it; none when the file is
// missing or invalid, or the pid is not that shim's or has ended.
std::optional<std::pair<pid_t, util::UniqueFd>> openShim(const std::string& shimBinary,
                                                         const std::string& bundle) {
  auto pid = readShimPid(bundle);
  if (!pid) return std::nullopt;
  auto shim = common::OpenCheckedProcess(
      *pid, [&](pid_t p) { return runcShimProcessMatches(p, shimBinary, bundle); });
  if (!shim) return std::nullopt;
  return std::make_pair(shim->pid, std::move(shim->pidfd));
}

// Waits until no process of group `pgid` is left, `ctx` ends or `deadline` passes.
void awaitGroupGone(pid_t pgid, const util::Context& ctx, util::Clock::time_point deadline) {
  util::ProcessSetWatch watch;
  for (;;) {
    auto members = util::ProcessGroupMembers(pgid);
    if (!members || members->empty() || !watch.Wait(ctx, *members, deadline)) return;
  }
}

}  // namespace

void stopShim(const std::string& shimBinary, const std::string& bundle) {
  auto shim = openShim(shimBinary, bundle);
  if (!shim) return;
  const int fd = shim->second.Get();
  PidfdSignal(fd, SIGTERM);
  // A shim that does not end within 200ms of SIGTERM is killed.
  if (!EndsWithin(fd, 200)) PidfdSignal(fd, SIGKILL);
}

void killShimGroup(const std::string& shimBinary, const std::string& bundle,
                   std::chrono::milliseconds limit) {
  auto shim = openShim(shimBinary, bundle);
  if (!shim) return;
  const auto& [pid, fd] = *shim;
  // The group's id is the checked shim's pid, and no other group can take that id while the shim
  // lives; the shim itself is reached through its pidfd whatever happens meanwhile.
  if (getpgid(pid) == pid && !Ended(fd.Get())) kill(-pid, SIGKILL);
  PidfdSignal(fd.Get(), SIGKILL);
  // What is left of the group dies out; a member stuck in the kernel gets the time limit.
  awaitGroupGone(pid, util::Background(), util::Clock::now() + limit);
}

errord::Result<std::pair<pid_t, int>> spawnDetached(const std::vector<std::string>& argv) {
  // Started with a context that never ends and released at once: the shim outlives this call,
  // the request and the daemon, and the reaper reaps it.
  auto started = util::Start(util::Background(),
                             util::Command{.args = argv,
                                           .stdout_to = util::Output::Null(),
                                           .stderr_to = util::Output::Null(),
                                           .new_process_group = true});
  if (!started) return started.error();
  util::Process::Released child = (*started)->Release();
  return std::make_pair(child.pid, child.pidfd.Release());
}

launchedShim::launchedShim(std::shared_ptr<shimReaper> reaper, pid_t pid, int pidfd)
    : reaper_(std::move(reaper)), pid_(pid), pidfd_(pidfd) {}

launchedShim::~launchedShim() { handOver(); }

void launchedShim::handOver() {
  if (handedOver_) return;
  handedOver_ = true;
  reaper_->Add(pid_, pidfd_.Release());
}

void launchedShim::killGroup(const util::Context& ctx, std::chrono::milliseconds limit) {
  if (!handedOver_) {
    kill(-pid_, SIGKILL);
    (void)util::SignalPidfd(pidfd_.Get(), SIGKILL);
  }
  handOver();
  // What is left of the group dies out; a member stuck in the kernel gets the time limit.
  awaitGroupGone(pid_, ctx, util::Clock::now() + limit);
}

shimReaper::shimReaper() {
  wake_fd_.Open();
  thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

shimReaper::~shimReaper() {
  thread_.request_stop();
  wake_fd_.Raise();
  if (thread_.joinable()) thread_.join();
}

void shimReaper::Add(pid_t pid, int pidfd) {
  {
    std::lock_guard lock(mu_);
    children_.insert_or_assign(pidfd, child{.pid = pid, .pidfd = util::UniqueFd(pidfd)});
  }
  wake_fd_.Raise();
}

void shimReaper::loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::vector<struct pollfd> fds;
    fds.push_back({.fd = wake_fd_.Get(), .events = POLLIN, .revents = 0});
    {
      std::lock_guard lock(mu_);
      for (const auto& [fd, c] : children_) fds.push_back({.fd = fd, .events = POLLIN, .revents = 0});
    }
    // Without an eventfd the loop still notices new children and the stop within a second.
    const int n = poll(fds.data(), fds.size(), wake_fd_.Valid() ? -1 : 1000);
    if (n < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)!read(wake_fd_.Get(), &v, sizeof(v));
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      child ended;
      {
        std::lock_guard lock(mu_);
        auto it = children_.find(fds[i].fd);
        if (it == children_.end()) continue;
        ended = std::move(it->second);
        children_.erase(it);
      }
      waitpid(ended.pid, nullptr, WNOHANG);
    }
  }
}

}  // namespace corvalod::runtime::runc

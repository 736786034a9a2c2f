#include "pkg/runtime/runc/shim_control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include "pkg/runtime/runc/exit_record.h"
#include "internal/util/fileutil.h"

extern char** environ;

namespace corvalod::runtime::runc {

namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int fd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}
// A pidfd turns readable once its process has ended (a zombie has ended).
bool Ended(int pidfd) {
  struct pollfd p = {.fd = pidfd, .events = POLLIN, .revents = 0};
  return poll(&p, 1, 0) > 0;
}

std::string BaseName(const std::string& path) {
  std::string p = util::CleanPath(path);
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::optional<pid_t> readShimPid(const std::string& bundle) {
  std::ifstream in(bundle + "/" + kShimPidFile);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  const char* ws = " \t\r\n";
  text.erase(0, text.find_first_not_of(ws));
  const auto end = text.find_last_not_of(ws);
  text.erase(end == std::string::npos ? 0 : end + 1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v <= 1 || v > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(v);
}

bool runcShimProcessMatches(pid_t pid, const std::string& shimBinary, const std::string& bundle) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return false;
  std::stringstream buf;
  buf << in.rdbuf();
  std::string data = buf.str();
  while (!data.empty() && data.back() == '\0') data.pop_back();
  if (data.empty()) return false;
  std::vector<std::string> args;
  size_t start = 0;
  for (;;) {
    const auto nul = data.find('\0', start);
    args.push_back(data.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  if (BaseName(args[0]) != BaseName(shimBinary)) return false;
  const std::string want = util::CleanPath(bundle);
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--bundle" && util::CleanPath(args[i + 1]) == want) return true;
  }
  return false;
}

bool runcShimAlive(const std::string& shimBinary, const std::string& bundle) {
  auto pid = readShimPid(bundle);
  return pid && runcShimProcessMatches(*pid, shimBinary, bundle);
}

void stopShim(const std::string& shimBinary, const std::string& bundle) {
  auto pid = readShimPid(bundle);
  if (!pid) return;
  const int fd = PidfdOpen(*pid);
  if (fd < 0) return;
  // The identity read from /proc belongs to the pidfd's process only while that process lives,
  // so it is checked after the pidfd is open and the liveness again after the check.
  if (!runcShimProcessMatches(*pid, shimBinary, bundle) || Ended(fd)) {
    close(fd);
    return;
  }
  PidfdSignal(fd, SIGTERM);
  for (int i = 0; i < 10; ++i) {
    if (Ended(fd)) {
      close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!Ended(fd)) PidfdSignal(fd, SIGKILL);
  close(fd);
}

errord::Result<std::pair<pid_t, int>> spawnDetached(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return errord::Unexpected(
        errord::Errorf("fork/exec %s: %w", argv[0], errord::Error::FromErrno(rc)));
  }
  const int fd = PidfdOpen(pid);
  if (fd < 0) {
    const int e = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return errord::Unexpected(errord::Errorf("pidfd_open: %w", errord::Error::FromErrno(e)));
  }
  return std::make_pair(pid, fd);
}

shimReaper::shimReaper() {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

shimReaper::~shimReaper() {
  thread_.request_stop();
  const uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof(one));
  if (thread_.joinable()) thread_.join();
  for (const auto& [fd, pid] : children_) close(fd);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void shimReaper::Add(pid_t pid, int pidfd) {
  {
    std::lock_guard lock(mu_);
    children_[pidfd] = pid;
  }
  const uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof(one));
}

void shimReaper::loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::vector<struct pollfd> fds;
    fds.push_back({.fd = wake_fd_, .events = POLLIN, .revents = 0});
    {
      std::lock_guard lock(mu_);
      for (const auto& [fd, pid] : children_) fds.push_back({.fd = fd, .events = POLLIN, .revents = 0});
    }
    // Without an eventfd the loop still notices new children and the stop within a second.
    const int n = poll(fds.data(), fds.size(), wake_fd_ >= 0 ? -1 : 1000);
    if (n < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)!read(wake_fd_, &v, sizeof(v));
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      pid_t pid;
      {
        std::lock_guard lock(mu_);
        auto it = children_.find(fds[i].fd);
        if (it == children_.end()) continue;
        pid = it->second;
        children_.erase(it);
      }
      waitpid(pid, nullptr, WNOHANG);
      close(fds[i].fd);
    }
  }
}

}  // namespace corvalod::runtime::runc

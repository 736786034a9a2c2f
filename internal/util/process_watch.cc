#include "internal/util/process_watch.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "internal/util/fileutil.h"
#include "internal/util/process.h"
#include "internal/util/wake_fd.h"

namespace corvalod::util {
namespace {

using errord::Error;

// How often a wait looks again when it cannot be woken: a member without a pidfd, or no eventfd
// for the Context.
constexpr std::chrono::milliseconds kRecheck{50};

// Milliseconds for poll(2) until `until` (-1: forever), capped at `cap` when `capped`.
int PollTimeout(Clock::time_point until, bool capped) {
  if (until == Clock::time_point::max() && !capped) return -1;
  auto left = until == Clock::time_point::max()
                  ? kRecheck
                  : std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  if (capped) left = std::min(left, kRecheck);
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

// The fields of /proc/<pid>/stat after the command name: state, ppid, pgrp, ...
struct StatFields {
  char state = 0;
  long pgrp = 0;
  long threads = 0;
};

bool ReadStat(const std::string& pid, StatFields& out) {
  auto content = ReadFile("/proc/" + pid + "/stat");
  if (!content || content->empty()) return false;
  std::string_view text(*content);
  // The command name may hold spaces and parentheses; it ends at the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return false;
  text.remove_prefix(close + 1);
  std::vector<std::string_view> fields;
  while (!text.empty() && fields.size() < 18) {
    const size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const size_t end = text.find(' ');
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  // state (3), ppid (4), pgrp (5), ..., num_threads (20), counted from the pid as field 1.
  if (fields.size() < 18 || fields[0].empty()) return false;
  auto number = [](std::string_view s, long& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
  };
  out.state = fields[0][0];
  return number(fields[2], out.pgrp) && number(fields[17], out.threads);
}

}  // namespace

bool ProcessSetWatch::update(const std::vector<pid_t>& listed, bool& unwatchable) {
  const std::set<pid_t> now(listed.begin(), listed.end());
  for (auto it = members_.begin(); it != members_.end();) {
    if (now.count(it->first)) {
      ++it;
      continue;
    }
    // Kept for WaitReaped, unconfirmed ones too: one that names a process which merely took
    // over the pid can only wake that wait early, and the caller then looks again.
    left_.push_back(std::move(it->second.pidfd));
    it = members_.erase(it);
  }
  std::erase_if(unopened_, [&](pid_t pid) { return !now.count(pid); });

  bool fresh = false;  // a pid seen for the first time: the next listing confirms it
  unwatchable = false;
  for (pid_t pid : now) {
    if (auto it = members_.find(pid); it != members_.end()) {
      it->second.confirmed = true;
      continue;
    }
    auto pidfd = OpenPidfd(pid);  // ESRCH for a pid of 0 (one of another pid namespace)
    if (pidfd) {
      members_[pid] = Member{.pidfd = std::move(*pidfd)};
      unopened_.erase(pid);
      fresh = true;
    } else if (unopened_.insert(pid).second) {
      // Most likely it ended just after the listing, and the next one leaves it out.
      fresh = true;
    } else {
      unwatchable = true;
    }
  }
  return fresh;
}

bool ProcessSetWatch::Wait(const Context& ctx, const std::vector<pid_t>& listed,
                           Clock::time_point deadline, pollfd extra) {
  bool unwatchable = false;
  const bool fresh = update(listed, unwatchable);
  if (ctx.Done() || Clock::now() >= deadline) return false;
  if (fresh || listed.empty()) return true;

  WakeFd done;
  done.WakeOn(ctx);
  std::vector<pollfd> fds;
  for (const auto& [pid, m] : members_) fds.push_back({.fd = m.pidfd.Get(), .events = POLLIN});
  const size_t extra_at = fds.size();
  fds.push_back(extra);
  fds.push_back({.fd = done.Get(), .events = POLLIN});
  const bool capped = unwatchable || !done.Valid();
  for (;;) {
    for (pollfd& p : fds) p.revents = 0;
    const int rc = poll(fds.data(), fds.size(), PollTimeout(deadline, capped));
    if (rc < 0 && errno == EINTR) continue;
    if (ctx.Done() || Clock::now() >= deadline) return false;
    if (rc < 0) return true;  // the caller lists again; its deadline still bounds the loop
    if (rc == 0) {
      if (capped) return true;
      continue;
    }
    for (size_t i = 0; i < extra_at; ++i) {
      if (fds[i].revents) return true;
    }
    if (fds[extra_at].revents) return true;
  }
}

bool ProcessSetWatch::WaitReaped(const Context& ctx, const std::vector<pid_t>& listed,
                                 Clock::time_point until) {
  bool unwatchable = false;
  (void)update(listed, unwatchable);
  WakeFd done;
  done.WakeOn(ctx);
  for (;;) {
    std::vector<pollfd> fds;
    // No events asked: a pidfd reports POLLHUP (always delivered) once its process is reaped.
    for (const UniqueFd& fd : left_) fds.push_back({.fd = fd.Get(), .events = 0});
    fds.push_back({.fd = done.Get(), .events = POLLIN});
    const int rc = poll(fds.data(), fds.size(), PollTimeout(until, !done.Valid()));
    if (rc < 0 && errno != EINTR) return false;
    bool reaped = false;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        left_[i].Reset();
        reaped = true;
      }
    }
    std::erase_if(left_, [](const UniqueFd& fd) { return !fd.Valid(); });
    if (reaped) return true;
    if (ctx.Done() || Clock::now() >= until) return false;
  }
}

errord::Result<std::vector<pid_t>> ProcessGroupMembers(pid_t pgid) {
  DIR* d = opendir("/proc");
  if (d == nullptr) {
    return errord::Unexpected(errord::Errorf("open /proc: %w", Error::FromErrno(errno)));
  }
  std::vector<pid_t> pids;
  while (struct dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    long pid = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || p != name.data() + name.size() || pid <= 0) continue;
    StatFields st;
    // A process that ended while the directory was read has no stat file left.
    if (!ReadStat(std::string(name), st) || st.pgrp != pgid) continue;
    // A zombie leader with threads still running is a live process.
    if ((st.state == 'Z' || st.state == 'X') && st.threads <= 1) continue;
    pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return pids;
}

}  // namespace corvalod::util

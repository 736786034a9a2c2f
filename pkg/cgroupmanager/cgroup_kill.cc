// Ending every task of a cgroup's tree at once, for both layouts.
//
// The order is what makes it quick and complete. The CPU limits go first: a SIGKILLed task still
// has to run to die, and under its sandbox's quota each one waits for the next period, so a
// sandbox forked to its pids limit took tens of seconds to die and outlived every wait for it.
// Then the kill, which no fork may escape: cgroup v2's "cgroup.kill" where the kernel has it,
// otherwise a frozen tree whose listing cannot change while it is signalled (a frozen task can
// neither fork nor exit under cgroup v1, so no listed pid can be freed and taken by a process
// outside the cgroup before its signal). Then the thaw, and the wait for the tree to be empty:
// cgroup v2 tells it through "cgroup.events", cgroup v1 tells nothing and is listed again after
// short waits. The wait opens no descriptor per task, as thousands of them would exhaust the
// daemon's.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <set>
#include <sstream>

#include "internal/util/fsutil.h"
#include "internal/util/strings.h"
#include "internal/util/unique_fd.h"
#include "pkg/cgroupmanager/cgroup_ops.h"

namespace corvalod::cgroupmanager {

namespace {

using util::Clock;

// The waits between two looks at something the kernel does not announce: short at first, as a
// killed tree usually empties within milliseconds, and never long, so that the end is seen soon.
constexpr std::chrono::milliseconds kFirstLook{1};
constexpr std::chrono::milliseconds kLookCap{50};

// Writes `value` into `file` of every directory of the tree that has the file (a level whose
// parent does not enable the controller has none).
void writeEach(const std::vector<std::string>& dirs, const char* file, std::string_view value) {
  for (const std::string& dir : dirs) {
    const std::string path = dir + "/" + file;
    // A limit that cannot be lifted only slows the kill; the wait reports what that leaves.
    if (util::PathExists(path)) (void)writeCgroupFile(path, value);
  }
}

std::vector<std::string> treeOrTop(const std::string& top) {
  auto dirs = treeDirs(top);
  return dirs ? std::move(*dirs) : std::vector<std::string>{top};
}

Clock::time_point deadlineOf(const util::Context& ctx, Clock::duration limit) {
  const Clock::time_point bound = Clock::now() + limit;
  const auto dl = ctx.Deadline();
  return dl ? std::min(*dl, bound) : bound;
}

using lister = std::function<errord::Result<std::vector<int64_t>>()>;

// The processes of the cgroup `name` whose tree is at `dir`.
lister treeLister(std::string dir, std::string name) {
  return [dir = std::move(dir), name = std::move(name)]() -> errord::Result<std::vector<int64_t>> {
    auto pids = collectTreeProcs(dir);
    if (!pids) {
      return errord::Unexpected(errord::Errorf("list processes of cgroup %s: %w", name, pids.error()));
    }
    return pids;
  };
}

// SIGKILLs the listed processes that `signalled` does not hold yet and adds them to it.
errord::Error killNew(const std::vector<int64_t>& listed, std::set<int64_t>& signalled) {
  std::vector<int64_t> fresh;
  for (int64_t pid : listed) {
    if (!signalled.contains(pid)) fresh.push_back(pid);
  }
  if (errord::Error err = killCgroupProcesses(fresh)) return err;
  signalled.insert(fresh.begin(), fresh.end());
  return {};
}

// Lists and SIGKILLs until a listing shows no process that was not signalled yet: in a frozen
// tree the second listing, in one that is not frozen once the kills outrun the forks.
errord::Error killUntilStable(const util::Context& ctx, const lister& list,
                              std::set<int64_t>& signalled) {
  for (;;) {
    auto pids = list();
    if (!pids) return pids.error();
    const size_t before = signalled.size();
    if (errord::Error err = killNew(*pids, signalled)) return err;
    if (signalled.size() == before || ctx.Done()) return {};
  }
}

// Whether the wait for a killed tree goes on: until the context ends, and while tasks keep ending
// (no fewer left than ever before for cgroupStallWait ends it).
class drainProgress {
 public:
  explicit drainProgress(const util::Context& ctx) : ctx_(ctx) {}
  bool goesOn(uint64_t left) {
    const auto now = Clock::now();
    if (left < fewest_) {
      fewest_ = left;
      since_ = now;
    }
    return !ctx_.Done() && now - since_ < cgroupStallWait;
  }

 private:
  const util::Context& ctx_;
  uint64_t fewest_ = UINT64_MAX;
  Clock::time_point since_ = Clock::now();
};

// A drain that timed out: its own text, marked as a cgroup that still holds tasks.
errord::Error notEmpty(std::string text) {
  return errord::Error::Wrap(std::move(text), {errord::Error(ErrCgroupNotEmpty)});
}

// --- cgroup v1 -------------------------------------------------------------------------------

const v1Hierarchy* hierarchy(const std::vector<v1Hierarchy>& hs, std::string_view controller) {
  for (const v1Hierarchy& h : hs) {
    if (h.controller == controller) return &h;
  }
  return nullptr;
}

// Freezes the tree below `dir` of the freezer hierarchy; false when it does not report FROZEN
// in time. The freezer announces nothing, and a tree in which processes keep appearing may stay
// FREEZING after one write, so the state is written and read again after short waits.
bool v1Freeze(const util::Context& ctx, const std::string& dir) {
  const Clock::time_point deadline = deadlineOf(ctx, cgroupFreezeWait);
  const std::string state = dir + "/freezer.state";
  auto wait = kFirstLook;
  for (;;) {
    if (writeCgroupFile(state, "FROZEN")) return false;
    auto now = readCgroupFile(state);
    if (now && util::TrimASCIISpace(*now) == "FROZEN") return true;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero() || ctx.Done()) return false;
    (void)ctx.Sleep(std::min<Clock::duration>(wait, left));
    wait = std::min(wait * 2, kLookCap);
  }
}

}  // namespace

errord::Error cgroupV1::killAll(const util::Context& ctx, const std::string& name) {
  auto hs = v1Hierarchies();
  if (!hs) return hs.error();
  const v1Hierarchy* memory = hierarchy(*hs, "memory");
  if (memory == nullptr) {
    return errord::Errorf("cgroup %s: the memory hierarchy is not mounted", name);
  }
  // The processes of the cgroup are those of its tree in the memory hierarchy.
  const lister list = treeLister(memory->path + name, name);
  auto first = list();
  if (!first) return first.error();
  if (first->empty()) return {};

  if (const v1Hierarchy* cpu = hierarchy(*hs, "cpu")) {
    const std::vector<std::string> dirs = treeOrTop(cpu->path + name);
    writeEach(dirs, "cpu.cfs_quota_us", std::to_string(defaultV1CPUQuota));
    writeEach(dirs, "cpu.shares", std::to_string(defaultV1CPUShares));
  }
  std::string freezerDir;
  if (const v1Hierarchy* freezer = hierarchy(*hs, "freezer")) {
    if (util::PathExists(freezer->path + name + "/freezer.state")) freezerDir = freezer->path + name;
  }
  // Without the freeze (no freezer, or a task that would not freeze) the listings race the forks
  // and the kill goes on until they no longer win.
  if (!freezerDir.empty()) (void)v1Freeze(ctx, freezerDir);
  std::set<int64_t> signalled;
  errord::Error err = killUntilStable(ctx, list, signalled);
  // Every level, so that a level someone else froze (runc's own kill, cut short) lets its killed
  // tasks die too.
  if (!freezerDir.empty()) writeEach(treeOrTop(freezerDir), "freezer.state", "THAWED");
  if (err) return errord::Errorf("drain cgroup %s: %w", name, err);

  auto wait = kFirstLook;
  drainProgress progress(ctx);
  for (;;) {
    auto left = list();
    if (!left) return left.error();
    if (left->empty()) return {};
    // A process that joined after the listings above (the tree was not frozen) is killed too,
    // also one that took the pid of a process signalled before.
    if (errord::Error kerr = killCgroupProcesses(*left)) {
      return errord::Errorf("drain cgroup %s: %w", name, kerr);
    }
    if (!progress.goesOn(left->size())) {
      return notEmpty(errord::Sprintf("timed out waiting for %d processes to leave cgroup %s",
                                      left->size(), name));
    }
    (void)ctx.Sleep(wait);
    wait = std::min(wait * 2, kLookCap);
  }
}

// --- cgroup v2 -------------------------------------------------------------------------------

namespace {

// The cgroup's "cgroup.events", read once: a poll for POLLPRI then waits for its next change (a
// descriptor that was never read reports one at once). Invalid when it cannot be opened; the
// waits then look again after kLookCap.
util::UniqueFd openEvents(const std::string& dir) {
  util::UniqueFd fd(::open((dir + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
  char buf[256];
  while (fd && ::read(fd.Get(), buf, sizeof(buf)) < 0) {
    if (errno != EINTR) fd.Reset();
  }
  return fd;
}

// Waits until `events` changes, `until` passes or kLookCap has passed (the context's end is seen
// at the next look).
void awaitEvent(const util::UniqueFd& events, Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  const int timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, kLookCap.count()));
  if (!events) {
    if (timeout > 0) ::poll(nullptr, 0, timeout);
    return;
  }
  pollfd p{.fd = events.Get(), .events = POLLPRI, .revents = 0};
  while (::poll(&p, 1, timeout) < 0 && errno == EINTR) {
  }
}

// The value of `key` in a "cgroup.events" text ("populated 1\nfrozen 0\n").
std::string eventValue(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  for (std::string k, v; in >> k >> v;) {
    if (k == key) return v;
  }
  return {};
}

// Freezes the tree below `dir`; false when "cgroup.events" does not report it frozen in time.
bool v2Freeze(const util::Context& ctx, const std::string& dir) {
  if (writeCgroupFile(dir + "/cgroup.freeze", "1")) return false;
  const Clock::time_point deadline = deadlineOf(ctx, cgroupFreezeWait);
  for (;;) {
    const util::UniqueFd events = openEvents(dir);
    auto text = readCgroupFile(dir + "/cgroup.events");
    if (!text) return false;
    if (eventValue(*text, "frozen") == "1") return true;
    if (Clock::now() >= deadline || ctx.Done()) return false;
    awaitEvent(events, deadline);
  }
}

}  // namespace

errord::Error cgroupV2::killAll(const util::Context& ctx, const std::string& name) {
  const std::string dir = path(name);
  const lister list = treeLister(dir, name);
  auto first = list();
  if (!first) return first.error();
  // Every process has ended, but pids.current still counts those their parent has not reaped.
  auto counted = readV2PidsCurrent(dir + "/pids.current");
  if (!counted) return counted.error();
  if (first->empty() && counted->value_or(0) == 0) return {};

  const bool killFile = util::PathExists(dir + "/cgroup.kill");
  std::set<int64_t> signalled;
  if (!first->empty()) {
    const std::vector<std::string> dirs = treeOrTop(dir);
    writeEach(dirs, "cpu.max", "max");
    writeEach(dirs, "cpu.weight", "100");
    if (killFile) {
      if (errord::Error err = writeCgroupFile(dir + "/cgroup.kill", "1")) {
        return errord::Errorf("drain cgroup %s: %w", name, err);
      }
    } else {
      // A kernel before Linux 5.14: a frozen tree, signalled a process at a time.
      (void)v2Freeze(ctx, dir);
      errord::Error err = killUntilStable(ctx, list, signalled);
      writeEach(dirs, "cgroup.freeze", "0");
      if (err) return errord::Errorf("drain cgroup %s: %w", name, err);
    }
  }

  drainProgress progress(ctx);
  for (;;) {
    // Opened and read before the listing, so that the tree emptying after it ("populated 0",
    // which the kernel signals as POLLPRI) wakes the wait below.
    const util::UniqueFd events = openEvents(dir);
    auto left = list();
    if (!left) return left.error();
    auto tasks = readV2PidsCurrent(dir + "/pids.current");
    if (!tasks) return tasks.error();
    const uint64_t taskCount = tasks->value_or(0);
    if (left->empty() && taskCount == 0) return {};
    if (!left->empty()) {
      // A process that joined after the kill (also under a reused pid): "cgroup.kill" passes
      // over those already dying.
      errord::Error kerr = killFile ? writeCgroupFile(dir + "/cgroup.kill", "1")
                                    : killCgroupProcesses(*left);
      if (kerr) return errord::Errorf("drain cgroup %s: %w", name, kerr);
    }
    if (!progress.goesOn(left->size() + taskCount)) {
      return notEmpty(errord::Sprintf("timed out waiting for cgroup %s to drain (%d processes, %d tasks)",
                                      name, left->size(), taskCount));
    }
    if (!left->empty()) {
      awaitEvent(events, ctx.Deadline().value_or(Clock::time_point::max()));
    } else {
      // No cgroup file changes when a parent reaps its ended children: look again soon.
      (void)ctx.Sleep(cgroupDrainPoll);
    }
  }
}

}  // namespace corvalod::cgroupmanager

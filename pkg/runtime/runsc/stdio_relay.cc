/*
 * Finds and ends the stdio relay processes of sandboxes, recognising a relay by its program and
 * its "--bundle" argument. A pid comes either from the file in the bundle or from a scan of /proc,
 * and ending checks it against the command line before signalling. Ending runs in two rounds,
 * SIGTERM and then SIGKILL, each with a bounded wait.
 */
#include "pkg/runtime/runsc/stdio_relay.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "internal/util/context.h"
#include "internal/util/path.h"
#include "internal/util/process.h"
#include "pkg/runtime/internal/common/helper_process.h"

namespace corvalod::runtime::runsc {

namespace {
constexpr char kBundleFlag[] = "--bundle";
}  // namespace

// The number is only what was recorded; the process may have gone and its pid been reused, so
// match it before acting on it.
std::optional<pid_t> recordedStdioRelay(const std::string& bundleDir) {
  return common::ReadPidFile(util::Join(bundleDir, kStdioRelayPidFile));
}

bool stdioRelayProcessMatches(pid_t pid, const std::string& relayBinary,
                              const std::string& bundleDir) {
  return common::ProcessRunsWith(pid, relayBinary, kBundleFlag, bundleDir);
}

// Taking element 0 is sound because the batch form returns one result per target.
errord::Result<bool> endStdioRelay(const std::string& relayBinary, const std::string& bundleDir,
                                   pid_t pid) {
  return endStdioRelays(relayBinary, {{.Pid = pid, .Bundle = bundleDir}})[0];
}

// Results keep the order of the targets: false when the pid is not that bundle's relay, true when
// the relay is gone, an error when it outlasted SIGKILL.
std::vector<errord::Result<bool>> endStdioRelays(const std::string& relayBinary,
                                                 const std::vector<stdioRelayTarget>& targets) {
  using Clock = std::chrono::steady_clock;
  // Carries the state between rounds: an empty entry was never a match, a held pidfd is still
  // awaited, and a reset one has exited.
  std::vector<std::optional<common::CheckedProcess>> relays;
  for (const auto& t : targets) {
    relays.push_back(common::OpenCheckedProcess(
        t.Pid, [&](pid_t p) { return stdioRelayProcessMatches(p, relayBinary, t.Bundle); }));
    // Signals go out before any waiting, so the relays shut down side by side.
    if (relays.back()) (void)util::SignalPidfd(relays.back()->pidfd.Get(), SIGTERM);
  }
  // Waits of their own, bounded: the bundle must not go while its relay still writes.
  auto waitAll = [&](Clock::duration limit) {
    // One deadline for the whole batch: ten relays share the limit instead of getting it ten times
    // over.
    const auto deadline = Clock::now() + limit;
    for (auto& r : relays) {
      if (!r || !r->pidfd) continue;  // not that relay, or already gone
      // Rounds up, so 0.4 ms left becomes 1 ms and not 0. The clamp below keeps a passed deadline
      // from giving a negative timeout.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (util::WaitPidfd(r->pidfd.Get(), util::Background(),
                          std::max(left, std::chrono::milliseconds(0)))) {
        r->pidfd.Reset();
      }
    }
  };
  waitAll(kStdioRelayStopGrace);
  // Whatever still holds a pidfd ignored SIGTERM or ran out of time.
  for (auto& r : relays) {
    if (r && r->pidfd) (void)util::SignalPidfd(r->pidfd.Get(), SIGKILL);
  }
  waitAll(kStdioRelayKillWait);
  std::vector<errord::Result<bool>> out;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (!relays[i]) {
      out.emplace_back(false);
    } else if (relays[i]->pidfd) {
      out.emplace_back(errord::Unexpected(errord::Errorf(
          "stdio relay pid %d of %s did not exit after SIGKILL", targets[i].Pid, targets[i].Bundle)));
    } else {
      out.emplace_back(true);
    }
  }
  return out;
}

std::vector<stdioRelayProcess> findStdioRelays(const std::string& relayBinary,
                                               const std::string& sandboxRoot) {
  const std::string root = util::CleanPath(sandboxRoot);
  // Compares base names, so a relay started from another directory under the same program name is
  // found too.
  const std::string program = util::Base(util::CleanPath(relayBinary));
  std::vector<stdioRelayProcess> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    auto args = common::ProcessArgs(pid);
    if (!args || util::Base(util::CleanPath((*args)[0])) != program) continue;
    // Stops one short of the end, since a trailing flag has no value to read.
    for (size_t i = 0; i + 1 < args->size(); ++i) {
      if ((*args)[i] != kBundleFlag) continue;
      const std::string bundle = util::CleanPath((*args)[i + 1]);
      // Takes direct children of the root only: with root /r, /r/a gives ID "a", while /r/a/b is
      // passed over.
      if (util::Dir(bundle) == root && util::Base(bundle) != "." && util::Base(bundle) != "/") {
        found.push_back({.Pid = pid, .ID = util::Base(bundle), .Bundle = bundle});
      }
      // The first "--bundle" decides, whether or not it matched.
      break;
    }
  }
  return found;
}

}  // namespace corvalod::runtime::runsc

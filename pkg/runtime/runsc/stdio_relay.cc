#include "pkg/runtime/runsc/stdio_relay.h"

#include <signal.h>

#include <filesystem>

#include "internal/util/context.h"
#include "internal/util/path.h"
#include "internal/util/process.h"
#include "pkg/runtime/internal/common/helper_process.h"

namespace corvalod::runtime::runsc {

namespace {
constexpr char kBundleFlag[] = "--bundle";
}  // namespace

std::optional<pid_t> recordedStdioRelay(const std::string& bundleDir) {
  return common::ReadPidFile(util::Join(bundleDir, kStdioRelayPidFile));
}

bool stdioRelayProcessMatches(pid_t pid, const std::string& relayBinary,
                              const std::string& bundleDir) {
  return common::ProcessRunsWith(pid, relayBinary, kBundleFlag, bundleDir);
}

errord::Result<bool> endStdioRelay(const std::string& relayBinary, const std::string& bundleDir,
                                   pid_t pid) {
  auto relay = common::OpenCheckedProcess(
      pid, [&](pid_t p) { return stdioRelayProcessMatches(p, relayBinary, bundleDir); });
  if (!relay) return false;
  const int fd = relay->pidfd.Get();
  // Bounded waits of their own: the bundle must not go while the relay still writes.
  (void)util::SignalPidfd(fd, SIGTERM);
  if (util::WaitPidfd(fd, util::Background(), kStdioRelayStopGrace)) return true;
  (void)util::SignalPidfd(fd, SIGKILL);
  if (util::WaitPidfd(fd, util::Background(), kStdioRelayKillWait)) return true;
  return errord::Errorf("stdio relay pid %d of %s did not exit after SIGKILL", pid, bundleDir);
}

std::vector<stdioRelayProcess> findStdioRelays(const std::string& relayBinary,
                                               const std::string& sandboxRoot) {
  const std::string root = util::CleanPath(sandboxRoot);
  const std::string program = util::Base(util::CleanPath(relayBinary));
  std::vector<stdioRelayProcess> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    auto args = common::ProcessArgs(pid);
    if (!args || util::Base(util::CleanPath((*args)[0])) != program) continue;
    for (size_t i = 0; i + 1 < args->size(); ++i) {
      if ((*args)[i] != kBundleFlag) continue;
      const std::string bundle = util::CleanPath((*args)[i + 1]);
      if (util::Dir(bundle) == root && util::Base(bundle) != "." && util::Base(bundle) != "/") {
        found.push_back({.Pid = pid, .ID = util::Base(bundle), .Bundle = bundle});
      }
      break;
    }
  }
  return found;
}

}  // namespace corvalod::runtime::runsc

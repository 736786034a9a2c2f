// Finding and ending a runsc sandbox's stdio relay (the program the client starts at create, see
// client.h). The relay runs apart from the daemon, so the bundle records its pid in
// "stdio-relay.pid": the pid of the process that relays, not of the one the client started,
// which forks it away. The relay's command line names its bundle ("--bundle"), so a pid found
// again is believed only while it is still the relay of that bundle, and it is signalled through
// a pidfd opened before that check: a pid that another process took is never hit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errord/errord.h"

namespace corvalod::runtime::runsc {

// The relay's pid file in the bundle directory.
inline constexpr char kStdioRelayPidFile[] = "stdio-relay.pid";
// How long a relay sent SIGTERM has to write out what it read before it is killed.
inline constexpr std::chrono::seconds kStdioRelayStopGrace{1};
// How long a killed relay may take to be gone; one still there after it keeps its bundle.
inline constexpr std::chrono::seconds kStdioRelayKillWait{5};

// The pid the pid file of `bundleDir` records; nullopt when it is missing or invalid.
std::optional<pid_t> recordedStdioRelay(const std::string& bundleDir);

// Whether `pid` is the stdio relay `relayBinary` of `bundleDir` (a zombie is not).
bool stdioRelayProcessMatches(pid_t pid, const std::string& relayBinary,
                              const std::string& bundleDir);

// Ends the relay `pid` of `bundleDir`, once a pidfd shows it is that relay: SIGTERM (it writes
// out what it has read and ends), SIGKILL when it is still there kStdioRelayStopGrace later, then
// waits until it is gone. False when `pid` is no relay of that bundle: nothing is signalled. Fails
// when the relay is still there kStdioRelayKillWait after SIGKILL.
[[nodiscard]] errord::Result<bool> endStdioRelay(const std::string& relayBinary,
                                                 const std::string& bundleDir, pid_t pid);

// One relay to end: its pid and the bundle it must be the relay of.
struct stdioRelayTarget {
  pid_t Pid = -1;
  std::string Bundle;
};
// endStdioRelay for each target, at once: every one is sent SIGTERM before any wait, and the
// waits share their deadlines, so the whole takes no longer than one relay would. The answers
// are in the order of `targets`.
std::vector<errord::Result<bool>> endStdioRelays(const std::string& relayBinary,
                                                 const std::vector<stdioRelayTarget>& targets);

// A running relay of `relayBinary` whose bundle is a directory of `sandboxRoot`.
struct stdioRelayProcess {
  pid_t Pid = -1;
  std::string ID;      // the bundle's name: the sandbox's identifier
  std::string Bundle;  // as the relay's command line names it
};
// Every such relay, found through /proc.
std::vector<stdioRelayProcess> findStdioRelays(const std::string& relayBinary,
                                               const std::string& sandboxRoot);

}  // namespace corvalod::runtime::runsc

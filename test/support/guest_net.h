// Network probes for tests of the daemon's networking: small python3 clients run inside a
// sandbox's network namespace (or another one the test made), so that their traffic takes the
// sandbox's own road through its endpoint, the bridge and the NAT backend.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "test/support/temp_dir.h"

namespace corvalod::testsupport {

// The network namespace of process `pid`, as a path for NetNS arguments below.
std::string NetNSOf(int64_t pid);

// Runs python3 -c `script` with `args` in the network namespace at `netns` (a path such as
// NetNSOf(pid) or "/run/netns/NAME"; empty: the caller's own); its output, trimmed.
std::string PythonIn(const std::string& netns, const std::string& script,
                     const std::vector<std::string>& args);

// A TCP connection from `netns` to ip:port within 1.5 s, which sends `payload` once it is
// accepted: "ok", "timeout" (the SYN went unanswered), "refused" or "error ...".
std::string ConnectFrom(const std::string& netns, const std::string& ip, int port,
                        const std::string& payload = "");

// One UDP datagram `payload` from `netns` to ip:port.
void SendUDPFrom(const std::string& netns, const std::string& ip, int port,
                 const std::string& payload);

// Asks the name server at `server` port 53 from `netns` for the A records of `name` over UDP,
// three tries of 3 s each: "rcode=N a.b.c.d/ttl ..." or "timeout".
std::string ResolveFrom(const std::string& netns, const std::string& server,
                        const std::string& name);

// Whether `pid` runs (a zombie does not: a sandbox's process is no child of the test, and its
// reaper may be slow).
bool ProcessRunning(int64_t pid);

// For a test inside RunIsolated: an outside network behind the veth "ext0", which carries
// `hostAddress`/24, towards a namespace of the test's, /run/netns/<name>, whose end "eth0"
// carries `peerAddress`/24 and is the gateway of the default route; IPv4 forwarding on. A step
// that fails fails the test.
void MakeOutsideNetwork(const std::string& name, const std::string& hostAddress,
                        const std::string& peerAddress);

// The configuration of a daemon whose stand-in runtime ("runsc") runs each sandbox behind its
// TAP, with access control on and `backend` as NAT backend: the range 10.213.0.1/22 (the proxy
// answers on 10.213.0.1), at most 4 sandboxes, no cgroups, a pool of one TAP, `resolvConf` as
// the resolver file. The daemon needs CORVALOD_STANDIN_GUEST set to the stand-in guest.
std::string StandinNetworkConfig(const TempDir& dir, const std::string& backend,
                                 const std::string& resolvConf);

// The pid a sandbox's command writes to `path` (as StandinGuestRequest's does), waited for up to 20 s; 0 when none came.
int64_t AwaitPidFile(const std::string& path);

// Repeats `probe` every 200 ms until it returns `want` or `limit` has passed; the last answer.
std::string AwaitAnswer(const std::function<std::string()>& probe, const std::string& want,
                        std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace corvalod::testsupport

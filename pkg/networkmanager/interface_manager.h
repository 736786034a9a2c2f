// The interface pool as the rest of the daemon calls it.
//
// A lease is the JSON text of a NetResource (netresource.h); that text is also the lease's key in
// every operation. Pooled endpoints are TAP devices on the sandbox bridge, kept ready so a start
// does not wait for their creation; runc sandboxes get an endpoint of their own instead (a veth
// pair into a named network namespace), whose lease has Lifecycle "ephemeral".
//
// Every operation may be called from any task at the same time as any other; the pool guards its
// own state. Callers hold the pool as an InterfaceManager, so tests can put a fake in its place.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "pkg/errord/errord.h"

namespace corvalod::networkmanager {

class InterfaceManager {
 public:
  virtual ~InterfaceManager() = default;

  // Hands out a pooled TAP endpoint, now in use: an idle one when there is one, otherwise one the
  // pool's worker creates. ErrUnavailable after ShutDown; ErrResourceExhausted when the pool
  // already holds its maximum.
  [[nodiscard]] virtual errord::Result<std::string> Allocate() = 0;

  // Creates an endpoint of the sandbox's own (runc only); its lease has Lifecycle "ephemeral". The
  // identifier is the checked type, so the namespace it names is always one path component.
  [[nodiscard]] virtual errord::Result<std::string> AllocateEphemeral(
      const config::SandboxID& sandbox_id) = 0;

  // Allocate and AllocateEphemeral with the lease record handed to the metadata store without
  // waiting for the disk: it goes out with the next store commit of the process, at the latest in
  // FlushLeases. A caller that records the endpoint's holder where a restart reads it calls
  // FlushLeases first.
  [[nodiscard]] virtual errord::Result<std::string> AllocateDeferred() { return Allocate(); }
  [[nodiscard]] virtual errord::Result<std::string> AllocateEphemeralDeferred(
      const config::SandboxID& sandbox_id) {
    return AllocateEphemeral(sandbox_id);
  }
  // Returns once every lease the deferred forms handed out is durable, or with the store's error.
  [[nodiscard]] virtual errord::Error FlushLeases() { return {}; }

  // Takes a leased endpoint's device down and keeps it leased. A lease not in use is ignored.
  [[nodiscard]] virtual errord::Error Deactivate(const std::string& lease) = 0;

  // Takes a leased endpoint's device down and returns it to the idle pool. A lease not in use is
  // ignored; a text that does not decode gives "parse net resource for recycle: %w".
  [[nodiscard]] virtual errord::Error Recycle(const std::string& lease) = 0;

  // Ends a lease the normal way: an ephemeral endpoint is destroyed, a pooled one recycled.
  [[nodiscard]] virtual errord::Error Release(const std::string& lease) = 0;

  // Ends a lease and destroys its device instead of reusing it; the pool's count drops by one.
  // When destroying fails the lease stays in use and the error is returned.
  [[nodiscard]] virtual errord::Error Discard(const std::string& lease) = 0;

  // Copies of the leased texts (no order) and of the idle queue (queue order).
  virtual std::pair<std::vector<std::string>, std::vector<std::string>> Status() = 0;

  // How many more endpoints the allocations would hand out now without failing at the limit
  // (never more than they would); 0 when the pool cannot tell.
  virtual int64_t LeaseHeadroom() const { return 0; }

  // interface_cache_size.
  virtual int64_t CacheSizeLimit() const = 0;

  // The bridge's IPv4 address: every sandbox's gateway and the access-control DNS proxy's
  // address. It never changes after construction.
  virtual std::string BridgeIp() const = 0;

  // Stops the pool; runs once, later calls return the first call's result.
  [[nodiscard]] virtual errord::Error ShutDown() = 0;
};

}  // namespace corvalod::networkmanager

// The node-resource module as the service calls it.
//
// The module reports the node's capacity for sandboxes on a Unix socket. Besides that report, the
// service uses it to hold transient memory reservations: memory set aside for the length of one
// operation (a Firecracker checkpoint or restore needs headroom on top of the sandbox's limit),
// which the module subtracts from the memory it reports until the reservation is released.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "pkg/errord/errord.h"

namespace corvalod::resourcemanager {

// The answer of ReserveTransientMemory. `release` removes the reservation (it may be called more
// than once; only the first call does anything); it does nothing when the reservation was refused.
struct TransientMemoryReservation {
  std::function<void()> release;
  bool granted = false;
};

class Module {
 public:
  virtual ~Module() = default;

  // Listens on the module's socket and starts the periodic refresh; returns at once.
  [[nodiscard]] virtual errord::Error Start() = 0;
  // True when the last capacity refresh is less than 30 s old.
  virtual bool Healthy() const = 0;
  // Ends the refresh and the endpoint; runs once, later calls only wait.
  virtual void Stop() = 0;

  // Reserves `bytes` for `owner`. Refused when the owner is empty, the bytes are not positive, the
  // owner already holds a reservation, or the memory left after the current reservations is
  // smaller than `bytes`.
  [[nodiscard]] virtual TransientMemoryReservation ReserveTransientMemory(const std::string& owner,
                                                                          int64_t bytes) = 0;
  // Removes the owner's reservation; an owner without one, or an empty owner, is ignored.
  virtual void ReleaseTransientMemory(const std::string& owner) = 0;
};

}  // namespace corvalod::resourcemanager

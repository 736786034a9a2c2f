// Element changes of ipset sets through the kernel's ipset netlink protocol: one socket, and the
// changes of one call sent together and acknowledged one by one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errord/errord.h"

namespace corvalod::networkacl {

// One element of a "hash:ip" set with timeouts: added (or, when present, given the new timeout),
// or deleted. Neither an add of a present element nor a delete of a missing one is a failure.
struct ipsetElement {
  std::string set;
  std::array<uint8_t, 4> ip{};
  uint32_t timeoutSeconds = 0;  // the element's own timeout; unused by a delete
  bool remove = false;

  bool operator==(const ipsetElement&) const = default;
};

class ipsetElements {
 public:
  virtual ~ipsetElements() = default;
  // Applies every change, in order; the first failure is returned once all were attempted.
  [[nodiscard]] virtual errord::Error Apply(const std::vector<ipsetElement>& elements) = 0;
};

// The netlink client, in the calling thread's network namespace. Fails when the kernel refuses
// the protocol (no ipset module, no permission), so that the caller can fall back to the program.
[[nodiscard]] errord::Result<std::unique_ptr<ipsetElements>> newNetlinkIPSetElements();

// The ipset program's command words of each change ("add S A timeout N -exist", "del S A -exist").
std::vector<std::vector<std::string>> ipsetElementCommands(const std::vector<ipsetElement>& elements);

}  // namespace corvalod::networkacl

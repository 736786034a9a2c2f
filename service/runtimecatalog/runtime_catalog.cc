/*
 * Resolves a runtime's traits from a static table built once out of the runtime packages, a
 * handler's own declaration taking precedence. An unknown name yields default traits, not an
 * error.
 */
#include "service/runtimecatalog/runtime_catalog.h"

#include "pkg/runtime/firecracker/traits.h"
#include "pkg/runtime/kata/traits.h"
#include "pkg/runtime/runc/traits.h"
#include "pkg/runtime/runsc/traits.h"

namespace corvalod::server {

const std::vector<runtime::Traits>& knownRuntimes() {
  static const std::vector<runtime::Traits> known = {
      runtime::runc::kTraits,
      runtime::kata::kTraits,
      runtime::runsc::kTraits,
      runtime::firecracker::kTraits,
  };
  return known;
}

runtime::Traits runtimeTraits(std::string_view runtimeName, const runtime::Handler* handler) {
  if (const auto* declared = runtime::As<runtime::TraitsProvider>(handler)) {
    return declared->RuntimeTraits();
  }
  for (const auto& traits : knownRuntimes()) {
    if (traits.Name == runtimeName) return traits;
  }
  return {};
}

// The first entry marked Default wins; with none marked the view is empty. It refers to the static
// table, not to a copy.
std::string_view defaultRuntime() {
  for (const auto& traits : knownRuntimes()) {
    if (traits.Default) return traits.Name;
  }
  return {};
}

}  // namespace corvalod::server

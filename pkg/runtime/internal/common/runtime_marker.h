// The marker that records in a sandbox's bundle directory which runtime owns it.
#pragma once

#include <string>

#include "pkg/errord/errord.h"

namespace corvalod::runtime::common {

// The marker's file name in a bundle directory.
inline constexpr char kRuntimeMarkerFile[] = "runtime.json";

// Writes "runtime.json" in `bundle_path` as the compact JSON object {"runtime":"<name>"} with no
// trailing newline and mode 0644, replacing any earlier marker whole. Errors are returned
// unwrapped.
[[nodiscard]] errord::Error WriteSandboxRuntimeMarker(const std::string& bundle_path,
                                                      const std::string& runtime_name);

}  // namespace corvalod::runtime::common

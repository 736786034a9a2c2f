// The marker that records in a sandbox's bundle directory which runtime owns it.
#pragma once

#include <string>

#include "pkg/errord/errord.h"

namespace corvalod::runtime::common {

// The marker's file name in a bundle directory.
inline constexpr char kRuntimeMarkerFile[] = "runtime.json";

// Writes "runtime.json" in `bundle_path` as the compact JSON object {"runtime":"<name>"} with no
// trailing newline and mode 0644, replacing any earlier marker whole. Errors are returned
// unwrapped. Without `durable` the file is not synced to disk: a restart of the daemon still sees
// it, a crash of the host may lose it (for a runtime whose sandboxes a host crash ends, and that
// needs the marker of a running sandbox only).
[[nodiscard]] errord::Error WriteSandboxRuntimeMarker(const std::string& bundle_path,
                                                      const std::string& runtime_name,
                                                      bool durable = true);

}  // namespace corvalod::runtime::common

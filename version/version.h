// The daemon's version text and the toolchain it was built with, fixed at build time.
#pragma once

#include <string_view>

namespace corvalod::version {

// The stored text of the version file with surrounding white space removed ("v0.1.0").
extern const std::string_view Version;
// The build toolchain's version string ("gcc 12.2.0").
extern const std::string_view ToolchainVersion;
// The name the version block prints before the toolchain version.
inline constexpr std::string_view ToolchainLabel = "C++ toolchain";

}  // namespace corvalod::version

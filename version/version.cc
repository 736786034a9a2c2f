/*
 * Defines the version constants, which get external linkage from the header's extern declarations,
 * despite being const.
 */
#include "version/version.h"

#include "version_text.h"

namespace corvalod::version {

const std::string_view Version = CORVALOD_VERSION_TEXT;

#if defined(__clang__)
const std::string_view ToolchainVersion = "clang " __clang_version__;
#else
const std::string_view ToolchainVersion = "gcc " __VERSION__;
#endif

}  // namespace corvalod::version

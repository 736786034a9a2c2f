// The check that a helper program a runtime starts (runc, its shim, the stdio relay) is there.
#pragma once

#include <string>

#include "pkg/errord/errord.h"

namespace corvalod::runtime::common {

// Success when `path` names (through links) a regular file with an execute bit; otherwise
// "<description> <path>: stat <path>: <errno text>" or "<description> <path> is not an executable
// regular file".
[[nodiscard]] errord::Error validateExecutable(const std::string& path,
                                               const std::string& description);

}  // namespace corvalod::runtime::common

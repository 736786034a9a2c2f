// The runtimes this build knows, and the traits of a runtime by name: what the service checks a
// request against, so that nothing above the runtime packages tells them apart by name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/runtime/runtime.h"

namespace corvalod::server {

// The traits of every runtime package linked in.
const std::vector<runtime::Traits>& knownRuntimes();

// The traits of `runtimeName`: those its loaded `handler` declares (a runtime::TraitsProvider),
// else those of the known runtime of that name, else the defaults of a runtime that declares
// nothing. The Name of the last is empty.
runtime::Traits runtimeTraits(std::string_view runtimeName,
                              const runtime::Handler* handler = nullptr);

// The runtime of a request that names none.
std::string_view defaultRuntime();

}  // namespace corvalod::server

// The Kata runtime's traits: it always starts from its built-in base specification.
#pragma once

#include "pkg/runtime/runtime.h"

namespace corvalod::runtime::kata {

inline constexpr Traits kTraits{
    .Name = "kata",
    .BaseSpecFromConfig = false,
};

}  // namespace corvalod::runtime::kata

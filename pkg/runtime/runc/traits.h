// The runc runtime's traits: its sandboxes live in network namespaces of their own, outside
// network access control; it alone hands the host's KVM device in, and its container identifiers
// are file names below its state root.
#pragma once

#include "pkg/runtime/runtime.h"

namespace corvalod::runtime::runc {

inline constexpr Traits kTraits{
    .Name = "runc",
    .AccessControl = false,
    .Endpoint = EndpointKind::OwnNamespace,
    .KVM = true,
    .NeedsFilestore = true,
    .IDPunctuation = "_+-.",
};

}  // namespace corvalod::runtime::runc

// The daemon's API messages and service, generated from sandbox-api.proto.
//
// Inside namespace corvalod write v1::StartRequest: a bare runtime::v1 would resolve to the
// runtime package of this project.
#pragma once

#include "api/runtime/v1/sandbox-api.grpc.pb.h"
#include "api/runtime/v1/sandbox-api.pb.h"

namespace corvalod {
namespace v1 = ::runtime::v1;
}  // namespace corvalod

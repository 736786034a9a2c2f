// The gRPC forms of the error library: status errors and the status a method answers with.
// Link corvalod_errord_grpc to use them.
#pragma once

#include <grpcpp/support/status.h>

#include "pkg/errord/errord.h"

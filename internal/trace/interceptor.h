// The interceptor that every unary call of the daemon passes: it gives the call a trace
// identifier, logs the request at debug level (credentials masked), times the call and counts its
// outcome.
//
// The SandboxService binding runs InjectTraceInterceptor itself (BindingOptions::interceptor), so
// the handlers see the identifier in their context. The standard health service is gRPC's own and
// cannot be handed a context; NewHealthCheckInterceptorFactory observes its Check through the
// server's interceptor chain, with the same log line and metrics.
#pragma once

#include <memory>
#include <string_view>

#include <google/protobuf/message.h>
#include <grpcpp/support/server_interceptor.h>

#include "api/runtime/v1/service_base.h"
#include "internal/util/context.h"
#include "pkg/errord/errord.h"

namespace corvalod::trace {

inline constexpr std::string_view kHealthCheckFullMethod = "/grpc.health.v1.Health/Check";

// The part of a full method name after its last "/" ("Start", "Check"); a name without "/" whole.
std::string_view NameOfMethod(std::string_view full_method);

// Runs `handler` with a context that carries the call's trace identifier under "TRACEID" (the
// context's own text value when it has one, else a new one) and returns its error unchanged.
[[nodiscard]] errord::Error InjectTraceInterceptor(const util::Context& ctx,
                                                   const google::protobuf::Message& req,
                                                   const api::UnaryServerInfo& info,
                                                   const api::UnaryHandler& handler);

// For grpc::ServerBuilder::experimental().SetInterceptorCreators: observes the standard health
// service's unary Check. Every other method is left alone.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
NewHealthCheckInterceptorFactory();

}  // namespace corvalod::trace

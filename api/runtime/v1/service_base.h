// The gRPC binding of runtime.v1.SandboxService.
//
// The daemon implements the eight methods on top of UnimplementedSandboxServiceServer, overriding
// those it provides; each method takes the call's context and the decoded request and returns the
// response or an error. RegisterSandboxServiceServer puts the implementation on a server builder
// behind an adapter that
//   - derives the call's util::Context from the grpc::ServerContext: it carries the call's deadline
//     and is cancelled when the client cancels or goes away;
//   - runs every call through the unary interceptor, when one is given, with the full method name;
//   - turns the returned error into the call's status (errord::ToStatus: a gRPC status passes as it
//     is, the context's own end gives CANCELLED or DEADLINE_EXCEEDED, anything else UNKNOWN with
//     the error's text). A response returned beside an error is not sent.
// A request that does not decode is refused by gRPC before any of this runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <google/protobuf/message.h>
#include <grpcpp/server_builder.h>

#include "api/runtime/v1/api.h"
#include "internal/util/context.h"
#include "pkg/errord/errord.h"
#include "pkg/errord/grpc.h"

namespace corvalod::api {

inline constexpr std::string_view kSandboxServiceName = "runtime.v1.SandboxService";

// Full method names, in the order of the service descriptor.
inline constexpr std::string_view kStartFullMethod = "/runtime.v1.SandboxService/Start";
inline constexpr std::string_view kCheckpointFullMethod = "/runtime.v1.SandboxService/Checkpoint";
inline constexpr std::string_view kDeleteFullMethod = "/runtime.v1.SandboxService/Delete";
inline constexpr std::string_view kWaitFullMethod = "/runtime.v1.SandboxService/Wait";
inline constexpr std::string_view kListFullMethod = "/runtime.v1.SandboxService/List";
inline constexpr std::string_view kStatsFullMethod = "/runtime.v1.SandboxService/Stats";
inline constexpr std::string_view kListAvailableRuntimesFullMethod =
    "/runtime.v1.SandboxService/ListAvailableRuntimes";
inline constexpr std::string_view kSetNetworkPolicyFullMethod =
    "/runtime.v1.SandboxService/SetNetworkPolicy";

// What a unary interceptor learns about the call it wraps.
struct UnaryServerInfo {
  const void* server = nullptr;  // the implementation object
  std::string_view full_method;  // e.g. "/runtime.v1.SandboxService/Start"
};

// The rest of the call: runs the implementation's method with `ctx` and `req` and keeps the
// response for the client. `req` must be the method's request type; anything else fails the call
// with INTERNAL.
using UnaryHandler =
    std::function<errord::Error(const util::Context& ctx, const google::protobuf::Message& req)>;

// Wraps every call; calls `handler` (normally once) and returns what the call answers.
using UnaryServerInterceptor = std::function<errord::Error(
    const util::Context& ctx, const google::protobuf::Message& req, const UnaryServerInfo& info,
    const UnaryHandler& handler)>;

// The base of every implementation: each method answers UNIMPLEMENTED ("method Start not
// implemented" and so on) until the implementation overrides it. Safe for concurrent calls.
class UnimplementedSandboxServiceServer {
 public:
  virtual ~UnimplementedSandboxServiceServer() = default;

  virtual errord::Result<v1::StartResponse> Start(const util::Context& ctx,
                                                  const v1::StartRequest& req);
  virtual errord::Result<v1::CheckpointResponse> Checkpoint(const util::Context& ctx,
                                                            const v1::CheckpointRequest& req);
  virtual errord::Result<v1::DeleteResponse> Delete(const util::Context& ctx,
                                                    const v1::DeleteRequest& req);
  virtual errord::Result<v1::WaitResponse> Wait(const util::Context& ctx,
                                                const v1::WaitRequest& req);
  virtual errord::Result<v1::ListSandboxesResponse> List(const util::Context& ctx,
                                                         const v1::ListSandboxesRequest& req);
  virtual errord::Result<v1::StatsResponse> Stats(const util::Context& ctx,
                                                  const v1::StatsRequest& req);
  virtual errord::Result<v1::ListAvailableRuntimesResponse> ListAvailableRuntimes(
      const util::Context& ctx, const v1::ListAvailableRuntimesRequest& req);
  virtual errord::Result<v1::SetNetworkPolicyResponse> SetNetworkPolicy(
      const util::Context& ctx, const v1::SetNetworkPolicyRequest& req);
};

// The server interface: every implementation derives from the base.
using SandboxServiceServer = UnimplementedSandboxServiceServer;

struct BindingOptions {
  // The server's unary interceptor; none calls the implementation directly.
  UnaryServerInterceptor interceptor;
  // How soon a call in flight is first checked for a client's cancellation. Each check takes locks
  // of the gRPC core, so a call still running is checked again at waits that double up to eight
  // intervals: a young call's cancellation is seen within one interval, a long call's within eight.
  std::chrono::milliseconds cancel_poll_interval{100};
};

// Registers `impl` (not owned) on `builder`. The returned service must outlive the server built
// from `builder`; `impl` must outlive the returned service.
[[nodiscard]] std::unique_ptr<grpc::Service> RegisterSandboxServiceServer(
    grpc::ServerBuilder& builder, SandboxServiceServer* impl, BindingOptions options = {});

}  // namespace corvalod::api

// The client's connection to the daemon: one gRPC channel on the API socket, and the errors of
// its calls as the client prints them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "api/runtime/v1/api.h"
#include "cmd/corvalodctl/cli.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "pkg/errord/errord.h"

namespace corvalod::ctl {

// The name of a gRPC status code ("INVALID_ARGUMENT"), or its number.
std::string CodeName(grpc::StatusCode code);

class Connection {
 public:
  // Checks that a daemon listens on `socket` (a plain connect first, so a missing socket, a
  // refused connection and a permission the caller lacks each say so, with the socket and where
  // its path came from), then opens the channel.
  [[nodiscard]] static errord::Result<std::unique_ptr<Connection>> Dial(const std::string& socket,
                                                                        SocketSource source);

  v1::SandboxService::Stub& api() { return *api_; }
  grpc::health::v1::Health::Stub& health() { return *health_; }

  // A context whose call ends after `timeout`.
  static std::unique_ptr<grpc::ClientContext> Context(std::chrono::milliseconds timeout);

  // A failed call: "<what>: <CODE>: <the daemon's message>", and the socket when the call did not
  // reach the daemon.
  errord::Error CallError(std::string_view what, const grpc::Status& status) const;

 private:
  Connection(std::string socket, std::shared_ptr<grpc::Channel> channel);

  std::string socket_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v1::SandboxService::Stub> api_;
  std::unique_ptr<grpc::health::v1::Health::Stub> health_;
};

}  // namespace corvalod::ctl

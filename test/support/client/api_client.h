// A test client of the daemon's API on a Unix socket: every SandboxService method, the standard
// health service's Check, and raw calls with arbitrary request bytes.
//
//   auto client = testsupport::ApiClient::Dial(dir.Sub("api.sock"));
//   auto reply = (*client)->Stats(req);            // reply.status, reply.response
//   auto stats = (*client)->Stats(req).Result();   // errord::Result<v1::StatsResponse>
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "api/runtime/v1/api.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "pkg/errord/errord.h"
#include "pkg/errord/grpc.h"

namespace corvalod::testsupport {

struct CallOptions {
  // The call's deadline, from the moment it is made.
  std::optional<std::chrono::milliseconds> timeout;
  // Cancel the call from the client side after this long.
  std::optional<std::chrono::milliseconds> cancel_after;
};

template <typename Resp>
struct Reply {
  grpc::Status status;
  Resp response;

  bool ok() const { return status.ok(); }
  errord::Result<Resp> Result() const {
    if (!status.ok()) return errord::Unexpected(errord::Error::FromStatus(status));
    return response;
  }
};

// Calls `call` (a function returning a Reply) again while the answer is UNAVAILABLE, as the
// daemon answers until its recovery has finished: `calls` times at the most, 50 ms apart.
template <typename Call>
auto RetryWhileUnavailable(Call call, int calls = 200) {
  auto reply = call();
  for (int i = 1; i < calls && reply.status.error_code() == grpc::StatusCode::UNAVAILABLE; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reply = call();
  }
  return reply;
}

class ApiClient {
 public:
  // Connects to "unix:<socket_path>" and waits up to `connect_timeout` for the channel to be ready.
  static errord::Result<std::unique_ptr<ApiClient>> Dial(
      const std::string& socket_path,
      std::chrono::milliseconds connect_timeout = std::chrono::seconds(5));

  Reply<v1::StartResponse> Start(const v1::StartRequest& req, const CallOptions& opts = {});
  Reply<v1::CheckpointResponse> Checkpoint(const v1::CheckpointRequest& req,
                                           const CallOptions& opts = {});
  Reply<v1::DeleteResponse> Delete(const v1::DeleteRequest& req, const CallOptions& opts = {});
  Reply<v1::WaitResponse> Wait(const v1::WaitRequest& req, const CallOptions& opts = {});
  Reply<v1::ListSandboxesResponse> List(const v1::ListSandboxesRequest& req,
                                        const CallOptions& opts = {});
  Reply<v1::StatsResponse> Stats(const v1::StatsRequest& req, const CallOptions& opts = {});
  Reply<v1::ListAvailableRuntimesResponse> ListAvailableRuntimes(
      const v1::ListAvailableRuntimesRequest& req = {}, const CallOptions& opts = {});
  Reply<v1::SetNetworkPolicyResponse> SetNetworkPolicy(const v1::SetNetworkPolicyRequest& req,
                                                       const CallOptions& opts = {});

  // grpc.health.v1.Health/Check; "" asks for the server as a whole.
  Reply<grpc::health::v1::HealthCheckResponse> Check(const std::string& service = "",
                                                     const CallOptions& opts = {});

  // Sends `body` as the request of `full_method` ("/runtime.v1.SandboxService/Start") without
  // encoding it; the response comes back as raw bytes.
  Reply<std::string> CallRaw(std::string_view full_method, const std::string& body,
                             const CallOptions& opts = {});

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  explicit ApiClient(std::shared_ptr<grpc::Channel> channel);

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v1::SandboxService::Stub> stub_;
  std::unique_ptr<grpc::health::v1::Health::Stub> health_;
};

// The identifiers of the sandboxes the daemon lists, in the order of its answer; none when the
// List call fails.
std::vector<std::string> ListedIds(ApiClient& client);

}  // namespace corvalod::testsupport

/*
 * Sends the daemon's calls over one shared channel and returns status and response together. Dial
 * makes the channel and hands out a client only once it is connected. The typed methods, Check and
 * CallRaw all pass a small function to Do, which owns the call's context and lets CallScope apply
 * the deadline and the cancellation around it. Calls block until they finish, and errors come back
 * in the reply's status.
 */
#include "test/support/client/api_client.h"
#include "pkg/errord/grpc.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>

namespace corvalod::testsupport {
namespace {

// Applies the options to `ctx` for the duration of one call: the deadline at once, the
// cancellation from a thread that ends with the call.
class CallScope {
 public:
  // The two options work independently and the earlier one ends the call: a timeout of 1000 ms
  // with cancel_after of 100 ms cancels after about 100 ms. The thread captures `this` and `ctx`,
  // so both must stay in place until it is joined.
  CallScope(grpc::ClientContext* ctx, const CallOptions& opts) {
    if (opts.timeout) ctx->set_deadline(std::chrono::system_clock::now() + *opts.timeout);
    if (opts.cancel_after) {
      canceller_ = std::jthread([ctx, after = *opts.cancel_after, this](std::stop_token st) {
        std::unique_lock lock(mu_);
        // The predicate is always false, so the wait ends only by time or by a stop request and
        // returns false either way. The stop_requested check tells them apart, so that a call
        // which has already finished is not cancelled.
        if (!cv_.wait_for(lock, st, after, [] { return false; }) && !st.stop_requested()) {
          ctx->TryCancel();
        }
      });
    }
  }
  // Wakes the canceller early and waits for it, so a call that returns quickly does not sit out
  // the rest of cancel_after.
  ~CallScope() {
    if (canceller_.joinable()) {
      canceller_.request_stop();
      canceller_.join();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  // Declared after the mutex and condition variable its thread uses, so it is destroyed before
  // them.
  std::jthread canceller_;
};

template <typename Resp, typename Call>
Reply<Resp> Do(const CallOptions& opts, Call call) {
  grpc::ClientContext ctx;
  Reply<Resp> reply;
  // Declared after `ctx`, so it is destroyed first: the canceller thread is joined while the
  // context it may cancel still exists.
  CallScope scope(&ctx, opts);
  reply.status = call(&ctx, &reply.response);
  return reply;
}

}  // namespace

// The stubs are built from channel_ and not from the parameter, which has been moved from by then.
// This relies on channel_ being declared first in the class.
ApiClient::ApiClient(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)),
      stub_(v1::SandboxService::NewStub(channel_)),
      health_(grpc::health::v1::Health::NewStub(channel_)) {}

errord::Result<std::unique_ptr<ApiClient>> ApiClient::Dial(
    const std::string& socket_path, std::chrono::milliseconds connect_timeout) {
  auto channel = grpc::CreateChannel("unix:" + socket_path, grpc::InsecureChannelCredentials());
  // Creating a channel does not connect it. This wait starts the connection and turns a daemon
  // that is not listening into an error here and not in the first call.
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + connect_timeout)) {
    return errord::Unexpected(errord::Errorf("dial %s: not connected within %v", socket_path,
                                             connect_timeout));
  }
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<ApiClient>(new ApiClient(std::move(channel)));
}

#define CORVALOD_API_CLIENT_METHOD(Method, Req, Resp)                                \
  Reply<v1::Resp> ApiClient::Method(const v1::Req& req, const CallOptions& opts) {  \
    return Do<v1::Resp>(opts, [&](grpc::ClientContext* ctx, v1::Resp* resp) {      \
      return stub_->Method(ctx, req, resp);                                         \
    });                                                                             \
  }

CORVALOD_API_CLIENT_METHOD(Start, StartRequest, StartResponse)
CORVALOD_API_CLIENT_METHOD(Checkpoint, CheckpointRequest, CheckpointResponse)
CORVALOD_API_CLIENT_METHOD(Delete, DeleteRequest, DeleteResponse)
CORVALOD_API_CLIENT_METHOD(Wait, WaitRequest, WaitResponse)
CORVALOD_API_CLIENT_METHOD(List, ListSandboxesRequest, ListSandboxesResponse)
CORVALOD_API_CLIENT_METHOD(Stats, StatsRequest, StatsResponse)
CORVALOD_API_CLIENT_METHOD(ListAvailableRuntimes, ListAvailableRuntimesRequest,
                           ListAvailableRuntimesResponse)
CORVALOD_API_CLIENT_METHOD(SetNetworkPolicy, SetNetworkPolicyRequest, SetNetworkPolicyResponse)

#undef CORVALOD_API_CLIENT_METHOD

Reply<grpc::health::v1::HealthCheckResponse> ApiClient::Check(const std::string& service,
                                                              const CallOptions& opts) {
  grpc::health::v1::HealthCheckRequest req;
  req.set_service(service);
  return Do<grpc::health::v1::HealthCheckResponse>(
      opts, [&](grpc::ClientContext* ctx, grpc::health::v1::HealthCheckResponse* resp) {
        return health_->Check(ctx, req, resp);
      });
}

Reply<std::string> ApiClient::CallRaw(std::string_view full_method, const std::string& body,
                                      const CallOptions& opts) {
  return Do<std::string>(opts, [&](grpc::ClientContext* ctx, std::string* out) {
    grpc::Slice slice(body);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    // The method name is kept as a C string pointer, while a string_view need not end in NUL. This
    // copy supplies the NUL and outlives the blocking call.
    const std::string method(full_method);
    // With ByteBuffer on both sides no protobuf encoding or parsing takes place, so malformed
    // requests reach the server as they are.
    grpc::Status status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        channel_.get(), grpc::internal::RpcMethod(method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC),
        ctx, request, &response);
    if (status.ok()) {
      std::vector<grpc::Slice> slices;
      if (response.Valid() && response.Dump(&slices).ok()) {
        // A response may be split over several slices, which are joined in order.
        for (const auto& s : slices) out->append(reinterpret_cast<const char*>(s.begin()), s.size());
      }
    }
    return status;
  });
}

std::vector<std::string> ListedIds(ApiClient& client) {
  std::vector<std::string> ids;
  // No deadline is set, so this blocks for as long as the daemon holds the call.
  auto listed = client.List({});
  if (!listed.ok()) return ids;
  for (const auto& sb : listed.response.sandboxes()) ids.push_back(sb.id());
  return ids;
}

}  // namespace corvalod::testsupport

#include "api/runtime/v1/service_base.h"
#include "pkg/errord/grpc.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <grpcpp/server_context.h>

namespace corvalod::api {
namespace {

// How close to its deadline a client's cancellation is taken for the deadline itself.
constexpr auto kDeadlineSlack = std::chrono::milliseconds(250);

errord::Error Unimplemented(const char* method) {
  return errord::Error::FromStatus(grpc::Status(
      grpc::StatusCode::UNIMPLEMENTED, std::string("method ") + method + " not implemented"));
}

// The synchronous gRPC API tells a handler of the client's cancellation only when it asks
// (ServerContext::IsCancelled), so one thread asks for every call in flight and cancels the call's
// context. Asking is not cheap (each question plucks the call's completion queue, taking its
// locks), and a burst holds many calls open for seconds: a call is asked one interval after it
// came, and then after a wait that doubles up to kMaxCancelPollFactor intervals, so that a young
// call's cancellation is seen within an interval and a long call's within a few.
constexpr int kMaxCancelPollFactor = 8;

class CancelWatcher {
 public:
  explicit CancelWatcher(std::chrono::milliseconds interval)
      : interval_(interval), thread_([this](std::stop_token st) { Run(st); }) {}
  ~CancelWatcher() {
    thread_.request_stop();
    thread_.join();
  }
  CancelWatcher(const CancelWatcher&) = delete;
  CancelWatcher& operator=(const CancelWatcher&) = delete;

  // While the returned watch lives, `cancel` is called once the client has cancelled the call.
  class Watch {
   public:
    Watch(CancelWatcher* w, uint64_t id) : w_(w), id_(id) {}
    ~Watch() { w_->Remove(id_); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    CancelWatcher* w_;
    uint64_t id_;
  };

  uint64_t Add(grpc::ServerContext* sctx, util::CancelFunc cancel) {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_id_;
    calls_.emplace(id, Call{sctx, std::move(cancel), util::Clock::now() + interval_, interval_});
    added_ = true;
    cv_.notify_all();
    return id;
  }

 private:
  struct Call {
    grpc::ServerContext* sctx;
    util::CancelFunc cancel;
    util::Clock::time_point next;  // when it is asked next
    util::Clock::duration wait;    // the wait that led to `next`
  };

  // After Remove returns the watcher no longer touches the call's ServerContext: polling happens
  // under mu_.
  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    calls_.erase(id);
  }

  void Run(std::stop_token st) {
    const util::Clock::duration longest = interval_ * kMaxCancelPollFactor;
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      added_ = false;
      if (calls_.empty()) {
        cv_.wait(lock, st, [&] { return !calls_.empty(); });
        continue;
      }
      std::vector<util::CancelFunc> fire;
      const auto now = util::Clock::now();
      auto wake = util::Clock::time_point::max();
      for (auto it = calls_.begin(); it != calls_.end();) {
        Call& call = it->second;
        if (call.next <= now) {
          if (call.sctx->IsCancelled()) {
            fire.push_back(std::move(call.cancel));
            it = calls_.erase(it);
            continue;
          }
          call.wait = std::min<util::Clock::duration>(call.wait * 2, longest);
          call.next = now + call.wait;
        }
        wake = std::min(wake, call.next);
        ++it;
      }
      if (!fire.empty()) {
        // Cancelling runs the context's callbacks; none of them may find our lock taken.
        lock.unlock();
        for (auto& f : fire) f();
        lock.lock();
        continue;
      }
      // A call added meanwhile is asked one interval after it came, maybe before `wake`.
      cv_.wait_until(lock, st, wake, [&] { return added_; });
    }
  }

  const std::chrono::milliseconds interval_;
  std::mutex mu_;  // guards calls_, next_id_, added_
  std::condition_variable_any cv_;
  std::unordered_map<uint64_t, Call> calls_;
  uint64_t next_id_ = 0;
  bool added_ = false;
  std::jthread thread_;  // last: starts after the fields it reads exist
};

class SandboxServiceAdapter final : public v1::SandboxService::Service {
 public:
  SandboxServiceAdapter(SandboxServiceServer* impl, BindingOptions options)
      : impl_(impl),
        interceptor_(std::move(options.interceptor)),
        watcher_(options.cancel_poll_interval) {}

  grpc::Status Start(grpc::ServerContext* sctx, const v1::StartRequest* req,
                     v1::StartResponse* resp) override {
    return Handle(sctx, *req, resp, kStartFullMethod, &SandboxServiceServer::Start);
  }
  grpc::Status Checkpoint(grpc::ServerContext* sctx, const v1::CheckpointRequest* req,
                          v1::CheckpointResponse* resp) override {
    return Handle(sctx, *req, resp, kCheckpointFullMethod, &SandboxServiceServer::Checkpoint);
  }
  grpc::Status Delete(grpc::ServerContext* sctx, const v1::DeleteRequest* req,
                      v1::DeleteResponse* resp) override {
    return Handle(sctx, *req, resp, kDeleteFullMethod, &SandboxServiceServer::Delete);
  }
  grpc::Status Wait(grpc::ServerContext* sctx, const v1::WaitRequest* req,
                    v1::WaitResponse* resp) override {
    return Handle(sctx, *req, resp, kWaitFullMethod, &SandboxServiceServer::Wait);
  }
  grpc::Status List(grpc::ServerContext* sctx, const v1::ListSandboxesRequest* req,
                    v1::ListSandboxesResponse* resp) override {
    return Handle(sctx, *req, resp, kListFullMethod, &SandboxServiceServer::List);
  }
  grpc::Status Stats(grpc::ServerContext* sctx, const v1::StatsRequest* req,
                     v1::StatsResponse* resp) override {
    return Handle(sctx, *req, resp, kStatsFullMethod, &SandboxServiceServer::Stats);
  }
  grpc::Status ListAvailableRuntimes(grpc::ServerContext* sctx,
                                     const v1::ListAvailableRuntimesRequest* req,
                                     v1::ListAvailableRuntimesResponse* resp) override {
    return Handle(sctx, *req, resp, kListAvailableRuntimesFullMethod,
                  &SandboxServiceServer::ListAvailableRuntimes);
  }
  grpc::Status SetNetworkPolicy(grpc::ServerContext* sctx, const v1::SetNetworkPolicyRequest* req,
                                v1::SetNetworkPolicyResponse* resp) override {
    return Handle(sctx, *req, resp, kSetNetworkPolicyFullMethod,
                  &SandboxServiceServer::SetNetworkPolicy);
  }

 private:
  template <typename Req, typename Resp>
  using Method = errord::Result<Resp> (SandboxServiceServer::*)(const util::Context&, const Req&);

  template <typename Req, typename Resp>
  grpc::Status Handle(grpc::ServerContext* sctx, const Req& req, Resp* resp,
                      std::string_view full_method, Method<Req, Resp> method) {
    util::Context ctx = util::Background();
    util::CancelFunc cancel_deadline;
    std::optional<util::Clock::time_point> until;
    if (const auto deadline = sctx->deadline();
        deadline != std::chrono::system_clock::time_point::max()) {
      const auto left = deadline - std::chrono::system_clock::now();
      until = util::Clock::now() + std::chrono::duration_cast<util::Clock::duration>(left);
      auto [dctx, dcancel] = util::WithDeadline(ctx, *until);
      ctx = std::move(dctx);
      cancel_deadline = std::move(dcancel);
    }
    auto [call_ctx, cancel] = util::WithCancel(ctx);
    // A client whose deadline passes cancels the call, slightly before the server's copy of that
    // deadline (which counts from the call's arrival) passes too. Such a call must end with the
    // deadline's error, which its own context gives a moment later.
    CancelWatcher::Watch watch(&watcher_, watcher_.Add(sctx, [cancel, until] {
      if (until && util::Clock::now() + kDeadlineSlack >= *until) return;
      cancel();
    }));

    UnaryHandler handler = [this, resp, method](const util::Context& c,
                                                const google::protobuf::Message& m) {
      const auto* typed = dynamic_cast<const Req*>(&m);
      if (typed == nullptr) {
        return errord::Error::FromStatus(grpc::Status(
            grpc::StatusCode::INTERNAL, "unexpected request type " + m.GetTypeName()));
      }
// g++ 12 with the sanitizers takes the storage of an expected that holds a fieldless response
// (DeleteResponse and the like) for uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
      errord::Result<Resp> result = (impl_->*method)(c, *typed);
#pragma GCC diagnostic pop
      if (!result.has_value()) return result.error();
      *resp = std::move(*result);
      return errord::Error();
    };
    errord::Error err = interceptor_
                            ? interceptor_(call_ctx, req, UnaryServerInfo{impl_, full_method}, handler)
                            : handler(call_ctx, req);
    cancel();
    if (cancel_deadline) cancel_deadline();
    if (err) resp->Clear();
    return errord::ToStatus(err);
  }

  SandboxServiceServer* const impl_;
  const UnaryServerInterceptor interceptor_;
  CancelWatcher watcher_;
};

}  // namespace

errord::Result<v1::StartResponse> UnimplementedSandboxServiceServer::Start(
    const util::Context&, const v1::StartRequest&) {
  return errord::Unexpected(Unimplemented("Start"));
}
errord::Result<v1::CheckpointResponse> UnimplementedSandboxServiceServer::Checkpoint(
    const util::Context&, const v1::CheckpointRequest&) {
  return errord::Unexpected(Unimplemented("Checkpoint"));
}
errord::Result<v1::DeleteResponse> UnimplementedSandboxServiceServer::Delete(
    const util::Context&, const v1::DeleteRequest&) {
  return errord::Unexpected(Unimplemented("Delete"));
}
errord::Result<v1::WaitResponse> UnimplementedSandboxServiceServer::Wait(
    const util::Context&, const v1::WaitRequest&) {
  return errord::Unexpected(Unimplemented("Wait"));
}
errord::Result<v1::ListSandboxesResponse> UnimplementedSandboxServiceServer::List(
    const util::Context&, const v1::ListSandboxesRequest&) {
  return errord::Unexpected(Unimplemented("List"));
}
errord::Result<v1::StatsResponse> UnimplementedSandboxServiceServer::Stats(
    const util::Context&, const v1::StatsRequest&) {
  return errord::Unexpected(Unimplemented("Stats"));
}
errord::Result<v1::ListAvailableRuntimesResponse>
UnimplementedSandboxServiceServer::ListAvailableRuntimes(const util::Context&,
                                                         const v1::ListAvailableRuntimesRequest&) {
  return errord::Unexpected(Unimplemented("ListAvailableRuntimes"));
}
errord::Result<v1::SetNetworkPolicyResponse> UnimplementedSandboxServiceServer::SetNetworkPolicy(
    const util::Context&, const v1::SetNetworkPolicyRequest&) {
  return errord::Unexpected(Unimplemented("SetNetworkPolicy"));
}

std::unique_ptr<grpc::Service> RegisterSandboxServiceServer(grpc::ServerBuilder& builder,
                                                            SandboxServiceServer* impl,
                                                            BindingOptions options) {
  // A missing implementation is a programming error; fail at registration rather than at the
  // first call.
  if (impl == nullptr) {
    std::fputs("register SandboxService: no implementation\n", stderr);
    std::abort();
  }
  auto service = std::make_unique<SandboxServiceAdapter>(impl, std::move(options));
  builder.RegisterService(service.get());
  return service;
}

}  // namespace corvalod::api

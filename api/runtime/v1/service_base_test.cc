/*
 * Drives the binding end to end: a real gRPC server on a Unix socket, a client dialed to it, and
 * checks on what reaches either side. A test creates its implementation first and then the
 * TestServer around it, so the implementation outlives the server threads that call into it. Calls
 * arrive on those threads while the test's own thread reads the results, so FakeService and the
 * interceptor test keep what they record behind mutexes or an atomic. The tests cover
 * unimplemented methods, errors turned into statuses, the end of a call's context, and the
 * interceptor's place between decoding and the implementation.
 */
#include "api/runtime/v1/service_base.h"
#include "pkg/errord/grpc.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <gtest/gtest.h>

#include "test/support/client/api_client.h"
#include "test/support/temp_dir.h"

namespace corvalod::api {
namespace {

using namespace std::chrono_literals;
using testsupport::ApiClient;

// A server on a Unix socket in its own temporary directory.
class TestServer {
 public:
  TestServer(SandboxServiceServer* impl, BindingOptions options = {}) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + dir_.Sub("api.sock"), grpc::InsecureServerCredentials());
    service_ = RegisterSandboxServiceServer(builder, impl, std::move(options));
    // BuildAndStart returns null when the server can't start; tests assert ok() before they dial.
    server_ = builder.BuildAndStart();
  }
  ~TestServer() {
    // Shutdown lets running calls finish for 2 s, then cancels them, so a handler blocked on its
    // context can't hold up the test for long.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 2s);
  }
  bool ok() const { return server_ != nullptr; }
  std::unique_ptr<ApiClient> Client() {
    auto client = ApiClient::Dial(dir_.Sub("api.sock"));
    // EXPECT rather than ASSERT, which would need a void function. The message is evaluated only
    // on failure, so error() is not asked of a successful dial.
    EXPECT_TRUE(client.has_value()) << client.error().Message();
    return client ? std::move(*client) : nullptr;
  }

 private:
  // Members are destroyed in reverse order: the server, then the service it must not outlive, then
  // the directory holding the socket.
  testsupport::TempDir dir_;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

TEST(BindingTest, BaseAnswersEveryMethodUnimplemented) {
  UnimplementedSandboxServiceServer impl;
  TestServer server(&impl);
  ASSERT_TRUE(server.ok());
  auto client = server.Client();
  ASSERT_NE(client, nullptr);

  const std::vector<std::pair<grpc::Status, std::string>> got = {
      {client->Start({}).status, "method Start not implemented"},
      {client->Checkpoint({}).status, "method Checkpoint not implemented"},
      {client->Delete({}).status, "method Delete not implemented"},
      {client->Wait({}).status, "method Wait not implemented"},
      {client->List({}).status, "method List not implemented"},
      {client->Stats({}).status, "method Stats not implemented"},
      {client->ListAvailableRuntimes({}).status, "method ListAvailableRuntimes not implemented"},
      {client->SetNetworkPolicy({}).status, "method SetNetworkPolicy not implemented"},
  };
  for (const auto& [status, want] : got) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << want;
    EXPECT_EQ(status.error_message(), want);
  }
}

TEST(BindingDeathTest, RegisteringNoImplementationFailsAtOnce) {
  // The threadsafe style runs the test binary anew for the child instead of continuing from a bare
  // fork, which is unreliable once earlier tests have started gRPC threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        grpc::ServerBuilder builder;
        (void)RegisterSandboxServiceServer(builder, nullptr);
      },
      "no implementation");
}

// Overrides Stats and Wait only; the rest stay with the base.
class FakeService : public UnimplementedSandboxServiceServer {
 public:
  errord::Result<v1::StatsResponse> Stats(const util::Context&,
                                          const v1::StatsRequest& req) override {
    // Counted before the id is looked at, so calls that end in an error count too.
    ++stats_calls;
    {
      std::lock_guard lock(mu);
      last_stats_id = req.id();
    }
    if (req.id() == "plain-error") return errord::Unexpected(errord::Error::New("disk on fire"));
    if (req.id() == "missing") {
      // ToGRPC gives the wrapped error its gRPC status; returned without it, the error would reach
      // the client as UNKNOWN, as "plain-error" does.
      return errord::Unexpected(errord::ToGRPC(errord::Errorf("sandbox %s: %w", req.id(),
                                                              errord::ErrNotFound)));
    }
    v1::StatsResponse resp;
    resp.set_cpu_usage_ns(42);
    return resp;
  }

  // Blocks until the call's context ends and reports why.
  errord::Result<v1::WaitResponse> Wait(const util::Context& ctx, const v1::WaitRequest&) override {
    // Ends with the call's context or after 10 s, whichever comes first.
    auto [limited, cancel] = util::WithTimeout(ctx, 10s);  // the test's own safety net
    (void)limited.WaitDone();
    cancel();
    // Read from ctx, not from limited: if only the 10 s ran out, ctx has no error and the call
    // answers normally, instead of passing the net's expiry off as the call's deadline.
    errord::Error err = ctx.Err();
    {
      std::lock_guard lock(mu);
      // An empty error is recorded as well, so a run into the safety net shows up in the list.
      wait_errors.push_back(err);
    }
    if (err) return errord::Unexpected(err);
    return v1::WaitResponse();
  }

  std::vector<errord::Error> WaitErrors() {
    std::lock_guard lock(mu);
    // A copy made under the lock, so the test can poll it while handlers still append.
    return wait_errors;
  }

  std::atomic<int> stats_calls{0};
  // Guards last_stats_id and wait_errors.
  std::mutex mu;
  std::string last_stats_id;
  std::vector<errord::Error> wait_errors;
};

TEST(BindingTest, ErrorsReachTheClientAsStatuses) {
  FakeService impl;
  TestServer server(&impl);
  ASSERT_TRUE(server.ok());
  auto client = server.Client();
  ASSERT_NE(client, nullptr);

  v1::StatsRequest req;
  req.set_id("fine");
  auto ok = client->Stats(req);
  ASSERT_TRUE(ok.ok()) << ok.status.error_message();
  EXPECT_EQ(ok.response.cpu_usage_ns(), 42u);

  req.set_id("plain-error");
  auto plain = client->Stats(req);
  EXPECT_EQ(plain.status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(plain.status.error_message(), "disk on fire");

  req.set_id("missing");
  auto missing = client->Stats(req);
  EXPECT_EQ(missing.status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.status.error_message(), "sandbox missing: not found");

  // Methods the implementation does not provide still answer from the base.
  auto del = client->Delete({});
  EXPECT_EQ(del.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(del.status.error_message(), "method Delete not implemented");
}

TEST(BindingTest, ClientCancellationAndDeadlineEndTheCallContext) {
  FakeService impl;
  // With 5 ms the checks wait 5, 10, 20, then 40 ms each, so a cancellation is noticed at most
  // about 40 ms late; the default interval would allow 800 ms.
  TestServer server(&impl, BindingOptions{.interceptor = nullptr, .cancel_poll_interval = 5ms});
  ASSERT_TRUE(server.ok());
  auto client = server.Client();
  ASSERT_NE(client, nullptr);

  auto cancelled = client->Wait({}, {.cancel_after = 100ms});
  EXPECT_EQ(cancelled.status.error_code(), grpc::StatusCode::CANCELLED);
  auto expired = client->Wait({}, {.timeout = 150ms});
  EXPECT_EQ(expired.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);

  // The server side learns of both on its own context, within the test's safety net.
  for (int i = 0; i < 200 && impl.WaitErrors().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  // The client may have its status before the handler has recorded its error, hence the wait of up
  // to 200 times 10 ms. The order is that of the calls: the first cancellation is noticed well
  // before the second call's 150 ms are over.
  auto errs = impl.WaitErrors();
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_TRUE(errord::IsCanceled(errs[0])) << errs[0].Message();
  EXPECT_TRUE(errord::IsDeadlineExceeded(errs[1])) << errs[1].Message();
  // The client can produce either status by itself, so the server's errors are mapped here
  // separately.
  EXPECT_EQ(errord::ToStatus(errs[0]).error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(errord::ToStatus(errs[1]).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

TEST(BindingTest, InterceptorWrapsEveryMethodAndBadBodiesNeverReachIt) {
  FakeService impl;
  std::mutex mu;
  std::vector<std::string> seen;
  BindingOptions options;
  // Captures locals by reference and runs on server threads; they are declared before the server
  // and so outlive it.
  options.interceptor = [&](const util::Context& ctx, const google::protobuf::Message& req,
                            const UnaryServerInfo& info, const UnaryHandler& handler) {
    EXPECT_EQ(info.server, &impl);
    {
      std::lock_guard lock(mu);
      seen.emplace_back(info.full_method);
    }
    return handler(ctx, req);
  };
  TestServer server(&impl, std::move(options));
  ASSERT_TRUE(server.ok());
  auto client = server.Client();
  ASSERT_NE(client, nullptr);

  (void)client->Start({});
  (void)client->Checkpoint({});
  (void)client->Delete({});
  (void)client->Wait({}, {.timeout = 50ms});
  (void)client->List({});
  (void)client->Stats({});
  (void)client->ListAvailableRuntimes({});
  (void)client->SetNetworkPolicy({});
  {
    // Released at the end of the block: held across the next call, it would block the interceptor
    // and with it the client.
    std::lock_guard lock(mu);
    // Wait is listed although it ends at its deadline, because the name is recorded before the
    // handler runs.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        std::string(kStartFullMethod), std::string(kCheckpointFullMethod),
                        std::string(kDeleteFullMethod), std::string(kWaitFullMethod),
                        std::string(kListFullMethod), std::string(kStatsFullMethod),
                        std::string(kListAvailableRuntimesFullMethod),
                        std::string(kSetNetworkPolicyFullMethod)}));
    seen.clear();
  }

  // An empty body is an empty request.
  const int before = impl.stats_calls;
  {
    std::lock_guard lock(impl.mu);
    // The earlier Stats call already left an empty id, so a marker is needed to show that the next
    // call writes it.
    impl.last_stats_id = "unset";
  }
  auto empty = client->CallRaw(kStatsFullMethod, "");
  EXPECT_TRUE(empty.ok()) << empty.status.error_message();
  EXPECT_EQ(impl.stats_calls, before + 1);
  {
    std::lock_guard lock(impl.mu);
    EXPECT_EQ(impl.last_stats_id, "");
  }

  // A body that does not decode (invalid UTF-8 in the id) is refused before the interceptor.
  auto bad = client->CallRaw(kStatsFullMethod, std::string("\x0a\x02\xc3\x28", 4));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(impl.stats_calls, before + 1);
  // So is a method the service does not declare.
  auto unknown = client->CallRaw("/runtime.v1.SandboxService/Pause", "");
  EXPECT_EQ(unknown.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  std::lock_guard lock(mu);
  // Only the empty-body call got through; the undecodable body and the undeclared method left no
  // entry.
  EXPECT_EQ(seen, std::vector<std::string>{std::string(kStatsFullMethod)});
}

}  // namespace
}  // namespace corvalod::api

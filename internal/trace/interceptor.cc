/*
 * Gives unary calls a trace identifier, a debug log line, a latency sample and a result count,
 * along two paths that share LogRequest and RecordCall. InjectTraceInterceptor wraps a handler
 * directly, so it can put the identifier into the context and see the returned error. On the
 * health path a factory makes one interceptor object per matching call; that object starts its
 * clock when the request message arrives and records when the status is about to be sent. Both
 * paths log before they start the clock, so rendering the request text is not part of the measured
 * latency.
 */
#include "internal/trace/interceptor.h"

#include <chrono>
#include <string>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include "api/runtime/v1/api.h"
#include "grpc/health/v1/health.pb.h"
#include "internal/logging/logging.h"
#include "internal/metrics/metrics.h"
#include "internal/trace/ids.h"

namespace corvalod::trace {
namespace {

using Clock = std::chrono::steady_clock;

void LogRequest(const std::string& trace_id, std::string_view full_method,
                const google::protobuf::Message& req) {
  // The text form copies and walks the whole request: build it only when it is printed.
  if (!logging::Enabled(logging::Level::kDebug)) return;
  logging::WithField(std::string(kTraceIDKey), trace_id)
      .Debugf("received %s request, raw-request:[%+v]", full_method, api::DebugText(req));
}

void RecordCall(std::string_view full_method, Clock::duration elapsed, bool failed) {
  const std::string_view action = NameOfMethod(full_method);
  // The integer division drops the fraction: 2,700,000 ns is recorded as 2 ms, and a call shorter
  // than a millisecond as 0.
  metrics::RecordActionLatencyMs(
      action, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000);
  metrics::RecordActionResult(action, failed ? metrics::kResultFailed : metrics::kResultSuccess);
}

class HealthCheckInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit HealthCheckInterceptor(std::string_view method) : method_(method) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
      // The health service takes its request undecoded and decodes it itself; a request that it
      // would refuse is neither logged nor counted.
      const auto* raw = static_cast<const grpc::ByteBuffer*>(methods->GetRecvMessage());
      grpc::health::v1::HealthCheckRequest req;
      if (raw != nullptr && Decode(*raw, &req)) {
        // Links the two hook points: the status hook also runs for a request that did not decode,
        // and start_ holds no arrival time then.
        observed_ = true;
        LogRequest(DefaultIDGenerator().NewIDs(util::Background()).first.String(), method_, req);
        start_ = Clock::now();
      }
    }
    if (observed_ &&
        methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      RecordCall(method_, Clock::now() - start_, !methods->GetSendStatus().ok());
      observed_ = false;
    }
    // Has to run on every pass, whichever hook points matched, because gRPC holds the batch until
    // the interceptor lets it go on.
    methods->Proceed();
  }

 private:
  static bool Decode(const grpc::ByteBuffer& raw, google::protobuf::Message* out) {
    grpc::ByteBuffer copy(raw);  // shares the slices; the reader consumes only the copy
    grpc::ProtoBufferReader reader(&copy);
    return out->ParseFromZeroCopyStream(&reader);
  }

  const std::string method_;
  bool observed_ = false;
  Clock::time_point start_;
};

class HealthCheckInterceptorFactory final
    : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    if (info->type() != grpc::experimental::ServerRpcInfo::Type::UNARY ||
        std::string_view(info->method()) != kHealthCheckFullMethod) {
      // A null return tells gRPC that this factory wants no part in the call.
      return nullptr;
    }
    // gRPC takes ownership of the returned object and keeps it for this one call, so its fields
    // need no reset between calls.
    return new HealthCheckInterceptor(info->method());
  }
};

}  // namespace

std::string_view NameOfMethod(std::string_view full_method) {
  const size_t slash = full_method.rfind('/');
  return slash == std::string_view::npos ? full_method : full_method.substr(slash + 1);
}

errord::Error InjectTraceInterceptor(const util::Context& ctx, const google::protobuf::Message& req,
                                     const api::UnaryServerInfo& info,
                                     const api::UnaryHandler& handler) {
  util::Context call_ctx = ctx;
  std::string trace_id;
  // A text value already in the context is taken as it stands, with no check of its form, and the
  // context is then passed on unchanged.
  if (auto given = ctx.StringValue(std::string(kTraceIDKey))) {
    trace_id = *given;
  } else {
    trace_id = GetTraceIdFromContext(ctx).String();
    // The handler must get the same identifier that is logged below, so the new one goes into the
    // context too.
    call_ctx = util::WithValue(ctx, std::string(kTraceIDKey), trace_id);
  }
  LogRequest(trace_id, info.full_method, req);

  const auto start = Clock::now();
  errord::Error err = handler(call_ctx, req);
  RecordCall(info.full_method, Clock::now() - start, static_cast<bool>(err));
  return err;
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
NewHealthCheckInterceptorFactory() {
  return std::make_unique<HealthCheckInterceptorFactory>();
}

}  // namespace corvalod::trace

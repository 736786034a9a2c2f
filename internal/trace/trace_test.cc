/*
 * Tests the identifiers and the interceptors, first piece by piece and then through a real gRPC
 * server on a Unix socket. The end-to-end test drives the server with a client and compares three
 * views of the same calls: what the handler saw in its context, what the captured log printed, and
 * how far the metrics moved. The Sample, Count and Observations helpers read the metrics from
 * their scraped text. That test also changes the log level, which it sets to info at its end.
 */
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "api/runtime/v1/service_base.h"
#include "pkg/errord/grpc.h"
#include "internal/logging/logging.h"
#include "internal/metrics/metrics.h"
#include "internal/trace/ids.h"
#include "internal/trace/interceptor.h"
#include "test/support/client/api_client.h"
#include "test/support/temp_dir.h"

namespace corvalod::trace {
namespace {

using namespace std::chrono_literals;

// Upper-case digits are refused too, so a true result means the exact text form that the
// identifiers use.
bool IsLowerHex(const std::string& s, size_t digits) {
  if (s.size() != digits) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(IdsTest, ContextValuesAreUsedOnlyWhenValid) {
  const std::string good = "0af7651916cd43dd8448eb211c80319c";
  auto with = [](const std::string& v) {
    return util::WithValue(util::Background(), std::string(kTraceIDKey), v);
  };
  EXPECT_EQ(GetTraceIdFromContext(with(good)).String(), good);

  // The entries are near misses: each breaks one rule (length, letter case, not all zero, digits
  // only) and keeps the others.
  const std::vector<std::string> invalid = {
      "0af7651916cd43dd8448eb211c80319",    // 31 digits
      "0AF7651916CD43DD8448EB211C80319C",   // upper case
      "00000000000000000000000000000000",   // all zero
      "0af7651916cd43dd8448eb211c80319g",   // not hexadecimal
  };
  std::set<std::string> fresh;
  for (const auto& v : invalid) {
    TraceID id = GetTraceIdFromContext(with(v));
    EXPECT_TRUE(id.IsValid());
    // The bad value must be replaced, not repaired or passed on.
    EXPECT_NE(id.String(), v);
    EXPECT_TRUE(IsLowerHex(id.String(), 32));
    fresh.insert(id.String());
  }
  fresh.insert(GetTraceIdFromContext(util::Background()).String());
  // Four invalid inputs and one empty context give five identifiers; a set of size 5 shows that no
  // two of them are equal.
  EXPECT_EQ(fresh.size(), invalid.size() + 1);

  // Nothing sets "SPANID" in the daemon, so every call makes a new span identifier.
  auto [t1, s1] = GetContextID(with(good));
  auto [t2, s2] = GetContextID(with(good));
  EXPECT_EQ(t1, t2);
  EXPECT_NE(s1, s2);
  EXPECT_EQ(s1.String().size(), 16u);
  auto span_ctx = util::WithValue(util::Background(), std::string(kSpanIDKey),
                                  std::string("00f067aa0ba902b7"));
  // A valid span value in the context is used as it is, in contrast to the two calls above that
  // had none.
  EXPECT_EQ(GetSpanIdFromContext(span_ctx).String(), "00f067aa0ba902b7");
}

TEST(IdsTest, GeneratorDrawsFromItsSeed) {
  // Generators a and b share a seed and c differs, so equal output can come only from the seed.
  RandomTraceIDGenerator a(7), b(7), c(8);
  auto ids_a = a.NewIDs(util::Background());
  auto ids_b = b.NewIDs(util::Background());
  EXPECT_EQ(ids_a, ids_b);
  EXPECT_NE(ids_a, c.NewIDs(util::Background()));
  // Drawing again from a moves its sequence on, so the new span identifier differs from the one in
  // the first pair.
  EXPECT_NE(a.NewSpanID(util::Background(), ids_a.first), ids_a.second);
  // Generators from New() must not share a fixed seed, or two of them would hand out the same
  // identifiers.
  EXPECT_NE(RandomTraceIDGenerator::New()->NewIDs(util::Background()),
            RandomTraceIDGenerator::New()->NewIDs(util::Background()));
}

TEST(InterceptorTest, NameOfMethod) {
  EXPECT_EQ(NameOfMethod("/runtime.v1.SandboxService/ListAvailableRuntimes"),
            "ListAvailableRuntimes");
  EXPECT_EQ(NameOfMethod("/grpc.health.v1.Health/Check"), "Check");
  EXPECT_EQ(NameOfMethod("Start"), "Start");
}

// "caller" is no valid trace identifier, yet the interceptor keeps it: the form is checked in
// GetTraceIdFromContext, which is not reached when the context has a text value.
TEST(InterceptorTest, GivenTraceValueIsKeptUncheckedAndErrorsPassUnchanged) {
  v1::StatsRequest req;
  const errord::Error boom = errord::Error::New("boom");
  std::string seen;
  auto handler = [&](const util::Context& ctx, const google::protobuf::Message&) {
    seen = ctx.StringValue(std::string(kTraceIDKey)).value_or("<absent>");
    return boom;
  };
  auto ctx = util::WithValue(util::Background(), std::string(kTraceIDKey), std::string("caller"));
  // The null in the call info does no harm here, as InjectTraceInterceptor reads nothing but
  // full_method from it.
  errord::Error err =
      InjectTraceInterceptor(ctx, req, {nullptr, "/test.Svc/InterceptorTestGiven"}, handler);
  EXPECT_TRUE(err.SameAs(boom));
  EXPECT_EQ(seen, "caller");
}

// The value of one sample line ("name{labels}") in the registry's text form; 0 when absent.
double Sample(const std::string& series) {
  const std::string text = metrics::Scrape();
  // The space that ends the series name is part of the search text, so the labels have to match up
  // to their closing brace.
  const std::string prefix = series + " ";
  size_t pos = 0;
  while ((pos = text.find(prefix, pos)) != std::string::npos) {
    // A hit counts only at the start of a line; elsewhere it is the tail of a longer metric name,
    // and the search goes on behind it.
    if (pos == 0 || text[pos - 1] == '\n') return std::stod(text.substr(pos + prefix.size()));
    pos += prefix.size();
  }
  return 0;
}

double Count(const std::string& action, const std::string& result) {
  return Sample(std::string(metrics::kActionResultCounterName) + "{action=\"" + action +
                "\",result=\"" + result + "\"}");
}
// Reads the histogram's _count series, which tells how many calls were timed and does not depend
// on how long they took.
double Observations(const std::string& action) {
  return Sample(std::string(metrics::kActionLatencyMsHisName) + "_count{action=\"" + action +
                "\"}");
}

// Fails every Start after noting what it was given, so one handler serves the checks on
// identifiers, credentials and failure counts.
class FailingStart : public api::UnimplementedSandboxServiceServer {
 public:
  errord::Result<v1::StartResponse> Start(const util::Context& ctx,
                                          const v1::StartRequest& req) override {
    // Handlers run on gRPC's threads while the test body reads these vectors, so both sides take
    // the mutex.
    std::lock_guard lock(mu);
    trace_ids.push_back(ctx.StringValue(std::string(kTraceIDKey)).value_or(""));
    // Looks the identifier up a second way; the test expects both lists to be equal, which holds
    // only if the injected value is itself valid.
    from_context.push_back(GetTraceIdFromContext(ctx).String());
    secrets.push_back(req.rootfs().s3_config().access_key_secret());
    return errord::Unexpected(errord::Error::New("start failed on purpose"));
  }
  std::mutex mu;
  std::vector<std::string> trace_ids, from_context, secrets;
};

std::vector<std::string> RequestLines(const logging::Capture& cap) {
  std::vector<std::string> out;
  for (auto& l : cap.Lines()) {
    if (l.find("msg=\"received ") != std::string::npos) out.push_back(l);
  }
  return out;
}

TEST(InterceptorTest, ServerLogsTimesAndCountsEveryUnaryCallHealthIncluded) {
  logging::Capture cap;
  // LogRequest prints nothing above debug level, so without this there would be no lines to
  // examine.
  logging::SetLevel(logging::Level::kDebug);

  FailingStart impl;
  testsupport::TempDir dir;
  // Must come before BuildAndStart, since the server decides while it is being built whether to
  // add the health service.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + dir.Sub("api.sock"), grpc::InsecureServerCredentials());
  auto service = api::RegisterSandboxServiceServer(
      builder, &impl, api::BindingOptions{.interceptor = InjectTraceInterceptor});
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
  creators.push_back(NewHealthCheckInterceptorFactory());
  builder.experimental().SetInterceptorCreators(std::move(creators));
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto client = testsupport::ApiClient::Dial(dir.Sub("api.sock"));
  ASSERT_TRUE(client.has_value());

  // Starting values are read before the calls, so that the checks below compare differences and do
  // not depend on earlier tests in the process.
  const double start_failed = Count("Start", "failed");
  const double start_seen = Observations("Start");
  const double check_ok = Count("Check", "success");
  const double check_seen = Observations("Check");

  v1::StartRequest req;
  req.set_sandbox_id("sbox-trace");
  auto* s3 = req.mutable_rootfs()->mutable_s3_config();
  s3->set_bucket("images");
  s3->set_access_key_id("AKIDTRACETEST");
  s3->set_access_key_secret("SECRETTRACETEST");
  auto* mount = req.add_mounts();
  mount->set_target("/data");
  // A second secret inside a repeated field checks that masking reaches nested messages in lists
  // as well.
  mount->mutable_s3_config()->set_access_key_secret("MOUNTSECRETTRACETEST");

  for (int i = 0; i < 2; ++i) {
    auto reply = (*client)->Start(req);
    // An error without a gRPC code of its own reaches the client as UNKNOWN, with its message
    // intact.
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(reply.status.error_message(), "start failed on purpose");
  }
  auto health = (*client)->Check("");
  ASSERT_TRUE(health.ok()) << health.status.error_message();
  EXPECT_EQ(health.response.status(), grpc::health::v1::HealthCheckResponse::SERVING);

  EXPECT_EQ(Count("Start", "failed"), start_failed + 2);
  EXPECT_EQ(Observations("Start"), start_seen + 2);
  EXPECT_EQ(Count("Check", "success"), check_ok + 1);
  EXPECT_EQ(Observations("Check"), check_seen + 1);

  const auto lines = RequestLines(cap);
  // Two Start lines and one Check line. The calls were made one after another, so lines[0] and
  // lines[1] belong to Start and lines[2] to Check.
  ASSERT_EQ(lines.size(), 3u);
  {
    std::lock_guard lock(impl.mu);
    ASSERT_EQ(impl.trace_ids.size(), 2u);
    EXPECT_NE(impl.trace_ids[0], impl.trace_ids[1]);
    EXPECT_EQ(impl.from_context, impl.trace_ids);
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(IsLowerHex(impl.trace_ids[i], 32));
      // The logger quotes the message and escapes the quotes inside it, so the expected text
      // contains backslashes before them.
      EXPECT_NE(lines[i].find("level=debug msg=\"received /runtime.v1.SandboxService/Start "
                              "request, raw-request:[sandbox_id: \\\"sbox-trace\\\""),
                std::string::npos)
          << lines[i];
      EXPECT_NE(lines[i].find(" TRACEID=" + impl.trace_ids[i]), std::string::npos) << lines[i];
    }
    // The handler still receives the credentials.
    EXPECT_EQ(impl.secrets, (std::vector<std::string>{"SECRETTRACETEST", "SECRETTRACETEST"}));
  }
  for (const auto& l : lines) {
    for (const char* secret : {"AKIDTRACETEST", "SECRETTRACETEST", "MOUNTSECRETTRACETEST"}) {
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
    }
  }
  // The masked fields still show up as asterisks; the check above alone would also pass if they
  // were left out.
  EXPECT_NE(lines[0].find("******"), std::string::npos);
  const std::string health_line =
      "level=debug msg=\"received /grpc.health.v1.Health/Check request, raw-request:[]\" TRACEID=";
  const size_t at = lines[2].find(health_line);
  ASSERT_NE(at, std::string::npos) << lines[2];
  // Takes everything up to the end of the line, so the check also fails if anything follows the 32
  // digits.
  EXPECT_TRUE(IsLowerHex(lines[2].substr(at + health_line.size()), 32)) << lines[2];

  // A body that does not decode leaves no line and no sample behind.
  auto bad = (*client)->CallRaw(api::kStartFullMethod, std::string("\x0a\x02\xc3\x28", 4));
  EXPECT_FALSE(bad.ok());
  // The length byte announces five bytes but two follow, so parsing fails. The literal is in two
  // parts because "ab" would otherwise be read as further hex digits of the escape.
  auto bad_health = (*client)->CallRaw(kHealthCheckFullMethod, std::string("\x0a\x05" "ab", 4));
  EXPECT_FALSE(bad_health.ok());
  EXPECT_EQ(RequestLines(cap).size(), 3u);
  EXPECT_EQ(Count("Start", "failed"), start_failed + 2);
  EXPECT_EQ(Observations("Start"), start_seen + 2);
  EXPECT_EQ(Observations("Check"), check_seen + 1);
  EXPECT_EQ(Count("Check", "failed"), 0);

  // Calls still running after two seconds are cancelled, so the test cannot hang here.
  server->Shutdown(std::chrono::system_clock::now() + 2s);
  logging::SetLevel(logging::Level::kInfo);
}

}  // namespace
}  // namespace corvalod::trace

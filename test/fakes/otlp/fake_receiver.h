// A stand-in for an OTLP/HTTP metrics receiver: POST /v1/metrics with a binary-protobuf
// ExportMetricsServiceRequest ("application/x-protobuf"), answered 200 with an empty
// ExportMetricsServiceResponse. The body is decoded here, from the public field numbers of the
// OpenTelemetry schema (collector/metrics/v1, metrics/v1, common/v1, resource/v1), not with the
// exporter's message classes; every field the schema does not have at its number and wire type is
// recorded in `unknown`, so a test sees a field the exporter numbered wrongly.
//
// As a collector does: another path is 404, another method 405, another content type 415, a body
// that does not parse or holds a string that is not UTF-8 is 400 with a google.rpc.Status body.
// It can be told to answer 503 (a receiver that is down). Every request is kept raw as well.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace corvalod::fakes {

namespace otlp {

// common.v1.AnyValue: the members the receiver reads; `kind` names the oneof member that was set.
struct AnyValue {
  enum Kind { kNone, kString, kBool, kInt, kDouble, kBytes, kOther } kind = kNone;
  std::string string_value;  // string_value and bytes_value
  bool bool_value = false;
  int64_t int_value = 0;
  double double_value = 0;
};

struct KeyValue {
  std::string key;
  AnyValue value;
};

struct NumberDataPoint {
  std::vector<KeyValue> attributes;
  uint64_t start_time_unix_nano = 0;
  uint64_t time_unix_nano = 0;
  std::optional<double> as_double;
  std::optional<int64_t> as_int;
  uint32_t flags = 0;
};

struct Metric {
  std::string name, description, unit;
  bool has_gauge = false;
  std::vector<NumberDataPoint> gauge;  // Gauge.data_points
  bool other_data = false;             // sum, histogram, exponential histogram or summary
};

struct InstrumentationScope {
  std::string name, version;
  std::vector<KeyValue> attributes;
  uint32_t dropped_attributes_count = 0;
};

struct ScopeMetrics {
  InstrumentationScope scope;
  std::vector<Metric> metrics;
  std::string schema_url;
};

struct Resource {
  std::vector<KeyValue> attributes;
  uint32_t dropped_attributes_count = 0;
};

struct ResourceMetrics {
  Resource resource;
  std::vector<ScopeMetrics> scope_metrics;
  std::string schema_url;
};

}  // namespace otlp

// collector.metrics.v1.ExportMetricsServiceRequest, decoded.
struct ExportRequest {
  std::vector<otlp::ResourceMetrics> resource_metrics;
  // "Message.number/wiretype" of each field the schema lacks, in the order met.
  std::vector<std::string> unknown;
};

// Decodes an ExportMetricsServiceRequest; nullopt with `error` set when the bytes are not one.
std::optional<ExportRequest> DecodeExport(std::string_view body, std::string* error = nullptr);

// One data point of a gauge, read back.
struct MetricPoint {
  std::map<std::string, std::string> attributes;
  bool isDouble = false;
  double value = 0;  // as_double, or as_int converted
  int64_t asInt = 0;
};

// The points of the gauge `name` in one export (none when it is absent).
std::vector<MetricPoint> PointsOf(const ExportRequest& req, const std::string& name);
// The resource attributes of the export's first resource.
std::map<std::string, std::string> ResourceOf(const ExportRequest& req);
// The gauge's unit and description ("" when absent).
std::pair<std::string, std::string> UnitAndDescriptionOf(const ExportRequest& req,
                                                         const std::string& name);

// One request as it arrived.
struct ReceivedRequest {
  std::string method, path, content_type, content_encoding;
  std::string body;
  int status = 0;  // what the receiver answered
};

class FakeOTLPReceiver {
 public:
  FakeOTLPReceiver();
  ~FakeOTLPReceiver();

  // Listens on host:port (port 0: any free one) and serves in a thread of its own.
  bool Start(const std::string& host = "127.0.0.1", int port = 4318);
  void Stop();
  int Port() const { return port_; }

  // While set, exports are answered 503 and not kept.
  void SetDown(bool down);

  std::vector<ExportRequest> Exports() const;
  // Waits until at least `n` exports were kept; false after `limit`.
  bool WaitForExports(size_t n, std::chrono::milliseconds limit) const;
  // Requests that were refused with a 4xx (bad path, method, content type or body).
  int Rejected() const;
  std::vector<ReceivedRequest> Requests() const;

 private:
  void record(ReceivedRequest r);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool down_ = false;
  int rejected_ = 0;
  std::vector<ExportRequest> exports_;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace corvalod::fakes

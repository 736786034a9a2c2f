// A stand-in for an OTLP/HTTP metrics receiver: POST /v1/metrics with an
// ExportMetricsServiceRequest in "application/x-protobuf", decoded with the collector's own
// message classes and kept for the test. It can be told to answer 503 (a receiver that is down).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/resourcemanager/otlp/metrics_service.pb.h"

namespace httplib {
class Server;
}

namespace corvalod::fakes {

using ExportRequest = opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;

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
  // Exports that could not be decoded or came with another content type.
  int Rejected() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool down_ = false;
  int rejected_ = 0;
  std::vector<ExportRequest> exports_;
};

}  // namespace corvalod::fakes

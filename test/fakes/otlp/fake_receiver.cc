#include "test/fakes/otlp/fake_receiver.h"

#include <httplib.h>

namespace corvalod::fakes {

namespace {
namespace otlp = opentelemetry::proto;

const otlp::metrics::v1::Metric* find(const ExportRequest& req, const std::string& name) {
  for (const auto& rm : req.resource_metrics()) {
    for (const auto& sm : rm.scope_metrics()) {
      for (const auto& m : sm.metrics()) {
        if (m.name() == name) return &m;
      }
    }
  }
  return nullptr;
}
}  // namespace

std::vector<MetricPoint> PointsOf(const ExportRequest& req, const std::string& name) {
  std::vector<MetricPoint> out;
  const auto* m = find(req, name);
  if (m == nullptr || !m->has_gauge()) return out;
  for (const auto& dp : m->gauge().data_points()) {
    MetricPoint p;
    for (const auto& kv : dp.attributes()) p.attributes[kv.key()] = kv.value().string_value();
    p.isDouble = dp.value_case() == otlp::metrics::v1::NumberDataPoint::kAsDouble;
    p.asInt = dp.as_int();
    p.value = p.isDouble ? dp.as_double() : static_cast<double>(dp.as_int());
    out.push_back(std::move(p));
  }
  return out;
}

std::map<std::string, std::string> ResourceOf(const ExportRequest& req) {
  std::map<std::string, std::string> out;
  if (req.resource_metrics().empty()) return out;
  for (const auto& kv : req.resource_metrics(0).resource().attributes()) {
    out[kv.key()] = kv.value().string_value();
  }
  return out;
}

std::pair<std::string, std::string> UnitAndDescriptionOf(const ExportRequest& req,
                                                         const std::string& name) {
  const auto* m = find(req, name);
  if (m == nullptr) return {};
  return {m->unit(), m->description()};
}

FakeOTLPReceiver::FakeOTLPReceiver() : server_(std::make_unique<httplib::Server>()) {}

FakeOTLPReceiver::~FakeOTLPReceiver() { Stop(); }

bool FakeOTLPReceiver::Start(const std::string& host, int port) {
  server_->Post("/v1/metrics", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (down_) {
      res.status = 503;
      return;
    }
    ExportRequest parsed;
    if (req.get_header_value("Content-Type") != "application/x-protobuf" ||
        !parsed.ParseFromString(req.body)) {
      ++rejected_;
      res.status = 400;
      return;
    }
    exports_.push_back(std::move(parsed));
    cv_.notify_all();
    res.status = 200;
    res.set_content(
        opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceResponse().SerializeAsString(),
        "application/x-protobuf");
  });
  port_ = port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return server_->is_running();
}

void FakeOTLPReceiver::Stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

void FakeOTLPReceiver::SetDown(bool down) {
  std::lock_guard lock(mu_);
  down_ = down;
}

std::vector<ExportRequest> FakeOTLPReceiver::Exports() const {
  std::lock_guard lock(mu_);
  return exports_;
}

bool FakeOTLPReceiver::WaitForExports(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return exports_.size() >= n; });
}

int FakeOTLPReceiver::Rejected() const {
  std::lock_guard lock(mu_);
  return rejected_;
}

}  // namespace corvalod::fakes

// The metrics collector: node and sandbox gauges pushed every 5 s over OTLP/HTTP to a receiver
// on the local host.
//
// Each collection runs the gauges' callbacks (six node gauges, one callback shared by the six
// sandbox gauges), and the periodic reader posts what they recorded as one
// ExportMetricsServiceRequest (resource "resource-manager" on this host, scope
// "resource-manager", every gauge a list of NumberDataPoint). A stopped sandbox keeps being
// reported, as not running, for 15 s after the registry's notice.
//
// Locks: `cgroupStatsMu_` and `sandboxSourceMu_` are held only to read or replace their function
// or source; `sandboxStateMu_` guards the sample and tombstone maps and is never held across a
// statistics read. Collections run one at a time (`collectMu_`); the node CPU sample belongs to
// its callback. `readerMu_` guards the reader task's stop flag.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/util/context.h"
#include "pkg/cgroupmanager/cgroupmanager.h"
#include "pkg/errord/errord.h"
#include "pkg/resourcemanager/resourcemanager.h"
#include "pkg/sandbox/sandbox.h"

namespace opentelemetry::proto::collector::metrics::v1 {
class ExportMetricsServiceRequest;
}

namespace corvalod::resourcemanager {

class CapacityProvider;

struct CollectorOptions {
  // The receiver: plain HTTP.
  std::string host = "127.0.0.1";
  int port = 4318;
  std::string path = "/v1/metrics";
  std::chrono::nanoseconds interval = std::chrono::seconds(5);
  // The wall clock; the system's when unset.
  std::function<std::chrono::system_clock::time_point()> now;
  std::vector<std::string> diskPaths = {"/", "/home/vostrel"};
  // The machine's host name; gethostname when unset.
  std::function<std::string()> hostname;
  // The environment, for NODE_NAME when the host name is empty.
  std::function<std::optional<std::string>(const std::string&)> getenv;
};

struct sandboxStats {
  uint64_t CPUUsageNS = 0;
  uint64_t MemoryUsage = 0;
  uint64_t MemoryLimit = 0;
  bool HasCPUUsage = false;
  bool HasMemoryUsage = false;
};

struct sandboxObservation {
  sandbox::MetricsTarget target;
  int64_t running = 0;
  double cpuUsage = 0;
  double cpuLimit = 0;
  int64_t cpuTotal = 0;
  int64_t memoryUsage = 0;
  int64_t memoryLimit = 0;
  bool hasCPUUsage = false;
  bool hasCPULimit = false;
  bool hasCPU = false;
  bool hasMemory = false;
};

// One recorded value of a gauge.
struct gaugePoint {
  std::vector<std::pair<std::string, std::string>> attributes;  // sorted by key
  bool isDouble = false;
  double asDouble = 0;
  int64_t asInt = 0;
};

class Collector {
 public:
  Collector(const CapacityProvider* capacity, CollectorOptions options);
  ~Collector();

  void SetCgroupStatsReader(CgroupStatsReader reader);
  void SetSandboxMetricsSource(std::shared_ptr<sandbox::SandboxMetricsSource> source);
  void MarkSandboxStopped(const sandbox::MetricsTarget& target);
  // Ends the periodic exports; waits for an export under way within the context.
  errord::Error Shutdown(const util::Context& ctx);

  // Starts the periodic reader.
  void start();
  // One collection: every callback run, the request the reader would post.
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest collect();
  // One collection, posted to the receiver.
  errord::Error collectAndExport();

  std::vector<sandboxObservation> collectSandboxObservations(
      std::chrono::system_clock::time_point now);
  errord::Result<sandboxStats> readSandboxStats(const std::string& cgroupPath);

  // The resource attributes: "service.name" and "host.name".
  std::vector<std::pair<std::string, std::string>> buildResource() const;

 private:
  using points = std::map<std::string, std::vector<gaugePoint>>;
  errord::Result<cgroupmanager::Stats> rootCgroupStats();
  void cpuUsageCallback(points& out);
  void cpuLimitCallback(points& out);
  void memUsageCallback(points& out);
  void memTotalCallback(points& out);
  void diskCallbacks(points& out);
  void sandboxMetricsCallback(points& out);
  std::chrono::system_clock::time_point now() const;
  void readerLoop(std::stop_token stop);

  const CapacityProvider* const capacity_;
  const CollectorOptions options_;

  mutable std::shared_mutex cgroupStatsMu_;
  CgroupStatsReader cgroupStats_;

  int64_t prevCPUUsage_ = 0;
  std::chrono::system_clock::time_point prevTime_;

  mutable std::shared_mutex sandboxSourceMu_;
  std::shared_ptr<sandbox::SandboxMetricsSource> sandboxSource_;

  struct sandboxCPUSample {
    uint64_t usageNS = 0;
    std::chrono::system_clock::time_point at;
  };
  struct sandboxTombstone {
    sandbox::MetricsTarget target;
    std::chrono::system_clock::time_point expiresAt;
  };
  std::mutex sandboxStateMu_;
  std::map<std::string, sandboxCPUSample> prevSandboxCPU_;
  std::map<std::string, sandboxTombstone> sandboxStopped_;

  std::mutex collectMu_;
  std::mutex readerMu_;
  bool shutdown_ = false;  // guarded by readerMu_
  std::jthread reader_;
};

// A metrics target's attributes: its labels less "host_name" and keys that are no Prometheus
// label name, then "sandbox_id" and "runtime_class"; sorted by key.
std::vector<std::pair<std::string, std::string>> sandboxAttributes(
    const sandbox::MetricsTarget& target);
bool prometheusLabelName(const std::string& key);

// Builds the collector and starts its periodic reader.
errord::Result<std::unique_ptr<Collector>> NewCollector(const util::Context& ctx,
                                                        const CapacityProvider* capacity,
                                                        CollectorOptions options = {});

}  // namespace corvalod::resourcemanager

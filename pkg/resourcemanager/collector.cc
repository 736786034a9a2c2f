/*
 * Gathers CPU, memory, disk and per-sandbox gauges and posts them as OTLP protobuf over HTTP from
 * a background thread. NewCollector starts the thread, which waits one interval, calls
 * collectAndExport and repeats until it is stopped. For a round, collect() lets the callbacks fill
 * a map from gauge name to points, then copies it into a request in the order of kGauges. CPU
 * rates are differences between rounds, so the first sample of a counter yields no rate. Samples
 * and tombstones of stopped sandboxes carry over between rounds. After Shutdown the collector
 * cannot be started again.
 */
#include "pkg/resourcemanager/collector.h"

#include <httplib.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <limits>

#include "internal/logging/logging.h"
#include "pkg/errord/format.h"
#include "pkg/resourcemanager/module.h"
#include "pkg/resourcemanager/otlp/metrics_service.pb.h"

namespace corvalod::resourcemanager {

namespace {

namespace otlp = opentelemetry::proto;
using Clock = std::chrono::system_clock;

// How long a stopped sandbox goes on being reported with sandbox.running at 0. The export interval
// has to stay below this, or a tombstone can expire between two rounds without ever being sent.
constexpr auto kTombstoneTTL = std::chrono::seconds(15);
constexpr char kScopeName[] = "resource-manager";
// The receiver is local; an export that takes longer than this is given up, so a shutdown
// (given 5 s) never waits for a stuck receiver.
constexpr time_t kExportTimeoutSeconds = 2;

// The name ties a table row to the points the callbacks record under the same string; collect()
// sends nothing for a name that has no row. isDouble decides which kind of value goes on the wire.
struct gaugeDef {
  const char* name;
  bool isDouble;
  const char* unit;
  const char* description;
};

// In registration order.
constexpr gaugeDef kGauges[] = {
    {"node.cpu.usage", true, "{cores}", "CPU cores in use (normalized cgroup usage delta / wall time)"},
    {"node.cpu.limit", true, "{cores}", "CPU limit in cores from CFS quota"},
    {"node.memory.usage", false, "By", "Memory usage in bytes"},
    {"node.memory.total", false, "By",
     "Node total schedulable memory in bytes (from NodeResourceManager.Capacity)"},
    {"node.filesystem.usage", false, "By", "Filesystem used bytes"},
    {"node.filesystem.capacity", false, "By", "Filesystem total capacity in bytes"},
    {"sandbox.running", false, "{sandbox}",
     "Whether the sandbox is currently running (1) or stopped (0)"},
    {"sandbox.cpu.usage", true, "{cores}",
     "CPU cores in use by the sandbox during the collection interval"},
    {"sandbox.cpu.total", false, "ns", "Cumulative sandbox cgroup CPU usage in nanoseconds"},
    {"sandbox.cpu.limit", true, "{cores}", "Configured CPU capacity for the sandbox in cores"},
    {"sandbox.memory.usage", false, "By", "Sandbox cgroup memory usage in bytes"},
    {"sandbox.memory.limit", false, "By", "Sandbox cgroup memory limit in bytes"},
};

// Integer points are signed, so a larger counter is held at 9223372036854775807; a plain cast of
// 2^64 - 1 would give -1.
int64_t uint64ToInt64(uint64_t v) {
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(v);
}

gaugePoint doublePoint(double v, std::vector<std::pair<std::string, std::string>> attrs = {}) {
  return gaugePoint{.attributes = std::move(attrs), .isDouble = true, .asDouble = v};
}
gaugePoint intPoint(int64_t v, std::vector<std::pair<std::string, std::string>> attrs = {}) {
  return gaugePoint{.attributes = std::move(attrs), .isDouble = false, .asInt = v};
}

void setAttribute(otlp::common::v1::KeyValue* kv, const std::string& key, const std::string& value) {
  kv->set_key(key);
  kv->mutable_value()->set_string_value(value);
}

}  // namespace

// Accepts an ASCII letter or underscore followed by letters, digits or underscores: "app_1"
// passes, while "1app", "app.name" and the empty string do not.
bool prometheusLabelName(const std::string& key) {
  if (key.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(key[0])) return false;
  return std::all_of(key.begin() + 1, key.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// Labels that are not valid label names are left out, as is host_name. The two fixed keys are
// written last, so a sandbox label called sandbox_id or runtime_class cannot replace the real
// value. Going through a map also gives unique keys in sorted order.
std::vector<std::pair<std::string, std::string>> sandboxAttributes(
    const sandbox::MetricsTarget& target) {
  std::map<std::string, std::string> attrs;
  for (const auto& [k, v] : target.MetricLabels) {
    if (k == "host_name" || !prometheusLabelName(k)) continue;
    attrs[k] = v;
  }
  attrs["sandbox_id"] = target.SandboxID;
  attrs["runtime_class"] = target.RuntimeClass;
  return {attrs.begin(), attrs.end()};
}

Collector::Collector(const CapacityProvider* capacity, CollectorOptions options)
    : capacity_(capacity), options_(std::move(options)) {}

// Joins the thread before the members it uses are destroyed. Holding readerMu_ during the join
// does not deadlock, because the loop and the collector methods it runs do not take that mutex.
// After Shutdown, reader_ has been moved from and there is nothing to join.
Collector::~Collector() {
  std::lock_guard lock(readerMu_);
  shutdown_ = true;
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
}

// The default is the wall clock, which can be set back between rounds; that is why the rate
// calculations check that the elapsed time is positive.
Clock::time_point Collector::now() const { return options_.now ? options_.now() : Clock::now(); }

std::vector<std::pair<std::string, std::string>> Collector::buildResource() const {
  std::string host;
  if (options_.hostname) {
    host = options_.hostname();
  } else {
    // The buffer is zeroed and its last byte withheld from the call, so the name is terminated
    // even if it is cut short.
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof(buf) - 1) == 0) host = buf;
  }
  // NODE_NAME is consulted only when the host name came back empty. If that is unset too,
  // host.name is sent as an empty string.
  if (host.empty()) {
    std::optional<std::string> node;
    if (options_.getenv) {
      node = options_.getenv("NODE_NAME");
    } else if (const char* v = std::getenv("NODE_NAME")) {
      node = v;
    }
    host = node.value_or("");
  }
  return {{"service.name", "resource-manager"}, {"host.name", host}};
}

void Collector::SetCgroupStatsReader(CgroupStatsReader reader) {
  std::unique_lock lock(cgroupStatsMu_);
  cgroupStats_ = std::move(reader);
}

void Collector::SetSandboxMetricsSource(std::shared_ptr<sandbox::SandboxMetricsSource> source) {
  std::unique_lock lock(sandboxSourceMu_);
  sandboxSource_ = std::move(source);
}

// Starts or renews the tombstone; a second call for the same ID replaces the target and the
// expiry. Dropping the CPU sample keeps a later sandbox with this ID from being measured against
// the old one's counter.
void Collector::MarkSandboxStopped(const sandbox::MetricsTarget& target) {
  const auto at = now();
  sandbox::MetricsTarget copy = target;  // its own label map
  std::lock_guard lock(sandboxStateMu_);
  sandboxStopped_[target.SandboxID] = sandboxTombstone{std::move(copy), at + kTombstoneTTL};
  prevSandboxCPU_.erase(target.SandboxID);
}

// The reader is copied under the lock and called after its release, so a slow cgroup read does not
// hold up SetCgroupStatsReader. A call already under way may therefore still use the reader that
// was just replaced.
errord::Result<cgroupmanager::Stats> Collector::rootCgroupStats() {
  CgroupStatsReader reader;
  {
    std::shared_lock lock(cgroupStatsMu_);
    reader = cgroupStats_;
  }
  if (!reader) return errord::Unexpected(errord::Error::New("cgroup stats reader is not configured"));
  return reader("/");
}

errord::Result<sandboxStats> Collector::readSandboxStats(const std::string& cgroupPath) {
  CgroupStatsReader reader;
  {
    std::shared_lock lock(cgroupStatsMu_);
    reader = cgroupStats_;
  }
  if (!reader) return errord::Unexpected(errord::Error::New("cgroup stats reader is not configured"));
  auto st = reader(cgroupPath);
  if (!st) return errord::Unexpected(errord::Errorf("stat cgroup %s: %w", cgroupPath, st.error()));
  return sandboxStats{.CPUUsageNS = st->CPUUsageNanos,
                      .MemoryUsage = st->MemoryUsageBytes,
                      .MemoryLimit = st->MemoryLimitBytes,
                      .HasCPUUsage = true,
                      .HasMemoryUsage = true};
}

// Nanoseconds of CPU time over nanoseconds of wall time give cores: 3000000000 used in 2000000000
// elapsed is 1.5. A stored usage of 0 stands for no earlier sample, and a counter that went
// backwards is reported as 0 cores.
void Collector::cpuUsageCallback(points& out) {
  auto st = rootCgroupStats();
  if (!st) {
    logging::Debugf("metrics: failed to read root cgroup CPU stats: %v", st.error());
    return;
  }
  const auto at = now();
  const int64_t usage = uint64ToInt64(st->CPUUsageNanos);
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at - prevTime_).count();
  if (prevCPUUsage_ != 0 && elapsed > 0) {
    const double cores = std::max(0.0, static_cast<double>(usage - prevCPUUsage_) / elapsed);
    out["node.cpu.usage"].push_back(doublePoint(cores));
    logging::Infof("metrics: node.cpu.usage=%.4f cores", cores);
  }
  // Stored even when no point was recorded, to give the next round its base. A failed read returns
  // before this, so the next rate then covers the whole gap since the last good sample.
  prevCPUUsage_ = usage;
  prevTime_ = at;
}

// Without a provider, or with a capacity that is not positive, the gauge is left out instead of
// sent as 0. 1500 millicores become 1.5 cores.
void Collector::cpuLimitCallback(points& out) {
  if (!capacity_) return;
  const auto cap = capacity_->Capacity();
  if (cap.cpuMilli <= 0) return;
  const double cores = static_cast<double>(cap.cpuMilli) / 1000;
  out["node.cpu.limit"].push_back(doublePoint(cores));
  logging::Infof("metrics: node.cpu.limit=%.2f cores", cores);
}

void Collector::memUsageCallback(points& out) {
  auto st = rootCgroupStats();
  if (!st) {
    logging::Debugf("metrics: failed to read memory cgroup: %v", st.error());
    return;
  }
  const int64_t bytes = uint64ToInt64(st->MemoryUsageBytes);
  out["node.memory.usage"].push_back(intPoint(bytes));
  logging::Infof("metrics: node.memory.usage=%d bytes (%.2f MiB)", bytes,
                 static_cast<double>(bytes) / 1048576);
}

void Collector::memTotalCallback(points& out) {
  if (!capacity_) return;
  const auto cap = capacity_->Capacity();
  if (cap.memBytes <= 0) return;
  out["node.memory.total"].push_back(intPoint(cap.memBytes));
  logging::Infof("metrics: node.memory.total=%d bytes", cap.memBytes);
}

// A path whose statfs fails is skipped and the others are still reported. With 1000 blocks of 4096
// bytes and 400 of them free, usage is 600 * 4096 = 2457600 bytes. The path attribute tells the
// points of one gauge apart.
void Collector::diskCallbacks(points& out) {
  for (const std::string& path : options_.diskPaths) {
    struct statfs st {};
    if (::statfs(path.c_str(), &st) != 0) {
      logging::Debugf("metrics: statfs %s: %v", path, errord::Error::FromErrno(errno));
      continue;
    }
    const uint64_t bs = static_cast<uint64_t>(st.f_bsize);
    const int64_t used = uint64ToInt64((st.f_blocks - st.f_bfree) * bs);
    const int64_t capacity = uint64ToInt64(st.f_blocks * bs);
    out["node.filesystem.usage"].push_back(intPoint(used, {{"path", path}}));
    out["node.filesystem.capacity"].push_back(intPoint(capacity, {{"path", path}}));
    logging::Infof("metrics: node.filesystem.usage{path=%s}=%d bytes (%.2f GiB)", path, used,
                   static_cast<double>(used) / 1073741824);
    logging::Infof("metrics: node.filesystem.capacity{path=%s}=%d bytes (%.2f GiB)", path,
                   capacity, static_cast<double>(capacity) / 1073741824);
  }
}

// Merges the running sandboxes from the source with the tombstones still alive at the given time.
// The locks are taken one after another, never nested in each other, and cgroup files are read
// with neither held, so MarkSandboxStopped does not wait for those reads.
std::vector<sandboxObservation> Collector::collectSandboxObservations(Clock::time_point at) {
  std::vector<sandbox::MetricsTarget> targets;
  {
    // Unlike the stats reader, the source is called with its lock held, so it must not call
    // SetSandboxMetricsSource from within.
    std::shared_lock lock(sandboxSourceMu_);
    if (sandboxSource_) targets = sandboxSource_->SandboxMetricsTargets();
  }
  std::vector<sandboxTombstone> live;
  {
    std::lock_guard lock(sandboxStateMu_);
    // Expired tombstones are removed here, during collection; one that expires exactly at the
    // given time is already gone.
    for (auto it = sandboxStopped_.begin(); it != sandboxStopped_.end();) {
      if (it->second.expiresAt > at) {
        live.push_back(it->second);
        ++it;
      } else {
        it = sandboxStopped_.erase(it);
      }
    }
  }
  // A tombstone outweighs the source: a sandbox that is still listed after being marked stopped
  // appears once, as stopped, until the tombstone expires.
  auto stopped = [&](const std::string& id) {
    return std::any_of(live.begin(), live.end(),
                       [&](const sandboxTombstone& t) { return t.target.SandboxID == id; });
  };
  std::vector<sandboxObservation> out;
  std::map<std::string, bool> active;
  for (const auto& target : targets) {
    if (stopped(target.SandboxID)) continue;
    active[target.SandboxID] = true;
    // The observation is kept even if there is no cgroup path or its stats cannot be read;
    // sandbox.running is then sent without the other gauges.
    sandboxObservation obs{.target = target, .running = 1};
    if (!target.CgroupPath.empty()) {
      auto st = readSandboxStats(target.CgroupPath);
      if (!st) {
        logging::Debugf("metrics: failed to collect sandbox %s cgroup %s: %v", target.SandboxID,
                        target.CgroupPath, st.error());
      } else {
        // The CPU limit comes from the target, not from the cgroup, yet it is reported only when
        // the cgroup could be read.
        if (target.CPULimit > 0) {
          obs.cpuLimit = target.CPULimit;
          obs.hasCPULimit = true;
        }
        if (st->HasCPUUsage) {
          obs.cpuTotal = uint64ToInt64(st->CPUUsageNS);
          obs.hasCPU = true;
        }
        if (st->HasMemoryUsage) {
          obs.memoryUsage = uint64ToInt64(st->MemoryUsage);
          obs.memoryLimit = uint64ToInt64(st->MemoryLimit);
          obs.hasMemory = true;
        }
        if (st->HasCPUUsage) {
          std::lock_guard lock(sandboxStateMu_);
          auto prev = prevSandboxCPU_.find(target.SandboxID);
          if (prev != prevSandboxCPU_.end()) {
            const int64_t elapsed =
                std::chrono::duration_cast<std::chrono::nanoseconds>(at - prev->second.at).count();
            // The usage is unsigned, so without this comparison a counter that restarted lower
            // would wrap to a huge rate. Such a round yields no rate at all, and the new sample
            // below becomes the base for the next.
            if (elapsed > 0 && st->CPUUsageNS >= prev->second.usageNS) {
              obs.cpuUsage = static_cast<double>(st->CPUUsageNS - prev->second.usageNS) / elapsed;
              obs.hasCPUUsage = true;
            }
          }
          prevSandboxCPU_[target.SandboxID] = sandboxCPUSample{st->CPUUsageNS, at};
        }
      }
    }
    out.push_back(std::move(obs));
  }
  for (const auto& t : live) out.push_back(sandboxObservation{.target = t.target, .running = 0});
  {
    // Forgets the samples of sandboxes not seen running in this round, so the map does not grow
    // with every sandbox that ever ran. One whose read failed still counts as active and keeps its
    // old sample.
    std::lock_guard lock(sandboxStateMu_);
    for (auto it = prevSandboxCPU_.begin(); it != prevSandboxCPU_.end();) {
      it = active.contains(it->first) ? std::next(it) : prevSandboxCPU_.erase(it);
    }
  }
  return out;
}

// A value that could not be obtained gets no point, so a 0 here stands for a measured or
// configured 0.
void Collector::sandboxMetricsCallback(points& out) {
  for (const auto& obs : collectSandboxObservations(now())) {
    const auto attrs = sandboxAttributes(obs.target);
    out["sandbox.running"].push_back(intPoint(obs.running, attrs));
    if (obs.hasCPUUsage) out["sandbox.cpu.usage"].push_back(doublePoint(obs.cpuUsage, attrs));
    if (obs.hasCPULimit) out["sandbox.cpu.limit"].push_back(doublePoint(obs.cpuLimit, attrs));
    if (obs.hasCPU) out["sandbox.cpu.total"].push_back(intPoint(obs.cpuTotal, attrs));
    if (obs.hasMemory) {
      out["sandbox.memory.usage"].push_back(intPoint(obs.memoryUsage, attrs));
      out["sandbox.memory.limit"].push_back(intPoint(obs.memoryLimit, attrs));
    }
  }
}

otlp::collector::metrics::v1::ExportMetricsServiceRequest Collector::collect() {
  // Keeps rounds from overlapping: prevCPUUsage_ and prevTime_ have no lock of their own, and a
  // second round in between would split the interval being measured.
  std::lock_guard lock(collectMu_);
  points recorded;
  cpuUsageCallback(recorded);
  cpuLimitCallback(recorded);
  memUsageCallback(recorded);
  memTotalCallback(recorded);
  diskCallbacks(recorded);
  sandboxMetricsCallback(recorded);
  // Taken once after the callbacks, so all points of a request carry the same timestamp.
  const uint64_t at = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count());

  otlp::collector::metrics::v1::ExportMetricsServiceRequest req;
  auto* rm = req.add_resource_metrics();
  for (const auto& [k, v] : buildResource()) setAttribute(rm->mutable_resource()->add_attributes(), k, v);
  auto* sm = rm->add_scope_metrics();
  sm->mutable_scope()->set_name(kScopeName);
  // Walking the table, not the map, fixes the order of the metrics and takes unit and description
  // from one place. A gauge without points is omitted entirely.
  for (const auto& def : kGauges) {
    auto it = recorded.find(def.name);
    if (it == recorded.end() || it->second.empty()) continue;
    auto* m = sm->add_metrics();
    m->set_name(def.name);
    m->set_unit(def.unit);
    m->set_description(def.description);
    auto* gauge = m->mutable_gauge();
    for (const auto& p : it->second) {
      auto* dp = gauge->add_data_points();
      dp->set_time_unix_nano(at);
      for (const auto& [k, v] : p.attributes) setAttribute(dp->add_attributes(), k, v);
      // The table's type wins over the point's own. An integer recorded for a double gauge is
      // widened; a double recorded for an integer gauge loses its fraction.
      if (def.isDouble) {
        dp->set_as_double(p.isDouble ? p.asDouble : static_cast<double>(p.asInt));
      } else {
        dp->set_as_int(p.isDouble ? static_cast<int64_t>(p.asDouble) : p.asInt);
      }
    }
  }
  return req;
}

// Collects first and connects afterwards, with a new client for each export. A missing response
// and a status outside 200 to 299 both become errors. The body is not kept for another try: the
// next round sends fresh values.
errord::Error Collector::collectAndExport() {
  const std::string body = collect().SerializeAsString();
  httplib::Client client(options_.host, options_.port);
  client.set_connection_timeout(kExportTimeoutSeconds, 0);
  client.set_read_timeout(kExportTimeoutSeconds, 0);
  client.set_write_timeout(kExportTimeoutSeconds, 0);
  auto res = client.Post(options_.path.c_str(), body, "application/x-protobuf");
  if (!res) {
    return errord::Errorf("export metrics to %s:%d: %s", options_.host, options_.port,
                          httplib::to_string(res.error()));
  }
  if (res->status < 200 || res->status >= 300) {
    return errord::Errorf("export metrics to %s:%d: status %d", options_.host, options_.port,
                          res->status);
  }
  return {};
}

// The mutex is local and guards no data; the wait merely needs a lock to work with. The first
// export comes one interval after the start, and a stop during the wait ends the loop without a
// last export. A failed export is logged and the loop goes on.
void Collector::readerLoop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any tick;
  std::unique_lock lock(m);
  while (!stop.stop_requested()) {
    // Nothing notifies: the wait ends after the interval, or at once on stop.
    tick.wait_for(lock, stop, options_.interval, [] { return false; });
    if (stop.stop_requested()) break;
    if (auto err = collectAndExport()) logging::Debugf("metrics: %v", err);
  }
}

// Does nothing if the thread is already running or the collector was shut down, so there is at
// most one reader thread.
void Collector::start() {
  std::lock_guard lock(readerMu_);
  if (shutdown_ || reader_.joinable()) return;
  reader_ = std::jthread([this](std::stop_token stop) { readerLoop(stop); });
}

// The thread is moved out under the lock and joined after its release, so a concurrent start() or
// Shutdown() returns promptly. A repeated call gives no error and does not wait for a join still
// under way. The context does not cut the join short; its state is read afterwards and returned.
errord::Error Collector::Shutdown(const util::Context& ctx) {
  std::jthread reader;
  {
    std::lock_guard lock(readerMu_);
    if (shutdown_) return {};
    shutdown_ = true;
    reader = std::move(reader_);
  }
  if (reader.joinable()) {
    // An export under way ends within its own time-out, which is shorter than the module's
    // shutdown deadline.
    reader.request_stop();
    reader.join();
  }
  return ctx.Err();
}

// Refuses an empty host or a port that is not positive before any thread exists. The capacity
// pointer is not owned: it may be null, which leaves out the limit and total gauges, and otherwise
// must outlive the collector. The thread holds the object's address, which stays the same when the
// returned unique_ptr is moved.
errord::Result<std::unique_ptr<Collector>> NewCollector(const util::Context&,
                                                        const CapacityProvider* capacity,
                                                        CollectorOptions options) {
  if (options.host.empty() || options.port <= 0) {
    return errord::Unexpected(errord::Errorf("invalid OTLP endpoint %s:%d", options.host, options.port));
  }
  auto c = std::make_unique<Collector>(capacity, std::move(options));
  c->start();
  return c;
}

}  // namespace corvalod::resourcemanager

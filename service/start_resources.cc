/*
 * Turns a start request into a running sandbox in three steps: numeric limits, pooled resources,
 * runtime launch. The resource names a runtime needs come from a configuration table. Allocation
 * runs one thread per name and yields a name-to-value map, and the later kill, deactivate and
 * release steps look their values up in that same map. Leases are handed out before their records
 * are durable, so a flush has to follow allocation before anything relies on them. The launch
 * neither allocates nor releases pooled resources: it writes limits to the cgroup path in its
 * configuration and calls the runtime handler.
 */
#include "pkg/errord/grpc.h"
#include "service/start_resources.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "config/config.h"
#include "internal/logging/logging.h"
#include "internal/trace/ids.h"
#include "internal/util/client_text.h"
#include "pkg/sandbox/sandbox.h"
#include "service/runtimecatalog/runtime_catalog.h"

namespace corvalod::server {
namespace {

constexpr double kDefaultMillicores = 500;
constexpr int64_t kDefaultMemoryBytes = 4294967296;  // 4 GiB
constexpr int64_t kMinCPUQuota = 1000;
constexpr uint64_t kMinCPUShares = 2;
// Both powers of two are exact as doubles. The largest int64_t and uint64_t are not: converted to
// double they round up to these values, so the clamps compare against these with a strict
// less-than.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// These names are both the keys of the resource maps and the entries compared with the runtime
// table. An entry that matches neither is reported as not registered on allocation and on release.
const std::string kCgroup(sandbox::kResourceCgroup);
const std::string kInterface(sandbox::kResourceInterface);

// Truncation toward zero of a non-negative value, clamped to the largest value of the type
// instead of the undefined conversion of an out-of-range double.
int64_t clampToInt64(double v) {
  // The negated comparison also sends NaN to the maximum, where a plain v >= kTwoTo63 would let it
  // through to the undefined cast.
  if (!(v < kTwoTo63)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}
uint64_t clampToUint64(double v) {
  if (!(v < kTwoTo64)) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Asked of the system once and then cached; initialization of a local static is thread-safe. If
// sysconf fails, 4096 stands in, so the memory floor is never zero or negative.
int64_t pageSize() {
  static const int64_t size = [] {
    long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<int64_t>(n) : int64_t{4096};
  }();
  return size;
}

// One body for both public overloads: std::map and the protobuf Map offer the same find and end.
// The mode decides which CPU fields are set, either quota with period or shares, never both.
template <typename MapT>
v1::LinuxSandboxResources toLinux(const MapT& resources, std::string_view cpuLimitMode) {
  v1::LinuxSandboxResources out;
  int64_t memory = kDefaultMemoryBytes;
  double m = kDefaultMillicores;
  // The > 0 test is also false for NaN, so such a request keeps the default like a missing one.
  if (auto it = resources.find("CPU"); it != resources.end() && it->second > 0) m = it->second;
  if (cpuLimitMode == "quota") {
    // Rounds up so that a fraction is never cut from the request: 500 millicores give 50000, and
    // 10.001 give 1001. A request of 5 gives 500 and is raised to 1000.
    double q = std::ceil((100000.0 * m) / 1000.0);
    if (q < kMinCPUQuota) q = kMinCPUQuota;
    out.set_cpu_quota(clampToInt64(q));
    out.set_cpu_period(static_cast<uint64_t>(config::DefaultCPUPeriodMicros));
  } else {
    // Truncates instead of rounding up: 500 millicores give 512 shares. A request of 1 gives
    // 1.024, cut to 1 and then raised to 2.
    uint64_t s = clampToUint64((m * 1024.0) / 1000.0);
    if (s < kMinCPUShares) s = kMinCPUShares;
    out.set_cpu_shares(s);
  }
  // MiB to bytes: 512 becomes 536870912. A request of 0.001 becomes 1048 bytes and is raised to a
  // whole page.
  if (auto it = resources.find("Memory"); it != resources.end() && it->second > 0) {
    // A positive request below one page would truncate to 0, which means "no limit" downstream.
    memory = std::max(clampToInt64((it->second * 1024.0) * 1024.0), pageSize());
  }
  out.set_memory_limit_in_bytes(memory);
  return out;
}

logging::Entry traced(const trace::TraceID& id) { return logging::WithField("TRACEID", id.String()); }

}  // namespace

v1::LinuxSandboxResources resourcesToLinux(const std::map<std::string, double>& resources,
                                           std::string_view cpuLimitMode) {
  return toLinux(resources, cpuLimitMode);
}

v1::LinuxSandboxResources resourcesToLinux(
    const google::protobuf::Map<std::string, double>& resources, std::string_view cpuLimitMode) {
  return toLinux(resources, cpuLimitMode);
}

// The default coordinator is built from the member cgroupMgr_, not from options.cgroupMgr, which
// has been moved from by then. This relies on cgroupMgr_ being declared before checkpoints_, since
// members initialize in declaration order.
startResources::startResources(Options options)
    : cgroupMgr_(std::move(options.cgroupMgr)),
      networkMgr_(std::move(options.networkMgr)),
      disableCgroup_(options.disableCgroup),
      handlers_(std::move(options.handlers)),
      checkpoints_(options.checkpoints ? std::move(options.checkpoints)
                                       : std::make_shared<checkpointCoordinator>(
                                             checkpointCoordinator::Options{cgroupMgr_, nullptr, {}})),
      cleanSandboxRoot_(std::move(options.cleanSandboxRoot)) {}

// An unset lookup counts as no runtime loaded, so it gives the same error as an unknown name.
errord::Error startResources::checkRuntime(const std::string& runtimeName) const {
  if (handlers_ && handlers_(runtimeName)) return {};
  return errord::Errorf("runtime handler %q is not supported", util::ClientText(runtimeName));
}

// Looks the runtime up in the configuration table, which is separate from the loaded handlers: a
// runtime can be loaded and still fail here. With cgroups disabled, the cgroup entry is dropped
// only for a runtime whose traits allow running without one; for others the start is refused
// instead of running unconfined.
errord::Result<std::vector<std::string>> startResources::requiredStartResources(
    const std::string& runtimeName, bool disableCgroup) const {
  const auto& table = config::RuntimeResources();
  auto it = table.find(runtimeName);
  if (it == table.end()) {
    return errord::Unexpected(
        errord::Errorf("runtime %s is not supported when preparing resources", runtimeName));
  }
  if (!disableCgroup) return it->second;
  const runtime::Handler* handler = handlers_ ? handlers_(runtimeName).get() : nullptr;
  if (!runtimeTraits(runtimeName, handler).RunsWithoutCgroup) {
    return errord::Unexpected(errord::Errorf("runtime %s requires cgroup management", runtimeName));
  }
  std::vector<std::string> names;
  for (const auto& name : it->second) {
    if (name != kCgroup) names.push_back(name);
  }
  return names;
}

// Runs on a task thread of prepareStartResources, so a failure travels in result.err beside the
// name it belongs to. On success, value is the string that releaseStartResource later needs to
// give the resource back.
resourceResult startResources::allocateStartResource(const std::string& runtimeName,
                                                     const config::SandboxID& sandboxID,
                                                     const std::string& name) {
  resourceResult result{name, "", nullptr, {}};
  if (name == kCgroup) {
    if (!cgroupMgr_) {
      result.err = errord::Error::New("cgroup manager not configured");
      return result;
    }
    // The lease is handed out before its record is durable; flushStartResources commits it.
    auto path = cgroupMgr_->AllocateDeferred();
    if (!path) {
      result.err = path.error();
    } else {
      result.value = std::move(*path);
    }
    return result;
  }
  if (name == kInterface) {
    if (!networkMgr_) {
      result.err = errord::Error::New("network manager not configured");
      return result;
    }
    auto prepared = networkMgr_->Prepare(runtimeName, sandboxID);
    if (!prepared) {
      result.err = prepared.error();
    } else {
      result.value = std::move(prepared->resource);
      result.network = std::make_shared<const networkmanager::NetResource>(std::move(prepared->config));
    }
    return result;
  }
  result.err = errord::Errorf("resource %s is not registered", name);
  return result;
}

errord::Result<preparedStartResources> startResources::prepareStartResources(
    const std::string& runtimeName, const config::SandboxID& sandboxID) {
  auto names = requiredStartResources(runtimeName, disableCgroup_);
  if (!names) return errord::Unexpected(names.error());

  // Every task hands over exactly one result and the caller takes exactly that many, so no task
  // waits on another and nothing allocated is lost when a sibling fails.
  std::mutex mu;
  // The mutex, condition variable and result list are declared outside the block that owns the
  // threads, so they outlive every task that refers to them.
  std::condition_variable cv;
  std::vector<resourceResult> arrived;
  arrived.reserve(names->size());
  {
    // Leaving this block joins the threads. That matters because a task notifies after unlocking:
    // the waiter may see the last result and go on while that task is still about to touch cv.
    std::vector<std::jthread> tasks;
    tasks.reserve(names->size());
    for (const auto& name : *names) {
      tasks.emplace_back([&, name] {
        resourceResult result = allocateStartResource(runtimeName, sandboxID, name);
        {
          std::lock_guard lock(mu);
          arrived.push_back(std::move(result));
        }
        cv.notify_one();
      });
    }
    std::unique_lock lock(mu);
    // The predicate counts results, so notifications sent before the wait began are not missed,
    // and an empty list of names passes at once.
    cv.wait(lock, [&] { return arrived.size() == names->size(); });
  }

  preparedStartResources prepared;
  prepared.ID = sandboxID;
  errord::Error first_err;
  // Results come in order of arrival, so the error reported is the first to arrive, not the first
  // in the table. The loop goes on past errors because the successes must all be recorded for the
  // rollback.
  for (auto& result : arrived) {
    if (result.err) {
      if (!first_err) {
        first_err = errord::Errorf("allocate resource %s failed: %w", result.name, result.err);
      }
      continue;
    }
    prepared.Resources[result.name] = result.value;
    if (result.network) {
      prepared.sandboxIP = result.network->Ip;
      prepared.network = std::move(result.network);
    }
  }
  if (!first_err) return prepared;
  // If the cgroup was allocated but the interface failed, prepared holds just the cgroup and only
  // that is given back. A failing rollback is logged, and the caller still gets the allocation
  // error that caused it.
  if (auto err = releaseStartResources(prepared)) {
    logging::Warnf("rollback start resources for %s failed after allocation error: %v", sandboxID,
                   err);
  }
  return errord::Unexpected(first_err);
}

// With 3 cgroups and 5 endpoints left the answer is 3. A pool that is absent, or a cgroup pool
// that is disabled, sets no bound; with neither pool the result is the largest int64_t. The
// runtime is not known here, so one that needs only one of the pools is still bounded by both.
int64_t startResources::startResourceHeadroom() const {
  int64_t headroom = std::numeric_limits<int64_t>::max();
  if (!disableCgroup_ && cgroupMgr_) headroom = std::min(headroom, cgroupMgr_->LeaseHeadroom());
  if (networkMgr_) headroom = std::min(headroom, networkMgr_->LeaseHeadroom());
  return headroom;
}

errord::Error startResources::flushStartResources() {
  // The first flush commits every queued record of the store, the other pool's included.
  errord::Error err;
  if (cgroupMgr_) err = cgroupMgr_->FlushLeases();
  if (networkMgr_) {
    // The network pool is flushed even when the cgroup flush failed, but the earlier error is the
    // one returned.
    if (errord::Error nerr = networkMgr_->FlushLeases(); nerr && !err) err = nerr;
  }
  return err;
}

errord::Error startResources::killSandboxProcesses(const util::Context& ctx,
                                                   const sandbox::OccupiedResource& resources) {
  auto it = resources.Resources.find(kCgroup);
  if (it == resources.Resources.end() || it->second.empty()) return {};
  // Without the pool nothing is leased to kill in (the release of the resource says so).
  if (!cgroupMgr_) return {};
  return cgroupMgr_->KillAll(ctx, it->second);
}

// Mirror of allocateStartResource: a resource name added there needs its branch here too, or the
// rollback and the final release would fail for it.
errord::Error startResources::releaseStartResource(const std::string& name,
                                                   const std::string& value) {
  if (name == kCgroup) {
    if (!cgroupMgr_) return errord::Error::New("cgroup manager not configured");
    return cgroupMgr_->Recycle(value);
  }
  if (name == kInterface) {
    if (!networkMgr_) return errord::Error::New("network manager not configured");
    return networkMgr_->Release(value);
  }
  return errord::Errorf("resource %s is not registered", name);
}

errord::Error startResources::releaseStartResources(const sandbox::OccupiedResource& resources) {
  std::vector<errord::Error> errs;
  for (const auto& [name, value] : resources.Resources) {
    // Errors are collected, not returned at once, so a cgroup that fails to recycle does not keep
    // the endpoint leased. Each one carries its resource name and value in the joined error.
    if (auto err = releaseStartResource(name, value)) {
      errs.push_back(errord::Errorf("release resource %s[%s] failed: %w", name, value, err));
    } else {
      logging::Infof("release resource %s[%s] success", name, value);
    }
  }
  return errord::Join(errs);
}

// A sandbox without an endpoint succeeds even when there is no network manager; the manager is
// required only once there is an endpoint to deactivate.
errord::Error startResources::deactivateStartNetwork(const sandbox::OccupiedResource& resources) {
  auto it = resources.Resources.find(kInterface);
  if (it == resources.Resources.end() || it->second.empty()) return {};
  if (!networkMgr_) return errord::Error::New("network manager not configured");
  if (auto err = networkMgr_->Deactivate(it->second)) {
    return errord::Errorf("deactivate sandbox network endpoint: %w", err);
  }
  return {};
}

errord::Error startResources::startSandboxRuntime(const util::Context& ctx,
                                                  const std::string& runtimeName,
                                                  const runtime::StartConfig& config) {
  const auto [traceID, spanID] = trace::GetContextID(ctx);
  const auto start = std::chrono::steady_clock::now();
  const logging::Entry log = traced(traceID);

  // The launch is a lambda so that each of its early returns passes through the single failure log
  // below, which adds the trace and span IDs.
  auto launch = [&]() -> errord::Error {
    if (auto err = checkRuntime(runtimeName)) {
      log.Errorf("check runtime failed: %v", err);
      return errord::Errorf("runtime %q is not available: %w", runtimeName, err);
    }
    // A second lookup, which may come back null even though the check just passed. The shared
    // pointer keeps the handler alive for the whole launch.
    std::shared_ptr<runtime::Handler> handler = handlers_(runtimeName);
    if (!handler) return errord::ToGRPC(errord::ErrNotImplemented);

    // The configuration the runtime gets: the caller's, or a copy that carries the CPU limit
    // for the runtime to write.
    const runtime::StartConfig* started = &config;
    // Declared outside the block below because started may point to it until the handler's Start
    // returns.
    runtime::StartConfig deferred;
    // Without a cgroup path this function writes no limits, and the handler gets the caller's
    // configuration unchanged.
    if (!config.CgroupPath.empty()) {
      if (!cgroupMgr_) return errord::Error::New("cgroup manager is not configured");
      std::optional<v1::LinuxSandboxResources> host = config.Resources;
      // A runtime may want host-side limits that differ from those of the sandbox. If it returns
      // none, the cgroup is still prepared, with an empty set of limits.
      if (auto* provider = runtime::As<runtime::HostResourcesProvider>(handler.get())) {
        host = provider->HostResources(config.Resources);
      }
      v1::LinuxSandboxResources limits = host.value_or(v1::LinuxSandboxResources());
      // Withholds quota and period from the first Prepare and leaves them to ApplyCPULimit, which
      // the runtime calls. With quota 50000 and a memory limit, the first Prepare gets the memory
      // limit and the callback the 50000. Restores are excluded because they are given config, not
      // the copy, so a withheld limit would never reach them.
      if (runtime::As<runtime::DeferredCPULimit>(handler.get()) != nullptr &&
          config.CheckpointDir.empty() && (limits.cpu_quota() > 0 || limits.cpu_period() != 0)) {
        v1::LinuxSandboxResources cpu;
        cpu.set_cpu_quota(limits.cpu_quota());
        cpu.set_cpu_period(limits.cpu_period());
        limits.clear_cpu_quota();
        limits.clear_cpu_period();
        deferred = config;
        // Set after the copy from config, which would otherwise overwrite it. Path and CPU values
        // are captured by copy, but the call goes through this object's cgroup manager, so the
        // object must still exist when the runtime calls.
        deferred.ApplyCPULimit = [this, path = config.CgroupPath, cpu]() -> errord::Error {
          if (auto err = cgroupMgr_->Prepare(path, cpu)) {
            return errord::Errorf("prepare cgroup %s: %w", path, err);
          }
          return {};
        };
        started = &deferred;
      }
      // Comes before both Start and Restore, so the limits are in place when the runtime launches.
      // A failure here returns before any runtime call and leaves the bundle directory alone.
      if (auto err = cgroupMgr_->Prepare(config.CgroupPath, limits)) {
        return errord::Errorf("prepare cgroup %s: %w", config.CgroupPath, err);
      }
    }

    errord::Error runtime_err;
    if (!config.CheckpointDir.empty()) {
      auto* restorer = runtime::As<runtime::CheckpointHandler>(handler.get());
      if (restorer == nullptr) {
        return errord::ToGRPCf(errord::ErrNotImplemented,
                               "runtime %q does not support checkpoint restore", runtimeName);
      }
      // The restore runs as a callback inside the checkpoint coordinator, which gets the caller's
      // original resources, not the host-side limits computed above.
      runtime_err = checkpoints_->withTransientFirecrackerCheckpointMemory(
          ctx, runtimeName, config.ID, config.CgroupPath, config.Resources, handler.get(),
          /*isCheckpoint=*/false, [&] { return restorer->Restore(ctx, config); });
    } else {
      runtime_err = handler->Start(ctx, *started);
    }
    // Shared by start and restore. Only the bundle directory is removed here; the pooled cgroup
    // and endpoint stay leased until the caller gives them back through releaseStartResources.
    if (runtime_err) {
      log.Errorf("runtime handler create sandbox failed: %v", runtime_err);
      if (cleanSandboxRoot_) cleanSandboxRoot_(config.ID);
      return errord::ToGRPC(runtime_err);
    }
    return {};
  };

  errord::Error err = launch();
  if (err) {
    log.Errorf("StartSandbox failed, traceID: %v, spanId: %v, err: %v", traceID.String(),
               spanID.String(), err);
    return err;
  }
  log.Infof("StartSandbox %s success, traceID: %v, spanId: %v, cost: %v", config.ID,
            traceID.String(), spanID.String(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                 start));
  return {};
}

}  // namespace corvalod::server

/*
 * Publishes the node's free CPU, memory, devices and storage as JSON at /resource on a Unix
 * socket. A refresh task copies figures from the chosen provider into fields guarded by mu_, and
 * both the HTTP handler and Capacity read those copies, with memory reduced by the transient
 * reservations. Start binds the socket and launches the server and refresh tasks; Stop ends them
 * for good, and Start is refused after it. NewModule puts together the provider, the module and an
 * optional metrics collector.
 */
#include "pkg/resourcemanager/module.h"

#include <httplib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "internal/logging/logging.h"
#include "internal/util/strings.h"
#include "pkg/errord/format.h"
#include "pkg/resourcemanager/k8s_provider.h"

namespace corvalod::resourcemanager {

namespace {

constexpr char kProviderKubernetes[] = "kubernetes";
constexpr char kProviderCgroup[] = "cgroup";
// Listed in the body's features once a storage figure has been read.
constexpr char kStorageFeature[] = "storage-quota-v1";
// The handler reads nothing of a request; a body beyond this is refused before it is read into
// memory.
constexpr size_t kMaxRequestBodyBytes = 64 << 10;

// System clock time, used when options_.nowNanos is not set. Healthy compares two such readings,
// so a clock change shifts its answer.
int64_t wallClockNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Trims and lower-cases before comparing, so " CGroup " selects cgroup and blank text selects
// kubernetes. The error quotes the text as it was given.
errord::Result<std::string> normalizeProvider(const std::string& provider) {
  std::string name = util::ToLower(util::TrimSpace(provider));
  if (name.empty()) name = kProviderKubernetes;
  if (name == kProviderKubernetes || name == kProviderCgroup) return name;
  return errord::Unexpected(errord::Errorf("unsupported node-resource provider %q (supported: %s, %s)",
                                           provider, kProviderKubernetes, kProviderCgroup));
}

errord::Result<std::unique_ptr<NodeResourceManager>> NewNodeResourceManager(
    const std::string& provider) {
  auto name = normalizeProvider(provider);
  if (!name) return errord::Unexpected(name.error());
  if (*name == kProviderCgroup) {
    auto m = newCgroupResourceManager();
    if (!m) {
      return errord::Unexpected(
          errord::Errorf("failed to create cgroup resource manager: %w", m.error()));
    }
    return std::unique_ptr<NodeResourceManager>(std::move(*m));
  }
  // normalizeProvider lets just two names through, so what is not cgroup is kubernetes here.
  auto m = newK8sWatchResourceManager();
  if (!m) {
    return errord::Unexpected(
        errord::Errorf("failed to create Kubernetes resource manager: %w", m.error()));
  }
  return std::unique_ptr<NodeResourceManager>(std::move(*m));
}

nodeResourceModule::nodeResourceModule(std::string sockPath,
                                       std::unique_ptr<NodeResourceManager> provider,
                                       ModuleOptions options)
    : sockPath_(std::move(sockPath)),
      nodeResource_(std::move(provider)),
      options_(std::move(options)),
      server_(std::make_unique<httplib::Server>()) {}

// Stop joins both tasks, which use this object's members, before those members are destroyed.
nodeResourceModule::~nodeResourceModule() { Stop(); }

errord::Error nodeResourceModule::Start() {
  // Held throughout, so Start and Stop cannot overlap.
  std::lock_guard lock(stopMu_);
  if (stopped_) return errord::Error::New("node-resource module is stopped");
  if (started_) return errord::Error::New("node-resource module is already started");

  // Whatever a killed daemon left at the path goes first; what cannot be removed shows in the
  // bind error below.
  (void)::remove(sockPath_.c_str());
  // The server copies the path into the socket address without checking its length.
  if (sockPath_.empty() || sockPath_.size() >= sizeof(sockaddr_un::sun_path)) {
    return errord::Errorf("listen unix %s: bind: %w", sockPath_,
                          errord::Error::FromErrno(EINVAL));
  }
  // Serves the cached figures whatever the request holds; the same handler is used for every
  // method below.
  auto handler = [this](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.body = resourceBody();
  };
  server_->Get("/resource", handler);
  server_->Post("/resource", handler);
  server_->Put("/resource", handler);
  server_->Patch("/resource", handler);
  server_->Delete("/resource", handler);
  server_->Options("/resource", handler);
  // The path answers any method. The methods above read (and bound) a body first; the server
  // routes no handler for the others it parses (TRACE, CONNECT, PRI), so those are answered
  // before routing. A method token outside the HTTP library's set is refused by the library
  // itself with 400.
  server_->set_pre_routing_handler([handler](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "TRACE" && req.method != "CONNECT" && req.method != "PRI") {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    if (req.path == "/resource") {
      handler(req, res);
    } else {
      res.status = 404;
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  server_->set_payload_max_length(kMaxRequestBodyBytes);
  // With this family the library takes the host argument of bind_to_port as the socket path, and
  // the port plays no part.
  server_->set_address_family(AF_UNIX);
  // Cleared so that a value found after a failed bind is not left over from an earlier call; if
  // none was set, the error falls back to EADDRINUSE.
  errno = 0;
  if (!server_->bind_to_port(sockPath_, 80)) {
    const int e = errno ? errno : EADDRINUSE;
    return errord::Errorf("listen unix %s: bind: %w", sockPath_, errord::Error::FromErrno(e));
  }
  // Set only after a successful bind. After a failed one no serve task exists, and Stop must not
  // wait for its serveDone_.
  started_ = true;

  serveTask_ = std::jthread([this] {
    const bool orderly = server_->listen_after_bind();
    {
      std::lock_guard done(serveMu_);
      // An end that Stop asked for is expected and not logged.
      if (!orderly && !stopping_.load()) {
        logging::Debugf("resourcemanager: /resource http server stopped: %v",
                        errord::Error::New("accept failed"));
      }
      // Set under serveMu_, so Stop cannot miss the change between its check and its wait.
      serveDone_ = true;
    }
    serveCv_.notify_all();
  });
  refreshTask_ = std::jthread([this](std::stop_token stop) { refreshLoop(stop); });
  return {};
}

void nodeResourceModule::Stop() {
  std::lock_guard lock(stopMu_);
  if (stopped_) return;
  stopped_ = true;
  // Set before the server is told to stop, so the serve task sees a requested end.
  stopping_.store(true);
  // This only asks; the join comes last, after the provider and the server have been stopped.
  if (refreshTask_.joinable()) refreshTask_.request_stop();
  if (nodeResource_) nodeResource_->Stop();
  if (started_) {
    // The server only notices a stop once it runs its accept loop, which its task may not have
    // reached yet: repeat until the task has ended.
    std::unique_lock serving(serveMu_);
    while (!serveDone_) {
      // The serve task needs serveMu_ to report its end, so the lock is released around the stop
      // call.
      serving.unlock();
      server_->stop();
      serving.lock();
      serveCv_.wait_for(serving, std::chrono::milliseconds(20), [this] { return serveDone_; });
    }
    serving.unlock();
    (void)::unlink(sockPath_.c_str());
  }
  if (collector_) {
    // Limits the time given to the collector's shutdown to 5 seconds.
    auto [ctx, cancel] = util::WithTimeout(util::Background(), std::chrono::seconds(5));
    (void)collector_->Shutdown(ctx);
    cancel();
  }
  if (serveTask_.joinable()) serveTask_.join();
  if (refreshTask_.joinable()) refreshTask_.join();
}

bool nodeResourceModule::Healthy() const {
  const int64_t last = lastRefresh_.load();
  // Zero means that no refresh has succeeded yet, so the module starts out unhealthy.
  if (last == 0) return false;
  const int64_t now = options_.nowNanos ? options_.nowNanos() : wallClockNanos();
  // With a window of 30 s, a refresh 29 s old is healthy and one exactly 30 s old is not.
  return now - last < options_.healthWindow.count();
}

void nodeResourceModule::SetXPUProvider(std::shared_ptr<xpumanager::Manager> provider) {
  std::unique_lock lock(mu_);
  xpu_ = std::move(provider);
}

void nodeResourceModule::SetEphemeralStorageProvider(
    std::shared_ptr<EphemeralStorageProvider> provider) {
  {
    // The lock ends with this block because refreshEphemeralStorage takes mu_ itself; holding it
    // across the call would deadlock.
    std::unique_lock lock(mu_);
    ephemeralStorage_ = std::move(provider);
  }
  refreshEphemeralStorage();
}

void nodeResourceModule::attachCollector(std::unique_ptr<Collector> collector) {
  collector_ = std::move(collector);
}

void nodeResourceModule::SetCgroupStatsReader(CgroupStatsReader reader) {
  // The collector is missing when its creation failed in NewModule; the call then does nothing, as
  // in the two methods below.
  if (collector_) collector_->SetCgroupStatsReader(std::move(reader));
}

void nodeResourceModule::SetSandboxMetricsSource(
    std::shared_ptr<sandbox::SandboxMetricsSource> source) {
  if (collector_) collector_->SetSandboxMetricsSource(std::move(source));
}

void nodeResourceModule::MarkSandboxStopped(const sandbox::MetricsTarget& target) {
  if (collector_) collector_->MarkSandboxStopped(target);
}

// The caller must hold mu_. With 10 GiB available, reservations of 4 and 3 GiB leave 3 GiB, while
// 4 and 6 GiB leave 0. Comparing before subtracting keeps the result from going negative when a
// refresh lowers availMem_ below what is already reserved.
int64_t nodeResourceModule::availableAfterTransientReservations() const {
  int64_t left = availMem_;
  for (const auto& [owner, bytes] : transientMemory_) {
    if (bytes <= 0) continue;
    if (bytes >= left) return 0;
    left -= bytes;
  }
  return left;
}

AvailableResource nodeResourceModule::Capacity() const {
  std::shared_lock lock(mu_);
  // CPU is cached in whole cores, so 3500 millicores from the provider come back as 3000.
  return AvailableResource{.cpuMilli = availCpu_ * 1000,
                           .memBytes = availableAfterTransientReservations()};
}

TransientMemoryReservation nodeResourceModule::ReserveTransientMemory(const std::string& owner,
                                                                      int64_t bytes) {
  // A refusal still carries a callable release that does nothing, so callers can release without
  // looking at granted.
  TransientMemoryReservation refused{.release = [] {}, .granted = false};
  if (owner.empty() || bytes <= 0) return refused;
  std::unique_lock lock(mu_);
  // One reservation per owner: a second request is refused, not added to the first.
  if (transientMemory_.contains(owner)) return refused;
  // The check and the insertion share one exclusive lock, so two callers cannot both be granted
  // the last free bytes.
  if (availableAfterTransientReservations() < bytes) return refused;
  transientMemory_[owner] = bytes;
  // The release runs once, so a late second call cannot drop a later reservation of the same
  // owner; it does nothing once the module is gone.
  auto once = std::make_shared<std::once_flag>();
  std::weak_ptr<nodeResourceModule> weak = weak_from_this();
  return TransientMemoryReservation{
      .release =
          [weak, owner, once] {
            std::call_once(*once, [&] {
              if (auto m = weak.lock()) m->ReleaseTransientMemory(owner);
            });
          },
      .granted = true};
}

void nodeResourceModule::ReleaseTransientMemory(const std::string& owner) {
  if (owner.empty()) return;
  std::unique_lock lock(mu_);
  // Erasing an owner without a reservation has no effect.
  transientMemory_.erase(owner);
}

std::string nodeResourceModule::resourceBody() const {
  nlohmann::ordered_json body;
  {
    // Also held while xpu_->Resources() runs, so that call must not lead back into a method that
    // locks mu_.
    std::shared_lock lock(mu_);
    body["cpu"] = availCpu_;
    body["mem"] = availableAfterTransientReservations();
    auto xpu = nlohmann::ordered_json::array();
    if (xpu_) {
      for (const auto& r : xpu_->Resources()) {
        nlohmann::ordered_json entry;
        entry["type"] = r.Type;
        entry["product_model"] = r.ProductModel;
        entry["device_ids"] = r.DeviceIDs;
        xpu.push_back(std::move(entry));
      }
    }
    body["xpu"] = std::move(xpu);
    auto features = nlohmann::ordered_json::array();
    // Until the first successful storage read, both the "storage" key and its feature are absent,
    // which tells "unknown" apart from 0 bytes.
    if (ephemeralStorageReady_) {
      body["storage"] = ephemeralStorageAvailable_;
      features.push_back(kStorageFeature);
    }
    body["features"] = std::move(features);
  }
  // Invalid UTF-8, for instance in a device name, is replaced in the output; the default handler
  // would throw.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void nodeResourceModule::refreshLoop(std::stop_token stop) {
  // The first refresh runs at once, so the figures do not wait a whole interval.
  refreshOnce();
  std::mutex m;
  // The _any variant is needed for a wait that takes a stop token.
  std::condition_variable_any tick;
  std::unique_lock lock(m);
  while (!stop.stop_requested()) {
    // Nothing notifies: the wait ends after the interval, or at once on stop.
    tick.wait_for(lock, stop, options_.refreshInterval, [] { return false; });
    if (stop.stop_requested()) break;
    refreshOnce();
  }
}

void nodeResourceModule::refreshOnce() {
  auto avail = nodeResource_->GetAvailableResource();
  if (!avail) {
    logging::Errorf("resourcemanager: refresh failed: %v", avail.error());
    // The old figures and lastRefresh_ stay as they are, so readers keep the last known values
    // until Healthy turns false with age.
    return;
  }
  int64_t cpu = 0;
  {
    std::unique_lock lock(mu_);
    // Rounds down: 3999 millicores are offered as 3 cores.
    availCpu_ = avail->cpuMilli / 1000;
    availMem_ = avail->memBytes;
    cpu = availCpu_;
  }
  // Stored after the figures, so a non-zero time means that they have been filled in.
  lastRefresh_.store(options_.nowNanos ? options_.nowNanos() : wallClockNanos());
  logging::Debugf("resourcemanager: avail cpu=%d cores mem=%d bytes", cpu, avail->memBytes);
  // Runs after the time is stored, so a storage failure does not affect Healthy.
  refreshEphemeralStorage();
}

void nodeResourceModule::refreshEphemeralStorage() {
  std::shared_ptr<EphemeralStorageProvider> provider;
  {
    std::shared_lock lock(mu_);
    // The copied pointer keeps the provider alive while it is queried without the lock, so readers
    // are not held up and it may be replaced meanwhile.
    provider = ephemeralStorage_;
  }
  if (!provider) return;
  auto cap = provider->EphemeralStorageCapacity();
  if (!cap) {
    logging::Errorf("resourcemanager: ephemeral storage refresh failed: %v", cap.error());
    // The previous storage figures, if there are any, remain published.
    return;
  }
  {
    std::unique_lock lock(mu_);
    ephemeralStorageCapacity_ = cap->capacity;
    ephemeralStorageAvailable_ = cap->allocatable;
    ephemeralStorageReady_ = true;
  }
  logging::Debugf("resourcemanager: ephemeral storage capacity=%d bytes allocatable=%d bytes",
                  cap->capacity, cap->allocatable);
}

errord::Result<std::shared_ptr<Module>> NewModule(const std::string& sockPath,
                                                  const std::string& provider,
                                                  ModuleOptions options) {
  auto nodeResource = NewNodeResourceManager(provider);
  if (!nodeResource) return errord::Unexpected(nodeResource.error());
  // Copied out first, because options is moved into the module on the next statement.
  CollectorOptions collectorOptions = options.collector;
  auto m = std::make_shared<nodeResourceModule>(sockPath, std::move(*nodeResource),
                                                std::move(options));
  // The collector receives a plain pointer to the module that will own it, so it does not keep the
  // module alive.
  auto collector = NewCollector(util::Background(), m.get(), std::move(collectorOptions));
  if (!collector) {
    // Metrics are optional: the module is still returned and serves /resource without them.
    logging::Warnf("resourcemanager: metrics collector init failed: %v", collector.error());
  } else {
    m->attachCollector(std::move(*collector));
  }
  return std::shared_ptr<Module>(std::move(m));
}

}  // namespace corvalod::resourcemanager

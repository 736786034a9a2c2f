/*
 * Keeps a running account of a node's allocatable CPU and memory and of what its pods request, and
 * answers capacity queries from it. `start` fills the account from two lists and then runs one
 * thread for the node and one for the pods. Each thread sits in `watchLoop`: it follows a watch,
 * and when that ends it lists again, waits and opens the next one. Events pass through
 * `handleEvent` to the update and delete methods, which change the totals under `mu_`. Replacing a
 * pod's earlier entry on each update makes repeated events harmless, which matters because a new
 * watch may replay some. `Stop` cancels the shared context and joins both threads.
 */
#include "pkg/resourcemanager/k8s_provider.h"

#include <cstdlib>

#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"
#include "internal/util/strings.h"
#include "pkg/errord/format.h"
#include "pkg/resourcemanager/k8s_quantity.h"

namespace corvalod::resourcemanager {

namespace {

using json = nlohmann::json;
constexpr int64_t kGiBUnit = int64_t{1} << 30;
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kMaxRetry = std::chrono::seconds(60);

// The member at `path` ("/spec/nodeName"), or null when any step is missing.
const json* member(const json& j, const char* path) {
  // `at` throws on a missing step, so `contains` is asked first. The path itself must be a valid
  // JSON pointer starting with "/".
  const json::json_pointer p(path);
  if (!j.is_object() || !j.contains(p)) return nullptr;
  return &j.at(p);
}

// A missing member, a non-string and an empty string all come back as "", so callers cannot tell
// them apart.
std::string text(const json& j, const char* path) {
  const json* v = member(j, path);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// "cpu" in millicores and "memory" in bytes of a resource list; missing or unreadable entries
// count as 0.
podResourceRequest resourceList(const json* list) {
  podResourceRequest r;
  if (!list || !list->is_object()) return r;
  auto read = [&](const char* key, int scale) -> int64_t {
    if (!list->contains(key)) return 0;
    const json& v = list->at(key);
    std::string q;
    if (v.is_string()) {
      q = v.get<std::string>();
    } else if (v.is_number()) {
      // A bare number such as 2 is turned into its JSON text "2", so both spellings go through the
      // same parser.
      q = v.dump();
    } else {
      return 0;
    }
    auto parsed = parseQuantityScaled(q, scale);
    return parsed ? *parsed : 0;
  };
  // Scale 3 gives CPU in thousandths of a core, scale 0 gives memory in whole bytes.
  r.cpuMilli = read("cpu", 3);
  r.memBytes = read("memory", 0);
  return r;
}

podResourceRequest containerRequest(const json& c) {
  return resourceList(member(c, "/resources/requests"));
}

}  // namespace

// --- pods ---

podResourceRequest calcPodRequest(const json& pod) {
  // The request is the larger of two phases: all containers running together, or the heaviest
  // moment of initialisation. Take a container of 500 millicores, then a sidecar of 100 and a
  // plain init container of 700, in that order. `containers` becomes 600, `initMax` becomes 700 +
  // 100 = 800, and the pod counts as 800 plus overhead.
  podResourceRequest containers;
  if (const json* list = member(pod, "/spec/containers"); list && list->is_array()) {
    for (const auto& c : *list) {
      auto r = containerRequest(c);
      containers.cpuMilli += r.cpuMilli;
      containers.memBytes += r.memBytes;
    }
  }
  podResourceRequest sidecars;
  podResourceRequest initMax;
  if (const json* list = member(pod, "/spec/initContainers"); list && list->is_array()) {
    for (const auto& c : *list) {
      auto r = containerRequest(c);
      podResourceRequest candidate;
      // An init container with restart policy "Always" is a sidecar: it keeps running beside the
      // main containers, so it is added to both phases.
      if (text(c, "/restartPolicy") == "Always") {
        sidecars.cpuMilli += r.cpuMilli;
        sidecars.memBytes += r.memBytes;
        containers.cpuMilli += r.cpuMilli;
        containers.memBytes += r.memBytes;
        candidate = sidecars;
      } else {
        // Init containers run in list order, so a plain one overlaps only with sidecars listed
        // before it. Reordering the list can change the result.
        candidate = {r.cpuMilli + sidecars.cpuMilli, r.memBytes + sidecars.memBytes};
      }
      // CPU and memory peak independently, so the two maxima may come from different containers.
      initMax.cpuMilli = std::max(initMax.cpuMilli, candidate.cpuMilli);
      initMax.memBytes = std::max(initMax.memBytes, candidate.memBytes);
    }
  }
  const auto overhead = resourceList(member(pod, "/spec/overhead"));
  return {std::max(containers.cpuMilli, initMax.cpuMilli) + overhead.cpuMilli,
          std::max(containers.memBytes, initMax.memBytes) + overhead.memBytes};
}

// A pod with no phase yet, or still pending, counts once it is bound to the node. A finished pod
// does not, and through `onPodUpdate` that gives its share back before the pod object is deleted.
bool shouldCountPod(const json& pod, const std::string& nodeName) {
  if (text(pod, "/spec/nodeName") != nodeName) return false;
  const std::string phase = text(pod, "/status/phase");
  return phase != "Succeeded" && phase != "Failed";
}

// Names are unique only within a namespace, and neither part may contain "/", so the joined key is
// unambiguous. A pod recreated under the same name takes over the same key.
std::string podKey(const json& pod) {
  return text(pod, "/metadata/namespace") + "/" + text(pod, "/metadata/name");
}

// Doubles the wait up to the cap: 1, 2, 4, 8, 16, 32 and then 60 seconds, as 64 exceeds
// `kMaxRetry`. Zero or a negative value starts at one second.
std::chrono::nanoseconds nextRetryInterval(std::chrono::nanoseconds current) {
  if (current <= std::chrono::nanoseconds::zero()) return kFirstRetry;
  return std::min<std::chrono::nanoseconds>(current * 2, kMaxRetry);
}

// --- construction ---

errord::Result<k8sClientConfig> buildConfigFromCustomSA(const k8sProviderOptions& o) {
  // Treats an unset variable and an empty one alike, so both are rejected below.
  auto env = [&](const char* name) -> std::string {
    auto v = o.getenv(name);
    return v ? *v : "";
  };
  const std::string host = env("KUBERNETES_SERVICE_HOST");
  if (host.empty()) return errord::Unexpected(errord::Error::New("need KUBERNETES_SERVICE_HOST"));
  const std::string port = env("KUBERNETES_SERVICE_PORT");
  if (port.empty()) return errord::Unexpected(errord::Error::New("need KUBERNETES_SERVICE_PORT"));
  auto token = util::ReadFile(o.tokenPath);
  if (!token) {
    return errord::Unexpected(
        errord::Errorf("failed to read token from %s: %w", o.tokenPath, token.error()));
  }
  auto ca = util::ReadFile(o.caPath);
  if (!ca) {
    return errord::Unexpected(
        errord::Errorf("failed to read CA certificate from %s: %w", o.caPath, ca.error()));
  }
  // The token goes into a header line, so a newline at the end of its file has to be trimmed off.
  // The PEM text is passed on unchanged.
  return k8sClientConfig{.host = "https://" + host + ":" + port,
                         .bearerToken = std::string(util::TrimSpace(*token)),
                         .caPEM = std::move(*ca)};
}

errord::Result<std::unique_ptr<k8sWatchResourceManager>> newK8sWatchResourceManager(
    k8sProviderOptions options) {
  // The defaults are filled in before `options` is used or moved, so the code below can call both
  // functions without testing them.
  if (!options.getenv) {
    options.getenv = [](const std::string& name) -> std::optional<std::string> {
      const char* v = std::getenv(name.c_str());
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
  }
  if (!options.newClient) options.newClient = newK8sClient;
  auto fail = [](const errord::Error& err) {
    return errord::Unexpected(errord::Errorf("failed to build node k8s client: %w", err));
  };
  // Required because the name forms both list selectors and is compared with each pod's node.
  auto nodeName = options.getenv("NODE_NAME");
  if (!nodeName || nodeName->empty()) return fail(errord::Error::New("need NODE_NAME"));
  auto cfg = buildConfigFromCustomSA(options);
  if (!cfg) return fail(errord::Errorf("failed to build client config: %w", cfg.error()));
  auto client = options.newClient(std::move(*cfg));
  if (!client) return fail(errord::Errorf("failed to build client: %w", client.error()));
  auto m = std::make_unique<k8sWatchResourceManager>(std::move(*client), *nodeName,
                                                     std::move(options));
  // Failed lists do not make construction fail, but this call can block for up to
  // `startupListTimeout`.
  m->start();
  return m;
}

k8sWatchResourceManager::k8sWatchResourceManager(std::unique_ptr<k8sAPI> client,
                                                 std::string nodeName, k8sProviderOptions options)
    : client_(std::move(client)), localNodeName_(std::move(nodeName)), options_(std::move(options)) {
  // The context hangs from the background one and not from a caller's, so `Stop` is what ends the
  // loops.
  auto [ctx, cancel] = util::WithCancel(util::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

// The loops use `this`, so they must be joined before the members go away.
k8sWatchResourceManager::~k8sWatchResourceManager() { Stop(); }

// Call it once, after construction. A failed list leaves an empty version and the loops still
// start. Until a node list or event succeeds the totals stay 0, and so does the reported capacity.
void k8sWatchResourceManager::start() {
  std::string nodeRV;
  std::string podRV;
  // An API server that accepts the connection but never answers must not hold up the daemon's
  // start: both lists share one deadline.
  auto [listCtx, cancelLists] = util::WithTimeout(
      ctx_, std::chrono::duration_cast<util::Clock::duration>(options_.startupListTimeout));
  if (auto rv = initNodeSnapshot(listCtx)) {
    nodeRV = *rv;
  } else {
    logging::Warnf("failed to init node snapshot, will retry in background: %v", rv.error());
  }
  if (auto rv = initPodSnapshot(listCtx)) {
    podRV = *rv;
  } else {
    logging::Warnf("failed to init pod snapshot, will retry in background: %v", rv.error());
  }
  cancelLists();
  // The threads start after both snapshots, so each loop takes up its watch at the version its
  // list returned. The versions are captured by value because the locals end with this call.
  nodeLoop_ = std::jthread([this, nodeRV] { watchLoop(true, nodeRV); });
  podLoop_ = std::jthread([this, podRV] { watchLoop(false, podRV); });
}

// May be called repeatedly and from several threads: the cancel runs once, and `joinMu_` with
// `joinable` keeps a thread from being joined twice. Cancelling comes first, or the joins would
// wait for loops that do not end. It must not run on a loop's own thread, for example from
// `waitForRetry`, as that thread would then join itself.
void k8sWatchResourceManager::Stop() {
  std::call_once(stopOnce_, [this] { cancel_(); });
  std::lock_guard lock(joinMu_);
  if (nodeLoop_.joinable()) nodeLoop_.join();
  if (podLoop_.joinable()) podLoop_.join();
}

// --- snapshots and changes ---

errord::Result<std::string> k8sWatchResourceManager::initNodeSnapshot(const util::Context& ctx) {
  auto list = client_->List(ctx, "nodes", "metadata.name=" + localNodeName_);
  if (!list) {
    return errord::Unexpected(
        errord::Errorf("failed to list current node %s: %w", localNodeName_, list.error()));
  }
  // An empty answer counts as a failure and leaves the earlier total untouched.
  if (list->items.empty()) {
    return errord::Unexpected(errord::Errorf("node %s not found", localNodeName_));
  }
  updateNodeTotal(list->items.front());
  // This is the version of the list, not of the node object, and is the point from which a watch
  // can continue.
  return list->resourceVersion;
}

errord::Result<std::string> k8sWatchResourceManager::initPodSnapshot(const util::Context& ctx) {
  auto list = client_->List(ctx, "pods", "spec.nodeName=" + localNodeName_);
  if (!list) {
    return errord::Unexpected(
        errord::Errorf("failed to list pods on node %s: %w", localNodeName_, list.error()));
  }
  // The new map and its sums are built without the lock and swapped in together below. Readers see
  // the old state or the new one, never a mixture, and a failed list changes nothing.
  std::map<std::string, podResourceRequest> fresh;
  int64_t cpu = 0;
  int64_t mem = 0;
  for (const auto& pod : list->items) {
    if (!shouldCountPod(pod, localNodeName_)) continue;
    const auto r = calcPodRequest(pod);
    // A list names each pod once; should it not, the later entry replaces the earlier one.
    if (auto it = fresh.find(podKey(pod)); it != fresh.end()) {
      cpu -= it->second.cpuMilli;
      mem -= it->second.memBytes;
    }
    fresh[podKey(pod)] = r;
    cpu += r.cpuMilli;
    mem += r.memBytes;
  }
  std::unique_lock lock(mu_);
  podRequests_ = std::move(fresh);
  allocatedCPU_ = cpu;
  allocatedMem_ = mem;
  return list->resourceVersion;
}

void k8sWatchResourceManager::updateNodeTotal(const json& node) {
  // Parsed before the lock is taken, to hold it briefly. A node without allocatable values sets
  // the totals to 0.
  const auto r = resourceList(member(node, "/status/allocatable"));
  std::unique_lock lock(mu_);
  totalCPU_ = r.cpuMilli;
  totalMem_ = r.memBytes;
}

// With no node the capacity reads as 0, since the subtraction in `GetAvailableResource` stops at
// zero. The pods' entries stay and are kept up by their own watch.
void k8sWatchResourceManager::clearNodeTotal() {
  std::unique_lock lock(mu_);
  totalCPU_ = 0;
  totalMem_ = 0;
}

// Takes out the stored entry and then adds the new one, so the allocated sums stay equal to the
// sum over `podRequests_`. With 1200 millicores allocated, a pod going from 500 to 700 gives 1200
// - 500 + 700 = 1400. If the pod has finished instead, the sum stops at 700 and its entry is gone.
void k8sWatchResourceManager::onPodUpdate(const json& pod) {
  const bool counted = shouldCountPod(pod, localNodeName_);
  const podResourceRequest r = counted ? calcPodRequest(pod) : podResourceRequest{};
  const std::string key = podKey(pod);
  std::unique_lock lock(mu_);
  if (auto it = podRequests_.find(key); it != podRequests_.end()) {
    allocatedCPU_ -= it->second.cpuMilli;
    allocatedMem_ -= it->second.memBytes;
    podRequests_.erase(it);
  }
  if (counted) {
    podRequests_[key] = r;
    allocatedCPU_ += r.cpuMilli;
    allocatedMem_ += r.memBytes;
  }
}

// Subtracts the stored request and not the one in the event, so exactly what was added is removed.
// An unknown pod is ignored, which makes a repeated delete harmless.
void k8sWatchResourceManager::onPodDelete(const json& pod) {
  std::unique_lock lock(mu_);
  if (auto it = podRequests_.find(podKey(pod)); it != podRequests_.end()) {
    allocatedCPU_ -= it->second.cpuMilli;
    allocatedMem_ -= it->second.memBytes;
    podRequests_.erase(it);
  }
}

k8sWatchResourceManager::totals k8sWatchResourceManager::snapshot() const {
  // One lock covers all four values, so they belong to the same moment; other readers may hold it
  // too.
  std::shared_lock lock(mu_);
  return {totalCPU_, totalMem_, allocatedCPU_, allocatedMem_};
}

errord::Result<AvailableResource> k8sWatchResourceManager::GetAvailableResource() {
  const auto t = snapshot();
  // Requests can exceed the allocatable amount, so the difference is cut off at 0: 4000 total and
  // 4500 allocated report 0, not -500.
  const int64_t cpu = std::max<int64_t>(0, t.totalCPU - t.allocatedCPU);
  int64_t mem = std::max<int64_t>(0, t.totalMem - t.allocatedMem);
  // Integer division rounds memory down to whole GiB: 6.5 GiB free is reported as 6, and anything
  // below 1 GiB as 0.
  mem = mem / kGiBUnit * kGiBUnit;
  logging::Infof(
      "report k8s watch resource info: total(cpu: %d, mem: %d), allocated(cpu: %d, mem: %d), "
      "available(cpu: %d, mem: %d)",
      t.totalCPU, t.totalMem, t.allocatedCPU, t.allocatedMem, cpu, mem);
  return AvailableResource{.cpuMilli = cpu, .memBytes = mem};
}

// --- watches ---

namespace {

// One watch event of `kind` ("Node" or "Pod"; an object without a kind is taken as one):
// `update` for ADDED and MODIFIED, `remove` for DELETED, and the event's resource version into
// `rv` for those and BOOKMARK. An ERROR event ends the watch with its error.
template <typename Update, typename Remove>
errord::Error handleEvent(const char* what, const char* kind, const k8sEvent& ev, std::string* rv,
                          Update update, Remove remove) {
  // Has to come before the kind check, because an error event carries a Status object, which that
  // check would drop. A typical case is code 410, when the requested version is too old.
  if (ev.type == "ERROR") {
    if (text(ev.object, "/kind") == "Status") {
      const json* code = member(ev.object, "/code");
      return errord::Errorf("%s watch error: code=%d, message=%s", what,
                            code && code->is_number_integer() ? code->get<int64_t>() : 0,
                            text(ev.object, "/message"));
    }
    return errord::Errorf("%s watch received error event", what);
  }
  // An object of another kind is skipped and leaves `rv` untouched, so the watch position does not
  // move.
  if (text(ev.object, "/kind") != kind && !(ev.object.is_object() && !ev.object.contains("kind"))) {
    return {};
  }
  if (ev.type == "ADDED" || ev.type == "MODIFIED") {
    update(ev.object);
  } else if (ev.type == "DELETED") {
    remove(ev.object);
  } else if (ev.type != "BOOKMARK") {
    // An unknown type returns before `rv` is set. A bookmark falls through instead: it changes no
    // totals but moves the position forward.
    return {};
  }
  *rv = text(ev.object, "/metadata/resourceVersion");
  return {};
}

}  // namespace

// The node watch selects a single name, so a delete needs no look at the object.
errord::Error k8sWatchResourceManager::handleNodeEvent(const k8sEvent& ev, std::string* rv) {
  return handleEvent(
      "node", "Node", ev, rv, [this](const json& node) { updateNodeTotal(node); },
      [this](const json&) { clearNodeTotal(); });
}

errord::Error k8sWatchResourceManager::handlePodEvent(const k8sEvent& ev, std::string* rv) {
  return handleEvent(
      "pod", "Pod", ev, rv, [this](const json& pod) { onPodUpdate(pod); },
      [this](const json& pod) { onPodDelete(pod); });
}

errord::Error k8sWatchResourceManager::watchStream(const char* what, const std::string& resource,
                                                  const std::string& selector,
                                                  const std::string& startRV,
                                                  const handler& handle, std::string* last) {
  *last = startRV;
  // `Watch` reports success when the callback stops it, so the handler's error travels out through
  // this variable.
  errord::Error ended;
  bool opened = false;
  auto err = client_->Watch(ctx_, resource, selector, startRV,
                            [&](const k8sEvent& ev) {
                              std::string rv;
                              if (auto e = handle(ev, &rv)) {
                                ended = e;
                                return false;
                              }
                              // Skipped events leave `rv` empty, and the last good version must
                              // survive them.
                              if (!rv.empty()) *last = rv;
                              return true;
                            },
                            &opened);
  if (!opened && err) {
    if (std::string_view(what) == "node") {
      return errord::Errorf("failed to watch node %s: %w", localNodeName_, err);
    }
    return errord::Errorf("failed to watch pods on node %s: %w", localNodeName_, err);
  }
  if (ended) return ended;
  if (err) return err;
  // A stream the server closed normally becomes an error too, so the loop has a reason to log for
  // each ending.
  return errord::Errorf("%s watch channel closed", what);
}

// Runs on its own thread until the context ends. Each round is a watch, a new list and a wait. The
// list is taken even after a normal close, so changes missed between streams are made good.
void k8sWatchResourceManager::watchLoop(bool node, std::string resourceVersion) {
  const char* what = node ? "node" : "pod";
  const std::string resource = node ? "nodes" : "pods";
  const std::string selector =
      node ? "metadata.name=" + localNodeName_ : "spec.nodeName=" + localNodeName_;
  const handler handle = [this, node](const k8sEvent& ev, std::string* rv) {
    return node ? handleNodeEvent(ev, rv) : handlePodEvent(ev, rv);
  };
  std::chrono::nanoseconds retry = kFirstRetry;
  std::string current = std::move(resourceVersion);
  while (!stopped()) {
    std::string last = current;
    auto streamErr = watchStream(what, resource, selector, current, handle, &last);
    // A watch cut short by `Stop` is an expected end, so it leaves without a warning or another
    // list.
    if (stopped()) return;
    logging::Warnf(node ? "node watch loop exited, err = %v" : "pod watch loop exited, err = %v",
                   streamErr);
    const std::string started = current;
    auto relisted = node ? initNodeSnapshot(ctx_) : initPodSnapshot(ctx_);
    if (relisted) {
      current = *relisted;
      retry = kFirstRetry;
    } else {
      logging::Warnf(node ? "failed to refresh node snapshot, err = %v"
                          : "failed to refresh pod snapshot, err = %v",
                     relisted.error());
      // After a failed list the next watch starts where this one did, and replayed events do no
      // harm. `retry` grows before the wait, so the first failure waits 2 seconds, while a
      // successful list brings it back to 1.
      current = started;
      retry = nextRetryInterval(retry);
    }
    // `last` matters just when there is no other version, for example when the startup list failed
    // and this one did too. If it is empty as well, the watch opens without a version.
    if (current.empty()) current = last;
    // The two waits report in opposite senses: `waitForRetry` returns true after a full wait, so
    // the result of `Sleep` is inverted to match.
    const bool waited = options_.waitForRetry
                            ? options_.waitForRetry(ctx_, resource, retry)
                            : !ctx_.Sleep(std::chrono::duration_cast<util::Clock::duration>(retry));
    if (!waited || stopped()) return;
  }
}

}  // namespace corvalod::resourcemanager

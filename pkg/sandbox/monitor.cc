// What moves a registered sandbox's status: the event loop, the exit monitors, exit waits and the
// periodic housekeeping pass.
#include <chrono>
#include <map>

#include "internal/logging/logging.h"
#include "internal/metrics/metrics.h"
#include "internal/util/fsutil.h"
#include "internal/util/rfc3339.h"
#include "pkg/errord/format.h"
#include "pkg/sandbox/manager.h"

namespace corvalod::sandbox {

std::string FormatEvent(const Event& e) {
  std::string md = e.MetaData ? "{" + api::DebugText(*e.MetaData) + "}" : "<nil>";
  return errord::Sprintf("{Type:%s SandboxID:%s MetaData:%s Pid:%d ExitedAt:%s ExitCode:%d OOMKilled:%t Reason:%s}",
                         e.Type, e.SandboxID, md, e.Pid,
                         util::FormatRFC3339Nano(e.ExitedAt, e.ExitedAtUTCOffset), e.ExitCode, e.OOMKilled,
                         e.Reason);
}

Manager::~Manager() {
  Stop();
  {
    // Exit callbacks already under way finish first; none starts after this.
    std::unique_lock lock(callbacks_->mu);
    callbacks_->alive = false;
  }
  std::map<uint64_t, std::jthread> monitors;
  std::jthread housekeeping;
  {
    std::lock_guard lock(threadsMu_);
    monitors.swap(monitorThreads_);
    finishedMonitorThreads_.clear();
    housekeeping = std::move(housekeepingThread_);
  }
  // The jthreads join here: every waiter's context was cancelled by Stop, and a pass waiting for
  // its report gives up when the registry stops.
}

std::shared_ptr<Manager::MonitorStop> Manager::newMonitorStop(const std::string& id) const {
  auto [ctx, cancel] = util::WithCancel(util::Background());
  auto stop = std::make_shared<MonitorStop>();
  stop->id = id;
  stop->ctx = ctx;
  stop->cancel = cancel;
  return stop;
}

std::shared_ptr<Manager::exitNotifier> Manager::newExitNotifier() {
  auto [ctx, cancel] = util::WithCancel(util::Background());
  auto n = std::make_shared<exitNotifier>();
  n->done = ctx;
  n->close = cancel;
  return n;
}

void Manager::Start() {
  auto interval = options_.HousekeepingInterval;
  auto nextTick = util::Clock::now() + interval;
  for (;;) {
    auto [waitCtx, cancel] = util::WithDeadline(stopCtx_, nextTick);
    auto event = syncEventChan_.Receive(waitCtx);
    cancel();
    if (event) {
      syncEvent(*event);
      continue;
    }
    if (stopCtx_.Done()) break;
    if (util::Clock::now() < nextTick) continue;
    // Like a ticker, drop the ticks that a slow loop missed.
    nextTick += interval;
    if (auto now = util::Clock::now(); nextTick <= now) nextTick = now + interval;
    tickHousekeeping();
  }
  logging::Infof("sandbox manager start to stop");
  for (const auto& id : monitorStopChan_.Keys()) stopMonitor(id);
}

void Manager::Stop() {
  std::lock_guard lock(lifecycleMu_);
  if (stopped_) return;
  stopped_ = true;
  stopCancel_();
  for (const auto& id : monitorStopChan_.Keys()) stopMonitor(id);
  exitNotifiers_.ForEach([](const std::string&, const std::shared_ptr<exitNotifier>& n) { n->close(); });
}

void Manager::ReceiveEvent(Event event) {
  if (event.Type == kEventCreate) {
    syncEvent(event);
    return;
  }
  std::string text = FormatEvent(event);
  if (stopCtx_.Done() || syncEventChan_.Send(stopCtx_, std::move(event))) {
    logging::Debugf("ignore event after sandbox manager shutdown: %+v", text);
    return;
  }
  logging::Debugf("receive event: %+v", text);
}

void Manager::syncEvent(const Event& event) {
  logging::Infof("handle sandbox event: %+v", FormatEvent(event));
  if (event.Type == kEventCreate) {
    if (!event.MetaData) return;
    startMonitorGoroutine(event.MetaData, newMonitorStop(event.MetaData->id()));
  } else if (event.Type == kEventDelete) {
    stopMonitor(event.SandboxID);
  } else if (event.Type == kEventExit) {
    std::string finishAt = util::FormatRFC3339Nano(event.ExitedAt, event.ExitedAtUTCOffset);
    if (auto err = SetExit(event.SandboxID, event.ExitCode, finishAt, event.OOMKilled)) {
      logging::Errorf("set sandbox %s exit failed: %v", event.SandboxID, err);
    }
  }
}

void Manager::startMonitorGoroutine(std::shared_ptr<const v1::SandboxMetadata> metadata,
                                    std::shared_ptr<MonitorStop> stop) {
  std::lock_guard lock(lifecycleMu_);
  const std::string& id = metadata->id();
  if (stopped_) {
    logging::Debugf("ignore monitor start after sandbox manager shutdown: %s", id);
    return;
  }
  auto handler = serviceHandler_->Get(metadata->runtime_handler());
  if (!handler || !*handler) {
    logging::Errorf("runtime handler %s for %s not found, skip it", metadata->runtime_handler(), id);
    return;
  }
  if (!monitorStopChan_.SetIfAbsent(id, stop)) return;
  exitNotifiers_.SetIfAbsent(id, newExitNotifier());
  if (auto* watcher = dynamic_cast<runtime::ExitWatcher*>(handler->get())) {
    startExitWatch(metadata, stop, *watcher);
    return;
  }
  reapMonitorThreads();
  std::lock_guard threads(threadsMu_);
  uint64_t slot = nextMonitorThread_++;
  monitorThreads_.emplace(slot, std::jthread([this, slot, metadata, stop, h = *handler] {
    __startMonitor(metadata, stop, h);
    std::lock_guard done(threadsMu_);
    finishedMonitorThreads_.push_back(slot);
  }));
}

void Manager::reapMonitorThreads() {
  std::vector<std::jthread> finished;
  {
    std::lock_guard lock(threadsMu_);
    for (uint64_t slot : finishedMonitorThreads_) {
      auto it = monitorThreads_.find(slot);
      if (it == monitorThreads_.end()) continue;
      finished.push_back(std::move(it->second));
      monitorThreads_.erase(it);
    }
    finishedMonitorThreads_.clear();
  }
  // Each of these has returned from its body or is about to; joining takes no time.
}

// One thread per monitored sandbox stands for the monitor and its waiter: closing the stop signal
// cancels the waiter's context directly, so no second thread has to sit on the signal.
void Manager::__startMonitor(std::shared_ptr<const v1::SandboxMetadata> metadata,
                             std::shared_ptr<MonitorStop> stop,
                             std::shared_ptr<runtime::Handler> handler) {
  const std::string id = metadata->id();
  logging::Infof("start monitor sandbox %s", id);
  const util::Context& ctx = stop->ctx;
  std::string cgroupName = oomCgroupName(id);
  auto exit = handler->Wait(ctx, id);
  if (ctx.Done()) return;
  onMonitorExit(id, cgroupName, exit);
}

void Manager::startExitWatch(std::shared_ptr<const v1::SandboxMetadata> metadata,
                             std::shared_ptr<MonitorStop> stop, runtime::ExitWatcher& watcher) {
  const std::string id = metadata->id();
  logging::Infof("start monitor sandbox %s", id);
  std::string cgroupName = oomCgroupName(id);
  std::weak_ptr<MonitorStop> weakStop = stop;
  auto onExit = [this, guard = callbacks_, weakStop, id,
                 cgroupName](errord::Result<runtime::Exit> exit) {
    std::shared_lock alive(guard->mu);
    if (!guard->alive) return;
    auto stop = weakStop.lock();
    // A stopped monitor reports nothing, whatever the runtime said.
    if (!stop || stop->ctx.Done()) return;
    onMonitorExit(id, cgroupName, exit);
  };
  auto watch = watcher.WatchExit(id, std::move(onExit));
  if (!watch) {
    // The runtime cannot watch (the kernel's watch limit, say): its exit still has to be seen, so
    // this monitor has a waiting thread like any other.
    logging::Warnf("watch sandbox %s exit: %v; waiting in a thread instead", id, watch.error());
    auto handler = serviceHandler_->Get(metadata->runtime_handler());
    if (!handler || !*handler) return;
    reapMonitorThreads();
    std::lock_guard threads(threadsMu_);
    uint64_t slot = nextMonitorThread_++;
    monitorThreads_.emplace(slot, std::jthread([this, slot, id, stop, cgroupName, h = *handler] {
      auto exit = h->Wait(stop->ctx, id);
      if (!stop->ctx.Done()) onMonitorExit(id, cgroupName, exit);
      std::lock_guard done(threadsMu_);
      finishedMonitorThreads_.push_back(slot);
    }));
    return;
  }
  std::unique_ptr<runtime::ExitWatcher::Watch> late;
  {
    std::lock_guard lock(stop->mu);
    stop->watch = std::move(*watch);
    // Stopped while the watch was being set up: end it here.
    if (stop->ctx.Done()) late = std::move(stop->watch);
  }
}

void Manager::onMonitorExit(const std::string& id, const std::string& cgroupName,
                            const errord::Result<runtime::Exit>& exit) {
  bool oom = oomKilled(id, cgroupName);
  errord::Error waitErr = exit ? errord::Error() : exit.error();
  std::string exitText = exit ? errord::Sprintf("{ExitedAt:%s ExitCode:%d}", util::FormatRFC3339Nano(exit->ExitedAt),
                                                exit->ExitCode)
                              : "{ExitedAt:0001-01-01T00:00:00Z ExitCode:0}";
  logging::Infof("wait sandbox %s finished, err: %v, exit: %+v, oom: %v", id, waitErr, exitText, oom);
  if (!exit) {
    // A sandbox adopted again after a restart may have ended long ago; when its runtime can no
    // longer tell, the exit recorded back then is the better answer than "128, now".
    if (auto record = sandboxes_.Get(id); record && record->Status &&
                                          !record->Status->Get().FinishedAt.empty()) {
      logging::Infof("keep recorded exit of sandbox %s: %v", id, waitErr);
      if (auto notifier = exitNotifiers_.Get(id)) (*notifier)->close();
      return;
    }
  }
  Event event;
  event.Type = std::string(kEventExit);
  event.SandboxID = id;
  event.Pid = -1;
  event.OOMKilled = oom;
  if (!exit) {
    event.ExitCode = 128;
    event.ExitedAt = std::chrono::system_clock::now();
  } else {
    event.ExitCode = static_cast<int32_t>(exit->ExitCode);
    event.ExitedAt = exit->ExitedAt;
  }
  ReceiveEvent(std::move(event));
}

void Manager::stopMonitor(const std::string& id) {
  auto stop = monitorStopChan_.Remove(id);
  if (!stop) return;
  logging::Infof("stop monitor sandbox %s", id);
  (*stop)->cancel();
  std::unique_ptr<runtime::ExitWatcher::Watch> watch;
  {
    std::lock_guard lock((*stop)->mu);
    watch = std::move((*stop)->watch);
  }
  // Destroyed outside the lock: ending a watch may wait for the runtime's own thread.
}

std::string Manager::oomCgroupName(const std::string& id) {
  if (!cgroupMgr_) return "";
  // The registered record holds "config.json" as it was read when the sandbox was recorded,
  // moments ago for a new one: when it names the cgroup, the file is not read and decoded again.
  if (auto record = sandboxes_.Get(id); record && record->Spec) {
    if (auto held = resourcesOfSpec(id, *record->Spec)) {
      auto it = held->Resources.find(std::string(kResourceCgroup));
      if (it != held->Resources.end() && !it->second.empty()) return it->second;
    }
  }
  auto resources = CollectResourceByID(id);
  if (!resources) {
    logging::Warnf("oom monitor: collect resource for %s failed: %v", id, resources.error());
    return "";
  }
  auto it = resources->Resources.find(std::string(kResourceCgroup));
  if (it == resources->Resources.end() || it->second.empty()) {
    logging::Warnf("oom monitor: cgroup name missing for %s, skipping", id);
    return "";
  }
  return it->second;
}

bool Manager::oomKilled(const std::string& id, const std::string& cgroupName) {
  if (!cgroupMgr_ || cgroupName.empty()) return false;
  auto killed = cgroupMgr_->OOMKilled(cgroupName);
  if (!killed) {
    logging::Warnf("oom monitor: read cgroup %s flag for %s failed: %v", cgroupName, id, killed.error());
    return false;
  }
  return *killed;
}

errord::Error Manager::SetExit(const std::string& id, int32_t exitCode, const std::string& finishAt,
                               bool oomKilled) {
  auto record = sandboxes_.Get(id);
  if (!record || !record->Status) return errord::ErrNotFound;
  auto err = record->Status->UpdateSync([&](const Status& current) -> errord::Result<Status> {
    Status next = current;
    next.Pid = -1;
    next.FinishedAt = finishAt;
    next.ExitCode = exitCode;
    next.OOMKilled = oomKilled;
    return next;
  });
  if (err) {
    logging::Errorf("update sandbox %s status failed: %v", id, err);
  } else {
    notifySandboxStopped(*record);
  }
  if (auto notifier = exitNotifiers_.Get(id)) (*notifier)->close();
  return {};
}

errord::Result<Status> Manager::WaitForExit(const util::Context& ctx, const std::string& id) {
  auto record = sandboxes_.Get(id);
  if (!record || !record->Status) return errord::Unexpected(errord::ErrNotFound);
  Status status = record->Status->Get();
  if (!status.FinishedAt.empty()) return status;
  auto notifier = exitNotifiers_.Get(id);
  if (!notifier) {
    status = record->Status->Get();
    if (!status.FinishedAt.empty()) return status;
    return errord::Unexpected(errord::ErrNotFound);
  }
  const auto& done = (*notifier)->done;
  {
    auto [waitCtx, cancel] = util::WithCancel(ctx);
    auto onStop = stopCtx_.OnDone(cancel);
    auto onExit = done.OnDone(cancel);
    (void)waitCtx.WaitDone();
  }
  // When several causes hold at once, a recorded exit wins, then the caller's own end.
  if (done.Done()) {
    status = record->Status->Get();
    if (!status.FinishedAt.empty() || !stopCtx_.Done()) return status;
  }
  if (auto err = ctx.Err()) return errord::Unexpected(err);
  if (stopCtx_.Done()) return errord::Unexpected(errord::ErrCanceled);
  return record->Status->Get();
}

void Manager::tickHousekeeping() {
  if (isHousekeepingRunning_.exchange(true)) return;
  std::lock_guard lock(threadsMu_);
  if (housekeepingThread_.joinable()) housekeepingThread_.join();
  housekeepingThread_ = std::jthread([this] { housekeepingPass(); });
}

void Manager::housekeeping() {
  if (isHousekeepingRunning_.exchange(true)) return;
  housekeepingPass();
}

void Manager::housekeepingPass() {
  logging::Debugf("start housekeeping: %d sandboxes", sandboxes_.Len());
  auto begin = util::Clock::now();
  auto [listCtx, cancelList] = util::WithTimeout(util::Background(), options_.ListTimeout);

  // The records and their status versions are noted before the runtimes are asked, so that an
  // exit recorded while the listing runs is not overwritten by the listing's older view.
  struct Noted {
    std::string id;
    Sandbox record;
    uint64_t version = 0;
  };
  std::vector<Noted> noted;
  sandboxes_.ForEach([&](const std::string& id, const Sandbox& record) {
    noted.push_back({id, record, record.Status ? record.Status->Version() : 0});
  });

  std::map<std::string, runtime::State> states;
  serviceHandler_->ForEach([&](const std::string& name, const std::shared_ptr<runtime::Handler>& handler) {
    if (!handler) return;
    auto listed = handler->List(listCtx);
    if (!listed) {
      logging::Errorf("list %s sandboxes failed: %v", name, listed.error());
      return;
    }
    for (auto& state : *listed) states[state.ID] = std::move(state);
  });

  for (const auto& n : noted) {
    if (!util::PathExists(n.record.PATH)) {
      logging::Errorf("sandbox %s root %s is not exist", n.id, n.record.PATH);
      Event event;
      event.Type = std::string(kEventDelete);
      event.SandboxID = n.id;
      ReceiveEvent(std::move(event));
      continue;
    }
    if (!n.record.Status) continue;
    // A record replaced meanwhile has a storage of its own; the old one must not write the file.
    auto current = sandboxes_.Get(n.id);
    if (!current || current->Status != n.record.Status) continue;
    auto it = states.find(n.id);
    const runtime::State* state = it == states.end() ? nullptr : &it->second;
    auto err = n.record.Status->UpdateSyncIfVersion(
        n.version, [state](const Status& s) -> errord::Result<Status> { return UpdateStatusByState(state, s); });
    if (errord::Is(err, ErrStatusChanged)) {
      logging::Debugf("sandbox %s status changed during housekeeping, skip it", n.id);
    } else if (err) {
      logging::Errorf("update sandbox %s status failed: %v", n.id, err);
    }
  }

  emptyRecycle();

  std::vector<Sandbox> records = List();
  for (const auto& record : records) {
    if (record.Metadata) startMonitorGoroutine(record.Metadata, newMonitorStop(record.Metadata->id()));
  }

  metrics::RecordResourceGauge("sandbox", static_cast<double>(sandboxes_.Len()));

  for (const auto& id : monitorStopChan_.Keys()) {
    if (sandboxes_.Has(id)) continue;
    logging::Infof("sandbox %s is deleted, release releated resource", id);
    Event event;
    event.Type = std::string(kEventDelete);
    event.SandboxID = id;
    ReceiveEvent(std::move(event));
  }

  cancelList();
  auto cost = util::Clock::now() - begin;
  bool fast = cost < options_.MaxHousekeepingCost;
  if (fast) {
    logging::Debugf("housekeeping finished, cost %v", cost);
  } else {
    logging::Warnf("housekeeping finished, cost %v which is too long", cost);
  }
  if (healthChan_) {
    // Waits until the service's health watcher takes the value; a stopping registry gives up.
    (void)healthChan_->Send(stopCtx_, fast);
  }
  isHousekeepingRunning_.store(false);
}

}  // namespace corvalod::sandbox

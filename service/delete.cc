#include "service/delete.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/metrics/metrics.h"
#include "internal/trace/ids.h"
#include "internal/util/crash_point.h"
#include "pkg/cgroupmanager/cgroupmanager.h"
#include "pkg/errord/errord.h"
#include "pkg/errord/grpc.h"
#include "service/checkpoint/checkpoint.h"
#include "service/service.h"

namespace corvalod::server {
namespace {

// How long a Delete waits for the monitor to record the exit the runtime's Delete caused.
constexpr auto kRecordedExitWait = std::chrono::seconds(2);
// The most a Delete waits for the sandbox's cgroup to empty once every task in it was killed. The
// wait ends sooner, and fails, once no task has ended for a while (cgroupStallWait): what is left
// then outlives SIGKILL (a task in uninterruptible sleep). Until then the tasks are given the
// time their exits take: with the CPU limit lifted thousands of them end within a second on an
// idle host, and within seconds on a loaded one.
constexpr auto kSandboxEmptyWait = std::chrono::seconds(60);
// The most teardowns that run at once: each spends most of its time waiting for the kernel (the
// end of an overlay's mounts, netlink, synced writes).
constexpr size_t kTeardownWorkers = 4;
// The delays between the passes of a teardown whose step failed: doubling from the first to the
// last, which then repeats while the daemon runs.
constexpr std::chrono::milliseconds kTeardownRetryFirst{100};
constexpr std::chrono::milliseconds kTeardownRetryMax{30000};

deleteCollaborators withTeardowns(deleteCollaborators c) {
  if (!c.teardowns) c.teardowns = std::make_shared<pendingTeardowns>();
  return c;
}

}  // namespace

void pendingTeardowns::add(const std::string& id) {
  std::lock_guard lock(mu_);
  ids_.insert(id);
}

void pendingTeardowns::remove(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (auto it = ids_.find(id); it != ids_.end()) ids_.erase(it);
    ++ended_;
  }
  cv_.notify_all();
}

errord::Error shuttingDownRefusal() {
  return errord::ToGRPCf(errord::Error(errord::ErrUnavailable), "sandbox service is shutting down");
}

errord::Error pendingTeardowns::awaitEnd(const util::Context& ctx, const std::string& id) {
  std::unique_lock lock(mu_);
  ++waiting_;
  const bool woken = ctx.Wait(cv_, lock, [&] { return refusing_ || !ids_.contains(id); });
  --waiting_;
  if (!woken) return ctx.Err();
  if (ids_.contains(id)) return shuttingDownRefusal();
  return {};
}

bool pendingTeardowns::awaitAnyEnd(const util::Context& ctx) {
  std::unique_lock lock(mu_);
  if (ids_.empty() || refusing_) return false;
  const uint64_t seen = ended_;
  ++waiting_;
  const bool woken = ctx.Wait(cv_, lock, [&] { return refusing_ || ended_ != seen; });
  --waiting_;
  return woken && !refusing_;
}

void pendingTeardowns::refuseWaits() {
  {
    std::lock_guard lock(mu_);
    refusing_ = true;
  }
  cv_.notify_all();
}

bool pendingTeardowns::refusingWaits() const {
  std::lock_guard lock(mu_);
  return refusing_;
}

size_t pendingTeardowns::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

bool pendingTeardowns::awaitNone(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return ids_.empty(); });
}

size_t pendingTeardowns::size() const {
  std::lock_guard lock(mu_);
  return ids_.size();
}

deleteRoad::deleteRoad(deleteCollaborators c) : c_(withTeardowns(std::move(c))) {}

deleteRoad::~deleteRoad() {
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  cv_.notify_all();
  // Each worker runs what is queued before it ends.
  for (auto& w : workers) w.join();
}

errord::Result<v1::DeleteResponse> sandboxService::Delete(const util::Context& ctx,
                                                          const v1::DeleteRequest& req) {
  if (auto err = delete_->deleteSandbox(ctx, req.id())) return errord::Unexpected(err);
  return v1::DeleteResponse();
}

errord::Error deleteRoad::deleteSandbox(const util::Context& ctx, const std::string& sandboxID) {
  if (c_.inFlight) {
    // A Start of the identifier that has not begun its runtime's launch gives up at once, and
    // undoes the little it made; one that has is waited for, and what it made deleted.
    (void)c_.inFlight->withdrawStart(sandboxID);
    if (auto err = c_.inFlight->awaitEnd(ctx, sandboxID)) return err;
  }
  util::Context detached = util::WithoutCancel(ctx);
  auto result = group_.Do(ctx, sandboxID, [this, detached, sandboxID]() -> errord::Error {
    // Forwarding rules go first, for any identifier: a start that never registered may have
    // left some. Their record stays until the sandbox is no longer registered, so that a restart
    // after a kill before the runtime has ended the sandbox gives them back to it.
    if (c_.network) c_.network->withdrawDnatRules(sandboxID);
    errord::Error err = deleteSandboxRuntime(detached, sandboxID);
    if (c_.network && !c_.registry->Get(sandboxID)) c_.network->forgetDnatRules(sandboxID);
    return err;
  });
  // The caller's own end is returned as it is: the client sees CANCELLED or DEADLINE_EXCEEDED.
  if (!result) return result.error();
  return *result;
}

errord::Error deleteRoad::deleteSandboxRuntime(const util::Context& ctx,
                                               const std::string& sandboxID) {
  const auto [traceID, spanID] = trace::GetContextID(ctx);
  const auto begin = std::chrono::steady_clock::now();
  const logging::Entry log = logging::WithField("TRACEID", traceID.String());
  if (auto err = deleteSteps(ctx, sandboxID, log)) {
    log.Errorf("DeleteSandbox %s failed, traceID: %v, spanId: %v, err: %v", sandboxID,
               traceID.String(), spanID.String(), err);
    return err;
  }
  log.Infof("DeleteSandbox %s success, traceID: %v, spanId: %v, cost: %v", sandboxID,
            traceID.String(), spanID.String(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                 begin));
  return {};
}

errord::Error deleteRoad::deleteSteps(const util::Context& ctx, const std::string& sandboxID,
                                      const logging::Entry& log) {
  auto record = c_.registry->Get(sandboxID);
  if (!record) return {};

  const std::string runtimeName =
      record->Metadata ? record->Metadata->runtime_handler() : std::string();
  std::shared_ptr<runtime::Handler> handler;
  if (!c_.resources->checkRuntime(runtimeName)) handler = c_.handlers(runtimeName);
  if (!handler) return errord::ToGRPC(errord::ErrNotImplemented);

  auto resources = c_.registry->CollectResourceByID(sandboxID);
  if (!resources) return resources.error();

  util::CrashPoint("delete-before-runtime");
  // The sandbox's cgroup is emptied whole and at once, before its record or its cgroup go: a
  // runtime that kills a process at a time, under the sandbox's own CPU quota, let a sandbox
  // forked to its pids limit outlive its Delete. Where the runtime gives the sandbox a grace
  // period after its stop signal, that is waited out first and the runtime's forced end is this
  // kill; every other runtime ends the sandbox its own way first, and this kill takes what it left.
  auto* graceful = runtime::As<runtime::GracefulStopper>(handler.get());
  if (graceful) {
    graceful->AwaitStop(ctx, sandboxID);
    if (auto err = killSandboxProcesses(ctx, sandboxID, *resources)) return err;
  }
  // A runtime that can leave its host state for later (unmounting a root filesystem waits for
  // the kernel) only ends the sandbox before the answer; the rest is torn down behind it.
  auto* staged = runtime::As<runtime::StagedDeleter>(handler.get());
  auto err = staged ? staged->DeleteSandboxOnly(ctx, sandboxID) : handler->Delete(ctx, sandboxID);
  if (err && !errord::IsNotFound(err)) {
    metrics::RecordRuntimeCallResult("delete", "failed", runtimeName);
    log.Errorf("runtime handler force delete sandbox failed: %v", err);
    return errord::ToGRPC(err);
  }
  metrics::RecordRuntimeCallResult("delete", "success", runtimeName);
  if (!graceful) {
    if (auto err = killSandboxProcesses(ctx, sandboxID, *resources)) return err;
  }
  awaitRecordedExit(ctx, sandboxID);
  util::CrashPoint("delete-after-runtime");
  if (!staged) {
    // From here the sandbox holds only part of its resources: a restart after a kill finishes
    // this Delete rather than re-adopt a sandbox whose endpoint or access control is half gone.
    if (auto err = c_.registry->MarkDeleting(sandboxID)) return err;
    util::CrashPoint("delete-after-mark");
    if (auto released = releaseSandbox(sandboxID, *resources, /*mark=*/true)) return released;
    util::CrashPoint("delete-before-registry");
    c_.registry->Delete(sandboxID);
    return {};
  }
  if (auto unregistered = c_.registry->Unregister(sandboxID)) return unregistered;
  util::CrashPoint("delete-after-unregister");
  queueTeardown({sandboxID, std::move(*resources), handler});
  return {};
}

void deleteRoad::deleteUnrecorded(const std::string& sandboxID,
                                  sandbox::OccupiedResource resources,
                                  std::shared_ptr<runtime::Handler> handler) {
  queueTeardown({sandboxID, std::move(resources), std::move(handler)});
}

bool deleteRoad::stopTeardowns(std::chrono::nanoseconds limit) {
  std::vector<std::string> left;
  bool idle = false;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    for (const auto& t : queue_) left.push_back(t.sandboxID);
    for (const auto& r : retries_) left.push_back(r.t.sandboxID);
    queue_.clear();
    retries_.clear();
    cv_.notify_all();
    idle = passesCv_.wait_for(lock, limit, [this] { return passes_ == 0; });
  }
  for (const auto& id : left) leaveToNextStart(id);
  return idle;
}

void deleteRoad::leaveToNextStart(const std::string& sandboxID) {
  logging::Warnf("teardown of sandbox %s incomplete at shutdown, the next start of the daemon "
                 "takes back the rest",
                 sandboxID);
}

void deleteRoad::queueTeardown(teardown t) {
  c_.teardowns->add(t.sandboxID);
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      // The managers the steps use are stopping or stopped; the bundle without "meta.pb" tells
      // the next start what to clean up.
      leaveToNextStart(t.sandboxID);
      return;
    }
    if (!stopping_) {
      queue_.push_back(std::move(t));
      if (idle_ == 0 && workers_.size() < kTeardownWorkers) {
        workers_.emplace_back([this] { worker(); });
      } else {
        cv_.notify_one();
      }
      return;
    }
  }
  if (!runTeardown(t)) retryLater(std::move(t));
}

void deleteRoad::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Once the teardowns are stopped nothing is left here to run (stopTeardowns took it).
    if (stopped_) return;
    // Retries that are due join the queue; once the road stops, all of them, for a last pass.
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> nextDue;
    for (auto it = retries_.begin(); it != retries_.end();) {
      if (stopping_ || it->due <= now) {
        queue_.push_back(std::move(it->t));
        it = retries_.erase(it);
      } else {
        if (!nextDue || it->due < *nextDue) nextDue = it->due;
        ++it;
      }
    }
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      auto ready = [this] { return stopping_ || stopped_ || !queue_.empty(); };
      if (nextDue) {
        cv_.wait_until(lock, *nextDue, ready);
      } else {
        cv_.wait(lock, ready);
      }
      --idle_;
      continue;
    }
    teardown t = std::move(queue_.front());
    queue_.pop_front();
    ++passes_;
    lock.unlock();
    if (!runTeardown(t)) retryLater(std::move(t));
    lock.lock();
    if (--passes_ == 0) passesCv_.notify_all();
  }
}

void deleteRoad::retryLater(teardown t) {
  std::lock_guard lock(mu_);
  if (stopping_ || stopped_) {
    leaveToNextStart(t.sandboxID);
    return;
  }
  // 100ms, 200ms, ... then every 30s while the daemon runs.
  auto delay = kTeardownRetryFirst;
  for (int i = 1; i < t.passes && delay < kTeardownRetryMax; ++i) delay *= 2;
  delay = std::min(delay, kTeardownRetryMax);
  retries_.push_back({std::chrono::steady_clock::now() + delay, std::move(t)});
  cv_.notify_one();
}

bool deleteRoad::runTeardown(teardown& t) {
  const auto begin = std::chrono::steady_clock::now();
  const std::string& id = t.sandboxID;
  ++t.passes;
  std::vector<errord::Error> errs;
  auto* staged = runtime::As<runtime::StagedDeleter>(t.handler.get());
  if (!t.hostStateReleased && staged) {
    if (auto err = staged->ReleaseHostState(id)) {
      errs.push_back(errord::Errorf("release runtime host state: %w", err));
    } else {
      t.hostStateReleased = true;
    }
  } else if (!t.hostStateReleased) {
    auto [ctx, cancel] = util::WithTimeout(util::Background(), kUnrecordedDeleteTimeout);
    errord::Error err = t.handler->Delete(ctx, id);
    cancel();
    if (err && !errord::IsNotFound(err)) {
      // The sandbox may still run: everything it holds stays until its runtime has deleted it.
      logging::Warnf("teardown of sandbox %s incomplete after %d passes, trying again: %v", id,
                     t.passes, errord::Errorf("delete unrecorded sandbox: %w", err));
      return false;
    }
    t.hostStateReleased = true;
  }
  util::CrashPoint("teardown-after-runtime");
  if (!t.devicesReleased) {
    if (c_.nodeResources) {
      c_.nodeResources->ReleaseTransientMemory(firecrackerCheckpointReservationOwner(id));
    }
    if (c_.gpus) c_.gpus->Release(id);
    t.devicesReleased = true;
  }
  if (!t.networkDeactivated) {
    if (auto err = c_.resources->deactivateStartNetwork(t.resources)) {
      errs.push_back(err);
    } else {
      t.networkDeactivated = true;
    }
  }
  if (!t.filesystemReleased) {
    errord::Error err = c_.filesystems ? c_.filesystems->release(id, /*persist=*/true)
                                       : errord::Error();
    if (err) {
      errs.push_back(err);
    } else {
      t.filesystemReleased = true;
    }
  }
  if (!t.aclRemoved) {
    errord::Error err = c_.acl ? c_.acl->Remove(id) : errord::Error();
    if (err) {
      errs.push_back(errord::Errorf("remove network ACL for sandbox %s: %w", id, err));
      t.aclRemovalFailed = true;
    } else {
      t.aclRemoved = true;
    }
  }
  // "meta.pb" is gone, so no Delete reaches these resources again: each is given back once, here
  // or in a later pass, or by the pools' reconciliation when a kill comes first.
  for (auto it = t.resources.Resources.begin(); it != t.resources.Resources.end();) {
    const auto& [name, value] = *it;
    const bool quarantine = name == sandbox::kResourceInterface && t.aclRemovalFailed;
    errord::Error err;
    if (quarantine) {
      err = c_.network ? c_.network->Discard(value)
                       : errord::Error::New("network manager not configured");
    } else {
      err = c_.resources->releaseStartResource(name, value);
    }
    if (err) {
      errs.push_back(errord::Errorf("%s resource %s[%s] failed: %w",
                                    quarantine ? "discard" : "release", name, value, err));
      ++it;
      continue;
    }
    logging::Infof("%s resource %s[%s] success", quarantine ? "discard" : "release", name, value);
    it = t.resources.Resources.erase(it);
  }
  util::CrashPoint("teardown-before-bundle");
  // The identifier stays reserved while a step keyed by it is left (a retry must never act on a
  // new sandbox of the same identifier) and while its bundle is there.
  if (!t.identifierReleased && t.hostStateReleased && t.filesystemReleased && t.aclRemoved) {
    if (c_.registry->CleanSandboxRoot(id)) {
      c_.registry->Delete(id);
      c_.teardowns->remove(id);
      t.identifierReleased = true;
    } else {
      errs.push_back(errord::Errorf("remove bundle of sandbox %s: still there", id));
    }
  }
  if (!errs.empty()) {
    logging::Warnf("teardown of sandbox %s incomplete after %d passes, trying again: %v", id,
                   t.passes, errord::Join(errs));
    return false;
  }
  logging::Debugf("teardown of sandbox %s done, cost: %v", id,
                  std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - begin));
  return true;
}

errord::Error deleteRoad::killSandboxProcesses(const util::Context& ctx,
                                              const std::string& sandboxID,
                                              const sandbox::OccupiedResource& resources) {
  const auto begin = std::chrono::steady_clock::now();
  auto [killCtx, cancel] = util::WithTimeout(ctx, kSandboxEmptyWait);
  errord::Error err = c_.resources->killSandboxProcesses(killCtx, resources);
  cancel();
  if (!err) {
    logging::Debugf("killed what was left of sandbox %s in its cgroup, cost: %v", sandboxID,
                    std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - begin));
    return {};
  }
  // The record and the cgroup stay (the cgroup leased, out of the pool): the next Delete kills
  // again and goes on once the cgroup is empty.
  if (errord::Is(err, cgroupmanager::ErrCgroupNotEmpty)) {
    return errord::ToGRPC(errord::Errorf(
        "sandbox %s could not be emptied: a process of it outlives SIGKILL (as one in "
        "uninterruptible sleep does); the sandbox stays, Delete it again later: %v: %w",
        sandboxID, err, errord::ErrUnavailable));
  }
  return errord::Errorf("end the processes of sandbox %s: %w", sandboxID, err);
}

void deleteRoad::awaitRecordedExit(const util::Context& ctx, const std::string& sandboxID) {
  // The runtime's Delete ended the workload; its monitor records the exit a little later. A Wait
  // still pending must answer that exit, not the empty status of a record already removed.
  auto [waitCtx, cancel] = util::WithTimeout(ctx, kRecordedExitWait);
  auto status = c_.registry->WaitForExit(waitCtx, sandboxID);
  cancel();
  if (!status && errord::Is(status.error(), errord::ErrDeadlineExceeded)) {
    logging::Warnf("exit of sandbox %s not recorded within %v; removing it anyway", sandboxID,
                   kRecordedExitWait);
  }
}

errord::Error deleteRoad::releaseSandbox(const std::string& sandboxID,
                                         const sandbox::OccupiedResource& resources, bool mark) {
  if (c_.nodeResources) {
    c_.nodeResources->ReleaseTransientMemory(firecrackerCheckpointReservationOwner(sandboxID));
  }
  if (c_.gpus) c_.gpus->Release(sandboxID);
  // Before the answer the first failure ends the road (the record stays for a retry); behind it
  // every step is tried and the failures are reported together.
  std::vector<errord::Error> errs;
  auto failed = [&](errord::Error err) {
    errs.push_back(std::move(err));
    return mark;
  };
  if (auto err = c_.resources->deactivateStartNetwork(resources)) {
    if (failed(err)) return err;
  }
  if (c_.filesystems) {
    if (auto err = c_.filesystems->release(sandboxID, /*persist=*/true)) {
      if (failed(err)) return err;
    }
  }
  if (c_.acl) {
    if (auto err = c_.acl->Remove(sandboxID)) {
      auto wrapped = errord::Errorf("remove network ACL for sandbox %s: %w", sandboxID, err);
      if (failed(wrapped)) return wrapped;
    }
  }
  util::CrashPoint("delete-after-acl");
  // Before the answer, each pooled resource is marked released before it is given back, so that
  // no retry (nor the restarted daemon's Delete) gives it back again once another sandbox may
  // hold it; a resource marked but never given back (a kill in between) is taken back by the
  // pools' reconciliation at the next start. A pool that failed to take a resource back still
  // holds it: the mark goes, and the retry tries again.
  // Behind the answer "meta.pb" is already gone, so no Delete reaches these resources again:
  // each is given back once, here, or by that reconciliation when a kill comes first; a pool that
  // fails to take one back keeps it leased until then.
  for (const auto& [name, value] : resources.Resources) {
    if (mark) {
      if (auto err = c_.registry->MarkResourceReleased(sandboxID, name)) {
        errs.push_back(errord::Errorf("mark resource %s released: %w", name, err));
        continue;
      }
    }
    if (auto err = c_.resources->releaseStartResource(name, value)) {
      errs.push_back(errord::Errorf("release resource %s[%s] failed: %w", name, value, err));
      if (!mark) continue;
      if (auto unmark = c_.registry->MarkResourceReleased(sandboxID, name, false)) {
        logging::Warnf("keep resource %s of sandbox %s marked released: %v", name, sandboxID,
                       unmark);
      }
    } else {
      logging::Infof("release resource %s[%s] success", name, value);
    }
  }
  return errord::Join(errs);
}

}  // namespace corvalod::server

#include "internal/server/delete.h"

#include <chrono>
#include <string>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/metrics/metrics.h"
#include "internal/server/checkpoint.h"
#include "internal/server/service.h"
#include "internal/trace/ids.h"
#include "internal/util/crash_point.h"
#include "pkg/errord/errord.h"
#include "pkg/errord/grpc.h"

namespace corvalod::server {
namespace {

// How long a Delete waits for the monitor to record the exit the runtime's Delete caused.
constexpr auto kRecordedExitWait = std::chrono::seconds(2);

}  // namespace

errord::Result<v1::DeleteResponse> sandboxService::Delete(const util::Context& ctx,
                                                          const v1::DeleteRequest& req) {
  if (auto err = delete_->deleteSandbox(ctx, req.id())) return errord::Unexpected(err);
  return v1::DeleteResponse();
}

errord::Error deleteRoad::deleteSandbox(const util::Context& ctx, const std::string& sandboxID) {
  if (c_.inFlight) {
    if (auto err = c_.inFlight->awaitEnd(ctx, sandboxID)) return err;
  }
  util::Context detached = util::WithoutCancel(ctx);
  auto result = group_.Do(ctx, sandboxID, [this, detached, sandboxID]() -> errord::Error {
    // Forwarding rules go first, for any identifier: a start that never registered may have
    // left some.
    if (c_.network) c_.network->cleanupDnatRules(sandboxID);
    return deleteSandboxRuntime(detached, sandboxID);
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

  if (auto err = handler->Delete(ctx, sandboxID); err && !errord::IsNotFound(err)) {
    metrics::RecordRuntimeCallResult("delete", "failed", runtimeName);
    log.Errorf("runtime handler force delete sandbox failed: %v", err);
    return errord::ToGRPC(err);
  }
  metrics::RecordRuntimeCallResult("delete", "success", runtimeName);
  awaitRecordedExit(ctx, sandboxID);
  util::CrashPoint("delete-after-runtime");
  if (auto err = releaseSandbox(sandboxID, *resources)) return err;
  util::CrashPoint("delete-before-registry");
  c_.registry->Delete(sandboxID);
  return {};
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
                                         const sandbox::OccupiedResource& resources) {
  if (c_.nodeResources) {
    c_.nodeResources->ReleaseTransientMemory(firecrackerCheckpointReservationOwner(sandboxID));
  }
  if (c_.gpus) c_.gpus->Release(sandboxID);
  if (auto err = c_.resources->deactivateStartNetwork(resources)) return err;
  if (c_.filesystems) {
    if (auto err = c_.filesystems->release(sandboxID, /*persist=*/true)) return err;
  }
  if (c_.acl) {
    if (auto err = c_.acl->Remove(sandboxID)) {
      return errord::Errorf("remove network ACL for sandbox %s: %w", sandboxID, err);
    }
  }
  // Each pooled resource is marked released before it is given back, so that no retry (nor the
  // restarted daemon's Delete) gives it back again once another sandbox may hold it; a resource
  // marked but never given back (a kill in between) is taken back by the pools' reconciliation at
  // the next start. A pool that failed to take a resource back still holds it: the mark goes, and
  // the retry tries again.
  std::vector<errord::Error> errs;
  for (const auto& [name, value] : resources.Resources) {
    if (auto err = c_.registry->MarkResourceReleased(sandboxID, name)) {
      errs.push_back(errord::Errorf("mark resource %s released: %w", name, err));
      continue;
    }
    if (auto err = c_.resources->releaseStartResource(name, value)) {
      errs.push_back(errord::Errorf("release resource %s[%s] failed: %w", name, value, err));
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

// The delete road: the Delete RPC and the shutdown tear a sandbox down through deleteSandbox.
//
// deleteSandbox hands the work to the service's single-flight group, so concurrent Deletes of one
// identifier (and a shutdown deleting the same one) share one run and its result. The run is a
// thread of the group with the caller's values but not its cancellation: a caller that gives up
// gets its context's error while the deletion goes on to its end.
//
// deleteSandboxRuntime takes the steps in a fixed order and stops at the first failure, leaving the
// registry entry in place so that a later Delete runs the whole road again; the steps already done
// stay done and answer "already released" the second time.

#include <chrono>
#include <mutex>
#include <string>

#include "internal/logging/logging.h"
#include "internal/metrics/metrics.h"
#include "internal/server/checkpoint.h"
#include "internal/server/fs_manager.h"
#include "internal/server/service.h"
#include "internal/trace/ids.h"
#include "pkg/errord/errord.h"

namespace corvalod::server {

errord::Result<v1::DeleteResponse> sandboxService::Delete(const util::Context& ctx,
                                                          const v1::DeleteRequest& req) {
  if (auto err = deleteSandbox(ctx, req.id())) return errord::Unexpected(err);
  return v1::DeleteResponse();
}

errord::Error sandboxService::deleteSandbox(const util::Context& ctx,
                                            const std::string& sandboxID) {
  util::Context detached = util::WithoutCancel(ctx);
  auto result = deleteGroup.Do(ctx, sandboxID, [this, detached, sandboxID]() -> errord::Error {
    if (networkMgr) networkMgr->cleanupDnatRules(sandboxID);
    return deleteSandboxRuntime(detached, sandboxID);
  });
  // The caller's own end is returned as it is: the client sees CANCELLED or DEADLINE_EXCEEDED.
  if (!result) return result.error();
  return *result;
}

errord::Error sandboxService::deleteSandboxRuntime(const util::Context& ctx,
                                                   const std::string& sandboxID) {
  const auto [traceID, spanID] = trace::GetContextID(ctx);
  const auto begin = std::chrono::steady_clock::now();
  const logging::Entry log = logging::WithField("TRACEID", traceID.String());

  auto steps = [&]() -> errord::Error {
    auto record = sandboxManager->Get(sandboxID);
    if (!record) return {};

    const std::string runtimeName =
        record->Metadata ? record->Metadata->runtime_handler() : std::string();
    std::shared_ptr<runtime::Handler> handler;
    if (!startRes->checkRuntime(runtimeName)) handler = handlerOf(runtimeName);
    if (!handler) return errord::ToGRPC(errord::ErrNotImplemented);

    auto resources = sandboxManager->CollectResourceByID(sandboxID);
    if (!resources) return resources.error();

    if (auto err = handler->Delete(ctx, sandboxID); err && !errord::IsNotFound(err)) {
      metrics::RecordRuntimeCallResult("delete", "failed", runtimeName);
      log.Errorf("runtime handler force delete sandbox failed: %v", err);
      return errord::ToGRPC(err);
    }
    metrics::RecordRuntimeCallResult("delete", "success", runtimeName);

    if (resourceMod) resourceMod->ReleaseTransientMemory(firecrackerCheckpointReservationOwner(sandboxID));
    if (xpuMgr) xpuMgr->Release(sandboxID);

    if (auto err = startRes->deactivateStartNetwork(*resources)) return err;
    if (fsMgr) {
      if (auto err = fsMgr->release(sandboxID, /*persist=*/true)) return err;
    }
    if (aclMgr) {
      std::lock_guard lock(aclMu);
      if (auto err = aclMgr->Remove(sandboxID)) {
        return errord::Errorf("remove network ACL for sandbox %s: %w", sandboxID, err);
      }
    }
    if (auto err = startRes->releaseStartResources(*resources)) return err;
    sandboxManager->Delete(sandboxID);
    return {};
  };

  errord::Error err = steps();
  if (err) {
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

}  // namespace corvalod::server

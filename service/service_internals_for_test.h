// What the service's tests look at inside a built sandboxService, whose members are private, and
// the little they change in it before it serves. Only tests include this header.
#pragma once

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "service/service.h"

namespace corvalod::server {

struct serviceInternals {
  static const config::Config& config(sandboxService& svc) { return svc.config_; }
  static sandbox::HandlerMap& handlers(sandboxService& svc) { return *svc.parts_.handlers; }
  static sandbox::Manager& registry(sandboxService& svc) { return *svc.parts_.state.registry; }
  static std::atomic<bool>& recoveryReady(sandboxService& svc) { return svc.recoveryReady_; }
  static const std::shared_ptr<cgroupmanager::CgroupManager>& cgroupPool(sandboxService& svc) {
    return svc.parts_.resources.cgroupPool;
  }
  static imagemanager::api::Service& imageService(sandboxService& svc) {
    return *svc.parts_.filesystems.imageService;
  }
  // What Start uses. gRPC's threads read it without a lock once the service serves, so a test
  // reads it only; to change it, see startBeforeServing.
  static const startCollaborators& start(sandboxService& svc) { return svc.start_; }
  // The same, to change before the service is registered with a gRPC server (the test harness
  // does it between building the service and running it). Aborts once the service is registered:
  // a change then would race with the requests gRPC's threads are serving.
  static startCollaborators& startBeforeServing(sandboxService& svc) {
    if (svc.grpcService_) std::abort();
    return svc.start_;
  }
  static std::shared_ptr<runtime::Handler> handlerOf(sandboxService& svc, const std::string& name) {
    return svc.handlerOf(name);
  }
  static errord::Result<sandboxService::startTicket> admitStart(sandboxService& svc) {
    return svc.admitStart();
  }
  // Waits for the teardowns behind answered Deletes; false when some still run after `limit`.
  static bool awaitTeardowns(sandboxService& svc,
                             std::chrono::nanoseconds limit = std::chrono::seconds(20)) {
    return svc.teardowns_->awaitNone(limit);
  }
  static size_t pendingTeardowns(sandboxService& svc) { return svc.teardowns_->size(); }
  // The Starts waiting for a teardown (of their identifier, or any at the sandbox limit).
  static size_t startsWaitingForTeardowns(sandboxService& svc) {
    return svc.teardowns_->waiting();
  }
  // The turns of the runtime launches.
  static startQueue& startQueueOf(sandboxService& svc) { return *svc.startQueue_; }
};

}  // namespace corvalod::server

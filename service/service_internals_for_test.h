// What the service's tests look at and swap inside a built sandboxService, whose members are
// private. Only tests include this header.
#pragma once

#include <atomic>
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
  // What Start uses; a test may change it between calls.
  static startCollaborators& start(sandboxService& svc) { return svc.start_; }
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
};

}  // namespace corvalod::server

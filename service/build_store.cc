// Builders of the service's state: the metadata store and the sandbox registry.

#include <chrono>

#include "internal/logging/logging.h"
#include "internal/util/context.h"
#include "internal/util/fileutil.h"
#include "internal/util/fsutil.h"
#include "internal/util/path.h"
#include "pkg/errord/errord.h"
#include "pkg/runtime/runtime.h"
#include "pkg/sandbox/sandbox.h"
#include "service/service_builders.h"

namespace corvalod::server {
namespace {

constexpr std::chrono::seconds kUnrecordedListTimeout(10);
constexpr std::chrono::seconds kUnrecordedDeleteTimeout(60);

}  // namespace

void openStore(buildContext& b, stateComponents& out) {
  out.store = store::NewStoreImp(metadataStorePath(b.cfg));
}

errord::Error buildRegistry(buildContext& b, std::shared_ptr<sandbox::HandlerMap> handlers,
                            const resourceComponents& resources,
                            const sandbox::ManagerOptions& options, stateComponents& out) {
  if (auto err = util::Os().MkdirAll(b.cfg.RootDir, 0755)) return err;
  // Unbuffered: each housekeeping pass waits until the health watcher has taken its verdict.
  out.healthChan = std::make_shared<sandbox::HealthChannel>(0);
  auto registry = sandbox::NewManager(b.cfg.RootDir, std::move(handlers), out.healthChan,
                                      sandbox::CgroupPoolOOMChecker(resources.cgroupPool),
                                      b.sandboxLimit, options);
  if (!registry) return registry.error();
  out.registry = std::move(*registry);
  if (resources.nodeResources) {
    // The registry lives as long as the service, which stops the module before it goes.
    resources.nodeResources->SetSandboxMetricsSource(std::shared_ptr<sandbox::SandboxMetricsSource>(
        std::shared_ptr<void>(), out.registry.get()));
    out.registry->SetOnSandboxStopped(resources.nodeResources);
  }
  return {};
}

void finishInterruptedDeletes(sandbox::Manager& registry) {
  for (const auto& sb : registry.List()) {
    if (!sb.Metadata) continue;
    const std::string& id = sb.Metadata->id();
    if (!registry.DeleteBegun(id)) continue;
    // Its runtime had ended it; the pools, the filesystem manager, port forwarding and access
    // control take back what the Delete had not released yet once the record is gone.
    logging::Warnf("finish the delete of sandbox %s cut short by a restart", id);
    registry.Delete(id);
  }
}

void deleteUnrecordedSandboxes(const sandbox::HandlerMap& handlers,
                               const std::string& sandboxRoot) {
  handlers.ForEach([&](const std::string& name, const std::shared_ptr<runtime::Handler>& handler) {
    // A runtime that stages its Delete cleans up after its own unrecorded sandboxes.
    if (!handler || runtime::As<runtime::StagedDeleter>(handler.get())) return;
    auto [listCtx, cancelList] = util::WithTimeout(util::Background(), kUnrecordedListTimeout);
    auto listed = handler->List(listCtx);
    cancelList();
    if (!listed) {
      logging::Warnf("list %s sandboxes to find unrecorded ones failed: %v", name, listed.error());
      return;
    }
    for (const auto& state : *listed) {
      auto meta = util::JoinWithinRoot(sandboxRoot, state.ID, sandbox::kMetaFileName);
      if (!meta || util::PathExists(*meta)) continue;
      // A Start killed after its runtime had started the sandbox and before it was recorded.
      logging::Warnf("delete %s sandbox %s: no record names it", name, state.ID);
      auto [ctx, cancel] = util::WithTimeout(util::Background(), kUnrecordedDeleteTimeout);
      if (auto err = handler->Delete(ctx, state.ID); err && !errord::IsNotFound(err)) {
        logging::Warnf("delete unrecorded %s sandbox %s failed: %v", name, state.ID, err);
      }
      cancel();
    }
  });
}

}  // namespace corvalod::server

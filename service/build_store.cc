// Builders of the service's state: the metadata store and the sandbox registry.

#include "internal/util/fileutil.h"
#include "pkg/sandbox/sandbox.h"
#include "service/service_builders.h"

namespace corvalod::server {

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

}  // namespace corvalod::server

// Builders of the service's state: the metadata store and the sandbox registry.

#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "internal/logging/logging.h"
#include "internal/util/context.h"
#include "internal/util/fileutil.h"
#include "internal/util/fsutil.h"
#include "internal/util/path.h"
#include "pkg/errord/errord.h"
#include "pkg/runtime/runtime.h"
#include "pkg/sandbox/sandbox.h"
#include "service/checkpoint/checkpoint.h"
#include "service/delete.h"
#include "service/service_builders.h"

namespace corvalod::server {
namespace {

constexpr std::chrono::seconds kUnrecordedListTimeout(10);

}  // namespace

void openStore(buildContext& b, stateComponents& out) {
  out.store = store::NewStoreImp(metadataStorePath(b.cfg));
}

errord::Error buildRegistry(buildContext& b, std::shared_ptr<sandbox::HandlerMap> handlers,
                            const resourceComponents& resources,
                            const sandbox::ManagerOptions& options, stateComponents& out) {
  if (auto err = util::MkdirPrivate(b.cfg.RootDir, util::PrivateDirLink::kFollow)) return err;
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

namespace {

// What is left of a sandbox's devices once its runtime has ended it: its GPUs and the memory a
// Firecracker checkpoint or restore had reserved for it.
void releaseDevices(const resourceComponents& resources, const std::string& id) {
  if (resources.nodeResources) {
    resources.nodeResources->ReleaseTransientMemory(firecrackerCheckpointReservationOwner(id));
  }
  if (resources.gpus) resources.gpus->Release(id);
}

}  // namespace

void finishInterruptedDeletes(sandbox::Manager& registry, const resourceComponents& resources) {
  for (const auto& sb : registry.List()) {
    if (!sb.Metadata) continue;
    const std::string& id = sb.Metadata->id();
    if (!registry.DeleteBegun(id)) continue;
    // Its runtime had ended it; the pools, the filesystem manager, port forwarding and access
    // control take back what the Delete had not released yet once the record is gone.
    logging::Warnf("finish the delete of sandbox %s cut short by a restart", id);
    releaseDevices(resources, id);
    registry.Delete(id);
  }
}

std::vector<unconfirmedSandbox> sweepUnrecordedSandboxes(const sandbox::HandlerMap& handlers,
                                                         const std::string& sandboxRoot,
                                                         const resourceComponents& resources) {
  // What each runtime without a staged Delete lists, for the bundles that name no runtime (a
  // daemon that wrote no "launched-runtime" left them) and for those whose bundle is gone.
  std::map<std::string, std::string> listedBy;
  handlers.ForEach([&](const std::string& name, const std::shared_ptr<runtime::Handler>& handler) {
    if (!handler || runtime::As<runtime::StagedDeleter>(handler.get())) return;
    auto [listCtx, cancelList] = util::WithTimeout(util::Background(), kUnrecordedListTimeout);
    auto listed = handler->List(listCtx);
    cancelList();
    if (!listed) {
      logging::Warnf("list %s sandboxes to find unrecorded ones failed: %v", name, listed.error());
      return;
    }
    for (const auto& state : *listed) {
      if (!state.ID.empty()) listedBy.emplace(state.ID, name);
    }
  });
  std::map<std::string, std::string> owners;  // sandbox ID -> runtime
  std::set<std::string> bundles;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(sandboxRoot, ec)) {
    const std::string id = entry.path().filename().string();
    std::error_code typeErr;
    if (!id.starts_with(sandbox::kSandboxDirPrefix) || entry.is_symlink(typeErr) ||
        !entry.is_directory(typeErr)) {
      continue;
    }
    const std::string dir = entry.path().string();
    if (util::PathExists(util::Join(dir, sandbox::kMetaFileName))) continue;
    bundles.insert(id);
    std::string owner = sandbox::LaunchedRuntime(dir);
    if (owner.empty()) {
      if (auto it = listedBy.find(id); it != listedBy.end()) owner = it->second;
    }
    if (owner.empty()) {
      // No runtime was handed the sandbox: nothing of it runs.
      releaseDevices(resources, id);
      continue;
    }
    owners[id] = owner;
  }
  for (const auto& [id, name] : listedBy) {
    auto meta = util::JoinWithinRoot(sandboxRoot, id, sandbox::kMetaFileName);
    if (meta && !bundles.contains(id) && !util::PathExists(*meta)) owners.emplace(id, name);
  }

  std::vector<unconfirmedSandbox> unconfirmed;
  for (const auto& [id, name] : owners) {
    auto found = handlers.Get(name);
    std::shared_ptr<runtime::Handler> handler = found ? *found : nullptr;
    if (!handler) {
      logging::Warnf("keep unrecorded %s sandbox %s: its runtime is not loaded", name, id);
      unconfirmed.push_back({id, name, nullptr});
      continue;
    }
    if (!runtime::As<runtime::StagedDeleter>(handler.get())) {
      // A Start killed after it had handed the sandbox to its runtime and before it was recorded.
      logging::Warnf("delete %s sandbox %s: no record names it", name, id);
      auto [ctx, cancel] = util::WithTimeout(util::Background(), kUnrecordedDeleteTimeout);
      errord::Error err = handler->Delete(ctx, id);
      cancel();
      if (err && !errord::IsNotFound(err)) {
        logging::Warnf("delete unrecorded %s sandbox %s failed: %v", name, id, err);
        if (bundles.contains(id)) unconfirmed.push_back({id, name, handler});
        continue;
      }
    }
    releaseDevices(resources, id);
  }
  return unconfirmed;
}

}  // namespace corvalod::server

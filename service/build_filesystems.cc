// Builders of filesystems and images: the image module, the sandbox filesystem manager over its
// service, and the filesystem references of the sandboxes that survived a restart.

#include <algorithm>

#include "pkg/errord/format.h"
#include "service/service_builders.h"

namespace corvalod::server {

// On success both the module and its service are set, with the unconfigured module filling in when
// there is no factory, so later builders need no null case. If the factory fails, nothing has been
// added to the undo list.
errord::Error buildImages(buildContext& b, filesystemComponents& out) {
  const auto& imageCfg = b.cfg.PluginConfig.ImageManagerConfig;
  imagemanager::Config ic;
  ic.Root = imageCfg.ImageManagerRoot;
  ic.BrisvelFsBin = imageCfg.BrisvelFsBin;
  ic.OSSTemplate = imageCfg.OSSTemplate;
  ic.NydusTemplate = imageCfg.NydusTemplate;
  ic.NydusSuffix = imageCfg.NydusSuffix;
  ic.OSSAuthsPath = imageCfg.OSSAuthsPath;
  ic.RegistryAuthsPath = imageCfg.RegistryAuthsPath;
  ic.CgroupMemoryLimit = imageCfg.CgroupMemoryLimit;
  ic.DisableCgroup = b.cfg.PluginConfig.ResourceConfig.DisableCgroup;
  if (b.factories.newImageModule) {
    auto mod = b.factories.newImageModule(ic);
    if (!mod) return errord::Errorf("imagemanager: %w", mod.error());
    out.images = *mod;
  } else {
    out.images = unconfiguredImageModule();
  }
  // Captures its own copy of the handle, so the rollback does not depend on `out`.
  b.undo.Add([images = out.images] { images->Stop(); });
  out.imageService = out.images->Service();
  return {};
}

// Must follow buildImages, which sets the image service used here.
void buildFilesystems(const std::shared_ptr<store::DbStore>& store, filesystemComponents& out) {
  out.filesystems = newFSManager(out.imageService, {store});
}

errord::Error restoreFilesystems(const filesystemComponents& filesystems,
                                 sandbox::Manager& registry,
                                 const std::vector<unconfirmedSandbox>& unconfirmed) {
  // An unconfirmed sandbox counts as live even if the registry lacks it, so its filesystem state
  // is not treated as abandoned. Both arguments are captured by reference, so the predicate is
  // valid only during this call.
  auto live = [&registry, &unconfirmed](const std::string& id) {
    if (registry.Get(id).has_value()) return true;
    return std::any_of(unconfirmed.begin(), unconfirmed.end(),
                       [&id](const unconfirmedSandbox& u) { return u.id == id; });
  };
  if (auto err = filesystems.filesystems->Restore(live)) {
    return errord::Errorf("restore sandbox filesystem state: %w", err);
  }
  return {};
}

}  // namespace corvalod::server

// The image module: builds the registry client, the lazy-image daemon manager, the OCI image
// manager and the image service worker in that order, and stops them at shutdown.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/errord/errord.h"
#include "pkg/imagemanager/api/worker.h"
#include "pkg/imagemanager/module.h"
#include "pkg/imagemanager/nydus/client.h"
#include "pkg/imagemanager/oci/manager.h"

namespace corvalod::imagemanager {

inline constexpr const char* kDefaultBrisvelFsBin = "/usr/local/bin/brisvel_fs";

// The daemons' memory limit in bytes: empty or "0" is 0, a plain 64-bit integer is bytes, else a
// number with one unit among B, KB, MB, GB, TB, KiB, MiB, GiB, TiB (any letter case). A product
// past the 64-bit range is refused.
[[nodiscard]] errord::Result<int64_t> parseMemorySize(const std::string& text);

class ImageModule final : public Module {
 public:
  std::shared_ptr<api::Service> Service() override { return worker; }
  bool Healthy() const override { return healthy.load(); }
  // Once only: clears the health flag, closes the record store, then the OCI manager (which
  // unmounts every OCI image it holds). Lazy-image daemons keep running.
  void Stop() override;
  [[nodiscard]] errord::Error ReconcileRecoveredDaemons() override;
  // Does nothing.
  [[nodiscard]] errord::Error Start() { return {}; }

  Config cfg;
  std::shared_ptr<api::DaemonManager> mgr;
  // Built over the shared registry client when registry_auths_path is set and that client was
  // built; it detects Nydus images for the worker and fetches the daemons' bootstraps.
  std::shared_ptr<nydus::RegistryClient> nydusClient;
  std::shared_ptr<oci::Manager> ociMgr;
  std::shared_ptr<api::HttpWorker> worker;
  std::once_flag closedOnce;
  std::atomic<bool> healthy{false};
  int64_t cgroupMemoryLimit = 0;
};

// Builds the module; every error reads "imagemanager: ...".
[[nodiscard]] errord::Result<std::shared_ptr<ImageModule>> NewModule(Config cfg);

}  // namespace corvalod::imagemanager

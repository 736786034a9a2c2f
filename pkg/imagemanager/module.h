// The image module as the service calls it: construction settings, health, stop, the
// reconciliation of lazy-image daemons adopted from the previous run, and its in-process image
// service (api/service.h), through which the filesystem manager mounts root filesystems.
#pragma once

#include <memory>
#include <string>

#include "pkg/errord/errord.h"
#include "pkg/imagemanager/api/service.h"

namespace corvalod::imagemanager {

// The [plugin.image] settings, in the order the module takes them, and disable_cgroup.
struct Config {
  std::string Root;               // root; required
  std::string BrisvelFsBin;       // brisvel_fs_bin
  std::string OSSTemplate;        // oss_template
  std::string NydusTemplate;      // nydus_template
  std::string NydusSuffix;        // nydus_suffix
  std::string OSSAuthsPath;       // oss_auths_path
  std::string RegistryAuthsPath;  // registry_auths_path
  std::string CgroupMemoryLimit;  // cgroup_memory_limit
  bool DisableCgroup = false;     // disable_cgroup of [plugin.resource]
};

class Module {
 public:
  virtual ~Module() = default;

  // The in-process image service; the same object for the module's whole life.
  virtual std::shared_ptr<api::Service> Service() = 0;
  // True from construction until Stop.
  virtual bool Healthy() const = 0;
  // Runs once: marks the module unhealthy and closes its stores. Lazy-image daemons keep running.
  virtual void Stop() = 0;
  // Cleans up every adopted daemon that no restored sandbox has claimed; an error while some are
  // left, so the caller retries.
  [[nodiscard]] virtual errord::Error ReconcileRecoveredDaemons() = 0;
};

}  // namespace corvalod::imagemanager

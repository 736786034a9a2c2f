// The filestore volume module as the service calls it.
//
// The filestore is the directory under which runtimes keep the writable storage of their
// sandboxes. With a size it is an image file on a loop device mounted on that directory; without
// one it is an ordinary directory. The module also answers the node-resource module's question for
// the storage capacity left on it.
#pragma once

#include <string>

#include "pkg/errord/errord.h"
#include "pkg/resourcemanager/resourcemanager.h"

namespace corvalod::volumemanager {

// The settings the service fills from [plugin.runtime].
struct Config {
  std::string FilestoreDir;        // filestore_dir; empty: no filestore
  std::string Size;                // filestore_dir_size; empty: an ordinary directory
  bool XFSEnabled = false;         // filestore_xfs_enabled
  std::string LoopDeviceDir;       // loop_device_dir; "/dev" when empty
  double OvercommitRatio = 1.0;    // filestore_overcommit_ratio
};

class Module : public resourcemanager::EphemeralStorageProvider {
 public:
  ~Module() override = default;

  // Prepares the filestore (only marks itself started without FilestoreDir).
  [[nodiscard]] virtual errord::Error Start() = 0;
  // True between a successful Start and Stop.
  virtual bool Healthy() const = 0;
  // Unmounts and removes what Start made; on failure the module counts as still started.
  [[nodiscard]] virtual errord::Error Stop() = 0;
};

}  // namespace corvalod::volumemanager

// The bundle generator: turns a sandbox's StartConfig into "config.json" in its bundle directory.
//
// One loader per runtime, built at start-up from the runtime's base specification. A loader never
// changes after construction, so GenerateOci and SandboxDefaults run from any number of tasks at
// once without a lock; every generation starts from its own copy of the base.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/errord/errord.h"
#include "pkg/runtime/oci_spec.h"
#include "pkg/runtime/runtime.h"

namespace corvalod::runtime {

// The gVisor annotations that describe a root filesystem given as an EROFS image.
inline constexpr char kGVisorRootfsSourceAnnotation[] = "dev.gvisor.spec.rootfs.source";
inline constexpr char kGVisorRootfsTypeAnnotation[] = "dev.gvisor.spec.rootfs.type";
inline constexpr char kGVisorRootfsOverlayAnnotation[] = "dev.gvisor.spec.rootfs.overlay";
inline constexpr char kGVisorRootfsOptionsAnnotation[] = "dev.gvisor.spec.rootfs.options";

// The name of the bundle's specification file.
inline constexpr char kSpecFileName[] = "config.json";

// The specification used when a runtime has no base file or its file cannot be loaded.
Spec DefaultBaseSpec();

class BundleLoader final : public OciLoader, public SandboxDefaultsProvider {
 public:
  BundleLoader(Spec baseSpec, std::string bundleParentDir);

  // Builds the sandbox's specification from the base and `options`, writes it as "config.json"
  // in the directory named by options.SandboxID below the bundle parent directory (created when
  // missing) and returns both (with CallerWritesSpec, only the directory is made). The file is
  // replaced atomically: a reader or a crash sees the old document or the whole new one.
  [[nodiscard]] errord::Result<GeneratedBundle> GenerateOci(
      const OciLoadOptions& options) const override;

  // The base's host name ("vostrel" when empty) and the destinations of its mounts.
  ::corvalod::runtime::SandboxDefaults SandboxDefaults() const override;

  const Spec& BaseSpec() const { return baseSpec_; }
  const std::string& BundleParentDir() const { return bundleParentDir_; }

 private:
  const Spec baseSpec_;
  const std::string bundleParentDir_;
};

// A loader whose base is the document in `baseFile` (or the built-in base when `baseFile` is
// empty or cannot be loaded, with a warning), creating `bundleDir` when it does not exist.
[[nodiscard]] errord::Result<std::shared_ptr<BundleLoader>> NewBundleLoader(
    const std::string& baseFile, const std::string& bundleDir);

// Reads a specification document. Errors name the file.
[[nodiscard]] errord::Result<Spec> LoadSpec(const std::string& path);

// The environment merge: `envs` read as NAME=value (entries without "=" dropped, a later entry
// replacing an earlier one), then each override set over them. One entry per name, sorted by name.
std::vector<std::string> CombineEnvs(const std::vector<std::string>& envs,
                                     const std::vector<v1::KeyValue>& overrides);

}  // namespace corvalod::runtime

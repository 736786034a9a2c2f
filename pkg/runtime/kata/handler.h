// The Kata runtime's handler.
#pragma once

#include <memory>
#include <optional>

#include "pkg/runtime/runtime.h"

namespace corvalod::runtime::kata {

class Handler : public HostResourcesProvider, public SandboxDefaultsProvider {
 public:
  explicit Handler(std::shared_ptr<OciLoader> loader) : loader_(std::move(loader)) {}

  // The host reserves exactly the sandbox's own limits.
  std::optional<v1::LinuxSandboxResources> HostResources(
      const std::optional<v1::LinuxSandboxResources>& resources) const override {
    return resources;
  }
  ::corvalod::runtime::SandboxDefaults SandboxDefaults() const override {
    return LoaderSandboxDefaults(loader_.get());
  }

 private:
  std::shared_ptr<OciLoader> loader_;
};

}  // namespace corvalod::runtime::kata
